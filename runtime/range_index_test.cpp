#include "runtime/range_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/data_buf.h"

namespace io {
namespace {

// A buffer with a range and no bytes: the index never reads data.
class span_buf final : public data_buf {
 public:
  span_buf(uint64_t s, uint64_t e) : data_buf(io::range(io::off(s), io::off(e))) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
};

// An index beside a model of what it should hold (start -> buffer), with
// the buffers it owns. Every change is made on both and the returned
// position checked.
class indexed {
 public:
  ~indexed() {
    while (!idx.empty()) idx.erase(idx.begin());
  }

  // Adds [s, e) at the position first_ending_after(s) gives, as the cache
  // does after an invalidation.
  void add(uint64_t s, uint64_t e) { add_at(idx.first_ending_after(io::off(s)), s, e); }
  void add_at(range_index::iterator pos, uint64_t s, uint64_t e) {
    bufs_.push_back(std::make_unique<span_buf>(s, e));
    data_buf& b = *bufs_.back();
    auto it = idx.insert(pos, b);
    ASSERT_NE(it, idx.end());
    ASSERT_EQ(&*it, &b);
    model[s] = &b;
  }
  // Takes out the buffer starting at s; the returned position is its
  // successor's.
  void erase(uint64_t s) {
    auto m = model.find(s);
    ASSERT_NE(m, model.end());
    auto it = idx.find(*m->second);
    ASSERT_NE(it, idx.end());
    auto next = idx.erase(it);
    m = model.erase(m);
    if (m == model.end())
      ASSERT_EQ(next, idx.end());
    else
      ASSERT_EQ(&*next, m->second);
  }

  // The whole index against the model, and a search at each edge.
  void check() {
    ASSERT_EQ(idx.size(), model.size());
    ASSERT_EQ(idx.empty(), model.empty());
    auto it = idx.begin();
    for (const auto& [s, b] : model) {
      ASSERT_NE(it, idx.end());
      ASSERT_EQ(&*it, b) << "at " << s;
      // The range kept beside the pointer is the buffer's.
      ASSERT_EQ(it.range_start(), b->offset()) << "at " << s;
      ASSERT_EQ(it.range_end(), b->end()) << "at " << s;
      ++it;
    }
    ASSERT_EQ(it, idx.end());
    for (const auto& [s, b] : model) {
      ASSERT_EQ(idx.find(*b), std::find_if(idx.begin(), idx.end(), [&](const data_buf& x) { return &x == b; }));
      for (uint64_t probe : {s - 1, s, b->end().to_ulong() - 1, b->end().to_ulong()}) {
        if (probe > s + 1000000) continue;  // s - 1 wrapped
        check_search(probe);
      }
    }
    check_search(0);
  }

  // first_ending_after(o) against the model.
  void check_search(uint64_t o) {
    const data_buf* want = nullptr;
    for (auto m = model.upper_bound(o); m != model.begin();) {
      --m;
      if (m->second->end().to_ulong() > o) want = m->second;
      break;
    }
    if (want == nullptr) {
      auto m = model.upper_bound(o);
      if (m != model.end()) want = m->second;
    }
    auto it = idx.first_ending_after(io::off(o));
    if (want == nullptr)
      ASSERT_EQ(it, idx.end()) << "searching " << o;
    else
      ASSERT_EQ(&*it, want) << "searching " << o;
  }

  range_index idx;
  std::map<uint64_t, data_buf*> model;

 private:
  std::vector<std::unique_ptr<span_buf>> bufs_;
};

constexpr uint64_t kLeaf = range_index::kLeafSlots;

// Layouts that take the index through every change of its leaves: a full
// leaf split (at its end, front and middle), an insert between two leaves,
// a leaf emptied, and quarter-full leaves joining the next or the previous
// one. Buffers are 10 bytes at 16-byte strides (block i is [16i, 16i + 10)).
TEST(RangeIndex, LayoutsMatchTheModel) {
  auto block = [](uint64_t i) { return std::pair<uint64_t, uint64_t>(16 * i, 16 * i + 10); };
  struct Case {
    const char* name;
    std::function<void(indexed&)> run;
  };
  auto fill = [&](indexed& x, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) x.add(block(i).first, block(i).second);
  };
  const std::vector<Case> cases = {
      {"appends at end() through several splits",
       [&](indexed& x) {
         for (uint64_t i = 0; i < 5 * kLeaf + 3; ++i) x.add_at(x.idx.end(), block(i).first, block(i).second);
       }},
      {"inserts at begin() through several splits",
       [&](indexed& x) {
         for (uint64_t i = 5 * kLeaf; i-- > 0;) x.add_at(x.idx.begin(), block(i).first, block(i).second);
       }},
      {"inserts into the middle of full leaves",
       [&](indexed& x) {
         for (uint64_t i = 0; i < 4 * kLeaf; i += 2) x.add(block(i).first, block(i).second);
         for (uint64_t i = 1; i < 4 * kLeaf; i += 2) x.add(block(i).first, block(i).second);
       }},
      {"a buffer between two leaves, and one in the gap of a split",
       [&](indexed& x) {
         fill(x, 0, kLeaf);
         fill(x, kLeaf + 1, 2 * kLeaf + 1);  // the first leaf split in halves
         x.add(block(kLeaf).first, block(kLeaf).second);
         x.add(block(kLeaf / 2).first + 11, block(kLeaf / 2).first + 16);  // fills a gap to the next
       }},
      {"erase front to back",
       [&](indexed& x) {
         fill(x, 0, 4 * kLeaf);
         for (uint64_t i = 0; i < 4 * kLeaf; ++i) {
           x.erase(block(i).first);
           if (i % 7 == 0) x.check();
         }
       }},
      {"erase back to front",
       [&](indexed& x) {
         fill(x, 0, 4 * kLeaf);
         for (uint64_t i = 4 * kLeaf; i-- > 0;) {
           x.erase(block(i).first);
           if (i % 7 == 0) x.check();
         }
       }},
      {"leaves thinned until they join, then filled again",
       [&](indexed& x) {
         fill(x, 0, 6 * kLeaf);
         for (uint64_t i = 0; i < 6 * kLeaf; ++i)
           if (i % 8 != 0) x.erase(block(i).first);
         x.check();
         for (uint64_t i = 0; i < 6 * kLeaf; ++i)
           if (i % 8 != 0) x.add(block(i).first, block(i).second);
       }},
      {"one leaf emptied in the middle",
       [&](indexed& x) {
         for (uint64_t i = 0; i < 3 * kLeaf; ++i) x.add_at(x.idx.end(), block(i).first, block(i).second);
         for (uint64_t i = kLeaf + kLeaf / 2; i-- > kLeaf / 2;) x.erase(block(i).first);
       }},
      {"touching buffers: one ends where the next starts",
       [&](indexed& x) {
         for (uint64_t i = 0; i < 2 * kLeaf; ++i) x.add(10 * i, 10 * i + 10);
         for (uint64_t i = 0; i < 2 * kLeaf; i += 3) x.erase(10 * i);
         for (uint64_t i = 0; i < 2 * kLeaf; i += 3) x.add(10 * i, 10 * i + 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    indexed x;
    x.check();
    c.run(x);
    x.check();
  }
}

// Fixed-seed random inserts and erases over a volume of 1<<20 bytes, the
// index growing to thousands of buffers and back to none, against the
// model after every change; searches at random offsets between.
TEST(RangeIndex, RandomChangesMatchTheModel) {
  std::mt19937_64 rng(20261216);
  indexed x;
  constexpr uint64_t vol = 1 << 20;
  auto free_at = [&](uint64_t s, uint64_t e) {
    auto m = x.model.lower_bound(s);
    if (m != x.model.end() && m->first < e) return false;
    if (m != x.model.begin() && std::prev(m)->second->end().to_ulong() > s) return false;
    return true;
  };
  for (int phase = 0; phase < 2; ++phase) {
    // Grow to ~6,000 buffers, mixing erases in; then shrink to nothing.
    for (int step = 0; step < 12000; ++step) {
      SCOPED_TRACE(step);
      if (rng() % 3 == 0 && !x.model.empty()) {
        auto m = x.model.lower_bound(rng() % vol);
        if (m == x.model.end()) m = x.model.begin();
        x.erase(m->first);
      } else {
        const uint64_t s = rng() % vol;
        const uint64_t e = s + 1 + rng() % (rng() % 4 ? 64 : 4096);
        if (e <= vol && free_at(s, e)) x.add(s, e);
      }
      if (HasFatalFailure()) return;
      x.check_search(rng() % vol);
      if (step % 1000 == 0) x.check();
    }
    x.check();
    while (!x.model.empty()) {
      auto m = x.model.lower_bound(rng() % vol);
      if (m == x.model.end()) m = x.model.begin();
      x.erase(m->first);
      if (HasFatalFailure()) return;
      if (x.model.size() % 500 == 0) x.check();
    }
    x.check();
  }
}

// An insert that breaks the order (overlapping the buffer before or after
// the position) ends the process.
TEST(RangeIndexDeathTest, InsertOutOfOrderEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool before : {true, false}) {
    EXPECT_DEATH(
        {
          indexed x;
          x.add(100, 200);
          x.add(300, 400);
          span_buf b(before ? 150 : 250, before ? 250 : 350);
          (void)x.idx.insert(x.idx.find(*x.model[300]), b);
        },
        "offset");
  }
}

}  // namespace
}  // namespace io
