// tq-vudck --pool on the volume chains a store left: clean as the store
// wrote them, and each broken header or link named as a problem (status 3)
// without the checker trusting it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/tq_thread.h"
#include "tools/vudck/vudck_format.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_vol.h"

namespace {

using tw_test::journal_store;

int run_pool_check(const std::string& ppath, std::string* out) {
  tq::command_output io;
  const int st = tq::run_command({TQ_VUDCK_BINARY, "--pool", ppath}, io);
  *out = io.out + io.err;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Base volume 1 with snapshots 10 and 11, and volume 2; the header blocks
// of 1, 10 and 2, stopped cleanly.
struct family {
  journal_store s;
  uint64_t base = 0, snap = 0, other = 0;
  family() {
    // Without a started store none of the steps below can work, so the whole test program ends
    // here.
    if (s.start() != 0) abort();
    testing::internal::CaptureStderr();
    vol* b = tw_volOf(tw_vcreate(s.gv, 5, 1, 0, 1ull << 30, false, true, nullptr));
    // A snapshot is asked for by passing the base volume's pointer as an integer, with size 0;
    // top-level volumes pass 0 there and give a size.
    vol* sn = tw_volOf(tw_vcreate(s.gv, 5, 10, uint64_t(reinterpret_cast<uintptr_t>(b)), 0, true, true, nullptr));
    tw_vcreate(s.gv, 5, 11, uint64_t(reinterpret_cast<uintptr_t>(b)), 0, true, true, nullptr);
    vol* o = tw_volOf(tw_vcreate(s.gv, 5, 2, 0, 1ull << 30, false, true, nullptr));
    testing::internal::GetCapturedStderr();
    // The block numbers are read while the store still runs, since the volume objects belong to
    // it. They are plain positions in the file, so the rows below add bit 63 when they store one
    // as a link.
    base = tw_getActualBlock(b->vl_block);
    snap = tw_getActualBlock(sn->vl_block);
    other = tw_getActualBlock(o->vl_block);
    // The store must be stopped before the checker runs, which refuses a device that is held, and
    // before `patch` edits the file behind its back.
    s.stop();
  }
  // Rewrites a header field (`off`, `len` bytes) of the header at `block`;
  // the checksum is set again unless `keep_crc`.
  void patch(uint64_t block, size_t off, uint64_t value, size_t len, bool keep_crc = false) {
    auto b = tw_test::read_file_block(s.ppath(), block);
    for (size_t i = 0; i < len; ++i) b[off + i] = uint8_t(value >> (8 * i));
    if (!keep_crc) {
      // block_crc does not count the stored checksum, so the old value need not be cleared first.
      const uint32_t c = vudck::block_crc(b.data());
      memcpy(b.data() + 4, &c, 4);
    }
    tw_test::write_file_block(s.ppath(), block, b);
  }
};

TEST(VudckVolumes, TheChainsAStoreLeftAreClean) {
  family f;
  std::string out;
  EXPECT_EQ(run_pool_check(f.s.ppath(), &out), 0) << out;
  EXPECT_NE(out.find("  volumes 4\n"), std::string::npos) << out;
  // The newline in front keeps this from matching the "not clean" verdict.
  EXPECT_NE(out.find("\nclean\n"), std::string::npos) << out;
}

TEST(VudckVolumes, BrokenHeadersAndLinksAreNamed) {
  // The metadata mark that links in headers carry. Being constexpr, it can be used in the lambdas
  // below without a capture.
  constexpr uint64_t M = uint64_t(1) << 63;
  struct row {
    const char* name;
    std::function<void(family&)> breakit;
    const char* problem;
  };
  // Offsets in a header: 16 size, 24 next volume, 32 snapshot chain, 40 block-map root, 115 state.
  // The chain runs from volume 2 to volume 1, so pointing 1 back at 2 reaches 2 a second time. The
  // last row's root is a real metadata block, so it passes the range check and fails only when
  // read as a tree node.
  const row rows[] = {
      {"a header that is its own successor", [](family& f) { f.patch(f.other, 24, f.other | M, 8); },
       "its own successor"},
      {"a chain that comes back on itself", [](family& f) { f.patch(f.base, 24, f.other | M, 8); },
       "reached twice"},
      {"a snapshot with a snapshot chain", [](family& f) { f.patch(f.snap, 32, f.other | M, 8); },
       "a snapshot with snapshots of its own"},
      {"a state out of range", [](family& f) { f.patch(f.other, 115, 5, 1); }, "state 5"},
      {"a header changed without its checksum", [](family& f) { f.patch(f.other, 16, 12345, 8, true); },
       "checksum mismatch"},
      {"a link past the device", [](family& f) { f.patch(f.snap, 24, (uint64_t(1) << 40) | M, 8); },
       "not a metadata block of the pool"},
      {"a block-map root that is a header", [](family& f) { f.patch(f.other, 40, f.base | M, 8); }, "block map"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a new pool, so the damage of one cannot show up in the next.
    family f;
    r.breakit(f);
    std::string out;
    EXPECT_EQ(run_pool_check(f.s.ppath(), &out), 3) << out;
    EXPECT_NE(out.find("problem: volume header "), std::string::npos) << out;
    EXPECT_NE(out.find(r.problem), std::string::npos) << out;
    EXPECT_NE(out.find("\nnot clean\n"), std::string::npos) << out;
  }
}

}  // namespace
