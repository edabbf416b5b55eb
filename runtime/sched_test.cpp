/*
 * Exercises the schedulers by pushing items with a known cost and id and checking the order in
 * which the ids come back. The fixed list is tested with scripted steps replayed by one loop,
 * which can also check a queue's exact credit between two pops. The keyed tests look inside the
 * list as well, at the current key and the number of queues, to follow slot moves and compaction.
 * The last test feeds random work to the two-level scheduler and works out the expected state from
 * the queues' contents after each step.
 */
#include "runtime/sched.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The schedulers ask an item only for cost(); id_ lets a test tell which item was served. The
// constructor order (cost, id) is the order in which emplace forwards its last two arguments.
struct Item {
  uint64_t cost_;
  int id_;
  Item(uint64_t cost, int id) : cost_(cost), id_(id) {}
  uint64_t cost() const { return cost_; }
};

using Fixed = sched::drr_io_origin<Item>;

// One step of a scripted scenario.
struct Op {
  enum Kind { push, pop, credit, front } kind;
  sched::io_origin origin;
  uint64_t value;  // cost for push, credit for credit
  int id;          // pushed id, or expected id for pop/front
};
Op Push(sched::io_origin o, uint64_t cost, int id) { return {Op::push, o, cost, id}; }
// The origin here is a filler that the runner does not read: the scheduler itself picks the queue
// to pop.
Op Pop(int id) { return {Op::pop, sched::resync, 0, id}; }
Op Front(int id) { return {Op::front, sched::resync, 0, id}; }
Op Credit(sched::io_origin o, uint64_t v) { return {Op::credit, o, v, 0}; }

// The ops must pop everything they push, because the runner expects an empty scheduler at the end.
struct Scenario {
  const char* name;
  std::vector<std::pair<sched::io_origin, uint8_t>> weights;
  std::vector<Op> ops;
};

TEST(DrrFixed, Scenarios) {
  using namespace sched;
  // Expected credits follow from integer division in the refill. With weights 1 and 100 and costs
  // 10 and 50, Pop(1) leaves resync at 0, so the refill starts at user_io with quantum 50: user_io
  // gets 50 and resync 50 * 1 / 100 = 0. After Pop(11) the refill starts at resync with quantum
  // 10: resync gets 10 and user_io 10 * 100 / 1 = 1000.
  const Scenario scenarios[] = {
      {"single queue never refills: credit is exactly the next head",
       {{user_io, 100}, {resync, 1}},
       {Push(user_io, 10, 1), Push(user_io, 20, 2), Push(user_io, 5, 3), Credit(user_io, 10), Pop(1),
        Credit(user_io, 20), Pop(2), Credit(user_io, 5), Pop(3), Credit(user_io, 0)}},
      {"weights 1:2 at cost 4096: refill at weight 1 gives 4096 and 8192, then 1:2",
       {{resync, 1}, {repl_add, 2}},
       {Push(resync, 4096, 1), Push(resync, 4096, 2), Push(resync, 4096, 3), Push(resync, 4096, 4),
        Push(repl_add, 4096, 11), Push(repl_add, 4096, 12), Push(repl_add, 4096, 13),
        Push(repl_add, 4096, 14), Push(repl_add, 4096, 15), Push(repl_add, 4096, 16), Pop(1),
        // refill started at repl_add: resync gets 4096 * 1 / 2
        Credit(resync, 2048), Credit(repl_add, 4096), Pop(11),
        // refill started at resync: 4096 more for it, 8192 for repl_add
        Credit(resync, 2048 + 4096), Credit(repl_add, 8192), Pop(2), Pop(12), Pop(13), Pop(3),
        Pop(14), Pop(15), Pop(4), Pop(16)}},
      {"refill at weight 100 with quantum 50 gives the weight-1 queue nothing",
       {{resync, 1}, {user_io, 100}},
       {Push(resync, 10, 1), Push(resync, 10, 2), Push(user_io, 50, 11), Push(user_io, 50, 12), Pop(1),
        Credit(resync, 0), Credit(user_io, 50), Pop(11), Credit(resync, 10), Credit(user_io, 1000),
        Pop(2), Pop(12)}},
      {"refill at weight 100 with quantum 250 gives the weight-1 queue 2",
       {{resync, 1}, {user_io, 100}},
       {Push(resync, 10, 1), Push(resync, 10, 2), Push(user_io, 250, 11), Push(user_io, 250, 12), Pop(1),
        Credit(resync, 2), Pop(11), Pop(2), Pop(12)}},
      {"a push never preempts the current queue, even with a cheaper item",
       {{resync, 1}, {user_io, 100}},
       {Push(user_io, 1000, 1), Push(user_io, 1000, 2), Push(resync, 1, 11), Front(1), Pop(1), Pop(11),
        Pop(2)}},
      {"a zero-cost head becomes valid in the next refill whatever its credit",
       {{resync, 1}, {user_io, 100}, {net_io, 100}},
       {Push(user_io, 40, 1), Push(user_io, 40, 2), Push(net_io, 40, 21), Push(resync, 0, 11), Pop(1),
        Credit(resync, 0), Pop(21), Pop(11), Pop(2)}},
      {"popping the last item drops leftover credit",
       {{resync, 1}, {user_io, 100}},
       {Push(resync, 1, 11), Push(resync, 1, 12), Push(user_io, 300, 1), Pop(11), Pop(1),
        Credit(user_io, 0), Pop(12), Push(user_io, 7, 2), Credit(user_io, 7), Pop(2)}},
      {"an origin left out of the weight list is served as weight 1",
       {{user_io, 100}},
       {Push(user_io, 100, 1), Push(user_io, 100, 2), Push(resync, 100, 11), Push(resync, 100, 12),
        Pop(1), Credit(resync, 100), Pop(11), Pop(2), Pop(12)}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Fixed s(sc.weights);
    for (size_t i = 0; i < sc.ops.size(); ++i) {
      const Op& op = sc.ops[i];
      SCOPED_TRACE("op " + std::to_string(i));
      switch (op.kind) {
        case Op::push:
          s.emplace(op.origin, op.value, op.id);
          break;
        case Op::pop:
          // Must be fatal: front() on an empty scheduler would end the whole process instead of
          // failing this scenario.
          ASSERT_FALSE(s.empty());
          EXPECT_EQ(s.front().id_, op.id);
          s.pop();
          break;
        case Op::front:
          EXPECT_EQ(s.front().id_, op.id);
          break;
        case Op::credit:
          // The array is indexed by the origin's enum value, so reordering io_origin moves the
          // queues too.
          EXPECT_EQ(s.queues()[op.origin].available_, op.value);
          break;
      }
    }
    EXPECT_TRUE(s.empty());
  }
}

TEST(DrrFixed, NoWeightListGivesEveryOriginWeightOne) {
  Fixed s;
  // Reads the stored field, not weight(), which would report 1 for a stored 0 as well.
  for (const auto& q : s.queues()) EXPECT_EQ(q.weight_, 1);
}

TEST(DrrFixedDeath, PoppingEmptyAndTooManyWeights) {
  // This style runs the test binary afresh for each death test instead of continuing in a forked
  // copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern matches the text of the assertion's condition, so renaming valid_queues_ breaks
  // this test.
  EXPECT_DEATH(
      {
        Fixed s;
        s.front();
      },
      "valid_queues_.any\\(\\)");
  using W = std::vector<std::pair<sched::io_origin, uint8_t>>;
  // Five entries exceed the four queues. The size is checked before the origins are looked at, so
  // repeating resync does not matter.
  EXPECT_DEATH(Fixed(W{{sched::resync, 1}, {sched::resync, 1}, {sched::resync, 1}, {sched::resync, 1},
                       {sched::resync, 1}}),
               "item_types.size\\(\\) <= max_queues");
}

TEST(Fifo, ServesInArrivalOrderIgnoringTag) {
  sched::fifo_io_origin<Item> f;
  f.emplace(sched::user_io, 100, 1);
  // push takes a finished item where emplace takes its constructor arguments; both append to the
  // same deque. The costs 100, 1 and 5 show that cost does not affect the order either.
  f.push(sched::resync, Item(1, 2));
  f.emplace(sched::user_io, 5, 3);
  for (int id : {1, 2, 3}) {
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.front().id_, id);
    f.pop();
  }
  EXPECT_TRUE(f.empty());
}

}  // namespace

#include "runtime/sched_keyed.h"

namespace {

using Keyed = sched::device_scheduler<Item>;
using TwoLevel = sched::io_origin_device_scheduler<Item>;

TEST(DrrKeyed, DisplacingTheCurrentQueueKeepsServingIt) {
  Keyed s;
  s.emplace(sched::queue_parameters{2, 1}, 4096, 1);
  s.emplace(sched::queue_parameters{2, 1}, 4096, 2);
  s.emplace(sched::queue_parameters{1, 1}, 4096, 11);
  // The first push made tag 2 current, and tag 1's push left it so because a valid queue already
  // existed.
  EXPECT_EQ(s.list().curr_key(), 2u);
  // 9 has its home in tag 1's slot and takes tag 2's slot (after the table
  // grew to 8 slots): tag 2's queue moves while it is current.
  s.emplace(sched::queue_parameters{9, 1}, 4096, 21);
  // curr_key() reads the key at the current slot, so a current index that had not followed the
  // move would give 9 here.
  EXPECT_EQ(s.list().curr_key(), 2u);
  EXPECT_EQ(s.front().id_, 1);
  std::vector<int> order;
  while (!s.empty()) {
    order.push_back(s.front().id_);
    s.pop();
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 1);
  auto pos = [&](int id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  // The order between different tags depends on their slots in the map, so beyond the first item
  // only the order within tag 2 is checked.
  EXPECT_LT(pos(1), pos(2));
}

TEST(DrrKeyed, WeightZeroIsServedAsOne) {
  Keyed s;
  s.emplace(sched::queue_parameters{1, 0}, 100, 1);
  s.emplace(sched::queue_parameters{1, 0}, 100, 2);
  s.emplace(sched::queue_parameters{2, 0}, 100, 11);
  s.emplace(sched::queue_parameters{2, 0}, 100, 12);
  std::vector<int> order;
  while (!s.empty()) {
    order.push_back(s.front().id_);
    s.pop();
  }
  // Tag 1 spends its 100 on item 1, then the refill gives both queues 100 * 1 / 1 = 100, so they
  // alternate.
  EXPECT_EQ(order, (std::vector<int>{1, 11, 2, 12}));
}

TEST(DrrKeyed, CompactionDropsQueuesIdleForAWholePeriod) {
  Keyed s;
  // Has to equal the list's compaction_period, or the push counts below miss the compactions.
  constexpr uint32_t period = 1u << 20;
  // Compaction runs inside the push, before the pop, so tag 7 holds an item at that moment and is
  // not marked idle.
  auto churn = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      s.emplace(sched::queue_parameters{7, 1}, 1, 0);
      s.pop();
    }
  };
  for (uint64_t tag : {100, 200}) {
    s.emplace(sched::queue_parameters{tag, 1}, 1, 0);
    s.pop();
  }
  EXPECT_EQ(s.list().num_queues(), 2u);
  // The two pushes above count too: 2 + (period - 2) reaches the period exactly.
  churn(period - 2);  // the period's last push compacts: both empty queues turn idle
  EXPECT_EQ(s.list().num_queues(), 3u);
  // A push clears the idle mark, so the next compaction only marks 200 again while it drops 100.
  // This push is the first of the second period, hence period - 1 below.
  s.emplace(sched::queue_parameters{200, 1}, 1, 0);  // 200 comes back in between
  s.pop();
  churn(period - 1);
  EXPECT_EQ(s.list().num_queues(), 2u);  // 100 gone; 200 and 7 stay
  EXPECT_NE(s.list().queues().find(200), s.list().queues().end());
  EXPECT_EQ(s.list().queues().find(100), s.list().queues().end());
  // A dropped queue is recreated by its next push.
  s.emplace(sched::queue_parameters{100, 1}, 5, 9);
  EXPECT_EQ(s.front().id_, 9);
  s.pop();
}

TEST(DrrProperty, RandomPushPopKeepsInvariantsAndPerQueueOrder) {
  // A fixed seed makes a failing run repeat exactly.
  std::mt19937_64 rng(20261214);
  const std::vector<std::pair<sched::io_origin, uint8_t>> weights = {
      {sched::resync, 1}, {sched::repl_add, 2}, {sched::user_io, 100}};  // net_io left at 0
  TwoLevel s(weights);
  std::map<std::pair<int, uint64_t>, int> last_served;  // (origin, volume) -> last id
  std::map<int, std::pair<int, uint64_t>> where;        // id -> (origin, volume)
  std::map<std::pair<int, uint64_t>, int> pending;
  int next_id = 0, served = 0;
  // A failed ASSERT returns only from this lambda, so callers must test HasFatalFailure() to stop.
  auto check = [&] {
    size_t waiting = 0;
    for (uint32_t o = 0; o < 4; ++o) {
      auto& q = s.queues()[o];
      const bool has = !q.items_.empty();
      ASSERT_EQ(s.list().waiting(o), has) << o;
      if (!has) {
        ASSERT_EQ(q.available_, 0u) << o;
      }
      waiting += has;
      auto& inner = q.items_.list();
      bool inner_any = false;
      for (auto it = inner.queues().begin(); it != inner.queues().end(); ++it) {
        const size_t slot = inner.queues().index(it);
        const bool ihas = !it->value.items_.empty();
        ASSERT_EQ(inner.waiting(slot), ihas);
        if (!ihas) {
          ASSERT_EQ(it->value.available_, 0u);
        }
        // One direction only: a queue may wait without being valid while its credit is short of
        // its head's cost.
        if (inner.valid(slot)) {
          ASSERT_TRUE(ihas);
        }
        inner_any |= ihas;
      }
      if (inner_any) {
        ASSERT_TRUE(inner.valid(inner.curr_queue()));
        auto& cq = inner.queues().iterator_at(inner.curr_queue())->value;
        ASSERT_GE(cq.available_, cq.items_.front().cost());
      }
    }
    ASSERT_EQ(s.empty(), waiting == 0);
    if (waiting) {
      const uint32_t c = s.list().curr_queue();
      ASSERT_TRUE(s.list().valid(c));
      // The outer head is the item the inner scheduler would serve next. An inner push does not
      // change that item, so credit already granted still covers it.
      ASSERT_GE(s.queues()[c].available_, s.queues()[c].items_.front().cost());
    }
  };
  // At most 40000 pushes stay far below the 2^20 of a compaction period, so no inner queue is
  // dropped here.
  for (int step = 0; step < 40000; ++step) {
    const bool push = s.empty() || (rng() % 100) < 55;
    if (push) {
      const int o = int(rng() % 4);
      const uint64_t vol = rng() % 6;
      const uint64_t cost = (rng() % 8 == 0) ? 0 : 1 + rng() % 20000;
      // Only the first push of a volume within an origin sets its weight; later values are
      // ignored.
      const uint8_t w = uint8_t(rng() % 3);  // includes 0
      s.emplace(sched::io_origin(o), sched::queue_parameters{vol, w}, cost, next_id);
      where[next_id] = {o, vol};
      ++pending[{o, vol}];
      ++next_id;
    } else {
      const int id = s.front().id_;
      s.pop();
      auto key = where.at(id);
      auto it = last_served.find(key);
      if (it != last_served.end()) {
        // Ids are handed out in push order, so within one volume queue they must rise; between
        // queues no order is promised.
        ASSERT_LT(it->second, id) << "FIFO within one volume queue";
      }
      last_served[key] = id;
      --pending[key];
      ++served;
    }
    check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Draining takes every queue through its change to empty, where the waiting bit and the credit
  // must both be cleared.
  while (!s.empty()) {
    s.pop();
    ++served;
    check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(served, next_id);
}

}  // namespace
