#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/spsc_queue.h"

namespace tq {

// White-box view of the counters and buffers, for the layout cases.
struct queue_test_access {
  template <class Q>
  static uint32_t head(const Q& q) { return q.head_; }
  template <class Q>
  static uint32_t tail(const Q& q) { return q.tail_; }
  template <class Q>
  static bool is_inline(const Q& q) { return q.is_inline(); }
  // Buffer slot of an element.
  template <class Q, class T>
  static ptrdiff_t slot_of(const Q& q, const T& e) { return &e - q.start_; }
  template <class Q>
  static void set_counters(Q& q, uint32_t v) {
    ASSERT_TRUE(q.empty());
    q.head_ = q.tail_ = v;
  }
};

struct spsc_queue_test_access {
  template <class Q>
  static bool tail_is_inline(const Q& q) { return q.tail_ == &q.room_.prealloc_node_; }
  template <class Q>
  static bool head_is_inline(const Q& q) { return q.head_ == &q.room_.prealloc_node_; }
  template <class Q>
  static size_t chain_length(const Q& q) {
    size_t n = 0;
    for (auto* p = q.head_; p != nullptr; p = p->next_.load()) ++n;
    return n;
  }
  template <class Q>
  static auto* head(Q& q) { return q.head_; }
};

}  // namespace tq

namespace {

using tq::queue_test_access;
using tq::spsc_queue_test_access;

// Counts live instances, so tests see every element destroyed exactly once.
struct tracked {
  static inline int live = 0;
  int v;
  explicit tracked(int x) : v(x) { ++live; }
  tracked(const tracked& o) : v(o.v) { ++live; }
  tracked(tracked&& o) noexcept : v(o.v) {
    o.v = -1;
    ++live;
  }
  tracked& operator=(const tracked&) = default;
  ~tracked() { --live; }
};

template <class Q>
std::vector<int> contents(const Q& q) {
  std::vector<int> out;
  for (const auto& e : q) out.push_back(e.v);
  return out;
}

TEST(Queue, InlineRoomGrowsToHeapInOrder) {
  {
    tq::queue<tracked, 4> q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.capacity(), 4u);
    for (int i = 0; i < 4; ++i) q.emplace_back(i);
    EXPECT_TRUE(q.full());
    EXPECT_TRUE(queue_test_access::is_inline(q));
    q.emplace_back(4);  // the fifth: heap of 8, elements at slots 0..4
    EXPECT_FALSE(queue_test_access::is_inline(q));
    EXPECT_EQ(q.capacity(), 8u);
    EXPECT_EQ(queue_test_access::head(q), 0u);
    EXPECT_EQ(queue_test_access::tail(q), 5u);
    int i = 0;
    for (const auto& e : q) {
      EXPECT_EQ(e.v, i);
      EXPECT_EQ(queue_test_access::slot_of(q, e), i);
      ++i;
    }
    EXPECT_EQ(tracked::live, 5);
    // The inline room is not used again, even once the queue drains.
    while (!q.empty()) q.pop_front();
    q.emplace_back(9);
    EXPECT_FALSE(queue_test_access::is_inline(q));
  }
  EXPECT_EQ(tracked::live, 0);
}

TEST(Queue, WithoutInlineRoomStartsAt16AndDoubles) {
  tq::queue<int, 0> q;
  EXPECT_EQ(q.capacity(), 16u);
  for (int i = 0; i < 16; ++i) q.push_back(i);
  EXPECT_EQ(q.capacity(), 16u);
  q.push_back(16);
  EXPECT_EQ(q.capacity(), 32u);
  for (int i = 17; i < 33; ++i) q.push_back(i);
  EXPECT_EQ(q.capacity(), 64u);
  for (int i = 0; i < 33; ++i, q.pop_front()) ASSERT_EQ(q.front(), i);
}

TEST(Queue, FrontPushOnFullQueueGrowsFirst) {
  tq::queue<tracked, 4> q;
  for (int i = 1; i <= 4; ++i) q.emplace_back(i);
  q.emplace_front(0);
  EXPECT_EQ(q.capacity(), 8u);
  EXPECT_EQ(contents(q), (std::vector<int>{0, 1, 2, 3, 4}));
  // Grown with the four at slots 0..3, then head stepped back onto slot 7.
  EXPECT_EQ(queue_test_access::head(q), 0xFFFFFFFFu);
  EXPECT_EQ(queue_test_access::slot_of(q, q.front()), 7);
  EXPECT_EQ(q.back().v, 4);
}

// Pushing an element of the queue itself while it grows copies the value
// before the element moves.
TEST(Queue, PushOfOwnElementSurvivesGrowth) {
  tq::queue<std::string, 2> q;
  q.push_back(std::string(40, 'a'));
  q.push_back(std::string(40, 'b'));
  q.push_back(q.front());
  q.emplace_front(q.back());
  std::vector<std::string> got(q.begin(), q.end());
  EXPECT_EQ(got, (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'a'),
                                           std::string(40, 'b'), std::string(40, 'a')}));
}

// Random pushes at both ends and pops, against std::deque, with the
// free-running counters started just below 2^32 so they wrap mid-run.
TEST(Queue, CountersWrapAroundWithoutHarm) {
  for (uint32_t start : {0u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x7FFFFFFEu}) {
    SCOPED_TRACE(start);
    tq::queue<tracked, 0> q;
    queue_test_access::set_counters(q, start);
    std::deque<int> model;
    std::mt19937 rng(start);
    for (int step = 0; step < 5000; ++step) {
      int op = rng() % 5;
      if (op <= 1) {
        q.emplace_back(step);
        model.push_back(step);
      } else if (op == 2) {
        q.emplace_front(step);
        model.push_front(step);
      } else if (!model.empty()) {
        ASSERT_EQ(q.front().v, model.front());
        ASSERT_EQ(q.back().v, model.back());
        q.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
    }
    EXPECT_EQ(contents(q), std::vector<int>(model.begin(), model.end()));
  }
  EXPECT_EQ(tracked::live, 0);
}

TEST(Queue, MoveLeavesSourceEmptyAndUsable) {
  tq::queue<tracked, 0> a;
  for (int i = 0; i < 20; ++i) a.emplace_back(i);
  tq::queue<tracked, 0> b(std::move(a));
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(b.capacity(), 32u);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from queue is specified as empty
  EXPECT_EQ(a.capacity(), 16u);
  EXPECT_EQ(queue_test_access::head(a), 0u);
  a.emplace_back(100);
  a.emplace_back(101);
  b = std::move(a);  // b's twenty elements are destroyed
  EXPECT_EQ(contents(b), (std::vector<int>{100, 101}));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(tracked::live, 2);
  a.emplace_back(5);
  EXPECT_EQ(a.front().v, 5);
}

// ---- spsc_queue, one thread

TEST(SpscQueue, InlineNodeIsReusedAsARing) {
  tq::spsc_queue<tracked, 4, 16> q;
  for (int i = 0; i < 4; ++i) q.emplace_back(i);
  EXPECT_EQ(q.front().v, 0);
  q.pop_front();
  q.pop_front();
  q.emplace_back(4);
  q.emplace_back(5);  // two freed slots: no new node
  EXPECT_TRUE(spsc_queue_test_access::tail_is_inline(q));
  EXPECT_EQ(spsc_queue_test_access::chain_length(q), 1u);
  std::vector<int> got;
  q.consume_all([&](tracked& e) { got.push_back(e.v); });
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_TRUE(q.empty());
}

TEST(SpscQueue, BurstPastInlineLinksHeapNode) {
  tq::spsc_queue<tracked, 4, 16> q;
  EXPECT_TRUE(q.empty());
  for (int i = 0; i < 5; ++i) q.emplace_back(i);
  EXPECT_FALSE(spsc_queue_test_access::tail_is_inline(q));
  EXPECT_EQ(spsc_queue_test_access::chain_length(q), 2u);
  // Drain the inline node: the head is empty but the linked node is not.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.front().v, i);
    q.pop_front();
  }
  EXPECT_TRUE(spsc_queue_test_access::head_is_inline(q));
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(q.front().v, 4);  // moves the head to the heap node
  EXPECT_FALSE(spsc_queue_test_access::head_is_inline(q));
  q.pop_front();
  // Drained head without a next node.
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.consume_one_move([](tracked&&) { ADD_FAILURE() << "called on empty queue"; }));
  EXPECT_EQ(tracked::live, 0);
}

TEST(SpscQueue, ConsumeAllDrainsEveryNodeInOrder) {
  {
    tq::spsc_queue<tracked, 4, 4> q;
    for (int i = 0; i < 20; ++i) q.emplace_back(i);
    EXPECT_EQ(spsc_queue_test_access::chain_length(q), 5u);
    std::vector<int> got;
    size_t n = q.consume_all([&](tracked& e) {
      got.push_back(e.v);
      EXPECT_EQ(tracked::live, 20 - static_cast<int>(got.size()) + 1);  // destroyed after f
    });
    EXPECT_EQ(n, 20u);
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(got, want);
    EXPECT_EQ(spsc_queue_test_access::chain_length(q), 1u);  // drained heap nodes released
    EXPECT_EQ(tracked::live, 0);
    EXPECT_TRUE(q.empty());
    // The last heap node is a ring too: refilling it allocates nothing new.
    for (int i = 0; i < 4; ++i) q.emplace_back(i);
    EXPECT_EQ(spsc_queue_test_access::chain_length(q), 1u);
  }
  EXPECT_EQ(tracked::live, 0);
}

TEST(SpscQueue, DestructorDestroysUnreadElementsOfEveryNode) {
  {
    tq::spsc_queue<tracked, 2, 2> q;
    for (int i = 0; i < 9; ++i) q.emplace_back(i);
    q.pop_front();
    q.pop_front();
    q.pop_front();
    EXPECT_EQ(tracked::live, 6);
  }
  EXPECT_EQ(tracked::live, 0);
}

TEST(SpscQueue, MoveOnlyElements) {
  tq::spsc_queue<std::unique_ptr<int>, 2, 4> q;
  for (int i = 0; i < 7; ++i) q.emplace_back(std::make_unique<int>(i));
  for (int i = 0; i < 7; ++i) {
    int got = -1;
    ASSERT_TRUE(q.consume_one_move([&](std::unique_ptr<int>&& p) { got = *p; }));
    EXPECT_EQ(got, i);
  }
  EXPECT_TRUE(q.empty());
}

void free_head_with_unread_elements() {
  tq::spsc_queue<int, 2, 2> q;
  for (int i = 0; i < 3; ++i) q.emplace_back(i);
  auto* h = spsc_queue_test_access::head(q);
  (void)q.free_head(h->next_.load());  // never returns
}

TEST(SpscQueueDeathTest, LeavingANodeWithUnreadElementsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(free_head_with_unread_elements(), "prev_head->write_ == prev_head->read_");
}

// ---- spsc_queue, two threads

// The consumer checks that values arrive in order and none is lost, using
// every consumer entry point; small nodes make the producer link and the
// consumer free nodes all the time. Bounded by count and by a deadline.
template <class Elem, class Make, class Value>
void run_two_thread_stress(uint64_t count, Make make, Value value) {
  tq::spsc_queue<Elem, 4, 8> q;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::thread producer([&] {
    for (uint64_t i = 0; i < count; ++i) q.emplace_back(make(i));
  });
  uint64_t expect = 0;
  bool in_order = true;
  unsigned round = 0;
  while (expect < count && std::chrono::steady_clock::now() < deadline) {
    switch (round++ % 3) {
      case 0:
        q.consume_all([&](Elem& e) { in_order &= value(e) == expect++; });
        break;
      case 1:
        for (int k = 0; k < 16 && q.consume_one_move([&](Elem&& e) { in_order &= value(e) == expect++; }); ++k) {
        }
        break;
      default:
        while (!q.empty()) {
          in_order &= value(q.front()) == expect++;
          q.pop_front();
        }
    }
    if (!in_order) break;
  }
  producer.join();
  EXPECT_TRUE(in_order) << "out of order near " << expect;
  EXPECT_EQ(expect, count);
  EXPECT_TRUE(q.empty());
}

TEST(SpscQueueStress, TwoThreadsKeepOrderAndCount) {
  run_two_thread_stress<uint64_t>(
      1'000'000, [](uint64_t i) { return i; }, [](uint64_t v) { return v; });
}

TEST(SpscQueueStress, TwoThreadsWithOwningElements) {
  run_two_thread_stress<std::unique_ptr<uint64_t>>(
      200'000, [](uint64_t i) { return std::make_unique<uint64_t>(i); },
      [](const std::unique_ptr<uint64_t>& p) { return *p; });
}

}  // namespace
