// The store side of the device tests' fixture (vud_device_test_util.h).
#include "vud/vud_device_test_util.h"

#include "runtime/checksum.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_vol.h"
#include "vud/tw_volume_test_util.h"
#include "vud/vud_callbacks.h"

namespace vud_device_testing {

namespace tqv = repl::target::tqv;

struct test_store::impl {
  tw_test::journal_store s;
  uint64_t reserved = 0;
  explicit impl(uint64_t bytes) : s(tw_test::kJGiB, bytes) {}
};

test_store::test_store(uint64_t pool_bytes) : p_(std::make_unique<impl>(pool_bytes)) {
  vud_config& c = p_->s.conf;
  c.addWriteBuf = &tqv::vud_addWriteBuf;
  c.queueWriteDone = &tqv::vud_queueWriteDone;
  c.writeDoneCallBack = &tqv::vud_fsyncDone_cb;
  c.updateCallBack = &tqv::vud_update_cb;
  c.crc_calculate = &tqv::vud_crc_calculate;
  c.zero_block_checksum = Checksum::instance()->zero_checksum();
  p_->s.start();
}

test_store::~test_store() = default;

int test_store::start_status() const { return p_->s.rc; }
const std::string& test_store::start_log() const { return p_->s.log; }
void* test_store::handle() const { return p_->s.gv; }
std::string test_store::pool_path() const { return p_->s.ppath(); }
void test_store::stop() { p_->s.stop(); }

void test_store::set_full(bool full) {
  pool* pl = p_->s.pl;
  if (full) {
    p_->reserved = pl->pl_blocksReserved;
    pl->pl_blocksReserved = pl->pl_super->sb_tblocks;
  } else {
    pl->pl_blocksReserved = p_->reserved;
  }
}

volume_view view(uint64_t fh) {
  vol* v = tw_volOf(fh);
  return volume_view{v->vl_header.vh_id,        v->vl_header.vh_size, v->vl_header.vh_cversionStart,
                     v->vl_stable.load(),       v->vl_skipEmap.load(), v->vl_cookie,
                     v->vl_blockVersionResetProcessed.load()};
}

void write_blocks(const test_store& s, uint64_t fh, uint64_t off, const std::vector<uint8_t>& fills,
                  uint64_t version, uint64_t cversion) {
  tw_test::write_blocks(s.pool_path(), tw_volOf(fh), off, fills, version, cversion);
}

std::vector<uint8_t> block_bytes(uint64_t off, uint8_t fill) { return tw_test::block_bytes(off, fill); }

}  // namespace vud_device_testing
