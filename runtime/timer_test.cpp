#include "runtime/timer.h"

#include <gtest/gtest.h>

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
  struct row {
    tp expiry;
  } rows[] = {{T + 30s}, {T + 10240ms}, {T + 20480ms + 5ms}};
  for (const auto& r : rows) {
    fired.clear();
    auto t = make("far");
    wheel->add(*t, r.expiry);
    tp now = fake_now();
    // Walk the clock in 50 ms steps up to just before the expiry.
    while (now + 50ms < r.expiry) {
      now += 50ms;
      step_to(now);
    }
    EXPECT_TRUE(fired_list().empty()) << r.expiry.time_since_epoch().count();
    step_to(r.expiry + 20ms);
    EXPECT_EQ(fired_list().size(), 1u);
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

TEST(TimerWheelThread, RealClockTimerFiresAndShutdownJoins) {
  timer_list w;
  w.init();
  std::atomic<int> fired{0};
  timer_list::timer past([&](timer_list::timer&) { fired.fetch_add(1); });
  timer_list::timer soon([&](timer_list::timer&) { fired.fetch_add(1); });
  w.add(past, timer_list::clock::now() - 1s);
  w.add(soon, 20ms);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 2; }));
  w.shutdown();
}

}  // namespace
