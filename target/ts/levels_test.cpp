#include "target/ts/levels.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "target/ts/level_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;
using Model = std::map<BlockLocator, disk::TimestampRecord>;

bool same(const Timestamp& a, const Timestamp& b) {
  return a.version_ == b.version_ && a.time_ == b.time_ && a.node_ == b.node_ && a.invalid_ == b.invalid_;
}

// The newest timestamp of bl over the levels, L2 first: a lower level
// wins only with a strictly newer one.
Timestamp model_find(const std::array<Model, 3>& lv, const BlockLocator& bl) {
  Timestamp best;
  for (int l = 2; l >= 0; --l) {
    auto it = lv[size_t(l)].find(bl);
    if (it != lv[size_t(l)].end() && it->second.ts_ > best) best = it->second.ts_;
  }
  return best;
}

// Keys worth asking about: every present key and a page's first key, the
// blocks around each (mostly absent), and keys before the first and after
// the last record of the whole key space.
std::vector<BlockLocator> probe_keys(const std::array<Model, 3>& lv, std::mt19937_64& rng) {
  std::vector<BlockLocator> keys{BlockLocator(1, 0, 0), BlockLocator(10, 0, 0), BlockLocator(~uint64_t(0) - 1, 0, 9),
                                 BlockLocator(999, 1 << 30, 0)};
  for (const Model& m : lv) {
    size_t i = 0;
    for (const auto& [bl, r] : m) {
      if (i % 56 == 0 || rng() % 32 == 0) {
        keys.push_back(bl);
        if (bl.offset_ >= block_size) keys.emplace_back(bl.dev_id_, bl.offset_ - block_size, bl.repl_set_id_);
        keys.push_back(bl.next());
        keys.emplace_back(bl.dev_id_, bl.offset_, bl.repl_set_id_ + 7);
      }
      ++i;
    }
    if (!m.empty()) {
      const BlockLocator last = m.rbegin()->first;
      keys.push_back(last.next());
      keys.emplace_back(last.dev_id_ + 1, 0, 0);
    }
  }
  return keys;
}

void write_model(const std::string& path, const Model& m) {
  std::vector<disk::TimestampRecord> recs;
  recs.reserve(m.size());
  for (const auto& [bl, r] : m) recs.push_back(r);
  write_level(path, recs);
}

// Random record sets in the three levels, overlapping in keys, read with a
// large and with no locator budget (the lookups then climb from the top
// locator level). find, a run of find and every level's lower_bound must
// agree with a std::map model.
TEST(LevelLookups, AgreeWithAModel) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  struct Case {
    size_t n[3];  // records in L0, L1, L2
    uint32_t seed;
  };
  const Case cases[] = {
      {{0, 1, 0}, 1},         {{55, 0, 57}, 2},         {{56, 56, 56}, 3},
      {{7168, 0, 0}, 4},      {{0, 7169, 300}, 5},      {{2000, 30000, 9000}, 6},
      {{0, 0, 40000}, 7},
  };
  for (const Case& c : cases) {
    std::array<Model, 3> lv;
    std::mt19937_64 rng(c.seed);
    for (int l = 0; l < 3; ++l)
      for (const auto& r : sorted_records(c.n[l], c.seed * 3 + uint32_t(l), 3, 2)) lv[size_t(l)].emplace(r.bl_, r);
    for (int l = 0; l < 3; ++l) write_model(dir.file(DiskLevels::file_at_level(l)), lv[size_t(l)]);
    const auto keys = probe_keys(lv, rng);

    for (uint64_t budget : {uint64_t(1) << 30, uint64_t(0)}) {
      SCOPED_TRACE("case " + std::to_string(c.seed) + " budget " + std::to_string(budget));
      DiskLevels levels(dir.path(), budget, nullptr);
      ASSERT_TRUE(levels.open().is_ok());
      disk::array_page page;
      bool page_valid = false;
      for (const BlockLocator& bl : keys) {
        const Timestamp want = model_find(lv, bl);
        Timestamp got;
        const bool any = levels.find(bl, 1, &got);
        ASSERT_EQ(any, c.n[0] + c.n[1] + c.n[2] > 0);
        if (any) {
          ASSERT_TRUE(same(got, want)) << bl.dev_id_ << "/" << bl.repl_set_id_ << "/" << bl.offset_;
        }
        ASSERT_TRUE(same(levels.find_disk(bl, page, page_valid), want));
      }
      // Runs of blocks reuse one cached page per level.
      for (size_t k = 0; k < keys.size(); k += 13) {
        Timestamp got[70];
        if (!levels.find(keys[k], 70, got)) break;
        for (uint32_t i = 0; i < 70; ++i) ASSERT_TRUE(same(got[i], model_find(lv, keys[k].next(i)))) << k << "+" << i;
      }
      // lower_bound walks (dev, set) of one level from an offset.
      for (int l = 0; l < 3; ++l) {
        const Model& m = lv[size_t(l)];
        for (size_t k = l; k < keys.size(); k += 17) {
          const BlockLocator& bl = keys[k];
          auto cur = levels.lower_bound(l, bl.dev_id_, bl.repl_set_id_, bl.offset_);
          ASSERT_NE(cur, nullptr);
          auto it = m.lower_bound(bl);
          for (int steps = 0; steps < 60; ++steps, ++it, cur->next()) {
            const bool model_end =
                it == m.end() || it->first.dev_id_ != bl.dev_id_ || it->first.repl_set_id_ != bl.repl_set_id_;
            ASSERT_EQ(cur->at_end(), model_end) << "level " << l << " key " << k << " step " << steps;
            if (model_end) break;
            ASSERT_EQ(cur->record().bl_, it->first);
            ASSERT_TRUE(same(cur->record().ts_, it->second.ts_));
          }
        }
      }
      // Record counts per (volume, set) add up the levels' statistics.
      std::map<std::pair<uint64_t, uint32_t>, uint64_t> counts;
      for (const Model& m : lv)
        for (const auto& [bl, r] : m) ++counts[{bl.dev_id_, bl.repl_set_id_}];
      for (const auto& [k, n] : counts) ASSERT_EQ(levels.num_records(k.first, k.second), n);
    }
  }
}

// A level with three locator levels (its data pages written only where
// probed): with no budget a lookup climbs down from level 3, with more it
// starts from level 2 or 1; each must find present blocks, miss absent
// ones and walk a page's records from any block.
TEST(LevelLookups, ThreeLocatorLevels) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  const IndexedRecords recs{three_locator_levels_records};
  const std::string path = dir.file(DiskLevels::file_name_l1);
  recs.write(path, true, disk::merge_buf_size);
  const uint64_t pages[] = {1, 2, 128, 129, 5000, 16384, 16385};
  for (uint64_t p : pages) recs.write_page(path, p);

  std::vector<BlockLocator> keys{BlockLocator(9, 0, 0), BlockLocator(999, 0, 0),
                                 recs.at(recs.n - 1).bl_.next(2)};
  for (uint64_t p : pages)
    for (uint64_t s : {0, 1, 27, 55}) {
      const uint64_t i = (p - 1) * disk::records_per_page + s;
      if (i >= recs.n) continue;
      keys.push_back(recs.at(i).bl_);
      keys.push_back(recs.at(i).bl_.next());
    }
  struct Case {
    uint64_t budget;
    int held;  // the locator level held in memory
  };
  for (const Case& c : {Case{0, 3}, Case{16384, 2}, Case{1 << 20, 1}}) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    DiskLevels levels(dir.path(), c.budget, nullptr);
    ASSERT_TRUE(levels.open().is_ok());
    ASSERT_EQ(levels.level(1).fh_->level(), c.held);
    disk::array_page page;
    bool page_valid = false;
    for (const BlockLocator& bl : keys) {
      const uint64_t i = recs.index_of(bl);
      const Timestamp want = i < recs.n ? recs.at(i).ts_ : Timestamp();
      Timestamp got;
      ASSERT_TRUE(levels.find(bl, 1, &got));
      ASSERT_TRUE(same(got, want)) << bl.dev_id_ << "/" << bl.offset_;
      ASSERT_TRUE(same(levels.find_disk(bl, page, page_valid), want)) << bl.dev_id_ << "/" << bl.offset_;
      if (i >= recs.n) continue;
      // To the end of the page: the next page may be a hole.
      auto cur = levels.lower_bound(1, bl.dev_id_, bl.repl_set_id_, bl.offset_);
      for (uint64_t k = i; k % disk::records_per_page != 0 || k == i; ++k, cur->next()) {
        if (k >= recs.n || recs.at(k).bl_.dev_id_ != bl.dev_id_) break;
        ASSERT_FALSE(cur->at_end()) << k;
        ASSERT_EQ(cur->record().bl_, recs.at(k).bl_) << k;
      }
    }
  }
}

// Ties and order between levels: equal version and time in two levels give
// the higher level's record; a newer record in L0 beats an older one in L1.
TEST(LevelLookups, NewestWinsAndTiesGoUp) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  auto rec = [](uint64_t off, uint64_t v, uint64_t t, uint32_t node, uint32_t invalid = 0) {
    disk::TimestampRecord r;
    r.bl_ = BlockLocator(20, off * block_size, 0);
    r.ts_ = Timestamp(v, t, net::node_id(node), invalid);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<disk::TimestampRecord> l0, l1, l2;
    Timestamp want;
  };
  const Case cases[] = {
      {"tie L1 and L2", {}, {rec(1, 5, 9, 1)}, {rec(1, 5, 9, 2)}, Timestamp(5, 9, net::node_id(2))},
      {"tie L0 and L1", {rec(1, 5, 9, 3, 1)}, {rec(1, 5, 9, 1)}, {}, Timestamp(5, 9, net::node_id(1))},
      {"tie in all three", {rec(1, 5, 9, 3)}, {rec(1, 5, 9, 1)}, {rec(1, 5, 9, 2, 1)},
       Timestamp(5, 9, net::node_id(2), 1)},
      {"newer in L0", {rec(1, 6, 1, 3)}, {rec(1, 5, 9, 1)}, {}, Timestamp(6, 1, net::node_id(3))},
      {"later time in L0", {rec(1, 5, 10, 3, 1)}, {rec(1, 5, 9, 1)}, {rec(1, 4, 99, 2)},
       Timestamp(5, 10, net::node_id(3), 1)},
      {"older in L0", {rec(1, 5, 8, 3)}, {}, {rec(1, 5, 9, 2)}, Timestamp(5, 9, net::node_id(2))},
      {"absent", {rec(0, 5, 8, 3)}, {rec(2, 5, 9, 1)}, {}, Timestamp()},
  };
  for (const Case& c : cases) {
    write_level(dir.file("timestamps"), c.l0);
    write_level(dir.file("timestamps.l1"), c.l1);
    write_level(dir.file("timestamps.l2"), c.l2);
    DiskLevels levels(dir.path(), 1 << 20, nullptr);
    ASSERT_TRUE(levels.open().is_ok()) << c.name;
    Timestamp got;
    ASSERT_TRUE(levels.find(BlockLocator(20, block_size, 0), 1, &got)) << c.name;
    EXPECT_TRUE(same(got, c.want)) << c.name << ": " << got.version_ << "/" << got.time_ << "/" << got.node_.val_;
  }
}

// No level file holds a record: find says so and leaves the output alone.
TEST(LevelLookups, NoRecordsAnywhere) {
  LevelDir dir;
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  write_level(dir.file("timestamps.l1"), {});
  DiskLevels levels(dir.path(), 1 << 20, nullptr);
  ASSERT_TRUE(levels.open().is_ok());
  Timestamp out(3, 3, net::node_id(3));
  EXPECT_FALSE(levels.find(BlockLocator(20, 0, 0), 1, &out));
  EXPECT_TRUE(same(out, Timestamp(3, 3, net::node_id(3))));
  EXPECT_EQ(levels.num_records(20, 0), 0u);
}

}  // namespace
}  // namespace ts
