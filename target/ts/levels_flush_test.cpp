#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "runtime/test_wait.h"
#include "target/target_test_util.h"
#include "target/ts/checkpoint_file.h"
#include "target/ts/level_test_util.h"
#include "target/ts/levels.h"
#include "target/ts/map.h"
#include "target/ts/ts_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;
using disk::TimestampRecord;

TimestampRecord rec(uint64_t block, uint64_t v, uint32_t invalid = 0, dm::dev_id dev = 42) {
  TimestampRecord r;
  r.bl_ = BlockLocator(dev, block * block_size, 0);
  r.ts_ = Timestamp(v, 100 + block, net::node_id(2), invalid);
  return r;
}

// "block/version" and an "x" for a tombstone, in file order; opening
// creates a missing file, empty.
std::string contents(const std::string& path) {
  auto [st, fh] = disk::FileHandle::open(path, 1 << 20, nullptr);
  if (!st.is_ok()) return "bad " + std::to_string(int(st));
  std::string s;
  for (disk::Iterator it(fh, disk::page_size); it.valid(); ++it)
    if (!disk::is_filler(it->bl_))
      s += std::to_string(it->bl_.offset_ / block_size) + "/" + std::to_string(it->ts_.version_) +
           (it->ts_.invalid_ ? "x " : " ");
  return s;
}

void write_or_remove(const std::string& path, const std::vector<TimestampRecord>& recs, bool present) {
  if (present)
    write_level(path, recs);
  else
    ::unlink(path.c_str());
}

// Where a flush of the map goes, and whether tombstones go with it: L2 when
// it holds a file or L1 is full (tombstones kept); L1 with tombstones when
// L0 holds a file; otherwise L1 without tombstones nor the records they
// hide. When L1 turned empty meanwhile, the L2 result goes to L1 instead.
TEST(LevelFlush, TargetAndTombstonesTable) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  // The map: a tombstone over block 1, a write of block 2, a lone tombstone of block 3.
  const std::vector<TimestampRecord> mem{rec(1, 5, 1), rec(2, 3), rec(3, 2, 1)};
  struct Case {
    const char* name;
    bool l0, l1, l2;  // the file exists
    std::vector<TimestampRecord> l0_recs, l1_recs, l2_recs;
    uint64_t l1_threshold;
    int target;
    std::string want_l1, want_l2;
  };
  const std::vector<TimestampRecord> none;
  const Case cases[] = {
      {"only L1", false, true, false, none, {rec(1, 4), rec(4, 1)}, none, ~uint64_t(0), 1, "2/3 4/1 ", ""},
      {"nothing yet", false, false, false, none, none, none, ~uint64_t(0), 1, "2/3 ", ""},
      {"L0 holds a file", true, true, false, {rec(9, 1)}, {rec(1, 4)}, none, ~uint64_t(0), 1, "1/5x 2/3 3/2x ",
       ""},
      {"L2 holds a file", false, true, true, none, {rec(7, 1)}, {rec(1, 4)}, ~uint64_t(0), 2, "7/1 ",
       "1/5x 2/3 3/2x "},
      {"L1 full", false, true, false, none, {rec(1, 4), rec(4, 1)}, none, 1, 2, "1/4 4/1 ", "1/5x 2/3 3/2x "},
      {"L1 emptied meanwhile", false, false, true, none, none, {rec(1, 4), rec(6, 1)}, ~uint64_t(0), 2,
       "1/5x 2/3 3/2x 6/1 ", ""},
  };
  for (const Case& c : cases) {
    write_or_remove(dir.file("timestamps"), c.l0_recs, c.l0);
    write_or_remove(dir.file("timestamps.l1"), c.l1_recs, c.l1);
    write_or_remove(dir.file("timestamps.l2"), c.l2_recs, c.l2);
    DiskLevels levels(dir.path(), 1 << 20, nullptr, c.l1_threshold);
    ASSERT_TRUE(levels.open().is_ok()) << c.name;
    auto flush = levels.begin_flush(500);
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->target(), c.target) << c.name;
    ASSERT_TRUE(flush->merge(mem, nullptr)) << c.name;
    ASSERT_TRUE(flush->place()) << c.name;
    flush.reset();
    EXPECT_EQ(contents(dir.file("timestamps.l1")), c.want_l1) << c.name;
    EXPECT_EQ(contents(dir.file("timestamps.l2")), c.want_l2) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("timestamps.l1.next"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("timestamps.l2.next"))) << c.name;
    // The installed handle answers as the file read afresh does.
    DiskLevels again(dir.path(), 1 << 20, nullptr);
    ASSERT_TRUE(again.open().is_ok());
    for (uint64_t b = 0; b < 10; ++b) {
      Timestamp a, f;
      const bool any_a = levels.find(BlockLocator(42, b * block_size, 0), 1, &a);
      const bool any_f = again.find(BlockLocator(42, b * block_size, 0), 1, &f);
      EXPECT_EQ(any_a, any_f) << c.name << " block " << b;
      EXPECT_EQ(a.version_, f.version_) << c.name << " block " << b;
      EXPECT_EQ(a.invalid_, f.invalid_) << c.name << " block " << b;
    }
  }
}

// A flush dropped before it is placed (the daemon stopping) leaves every
// level file as it was and no ".next" file.
TEST(LevelFlush, DroppedFlushLeavesTheFiles) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  write_level(dir.file("timestamps.l1"), {rec(1, 4), rec(4, 1)});
  const auto before = contents(dir.file("timestamps.l1"));
  DiskLevels levels(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(levels.open().is_ok());
  {
    auto flush = levels.begin_flush(9);
    ASSERT_TRUE(flush->merge({rec(2, 3)}, nullptr));
    EXPECT_TRUE(std::filesystem::exists(dir.file("timestamps.l1.next")));
  }
  EXPECT_EQ(contents(dir.file("timestamps.l1")), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("timestamps.l1.next")));
  // A ".next" left by a crash is removed when the levels open.
  write_level(dir.file("timestamps.next"), {rec(5, 5)});
  DiskLevels again(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(again.open().is_ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("timestamps.next")));
  EXPECT_EQ(contents(dir.file("timestamps")), "");
}

// The merge of L1 into L0: L1's records win (ties included), tombstones
// drop with what they hide, and L1 starts again empty. A merge whose L1
// was replaced meanwhile is dropped, so the new L1 is never emptied.
TEST(LevelFlush, MergeIntoL0Table) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  auto node = [](TimestampRecord r, uint32_t n) {
    r.ts_.node_ = net::node_id(n);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<TimestampRecord> l1, l0;
    std::string want_l0;
    uint32_t want_node_of_1;  // 0: no block 1
  };
  const Case cases[] = {
      {"tombstone hides", {rec(1, 5, 1), rec(2, 3)}, {rec(1, 4), rec(5, 1)}, "2/3 5/1 ", 0},
      {"tie: L1 wins", {node(rec(1, 4), 7)}, {node(rec(1, 4), 8), rec(3, 1)}, "1/4 3/1 ", 7},
      {"older in L1", {node(rec(1, 3), 7)}, {node(rec(1, 4), 8)}, "1/4 ", 8},
      {"empty L1", {}, {rec(1, 4), rec(5, 1)}, "1/4 5/1 ", 2},
      {"empty L0", {rec(1, 4, 1), rec(2, 2)}, {}, "2/2 ", 0},
  };
  for (const Case& c : cases) {
    write_level(dir.file("timestamps"), c.l0);
    write_level(dir.file("timestamps.l1"), c.l1, nullptr, 4321);
    ::unlink(dir.file("timestamps.l2").c_str());
    DiskLevels levels(dir.path(), 1 << 20, nullptr);
    ASSERT_TRUE(levels.open().is_ok()) << c.name;
    auto merge = levels.begin_merge_l0();
    ASSERT_NE(merge, nullptr);
    ASSERT_TRUE(merge->merge({}, nullptr)) << c.name;
    ASSERT_TRUE(merge->place()) << c.name;
    EXPECT_EQ(contents(dir.file("timestamps")), c.want_l0) << c.name;
    EXPECT_EQ(contents(dir.file("timestamps.l1")), "") << c.name;
    EXPECT_EQ(levels.level(0).fh_->header().lsn_, 4321u) << c.name;
    EXPECT_EQ(levels.level(1).fh_->num_records(), 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("timestamps.next"))) << c.name;
    Timestamp t;
    ASSERT_EQ(levels.find(BlockLocator(42, block_size, 0), 1, &t), !c.want_l0.empty());
    EXPECT_EQ(t.node_.val_, c.want_node_of_1) << c.name;
  }

  // L1 replaced by a flush between the merge and its placing.
  write_level(dir.file("timestamps"), {rec(1, 4)});
  write_level(dir.file("timestamps.l1"), {rec(2, 2)});
  DiskLevels levels(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(levels.open().is_ok());
  auto merge = levels.begin_merge_l0();
  ASSERT_TRUE(merge->merge({}, nullptr));
  auto flush = levels.begin_flush(77);
  ASSERT_TRUE(flush->merge({rec(3, 3)}, nullptr));
  ASSERT_TRUE(flush->place());
  EXPECT_FALSE(merge->place());
  merge.reset();
  EXPECT_EQ(contents(dir.file("timestamps")), "1/4 ");
  EXPECT_EQ(contents(dir.file("timestamps.l1")), "2/2 3/3 ");
  EXPECT_FALSE(std::filesystem::exists(dir.file("timestamps.next")));
}

// Folding the levels leaves every record in L1 (L2's over L1's over L0's,
// tombstones dropped with what they hide) and no L0 or L2 record, also
// when only L2 held records.
TEST(LevelFlush, MergeLevelTable) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  struct Case {
    const char* name;
    std::vector<TimestampRecord> l0, l1, l2;
    std::string want_l1;
  };
  const Case cases[] = {
      {"three levels", {rec(1, 4), rec(5, 1)}, {rec(1, 5, 1), rec(2, 3)}, {rec(2, 6), rec(7, 1)}, "2/6 5/1 7/1 "},
      {"only L2", {}, {}, {rec(3, 3), rec(4, 4)}, "3/3 4/4 "},
      {"L2 tombstone over L0", {rec(3, 1), rec(4, 1)}, {}, {rec(3, 2, 1)}, "4/1 "},
      {"only L1", {}, {rec(1, 4, 1), rec(2, 2)}, {}, "1/4x 2/2 "},
      {"nothing", {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    write_level(dir.file("timestamps"), c.l0, nullptr, 10);
    write_level(dir.file("timestamps.l1"), c.l1, nullptr, 20);
    write_level(dir.file("timestamps.l2"), c.l2, nullptr, 30);
    DiskLevels levels(dir.path(), 1 << 20, nullptr);
    ASSERT_TRUE(levels.open().is_ok()) << c.name;
    ASSERT_TRUE(levels.merge_level().is_ok()) << c.name;
    EXPECT_EQ(contents(dir.file("timestamps.l1")), c.want_l1) << c.name;
    EXPECT_EQ(contents(dir.file("timestamps")), "") << c.name;
    EXPECT_EQ(contents(dir.file("timestamps.l2")), "") << c.name;
    EXPECT_EQ(levels.level(0).fh_->num_records() + levels.level(2).fh_->num_records(), 0u) << c.name;
    for (const char* n : {"timestamps.next", "timestamps.l1.next", "timestamps.l2.next"})
      EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << c.name << " " << n;
    // Opened again, the levels count what L1 holds once.
    DiskLevels again(dir.path(), 1 << 20, nullptr);
    ASSERT_TRUE(again.open().is_ok());
    EXPECT_EQ(again.num_records(42, 0), levels.level(1).fh_->num_records()) << c.name;
  }
}

// After a reset nothing of the old levels or checkpoint comes back.
TEST(LevelFlush, ResetRemovesLevelsAndCheckpoint) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  for (const char* n : {"timestamps", "timestamps.l1", "timestamps.l2"}) write_level(dir.file(n), {rec(1, 4)});
  for (const char* n : {"timestamp.checkpoint", "timestamp.checkpoint.next", "timestamps.l1.next"})
    write_at(dir.file(n), 0, std::vector<uint8_t>(4096, 1));
  DiskLevels levels(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(levels.open().is_ok());
  ASSERT_TRUE(levels.reset().is_ok());
  for (const char* n : {"timestamp.checkpoint", "timestamp.checkpoint.next", "timestamps.l1.next"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
  Timestamp t;
  EXPECT_FALSE(levels.find(BlockLocator(42, block_size, 0), 1, &t));
  DiskLevels again(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(again.open().is_ok());
  EXPECT_FALSE(again.find(BlockLocator(42, block_size, 0), 1, &t));
}

// A map grown past its size is flushed by its level-1 thread: every block
// still answers its newest timestamp, the flushed entries' log references
// are given back exactly once (the fake log fails a second release), the
// file holds what memory no longer does, and volumes no longer here are
// left out.
// With a small L1 threshold the level-0 thread also merges L1 into L0.
class LevelFlushMap : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LevelFlushMap, MapAboveItsSizeGoesToTheLevels) {
  const uint64_t l1_threshold = GetParam();
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeLog log;
  FakeHost host;  // this node is 1
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  host.add_volume(target_testing::volume(43, {2, 3, 4}));
  runtime_config conf;
  conf.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries
  auto levels = std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host, l1_threshold);
  ASSERT_TRUE(levels->open().is_ok());
  TimestampMap map(conf, dir.path(), log, &host, std::move(levels));
  map.init_flush();

  std::map<BlockLocator, Timestamp> want;
  Tx tx(nullptr);
  for (uint64_t i = 0; i < 1000; ++i) {
    const BlockLocator bl(42, (i * 7 % 400) * block_size, 0);
    const Timestamp ts(3, 1000 + i, net::node_id(2));
    map.insert(tx, bl, 1, ts, nullptr);
    want[bl] = ts;
    if (i % 50 == 0) map.insert(tx, BlockLocator(43, i * block_size, 0), 1, ts, nullptr);
  }
  ASSERT_TRUE(tq::testing::wait_until([&] { return log.outstanding() == map.curr_size() && map.passes_run() > 0; }))
      << log.outstanding() << " references for " << map.curr_size() << " entries";
  for (const auto& [bl, ts] : want) {
    const Timestamp got = map.find(bl);
    ASSERT_EQ(got.version_, ts.version_) << bl.offset_;
    ASSERT_EQ(got.time_, ts.time_) << bl.offset_;
  }
  if (l1_threshold != ~uint64_t(0)) {
    EXPECT_TRUE(tq::testing::wait_until([&] {
      struct stat sb;
      return ::stat(dir.file("timestamps").c_str(), &sb) == 0 && sb.st_size > 0;
    })) << "no merge into L0";
  }
  map.shutdown();

  DiskLevels disk(dir.path(), 1 << 20, &host);
  ASSERT_TRUE(disk.open().is_ok());
  if (l1_threshold == ~uint64_t(0)) {
    EXPECT_GT(disk.level(1).fh_->num_records(), 0u);
    EXPECT_EQ(disk.level(0).fh_->num_records() + disk.level(2).fh_->num_records(), 0u);
  } else {
    EXPECT_GT(disk.level(0).fh_->num_records(), 0u) << "no merge into L0";
  }
  size_t on_disk = 0;
  for (const auto& [bl, ts] : want) {
    Timestamp got;
    ASSERT_TRUE(disk.find(bl, 1, &got));
    if (got.empty()) continue;
    ++on_disk;
    EXPECT_LE(got.time_, ts.time_) << "a newer timestamp than was written";
  }
  // Each block is held once per level it was flushed to.
  EXPECT_LE(on_disk, disk.num_records(42, 0));
  EXPECT_GT(on_disk, 0u);
  EXPECT_EQ(disk.num_records(43, 0), 0u) << "a volume no longer here";
}

INSTANTIATE_TEST_SUITE_P(Thresholds, LevelFlushMap, ::testing::Values(~uint64_t(0), uint64_t(100)));

}  // namespace
}  // namespace ts

namespace ts {
namespace {

// The log asks for space while the map is below its size: the level-1
// thread writes a checkpoint. Its entries' references are given back once
// (the fake log fails a second release), later changes of those entries
// keep theirs, and the checkpoint id runs 1 to 255 and then 1 again.
TEST(LevelCheckpoint, SmallMapIsCheckpointed) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeLog log;
  FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  auto levels = std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host);
  ASSERT_TRUE(levels->open().is_ok());
  TimestampMap map(small_config(), dir.path(), log, &host, std::move(levels));
  map.init_flush();
  Tx tx(nullptr);
  for (uint64_t i = 0; i < 300; ++i) map.insert(tx, BlockLocator(42, i * block_size, 0), 1, Timestamp(2, 10 + i, net::node_id(2)), nullptr);
  ASSERT_EQ(log.outstanding(), 300u);

  // The handler asks for a pass only while none is pending, and a pass
  // counts itself just before it clears its flag: ask until it ran. Each
  // pass must follow the last within the wait's limit (a lost wake-up
  // stalls them); the total is the disk's: every pass syncs a file.
  auto passes_until = [&](uint64_t target) {
    for (uint64_t seen = map.passes_run(); seen < target; seen = map.passes_run())
      if (!tq::testing::wait_until([&] {
            if (map.passes_run() < target) map.flush_handler();
            return map.passes_run() > seen;
          }))
        return false;
    return true;
  };
  auto one_pass = [&] { return passes_until(map.passes_run() + 1); };
  ASSERT_TRUE(one_pass());
  EXPECT_EQ(log.outstanding(), 0u);
  auto [st, ck] = disk::load_checkpoint(dir.path(), 0, 1000);
  ASSERT_TRUE(st.is_ok());
  ASSERT_TRUE(ck.found);
  EXPECT_EQ(ck.lsn, map.flush_lsn());
  EXPECT_EQ(ck.recs.size(), 300u);
  EXPECT_NE(map.curr_entry(BlockLocator(42, 0, 0))->checkpoint_id_, 0u);

  // A newer write of a checkpointed block holds its own reference; the
  // old one was given back by the checkpoint already.
  map.insert(tx, BlockLocator(42, 0, 0), 1, Timestamp(3, 1, net::node_id(2)), nullptr);
  EXPECT_EQ(log.outstanding(), 1u);
  EXPECT_EQ(map.curr_entry(BlockLocator(42, 0, 0))->checkpoint_id_, 0u);
  // A pass asked for by the wait above may still be running and count
  // itself without having seen the insert: wait for two, so that at least
  // one whole pass began after it.
  ASSERT_TRUE(passes_until(map.passes_run() + 2));
  EXPECT_EQ(log.outstanding(), 0u);
  auto [st2, ck2] = disk::load_checkpoint(dir.path(), 0, 1000);
  ASSERT_TRUE(st2.is_ok());
  ASSERT_EQ(ck2.recs.size(), 300u);
  bool seen = false;
  for (const auto& r : ck2.recs)
    if (r.bl_.offset_ == 0) {
      seen = true;
      EXPECT_EQ(r.v_.ts_.version_, 3u);
    }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(passes_until(256));
  map.shutdown();
  // Every pass was a checkpoint; the ids ran 1..255, 1, ...
  const uint64_t passes = map.passes_run();
  ASSERT_GE(passes, 256u);
  EXPECT_EQ(map.curr_entry(BlockLocator(42, block_size, 0))->checkpoint_id_, (passes - 1) % 255 + 1)
      << passes << " checkpoints";
  EXPECT_EQ(log.outstanding(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("timestamp.checkpoint.next")));
}

}  // namespace
}  // namespace ts

namespace ts {
namespace {

// A restart: init opens the levels and brings back a checkpoint newer
// than them, so every block answers as before; a checkpoint the levels
// already cover is ignored, and one that cannot be read fails the start.
TEST(LevelCheckpoint, InitRestoresWhatThePassesWrote) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  std::map<BlockLocator, uint64_t> want;  // block -> time
  lsn_t flushed = 0;
  {
    FakeLog log;
    runtime_config conf;
    conf.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries
    auto levels = std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host);
    TimestampMap map(conf, dir.path(), log, &host, std::move(levels));
    ASSERT_TRUE(map.init().is_ok());
    map.init_flush();
    Tx tx(nullptr);
    for (uint64_t i = 0; i < 500; ++i) {
      const BlockLocator bl(42, (i * 13 % 300) * block_size, 0);
      map.insert(tx, bl, 1, Timestamp(2, 100 + i, net::node_id(2)), nullptr);
      want[bl] = 100 + i;
    }
    ASSERT_TRUE(tq::testing::wait_until([&] { return log.outstanding() == map.curr_size(); }));
    // Blocks written only now live in memory alone, then in the checkpoint.
    for (uint64_t i = 0; i < 20; ++i) {
      const BlockLocator bl(42, (1000 + i) * block_size, 0);
      map.insert(tx, bl, 1, Timestamp(2, 5000 + i, net::node_id(2)), nullptr);
      want[bl] = 5000 + i;
    }
    // (A flush to L1 running meanwhile may take them instead.)
    ASSERT_TRUE(tq::testing::wait_until([&] {
      map.flush_handler();
      return std::filesystem::exists(dir.file("timestamp.checkpoint")) && log.outstanding() == 0;
    }));
    map.shutdown();
    flushed = map.flush_lsn();
  }
  {
    FakeLog log;
    TimestampMap map(small_config(), dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
    ASSERT_TRUE(map.init().is_ok());
    EXPECT_EQ(map.flush_lsn(), flushed);
    for (const auto& [bl, t] : want) ASSERT_EQ(map.find(bl).time_, t) << bl.offset_;
    EXPECT_EQ(log.outstanding(), 0u) << "restored entries hold no log space";
  }
  // A checkpoint that cannot be read is not taken for an absent one.
  const std::string ck = dir.file("timestamp.checkpoint");
  ASSERT_EQ(::truncate(ck.c_str(), 100), 0);
  FakeLog log;
  TimestampMap map(small_config(), dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
  EXPECT_FALSE(map.init().is_ok());
}

}  // namespace
}  // namespace ts

namespace ts {
namespace {

// A write ended on no node normally leaves the map at once; when a
// checkpoint on disk holds an older record of the block, the block must
// keep a tombstone instead, or a restart that replays only the log space
// still held brings the checkpoint's record back. Volumes no checkpoint
// has seen still leave the map.
TEST(LevelCheckpoint, AnEndedWriteOfACheckpointedBlockStaysATombstone) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  host.add_volume(target_testing::volume(43, {1, 2, 3}));
  const BlockLocator old_block(42, 0, 0), fresh(43, 0, 0);
  auto ended = [](const BlockLocator& bl, const Timestamp& ts) {
    alignas(8) uint8_t buf[net::write_done::size(0)];
    const std::vector<uint32_t> none;
    return *new (buf) net::write_done(1, bl.to_net(), ts.to_net(), none.begin(), none.end());
  };
  FakeLog log;
  lsn_t end = 0;
  {
    TimestampMap map(small_config(), dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
    ASSERT_TRUE(map.init().is_ok());
    map.init_flush();
    Tx tx(nullptr);
    map.insert(tx, old_block, 1, Timestamp(2, 10, net::node_id(2)), nullptr);
    ASSERT_TRUE(tq::testing::wait_until([&] {
      map.flush_handler();
      return std::filesystem::exists(dir.file("timestamp.checkpoint")) && log.outstanding() == 0;
    }));
    map.shutdown();  // no further pass: the checkpoint holds the block at time 10

    map.insert(tx, old_block, 1, Timestamp(2, 101, net::node_id(2)), nullptr);
    map.write_done(tx, ended(old_block, Timestamp(2, 101, net::node_id(2))));
    map.insert(tx, fresh, 1, Timestamp(2, 7, net::node_id(2)), nullptr);
    map.write_done(tx, ended(fresh, Timestamp(2, 7, net::node_id(2))));

    EXPECT_EQ(map.find(old_block).time_, 0u);
    ASSERT_TRUE(map.curr_entry(old_block).has_value()) << "the checkpointed block left the map";
    EXPECT_TRUE(map.curr_entry(old_block)->ts_.tombstone());
    EXPECT_FALSE(map.curr_entry(fresh).has_value()) << "a block of a volume no checkpoint holds left no tombstone";
    EXPECT_EQ(log.outstanding(), 1u) << "only the tombstone's notice holds log space";
    end = log.lsn();
  }
  // The restart replays what still holds log space.
  FakeLog log2;
  log2.set_lsn(end);
  TimestampMap map(small_config(), dir.path(), log2, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
  ASSERT_TRUE(map.init().is_ok());
  for (const auto& r : log.records())
    if (log.refs(r.lsn) != 0) {
      ASSERT_TRUE(log2.handler(r.type)(r.lsn, r.payload.data(), r.payload.size()).is_ok());
    }
  log2.finalize()();
  EXPECT_EQ(map.find(old_block).time_, 0u) << "the checkpoint's older record came back";
  EXPECT_EQ(map.find(fresh).time_, 0u);
}

// A flush to L1 counts the tombstones it wrote (kept, since L0 holds a
// file) and re-evaluates the usage alert by itself: the level files are
// past a 1-byte mark, so the alert is raised.
TEST(LevelFlushPass, CountsTombstonesAndRaisesTheUsageAlert) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  write_level(dir.file("timestamps"), {rec(900, 1)});
  FakeLog log;
  FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  runtime_config conf;
  conf.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries
  conf.timestamp_on_disk_hi = 1;
  conf.timestamp_on_disk_low = 1;
  TimestampMap map(conf, dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
  ASSERT_TRUE(map.init().is_ok());
  map.init_flush();
  Tx tx(nullptr);
  auto write = [&](uint64_t b) {
    const BlockLocator bl(42, b * block_size, 0);
    const Timestamp ts(2, 10 + b, net::node_id(2));
    map.insert(tx, bl, 1, ts, nullptr);
    return std::make_pair(bl, ts);
  };
  // Five writes that ended on no node: tombstones, as L0 holds the volume.
  for (uint64_t b = 0; b < 5; ++b) {
    auto [bl, ts] = write(b);
    alignas(8) uint8_t buf[net::write_done::size(0)];
    const std::vector<uint32_t> none;
    map.write_done(tx, *new (buf) net::write_done(1, bl.to_net(), ts.to_net(), none.begin(), none.end()));
  }
  // The 65th entry takes the map past its size.
  for (uint64_t b = 5; b < 65; ++b) write(b);
  ASSERT_TRUE(tq::testing::wait_until([&] { return map.passes_run() > 0 && log.outstanding() == 0; }));
  map.shutdown();
  EXPECT_EQ(map.num_disk_tombstone(), 5u);
  EXPECT_TRUE(map.alarm_on());
  bool raised = false;
  for (const auto& a : host.cluster_.alerts()) raised = raised || (a.type == tq::AlertType::ts_high_usage && a.raised);
  EXPECT_TRUE(raised) << "no usage alert after the flush";
}

// The statistics are read from the level files while the flush thread
// places new ones: a reader must never walk a file handle that a placing
// flush lets go (the thread sanitizer build runs this too). Once the
// writers stop, the statistics count every record the levels hold.
TEST(LevelFlushPass, StatisticsReadWhileFlushesPlaceLevelFiles) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeLog log;
  FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  runtime_config conf;
  conf.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries: a flush every few dozen writes
  TimestampMap map(conf, dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
  ASSERT_TRUE(map.init().is_ok());
  map.init_flush();

  constexpr uint64_t blocks = 400;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing.load()) {
      map.update_record_stats();
      std::shared_ptr<const TimestampMap::record_stats_type> s;
      map.fill_stats(s);
      ASSERT_TRUE(s);
      for (const auto& v : *s) EXPECT_LE(v.num_timestamp_records, blocks);
    }
  });
  // Writes go on until several passes have placed their files.
  Tx tx(nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint64_t i = 0; map.passes_run() <= 4 && std::chrono::steady_clock::now() < until; ++i) {
    map.insert(tx, BlockLocator(42, (i % blocks) * block_size, 0), 1, Timestamp(2, 10 + i, net::node_id(2)), nullptr);
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writing = false;
  reader.join();
  map.shutdown();
  EXPECT_GT(map.passes_run(), 4u) << "too few files placed to race the reader";

  map.update_record_stats();
  std::shared_ptr<const TimestampMap::record_stats_type> s;
  map.fill_stats(s);
  uint64_t on_disk = 0;
  for (const auto& v : *s) on_disk += v.num_timestamp_records;
  uint64_t n = 0, per_node[5];
  map.fill_stats(42, 0, &n, per_node);
  EXPECT_EQ(on_disk, n);
  EXPECT_GT(on_disk, 0u) << "no pass reached the level files";
}

// Node repair: reset removes the levels and the checkpoint and empties the
// maps, so that neither the old timestamps nor the old checkpoint's LSN
// come back at the next start.
TEST(LevelCheckpoint, ResetForgetsLevelsCheckpointAndMemory) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));
  std::vector<BlockLocator> written;
  {
    FakeLog log;
    runtime_config conf;
    conf.timestamp_mem = 64 * TimestampMap::entry_charge;
    TimestampMap map(conf, dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
    ASSERT_TRUE(map.init().is_ok());
    map.init_flush();
    Tx tx(nullptr);
    for (uint64_t i = 0; i < 100; ++i) {
      written.emplace_back(42, i * block_size, 0);
      map.insert(tx, written.back(), 1, Timestamp(2, 100 + i, net::node_id(2)), nullptr);
    }
    ASSERT_TRUE(tq::testing::wait_until([&] {
      map.flush_handler();
      return std::filesystem::exists(dir.file("timestamp.checkpoint")) && log.outstanding() == 0;
    }));
    map.shutdown();
  }
  {
    FakeLog log;
    TimestampMap map(small_config(), dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
    ASSERT_TRUE(map.init().is_ok());
    ASSERT_NE(map.flush_lsn(), 0u);
    ASSERT_EQ(map.find(written.front()).time_, 100u);
    ASSERT_TRUE(map.reset().is_ok());
    for (const auto& bl : written) ASSERT_TRUE(map.find(bl).empty()) << bl.offset_;
    EXPECT_EQ(map.curr_size(), 0u);
    EXPECT_EQ(map.flush_lsn(), 0u);
  }
  FakeLog log;
  TimestampMap map(small_config(), dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
  ASSERT_TRUE(map.init().is_ok());
  EXPECT_EQ(map.flush_lsn(), 0u);
  for (const auto& bl : written) ASSERT_TRUE(map.find(bl).empty()) << bl.offset_;
}

}  // namespace
}  // namespace ts

namespace ts {
namespace {

// A checkpoint and a flush to L1 stand for the log records below their
// LSN, so each waits for the log to be on disk up to that LSN before its
// file counts; when the log shut down first, the pass drops its file and
// gives back no reference.
TEST(LevelPasses, WaitForTheLogBeforeTheFileCounts) {
  struct Case {
    const char* name;
    uint64_t writes;  // 10: a checkpoint; 65: past the map's size, a flush
    bool log_down;
  };
  const Case cases[] = {
      {"checkpoint", 10, false},
      {"checkpoint, log shut down", 10, true},
      {"flush to L1", 65, false},
      {"flush to L1, log shut down", 65, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LevelDir dir;
    if (dir.path().empty()) GTEST_SKIP() << dir.why();
    FakeLog log;
    if (c.log_down) log.set_sync_error(tq::Status(-108));
    FakeHost host;
    host.add_volume(target_testing::volume(42, {1, 2, 3}));
    runtime_config conf;
    conf.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries
    TimestampMap map(conf, dir.path(), log, &host, std::make_unique<DiskLevels>(dir.path(), 1 << 20, &host));
    ASSERT_TRUE(map.init().is_ok());
    map.init_flush();
    Tx tx(nullptr);
    for (uint64_t b = 0; b < c.writes; ++b)
      map.insert(tx, BlockLocator(42, b * block_size, 0), 1, Timestamp(2, 10 + b, net::node_id(2)), nullptr);
    const lsn_t end = map.last_lsn();
    ASSERT_TRUE(tq::testing::wait_until([&] {
      if (map.passes_run() == 0) map.flush_handler();
      return map.passes_run() > 0;
    }));
    map.shutdown();
    const auto waits = log.synced_waits();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.front(), end) << "the pass waited for another position";
    const bool flush = c.writes > 64;
    const bool placed = std::filesystem::exists(dir.file(flush ? "timestamps.l1" : "timestamp.checkpoint")) &&
                        (!flush || contents(dir.file("timestamps.l1")) != "");
    EXPECT_EQ(placed, !c.log_down);
    EXPECT_EQ(log.outstanding(), c.log_down ? c.writes : 0u) << "references given back";
    for (const char* n : {"timestamps.l1.next", "timestamp.checkpoint.next"})
      EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
  }
}

}  // namespace
}  // namespace ts
