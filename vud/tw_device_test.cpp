/*
 * Checks the block checksums, the synchronous transfers, sync_file_range and the asynchronous
 * reads and writes of a pool. Most of the I/O cases register their file with a power_loss layer,
 * which logs calls, shortens or fails a chosen one, or reorders completions; the last case uses
 * kernel AIO without it. Failures that end the process run inside gtest death tests, so the child
 * dies while the parent compares its exit code and stderr. For that reason the error callback
 * prints its argument rather than storing it.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/loop_fs_test_util.h"
#include "vud/power_loss_test_util.h"
#include "vud/tw_internal.h"
#include "vud/tw_test_util.h"

namespace {

// A bit-at-a-time CRC-32C (reflected 0x82F63B78), initial value 0 and no
// final inversion: the rule every metadata block follows.
uint32_t reference_crc(const uint8_t* p, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is mixed
    // in without a branch: c = 1 becomes 0x82F63B78, c = 2 becomes 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
  }
  return c;
}

// Size and alignment are both 4096, so an array of these is one contiguous buffer of whole blocks,
// as the four-block read below needs.
struct alignas(4096) block_t {
  uint8_t b[4096];
};

TEST(TwChecksum, ZeroBlockIsZeroAndRandomBlocksMatchTheRule) {
  block_t z{};
  // Fails if the register started at another value or were inverted at the end.
  EXPECT_EQ(tw_checksum(z.b, 0), 0u);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 32; ++i) {
    block_t x;
    for (auto& c : x.b) c = uint8_t(rng());
    EXPECT_EQ(tw_checksum(x.b, 0), reference_crc(x.b, 4096));
  }
}

TEST(TwChecksum, VerifyBlockRestoresOnMatchAndLeavesZeroOnMismatch) {
  block_t x;
  std::mt19937_64 rng(6);
  for (auto& c : x.b) c = uint8_t(rng());
  // The field lies inside the summed block, which is why updating and verifying both have to zero
  // it first.
  uint32_t* field = reinterpret_cast<uint32_t*>(x.b + 4);
  tw_updateCRC(x.b, field);
  const uint32_t good = *field;
  // A good sum of 0 would make the later check for a zeroed field prove nothing.
  EXPECT_NE(good, 0u);
  EXPECT_TRUE(tw_verifyBlock(x.b, field, false));
  EXPECT_EQ(*field, good);
  EXPECT_TRUE(tw_verifyBlock(x.b, field, true));
  *field = good ^ 1;
  // Only the stored sum is wrong here, by one bit. The failed check leaves 0 in the field, so the
  // good sum is put back before the next step.
  EXPECT_FALSE(tw_verifyBlock(x.b, field, false));
  EXPECT_EQ(*field, 0u);
  *field = good;
  // Now the sum is right and the data is off by one bit, which a CRC always detects.
  x.b[100] ^= 0x40;
  EXPECT_DEATH(tw_verifyBlock(x.b, field, true), "checksum mismatch");
}

// A checksum that can be read off the buffer: blocks starting with 1, 2 and 3 have the sums 1, 2
// and 3.
uint32_t crc_first_byte(const void* buf, size_t) { return static_cast<const uint8_t*>(buf)[0]; }

TEST(TwChecksum, DataChecksumSkipsZeroBlockChecksumsOnlyWhenAsked) {
  vud_config conf{};
  conf.crc_calculate = &crc_first_byte;
  conf.zero_block_checksum = 0x77;
  conf.identity = 4;
  tw_test::store s(conf);
  std::vector<uint8_t> buf(3 * 4096, 0);
  buf[0] = 1;
  buf[4096] = 2;
  buf[8192] = 3;
  const uint32_t right[] = {1, 2, 3};
  // The middle block starts with 2, so 0x77 does not match it. It passes only when entries equal
  // to zero_block_checksum are skipped.
  const uint32_t zero_mid[] = {1, 0x77, 3};
  EXPECT_TRUE(tw_validateDataChecksum(s.gv, right, buf.data(), 3, 10, false));
  EXPECT_TRUE(tw_validateDataChecksum(s.gv, zero_mid, buf.data(), 3, 10, true));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tw_validateDataChecksum(s.gv, zero_mid, buf.data(), 3, 10, false));
  // Block 11 is first = 10 plus index 1, and 119 is 0x77. The third block is not reached.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "4 CRC mismatch on block 11, expected 119 got 2\n");
}

void report_err(uint32_t pid) { fprintf(stderr, "err_callback %u\n", pid); }

// A pool over a sparse file behind the power-loss layer.
struct io_fixture {
  // 4 MiB is 1024 blocks, the size given to the pool below. The members' order matters: the pool
  // is built from the file and the store, and is destroyed before them.
  tw_test::temp_file f{tw_test::test_dir(), 4 << 20};
  tw_test::store s{[] {
    vud_config c{};
    c.identity = 3;
    c.err_callback = &report_err;
    c.pcache_size = 64;
    c.pclock_count = 8;
    return c;
  }()};
  tw_test::test_pool p{s.gv, f.fd, 1024, 7};
};

TEST(TwDeviceIo, BlocksRoundTripAndCount) {
  io_fixture x;
  tw_test::power_loss pl;
  pl.add_device(x.f.fd);
  vol* v = x.p.rvol();
  block_t a, b, r[2];
  memset(a.b, 0xa1, 4096);
  memset(b.b, 0xb2, 4096);
  tw_writeBlock(x.f.fd, v, a.b, 300, 1024);
  iovec iov[2] = {{a.b, 4096}, {b.b, 4096}};
  // Puts a at block 301 and b at 302, so the vectored read below must return them in that order.
  tw_writeBlocks(x.f.fd, v, iov, 2, 8192, 301, 1024);
  iovec riov[2] = {{r[0].b, 4096}, {r[1].b, 4096}};
  tw_readBlocks(v, riov, 2, 301, 2, 1024);
  EXPECT_EQ(memcmp(r[0].b, a.b, 4096), 0);
  EXPECT_EQ(memcmp(r[1].b, b.b, 4096), 0);
  tw_readMetaBlock(x.p.pl, v, 300 | TW_META_BLOCK, 4096, r[0].b, 1024);
  EXPECT_EQ(memcmp(r[0].b, a.b, 4096), 0);
  // Each call counts once: the single-block write and the two-block vectored write make 2. The
  // reads add up likewise, one vectored and one of metadata.
  EXPECT_EQ(v->vl_mwrites.load(), 2u);
  EXPECT_EQ(v->vl_mreads.load(), 2u);
  // Bounds are invariants.
  EXPECT_DEATH(tw_writeBlock(x.f.fd, v, a.b, 1024, 1024), "lblock");
  // Block 0 is refused by the vectored write even though it lies within the bound.
  EXPECT_DEATH(tw_writeBlocks(x.f.fd, v, iov, 2, 8192, 0, 1024), "TW_SUPER_BLOCK");
  // The same block was read above with the flag set; without it the number is not accepted as
  // metadata.
  EXPECT_DEATH(tw_readMetaBlock(x.p.pl, v, 300, 4096, r[0].b, 1024), "TW_META_BLOCK");
}

// `which` picks the volume in the parent, `op` runs in the child, and `line` is the child's entire
// expected stderr.
struct fault_case {
  const char* name;
  bool fail;  // else shortened to one block
  std::function<void(io_fixture&, vol*)> op;
  vol* (*which)(io_fixture&);
  const char* line;
};

TEST(TwDeviceIo, AShortOrFailedTransferPrintsCallsBackAndExits) {
  // Static, so the lambdas can use it without a capture; those for `which` must stay free of
  // captures to convert to a plain function pointer.
  static block_t a[4];
  auto rvol = [](io_fixture& x) { return x.p.rvol(); };
  const fault_case cases[] = {
      {"short vectored write", false,
       [](io_fixture& x, vol* v) {
         iovec iov[2] = {{a[0].b, 4096}, {a[1].b, 4096}};
         tw_writeBlocks(x.f.fd, v, iov, 2, 8192, 500, 1024);
       },
       rvol, "3 pool 7 vol 0, write block 500 count 2 failed, got 1\nerr_callback 7\n"},
      {"failed block write", true, [](io_fixture& x, vol* v) { tw_writeBlock(x.f.fd, v, a[0].b, 501, 1024); }, rvol,
       "3 pool 7 vol 0, write block 501 count 1 failed, got -1\nerr_callback 7\n"},
      {"short read of four blocks", false,
       [](io_fixture& x, vol* v) { tw_readBlock(x.f.fd, v, 600, 4 * 4096, a, 1024); }, rvol,
       "3 pool 7 vol 0, read block 600 count 4 failed, got 1\nerr_callback 7\n"},
      {"journal read: no pool, all ones", true,
       [](io_fixture& x, vol* v) {
         journal j;
         j.j_fd = x.f.fd;
         j.j_lblock = 1024;
         j.j_vol = v;
         tw_readJournalBlock(&j, 700, 4096, a[0].b);
       },
       [](io_fixture& x) {
         // A volume made without a pool, so tw_error finds no pool id and reports -1, or
         // 4294967295 as unsigned.
         vol* v = tw_newVol(x.s.gv, nullptr);
         v->vl_header.vh_id = 0;
         return v;
       },
       "3 pool -1 vol 0, read block 700 count 1 failed, got -1\nerr_callback 4294967295\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_fixture x;
    vol* v = c.which(x);
    // The layer is set up inside the child, so call 1 is the transfer under test. The pattern is
    // anchored at both ends: if the transfer came back, "returned" would be printed and the match
    // would fail.
    EXPECT_EXIT(
        {
          tw_test::power_loss pl;
          pl.add_device(x.f.fd);
          if (c.fail)
            pl.fail_call(1, EIO);
          else
            pl.shorten_call(1, 4096);
          c.op(x, v);
          fprintf(stderr, "returned\n");
        },
        testing::ExitedWithCode(EIO), std::string("^") + c.line + "$");
    // Only the journal case makes a volume of its own; the root volume belongs to the fixture's
    // pool.
    if (v != x.p.rvol()) tw_freeVolRecord(x.s.gv, v);
  }
}

TEST(TwDeviceIo, SyncRangeOnlyWhenAskedWithTheDataRange) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    tw_test::temp_file f(tw_test::test_dir(), 4 << 20);
    vud_config c{};
    c.syncFileRange = on;
    c.pcache_size = 16;
    c.pclock_count = 4;
    c.err_callback = &report_err;
    tw_test::store s(c);
    tw_test::test_pool p(s.gv, f.fd, 1024);
    tw_test::power_loss pl;
    pl.add_device(f.fd);
    tw_sync_range(s.gv, p.pl, f.fd, false);
    tw_sync_range(s.gv, p.pl, f.fd, true);
    const auto log = pl.log();
    if (!on) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, tw_test::power_loss::op::sync_range);
    EXPECT_EQ(log[0].block, 256u);
    EXPECT_EQ(log[0].blocks, 1024u);
    // Offset 0 and length 0 cover the whole file, which is what the metadata call asks for.
    EXPECT_EQ(log[1].block, 0u);
    EXPECT_EQ(log[1].blocks, 0u);
    // Two calls are already logged, so the one made in the child is the third.
    pl.fail_call(3, EIO);
    EXPECT_EXIT(tw_sync_range(s.gv, p.pl, f.fd, true), testing::ExitedWithCode(EIO),
                "^sync_file_range returned error 5\nerr_callback 7\n$");
  }
}

// Data writes through the pool's AIO context: never more than 128 in flight,
// completions in any order, a short completion an I/O error.
struct wio_log {
  // The completion callback gets only the pool and the request, so the results collect in a
  // static, which has to be cleared before use.
  static inline std::vector<uint64_t> done;
  static void record(pool*, writeIO* w) { done.push_back(w->wi_size); }
};

TEST(TwAio, DataAndMetadataWritesStayWithinLimitsInAnyCompletionOrder) {
  io_fixture x;
  tw_test::power_loss pl;
  pl.add_device(x.f.fd);
  pl.reorder_completions(3);
  pool* p = x.p.pl;
  tw_aioInit(TW_AIO_EVENTS, &p->pl_ctx);
  tw_aioInit(TW_AIO_EVENTS, &p->pl_mctx);
  static block_t bufs[300];
  std::vector<writeIO> w(300);
  wio_log::done.clear();
  // 300 requests exceed TW_AIO_EVENTS, so submitting must itself wait for completions. The iovec
  // lasts for one turn of the loop, while the requests and buffers stay valid until the wait
  // below.
  for (int i = 0; i < 300; ++i) {
    memset(bufs[i].b, i, 4096);
    w[i].wi_size = 4096;
    w[i].wi_ioCount = 1;
    w[i].wi_done = &wio_log::record;
    iovec iov{bufs[i].b, 4096};
    tw_writeBlocksAsync(x.f.fd, p, x.p.rvol(), &iov, &w[i], 1, 256 + i % 700, 1024);
  }
  tw_asyncWriteWait(p, true, false);
  EXPECT_EQ(p->pl_aioCount, 0u);
  EXPECT_EQ(wio_log::done.size(), 300u);
  EXPECT_LE(pl.max_in_flight(), TW_AIO_EVENTS);
  // Equality shows that the limit is really reached; staying below it would also pass with one
  // write at a time.
  EXPECT_EQ(pl.max_in_flight(), TW_AIO_EVENTS);
  std::vector<iovec> iov(300);
  for (int i = 0; i < 300; ++i) {
    iov[i] = {bufs[i].b, 4096};
    tw_metaWriteBlocksAsync(x.f.fd, p, &iov[i], 1, 256 + i, 1024);
  }
  {
    // The metadata wait is called with pl_aiolock held, unlike the data wait above, which is
    // called without it.
    std::lock_guard<std::mutex> g(p->pl_aiolock);
    tw_asyncMetaWriteWait(p, true);
  }
  EXPECT_EQ(p->pl_aioMCount, 0u);
  EXPECT_LE(pl.max_in_flight(), TW_AIO_EVENTS);
  block_t r;
  for (int i : {0, 127, 299}) {
    tw_readBlock(x.f.fd, x.p.rvol(), 256 + i, 4096, r.b, 1024);
    // The fill value is cut to a byte, so block 256 + 299 holds 299 - 256 = 43.
    EXPECT_EQ(r.b[0], uint8_t(i));
  }
  // A vectored write whose completion moved one block of two.
  const uint64_t next = pl.calls() + 1;
  iovec two[2] = {{bufs[0].b, 4096}, {bufs[1].b, 4096}};
  // Each lambda runs in its own death test child, so the parent's call count does not move and
  // `next` is right for both.
  auto short_data_write = [&] {
    pl.shorten_call(next, 4096);
    writeIO one;
    one.wi_size = 8192;
    one.wi_ioCount = 1;
    tw_writeBlocksAsync(x.f.fd, p, x.p.rvol(), two, &one, 2, 900, 1024);
    tw_asyncWriteWait(p, true, false);
  };
  auto short_meta_write = [&] {
    pl.shorten_call(next, 4096);
    tw_metaWriteBlocksAsync(x.f.fd, p, two, 2, 900, 1024);
    std::lock_guard<std::mutex> g(p->pl_aiolock);
    tw_asyncMetaWriteWait(p, true);
  };
  // The asynchronous path reports the bytes moved, 4096, where the synchronous one reports blocks.
  EXPECT_EXIT(short_data_write(), testing::ExitedWithCode(EIO),
              "^3 pool 7 vol 0, write block 900 count 2 failed, got 4096\nerr_callback 7\n$");
  EXPECT_EXIT(short_meta_write(), testing::ExitedWithCode(EIO),
              "^3 pool 7 vol 0, write block 900 count 2 failed, got 4096\nerr_callback 7\n$");
  tw_aioDone(&p->pl_ctx, p->pl_aioCount);
  tw_aioDone(&p->pl_mctx, p->pl_aioMCount);  // the layer's contexts go with it
}

// Counts finished requests, not blocks.
struct rio_log {
  static inline int done = 0;
  static void record(pool*, readIO*) { ++done; }
};

TEST(TwAio, RealKernelAioOnADirectFile) {
  tq::testing::loop_fs fs;
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  tw_test::temp_file f(fs.path(), 4 << 20, true);
  tw_test::store s([] {
    vud_config c{};
    c.pcache_size = 16;
    c.pclock_count = 4;
    return c;
  }());
  tw_test::test_pool p(s.gv, f.fd, 1024);
  tw_aioInit(TW_AIO_EVENTS, &p.pl->pl_ctx);
  tw_aioInit(TW_AIO_EVENTS, &p.pl->pl_rctx);
  static block_t bufs[8], back[8];
  std::vector<writeIO> w(8);
  for (int i = 0; i < 8; ++i) {
    memset(bufs[i].b, 0x30 + i, 4096);
    w[i].wi_size = 4096;
    w[i].wi_ioCount = 1;
    iovec iov{bufs[i].b, 4096};
    tw_writeBlocksAsync(f.fd, p.pl, p.rvol(), &iov, &w[i], 1, 400 + i, 1024);
  }
  tw_asyncWriteWait(p.pl, true, false);
  std::vector<iovec> riov(8);
  for (int i = 0; i < 8; ++i) riov[i] = {back[i].b, 4096};
  // One request covers all eight buffers, so its callback is expected once.
  readIO r;
  r.ri_size = 8 * 4096;
  r.ri_ioCount = 1;
  r.ri_done = &rio_log::record;
  tw_readBlocksAsync(f.fd, p.pl, riov.data(), &r, 8, 400, 1024);
  tw_asyncReadWait(p.pl, true, false);
  EXPECT_EQ(rio_log::done, 1);
  // Every block has its own fill value and `back` starts as zeros, so swapped blocks or a read
  // that moved nothing would show.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(memcmp(back[i].b, bufs[i].b, 4096), 0) << i;
  tw_aioDone(&p.pl->pl_ctx, p.pl->pl_aioCount);
  tw_aioDone(&p.pl->pl_rctx, p.pl->pl_aioRCount);
}

}  // namespace
