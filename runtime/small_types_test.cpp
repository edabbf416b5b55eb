/*
 * Checks the small value types, containers, counters and locks of the runtime by fixed examples
 * whose results can be worked out by hand. Each test builds its own objects, so the tests depend
 * on no order; the one piece of shared state is a count of live objects, which the container tests
 * expect back at 0 when their scopes close. Broken preconditions are tested as process deaths: the
 * failing statement runs in a child process, and the parent matches the assertion text on stderr.
 * The lock and reference-count tests start threads and join them before reading the totals.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/array_map.h"
#include "runtime/assert_deleter.h"
#include "runtime/bitops.h"
#include "runtime/bounded_vector.h"
#include "runtime/cache_line.h"
#include "runtime/flagset.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/io_types.h"
#include "runtime/prealloc_vector.h"
#include "runtime/refcnt.h"
#include "runtime/safe_counter.h"
#include "runtime/tq_mutex.h"

namespace {

using io::len;
using io::off;
using io::range;

TEST(IoTypes, RangeConstructionAndAlignment) {
  struct Case {
    uint64_t start, end;
    uint64_t astart, aend;  // aligned to 4096
    int64_t blocks;
  };
  // Alignment moves the start down and the end up: 1000..5000 becomes 0..8192, two blocks of 4096.
  // The two bytes 4095..4097 also need two blocks, because they lie on both sides of a boundary.
  const Case cases[] = {
      {4096, 4096, 4096, 4096, 0},  // empty stays empty
      {1000, 5000, 0, 8192, 2},
      {0, 4096, 0, 4096, 1},
      {4095, 4097, 0, 8192, 2},
      {8192, 8193, 8192, 12288, 1},
  };
  for (const auto& c : cases) {
    range r(off(c.start), off(c.end));
    EXPECT_EQ(r.len(), len(c.end - c.start));
    EXPECT_EQ(io::empty(r), c.start == c.end);
    EXPECT_EQ(r.align(io::lbs), range(off(c.astart), off(c.aend))) << c.start << "," << c.end;
    EXPECT_EQ(io::num_blocks(r, io::lbs), c.blocks) << c.start << "," << c.end;
    // Comparing with the unaligned bounds after the align() call above also shows that align()
    // returns a new range and leaves r as it was.
    EXPECT_EQ(range(off(c.start), len(c.end - c.start)), r);
  }
}

TEST(IoTypes, OffsetHelpersAndArithmetic) {
  EXPECT_EQ(io::align(off(5000), io::lbs), off(4096));
  EXPECT_EQ(io::alignup(off(5000), io::lbs), off(8192));
  EXPECT_EQ(io::alignup(off(8192), io::lbs), off(8192));
  EXPECT_EQ(io::alignup(off(0), io::lbs), off(0));
  EXPECT_TRUE(io::aligned(off(8192), io::lbs));
  EXPECT_FALSE(io::aligned(off(8193), io::lbs));
  EXPECT_EQ(off(10) - off(4), len(6));
  // Offsets are unsigned but their difference is signed, so subtracting the larger one gives -6
  // rather than a huge value.
  EXPECT_EQ(off(4) - off(10), len(-6));
  EXPECT_EQ(len(-7) / 2, len(-3));  // truncates toward zero
  EXPECT_EQ(io::max_io_len / io::lbs, 256);
  EXPECT_EQ(len(10) % len(4), len(2));
  EXPECT_EQ(io::len_of<uint64_t>, len(8));
  off o(100);
  o += len(50);
  o -= len(20);
  EXPECT_EQ(o.to_ulong(), 130u);

  range whole(off(0), off(8192));
  EXPECT_TRUE(io::includes(whole, range(off(0), off(8192))));
  EXPECT_TRUE(io::includes(whole, range(off(100), off(200))));
  EXPECT_FALSE(io::includes(whole, range(off(100), off(8193))));
  range r(off(100), off(200));
  // Each call moves one end: the start goes from 100 to 150, then the end from 200 to 210.
  r.shrink_left(len(50));
  r.extend_right(len(10));
  EXPECT_EQ(r, range(off(150), off(210)));
  EXPECT_EQ(io::len32(len(int64_t{INT32_MAX})).to_int(), INT32_MAX);
  EXPECT_EQ(len(io::len32(7)), len(7));
}

TEST(IoTypesDeathTest, BrokenInvariantsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(range(off(5000), off(4096)), "io_types.h.*start <= end");
  // The end is computed as start + length, which wraps: 2^64 - 11 plus 100 gives 89. That is below
  // the start, so the ordinary order check catches the overflow too.
  EXPECT_DEATH(range(off(~uint64_t{0} - 10), len(100)), "start <= end");
  // 2^31 is one more than INT32_MAX, the largest value the previous test converts.
  EXPECT_DEATH(io::len32(len(int64_t{1} << 31)),
               "l.to_long\\(\\) <= std::numeric_limits<int32_t>::max\\(\\)");
}

TEST(DataDesc, FromPointerAndFromVectors) {
  char a[10], b[20];
  std::vector<iovec> v{{a, sizeof a}, {b, sizeof b}};
  io::data_desc d(v);
  // The descriptor holds the address of the vector's own array, not a copy, so the vector must
  // outlive it and must not reallocate meanwhile.
  EXPECT_EQ(d.iov_, v.data());
  EXPECT_EQ(d.iovcnt_, 2);
  prealloc_vector<iovec, 4> pv;
  pv.push_back({a, 1});
  io::data_desc d2(pv);
  EXPECT_EQ(d2.iov_, pv.data());
  EXPECT_EQ(d2.iovcnt_, 1);
  BlockChecksum cs[1] = {42};
  io::checksum_data_desc cd(d, cs);
  EXPECT_EQ(cd.iovcnt_, 2);
  EXPECT_EQ(cd.csum_[0], 42u);
}

// The values are bit numbers, not masks. They may have gaps, and 7 is the highest that fits the
// uint8_t used below.
enum class color : unsigned { red = 0, green = 3, blue = 7 };

TEST(Flagset, BitsFollowTheFlagNumbers) {
  using fs = flagset<color, uint8_t>;
  fs f;
  EXPECT_TRUE(f.none());
  f.set(color::green);
  EXPECT_EQ(f.to_ulong(), 8u);
  EXPECT_TRUE(f.test(color::green));
  EXPECT_FALSE(f.test(color::red));
  f.set(color::blue, true);
  EXPECT_EQ(f.to_ulong(), 0x88u);
  f.set(color::green, false);
  EXPECT_EQ(f.to_ulong(), 0x80u);
  f.reset(color::blue);
  EXPECT_FALSE(f.any());
  fs g{color::red, color::blue};
  EXPECT_EQ(g.to_ulong(), 0x81u);
  // The complement has to stay within eight bits: ~0x81 is 0x7e. Integer promotion would otherwise
  // set the higher bits as well.
  EXPECT_EQ((~g).to_ulong(), 0x7eu);
  // A uint8_t argument is taken as raw bits, while a color argument is a bit number:
  // fs(color::green) below adds 1 << 3, so 1 becomes 9.
  g &= fs(uint8_t{0x01});
  EXPECT_EQ(g.to_ulong(), 1u);
  g |= fs(color::green);
  EXPECT_EQ(g.to_ulong(), 9u);
  EXPECT_EQ(fs::toval(color::blue), 0x80);
}

enum class slot_id : uint16_t { a = 0, b = 1, c = 2 };

TEST(ArrayMap, IndexedByEnumAndChecked) {
  array_map<int, slot_id, 3> m{};
  m[slot_id::c] = 5;
  EXPECT_EQ(m.at(slot_id::c), 5);
  EXPECT_EQ(m.size(), 3u);
  vector_map<std::vector<int>, slot_id> vm;
  vm.resize(2);
  vm.reserve(4);
  vm[slot_id::b] = 9;
  EXPECT_EQ(vm.at(slot_id::b), 9);
  vector_map<bounded_vector<int, 4>, slot_id> bm;
  bm.resize(3);
  bm.reserve(4);
  bm[slot_id::c] = 1;
  EXPECT_EQ(bm.size(), 3u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check goes by size, not capacity: reserve(4) made room, but resize(2) left only positions
  // 0 and 1 valid, and c is 2.
  EXPECT_DEATH(vm.at(slot_id::c), "array_map.h.*index_position");
}

// drop_ref_n returns true when the drop takes the count to zero (2 - 2) and false while references
// remain (3 - 2). Dropping more than is held ends the process instead of going negative.
TEST(RefcntDeathTest, DropRefN) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<int> v{2};
  EXPECT_TRUE(tq::drop_ref_n(&v, 2));
  EXPECT_EQ(v.load(), 0);
  std::atomic<int64_t> w{3};
  EXPECT_FALSE(tq::drop_ref_n(&w, int64_t{2}));
  EXPECT_EQ(w.load(), 1);
  std::atomic<int> one{1};
  EXPECT_DEATH(tq::drop_ref_n(&one, 2),
               "refcnt->load\\(std::memory_order_relaxed\\) >= count.*|refcnt.h");
}

TEST(Refcnt, ConcurrentDropsFreeExactlyOnce) {
  constexpr int kThreads = 4, kEach = 10000;
  // The count starts at 4 * 10000, one reference for each drop, so exactly one call may report
  // zero. Were the decrement and the test for zero separate steps, two threads could both see zero
  // and free the object twice.
  tq::refcnt<unsigned> rc(kThreads * kEach);
  std::atomic<int> zero_seen{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (rc.drop()) zero_seen.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(zero_seen.load(), 1);
  EXPECT_EQ(rc.load(), 0u);
}

// The test object lives on the stack, so the last release adds to *freed where a real type would
// delete itself. A value of 1 at the end means one release to zero, neither missed nor repeated.
struct counted {
  tq::refcnt<int> rc{0};
  int* freed;
};
void intrusive_ptr_add_ref(counted* c) { c->rc.add(); }
void intrusive_ptr_release(counted* c) {
  if (c->rc.drop()) ++*c->freed;
}

TEST(IntrusivePtr, AdoptCloneCopyMoveDetach) {
  int freed = 0;
  counted obj{.rc = tq::refcnt<int>(1), .freed = &freed};
  {
    // adopt takes over the reference the object was created with, so the count stays 1; clone
    // below adds one of its own.
    tq::intrusive_ptr<counted> p(&obj, tq::ref_action::adopt);
    EXPECT_EQ(obj.rc.load(), 1);
    tq::intrusive_ptr<counted> q(&obj, tq::ref_action::clone);
    EXPECT_EQ(obj.rc.load(), 2);
    tq::intrusive_ptr<counted> c = q;
    EXPECT_EQ(obj.rc.load(), 3);
    tq::intrusive_ptr<counted> m = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(obj.rc.load(), 3);
    m.reset();
    EXPECT_EQ(obj.rc.load(), 2);
    // detach() empties q without dropping its reference, so the count stays 2 and the caller owes
    // the release made by hand below. Then only p holds the object, and the end of the scope frees
    // it.
    counted* raw = q.detach();
    EXPECT_EQ(raw, &obj);
    EXPECT_EQ(obj.rc.load(), 2);
    intrusive_ptr_release(raw);
    p = p;  // self-assignment keeps the reference
    EXPECT_EQ(obj.rc.load(), 1);
    EXPECT_EQ(p->freed, &freed);
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
}

TEST(SafeCounterDeathTest, WrapEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tq::safe_counter<uint32_t> c;
  ++c;
  ++c;
  --c;
  EXPECT_EQ(c.value(), 1u);
  tq::safe_counter<uint32_t> zero;
  EXPECT_DEATH(--zero, "val_ != 0.*|safeint");
  // The increment wraps to 0, so the check val_ != 0 can fail only after the step; for the
  // decrement of 0 above it has to come before.
  tq::safe_counter<uint32_t> max(UINT32_MAX);
  EXPECT_DEATH(++max, "safeint.h.*val_ != 0");
}

TEST(Locks, SpinlockAndAdaptiveMutexExclude) {
  tq::spinlock sl;
  tq::mutex mu;
  EXPECT_EQ(mu.native_handle()->__data.__kind, PTHREAD_MUTEX_ADAPTIVE_NP);
  // Plain longs, a guarded by the spinlock and b by the mutex. If either lock let two threads in,
  // lost increments could leave a total below 3 * 20000.
  long a = 0, b = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        {
          std::lock_guard g(sl);
          ++a;
        }
        std::lock_guard g(mu);
        ++b;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(a, 60000);
  EXPECT_EQ(b, 60000);
  EXPECT_TRUE(sl.try_lock());
  // The spinlock is not recursive: a second try fails even on the thread that holds it.
  EXPECT_FALSE(sl.try_lock());
  sl.unlock();
  std::condition_variable cv;  // a tq::mutex is a std::mutex
  std::unique_lock lk(mu);
  cv.notify_one();
}

TEST(AssertDeleterDeathTest, HeldHandleEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int owned = 0;
  {
    std::unique_ptr<int, tq::assert_deleter<int>> h(&owned);
    int* back = h.release();  // the hold is given back: nothing happens
    EXPECT_EQ(back, &owned);
  }
  // The handle is made and destroyed inside the lambda so that its deleter runs in the death
  // test's child. The lambda also keeps the comma of the template arguments out of the macro,
  // which would split on it.
  auto hold_and_drop = [&] { std::unique_ptr<int, tq::assert_deleter<int>> h(&owned); };
  EXPECT_DEATH(hold_and_drop(), "assert_deleter.h.*Assertion `0'");
  std::unique_ptr<int, tq::void_deleter<int>> raw(static_cast<int*>(::operator new(sizeof(int) * 4)));
}

// next_set searches upward from the bit after last, wraps at the end and considers last itself at
// the very end. With bits 2 and 5 set, 2 leads to 5 and 5 wraps to 2; a last beyond the size, such
// as 100, starts over from the bottom.
TEST(Bitops, NextSetOverBitset) {
  boost::dynamic_bitset<uint64_t> bs(8);
  bs.set(2);
  bs.set(5);
  struct Case {
    size_t last, want;
  };
  for (Case c : {Case{2, 5}, Case{5, 2}, Case{7, 2}, Case{0, 2}, Case{100, 2}})
    EXPECT_EQ(tq::bitops::next_set(bs, c.last), c.want) << c.last;
  // With no bit set the result is the size, here 8, which is no valid position; callers must check
  // for it. The empty bitset below gives 0 by the same rule.
  boost::dynamic_bitset<uint64_t> none(8);
  EXPECT_EQ(tq::bitops::next_set(none, 3), 8u);
  boost::dynamic_bitset<uint64_t> only(8);
  only.set(4);
  EXPECT_EQ(tq::bitops::next_set(only, 4), 4u);  // the served bit itself
  // Across 64-bit blocks.
  boost::dynamic_bitset<uint64_t> big(200);
  big.set(3);
  // Bit 130 is in the third 64-bit block and the second is empty, so the search must skip a whole
  // block. Starting from 63, the last bit of the first block, tests the step across the boundary.
  big.set(130);
  EXPECT_EQ(tq::bitops::next_set(big, 3), 130u);
  EXPECT_EQ(tq::bitops::next_set(big, 63), 130u);
  EXPECT_EQ(tq::bitops::next_set(big, 130), 3u);
  EXPECT_EQ(tq::bitops::next_set(boost::dynamic_bitset<uint64_t>(), 0), 0u);
}

TEST(BitopsDeathTest, NextSetOverWord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A last of 63 leaves no higher bits to look at, and shifting a 64-bit word by 64 would be
  // undefined, so this edge must wrap to bit 3 without such a shift.
  for (unsigned last : {0u, 2u, 3u, 4u, 63u}) EXPECT_EQ(tq::bitops::next_set(uint64_t{8}, last), 3u);
  uint64_t w = (1ull << 1) | (1ull << 40) | (1ull << 63);
  EXPECT_EQ(tq::bitops::next_set(w, 1), 40u);
  EXPECT_EQ(tq::bitops::next_set(w, 40), 63u);
  EXPECT_EQ(tq::bitops::next_set(w, 63), 1u);
  // Unlike the bitset form, the word form has no result for "none set": a zero word ends the
  // process, so callers must test for it first.
  EXPECT_DEATH(tq::bitops::next_set(uint64_t{0}, 3), "bitops.h.*`0'");
}

// Counts live objects so that leaks and double destruction show.
struct tracked {
  static inline int live = 0;
  int v;
  explicit tracked(int x = 0) : v(x) { ++live; }
  tracked(const tracked& o) : v(o.v) { ++live; }
  // A moved-from object still counts as live, since its destructor will run too. The -1 marks it,
  // so a container that hands out a moved-from element shows a wrong value.
  tracked(tracked&& o) noexcept : v(o.v) { o.v = -1; ++live; }
  tracked& operator=(const tracked&) = default;
  tracked& operator=(tracked&&) = default;
  ~tracked() { --live; }
};

TEST(BoundedVectorDeathTest, NeverPastN) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    bounded_vector<tracked, 3> v;
    v.emplace_back(1);
    v.push_back(tracked(2));
    // Growing adds a default-made element, hence v == 0 at the back and three live objects;
    // shrinking to 1 must destroy the other two at once.
    v.resize(3);
    EXPECT_EQ(tracked::live, 3);
    EXPECT_EQ(v.back().v, 0);
    v.resize(1);
    EXPECT_EQ(tracked::live, 1);
    bounded_vector<tracked, 3> c = v;
    bounded_vector<tracked, 3> m = std::move(c);
    EXPECT_EQ(m.at(0).v, 1);
    EXPECT_TRUE(c.empty());
    // One element in v and one in m: the move has to destroy the source's element as well as empty
    // c, or the count would be 3.
    EXPECT_EQ(tracked::live, 2);
    EXPECT_DEATH(v.at(1), "i < size_");
  }
  EXPECT_EQ(tracked::live, 0);
  bounded_vector<int, 3> full{1, 2, 3};
  EXPECT_DEATH(full.push_back(4), "bounded_vector.h.*size_ < N");
  std::vector<int> four{1, 2, 3, 4};
  // The extra parentheses keep the macro from splitting its argument at the comma in the template
  // arguments.
  EXPECT_DEATH((bounded_vector<int, 3>(four.begin(), four.end())), "size_ < N");
  EXPECT_DEATH(full.resize(4), "n <= N");
}

// The inline room must never be shared or left behind by a copy or a move.
TEST(PreallocVector, StaysOnOwnStorageAcrossCopyAndMove) {
  struct Case {
    int n;  // elements before the copy or move
  };
  // The sizes are empty, partly filled, exactly full and past the inline room of 4, so both kinds
  // of storage and the boundary between them are covered.
  for (Case c : {Case{0}, Case{3}, Case{4}, Case{9}}) {
    SCOPED_TRACE(c.n);
    {
      // The source is on the heap so that src.reset() below really frees its inline room; a copy
      // or move still pointing there would then read freed memory.
      auto src = std::make_unique<prealloc_vector<tracked, 4>>();
      EXPECT_EQ(src->capacity(), 4u);
      EXPECT_TRUE(src->is_inline());
      for (int i = 0; i < c.n; ++i) src->emplace_back(i);
      EXPECT_EQ(src->is_inline(), c.n <= 4);

      prealloc_vector<tracked, 4> copied(*src);
      prealloc_vector<tracked, 4> moved(std::move(*src));
      EXPECT_TRUE(src->empty());
      prealloc_vector<tracked, 4> assigned;
      assigned = moved;
      prealloc_vector<tracked, 4> move_assigned;
      // The target already holds an element, which the move assignment must destroy; a leak would
      // show in tracked::live at the end.
      move_assigned.emplace_back(77);
      move_assigned = std::move(assigned);
      src.reset();  // the source and its inline room are gone now

      for (auto* v : {&copied, &moved, &move_assigned}) {
        ASSERT_EQ(v->size(), static_cast<size_t>(c.n));
        EXPECT_EQ(v->is_inline(), c.n <= 4);
        const char* lo = reinterpret_cast<const char*>(v);
        const char* p = reinterpret_cast<const char*>(v->data());
        // Up to four elements, data() must point inside the vector object itself, which proves the
        // room is not borrowed from the source.
        if (c.n <= 4) {
          EXPECT_TRUE(p >= lo && p < lo + sizeof(*v)) << "room not its own";
        }
        for (int i = 0; i < c.n; ++i) EXPECT_EQ((*v)[i].v, i);
        // Writing through it must not touch freed memory (caught by ASan).
        v->emplace_back(100);
      }
      swap(copied, moved);
      EXPECT_EQ(copied.back().v, 100);
    }
    EXPECT_EQ(tracked::live, 0);
  }
}

TEST(PreallocVector, GrowsOnTheHeapPastN) {
  prealloc_vector<int, 2> v{1, 2};
  EXPECT_TRUE(v.is_inline());
  const int* inline_room = v.data();
  v.push_back(3);
  EXPECT_FALSE(v.is_inline());
  EXPECT_NE(v.data(), inline_room);
  // clear() drops the elements but keeps the heap buffer, so the next push does not return to the
  // inline room even though one element would fit there.
  v.clear();
  v.push_back(4);
  EXPECT_FALSE(v.is_inline());  // stays on the heap once there
  EXPECT_EQ(tq::cache_line_size, 64u);
}

}  // namespace
