#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pool_test_util.h"

namespace {

using tq::timer_list;
using tq::testing_pool::wait_until;
using namespace std::chrono_literals;
using tp = timer_list::time_point;

// The synthetic clock the deterministic tests drive.
std::atomic<int64_t> fake_ns{0};
tp fake_now() { return tp{std::chrono::nanoseconds(fake_ns.load())}; }
void set_now(tp t) { fake_ns = t.time_since_epoch().count(); }

// Start well inside a slot so "+10 ms" is always the next slot.
const tp T = tp{} + 1000s + 3ms;

struct wheel_fixture : testing::Test {
  wheel_fixture() {
    set_now(T);
    wheel = std::make_unique<timer_list>(&fake_now);
    wheel->init_without_thread();
  }
  void step_to(tp t) {
    set_now(t);
    wheel->advance(t);
  }
  // Timers that record their firing in `fired`.
  std::unique_ptr<timer_list::timer> make(std::string name) {
    return std::make_unique<timer_list::timer>([this, name](timer_list::timer&) {
      std::lock_guard l(m);
      fired.push_back(name);
    });
  }
  std::vector<std::string> fired_list() {
    std::lock_guard l(m);
    return fired;
  }
  std::mutex m;
  std::vector<std::string> fired;
  std::unique_ptr<timer_list> wheel;
};

using TimerWheel = wheel_fixture;

TEST_F(TimerWheel, PastDueTimerFiresAtTheNextPass) {
  auto t = make("late");
  wheel->add(*t, T - 5s);
  step_to(T + 2ms);  // same slot: the pass has not left it yet
  EXPECT_TRUE(fired_list().empty());
  step_to(T + 10ms);  // one tick later
  EXPECT_EQ(fired_list(), std::vector<std::string>{"late"});
  EXPECT_FALSE(wheel->is_armed(*t));
}

TEST_F(TimerWheel, TimersOfOneSlotFireLastArmedFirst) {
  auto a = make("a"), b = make("b"), c = make("c");
  wheel->add(*a, T + 21ms);
  wheel->add(*b, T + 22ms);
  wheel->add(*c, T + 23ms);
  step_to(T + 40ms);
  EXPECT_EQ(fired_list(), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(TimerWheel, MissedSlotsAreProcessedInOrder) {
  auto a = make("10"), b = make("20"), c = make("30"), d = make("40");
  wheel->add(*d, T + 40ms);
  wheel->add(*b, T + 20ms);
  wheel->add(*a, T + 10ms);
  wheel->add(*c, T + 30ms);
  step_to(T + 55ms);  // the thread was late by five slots
  EXPECT_EQ(fired_list(), (std::vector<std::string>{"10", "20", "30", "40"}));
}

TEST_F(TimerWheel, TimersBeyondOneTurnWaitTheFullTime) {
  // Each row starts where the last one left the clock (a steady clock
  // never goes back).
  struct row {
    std::chrono::milliseconds ahead;
  } rows[] = {{30s}, {10240ms}, {20480ms + 5ms}};
  for (const auto& r : rows) {
    fired.clear();
    auto t = make("far");
    tp now = fake_now();
    const tp expiry = now + r.ahead;
    wheel->add(*t, expiry);
    // Walk the clock in 50 ms steps up to just before the expiry.
    while (now + 50ms < expiry) {
      now += 50ms;
      step_to(now);
    }
    EXPECT_TRUE(fired_list().empty()) << r.ahead.count();
    step_to(expiry + 20ms);
    EXPECT_EQ(fired_list().size(), 1u) << r.ahead.count();
  }
}

TEST_F(TimerWheel, DelDisarmsAndIsHarmlessOnAnUnarmedTimer) {
  auto a = make("a"), b = make("b");
  wheel->del(*a);  // never armed
  wheel->add(*a, T + 15ms);
  wheel->add(*b, T + 15ms);
  wheel->del(*a);
  EXPECT_FALSE(wheel->is_armed(*a));
  step_to(T + 30ms);
  EXPECT_EQ(fired_list(), std::vector<std::string>{"b"});
  wheel->del(*b);  // already fired
}

TEST_F(TimerWheel, CallbackRearmingItselfFiresAgain) {
  int runs = 0;
  timer_list::timer t([&](timer_list::timer& self) {
    if (++runs < 3) wheel->add(self, fake_now() + 2s);
  });
  wheel->add(t, T + 5ms);
  step_to(T + 15ms);
  EXPECT_EQ(runs, 1);
  step_to(T + 2s);
  EXPECT_EQ(runs, 1);
  step_to(T + 2s + 30ms);
  EXPECT_EQ(runs, 2);
  step_to(T + 4s + 40ms);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(wheel->is_armed(t));
}

TEST_F(TimerWheel, DelRacingARearmingCallbackWaitsAndLeavesItUnarmed) {
  std::atomic<bool> entered{false}, returned{false}, saw_del{false};
  timer_list::timer t([&](timer_list::timer& self) {
    wheel->add(self, fake_now() + 2s);
    entered = true;
    // Stay inside until del() is seen waiting for us.
    saw_del = wait_until([&] { return wheel->del_waits() > 0; });
    returned = true;
  });
  wheel->add(t, T + 5ms);
  std::thread timer_thread([&] { step_to(T + 15ms); });
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  wheel->del(t);
  EXPECT_TRUE(returned.load());  // del returned only after the callback
  EXPECT_TRUE(saw_del.load());
  EXPECT_FALSE(wheel->is_armed(t));  // its re-arm was undone
  timer_thread.join();
  step_to(T + 3s);  // and it never fires again
  EXPECT_FALSE(wheel->is_armed(t));
}

TEST_F(TimerWheel, CallbackMayDisarmATimerDueInTheSamePass) {
  auto victim = make("victim");
  timer_list::timer killer([&](timer_list::timer&) { wheel->del(*victim); });
  wheel->add(*victim, T + 12ms);
  wheel->add(killer, T + 13ms);  // armed last: runs first
  step_to(T + 25ms);
  EXPECT_TRUE(fired_list().empty());
  EXPECT_FALSE(wheel->is_armed(*victim));
}

// A callback that arms a timer already due (on its own or another timer)
// runs while the pass is in its slot: that timer fires when the clock leaves
// the next slot, not a whole turn (10 s) later.
TEST_F(TimerWheel, TimerArmedDueDuringAPassFiresAtTheNextSlot) {
  auto late = make("late");
  int runs = 0;
  timer_list::timer self([&](timer_list::timer& t) {
    if (++runs == 1) wheel->add(t, fake_now());  // itself, already due
  });
  timer_list::timer arming([&](timer_list::timer&) { wheel->add(*late, fake_now() - 1s); });
  wheel->add(arming, T + 12ms);
  wheel->add(self, T + 13ms);
  step_to(T + 25ms);  // the pass leaves the slot of both; they run
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(fired_list().empty());
  EXPECT_EQ(wheel->next_wake(), tp{} + 1000s + 30ms);
  step_to(T + 26ms);  // the clock is still in the next slot
  EXPECT_TRUE(fired_list().empty());
  step_to(T + 35ms);
  EXPECT_EQ(fired_list(), std::vector<std::string>{"late"});
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(wheel->next_wake(), tp::max());
}

// Timers spread over more than two turns, some disarmed, the clock moved in
// uneven steps: each fires once, never before its expiry, at the first pass
// after the clock left its slot; next_wake() is always the end of the
// earliest armed timer's slot.
TEST_F(TimerWheel, ScatteredTimersFireOnceInTheirSlots) {
  constexpr int n = 400;
  std::vector<std::unique_ptr<timer_list::timer>> timers;
  std::vector<tp> expiry(n), fired_at(n);
  std::vector<int> fires(n, 0);
  std::vector<bool> disarmed(n, false);
  uint64_t seed = 12345;
  auto next_rand = [&](uint64_t mod) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % mod;
  };
  for (int i = 0; i < n; ++i) {
    expiry[i] = T + std::chrono::milliseconds(next_rand(25'000));
    timers.push_back(std::make_unique<timer_list::timer>([&, i](timer_list::timer&) {
      ++fires[i];
      fired_at[i] = fake_now();
    }));
    wheel->add(*timers[i], expiry[i]);
  }
  auto slot_end = [](tp t) {
    const int64_t tick = t.time_since_epoch().count() / timer_list::tick_ns;
    return tp{std::chrono::nanoseconds((tick + 1) * timer_list::tick_ns)};
  };
  tp now = T, before = T;
  while (now < T + 26s) {
    before = now;
    // Now and then a sleep of more than a turn.
    now += next_rand(40) == 0 ? std::chrono::milliseconds(12'000) : std::chrono::milliseconds(1 + next_rand(700));
    // Disarm a few of those not yet due.
    for (int k = 0; k < 3; ++k) {
      const int i = int(next_rand(n));
      if (fires[i] == 0 && !disarmed[i]) {
        wheel->del(*timers[i]);
        disarmed[i] = true;
      }
    }
    step_to(now);
    tp want = tp::max();
    for (int i = 0; i < n; ++i) {
      if (disarmed[i]) {
        EXPECT_EQ(fires[i], 0) << i;
        continue;
      }
      if (slot_end(expiry[i]) <= now) {
        ASSERT_EQ(fires[i], 1) << i;
        EXPECT_GE(fired_at[i], expiry[i]) << i;
        if (fired_at[i] == now) {
          EXPECT_GT(slot_end(expiry[i]), before) << i;
        }
      } else {
        EXPECT_EQ(fires[i], 0) << i;
        want = std::min(want, slot_end(expiry[i]));
      }
    }
    EXPECT_EQ(wheel->next_wake(), want);
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(fires[i], disarmed[i] ? 0 : 1) << i;
}

TEST(TimerWheelDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        timer_list w(&fake_now);
        timer_list::timer t([](timer_list::timer&) {});
        w.add(t);  // before init
      },
      "init_done_");
  EXPECT_DEATH(
      {
        timer_list w(&fake_now);
        w.init_without_thread();
        timer_list::timer t([](timer_list::timer&) {});
        w.add(t, fake_now() + 1s);
        w.add(t, fake_now() + 1s);  // armed twice
      },
      "is_linked");
  EXPECT_DEATH(
      {
        timer_list w(&fake_now);
        w.init_without_thread();
        timer_list::timer t([](timer_list::timer&) {});
        w.add(t, fake_now() + 1s);
        t.set(fake_now() + 2s);  // new expiry while armed
      },
      "is_linked");
}

// The thread sleeps toward the end of the slot in which the earliest armed
// timer falls due; with nothing armed it does not wake at all.
TEST_F(TimerWheel, NextWakeIsTheEndOfTheEarliestTimersSlot) {
  const tp slot_end = tp{} + 1000s + 10ms;  // T lies in the slot [1000 s, 1000 s + 10 ms)
  struct row {
    const char* name;
    std::vector<tp> armed;
    tp want;
  } rows[] = {
      {"nothing armed", {}, tp::max()},
      {"past due: the end of the current slot", {T - 5s}, slot_end},
      {"due later in the current slot", {T + 4ms}, slot_end},
      {"three slots ahead", {T + 25ms}, slot_end + 20ms},
      {"the earlier of two, armed last", {T + 500ms, T + 45ms}, slot_end + 40ms},
      {"the earlier of two, armed first", {T + 45ms, T + 500ms}, slot_end + 40ms},
      {"beyond one turn", {T + 30s}, slot_end + 30s},
      {"one in this turn beats one of a later turn in an earlier slot", {T + 20480ms + 10ms, T + 2s}, slot_end + 2s},
  };
  for (const auto& r : rows) {
    std::vector<std::unique_ptr<timer_list::timer>> timers;
    for (tp at : r.armed) {
      timers.push_back(make(r.name));
      wheel->add(*timers.back(), at);
    }
    EXPECT_EQ(wheel->next_wake(), r.want) << r.name;
    for (auto& t : timers) wheel->del(*t);
  }
}

TEST_F(TimerWheel, NextWakeFollowsThePasses) {
  auto a = make("a"), b = make("b");
  wheel->add(*a, T + 25ms);
  wheel->add(*b, T + 1s);
  step_to(T + 40ms);  // a fired
  EXPECT_EQ(fired_list(), std::vector<std::string>{"a"});
  EXPECT_EQ(wheel->next_wake(), tp{} + 1001s + 10ms);
  step_to(T + 30s);  // a long sleep: one pass over the whole wheel fires b
  EXPECT_EQ(fired_list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(wheel->next_wake(), tp::max());
  // The wheel caught up with the clock: a past-due timer fires at the end
  // of the slot of now.
  wheel->add(*a, T);
  EXPECT_EQ(wheel->next_wake(), tp{} + 1030s + 10ms);
  wheel->del(*a);
}

// The wheel's own thread on the real clock. Bounds are loose (a loaded
// machine delays any thread); what they catch is a thread that sleeps on
// toward the far timer instead of waking for the new one.
TEST(TimerWheelThread, ThreadWakesForTheEarliestTimer) {
  using clock = timer_list::clock;
  struct row {
    const char* name;
    std::chrono::milliseconds offset;  // of the new timer's expiry from now
  } rows[] = {
      {"past due: fires within a tick", -1000ms},
      {"armed while the thread sleeps toward a later timer", 60ms},
      {"due in the current slot", 0ms},
  };
  timer_list w;
  w.init();
  std::atomic<int> far_fired{0};
  timer_list::timer far([&](timer_list::timer&) { far_fired.fetch_add(1); });
  w.add(far, 60s);
  for (const auto& r : rows) {
    // Let the thread settle into its long sleep toward the far timer.
    std::this_thread::sleep_for(30ms);
    std::atomic<int64_t> fired_at{0};
    timer_list::timer t([&](timer_list::timer&) { fired_at = clock::now().time_since_epoch().count(); });
    const auto armed = clock::now();
    const auto expiry = armed + r.offset;
    w.add(t, expiry);
    EXPECT_TRUE(wait_until([&] { return fired_at.load() != 0; })) << r.name;
    const auto at = clock::time_point(clock::duration(fired_at.load()));
    EXPECT_GE(at, expiry) << r.name;
    // Due at max(expiry, armed); one slot late at most on an idle machine.
    EXPECT_LT(at - std::max(expiry, armed), 2s) << r.name;
    w.del(t);
  }
  EXPECT_EQ(far_fired.load(), 0);
  w.del(far);
  w.shutdown();
}

// Arming a timer due before the thread's planned wake-up moves its alarm
// without waking it: the thread wakes once, to fire the timer.
TEST(TimerWheelThread, ArmingAnEarlierTimerDoesNotWakeTheThreadEarly) {
  timer_list w;
  w.init();
  timer_list::timer far([](timer_list::timer&) {});
  w.add(far, std::chrono::seconds(60));
  std::this_thread::sleep_for(20ms);
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> fired{false};
    timer_list::timer soon([&](timer_list::timer&) { fired = true; });
    const uint64_t before = w.wakeups();
    w.add(soon, 150ms);
    ASSERT_TRUE(wait_until([&] { return fired.load(); }));
    EXPECT_EQ(w.wakeups() - before, 1u) << round;
    w.del(soon);
  }
  w.del(far);
  w.shutdown();
}

TEST(TimerWheelThread, IdleWheelSleeps) {
  timer_list w;
  w.init();
  timer_list::timer far([](timer_list::timer&) {});
  w.add(far, std::chrono::seconds(60));
  std::this_thread::sleep_for(20ms);
  const uint64_t before = w.wakeups();
  std::this_thread::sleep_for(300ms);
  // A 10 ms tick would have woken it about 30 times.
  EXPECT_LE(w.wakeups() - before, 1u);
  w.del(far);
  w.shutdown();
}

TEST(TimerWheelThread, RealClockTimerFiresAndShutdownJoins) {
  timer_list w;
  w.init();
  EXPECT_TRUE(wait_until([] {
    const auto names = tq::testing::thread_names();
    return std::find(names.begin(), names.end(), "timer") != names.end();
  }));
  std::atomic<int> fired{0};
  timer_list::timer past([&](timer_list::timer&) { fired.fetch_add(1); });
  timer_list::timer soon([&](timer_list::timer&) { fired.fetch_add(1); });
  w.add(past, timer_list::clock::now() - 1s);
  w.add(soon, 20ms);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 2; }));
  w.shutdown();
}

}  // namespace
