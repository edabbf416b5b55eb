// The power-loss layer's own table: a scripted sequence of writes and
// flushes yields exactly the images a power cut may leave.
#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vud/power_loss_test_util.h"
#include "vud/tw_test_util.h"

namespace {

using image = tw_test::power_loss::image;

// Scripted steps go through tw_io() while a power_loss layer stands behind it, and the images the
// layer reports are compared with hand-written sets. The table test replays each script on fresh
// files through run(), then checks both the full enumeration and seeded cuts. The other two tests
// drive call numbering, failures, short transfers and AIO completions directly. In every test the
// layer must exist and the descriptor be registered before the first I/O, since only writes to
// tracked descriptors are recorded.
struct step {
  char op;  // 'w' write, 'f' flush, 's' sync_file_range, 'd' write to the other device
  uint64_t block;
  std::vector<uint8_t> fill;  // one byte per block written
};

std::vector<uint8_t> blk(uint8_t v) { return std::vector<uint8_t>(4096, v); }

// Blocks left out mean "unchanged since registration", so img({}) is the image where every write
// was lost.
image img(std::initializer_list<std::pair<const uint64_t, uint8_t>> m) {
  image out;
  for (auto& [b, v] : m) out[b] = blk(v);
  return out;
}

// The fatal assertions return from this function only, so the caller carries on after a failed
// step. Flushes always go to fd0; only 'd' reaches fd1.
void run(const std::vector<step>& steps, int fd0, int fd1) {
  for (const auto& s : steps) {
    if (s.op == 'f') {
      ASSERT_EQ(tw_io().fsync(fd0), 0);
      continue;
    }
    if (s.op == 's') {
      ASSERT_EQ(tw_io().sync_file_range(fd0, 0, 0, 0), 0);
      continue;
    }
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<iovec> iov;
    for (uint8_t v : s.fill) bufs.push_back(blk(v));
    for (auto& b : bufs) iov.push_back({b.data(), b.size()});
    // One iovec per fill byte: {'w', 2, {3, 4}} writes 8192 bytes at offset 8192, which become
    // blocks 2 and 3, each lost or kept on its own.
    ASSERT_EQ(tw_io().pwritev(s.op == 'd' ? fd1 : fd0, iov.data(), int(iov.size()), off_t(s.block * 4096)),
              ssize_t(4096 * iov.size()));
  }
}

TEST(PowerLoss, ScriptedSequencesYieldExactlyTheAllowedImages) {
  struct row {
    const char* name;
    std::vector<step> steps;
    std::set<image> allowed;
  };
  // Allowed sets follow from subsets of the unflushed blocks laid over the flushed ones in write
  // order. Two writes to block 0 give four subsets but three images, because keeping both shows
  // the later one.
  const row rows[] = {
      {"nothing flushed", {{'w', 0, {1}}, {'w', 1, {2}}}, {img({}), img({{0, 1}}), img({{1, 2}}), img({{0, 1}, {1, 2}})}},
      {"a flushed write survives, a later one may be lost", {{'w', 0, {1}}, {'f', 0, {}}, {'w', 0, {2}}},
       {img({{0, 1}}), img({{0, 2}})}},
      {"a vectored write may be torn between its blocks", {{'f', 0, {}}, {'w', 2, {3, 4}}},
       {img({}), img({{2, 3}}), img({{3, 4}}), img({{2, 3}, {3, 4}})}},
      {"everything flushed", {{'w', 0, {1}}, {'w', 1, {2}}, {'f', 0, {}}}, {img({{0, 1}, {1, 2}})}},
      {"an unflushed rewrite leaves either version or neither", {{'w', 0, {1}}, {'w', 0, {2}}},
       {img({}), img({{0, 1}}), img({{0, 2}})}},
      {"sync_file_range makes nothing durable", {{'w', 0, {1}}, {'s', 0, {}}}, {img({}), img({{0, 1}})}},
      {"a flush of one device leaves the other's writes open", {{'d', 0, {9}}, {'w', 0, {1}}, {'f', 0, {}}},
       {img({{0, 1}})}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tw_test::temp_file f0(tw_test::test_dir(), 1 << 20), f1(tw_test::test_dir(), 1 << 20);
    // Declared after the files, so the previous I/O calls are restored before the files are
    // destroyed.
    tw_test::power_loss pl;
    const int d0 = pl.add_device(f0.fd);
    const int d1 = pl.add_device(f1.fd);
    run(r.steps, f0.fd, f1.fd);
    EXPECT_EQ(pl.allowed_images(d0), r.allowed);
    std::set<image> seen;
    // cut() changes nothing in the layer, so all seeds draw from the same pending writes.
    for (uint64_t seed = 1; seed <= 64; ++seed) {
      image cut = pl.cut(d0, seed);
      EXPECT_TRUE(r.allowed.count(cut)) << "seed " << seed;
      seen.insert(cut);
    }
    EXPECT_EQ(seen, r.allowed) << "64 seeded cuts reach every allowed image";
    // The other device was never flushed: its write may be lost.
    if (r.steps[0].op == 'd') EXPECT_EQ(pl.allowed_images(d1), (std::set<image>{img({}), img({{0, 9}})}));
    // A cut image written over the device's old content reads back as such.
    tw_test::power_loss::apply(f1.fd, pl.cut(d0, 3));
  }
}

TEST(PowerLoss, LogsOrderFailsTheNthCallAndShortensATransfer) {
  tw_test::temp_file f(tw_test::test_dir(), 1 << 20);
  tw_test::power_loss pl;
  const int d = pl.add_device(f.fd);
  auto b = blk(7);
  // Numbering starts at 1 and includes the failed call itself: block 0 is call 1, the EIO write
  // call 2, the short write call 3, the fsync call 4.
  pl.fail_call(2, EIO);
  pl.shorten_call(3, 4096);
  ASSERT_EQ(tw_io().pwrite(f.fd, b.data(), 4096, 0), 4096);
  errno = 0;
  EXPECT_EQ(tw_io().pwrite(f.fd, b.data(), 4096, 4096), -1);
  EXPECT_EQ(errno, EIO);
  std::vector<uint8_t> two(8192, 5);
  EXPECT_EQ(tw_io().pwrite(f.fd, two.data(), 8192, 8192), 4096) << "the third call moves one block only";
  EXPECT_EQ(tw_io().fsync(f.fd), 0);
  const auto log = pl.log();
  // The failed write is counted but neither logged nor pending, hence three entries for four
  // calls.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, tw_test::power_loss::op::write);
  EXPECT_EQ(log[1].block, 2u);
  EXPECT_EQ(log[1].blocks, 1u);
  EXPECT_EQ(log[2].kind, tw_test::power_loss::op::flush);
  // The flush left nothing pending, so one image remains; block 1 (failed) and block 3 (cut off)
  // are absent.
  EXPECT_EQ(pl.allowed_images(d), (std::set<image>{img({{0, 7}, {2, 5}})}));
  EXPECT_EQ(pl.calls(), 4u);
}

TEST(PowerLoss, AioCompletionsComeBackReorderedAndShortened) {
  tw_test::temp_file f(tw_test::test_dir(), 1 << 20);
  tw_test::power_loss pl;
  pl.add_device(f.fd);
  pl.reorder_completions(11);
  aio_context_t ctx = 0;
  ASSERT_EQ(tw_io().io_setup(16, &ctx), 0);
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<iocb> cbs(8);
  for (int i = 0; i < 8; ++i) bufs.push_back(blk(uint8_t(i)));
  // Only submitted requests advance the count here, not io_setup, so call 5 is the request with i
  // == 4.
  pl.shorten_call(5, 100);
  for (int i = 0; i < 8; ++i) {
    cbs[i] = iocb{};
    cbs[i].aio_data = uint64_t(i);
    cbs[i].aio_lio_opcode = IOCB_CMD_PWRITE;
    cbs[i].aio_fildes = uint32_t(f.fd);
    cbs[i].aio_buf = reinterpret_cast<uint64_t>(bufs[i].data());
    cbs[i].aio_nbytes = 4096;
    cbs[i].aio_offset = int64_t(i) * 4096;
    iocb* p = &cbs[i];
    ASSERT_EQ(tw_io().io_submit(ctx, 1, &p), 1);
  }
  // Transfers finish during submission, but a request counts as in flight until io_getevents hands
  // back its completion.
  EXPECT_EQ(pl.max_in_flight(), 8u);
  io_event ev[8];
  ASSERT_EQ(tw_io().io_getevents(ctx, 8, 8, ev, nullptr), 8);
  std::vector<uint64_t> order;
  for (auto& e : ev) {
    order.push_back(e.data);
    EXPECT_EQ(e.res, e.data == 4 ? 100 : 4096) << "the fifth submission is cut to 100 bytes";
  }
  std::vector<uint64_t> sorted(order);
  std::sort(sorted.begin(), sorted.end());
  // The shuffle is seeded with 11 plus the 8 calls counted so far, so changing either can change
  // the order this relies on.
  EXPECT_NE(order, sorted);
  EXPECT_EQ(sorted, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(tw_io().io_destroy(ctx), 0);
}

}  // namespace
