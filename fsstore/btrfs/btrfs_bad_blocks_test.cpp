// The bad-block scan of a replica file on a real btrfs file system: a block
// damaged on the device under the file system is reported exactly, and the
// scan goes on past it.
#include "fsstore/btrfs/btrfs_bad_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "fsstore/btrfs/btrfs_test_util.h"

namespace {

using namespace tq::testing;

struct scan {
  std::vector<DeviceStore::block_location> bad;
  std::vector<uint64_t> reached;  // offsets of the entries without a damaged block
  int steps = 0;
};

scan run_scan(DeviceStore& store, dm::dev_id dev, off_t start) {
  scan s;
  auto list = store.bad_blocks(dm::pool_id(0), dev, start);
  EXPECT_NE(list, nullptr);
  if (!list) return s;
  for (auto it = list->begin(), end = list->end(); it != end; ++it) {
    ++s.steps;
    EXPECT_LE(s.steps, 1000) << "the scan does not end";
    if (s.steps > 1000) break;
    if ((*it).length != 0)
      s.bad.push_back(*it);
    else
      s.reached.push_back((*it).logical);
  }
  return s;
}

class BtrfsBadBlocks : public BtrfsSuite {};

TEST_F(BtrfsBadBlocks, DamagedBlockIsReportedOnceAndTheScanGoesOn) {
  BtrfsPools t = pools("bad");
  int fd = t.open(7, 32 * MiB);
  ASSERT_GE(fd, 0);
  write_at(fd, 0, pattern(3 * MiB, 1));
  write_at(fd, 5 * MiB, pattern(64 * KiB, 2));
  ASSERT_EQ(::fsync(fd), 0);

  // Healthy: steps without reports until the end.
  scan s = run_scan(*t.store, 7, 0);
  EXPECT_TRUE(s.bad.empty());
  EXPECT_GE(s.steps, 1);

  // Damage the block at 1 MiB + 8 KiB on the device, under the file system.
  const uint64_t logical = 1 * MiB + 8 * KiB;
  const uint64_t physical = damage_block(*fs_, fd, logical);
  ::close(fd);
  ASSERT_NE(physical, ~0ull);

  s = run_scan(*t.store, 7, 0);
  ASSERT_EQ(s.bad.size(), 1u);
  EXPECT_EQ(s.bad[0].logical, logical);
  EXPECT_EQ(s.bad[0].physical, physical);
  EXPECT_EQ(s.bad[0].length, 4096u);
  // The scan went on: the block after it reads, and so does the later extent.
  std::vector<char> after(4096);
  fd = ::open(t.file(0, 7).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, after.data(), after.size(), off_t(logical + 4096)), 4096);
  ::close(fd);

  // From past the damaged block: nothing to report, and the first entry is
  // the start, never an offset before it.
  s = run_scan(*t.store, 7, off_t(2 * MiB));
  EXPECT_TRUE(s.bad.empty());
  ASSERT_FALSE(s.reached.empty());
  EXPECT_EQ(s.reached.front(), 2 * MiB);
}

// A step reads at most 16 MiB: 20 MiB of data take two steps. A start at
// or past the end of the file is the end at once; a missing file has no list.
TEST_F(BtrfsBadBlocks, StepsAreBoundedAndAStartPastTheEndIsTheEnd) {
  BtrfsPools t = pools("steps");
  const int fd = t.open(7, 24 * MiB);
  ASSERT_GE(fd, 0);
  write_at(fd, 0, pattern(20 * MiB, 3));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  const scan s = run_scan(*t.store, 7, 0);
  EXPECT_TRUE(s.bad.empty());
  EXPECT_EQ(s.steps, 2);
  EXPECT_EQ(s.reached, (std::vector<uint64_t>{0, 16 * MiB}));
  for (off_t start : {off_t(24 * MiB), off_t(25 * MiB)}) {
    auto list = t.store->bad_blocks(dm::pool_id(0), 7, start);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->begin() == list->end());
  }
  // A file without any data: FIEMAP finds nothing, the end at once.
  ASSERT_GE(::close(t.open(8, MiB)), 0);
  std::string log = capture([&] {
    auto list = t.store->bad_blocks(dm::pool_id(0), 8, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->begin() == list->end());
  });
  EXPECT_TRUE(has(log, "read_extent_map: ioctl(FS_IOC_FIEMAP on " + t.file(0, 8) + " returned no entries")) << log;
  log = capture([&] { EXPECT_EQ(t.store->bad_blocks(dm::pool_id(0), 42, 0), nullptr); });
  EXPECT_TRUE(has(log, "level=WARN msg=\"bad_blocks: open(" + t.file(0, 42) + ") failed")) << log;
}

}  // namespace
