#include "target/ts/block_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace ts {
namespace {

BlockLocator key(dm::dev_id dev, uint64_t block, dm::rset_id rset = 0) { return {dev, block * block_size, rset}; }

using Model = std::map<std::tuple<dm::dev_id, dm::rset_id, uint64_t>, lsn_t>;
std::tuple<dm::dev_id, dm::rset_id, uint64_t> mkey(const BlockLocator& b) {
  return {b.dev_id_, b.repl_set_id_, b.offset_};
}

// Every entry once, with the value last stored.
void expect_same(const BlockTable& t, const Model& m) {
  ASSERT_EQ(t.size(), m.size());
  Model seen;
  t.for_each([&](const BlockLocator& b, const TimestampLSN& v) {
    EXPECT_TRUE(seen.emplace(mkey(b), v.lsn_).second) << "visited twice: " << b.offset_;
  });
  EXPECT_EQ(seen, m);
  for (const auto& [k, lsn] : m) {
    const TimestampLSN* v = t.find({std::get<0>(k), std::get<2>(k), std::get<1>(k)});
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->lsn_, lsn);
  }
}

// Random inserts, updates through the returned pointer, erases and misses
// against a plain map: the index grows from nothing or from a reservation,
// erases shift runs back (also across the index's end), positions are
// reused.
TEST(BlockTable, RandomOperationsMatchAMap) {
  struct Case {
    const char* name;
    size_t reserve;
    uint32_t vols;
    uint64_t blocks;  // per volume
    int erase_pct;
    int ops;
  };
  const Case cases[] = {
      {"few keys, many erases, no reservation", 0, 1, 64, 45, 20000},
      {"growth from a small index", 0, 3, 20000, 10, 60000},
      {"reserved, two sets of one volume", 50000, 2, 30000, 30, 80000},
      {"a dense run of blocks, half erased", 1000, 1, 4096, 50, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTable t;
    if (c.reserve) t.reserve(c.reserve);
    Model m;
    std::mt19937_64 rng(7);
    for (int op = 0; op < c.ops; ++op) {
      const BlockLocator b = key(100 + rng() % c.vols, rng() % c.blocks, dm::rset_id(rng() % 2));
      const int r = int(rng() % 100);
      if (r < c.erase_pct) {
        EXPECT_EQ(t.erase(b), m.erase(mkey(b)) == 1);
      } else if (r < c.erase_pct + 10) {
        const TimestampLSN* v = t.find(b);
        auto it = m.find(mkey(b));
        ASSERT_EQ(v != nullptr, it != m.end());
        if (v) {
          EXPECT_EQ(v->lsn_, it->second);
        }
      } else {
        const lsn_t lsn = lsn_t(op);
        auto [v, added] = t.try_emplace(b, TimestampLSN(Timestamp(1, op, net::node_id(1)), lsn, 0));
        auto [it, madded] = m.emplace(mkey(b), lsn);
        ASSERT_EQ(added, madded);
        if (!added) {
          EXPECT_EQ(v->lsn_, it->second);
          v->lsn_ = it->second = lsn;  // the caller updates in place
        }
      }
      if (op % 9973 == 0) expect_same(t, m);
    }
    expect_same(t, m);
    for (const auto& [k, lsn] : Model(m)) EXPECT_TRUE(t.erase({std::get<0>(k), std::get<2>(k), std::get<1>(k)}));
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.find(key(100, 0)), nullptr);
  }
}

// A walk in steps while writers insert and erase between the steps (the
// checkpoint's scan): every entry present from the walk's start to its end
// is visited exactly once, an erased one at most once, and no entry
// twice, whatever the step and however the index grows meanwhile.
TEST(BlockTable, WalkInStepsSurvivesInsertsAndErases) {
  struct Case {
    const char* name;
    size_t step;
    int inserts_per_step, erases_per_step;
  };
  const Case cases[] = {
      {"one position a step, churn", 1, 1, 4},
      {"steps of 100, the index grows", 100, 60, 20},
      {"steps of 1000, erases only", 1000, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTable t;
    std::mt19937_64 rng(11);
    for (uint64_t i = 0; i < 5000; ++i) t.try_emplace(key(1, rng() % 20000), TimestampLSN());
    std::set<uint64_t> at_start;
    t.for_each([&](const BlockLocator& b, const TimestampLSN&) { at_start.insert(b.offset_ / block_size); });
    std::set<uint64_t> erased;
    std::multiset<uint64_t> visits;
    uint64_t next_new = 20000;
    for (BlockTable::pos_t p = 0; p != t.walk_end();) {
      p = t.walk(p, c.step, [&](const BlockLocator& b, TimestampLSN&) { visits.insert(b.offset_ / block_size); });
      for (int i = 0; i < c.erases_per_step && !t.empty(); ++i) {
        const uint64_t blk = rng() % 20000;
        if (t.erase(key(1, blk))) erased.insert(blk);
      }
      // Writers insert a bounded number, so that the walk ends.
      for (int i = 0; i < c.inserts_per_step && next_new < 24000; ++i) t.try_emplace(key(1, next_new++), TimestampLSN());
    }
    for (uint64_t blk : at_start) {
      if (erased.count(blk)) {
        EXPECT_LE(visits.count(blk), 1u) << blk;
      } else {
        EXPECT_EQ(visits.count(blk), 1u) << blk;
      }
    }
    for (uint64_t blk : visits) EXPECT_LE(visits.count(blk), 1u) << blk;
  }
}

}  // namespace
}  // namespace ts
