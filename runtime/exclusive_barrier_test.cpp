/*
 * Runs both barrier classes through the same scripted steps, then tests the per-thread one alone
 * for refused tries, holders that change threads, and load. Scripts drive Recorder machines, whose
 * logs show which queued requests were let in; an instance array mirrors who is inside and is
 * compared with a bit mask after each step. Events have to be drained before a result is read,
 * because the barriers only send them. The death tests check the assertions, and the stress test
 * uses counters to catch shared and exclusive holders overlapping.
 */
#include "runtime/exclusive_barrier.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "runtime/sm_test_util.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;

// Scripted runs over machines m0..m4; after every step the set of machines
// inside (a bit mask) is compared.
enum OpKind { shared, exclusive, nested, leave, withdraw, leave_to_free };
struct Op {
  OpKind kind;
  int m;
  unsigned inside;  // machines inside after the step
  // Read only for nested steps; the other kinds leave it at 0.
  int from = 0;     // holder of a nested entry
};
struct Case {
  const char* name;
  std::vector<Op> ops;
  bool exclusive_waiters;  // at the end
};

// In the nested script m0 and m2 make two shared holders, so m0 leaving gives 0b100 and m1 gets in
// only after m2 leaves, giving 0b10.
const Case kCases[] = {
    {"an exclusive request waits for every shared holder",
     {{shared, 0, 0b1}, {shared, 1, 0b11}, {exclusive, 2, 0b11}, {leave, 0, 0b10}, {leave, 1, 0b100}},
     true},
    {"a shared request behind a queued exclusive one waits, though the barrier is held shared",
     {{shared, 0, 0b1}, {exclusive, 1, 0b1}, {shared, 2, 0b1}, {leave, 0, 0b10}, {leave, 1, 0b100}},
     false},
    {"an exclusive holder leaving lets in the shared group up to the next exclusive",
     {{exclusive, 0, 0b1},
      {shared, 1, 0b1},
      {shared, 2, 0b1},
      {exclusive, 3, 0b1},
      {shared, 4, 0b1},
      {leave, 0, 0b110},
      {leave, 1, 0b100},
      {leave, 2, 0b1000},
      {leave, 3, 0b10000}},
     false},
    {"a withdrawn exclusive request lets the shared ones behind it in",
     {{shared, 0, 0b1}, {exclusive, 1, 0b1}, {shared, 2, 0b1}, {withdraw, 1, 0b101}},
     false},
    {"after an exclusive holder leaves, shared entries keep the count of exclusive requests at 0",
     {{exclusive, 0, 0b1}, {leave, 0, 0}, {shared, 1, 0b10}, {leave, 1, 0}, {shared, 2, 0b100}},
     false},
    {"a nested entry made while an exclusive request waits is waited for",
     {{shared, 0, 0b1}, {exclusive, 1, 0b1}, {nested, 2, 0b101, 0}, {leave, 0, 0b100}, {leave, 2, 0b10}},
     true},
    {"the only exclusive request withdrawing before the last holder leaves: the barrier ends free",
     {{shared, 0, 0b1}, {exclusive, 1, 0b1}, {withdraw, 1, 0b1}, {leave_to_free, 0, 0}},
     false},
};

template <class B>
void run_cases() {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    B b;
    typename B::acquired_instance held[5];
    Recorder* m[5];
    // How many log entries of each machine collect has already handled, so an admission is not
    // taken twice.
    size_t seen[5] = {};
    for (auto*& r : m) {
      r = new Recorder();
      r->run_start_event(sm::create, nullptr);
    }
    // A machine let in from the queue makes its instance from the event.
    auto collect = [&] {
      drain();
      for (int i = 0; i < 5; ++i)
        for (; seen[i] < m[i]->log.size(); ++seen[i]) {
          auto& e = m[i]->log[seen[i]];
          if (e.event != sm::barrier_acquired) continue;
          EXPECT_EQ(e.data, &b);
          // Checked before the reset, which on a full instance would run the deleter.
          EXPECT_FALSE(held[i]) << "machine " << i << " let in twice";
          // The barrier counted the machine when it sent the event, so wrapping the pointer adds
          // no entry.
          held[i].reset(static_cast<B*>(e.data));
        }
    };
    collect();
    int step = 0;
    for (const auto& op : c.ops) {
      ++step;
      switch (op.kind) {
        case shared:
          // Empty if the request was queued; collect fills it once the event arrives.
          held[op.m] = b.enter(*m[op.m], sm::barrier_acquired);
          break;
        case exclusive:
          held[op.m] = b.enter_exclusive(*m[op.m], sm::barrier_acquired);
          break;
        case nested:
          b.enter(held[op.from]);
          // The nested enter only raises the count and returns nothing, so the second holder's
          // instance is made by hand.
          held[op.m].reset(&b);
          break;
        case leave:
        case leave_to_free:
          b.leave(held[op.m]);
          break;
        case withdraw:
          EXPECT_TRUE(b.exit_wait(*m[op.m]));
          // The first call cleared the entry, so a second finds nothing to withdraw.
          EXPECT_FALSE(b.exit_wait(*m[op.m]));
          break;
      }
      collect();
      unsigned inside = 0;
      for (int i = 0; i < 5; ++i)
        if (held[i]) inside |= 1u << i;
      EXPECT_EQ(inside, op.inside) << "after step " << step;
      if (op.kind == leave_to_free) {
        // The mask shows only the instances held here. This try succeeds only if the barrier's own
        // counts are back to zero too, so it catches a withdrawn request that is still counted.
        auto x = b.try_enter_exclusive();
        EXPECT_TRUE(x) << "the barrier should be free";
        if (x) b.leave(x);
      }
    }
    // An exclusive machine inside counts as well, so the first script ends with true although its
    // queue is empty.
    EXPECT_EQ(b.has_exclusive_waiters(), c.exclusive_waiters);
    // Drain the barrier: leave in turn until nobody is inside or queued.
    for (int round = 0; round < 10; ++round) {
      // Each round empties the barrier and collect picks up whoever that let in. Five machines
      // need at most five rounds, so ten leave room.
      for (auto& h : held)
        if (h) b.leave(h);
      collect();
    }
    for (auto& h : held) EXPECT_FALSE(h);
    EXPECT_FALSE(b.has_exclusive_waiters());
    for (auto* r : m) r->release();
  }
}

class ExclusiveBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
  }
  void TearDown() override { drain(); }
};

TEST_F(ExclusiveBarrier, Serialised) { run_cases<exclusive_barrier>(); }
TEST_F(ExclusiveBarrier, PerThread) { run_cases<exclusive_barrier_per_thread>(); }

TEST_F(ExclusiveBarrier, TryFormsNeverQueue) {
  exclusive_barrier_per_thread b;
  auto s = b.try_enter();
  ASSERT_TRUE(s);
  // The refused try has still folded the slot: the holder now sits in shared_count_, and the leave
  // below takes its slot to -1. The next try sums both to 0 and gets in.
  EXPECT_FALSE(b.try_enter_exclusive());
  EXPECT_FALSE(b.has_exclusive_waiters());  // the refused try took its count back
  EXPECT_EQ(b.count_unsafe(), 1);
  b.leave(s);
  auto x = b.try_enter_exclusive();
  ASSERT_TRUE(x);
  EXPECT_FALSE(b.try_enter());
  EXPECT_EQ(b.count_unsafe(), 1);
  b.leave(x);
  EXPECT_EQ(b.count_unsafe(), 0);
  EXPECT_FALSE(b.has_exclusive_waiters());
}

TEST_F(ExclusiveBarrier, SharedHoldersOnSeveralThreadsThenExclusive) {
  exclusive_barrier_per_thread b;
  constexpr int n = 3;
  exclusive_barrier_per_thread::acquired_instance h[n];
  // Joined at once, so the entries are made one after another and h needs no lock.
  for (int i = 0; i < n; ++i) std::thread([&, i] { h[i] = b.try_enter(); }).join();
  for (auto& x : h) ASSERT_TRUE(x);
  auto* m = new Recorder();
  m->run_start_event(sm::create, nullptr);
  EXPECT_FALSE(b.enter_exclusive(*m, sm::barrier_acquired));
  // The queued exclusive request is not a holder and does not add to the 3.
  EXPECT_EQ(b.count_unsafe(), n);
  // Left on other threads than they entered on.
  for (int i = 0; i < n; ++i) {
    // Leaves h[1], h[2], then h[0]. With an exclusive request waiting, each takes one from
    // shared_count_, 3 to 2 to 1 to 0, and only the last wakes the machine. Its log then has two
    // entries, the create event and the admission.
    std::thread([&, i] { b.leave(h[(i + 1) % n]); }).join();
    drain();
    EXPECT_EQ(m->log.size(), i == n - 1 ? 2u : 1u) << "after leave " << i;
  }
  // The machine was let in by event but made no instance of its own, so the test makes the one
  // that leave needs.
  exclusive_barrier_per_thread::acquired_instance x(&b);
  EXPECT_EQ(b.count_unsafe(), 1);
  b.leave(x);
  m->release();
}

TEST(ExclusiveBarrierDeathTest, Misuse) {
  // Runs each death statement in a freshly started process, as forking one that already has
  // threads is risky.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The instance was made without any entry, so count_ is 0 when leave checks it.
  EXPECT_DEATH(
      {
        exclusive_barrier b;
        exclusive_barrier::acquired_instance a(&b);
        b.leave(a);
      },
      "i == this && count_");
  // A nested entry needs a shared holder; from an exclusive one it would put a second machine
  // inside.
  EXPECT_DEATH(
      {
        exclusive_barrier b;
        auto x = b.try_enter_exclusive();
        b.enter(x);
      },
      "owned_exclusive_");
}

// Threads take shared entries while a machine on the workers keeps asking
// for exclusive entry; shared and exclusive holders are never inside at once
// and every exclusive request is let in exactly once.
TEST(ExclusiveBarrierStress, SharedThreadsAndExclusiveMachine) {
  sm::testing::worker_pool workers(2);
  exclusive_barrier_per_thread b;
  constexpr int threads = 3, rounds = 200;
  std::atomic<int> shared_inside{0}, excl_inside{0}, violations{0}, granted{0};
  std::atomic<bool> done{false};
  auto* m = new Recorder();
  m->hook = [&](Recorder& r, sm::Event e, void* d) {
    exclusive_barrier_per_thread::acquired_instance x;
    if (e == sm::barrier_acquired) {
      x.reset(static_cast<exclusive_barrier_per_thread*>(d));
    } else if (e == sm::create || e == sm::next) {
      // Entry comes either at once here or later as barrier_acquired, which runs this hook again;
      // both ways go on to the same check and leave.
      x = b.enter_exclusive(r, sm::barrier_acquired);
      if (!x) return;  // the event follows
    } else {
      return;
    }
    // Each side raises its own counter before reading the other's, so if two holders overlap at
    // least one of them sees it. The counter goes down before the leave; afterwards a new shared
    // holder could count a false violation.
    excl_inside.fetch_add(1);
    if (shared_inside.load() != 0) violations.fetch_add(1);
    excl_inside.fetch_sub(1);
    b.leave(x);
    // fetch_add returns the old value: the 200th grant reads 199, and 199 + 1 is no longer below
    // rounds, so the machine stops asking.
    if (granted.fetch_add(1) + 1 < rounds)
      r.send_self(sm::next, nullptr);
    else
      done.store(true);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      while (!done.load()) {
        // These threads are not machines and could not receive an event, so they retry instead of
        // queueing.
        auto s = b.try_enter();
        if (!s) {
          std::this_thread::yield();
          continue;
        }
        shared_inside.fetch_add(1);
        if (excl_inside.load() != 0) violations.fetch_add(1);
        shared_inside.fetch_sub(1);
        b.leave(s);
      }
    });
  m->send_start_event(sm::create, nullptr);
  const bool finished = sm::testing::wait_until([&] { return done.load(); });
  // Set again in case the wait timed out, so the threads stop and can be joined. The assertion
  // comes after the joins because destroying a joinable std::thread ends the process.
  done.store(true);
  for (auto& t : ts) t.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(sm::testing::wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(granted.load(), rounds);
  EXPECT_EQ(b.count_unsafe(), 0);
  EXPECT_FALSE(b.has_exclusive_waiters());
  m->release();
}

}  // namespace
