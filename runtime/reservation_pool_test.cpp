#include "runtime/reservation_pool.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <random>
#include <thread>

#include "runtime/sm_test_util.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;

using safe_fifo = rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin>;
using unsafe_fifo = rm::pool<rm::LockPolicy::thread_unsafe, sched::fifo_io_origin>;
using safe_drr = rm::pool<rm::LockPolicy::thread_safe, sched::drr_io_origin>;
using pt_fifo = rm::pool<rm::LockPolicy::per_thread, sched::fifo_io_origin>;
using pt_dev = rm::pool<rm::LockPolicy::per_thread, sched::device_scheduler>;

// A started machine whose actions a test runs: run(f) delivers an event whose
// action calls f on the machine's own thread (acquire must come from there).
struct Mach {
  Recorder* m = new Recorder();
  rm::reservation res;
  std::function<void(Recorder&)> todo;
  Mach() {
    m->hook = [this](Recorder& r, sm::Event e, void*) {
      if (e == sm::retry && todo) {
        auto f = std::move(todo);
        todo = nullptr;
        f(r);
      }
    };
    m->run_start_event(sm::create, nullptr);
  }
  ~Mach() {
    drain();
    m->release();
  }
  void run(std::function<void(Recorder&)> f) {
    todo = std::move(f);
    m->send_event(sm::retry, nullptr);
    drain();
  }
  // Grant events received, each checked to carry this machine's token.
  int grants() const {
    int n = 0;
    for (auto& e : m->log)
      if (e.event == sm::buffers_allocated) {
        EXPECT_EQ(e.data, &res);
        ++n;
      }
    return n;
  }
};

class RmPool : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
  }
  void TearDown() override { drain(); }
};

// Scripted scenarios on three machines A, B, C of one pool of maximum 10.
enum OpKind { acq, rel, rel_all, try_ok, try_no, cancel, adjust };
struct Op {
  OpKind kind;
  int who;  // 0..2, unused by adjust
  uint64_t a = 0;
  uint64_t b = 0;
};
struct Scenario {
  const char* name;
  std::vector<Op> ops;
  uint64_t held[3];  // units in each token at the end
  int grants[3];     // grant events each machine received
  uint64_t allocated;
};

const Scenario kScenarios[] = {
    {"a waiter is never overtaken, even by a request that fits",
     {{acq, 0, 8}, {acq, 1, 5}, {acq, 2, 1}, {try_no, 2, 1}},
     {8, 0, 0},
     {1, 0, 0},
     8},
    {"a release serves the waiters in order",
     {{acq, 0, 8}, {acq, 1, 5}, {acq, 2, 1}, {rel, 0, 8}},
     {0, 5, 1},
     {1, 1, 1},
     6},
    {"a front waiter that does not fit stops smaller ones behind it",
     {{acq, 0, 8}, {acq, 1, 5}, {acq, 2, 1}, {rel, 0, 2}},
     {6, 0, 0},
     {1, 0, 0},
     6},
    {"a cancelled waiter is dropped only once it would fit, silently",
     {{acq, 0, 8}, {acq, 1, 5}, {acq, 2, 1}, {cancel, 1}, {rel, 0, 2}},
     {6, 0, 0},
     {1, 0, 0},
     6},
    {"a cancelled waiter that fits is dropped and the next one served",
     {{acq, 0, 8}, {acq, 1, 5}, {acq, 2, 1}, {cancel, 1}, {rel, 0, 8}},
     {0, 0, 1},
     {1, 0, 1},
     1},
    {"a maximum lowered below the allocated count grants nothing until room",
     {{acq, 0, 8}, {adjust, 0, 5, 0}, {acq, 1, 1}, {rel, 0, 3}},
     {5, 0, 0},
     {1, 0, 0},
     5},
    {"... and grants once allocated plus the request fits the new maximum",
     {{acq, 0, 8}, {adjust, 0, 5, 0}, {acq, 1, 1}, {rel, 0, 4}},
     {4, 1, 0},
     {1, 1, 0},
     5},
    {"a raised maximum serves waiters at once",
     {{acq, 0, 8}, {acq, 1, 5}, {adjust, 0, 20, 0}},
     {8, 5, 0},
     {1, 1, 0},
     13},
    {"adjust to the same maximum with nothing returned grants nothing",
     {{acq, 0, 8}, {acq, 1, 5}, {adjust, 0, 10, 0}},
     {8, 0, 0},
     {1, 0, 0},
     8},
    {"try_acquire takes exactly the maximum",
     {{try_ok, 0, 10}, {try_no, 1, 1}},
     {10, 0, 0},
     {0, 0, 0},
     10},
    {"try_acquire refuses a request larger than the maximum",
     {{try_no, 0, 11}},
     {0, 0, 0},
     {0, 0, 0},
     0},
    {"a request larger than the maximum is granted alone on an idle pool",
     {{acq, 0, 15}, {acq, 1, 1}},
     {15, 0, 0},
     {1, 0, 0},
     15},
    {"a queued oversized request is granted when everything came back, not before",
     {{acq, 0, 4}, {acq, 1, 15}, {acq, 2, 1}, {rel, 0, 3}},
     {1, 0, 0},
     {1, 0, 0},
     1},
    {"... and then the queue behind it moves on once it is returned",
     {{acq, 0, 4}, {acq, 1, 15}, {acq, 2, 1}, {rel, 0, 4}, {rel, 1, 15}},
     {0, 0, 1},
     {1, 1, 1},
     1},
    {"releasing an empty token does nothing",
     {{rel_all, 0}, {acq, 1, 10}},
     {0, 10, 0},
     {0, 1, 0},
     10},
};

template <class Pool>
void release_units(Pool& p, rm::reservation& r, uint64_t n) {
  p.release(r, n);
}

// An owner cancels a waiter it finds in the scheduler, under the pool's lock
// (the first-come-first-served scheduler shows its queue read-only).
template <class Pool>
void cancel_waiter(Pool& p, StateMachine* m) {
  std::lock_guard g(p.lock());
  for (auto& w : p.scheduler().queues())
    if (w.sm_ == m) const_cast<rm::detail::waiter&>(w).cancel();
}

template <class Pool>
void run_scenarios(std::function<Pool()> make) {
  for (const auto& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Pool p = make();
    Mach ms[3];
    for (const auto& op : s.ops) {
      Mach& m = ms[op.who];
      switch (op.kind) {
        case acq:
          m.run([&](Recorder& r) { p.acquire(op.a, m.res, r, sm::buffers_allocated, sched::user_io); });
          break;
        case rel:
          release_units(p, m.res, op.a);
          break;
        case rel_all:
          p.release(m.res);
          break;
        case try_ok:
          EXPECT_TRUE(p.try_acquire(op.a, m.res));
          break;
        case try_no:
          EXPECT_FALSE(p.try_acquire(op.a, m.res));
          break;
        case cancel:
          cancel_waiter(p, m.m);
          break;
        case adjust:
          p.adjust(op.a, op.b);
          break;
      }
      drain();
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ms[i].res.reserved(), s.held[i]) << "machine " << i;
      EXPECT_EQ(ms[i].grants(), s.grants[i]) << "machine " << i;
    }
    EXPECT_EQ(p.allocated(), s.allocated);
    // Give every unit back so that the tokens can go; waiters left queued
    // are cancelled first so that no late grant lands in a released token.
    for (auto& m : ms) cancel_waiter(p, m.m);
    for (auto& m : ms) p.release(m.res);
  }
}

TEST_F(RmPool, ThreadSafeScenarios) {
  run_scenarios<safe_fifo>([] { return safe_fifo(10, {}); });
}

TEST_F(RmPool, ThreadUnsafeScenarios) {
  run_scenarios<unsafe_fifo>([] { return unsafe_fifo(10, {}); });
}

// With a per-thread cap of 0 (10 x 0.2 over the thread ids is below 1) every
// take and return goes through the lock, and the pool behaves exactly as the
// thread-safe one.
TEST_F(RmPool, PerThreadWithZeroCapBehavesLikeThreadSafe) {
  ASSERT_EQ(pt_fifo(10, 0.2f, {}).max_per_thread(), 0u);
  run_scenarios<pt_fifo>([] { return pt_fifo(10, 0.2f, {}); });
}

TEST_F(RmPool, DrrPoolServesByOriginAndChargesTheUnits) {
  // resync weight 1, user_io weight 1: with both queued the round robin
  // alternates once each queue's credit is spent.
  safe_drr p(4, {{sched::resync, 1}, {sched::user_io, 1}});
  Mach hold, r1, r2, u1;
  hold.run([&](Recorder& r) { p.acquire(4, hold.res, r, sm::buffers_allocated, sched::user_io); });
  r1.run([&](Recorder& r) { p.acquire(2, r1.res, r, sm::buffers_allocated, sched::resync); });
  r2.run([&](Recorder& r) { p.acquire(2, r2.res, r, sm::buffers_allocated, sched::resync); });
  u1.run([&](Recorder& r) { p.acquire(2, u1.res, r, sm::buffers_allocated, sched::user_io); });
  EXPECT_EQ(hold.grants(), 1);
  EXPECT_EQ(r1.grants() + r2.grants() + u1.grants(), 0);
  p.release(hold.res);
  drain();
  // Four free units: two waiters of two are served, and no more.
  EXPECT_EQ(r1.grants() + r2.grants() + u1.grants(), 2);
  EXPECT_EQ(p.allocated(), 4u);
  for (Mach* m : {&r1, &r2, &u1}) p.release(m->res);
  drain();
  EXPECT_EQ(r1.grants() + r2.grants() + u1.grants(), 3);
  for (Mach* m : {&r1, &r2, &u1}) p.release(m->res);
  EXPECT_EQ(p.allocated(), 0u);
}

TEST_F(RmPool, DestroyingAPoolWithWaitersSendsNoEvent) {
  Mach a, b;
  {
    safe_fifo p(5, {});
    a.run([&](Recorder& r) { p.acquire(5, a.res, r, sm::buffers_allocated, sched::user_io); });
    b.run([&](Recorder& r) { p.acquire(1, b.res, r, sm::buffers_allocated, sched::user_io); });
    a.res.consume(5);  // the units now pay for something that outlives the pool
  }
  drain();
  EXPECT_EQ(a.grants(), 1);
  EXPECT_EQ(b.grants(), 0);
  EXPECT_EQ(b.res.reserved(), 0u);
}

TEST_F(RmPool, MovedPoolKeepsWaitersAndSourceIsEmpty) {
  Mach a, b;
  safe_fifo p(5, {});
  a.run([&](Recorder& r) { p.acquire(5, a.res, r, sm::buffers_allocated, sched::user_io); });
  b.run([&](Recorder& r) { p.acquire(2, b.res, r, sm::buffers_allocated, sched::user_io); });
  safe_fifo q(std::move(p));
  EXPECT_EQ(p.max_val(), 0u);
  EXPECT_EQ(p.allocated(), 0u);
  EXPECT_EQ(q.allocated(), 5u);
  q.release(a.res);
  drain();
  EXPECT_EQ(b.grants(), 1);
  q.release(b.res);
}

TEST(RmReservation, SplitMoveAndConsume) {
  rm::reservation a;
  a.create(10);
  rm::reservation empty(a, 0);
  EXPECT_EQ(empty.reserved(), 0u);
  rm::reservation b(a, 4);
  EXPECT_EQ(a.reserved(), 6u);
  EXPECT_EQ(b.reserved(), 4u);
  rm::reservation c(std::move(b));
  EXPECT_EQ(b.reserved(), 0u);
  EXPECT_EQ(c.reserved(), 4u);
  b = std::move(c);
  EXPECT_EQ(b.reserved(), 4u);
  b.consume(4);
  a.consume(6);
}

TEST(RmReservationDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> f;
    const char* msg;
  };
  const Case cases[] = {
      {"split of more than held",
       [] {
         rm::reservation a;
         a.create(1);
         rm::reservation b(a, 2);
       },
       "other.reserved_ >= val"},
      {"token destroyed holding units",
       [] {
         rm::reservation a;
         a.create(1);
       },
       "!reserved_"},
      {"move into a token that holds units",
       [] {
         rm::reservation a, b;
         a.create(1);
         b.create(1);
         a = std::move(b);
       },
       "!reserved_"},
      {"grant overflowing a token",
       [] {
         rm::reservation a;
         a.create(UINT64_MAX);
         a.create(1);
       },
       "reserved_ \\+ size >= reserved_"},
      {"release of more than the token holds",
       [] {
         safe_fifo p(10, {});
         rm::reservation a;
         (void)p.try_acquire(2, a);
         p.release(a, 3);
       },
       "res.reserved\\(\\) >= val"},
      {"release of units the pool never granted",
       [] {
         safe_fifo p(10, {});
         rm::reservation a;
         a.create(3);
         p.release(a, 3);
       },
       "allocated_ >= val"},
      {"adjust returning more than allocated",
       [] {
         safe_fifo p(10, {});
         p.adjust(10, 1);
       },
       "allocated_ >= released"},
      {"per-thread release of units never granted",
       [] {
         pt_fifo p(1000, 0.5f, {});
         p.release(5);
       },
       "c.reserved <= allocated_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.f(), c.msg);
  }
}

// ---- per-thread pool ----------------------------------------------------

uint64_t ids() { return tq::thread::max_id(); }

TEST_F(RmPool, PerThreadFirstTakeHalfFillsTheCache) {
  pt_fifo p(1000, 0.8f, {});
  const uint64_t cap = uint64_t(1000.f * 0.8f / float(ids()));
  EXPECT_EQ(p.max_per_thread(), cap);
  rm::reservation r;
  ASSERT_TRUE(p.try_acquire(10, r));
  const uint64_t share = std::min<uint64_t>((1000 - 10) / ids(), cap);
  EXPECT_EQ(p.allocated(), 10 + share / 2);
  EXPECT_EQ(p.allocated_unsafe(), 10u);
  p.release(r);
}

TEST_F(RmPool, PerThreadTryAcquireUsesTheWholeCacheAcquireNeedsMore) {
  pt_fifo p(1000, 0.8f, {});
  rm::reservation r;
  ASSERT_TRUE(p.try_acquire(10, r));
  const uint64_t cached = p.allocated() - 10;
  ASSERT_GT(cached, 1u);
  // Equal to the cache: try_acquire is served from it, without the lock.
  rm::reservation t;
  ASSERT_TRUE(p.try_acquire(cached, t));
  EXPECT_EQ(p.allocated(), 10 + cached);  // nothing moved in the shared count
  p.release(t);                           // back into the cache
  EXPECT_EQ(p.allocated(), 10 + cached);
  // acquire of exactly the cache takes the slow path: the cache goes back
  // and is refilled, so the shared count moves.
  Mach m;
  m.run([&](Recorder& rr) { p.acquire(cached, m.res, rr, sm::buffers_allocated, sched::user_io); });
  EXPECT_EQ(m.grants(), 1);
  const uint64_t refill = std::min<uint64_t>((1000 - 10 - cached) / ids(), p.max_per_thread()) / 2;
  EXPECT_EQ(p.allocated(), 10 + cached + refill);
  // One less than the cache: the fast path, no change.
  rm::reservation u;
  if (refill > 1) {
    Mach m2;
    m2.run([&](Recorder& rr) { p.acquire(refill - 1, m2.res, rr, sm::buffers_allocated, sched::user_io); });
    EXPECT_EQ(m2.grants(), 1);
    EXPECT_EQ(p.allocated(), 10 + cached + refill);
    p.release(m2.res);
  }
  p.release(m.res);
  p.release(r);
}

TEST_F(RmPool, PerThreadTryAcquireFromCacheWhileWaitersQueued) {
  pt_fifo p(1000, 0.8f, {});
  rm::reservation r;
  ASSERT_TRUE(p.try_acquire(10, r));
  const uint64_t cached = p.allocated() - 10;
  ASSERT_GT(cached, 0u);
  // On another thread (its own cache), one machine takes the rest of the
  // pool and a second one has to wait.
  Mach big, w;
  std::thread([&] {
    big.run([&](Recorder& rr) { p.acquire(p.available(), big.res, rr, sm::buffers_allocated, sched::user_io); });
    w.run([&](Recorder& rr) { p.acquire(500, w.res, rr, sm::buffers_allocated, sched::user_io); });
  }).join();
  ASSERT_EQ(big.grants(), 1);
  EXPECT_EQ(w.grants(), 0);
  // This thread's cache still serves, waiter or not.
  rm::reservation t;
  EXPECT_TRUE(p.try_acquire(cached, t));
  EXPECT_EQ(w.grants(), 0);
  p.release(t);  // waiters queued: goes through the lock, still not enough
  drain();
  EXPECT_EQ(w.grants(), 0);
  p.release(big.res);
  drain();
  EXPECT_EQ(w.grants(), 1);
  p.release(w.res);
  p.release(r);
}

// acquire keeps queue order as the thread-safe pool does: a request that
// this thread's cache could serve waits behind a larger one queued first
// (a node's credits: a small write issued after a large one must not be
// sent ahead of it); both are granted once units come back.
TEST_F(RmPool, PerThreadAcquireNeverOvertakesAQueuedWaiter) {
  pt_fifo p(1000, 0.8f, {});
  rm::reservation r;
  ASSERT_TRUE(p.try_acquire(10, r));
  const uint64_t cached = p.allocated() - 10;
  ASSERT_GT(cached, 1u);
  Mach big, first, second;
  std::thread([&] {
    big.run([&](Recorder& rr) { p.acquire(p.available(), big.res, rr, sm::buffers_allocated, sched::user_io); });
    first.run([&](Recorder& rr) { p.acquire(500, first.res, rr, sm::buffers_allocated, sched::user_io); });
  }).join();
  ASSERT_EQ(big.grants(), 1);
  ASSERT_EQ(first.grants(), 0);
  // This thread's cache holds enough, yet the request queues.
  second.run([&](Recorder& rr) { p.acquire(cached - 1, second.res, rr, sm::buffers_allocated, sched::user_io); });
  EXPECT_EQ(second.grants(), 0) << "granted ahead of an earlier waiter";
  EXPECT_EQ(first.grants(), 0);
  p.release(big.res);
  drain();
  EXPECT_EQ(first.grants(), 1);
  EXPECT_EQ(second.grants(), 1);
  p.release(second.res);
  p.release(first.res);
  p.release(r);
}

TEST_F(RmPool, PerThreadAdjustIsLazyUnlessItServesWaiters) {
  pt_fifo p(1000, 0.8f, {});
  rm::reservation r;
  ASSERT_TRUE(p.try_acquire(10, r));
  const uint64_t alloc = p.allocated();
  p.adjust(500, 0);
  EXPECT_EQ(p.max_val(), 1000u);  // pending
  EXPECT_EQ(p.available(), 1000 - alloc);
  p.release(r, 5);  // fits the cache: shared count and maximum untouched
  EXPECT_EQ(p.max_val(), 1000u);
  EXPECT_EQ(p.allocated(), alloc);
  rm::reservation big;
  EXPECT_TRUE(p.try_acquire(300, big));  // slow path: the new maximum applies
  EXPECT_EQ(p.max_val(), 500u);
  p.release(big);
  p.release(r);

  // Raised with waiters queued: served at once.
  pt_fifo q(10, 0.2f, {});
  Mach a, b;
  a.run([&](Recorder& rr) { q.acquire(8, a.res, rr, sm::buffers_allocated, sched::user_io); });
  b.run([&](Recorder& rr) { q.acquire(5, b.res, rr, sm::buffers_allocated, sched::user_io); });
  EXPECT_EQ(b.grants(), 0);
  q.adjust(20, 0);
  drain();
  EXPECT_EQ(b.grants(), 1);
  EXPECT_EQ(q.max_val(), 20u);
  q.release(a.res);
  q.release(b.res);
}

// A peer announcing a budget below what is allocated: the units a thread
// keeps in its cache are counted as allocated, so taking them would send
// past the new budget. Every cache goes through the lock at its next use and
// the new maximum applies; one above the allocation stays lazy (above).
TEST_F(RmPool, PerThreadMaximumBelowTheAllocationReachesTheCaches) {
  struct row {
    const char* name;
    bool machine;  // acquire from a machine, else try_acquire
  };
  for (const row& r : {row{"try_acquire", false}, row{"acquire", true}}) {
    SCOPED_TRACE(r.name);
    pt_fifo p(1000, 0.8f, {});
    rm::reservation a;
    ASSERT_TRUE(p.try_acquire(10, a));
    const uint64_t cached = p.allocated() - 10;
    ASSERT_GT(cached, 0u);
    p.adjust(5, 0);
    // The cache could serve one unit, but the pool is over its maximum.
    rm::reservation t;
    Mach m;
    if (r.machine) {
      m.run([&](Recorder& rr) { p.acquire(1, m.res, rr, sm::buffers_allocated, sched::user_io); });
      EXPECT_EQ(m.grants(), 0);
    } else {
      EXPECT_FALSE(p.try_acquire(1, t));
    }
    EXPECT_EQ(p.max_val(), 5u);
    EXPECT_EQ(p.allocated(), 10u) << "this thread's cache went back";
    // Units coming back make room again; the caches refill from what fits.
    p.release(a);
    drain();
    if (r.machine) {
      EXPECT_EQ(m.grants(), 1);
      p.release(m.res);
    } else {
      EXPECT_TRUE(p.try_acquire(1, t));
      p.release(t);
    }
    EXPECT_LE(p.allocated(), 5u);
    EXPECT_EQ(p.allocated_unsafe(), 0u);
  }
}

TEST_F(RmPool, PerThreadLoweredMaximumBelowAllocatedMeansNoRoom) {
  pt_fifo p(100, 0.0f, {});
  rm::reservation a, t;
  ASSERT_TRUE(p.try_acquire(90, a));
  p.adjust(50, 0);
  // Above the maximum: no room, never a wrapped huge one.
  EXPECT_FALSE(p.try_acquire(5, t));
  EXPECT_EQ(p.max_val(), 50u);
  EXPECT_EQ(p.available(), 0u);
  EXPECT_EQ(p.available_unsafe(), 0u);
  p.release(a, 45);
  EXPECT_TRUE(p.try_acquire(5, t));
  p.release(t);
  p.release(a);
  EXPECT_EQ(p.allocated(), 0u);
}

TEST_F(RmPool, PerThreadWakeUpAndAdjustCountsItsGrants) {
  pt_fifo p(10, 0.0f, {});
  Mach a, b, c, d;
  a.run([&](Recorder& rr) { p.acquire(8, a.res, rr, sm::buffers_allocated, sched::user_io); });
  b.run([&](Recorder& rr) { p.acquire(5, b.res, rr, sm::buffers_allocated, sched::user_io); });
  c.run([&](Recorder& rr) { p.acquire(20, c.res, rr, sm::buffers_allocated, sched::user_io); });
  d.run([&](Recorder& rr) { p.acquire(1, d.res, rr, sm::buffers_allocated, sched::user_io); });
  cancel_waiter(p, d.m);
  p.wake_up_and_adjust(7);
  drain();
  // Every waiter granted, fitting or not; the cancelled one silently.
  EXPECT_EQ(b.grants(), 1);
  EXPECT_EQ(c.grants(), 1);
  EXPECT_EQ(d.grants(), 0);
  EXPECT_EQ(p.allocated(), 33u);
  EXPECT_EQ(p.available(), 7u);  // exactly the new window is free
  EXPECT_EQ(p.max_val(), 40u);
  const auto st = p.stats();
  EXPECT_EQ(st.waits, 3u);
  EXPECT_EQ(st.wake_ups, 3u);  // the cancelled waiter counts
  // Everything back: the count returns to 0 without wrapping, and the whole
  // maximum can be taken again.
  for (Mach* m : {&a, &b, &c}) p.release(m->res);
  EXPECT_EQ(p.allocated(), 0u);
  EXPECT_EQ(p.available(), 40u);
  rm::reservation t;
  EXPECT_TRUE(p.try_acquire(40, t));
  EXPECT_FALSE(p.try_acquire(1, a.res));
  p.release(t);

  // Statistics stay with the pool object: a moved-into pool starts at 0.
  pt_fifo q(std::move(p));
  EXPECT_EQ(q.stats().waits, 0u);
  EXPECT_EQ(q.stats().wake_ups, 0u);
  EXPECT_EQ(q.max_val(), 40u);
  EXPECT_EQ(p.max_val(), 0u);
}

// Units that will not come back (held in a reservation here; in use, parked
// in another thread's cache or kept by a request that waits on something
// else) leave less room than a request needs. Bounded, it waits; unbounded,
// set before it comes or while it waits, it is granted over the maximum.
// Cleared, the maximum applies again; the units granted beyond it are
// counted and come back as any others.
TEST_F(RmPool, PerThreadUnboundedGrantsWhatTheRoomCannotHold) {
  enum when { never, before, while_waiting };
  struct row {
    const char* name;
    when set;
    int grants;
  };
  for (const row& r : {row{"bounded: the request waits", never, 0}, row{"unbounded first: granted at once", before, 1},
                       row{"unbounded while it waits: granted", while_waiting, 1}}) {
    SCOPED_TRACE(r.name);
    pt_fifo p(10, 0.0f, {});
    rm::reservation held;
    ASSERT_TRUE(p.try_acquire(6, held));
    if (r.set == before) p.set_unbounded(true);
    Mach big;
    big.run([&](Recorder& rr) { p.acquire(8, big.res, rr, sm::buffers_allocated, sched::user_io); });
    if (r.set == while_waiting) p.set_unbounded(true);
    drain();
    EXPECT_EQ(big.grants(), r.grants);
    EXPECT_EQ(p.allocated(), 6u + 8u * uint64_t(r.grants));
    if (r.set == never) {
      p.release(held);
      drain();
      EXPECT_EQ(big.grants(), 1) << "granted once units came back";
      p.release(big.res);
      EXPECT_EQ(p.allocated(), 0u);
      continue;
    }
    // Cleared while over the maximum: no room until units come back.
    p.set_unbounded(false);
    Mach next;
    next.run([&](Recorder& rr) { p.acquire(3, next.res, rr, sm::buffers_allocated, sched::user_io); });
    EXPECT_EQ(next.grants(), 0);
    p.release(big.res);
    drain();
    EXPECT_EQ(next.grants(), 1);
    p.release(next.res);
    p.release(held);
    EXPECT_EQ(p.allocated(), 0u);
    EXPECT_EQ(p.max_val(), 10u);
  }
}

TEST_F(RmPool, PerThreadDeviceQueuesTakeTheirParameters) {
  pt_dev p(4, 0.0f, {});
  Mach a, b;
  a.run([&](Recorder& rr) { p.acquire(4, a.res, rr, sm::buffers_allocated, sched::queue_parameters{7, 3}); });
  b.run([&](Recorder& rr) { p.acquire(1, b.res, rr, sm::buffers_allocated, sched::queue_parameters{9, 1}); });
  EXPECT_EQ(b.grants(), 0);
  p.release(a.res);
  drain();
  EXPECT_EQ(b.grants(), 1);
  p.release(b.res);
}

// Several threads take, consume and return units at random; at checkpoints
// where every thread is quiet, the units held by the threads plus the
// consumed ones not yet returned equal the count outside the caches, the
// caches hold the rest, and nothing exceeds the maximum.
TEST_F(RmPool, PerThreadConservesUnitsAcrossThreads) {
  constexpr int threads = 4;
  constexpr int rounds = 6;
  constexpr int steps = 3000;
  const uint64_t max = 2000;
  ASSERT_LE(uint64_t(threads + 1), ids());
  pt_fifo p(max, 0.4f, {});
  std::atomic<uint64_t> outstanding[threads] = {};
  std::atomic<int> failures{0};
  std::barrier sync(threads, [&]() noexcept {
    uint64_t sum = 0;
    for (auto& o : outstanding) sum += o.load();
    if (p.allocated_unsafe() != sum) failures.fetch_add(1);
    if (p.allocated() > max || sum > max) failures.fetch_add(1);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      std::vector<rm::reservation> held;
      uint64_t consumed = 0;
      for (int r = 0; r < rounds; ++r) {
        for (int s = 0; s < steps; ++s) {
          const int what = int(rng() % 4);
          if (what < 2 || held.empty()) {
            rm::reservation res;
            if (p.try_acquire(1 + rng() % 40, res)) held.push_back(std::move(res));
          } else if (what == 2) {
            rm::reservation& res = held.back();
            const uint64_t n = rng() % (res.reserved() + 1);
            res.consume(n);
            consumed += n;
            p.release(res);
            held.pop_back();
          } else {
            p.release(consumed);
            consumed = 0;
            p.release(held.front());
            held.erase(held.begin());
          }
        }
        uint64_t mine = consumed;
        for (auto& h : held) mine += h.reserved();
        outstanding[t].store(mine);
        sync.arrive_and_wait();
      }
      for (auto& h : held) p.release(h);
      p.release(consumed);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(p.allocated_unsafe(), 0u);
  EXPECT_LE(p.allocated(), max);
}

// Machines on worker threads acquire and return units in a loop; waiters are
// granted by returns made on other threads. Every round completes and all
// units come back.
template <class Pool>
void machines_cycle(Pool& p, uint64_t min_want) {
  sm::testing::worker_pool workers(3);
  constexpr int n = 8, cycles = 300;
  struct Cyc {
    Recorder* m;
    rm::reservation res;
    int done = 0;
  };
  std::vector<std::unique_ptr<Cyc>> cs;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Cyc>();
    c->m = new Recorder();
    Cyc* cp = c.get();
    const uint64_t want = min_want + i % 5;
    c->m->hook = [&p, cp, want](Recorder& r, sm::Event e, void*) {
      if (e == sm::buffers_allocated) {
        p.release(cp->res);
        if (++cp->done == cycles) return;
      }
      p.acquire(want, cp->res, r, sm::buffers_allocated, sched::user_io);
    };
    cs.push_back(std::move(c));
  }
  for (auto& c : cs) c->m->send_start_event(sm::create, nullptr);
  for (auto& c : cs) {
    // create + `cycles` grants.
    ASSERT_TRUE(c->m->wait_count(cycles + 1));
  }
  ASSERT_TRUE(sm::testing::wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));
  for (auto& c : cs) {
    EXPECT_EQ(c->done, cycles);
    EXPECT_EQ(c->m->overlaps.load(), 0);
    c->m->release();
  }
}

TEST_F(RmPool, ThreadSafeMachinesOnWorkers) {
  safe_fifo p(6, {});
  machines_cycle(p, 1);
  EXPECT_EQ(p.allocated(), 0u);
}

TEST_F(RmPool, PerThreadMachinesOnWorkers) {
  // Caches of one unit; every request is larger than a cache, so each
  // return takes the lock and reaches the waiters (a return that fits a
  // cache while a waiter is being queued would leave it for the next locked
  // step, which this bounded loop might never make).
  pt_fifo p(20, 0.8f, {});
  machines_cycle(p, p.max_per_thread() + 1);
  EXPECT_EQ(p.allocated_unsafe(), 0u);
}

}  // namespace
