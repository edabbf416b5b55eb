// Reads of a volume, on the caller's thread and through the reader thread:
// what each block reports (data, CRC, version pair), where reads stop, when
// the store's own CRC check fails a read, reads through a write's extent
// map, and device reads counted at the I/O seam.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vud/tw_io.h"
#include "vud/tw_read.h"
#include "vud/tw_record_test_util.h"
#include "vud/tw_remove.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::block_bytes;
using tw_test::cb;
using tw_test::journal_store;
using tw_test::callback_recorder;

constexpr uint64_t kVolBlocks = 64;
constexpr uint32_t B = TW_BLOCK_SIZE;

vol* V(uint64_t vid) { return reinterpret_cast<vol*>(uintptr_t(vid)); }

// FNV-1a: a checksum that tells blocks apart (the default one is 0).
uint32_t fnv(const void* buf, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(buf)[i]) * 16777619u;
  return h;
}
uint32_t zero_crc() {
  static const std::vector<uint8_t> z(B, 0);
  return fnv(z.data(), z.size());
}

// The data reads of the pool device at the I/O seam: each pread or preadv
// whose range touches a block of `data`.
struct read_counter {
  static read_counter*& self() {
    static read_counter* p = nullptr;
    return p;
  }
  explicit read_counter(const std::string& pool_path) {
    struct stat st;
    if (::stat(pool_path.c_str(), &st) != 0) abort();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    self() = this;
    tw_io_calls c{};
    c.pread = &s_pread;
    c.preadv = &s_preadv;
    c.io_submit = &s_io_submit;
    prev_ = tw_set_io_calls(c);
  }
  ~read_counter() {
    tw_set_io_calls(prev_);
    self() = nullptr;
  }
  void watch(const std::vector<uint64_t>& blocks) {
    std::lock_guard<std::mutex> g(lock_);
    data_.insert(data_.end(), blocks.begin(), blocks.end());
  }
  uint64_t data_reads() const { return reads_.load(); }
  static void note(int fd, off_t off, size_t len) {
    read_counter* s = self();
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_ino != s->ino_ || st.st_dev != s->dev_) return;
    const uint64_t first = uint64_t(off) / B, end = (uint64_t(off) + len + B - 1) / B;
    std::lock_guard<std::mutex> g(s->lock_);
    for (uint64_t b : s->data_)
      if (b >= first && b < end) {
        s->reads_.fetch_add(1);
        return;
      }
  }
  static ssize_t s_pread(int fd, void* buf, size_t n, off_t off) {
    note(fd, off, n);
    return ::pread(fd, buf, n, off);
  }
  static ssize_t s_preadv(int fd, const iovec* iov, int cnt, off_t off) {
    size_t n = 0;
    for (int i = 0; i < cnt; ++i) n += iov[i].iov_len;
    note(fd, off, n);
    return ::preadv(fd, iov, cnt, off);
  }
  // Asynchronous reads count when submitted.
  static long s_io_submit(aio_context_t ctx, long nr, iocb** cbs) {
    for (long i = 0; i < nr; ++i) {
      const iocb* cb = cbs[i];
      if (cb->aio_lio_opcode == IOCB_CMD_PREAD) {
        note(int(cb->aio_fildes), off_t(cb->aio_offset), size_t(cb->aio_nbytes));
      } else if (cb->aio_lio_opcode == IOCB_CMD_PREADV) {
        const iovec* iov = reinterpret_cast<const iovec*>(cb->aio_buf);
        size_t n = 0;
        for (uint64_t k = 0; k < cb->aio_nbytes; ++k) n += iov[k].iov_len;
        note(int(cb->aio_fildes), off_t(cb->aio_offset), n);
      }
    }
    return tw_system_io_calls().io_submit(ctx, nr, cbs);
  }
  std::mutex lock_;
  std::vector<uint64_t> data_;
  std::atomic<uint64_t> reads_{0};
  dev_t dev_;
  ino_t ino_;
  tw_io_calls prev_{};
};

// A started store (reads inline or queued) with one volume of 64 blocks:
// blocks 4-7 (pair 1/5), 8 (1/20), 9 (2/7) and 10 (0/3) hold data, the rest
// was never written.
struct read_store {
  callback_recorder rec{true};  // keeps the writes' extent maps
  journal_store s;
  std::unique_ptr<read_counter> reads;
  uint64_t vid = TW_INVALID_VID;
  std::vector<uint64_t> used;  // data blocks of volume blocks 4..10
  explicit read_store(bool queued, uint64_t reader_interval = 0, uint64_t reader_thresh = 0, bool direct = false) {
    rec.install(s.conf);
    s.conf.direct_io = direct;
    s.conf.crc_calculate = &fnv;
    s.conf.zero_block_checksum = zero_crc();
    s.conf.async_read = queued;
    s.conf.reader_interval = reader_interval;
    s.conf.reader_thresh = reader_thresh;
    reads = std::make_unique<read_counter>(s.ppath());
    EXPECT_EQ(s.start(), 0) << s.log;
    journal_store::capture();
    vid = tw_vcreate(s.gv, 5, 1, 0, kVolBlocks * B, false, true, &s);
    journal_store::captured();
    vol* v = V(vid);
    for (auto [off, fills, cver, ver] : {std::tuple{4, std::vector<uint8_t>{1, 2, 3, 4}, 1, 5},
                                         std::tuple{8, std::vector<uint8_t>{5}, 1, 20},
                                         std::tuple{9, std::vector<uint8_t>{6}, 2, 7},
                                         std::tuple{10, std::vector<uint8_t>{7}, 0, 3}}) {
      auto u = tw_test::write_blocks(s.ppath(), v, off, fills, ver, cver);
      used.insert(used.end(), u.begin(), u.end());
    }
    reads->watch(used);
  }
  ~read_store() {
    rec.release_emaps();
    s.stop();
    reads.reset();
  }
  // The bytes volume block `off` holds.
  static std::vector<uint8_t> expected(uint64_t off) {
    if (off >= 4 && off <= 10) return block_bytes(off, uint8_t(off - 3));
    return std::vector<uint8_t>(B, 0);
  }
};

struct read_result {
  ssize_t rc;
  std::vector<uint8_t> buf;
  std::vector<uint32_t> crcs;
  std::vector<tw_version> versions;
  std::string log;
};

read_result read(read_store& f, uint64_t off, uint64_t blocks, bool arrays = true, tw_emap* emap = nullptr) {
  read_result r;
  r.buf.assign(blocks * B, 0xEE);
  r.crcs.assign(blocks, 0xDEADBEEF);
  r.versions.assign(blocks, tw_version{99, 99});
  testing::internal::CaptureStderr();
  r.rc = tw_pread(f.vid, r.buf.data(), int(blocks * B), off * B, arrays ? r.versions.data() : nullptr,
                  arrays ? r.crcs.data() : nullptr, nullptr, emap);
  r.log = testing::internal::GetCapturedStderr();
  return r;
}

class TwRead : public testing::TestWithParam<bool> {};  // queued reads or not

// What each block reports, and where a read stops, as a table.
TEST_P(TwRead, BlocksReportDataCrcAndVersions) {
  read_store f(GetParam());
  struct {
    const char* name;
    uint64_t off, blocks;
    uint64_t want_blocks;  // read back (the rest of the buffer untouched)
    bool device_read;
  } cases[] = {
      {"never written", 20, 4, 4, false},
      {"written run", 4, 4, 4, true},
      {"written blocks between holes", 2, 10, 10, true},
      {"crossing the end", kVolBlocks - 2, 4, 2, false},
      {"starting at the end", kVolBlocks, 2, 0, false},
      {"starting past the end", kVolBlocks + 3, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = f.reads->data_reads();
    const read_result r = read(f, c.off, c.blocks);
    ASSERT_EQ(r.rc, ssize_t(c.want_blocks * B)) << r.log;
    EXPECT_EQ(f.reads->data_reads() > before, c.device_read);
    for (uint64_t i = 0; i < c.want_blocks; ++i) {
      const uint64_t off = c.off + i;
      const std::vector<uint8_t> want = read_store::expected(off);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), r.buf.begin() + i * B)) << "block " << off;
      EXPECT_EQ(r.crcs[i], fnv(want.data(), B)) << "block " << off;
    }
    for (uint64_t i = c.want_blocks; i < c.blocks; ++i) EXPECT_EQ(r.buf[i * B], 0xEE) << "beyond the end";
  }
}

// The version pairs under the volume's start versions: a block keeps its
// pair when its clone version is above the start's, or equal with a
// version not below; else, and without data, it reports (0, 0).
TEST_P(TwRead, VersionPairsFollowTheStartVersions) {
  read_store f(GetParam());
  using P = std::pair<uint64_t, uint64_t>;
  struct {
    tw_version start;
    std::vector<P> want;  // blocks 3..10
  } cases[] = {
      {{0, 0}, {{0, 0}, {1, 5}, {1, 5}, {1, 5}, {1, 5}, {1, 20}, {2, 7}, {0, 3}}},
      {{1, 10}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 20}, {2, 7}, {0, 0}}},
      {{1, 5}, {{0, 0}, {1, 5}, {1, 5}, {1, 5}, {1, 5}, {1, 20}, {2, 7}, {0, 0}}},
      {{2, 8}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start.tw_cversion) + "/" + std::to_string(c.start.tw_version));
    journal_store::capture();
    tw_vsetStartVersions(f.vid, c.start.tw_cversion, c.start.tw_version);
    journal_store::captured();
    const read_result r = read(f, 3, 8);
    ASSERT_EQ(r.rc, ssize_t(8 * B)) << r.log;
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(P(r.versions[i].tw_cversion, r.versions[i].tw_version), c.want[i]) << "block " << 3 + i;
  }
}

// A block whose data no longer matches its stored CRC fails the read only
// when the store checks it itself (the caller gave no CRC array and no
// extent map); a block stored with the zero-block checksum is not checked.
TEST_P(TwRead, CrcMismatchFailsOnlyTheStoresOwnCheck) {
  read_store f(GetParam());
  auto bad = read_store::expected(6);
  bad[100] ^= 0xFF;
  tw_test::write_file_block(f.s.ppath(), f.used[2], bad);
  const read_result own = read(f, 4, 4, false);
  EXPECT_EQ(own.rc, -1);
  const std::string line = "7 CRC mismatch on block 6, expected " + std::to_string(int(fnv(read_store::expected(6).data(), B))) +
                           " got " + std::to_string(int(fnv(bad.data(), B))) + "\n";
  EXPECT_NE(own.log.find(line), std::string::npos) << own.log;
  EXPECT_EQ(own.buf[6 % 4 * B + 100], bad[100]) << "the buffer holds the data as read";
  const read_result caller = read(f, 4, 4, true);
  EXPECT_EQ(caller.rc, ssize_t(4 * B));
  EXPECT_EQ(caller.crcs[2], fnv(read_store::expected(6).data(), B)) << "the stored CRC, for the caller to compare";
  const read_result others = read(f, 7, 4, false);
  EXPECT_EQ(others.rc, ssize_t(4 * B)) << others.log;
}

// Data placed by a write but not yet in the block map reads back through
// the write's extent map; an element at TW_INVALID_BLOCK reads as zeros.
TEST_P(TwRead, ExtentMapReadsDataNotYetMapped) {
  read_store f(GetParam());
  vol* v = V(f.vid);
  const uint64_t b = tw_blockAlloc(v, 3, false);
  ASSERT_NE(b, TW_INVALID_BLOCK);
  for (uint64_t k = 0; k < 3; ++k) tw_test::write_file_block(f.s.ppath(), b + k, block_bytes(30 + k, uint8_t(40 + k)));
  f.reads->watch({b, b + 1, b + 2});
  // Volume blocks 30-31 at b, 32 without data, 33 at b + 2.
  const uint32_t n = 3;
  const uint32_t size = uint32_t(sizeof(tw_emap) + n * sizeof(tw_emapExtent));
  tw_emap* m = static_cast<tw_emap*>(tw_malloc(v, size, TW_MEMTYPE_EMAP));
  m->pe_vol = v;
  m->pe_offset = 30;
  m->pe_size = size;
  m->pe_emap[0] = {b, 2};
  m->pe_emap[1] = {TW_INVALID_BLOCK, 1};
  m->pe_emap[2] = {b + 2, 1};
  const read_result r = read(f, 30, 4, true, m);
  ASSERT_EQ(r.rc, ssize_t(4 * B)) << r.log;
  for (uint64_t k : {0, 1, 3}) {
    const uint64_t at = k == 3 ? 2 : k;  // the written block it maps to
    const auto want = block_bytes(30 + at, uint8_t(40 + at));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), r.buf.begin() + k * B)) << "block " << 30 + k;
  }
  EXPECT_TRUE(std::all_of(r.buf.begin() + 2 * B, r.buf.begin() + 3 * B, [](uint8_t x) { return x == 0; }));
  // The block map does not know them yet.
  const read_result mapped = read(f, 30, 4);
  EXPECT_TRUE(std::all_of(mapped.buf.begin(), mapped.buf.end(), [](uint8_t x) { return x == 0; }));
  tw_releaseEmap(m);
  // The blocks enter the bitmap and leave it again, as a write whose data
  // was overwritten before its update: the pool's accounting is checked at
  // the stop.
  tranp* t = tw_tranInit(v);
  tw_tranAddBlocksAllocated(t, v, b, 3);
  tw_tranCommit(t, true);
  t = tw_tranInit(v);
  tw_blockFree(t, v, b, 3, nullptr, false);
  tw_tranCommit(t, true);
}

// A write read back through the extent map addWriteBuf gave for it once
// its data is on the device, and through the block map once the updater has
// entered it, with its CRCs and version pair.
TEST_P(TwRead, ReadAfterWriteThroughItsExtentMapThenTheBlockMap) {
  read_store f(GetParam());
  constexpr uint64_t kOff = 40, kBlocks = 3;
  std::vector<std::vector<uint8_t>> data;
  std::vector<iovec> iov;
  std::vector<uint32_t> crcs;
  for (uint64_t k = 0; k < kBlocks; ++k) data.push_back(block_bytes(kOff + k, uint8_t(0x60 + k)));
  for (auto& d : data) {
    iov.push_back(iovec{d.data(), B});
    crcs.push_back(fnv(d.data(), B));
  }
  const tw_version ver{3, 17};
  int wc;
  ASSERT_EQ(tw_pwritev(f.vid, kOff * B, kBlocks * B, iov.data(), int(iov.size()), &ver, crcs.data(), &wc, false),
            ssize_t(kBlocks * B));
  ASSERT_TRUE(f.rec.wait_for([](const std::vector<tw_test::cb_event>& ev) {
    for (const auto& e : ev)
      if (e.kind == cb::queue_write_done) return true;
    return false;
  }));
  const auto added = f.rec.of(cb::add_write_buf);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_NE(added[0].emap, nullptr);
  const read_result via_emap = read(f, kOff, kBlocks, true, added[0].emap);
  ASSERT_EQ(via_emap.rc, ssize_t(kBlocks * B)) << via_emap.log;
  for (uint64_t k = 0; k < kBlocks; ++k)
    EXPECT_TRUE(std::equal(data[k].begin(), data[k].end(), via_emap.buf.begin() + k * B)) << "block " << kOff + k;
  tw_processUpdates(f.vid);
  const read_result mapped = read(f, kOff, kBlocks);
  ASSERT_EQ(mapped.rc, ssize_t(kBlocks * B)) << mapped.log;
  for (uint64_t k = 0; k < kBlocks; ++k) {
    EXPECT_TRUE(std::equal(data[k].begin(), data[k].end(), mapped.buf.begin() + k * B)) << "block " << kOff + k;
    EXPECT_EQ(mapped.crcs[k], crcs[k]);
    EXPECT_EQ(mapped.versions[k].tw_cversion, 3u);
    EXPECT_EQ(mapped.versions[k].tw_version, 17u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TwRead, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Queued" : "Inline"; });

// Queued reads of adjacent ranges whose data blocks are adjacent on the
// device, in either order, are served by one device read, each answered
// through readCallBack; with direct I/O through the reader's asynchronous
// reads. The reader only wakes once both are queued: its gathering wait is
// long and the second read reaches its threshold.
class TwReadQueued : public testing::TestWithParam<bool> {};  // direct I/O or not

bool direct_io_works(const std::string& dir) {
  const std::string p = dir + "/odirect_probe";
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void* b = aligned_alloc(B, B);
  memset(b, 0, B);
  const bool ok = ::pwrite(fd, b, B, 0) == ssize_t(B);
  free(b);
  ::close(fd);
  unlink(p.c_str());
  return ok;
}

TEST_P(TwReadQueued, AdjacentDataBlocksShareOneDeviceRead) {
  const bool direct = GetParam();
  if (direct && !direct_io_works(tw_test::test_dir())) GTEST_SKIP() << "no O_DIRECT in " << tw_test::test_dir();
  struct {
    const char* name;
    uint64_t first, second;  // the two reads' first blocks, in the order issued
    uint64_t blocks;
    bool reversed;  // the range's data blocks placed in reverse order first
  } cases[] = {
      {"in device order", 6, 4, 2, false},
      {"in reverse device order", 21, 20, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_store f(true, 3600ull * 1000000000ull, 2 * c.blocks * B, direct);
    std::map<uint64_t, std::vector<uint8_t>> want;  // volume block -> bytes
    for (uint64_t k = 0; k < 2 * c.blocks; ++k) want[4 + k] = read_store::expected(4 + k);
    if (c.reversed) {
      // Volume block 21 gets the lower data block, 20 the next one.
      for (uint64_t off : {21, 20}) {
        f.reads->watch(tw_test::write_blocks(f.s.ppath(), V(f.vid), off, {uint8_t(off)}));
        want[off] = block_bytes(off, uint8_t(off));
      }
    }
    auto* a = static_cast<uint8_t*>(aligned_alloc(B, c.blocks * B));
    auto* b = static_cast<uint8_t*>(aligned_alloc(B, c.blocks * B));
    std::vector<uint32_t> ca(c.blocks), cbs(c.blocks);
    int ka, kb;
    const uint64_t before = f.reads->data_reads();
    EXPECT_EQ(tw_pread(f.vid, a, int(c.blocks * B), c.first * B, nullptr, ca.data(), &ka, nullptr),
              ssize_t(c.blocks * B));
    EXPECT_EQ(tw_pread(f.vid, b, int(c.blocks * B), c.second * B, nullptr, cbs.data(), &kb, nullptr),
              ssize_t(c.blocks * B));
    ASSERT_TRUE(f.rec.wait_for([](const std::vector<tw_test::cb_event>& ev) { return ev.size() >= 2; }));
    const auto done = f.rec.of(cb::read);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(f.reads->data_reads() - before, 1u);
    for (uint64_t k = 0; k < c.blocks; ++k) {
      const auto& wa = want[c.first + k];
      const auto& wb = want[c.second + k];
      EXPECT_TRUE(std::equal(wa.begin(), wa.end(), a + k * B)) << "block " << c.first + k;
      EXPECT_TRUE(std::equal(wb.begin(), wb.end(), b + k * B)) << "block " << c.second + k;
      EXPECT_EQ(ca[k], fnv(wa.data(), B));
      EXPECT_EQ(cbs[k], fnv(wb.data(), B));
    }
    free(a);
    free(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Io, TwReadQueued, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Direct" : "Cached"; });

}  // namespace

namespace {

// Queued reads of a volume that leaves the reader thread (it turns
// read-only, another volume is moved over it, it is deleted): reads queued
// before are answered before the change returns, when it takes the volume
// off the reader; a read of a volume being removed is refused with -1 and a
// line instead of waiting for a reader that no longer serves it. The
// reader sleeps long and its threshold is out of reach, so only the
// change itself can get the queued reads answered.
std::atomic<bool> hold_removal{false}, removal_held{false};

TEST(TwReadLeaving, QueuedReadsAnsweredAndLaterReadsRefused) {
  struct {
    const char* name;
    int change;     // 0 read-only, 1 moved over, 2 deleted
    bool drained;   // the queued reads are answered when the change returns
    bool refused;   // a read afterwards returns -1
    int id;         // the volume's id then
  } cases[] = {
      {"turns read-only", 0, true, false, 1},
      {"another volume is moved over it (it takes the other's old id)", 1, true, true, 9},
      {"deleted", 2, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffers outlive the store: reads still queued are answered when
    // it stops.
    std::vector<uint8_t> a(4 * B), b(4 * B), after(B);
    std::atomic<bool> waiter_done{false};
    ssize_t waiter_rc = 0;
    std::thread waiter;
    {
      read_store f(true, 3600ull * 1000000000ull, 1ull << 40);
      int ka;
      ASSERT_EQ(tw_pread(f.vid, a.data(), int(a.size()), 4 * B, nullptr, nullptr, &ka, nullptr), ssize_t(a.size()));
      waiter = std::thread([&] {
        waiter_rc = tw_pread(f.vid, b.data(), int(b.size()), 6 * B, nullptr, nullptr, nullptr, nullptr);
        waiter_done.store(true);
      });
      ASSERT_TRUE(tw_test::eventually([&] { return V(f.vid)->vl_rdata.load() == 8 * B; })) << "both reads queued";
      journal_store::capture();
      if (c.change == 0) {
        EXPECT_EQ(tw_vmodify(f.vid, true), 0);
      } else if (c.change == 1) {
        // The volume that stepped aside is removed by a thread of its own,
        // which frees its record at the end: held at its first leaf, it
        // keeps the record for the read below.
        hold_removal.store(true);
        tw_teardownPoint.mapLeafDone = [](vol*, uint64_t) {
          removal_held.store(true);
          while (hold_removal.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        const uint64_t other = tw_vcreate(f.s.gv, 5, 9, 0, kVolBlocks * B, false, true, nullptr);
        EXPECT_EQ(tw_vmove(other, 1), 0);
      } else {
        EXPECT_EQ(tw_vdelete(f.vid), 0);
      }
      journal_store::captured();
      if (c.drained) {
        EXPECT_EQ(f.rec.of(cb::read).size(), 1u) << "a queued read left behind";
        EXPECT_TRUE(tw_test::eventually([&] { return waiter_done.load(); }, 30)) << "a waiting read left behind";
        EXPECT_EQ(waiter_rc, ssize_t(b.size()));
        for (uint64_t k = 0; k < 4; ++k) {
          const auto wa = read_store::expected(4 + k), wb = read_store::expected(6 + k);
          EXPECT_TRUE(std::equal(wa.begin(), wa.end(), a.begin() + k * B)) << "block " << 4 + k;
          EXPECT_TRUE(std::equal(wb.begin(), wb.end(), b.begin() + k * B)) << "block " << 6 + k;
        }
      }
      if (c.change == 1) {
        EXPECT_TRUE(tw_test::eventually([&] { return removal_held.load(); })) << "the removal never reached a leaf";
      }
      if (c.refused) {
        testing::internal::CaptureStderr();
        const ssize_t rc = tw_pread(f.vid, after.data(), int(after.size()), 4 * B, nullptr, nullptr, nullptr, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(log.find("7 Read of 1 blocks at block 4 of volume " + std::to_string(c.id) +
                           " refused: the volume is being removed\n"),
                  std::string::npos)
            << log;
      }
      hold_removal.store(false);
    }
    tw_teardownPoint.mapLeafDone = nullptr;
    waiter.join();
    EXPECT_TRUE(waiter_done.load());
  }
}

}  // namespace
