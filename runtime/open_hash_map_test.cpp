#include "runtime/open_hash_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Hashes a key to itself so that tests choose the home bucket.
struct identity_hash {
  uint64_t operator()(uint64_t k) const noexcept { return k; }
};

struct move_report {
  size_t from, to;
  uint64_t key;
  bool erase;
  bool operator==(const move_report&) const = default;
};

// Records what the map reports.
struct recording_watch {
  std::vector<move_report>* moves = nullptr;
  int* rehashes = nullptr;
  template <class T>
  void moved(void*, size_t from, size_t to, const uint64_t& key, T&, bool erase) {
    if (moves) moves->push_back({from, to, key, erase});
  }
  template <class Node>
  void rehashed(void*, Node*, size_t) {
    if (rehashes) ++*rehashes;
  }
};

using id_map = tq::open_hash_map<uint64_t, int, identity_hash, recording_watch>;

size_t slot_of(id_map& m, uint64_t key) {
  auto it = m.find(key);
  EXPECT_NE(it, m.end()) << key;
  return m.index(it);
}

TEST(OpenHashMap, GrowthSequencesPerLoadFactor) {
  struct Case {
    size_t start_buckets;
    float load_factor;  // 0 keeps the constructor's default
    std::vector<std::pair<size_t, size_t>> sizes;  // (buckets, rehash_at)
  };
  const Case cases[] = {
      {4, 0, {{4, 3}, {8, 6}, {16, 12}, {32, 25}, {64, 51}, {128, 102}, {256, 204}}},
      {16, 0.6f, {{16, 9}, {32, 19}, {64, 38}, {128, 76}, {256, 153}}},
      {4, 0.55f, {{4, 2}, {8, 4}, {16, 8}, {32, 17}, {64, 35}, {128, 70}, {256, 140}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load_factor);
    tq::open_hash_map<uint64_t, int> m(c.start_buckets);
    if (c.load_factor != 0) m.set_max_load_factor(c.load_factor);
    std::vector<std::pair<size_t, size_t>> seen{{m.bucket_count(), m.rehash_threshold()}};
    uint64_t key = 0;
    while (seen.size() < c.sizes.size()) {
      const size_t before = m.rehash_threshold();
      const size_t count = m.size();
      ASSERT_TRUE(m.insert(key * 0x9e3779b97f4a7c15ull, 1).second);
      ++key;
      if (m.rehash_threshold() != before) {
        // Growth happens on the insertion that finds the table at its limit.
        EXPECT_EQ(count, before);
        seen.push_back({m.bucket_count(), m.rehash_threshold()});
      }
      ASSERT_LE(m.size(), m.rehash_threshold());
      ASSERT_LT(m.rehash_threshold(), m.bucket_count());
    }
    EXPECT_EQ(seen, c.sizes);
  }
}

TEST(OpenHashMap, GrowsOnTheInsertionThatReachesTheLimit) {
  tq::open_hash_map<uint64_t, int> def;  // 4 buckets, 0.8
  for (uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(def.insert(k, 0).second);
  EXPECT_EQ(def.bucket_count(), 4u);
  ASSERT_TRUE(def.insert(3, 0).second);
  EXPECT_EQ(def.bucket_count(), 8u);

  tq::open_hash_map<uint64_t, int> q;
  q.set_max_load_factor(0.55f);
  EXPECT_EQ(q.bucket_count(), 4u);
  EXPECT_EQ(q.rehash_threshold(), 2u);
  ASSERT_TRUE(q.insert(10, 0).second);
  ASSERT_TRUE(q.insert(11, 0).second);
  EXPECT_EQ(q.bucket_count(), 4u);
  ASSERT_TRUE(q.insert(12, 0).second);
  EXPECT_EQ(q.bucket_count(), 8u);
}

TEST(OpenHashMap, ExistingKeyAtTheLimitGrowsAndReturnsTheElement) {
  tq::open_hash_map<uint64_t, int> m;
  for (uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(m.insert(k, int(k) + 100).second);
  auto [it, inserted] = m.insert(uint64_t{1}, 999);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->value, 101);
  EXPECT_EQ(m.bucket_count(), 8u);
  EXPECT_EQ(m.size(), 3u);
}

TEST(OpenHashMap, RobinHoodPlacementAndReports) {
  std::vector<move_report> moves;
  id_map m(16, identity_hash(), recording_watch{&moves, nullptr});
  ASSERT_TRUE(m.insert(1, 0).second);   // home 1, slot 1
  ASSERT_TRUE(m.insert(17, 0).second);  // home 1, slot 2 (displacement 1)
  ASSERT_TRUE(m.insert(3, 0).second);   // home 3, slot 3
  EXPECT_TRUE(moves.empty());
  // 33 (home 1) reaches slot 2 with displacement 1, equal to 17's: it passes
  // it and takes slot 3 from 3 (displacement 0), which moves to slot 4.
  auto [it, inserted] = m.insert(33, 0);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(m.index(it), 3u);
  EXPECT_EQ(slot_of(m, 17), 2u);
  EXPECT_EQ(slot_of(m, 3), 4u);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].to, 4u);
  EXPECT_EQ(moves[0].key, 3u);
  EXPECT_FALSE(moves[0].erase);

  // A key absent from a run stops at the first resident closer to home.
  EXPECT_EQ(m.find(49), m.end());
  EXPECT_EQ(m.find(4), m.end());
}

TEST(OpenHashMap, DisplacedResidentPassesAnEqualOne) {
  std::vector<move_report> moves;
  id_map m(16, identity_hash(), recording_watch{&moves, nullptr});
  // Slots 1..5: 1 (d0), 17 (d1), 2 (d1), 3 (d1), 19 (d2).
  for (uint64_t k : {1, 17, 2, 3, 19}) ASSERT_TRUE(m.insert(k, 0).second);
  ASSERT_EQ(slot_of(m, 19), 5u);
  moves.clear();
  // 33 takes slot 3 from 2; 2 then takes slot 4 from 3 (1 < 2); 3 reaches
  // 19 with the same displacement (2), passes it and lands in slot 6.
  ASSERT_EQ(m.index(m.insert(33, 0).first), 3u);
  EXPECT_EQ(slot_of(m, 2), 4u);
  EXPECT_EQ(slot_of(m, 19), 5u);
  EXPECT_EQ(slot_of(m, 3), 6u);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].to, 4u);
  EXPECT_EQ(moves[0].key, 2u);
  EXPECT_EQ(moves[1].to, 6u);
  EXPECT_EQ(moves[1].key, 3u);
}

TEST(OpenHashMap, BackwardShiftDeletion) {
  struct Case {
    std::vector<uint64_t> keys;
    uint64_t erase;
    std::vector<std::pair<uint64_t, size_t>> slots_after;  // key, slot
    std::vector<move_report> reports;
  };
  const Case cases[] = {
      // The next slot holds an element in its home bucket: nothing shifts.
      {{1, 2}, 1, {{2, 2}}, {}},
      // A run of one home shifts back, stopping at the empty slot.
      {{1, 17, 33}, 1, {{17, 1}, {33, 2}}, {{2, 1, 17, true}, {3, 2, 33, true}}},
      // The shift stops at an element in its own home.
      {{1, 17, 3}, 1, {{17, 1}, {3, 3}}, {{2, 1, 17, true}}},
      // Shifting across the end of the array: 31 (home 15) sits in slot 0.
      {{15, 31}, 15, {{31, 15}}, {{0, 15, 31, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.erase);
    std::vector<move_report> moves;
    id_map m(16, identity_hash(), recording_watch{&moves, nullptr});
    for (uint64_t k : c.keys) ASSERT_TRUE(m.insert(k, 0).second);
    moves.clear();
    EXPECT_TRUE(m.erase(c.erase));
    EXPECT_FALSE(m.erase(c.erase));
    EXPECT_EQ(m.find(c.erase), m.end());
    for (auto [k, s] : c.slots_after) EXPECT_EQ(slot_of(m, k), s) << k;
    EXPECT_EQ(moves, c.reports);
    EXPECT_EQ(m.size(), c.keys.size() - 1);
  }
}

TEST(OpenHashMap, RehashReportsOnlyOnceAndNeverMoves) {
  std::vector<move_report> moves;
  int rehashes = 0;
  id_map m(16, identity_hash(), recording_watch{&moves, &rehashes});
  // Many keys of one home: re-inserting them into 64 buckets displaces.
  for (uint64_t k = 0; k < 9; ++k) ASSERT_TRUE(m.insert(k * 64 + 5, int(k)).second);
  moves.clear();
  m.rehash(64);
  EXPECT_EQ(m.bucket_count(), 64u);
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(rehashes, 1);
  m.rehash(64);  // the current size: nothing happens, nothing is reported
  m.rehash(33);  // rounds up to the same size
  EXPECT_EQ(rehashes, 1);
  for (uint64_t k = 0; k < 9; ++k) EXPECT_EQ(m.find(k * 64 + 5)->value, int(k));
  m.rehash(0);  // the smallest size 9 elements allow at 0.8: 16
  EXPECT_EQ(m.bucket_count(), 16u);
  EXPECT_EQ(rehashes, 2);

  tq::open_hash_map<uint64_t, int> e(64);
  e.rehash(0);
  EXPECT_EQ(e.bucket_count(), 4u);
  EXPECT_EQ(e.rehash_threshold(), 3u);
}

// Collects the keys of the old array when told of a rehash.
struct old_keys_watch {
  std::vector<uint64_t>* keys;
  template <class T>
  void moved(void*, size_t, size_t, const uint64_t&, T&, bool) {}
  template <class Node>
  void rehashed(void* map, Node* nodes, size_t n) {
    auto* self = static_cast<tq::open_hash_map<uint64_t, int, identity_hash, old_keys_watch>*>(map);
    EXPECT_EQ(self->size(), 3u);
    for (size_t i = 0; i < n; ++i)
      if (nodes[i].valid) keys->push_back(nodes[i].key);
  }
};

// The old array is still readable by the watcher when it is told.
TEST(OpenHashMap, RehashedSeesTheOldArray) {
  std::vector<uint64_t> keys;
  tq::open_hash_map<uint64_t, int, identity_hash, old_keys_watch> m(4, identity_hash(),
                                                                     old_keys_watch{&keys});
  for (uint64_t k : {2, 0, 1}) ASSERT_TRUE(m.insert(k, 0).second);
  ASSERT_TRUE(m.insert(3, 0).second);  // grows
  EXPECT_EQ(keys, (std::vector<uint64_t>{0, 1, 2}));
}

TEST(OpenHashMap, TopTwoHashBitsAreIgnored) {
  tq::open_hash_map<uint64_t, int, identity_hash> m(16);
  const uint64_t base = 7;
  const uint64_t keys[] = {base, base | (1ull << 62), base | (2ull << 62), base | (3ull << 62)};
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(m.insert(keys[i], int(i)).second);
  for (size_t i = 0; i < 4; ++i) {
    auto it = m.find(keys[i]);
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->value, int(i));
    EXPECT_EQ(uint64_t{it->hash}, base);  // one stored hash, told apart by key
    EXPECT_EQ(m.index(it), 7 + i);
  }
}

// Looks up every key of a universe, present or not, after each change and
// compares with where iteration (which never probes) finds it. A lookup
// reads several slots from the home bucket before it probes one by one, so
// the cases cover runs longer than those slots, runs that wrap past the last
// slot, home buckets too close to the end for that read, and keys sharing a
// stored hash (they differ only in the top two bits).
TEST(OpenHashMap, FindAgreesWithIteration) {
  struct Case {
    const char* name;
    size_t buckets;
    uint64_t first_home, homes;  // home buckets used: first_home + [0, homes)
  };
  const Case cases[] = {
      {"homes spread over the table", 1024, 0, 1024},
      {"one run far longer than the lookup's first read", 256, 40, 12},
      {"a run wrapping past the last slot", 64, 52, 20},
      {"a small table", 16, 0, 16},
      {"the smallest table", 4, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::open_hash_map<uint64_t, int, identity_hash> m(c.buckets);
    const uint64_t mask = c.buckets - 1;
    std::vector<uint64_t> universe;
    for (uint64_t h = 0; h < c.homes; ++h)
      for (uint64_t tag = 0; tag < 3; ++tag)
        for (uint64_t top : {uint64_t{0}, uint64_t{1} << 62}) {
          const uint64_t key = ((c.first_home + h) & mask) + tag * c.buckets;
          universe.push_back(key | top);
        }
    std::mt19937_64 rng(c.buckets * 7919 + c.first_home);
    auto check = [&] {
      std::unordered_map<uint64_t, size_t> slot_of_key;
      for (auto it = m.begin(); it != m.end(); ++it) slot_of_key[it->key] = m.index(it);
      for (uint64_t key : universe) {
        auto it = m.find(key);
        auto want = slot_of_key.find(key);
        if (want == slot_of_key.end()) {
          ASSERT_EQ(it, m.end()) << "found absent key " << key;
        } else {
          ASSERT_NE(it, m.end()) << "lost key " << key;
          ASSERT_EQ(m.index(it), want->second) << key;
          ASSERT_EQ(it->value, int(key % 1000));
        }
      }
    };
    const size_t steps = c.buckets >= 1024 ? 3000 : 1500;
    for (size_t step = 0; step < steps; ++step) {
      const uint64_t key = universe[rng() % universe.size()];
      // Fill up to the growth limit and stay there: inserting when full
      // would grow the table and shorten its runs.
      if (rng() % 3 != 0 && m.size() < m.rehash_threshold()) {
        m.insert(key, int(key % 1000));
      } else {
        m.erase(key);
      }
      ASSERT_EQ(m.bucket_count(), c.buckets);
      if (c.buckets < 1024 || step % 50 == 0) check();
    }
    check();
  }
}

TEST(OpenHashMap, EraseFindNextVisitsAWrappedElementTwice) {
  id_map m(8, identity_hash(), recording_watch{});
  ASSERT_TRUE(m.insert(7, 0).second);   // slot 7
  ASSERT_TRUE(m.insert(15, 0).second);  // home 7, wraps to slot 0
  ASSERT_TRUE(m.insert(3, 0).second);   // slot 3
  ASSERT_EQ(slot_of(m, 15), 0u);
  std::vector<uint64_t> visited;
  for (auto it = m.begin(); it != m.end();) {
    visited.push_back(it->key);
    if (it->key == 7)
      it = m.erase_find_next(it);
    else
      ++it;
  }
  EXPECT_EQ(visited, (std::vector<uint64_t>{15, 3, 7, 15}));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(slot_of(m, 15), 7u);
}

TEST(OpenHashMap, EraseFindNextRemovesEverythingMatching) {
  tq::open_hash_map<uint64_t, int> m;
  for (uint64_t k = 0; k < 200; ++k) m.insert(k * 7919, int(k));
  for (auto it = m.begin(); it != m.end();) {
    if (it->value % 3 == 0)
      it = m.erase_find_next(it);
    else
      ++it;
  }
  size_t n = 0;
  for (auto it = m.begin(); it != m.end(); ++it) {
    EXPECT_NE(it->value % 3, 0);
    ++n;
  }
  EXPECT_EQ(n, 200u - 67u);
  EXPECT_EQ(m.size(), n);
}

TEST(OpenHashMap, MoveAssignmentTakesTheTable) {
  tq::open_hash_map<uint64_t, std::string> a, b;
  for (uint64_t k = 0; k < 20; ++k) a.insert(k, std::string(40, char('a' + k)));
  b.insert(99, std::string(40, 'z'));
  b = std::move(a);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(b.find(99), b.end());
  EXPECT_EQ(b.find(3)->value, std::string(40, 'd'));
  tq::open_hash_map<uint64_t, std::string> c(std::move(b));
  EXPECT_EQ(c.size(), 20u);
  a = std::move(c);  // a moved-from map may be assigned to again
  EXPECT_EQ(a.size(), 20u);
}

TEST(OpenHashSet, ForwardsToTheMap) {
  tq::open_hash_set<uint64_t> s(16);
  EXPECT_TRUE(s.insert(5).second);
  EXPECT_FALSE(s.insert(5).second);
  EXPECT_TRUE(s.insert(21).second);
  EXPECT_EQ(*s.find(21), 21u);
  EXPECT_TRUE(s.contains(5));
  std::vector<uint64_t> keys(s.begin(), s.end());
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(s.erase(5));
  EXPECT_FALSE(s.contains(5));
  EXPECT_EQ(s.size(), 1u);
}

// Clusters keys so that runs are long and wrap around.
struct weak_hash {
  uint64_t operator()(uint64_t k) const noexcept { return (k % 29) * 0x9e3779b97f4a7c15ull; }
};

// Keeps a slot -> key side table in step through the watcher only, the way
// the scheduler's queue lists keep their per-bucket bitsets.
struct mirror_watch {
  std::vector<std::optional<uint64_t>>* side;
  // The side table as it was before the current insertion: each element an
  // insertion pushes on is reported from the slot it held then (a scan that
  // tells walked from unwalked slots depends on it).
  std::vector<std::optional<uint64_t>>* before = nullptr;
  template <class T>
  void moved(void*, size_t from, size_t to, const uint64_t& key, T&, bool erase) {
    if (before != nullptr && !before->empty()) {
      EXPECT_EQ((*before)[from], key) << "moved to " << to << " reported from " << from;
    }
    (*side)[to] = key;
    if (erase) (*side)[from].reset();
  }
  template <class Node>
  void rehashed(void* map, Node*, size_t) {
    using map_t = tq::open_hash_map<uint64_t, std::string, weak_hash, mirror_watch>;
    auto* m = static_cast<map_t*>(map);
    side->assign(m->bucket_count(), std::nullopt);
    for (auto it = m->begin(); it != m->end(); ++it) (*side)[m->index(it)] = it->key;
  }
};

TEST(OpenHashMap, RandomizedAgainstUnorderedMap) {
  using map_t = tq::open_hash_map<uint64_t, std::string, weak_hash, mirror_watch>;
  std::vector<std::optional<uint64_t>> side(4), before;
  map_t m(4, weak_hash(), mirror_watch{&side, &before});
  std::unordered_map<uint64_t, std::string> ref;
  std::mt19937_64 rng(20261214);
  auto value_of = [](uint64_t k) { return "value-of-a-long-enough-string-" + std::to_string(k); };

  auto check_all = [&] {
    ASSERT_EQ(m.size(), ref.size());
    ASSERT_LE(m.size(), m.rehash_threshold());
    ASSERT_LT(m.rehash_threshold(), m.bucket_count());
    size_t n = 0;
    const size_t mask = m.bucket_count() - 1;
    for (auto it = m.begin(); it != m.end(); ++it, ++n) {
      auto r = ref.find(it->key);
      ASSERT_NE(r, ref.end());
      ASSERT_EQ(it->value, r->second);
      const size_t slot = m.index(it);
      ASSERT_EQ(side[slot], it->key) << "watcher out of step at " << slot;
      // Every slot from the home bucket to the element's slot is in use.
      for (size_t j = it->hash & mask; j != slot; j = (j + 1) & mask)
        ASSERT_TRUE(m.iterator_at(j)->valid);
    }
    ASSERT_EQ(n, ref.size());
    size_t occupied = 0;
    for (auto& s : side) occupied += s.has_value();
    ASSERT_EQ(occupied, ref.size());
  };

  for (int step = 0; step < 40000; ++step) {
    const uint64_t key = rng() % 600;
    switch (rng() % 10) {
      case 0: case 1: case 2: case 3: {
        // A growth rebuilds the table: its moves are not reported.
        if (m.size() < m.rehash_threshold()) before = side;
        auto [it, inserted] = m.insert(key, value_of(key));
        before.clear();
        const bool ref_inserted = ref.emplace(key, value_of(key)).second;
        ASSERT_EQ(inserted, ref_inserted);
        side[m.index(it)] = key;
        break;
      }
      case 4: case 5: case 6: {
        auto it = m.find(key);
        if (it != m.end()) side[m.index(it)].reset();
        ASSERT_EQ(m.erase(key), ref.erase(key) == 1);
        break;
      }
      case 7: case 8: {
        auto it = m.find(key);
        auto r = ref.find(key);
        ASSERT_EQ(it == m.end(), r == ref.end());
        if (r != ref.end()) {
          ASSERT_EQ(it->value, r->second);
        }
        break;
      }
      default:
        if (rng() % 50 == 0) {
          // Erase a random residue class with erase_find_next.
          const uint64_t mod = rng() % 5;
          for (auto it = m.begin(); it != m.end();) {
            if (it->key % 5 == mod) {
              ref.erase(it->key);
              side[m.index(it)].reset();
              it = m.erase_find_next(it);
            } else {
              ++it;
            }
          }
        } else if (rng() % 50 == 0) {
          m.rehash(0);
        }
    }
    if (step % 997 == 0) check_all();
  }
  check_all();
}

TEST(OpenHashMapDeathTest, LoadFactorMustBeBelowOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tq::open_hash_map<uint64_t, int> m;
  EXPECT_DEATH(m.set_max_load_factor(1.0f), "open_hash_map.h");
}

}  // namespace
