#include "runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>

#include "runtime/blocking_guard.h"
#include "runtime/pool_test_util.h"
#include "runtime/tq_rcu.h"

namespace {

using tq::thread_pool;
using tq::testing_pool::gate;
using tq::testing_pool::pool_with_recorder;
using tq::testing_pool::wait_until;
using wt = thread_pool::work_type;

std::vector<wt> types_of(const std::vector<tq::testing_pool::recorder::entry>& log) {
  std::vector<wt> v;
  for (auto& e : log) v.push_back(e.t);
  return v;
}

// ---- which type a worker takes next ----------------------------------------

struct order_case {
  const char* name;
  std::vector<wt> added;
  std::vector<wt> want;
};

TEST(ThreadPoolNames, EachWorkerIsNamedByItsNumber) {
  pool_with_recorder p(3);
  const std::set<std::string> want{"worker-0", "worker-1", "worker-2"};
  std::set<std::string> names;
  // Each worker names itself as it starts. (A library thread a worker
  // starts, liburcu's among them, may carry its creator's name.)
  EXPECT_TRUE(wait_until([&] {
    names.clear();
    for (const auto& n : tq::testing::thread_names())
      if (n.rfind("worker-", 0) == 0) names.insert(n);
    return names == want;
  }));
  EXPECT_EQ(names, want);
}

TEST(ThreadPoolOrder, OneWorkerTakesTypesInPriorityNotBitOrder) {
  const order_case cases[] = {
      {"all",
       {thread_pool::new_requests, thread_pool::data_writeback_high, thread_pool::data_writeback_low,
        thread_pool::aio_pending, thread_pool::sm, thread_pool::log_writeback, thread_pool::sync,
        thread_pool::vud_callback},
       {thread_pool::sync, thread_pool::vud_callback, thread_pool::log_writeback, thread_pool::sm,
        thread_pool::aio_pending, thread_pool::data_writeback_low, thread_pool::data_writeback_high,
        thread_pool::new_requests}},
      {"engine events before new requests", {thread_pool::new_requests, thread_pool::sm},
       {thread_pool::sm, thread_pool::new_requests}},
      {"low writeback before high", {thread_pool::data_writeback_high, thread_pool::data_writeback_low},
       {thread_pool::data_writeback_low, thread_pool::data_writeback_high}},
      {"native-volume callbacks between sync and the log",
       {thread_pool::log_writeback, thread_pool::vud_callback, thread_pool::sync},
       {thread_pool::sync, thread_pool::vud_callback, thread_pool::log_writeback}},
      {"a type with two items is taken twice before the next type",
       {thread_pool::new_requests, thread_pool::aio_pending, thread_pool::aio_pending},
       {thread_pool::aio_pending, thread_pool::aio_pending, thread_pool::new_requests}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_with_recorder p(1);
    gate hold;
    // Keep the only worker busy while the items are queued.
    p.pool.schedule_high_priority_work([](void* g) { static_cast<gate*>(g)->wait(); }, &hold);
    ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
    for (wt t : c.added) p.rec.add(t);
    hold.open();
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == c.want.size(); }));
    EXPECT_EQ(types_of(p.rec.log()), c.want);
  }
}

TEST(ThreadPoolOrder, HighPriorityEntryGoesBeforeEveryOtherType) {
  pool_with_recorder p(1);
  gate hold;
  p.pool.schedule_high_priority_work([](void* g) { static_cast<gate*>(g)->wait(); }, &hold);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  p.rec.add(thread_pool::sync);
  p.rec.add(thread_pool::sm);
  std::atomic<size_t> taken_before_hp{99};
  // The one worker runs the entry before the two others, so the argument
  // outlives it here.
  std::pair<tq::testing_pool::recorder*, std::atomic<size_t>*> arg(&p.rec, &taken_before_hp);
  p.pool.schedule_high_priority_work([](void* r) {
    auto* rec = static_cast<std::pair<tq::testing_pool::recorder*, std::atomic<size_t>*>*>(r);
    rec->second->store(rec->first->taken());
  }, &arg);
  hold.open();
  ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 2; }));
  EXPECT_EQ(taken_before_hp.load(), 0u);
}

// ---- class limits and masks --------------------------------------------------

TEST(ThreadPoolMask, ClassLimitsTable) {
  using L = thread_pool::class_load;
  struct row {
    const char* name;
    uint64_t paused;
    L load;
    uint64_t want;
  } rows[] = {
      {"nothing at a limit", 0, {0, 0, 0, 0, 4, 4, 4, 4}, 0},
      {"cpu at limit", 0, {4, 0, 0, 0, 4, 4, 4, 4}, 0x112},
      {"io at limit masks both io classes", 0, {0, 2, 1, 1, 4, 2, 2, 2}, 0xEC},
      {"io high at limit", 0, {0, 1, 1, 0, 4, 4, 1, 4}, 0x6C},
      {"io low at limit", 0, {0, 1, 0, 1, 4, 4, 4, 1}, 0x80},
      {"everything at limit", 0, {4, 4, 4, 4, 4, 4, 4, 4}, 0x1FE},
      {"paused types kept", 0x102, {0, 0, 0, 0, 4, 4, 4, 4}, 0x102},
      {"paused and io full", 0x80, {0, 4, 0, 0, 4, 4, 4, 4}, 0xEC},
      {"zero limits", 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0x1FE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t m = thread_pool::calc_pending_mask(r.paused, r.load);
    EXPECT_EQ(m, r.want);
    // shutdown and native-volume callbacks are never held back by a class.
    EXPECT_EQ(m & ((1u << thread_pool::shutdown_work) | (1u << thread_pool::vud_callback)), 0u);
  }
}

TEST(ThreadPoolMask, WorkClassOfEachType) {
  const std::pair<wt, thread_pool::work_class> rows[] = {
      {thread_pool::shutdown_work, thread_pool::io_low},
      {thread_pool::high_priority, thread_pool::cpu},
      {thread_pool::sync, thread_pool::io_high},
      {thread_pool::log_writeback, thread_pool::io_high},
      {thread_pool::sm, thread_pool::cpu},
      {thread_pool::aio_pending, thread_pool::io_high},
      {thread_pool::data_writeback_high, thread_pool::io_high},
      {thread_pool::data_writeback_low, thread_pool::io_low},
      {thread_pool::new_requests, thread_pool::cpu},
      {thread_pool::vud_callback, thread_pool::io_low},
  };
  for (auto [t, c] : rows) EXPECT_EQ(thread_pool::work_class_from_type(t), c) << t;
}

// Counts how many workers are inside items at once.
struct concurrency {
  std::atomic<int> inside{0}, max_inside{0};
  void enter() {
    int n = inside.fetch_add(1) + 1;
    int m = max_inside.load();
    while (n > m && !max_inside.compare_exchange_weak(m, n)) {
    }
  }
  void leave() { inside.fetch_sub(1); }
};

TEST(ThreadPoolLimits, IoLimitKeepsAThirdWorkerAsleep) {
  thread_pool::options o = pool_with_recorder::opts(3);
  o.num_io_threads = 2;
  pool_with_recorder p(o);
  ASSERT_TRUE(p.all_idle());
  gate hold;
  concurrency c;
  p.rec.on_item = [&](wt) {
    c.enter();
    hold.wait();
    c.leave();
  };
  p.rec.add_and_wake(thread_pool::sync, 3);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 2; }));
  // The third worker finds only io work, at its limit, and sleeps again.
  ASSERT_TRUE(wait_until([&] { return std::popcount(p.pool.idle_mask()) == 1; }));
  EXPECT_EQ(c.inside.load(), 2);
  hold.open();
  ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 3; }));
  EXPECT_EQ(c.max_inside.load(), 2);
  // An item is counted before its on_item runs: the gate and counters
  // below the pool must outlive the last worker inside on_item.
  ASSERT_TRUE(p.all_idle());
}

TEST(ThreadPoolLimits, AdjustedLimitsApplyWithoutNewWorkers) {
  pool_with_recorder p(3);
  thread_pool::options o = pool_with_recorder::opts(50);  // the count does not change
  o.num_io_threads = 1;
  p.pool.adjust_limits(o);
  EXPECT_EQ(p.pool.num_workers(), 3);
  gate hold;
  concurrency c;
  p.rec.on_item = [&](wt) {
    c.enter();
    hold.wait();
    c.leave();
  };
  p.rec.add(thread_pool::sync, 3);
  p.pool.notify_all();  // every worker looks: only one may enter io
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  ASSERT_TRUE(wait_until([&] { return std::popcount(p.pool.idle_mask()) == 2; }));
  hold.open();
  ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 3; }));
  EXPECT_EQ(c.max_inside.load(), 1);
  // An item is counted before its on_item runs: the gate and counters
  // below the pool must outlive the last worker inside on_item.
  ASSERT_TRUE(p.all_idle());
}

// notify_all wakes every idle worker at once, and each may see room for the
// last place of a class: only one of them may take it.
TEST(ThreadPoolLimits, WorkersWokenTogetherNeverPassAClassLimit) {
  struct limit_case {
    const char* name;
    wt type;
    int thread_pool::options::*limit;
  };
  const limit_case cases[] = {
      {"io", thread_pool::sync, &thread_pool::options::num_io_threads},
      {"io high", thread_pool::log_writeback, &thread_pool::options::num_high_cos_threads},
      {"io low", thread_pool::data_writeback_low, &thread_pool::options::num_low_cos_threads},
      {"cpu", thread_pool::sm, &thread_pool::options::num_cpu_threads},
  };
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.name);
    thread_pool::options o = pool_with_recorder::opts(4);
    o.*lc.limit = 1;
    pool_with_recorder p(o);
    concurrency c;
    p.rec.on_item = [&](wt) {
      c.enter();
      std::this_thread::yield();
      c.leave();
    };
    constexpr int rounds = 200;
    for (int r = 1; r <= rounds; ++r) {
      p.rec.add(lc.type, 4);
      p.pool.notify_all();
      ASSERT_TRUE(wait_until([&] { return p.rec.taken() == static_cast<size_t>(4 * r); }));
    }
    EXPECT_EQ(c.max_inside.load(), 1);
    ASSERT_TRUE(p.all_idle());
  }
}

TEST(ThreadPoolLimits, NativeVolumeCallbacksRunWhileIoIsFull) {
  thread_pool::options o = pool_with_recorder::opts(2);
  o.num_io_threads = 1;
  pool_with_recorder p(o);
  gate hold;
  p.rec.on_item = [&](wt t) {
    if (t == thread_pool::sync) hold.wait();
  };
  p.rec.add_and_wake(thread_pool::sync);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  p.rec.add(thread_pool::vud_callback);
  p.rec.add(thread_pool::data_writeback_low);
  // The busy worker counts as the one the io class may use, so nobody is
  // woken for these; make the idle worker look anyway.
  p.pool.notify_all();
  // bit 9 is io_low but never class-masked: it runs beside the full io class,
  // while the low writeback waits for the io slot.
  ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 2; }));
  EXPECT_EQ(p.rec.log()[1].t, thread_pool::vud_callback);
  EXPECT_EQ(p.rec.queued(thread_pool::data_writeback_low), 1);
  hold.open();
  ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 3; }));
}

TEST(ThreadPoolLimits, ClassOptionsAreCappedByTheWorkerCount) {
  struct row {
    int num_threads, cpu, io, high, low;
    int want_workers;
  } rows[] = {{100, 0, 0, 0, 0, 64}, {0, 0, 0, 0, 0, 1}, {-3, 0, 0, 0, 0, 1}, {2, 5, 7, 9, 9, 2}};
  for (const auto& r : rows) {
    thread_pool::options o;
    o.num_threads = r.num_threads;
    o.num_cpu_threads = r.cpu;
    o.num_io_threads = r.io;
    o.num_high_cos_threads = r.high;
    o.num_low_cos_threads = r.low;
    pool_with_recorder p(o);
    EXPECT_EQ(p.pool.num_workers(), r.want_workers);
    ASSERT_TRUE(p.all_idle());
    // Limits at or above the worker count never hold a worker back: every
    // worker can be inside a cpu item at once.
    gate hold;
    p.rec.on_item = [&](wt) { hold.wait(); };
    p.rec.add_and_wake(thread_pool::sm, r.want_workers);
    EXPECT_TRUE(wait_until([&] { return hold.waiting() == r.want_workers; }));
    hold.open();
  }
}

// ---- waking ---------------------------------------------------------------

TEST(ThreadPoolWake, OnlyIdleWorkersAndNeverMoreThanNeeded) {
  pool_with_recorder p(4);
  ASSERT_TRUE(p.all_idle());
  gate hold;
  p.rec.on_item = [&](wt) { hold.wait(); };

  struct step {
    int add;            // sm items queued before the call
    long max_wakeups;
    uint64_t want_writes;  // eventfd writes made by the call
    int want_inside;    // workers inside items afterwards
  } steps[] = {
      {2, 10, 2, 2},  // two items: the two lowest idle workers
      {0, 10, 0, 2},  // nothing new: busy workers are not woken again
      {3, 1, 1, 3},   // capped by max_wakeups
      {0, 10, 0, 3},  // two items queued, three workers awake: enough
      {2, 10, 1, 4},  // four queued justify a fourth worker
      {5, 10, 0, 4},  // no idle worker left: no write at all
  };
  std::set<int> seen;
  for (const auto& s : steps) {
    const uint64_t before = p.pool.wakeup_writes();
    if (s.add) p.rec.add(thread_pool::sm, s.add);
    p.pool.wake_up_workers(s.max_wakeups);
    EXPECT_EQ(p.pool.wakeup_writes() - before, s.want_writes);
    ASSERT_TRUE(wait_until([&] { return hold.waiting() == s.want_inside; }));
  }
  const auto log = p.rec.log();
  ASSERT_GE(log.size(), 2u);
  // The first wake-up went to workers 0 and 1, the lowest idle ones.
  EXPECT_EQ((std::set<int>{log[0].worker, log[1].worker}), (std::set<int>{0, 1}));
  hold.open();
  ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 12; }));
  // An item is counted before its on_item runs: the gate and counters
  // below the pool must outlive the last worker inside on_item.
  ASSERT_TRUE(p.all_idle());
}

TEST(ThreadPoolWake, NoLostWakeUpsUnderManyProducers) {
  thread_pool::options o = pool_with_recorder::opts(3);
  o.num_cpu_threads = 2;
  pool_with_recorder p(o);
  constexpr int producers = 4, per_producer = 3000;
  const wt kinds[] = {thread_pool::sm, thread_pool::new_requests, thread_pool::sync,
                      thread_pool::data_writeback_low, thread_pool::vud_callback};
  std::vector<std::thread> threads;
  for (int i = 0; i < producers; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < per_producer; ++n) p.rec.add_and_wake(kinds[(n + i) % 5]);
    });
  }
  for (auto& t : threads) t.join();
  // Every item is taken although nobody wakes the workers again.
  EXPECT_TRUE(wait_until([&] { return p.rec.taken() == size_t{producers} * per_producer; }));
  ASSERT_TRUE(wait_until([&] { return p.all_idle(); }));
  for (auto c : {thread_pool::cpu, thread_pool::io_high, thread_pool::io_low})
    EXPECT_EQ(p.pool.items_pending(c), 0) << c;
}

TEST(ThreadPoolWake, BatchWakesOnceAtItsCloseOneWorkerPerFewItems) {
  struct batch_case {
    const char* name;
    int items;        // sm items queued in the batch, each with its own ask
    bool nested;      // asked inside an inner batch that closes first
    uint64_t want_writes;  // workers woken when the outer batch closes
  };
  constexpr int share = int(thread_pool::items_per_wakeup);
  static_assert(share >= 2, "the cases below need a share of two items or more");
  const batch_case cases[] = {
      {"one item", 1, false, 1},
      {"one worker's share", share, false, 1},
      {"a share and one, two workers", share + 1, false, 2},
      {"two shares and one, three workers", 2 * share + 1, false, 3},
      {"more than the idle workers", 7 * share + 2, false, 6},
      {"inner batch waits for the outer", share + 2, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_with_recorder p(6);
    ASSERT_TRUE(p.all_idle());
    gate hold;
    p.rec.on_item = [&](wt) { hold.wait(); };
    const uint64_t before = p.pool.wakeup_writes();
    {
      thread_pool::wake_batch outer;
      {
        std::optional<thread_pool::wake_batch> inner;
        if (c.nested) inner.emplace();
        for (int i = 0; i < c.items; ++i) p.rec.add_and_wake(thread_pool::sm);
      }
      EXPECT_EQ(p.pool.wakeup_writes(), before) << "nothing is woken while the batch is open";
      EXPECT_EQ(p.rec.taken(), 0u);
    }
    EXPECT_EQ(p.pool.wakeup_writes() - before, c.want_writes);
    ASSERT_TRUE(wait_until([&] { return hold.waiting() == int(c.want_writes); }));
    // The woken workers take every item in turn: none is left for a wake-up
    // that never comes.
    hold.open();
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == size_t(c.items); }));
    ASSERT_TRUE(p.all_idle());
    // Closed: the next ask wakes at once again.
    const uint64_t after = p.pool.wakeup_writes();
    p.rec.add_and_wake(thread_pool::sm);
    EXPECT_EQ(p.pool.wakeup_writes() - after, 1u);
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == size_t(c.items) + 1; }));
    ASSERT_TRUE(p.all_idle());
  }
}

TEST(ThreadPoolWake, WorkerItemHandsOverAtItsEndOrBeforeItBlocks) {
  struct item_case {
    const char* name;
    int handed;           // items the running item hands over
    bool blocks;          // then waits in a blocking call until released
    uint64_t want_writes; // workers woken by the hand-over
    int same_worker;      // the handed items run on the worker that made them:
                          // 1 all of them, -1 none, 0 either (a race)
  };
  constexpr int share = int(thread_pool::items_per_wakeup);
  const item_case cases[] = {
      {"one item: the worker takes it itself", 1, false, 0, 1},
      {"a share and one: two more workers at the end", share + 1, false, 2, 0},
      {"blocking: woken before the call", 2, true, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_with_recorder p(4);
    ASSERT_TRUE(p.all_idle());
    gate release;
    std::atomic<uint64_t> writes_inside{~uint64_t{0}};
    uint64_t before = 0;
    p.rec.on_item = [&](wt t) {
      if (t != thread_pool::sm) return;
      for (int i = 0; i < c.handed; ++i) p.rec.add_and_wake(thread_pool::new_requests);
      writes_inside = p.pool.wakeup_writes() - before;
      if (c.blocks) {
        tq::blocking_guard g;
        release.wait();
      }
    };
    before = p.pool.wakeup_writes();
    p.rec.add_and_wake(thread_pool::sm);
    if (c.blocks) {
      // The handed items run while their maker is still blocked (it leaves
      // the gate only once it opens).
      ASSERT_TRUE(wait_until([&] { return p.rec.taken() == size_t(1 + c.handed) && release.waiting() == 1; }));
      release.open();
    }
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == size_t(1 + c.handed); }));
    ASSERT_TRUE(p.all_idle());
    // The test's own wake-up of the first worker, then the hand-over's:
    // none while the item still ran.
    EXPECT_EQ(writes_inside.load(), 1u);
    EXPECT_EQ(p.pool.wakeup_writes() - before, 1 + c.want_writes);
    const auto log = p.rec.log();
    ASSERT_EQ(log.size(), size_t(1 + c.handed));
    int same = 0;
    for (const auto& e : log) same += e.worker == log[0].worker;
    if (c.same_worker == 1) {
      EXPECT_EQ(same, 1 + c.handed);
    }
    if (c.same_worker == -1) {
      EXPECT_EQ(same, 1);
    }
  }
}

TEST(ThreadPoolWake, WorkerInABlockingCallLeavesNewItemsToOthers) {
  // One worker runs an item that blocks (a sync, a pread) until released;
  // then one more item comes, with room to wake up to three workers.
  struct blocked_case {
    const char* name;
    wt blocked_type, new_type;
    int io_limit;             // 0: none below the worker count
    bool consume_after_item;  // the blocked item is still counted pending
    uint64_t want_writes;     // workers woken for the new item
  };
  const blocked_case cases[] = {
      {"the new item goes to a sleeping worker", thread_pool::sm, thread_pool::sm, 0, false, 1},
      {"the blocked item's own count wakes nobody more", thread_pool::sync, thread_pool::sm, 0, true, 1},
      {"a class place held by the blocked worker wakes nobody", thread_pool::sync,
       thread_pool::data_writeback_low, 1, false, 0},
      {"another class still has room", thread_pool::sync, thread_pool::sm, 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thread_pool::options o = pool_with_recorder::opts(3);
    o.num_io_threads = c.io_limit;
    pool_with_recorder p(o);
    p.rec.consume_after_item = c.consume_after_item;
    ASSERT_TRUE(p.all_idle());
    gate release;
    std::atomic<bool> first_taken{false};
    p.rec.on_item = [&](wt t) {
      // Only the first item blocks (the new one may be of its type).
      if (t != c.blocked_type || first_taken.exchange(true)) return;
      tq::blocking_guard g;
      release.wait();
    };
    p.rec.add_and_wake(c.blocked_type);
    ASSERT_TRUE(wait_until([&] { return release.waiting() == 1 && p.pool.blocked_workers() == 1; }));
    const uint64_t before = p.pool.wakeup_writes();
    p.rec.add(c.new_type);
    p.pool.wake_up_workers(3);
    EXPECT_EQ(p.pool.wakeup_writes() - before, c.want_writes);
    if (c.want_writes > 0) {
      // Taken while the first worker is still in its call.
      EXPECT_TRUE(wait_until([&] { return p.rec.taken() == 2; }));
      EXPECT_EQ(release.waiting(), 1);
    }
    release.open();
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == 2; }));
    ASSERT_TRUE(p.all_idle());
    EXPECT_EQ(p.pool.blocked_workers(), 0);
    for (auto cl : {thread_pool::cpu, thread_pool::io_high, thread_pool::io_low})
      EXPECT_EQ(p.pool.items_pending(cl), 0) << cl;
  }
}

TEST(ThreadPoolWake, BatchMakesAnotherPoolsWakeUpsAtOnce) {
  pool_with_recorder first(2), second(2);
  ASSERT_TRUE(first.all_idle());
  ASSERT_TRUE(second.all_idle());
  const uint64_t f0 = first.pool.wakeup_writes(), s0 = second.pool.wakeup_writes();
  {
    thread_pool::wake_batch batch;
    first.rec.add_and_wake(thread_pool::sm);
    second.rec.add_and_wake(thread_pool::sm);
    EXPECT_EQ(first.pool.wakeup_writes(), f0);
    EXPECT_EQ(second.pool.wakeup_writes() - s0, 1u);
  }
  EXPECT_EQ(first.pool.wakeup_writes() - f0, 1u);
  ASSERT_TRUE(wait_until([&] { return first.rec.taken() == 1 && second.rec.taken() == 1; }));
  ASSERT_TRUE(first.all_idle());
  ASSERT_TRUE(second.all_idle());
}

// Work put off to a batch's end runs once, outside every batch, when the
// outermost batch closes or before the thread blocks, whichever is first;
// with no batch open, or the places taken, the caller is told to do it.
TEST(ThreadPoolWake, DeferredWorkRunsAtTheBatchEndOrBeforeABlockingCall) {
  pool_with_recorder p(1);  // its start installs the blocking hooks
  struct run_log {
    std::vector<int> ran;
    std::vector<bool> again;  // whether it could defer again from inside
  };
  static run_log log;
  auto fn = [](void* ctx) {
    log.ran.push_back(int(reinterpret_cast<intptr_t>(ctx)));
    log.again.push_back(thread_pool::defer_to_batch_end([](void*) {}, nullptr));
  };
  auto ctx = [](int i) { return reinterpret_cast<void*>(intptr_t(i)); };
  enum shape { flat, nested, blocks };
  struct defer_case {
    const char* name;
    shape how;
    int deferred;     // calls of defer_to_batch_end inside the batch
    int ran_inside;   // how many ran before the batch closed
  };
  constexpr int places = thread_pool::max_batch_deferred;
  const defer_case cases[] = {
      {"one at the close", flat, 1, 0},
      {"in order at the close", flat, 3, 0},
      {"an inner batch's at the outer close", nested, 2, 0},
      {"before a blocking call, not again at the close", blocks, 2, 2},
      {"more than the places: the rest refused", flat, places + 2, 0},
  };
  EXPECT_FALSE(thread_pool::defer_to_batch_end(fn, ctx(0))) << "no batch open";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = {};
    int accepted = 0;
    size_t ran_inside = 0;
    {
      thread_pool::wake_batch outer;
      {
        std::optional<thread_pool::wake_batch> inner;
        if (c.how == nested) inner.emplace();
        for (int i = 0; i < c.deferred; ++i) accepted += thread_pool::defer_to_batch_end(fn, ctx(i));
      }
      if (c.how == blocks) {
        tq::blocking_guard g;
      }
      ran_inside = log.ran.size();
    }
    EXPECT_EQ(accepted, std::min(c.deferred, places));
    EXPECT_EQ(ran_inside, size_t(c.ran_inside));
    std::vector<int> want(static_cast<size_t>(accepted));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(log.ran, want) << "each ran once, in the order deferred";
    for (bool a : log.again) EXPECT_FALSE(a) << "ran outside every batch";
    // Closed: nothing is left to run at a later batch.
    log = {};
    { thread_pool::wake_batch later; }
    EXPECT_TRUE(log.ran.empty());
  }
}

// ---- pausing --------------------------------------------------------------

TEST(ThreadPoolPause, NestedPausesTable) {
  pool_with_recorder p(2);
  enum op { pw_low, pw_sync, rw, pd, rd };
  struct row {
    op o;
    uint64_t want;
  } rows[] = {
      {pw_low, 0x80}, {pw_low, 0x80},   // nested with the same mask
      {rw, 0x80},                       // one level left
      {pw_sync, 0x84}, {pd, 0x186},     // drivers and writeback are independent
      {rw, 0x186}, {rw, 0x102},         // depth 0 clears every writeback type
      {pd, 0x102}, {rd, 0x102}, {rd, 0},
  };
  for (const auto& r : rows) {
    switch (r.o) {
      case pw_low: p.pool.pause_writeback(thread_pool::writeback_low_mask()); break;
      case pw_sync: p.pool.pause_writeback(1u << thread_pool::sync); break;
      case rw: p.pool.resume_writeback(); break;
      case pd: p.pool.pause_drivers(); break;
      case rd: p.pool.resume_drivers(); break;
    }
    EXPECT_EQ(p.pool.paused_mask(), r.want);
  }
}

TEST(ThreadPoolPause, PausedWritebackWaitsUntilTheLastResume) {
  pool_with_recorder p(1);
  p.pool.pause_writeback(thread_pool::writeback_low_mask());
  p.pool.pause_writeback(thread_pool::writeback_low_mask());
  std::atomic<int> low_queued_at_request{-1};
  p.rec.on_item = [&](wt t) {
    if (t == thread_pool::new_requests) low_queued_at_request = p.rec.queued(thread_pool::data_writeback_low);
  };
  for (int round = 0; round < 2; ++round) {
    p.rec.add_and_wake(thread_pool::data_writeback_low);
    p.rec.add_and_wake(thread_pool::new_requests);
    // A request is taken only when no higher type is eligible: the paused
    // writeback was skipped, not forgotten.
    ASSERT_TRUE(wait_until([&] { return low_queued_at_request.load() >= 0; }));
    EXPECT_EQ(low_queued_at_request.exchange(-1), round + 1);
    if (round == 0) p.pool.resume_writeback();
  }
  p.pool.resume_writeback();
  ASSERT_TRUE(wait_until([&] { return p.rec.queued(thread_pool::data_writeback_low) == 0; }));
}

TEST(ThreadPoolPause, PauseWaitsForTheRunningItem) {
  pool_with_recorder p(2);
  gate hold;
  std::atomic<bool> item_done{false};
  p.rec.on_item = [&](wt) {
    hold.wait();
    item_done = true;
  };
  p.rec.add_and_wake(thread_pool::new_requests);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  std::atomic<bool> paused{false};
  std::thread t([&] {
    p.pool.pause_drivers();
    paused = true;
  });
  ASSERT_TRUE(wait_until([&] { return p.pool.paused_mask() == thread_pool::drivers_mask(); }));
  EXPECT_FALSE(paused.load());
  hold.open();
  t.join();
  EXPECT_TRUE(item_done.load());
  p.pool.resume_drivers();
}

TEST(ThreadPoolPauseDeathTest, UnbalancedResumeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pool_with_recorder p(1);
        p.pool.resume_writeback();
      },
      "writeback_paused_ > 0");
  EXPECT_DEATH(
      {
        pool_with_recorder p(1);
        p.pool.pause_drivers();
        p.pool.resume_drivers();
        p.pool.resume_drivers();
      },
      "drivers_paused_ > 0");
}

TEST(ThreadPoolDeathTest, ConsumingMoreThanAddedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pool_with_recorder p(1);
        p.pool.work_added(thread_pool::sync, 1);
        p.pool.work_consumed(thread_pool::sync, 2);
      },
      "items.load");
}

// ---- watchdog -------------------------------------------------------------

std::atomic<int> usr1_count{0};

struct watchdog_fixture : testing::Test {
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = [](int) { usr1_count.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
    usr1_count = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }
  struct sigaction old_ {};
};

using std::chrono::seconds;
using tp = tq::timer_list::time_point;
const tp t0 = tp{} + seconds(1000);

int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

using ThreadPoolWatchdog = watchdog_fixture;

TEST_F(ThreadPoolWatchdog, WarnsOnceReportsOnceAndShowsTheConfiguredExpiry) {
  thread_pool::options o = pool_with_recorder::opts(2);
  o.watchdog_expiry = seconds(7);
  pool_with_recorder p(o);
  gate hold;
  p.rec.on_item = [&](wt) { hold.wait(); };
  p.rec.add_and_wake(thread_pool::sm);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  const int stuck = p.rec.log()[0].worker, idle = 1 - stuck;

  testing::internal::CaptureStderr();
  struct scan {
    int at_s;
    int want_signals;
  } scans[] = {
      {0, 0},    // starts measuring
      {3, 0},    // not yet past half of 7 s
      {4, 1},    // past half: one warning
      {6, 1},    // warned already
      {8, 2},    // past the expiry: one report
      {30, 2},   // reported already
  };
  for (const auto& s : scans) {
    // The idle worker shows life after every kick and is never reported.
    ASSERT_TRUE(wait_until([&] { return p.pool.worker_shows_life(idle); }));
    p.pool.watchdog_run(t0 + seconds(s.at_s));
    ASSERT_TRUE(wait_until([&] { return usr1_count.load() == s.want_signals; })) << s.at_s;
  }
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string who = "watchdog_run: thread " + std::to_string(stuck);
  EXPECT_EQ(count_of(out, "level=WARN"), 1) << out;
  EXPECT_EQ(count_of(out, "level=ERROR"), 1) << out;
  EXPECT_EQ(count_of(out, who + " has not responded for 3 seconds"), 1) << out;
  EXPECT_EQ(count_of(out, who + " has not responded for 7 seconds"), 1) << out;
  EXPECT_EQ(count_of(out, "thread " + std::to_string(idle) + " "), 0) << out;

  // Once it finishes, the flags are cleared and a later stall warns again.
  hold.open();
  ASSERT_TRUE(wait_until([&] { return p.pool.worker_shows_life(stuck); }));
  gate hold2;
  p.rec.on_item = [&](wt) { hold2.wait(); };
  p.rec.add_and_wake(thread_pool::sm);
  ASSERT_TRUE(wait_until([&] { return hold2.waiting() == 1; }));
  const int stuck2 = p.rec.log()[1].worker;
  // Both workers show life before the scan that starts measuring: the idle
  // one may not have woken yet from the kick at 30 s, and measured from
  // there it would be reported as well.
  ASSERT_TRUE(wait_until([&] { return p.pool.worker_shows_life(stuck2); }));
  ASSERT_TRUE(wait_until([&] { return p.pool.worker_shows_life(1 - stuck2); }));
  p.pool.watchdog_run(t0 + seconds(40));
  ASSERT_TRUE(wait_until([&] { return p.pool.worker_shows_life(1 - stuck2); }));
  p.pool.watchdog_run(t0 + seconds(44));
  EXPECT_TRUE(wait_until([&] { return usr1_count.load() == 3; }));
  hold2.open();
}

TEST_F(ThreadPoolWatchdog, GuardedWorkerIsNeverReportedAndIsMeasuredAfresh) {
  thread_pool::options o = pool_with_recorder::opts(1);
  o.watchdog_expiry = seconds(10);
  pool_with_recorder p(o);
  gate in_guard, after_guard;
  std::atomic<int> online_in_item{-1}, online_in_guard{-1};
  p.rec.on_item = [&](wt) {
    online_in_item = tq::rcu::is_online();
    {
      thread_pool::watchdog_disable_guard g;
      online_in_guard = tq::rcu::is_online();
      in_guard.wait();
    }
    after_guard.wait();
  };
  p.rec.add_and_wake(thread_pool::sm);
  ASSERT_TRUE(wait_until([&] { return in_guard.waiting() == 1; }));
  EXPECT_EQ(online_in_item.load(), 1);
  EXPECT_EQ(online_in_guard.load(), 0);  // offline while blocked

  for (int s : {0, 6, 20, 100}) p.pool.watchdog_run(t0 + seconds(s));
  EXPECT_EQ(usr1_count.load(), 0);

  in_guard.open();
  ASSERT_TRUE(wait_until([&] { return after_guard.waiting() == 1; }));
  // Still inside the item, but the clock starts at the next scan.
  p.pool.watchdog_run(t0 + seconds(200));
  p.pool.watchdog_run(t0 + seconds(204));
  EXPECT_EQ(usr1_count.load(), 0);
  p.pool.watchdog_run(t0 + seconds(206));
  EXPECT_TRUE(wait_until([&] { return usr1_count.load() == 1; }));
  after_guard.open();
}

TEST_F(ThreadPoolWatchdog, DisabledWatchdogScansNothing) {
  thread_pool::options o = pool_with_recorder::opts(1);
  o.watchdog_expiry = seconds(0);
  pool_with_recorder p(o);
  gate hold;
  p.rec.on_item = [&](wt) { hold.wait(); };
  p.rec.add_and_wake(thread_pool::sm);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  EXPECT_FALSE(p.pool.global_watchdog_enabled());
  for (int s : {0, 100, 200}) p.pool.watchdog_run(t0 + seconds(s));
  EXPECT_EQ(usr1_count.load(), 0);
  hold.open();
}

TEST(ThreadPoolWatchdogDeathTest, AbortsPastTheExpiryWhenConfigured) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        signal(SIGUSR1, SIG_IGN);  // the stack dump is not under test here
        thread_pool::options o = pool_with_recorder::opts(1);
        o.watchdog_expiry = seconds(10);
        o.abort_on_watchdog_expiry = true;
        pool_with_recorder p(o);
        gate hold;
        p.rec.on_item = [&](wt) { hold.wait(); };
        p.rec.add_and_wake(thread_pool::sm);
        if (!wait_until([&] { return hold.waiting() == 1; })) _exit(3);
        p.pool.watchdog_run(t0);
        p.pool.watchdog_run(t0 + seconds(6));
        fprintf(stderr, "survived the warning\n");
        p.pool.watchdog_run(t0 + seconds(11));
        _exit(4);  // not reached
      },
      "survived the warning");
}

}  // namespace
