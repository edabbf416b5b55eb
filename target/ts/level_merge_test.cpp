/*
 * Checks the merge by writing its result to a real level file and reading that back. A table
 * covers single rules with a handful of records, and a random test compares thousands of records
 * with a std::map overlay. Both put the older level in a file as the second input and pass a fresh
 * MergeInput to merge_two, since merging uses an input up. The tests finalize the writer
 * themselves before read_all opens the output.
 */
#include "target/ts/level_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "target/ts/level_test_util.h"

namespace ts::disk {
namespace {

using namespace ts_testing;

// Takes a block number, not a byte offset. The node tells which input a record came from when
// version and time tie, and a nonzero invalid makes it a tombstone.
TimestampRecord rec(dm::dev_id dev, uint64_t block, uint64_t v, uint64_t t, uint32_t node, uint32_t invalid = 0) {
  TimestampRecord r;
  r.bl_ = BlockLocator(dev, block * block_size, 0);
  r.ts_ = Timestamp(v, t, net::node_id(node), invalid);
  return r;
}

std::vector<TimestampRecord> read_all(const std::string& path) {
  auto [st, fh] = FileHandle::open(path, 1 << 20, nullptr);
  EXPECT_TRUE(st.is_ok()) << int(st);
  std::vector<TimestampRecord> out;
  // The EXPECT above does not stop the function, so a failed open must return here before the
  // iterator uses the handle.
  if (!fh) return out;
  for (Iterator it(fh, page_size); it.valid(); ++it)
    if (!is_filler(it->bl_)) out.push_back(*it);
  // num_records() does not count fillers, so it must match what is left after they are filtered
  // out.
  EXPECT_EQ(out.size(), fh->num_records());
  return out;
}

// Gives failures a readable form: rec(5, 1, 4, 0, 1, 1) prints as 5:1=4/0/n1x, where the x marks a
// tombstone.
std::string show(const std::vector<TimestampRecord>& v) {
  std::string s;
  for (const auto& r : v)
    s += std::to_string(r.bl_.dev_id_) + ":" + std::to_string(r.bl_.offset_ / block_size) + "=" +
         std::to_string(r.ts_.version_) + "/" + std::to_string(r.ts_.time_) + "/n" + std::to_string(r.ts_.node_.val_) +
         (r.ts_.invalid_ ? "x " : " ");
  return s;
}

// The memory form (records of a map against the target level's file) and
// the file form (L1 over L0) give one record per block: the newer one, the
// first input's on a tie; tombstones only where allowed, otherwise dropped
// with what they hide; volumes outside the set and fillers never.
TEST(LevelMerge, TwoInputsTable) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  struct Case {
    const char* name;
    std::vector<TimestampRecord> first, second;
    bool first_is_file, invalid_ok;
    std::vector<dm::dev_id> devs;  // empty: no filter
    std::vector<TimestampRecord> want;
    uint64_t want_invalid;
  };
  // In the dropped tombstone case, 4/0 beats 3/9 because the version is compared before the time.
  // The winner is a tombstone, so block 1 vanishes entirely; block 2's lone tombstone goes too,
  // and only block 3 remains.
  const Case cases[] = {
      {"memory into an empty file", {rec(5, 1, 1, 1, 1), rec(5, 2, 1, 1, 1)}, {}, false, false, {},
       {rec(5, 1, 1, 1, 1), rec(5, 2, 1, 1, 1)}, 0},
      {"interleaved", {rec(5, 1, 1, 1, 1), rec(5, 3, 1, 1, 1)}, {rec(5, 2, 2, 2, 2), rec(6, 0, 2, 2, 2)}, false,
       false, {}, {rec(5, 1, 1, 1, 1), rec(5, 2, 2, 2, 2), rec(5, 3, 1, 1, 1), rec(6, 0, 2, 2, 2)}, 0},
      {"tie: memory over the file", {rec(5, 1, 3, 4, 1)}, {rec(5, 1, 3, 4, 2)}, false, false, {},
       {rec(5, 1, 3, 4, 1)}, 0},
      {"tie: L1 over L0", {rec(5, 1, 3, 4, 1)}, {rec(5, 1, 3, 4, 2)}, true, false, {}, {rec(5, 1, 3, 4, 1)}, 0},
      {"newer in the file", {rec(5, 1, 3, 4, 1)}, {rec(5, 1, 3, 5, 2)}, false, false, {}, {rec(5, 1, 3, 5, 2)}, 0},
      {"tombstone dropped with what it hides", {rec(5, 1, 4, 0, 1, 1), rec(5, 2, 1, 1, 1, 1)},
       {rec(5, 1, 3, 9, 2), rec(5, 3, 1, 1, 2)}, false, false, {}, {rec(5, 3, 1, 1, 2)}, 0},
      {"tombstones kept", {rec(5, 1, 4, 0, 1, 1), rec(5, 2, 1, 1, 1, 1)}, {rec(5, 1, 3, 9, 2)}, false, true, {},
       {rec(5, 1, 4, 0, 1, 1), rec(5, 2, 1, 1, 1, 1)}, 2},
      {"older tombstone in the file loses", {rec(5, 1, 5, 0, 1)}, {rec(5, 1, 4, 0, 2, 1)}, false, true, {},
       {rec(5, 1, 5, 0, 1)}, 0},
      {"volumes no longer here", {rec(5, 1, 1, 1, 1), rec(7, 1, 1, 1, 1)}, {rec(6, 1, 1, 1, 1), rec(7, 2, 1, 1, 1)},
       false, false, {7}, {rec(7, 1, 1, 1, 1), rec(7, 2, 1, 1, 1)}, 0},
  };
  for (const Case& c : cases) {
    const std::string f1 = dir.file("one"), f2 = dir.file("two"), out_path = dir.file("out.next");
    write_level(f2, c.second);
    std::shared_ptr<FileHandle> fh1;
    if (c.first_is_file) {
      write_level(f1, c.first);
      fh1 = FileHandle::open(f1, 1 << 20, nullptr).second;
    }
    auto fh2 = FileHandle::open(f2, 1 << 20, nullptr).second;
    ASSERT_NE(fh2, nullptr);
    MergeInput a = c.first_is_file ? MergeInput(std::shared_ptr<const FileHandle>(fh1)) : MergeInput(c.first);
    MergeInput b{std::shared_ptr<const FileHandle>(fh2)};
    std::unordered_set<dm::dev_id> devs(c.devs.begin(), c.devs.end());
    MergeResult res;
    {
      // The inner scope destroys the writer before the output is opened for reading.
      OutIterator out(nullptr, 77, out_path);
      // An empty list has to become a null pointer, as an empty set would reject all volumes.
      res = merge_two(a, b, out, c.invalid_ok, c.devs.empty() ? nullptr : &devs);
      out.finalize();
    }
    const auto got = read_all(out_path);
    EXPECT_EQ(show(got), show(c.want)) << c.name;
    EXPECT_EQ(res.merged_, c.want.size()) << c.name;
    EXPECT_EQ(res.invalid_, c.want_invalid) << c.name;
  }
}

// Larger random runs against a std::map model, crossing page boundaries:
// the file's fillers of its last page never reach the output.
TEST(LevelMerge, AgreesWithAModel) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  for (uint32_t seed : {1u, 2u, 3u}) {
    // Both sets draw from the same two volumes and two sets over overlapping offset ranges, so
    // many blocks occur in both. With seed 1 the file has 5031 records in 90 pages, which leaves 9
    // fillers to skip.
    const auto mem = sorted_records(3000 + seed * 17, seed, 2, 2);
    const auto file = sorted_records(5000 + seed * 31, seed + 100, 2, 2);
    write_level(dir.file("l1"), file);
    auto fh = FileHandle::open(dir.file("l1"), 1 << 20, nullptr).second;
    ASSERT_NE(fh, nullptr);
    for (bool invalid_ok : {false, true}) {
      std::map<BlockLocator, TimestampRecord> model;
      for (const auto& r : file) model[r.bl_] = r;
      for (const auto& r : mem) {
        auto it = model.find(r.bl_);
        // A memory record replaces the file's unless the file's is strictly newer, which mirrors
        // the merge's rule that the first input wins ties.
        if (it == model.end() || !(it->second.ts_ > r.ts_)) model[r.bl_] = r;
      }
      std::vector<TimestampRecord> want;
      uint64_t tombs = 0;
      for (const auto& [bl, r] : model) {
        // Tombstones are removed only after the overlay; dropping them earlier would bring back
        // the older records they hide.
        if (r.ts_.tombstone() && !invalid_ok) continue;
        tombs += r.ts_.tombstone();
        want.push_back(r);
      }
      MergeInput a(mem);
      MergeInput b{std::shared_ptr<const FileHandle>(fh)};
      OutIterator out(nullptr, 9, dir.file("l1.next"));
      const MergeResult res = merge_two(a, b, out, invalid_ok, nullptr);
      out.finalize();
      const auto got = read_all(dir.file("l1.next"));
      ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].bl_, want[i].bl_) << i;
        // The node is compared as well, since on equal timestamps it can show which input the
        // record was taken from.
        ASSERT_EQ(got[i].ts_.node_, want[i].ts_.node_) << i;
        ASSERT_EQ(got[i].ts_.time_, want[i].ts_.time_) << i;
      }
      EXPECT_EQ(res.merged_, want.size());
      EXPECT_EQ(res.invalid_, tombs);
    }
  }
}

}  // namespace
}  // namespace ts::disk
