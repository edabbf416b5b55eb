#include "runtime/deadline_alarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using tq::deadline_alarm;
using namespace std::chrono_literals;
using clock_type = deadline_alarm::clock;

// Bounds are loose (a loaded machine delays any thread); what they catch is
// a wait that returns before its deadline, or one that sleeps on toward an
// old, later deadline.
TEST(DeadlineAlarm, WaitReturnsAtTheDeadlineItHoldsAtTheTime) {
  struct row {
    const char* name;
    std::chrono::milliseconds first, second;  // two set()s, from now
    std::chrono::milliseconds want;           // the deadline that counts
  } rows[] = {
      {"already past: at once", -1000ms, -1000ms, -1000ms},
      {"moved later: not at the first", 20ms, 150ms, 150ms},
      {"moved earlier: not at the second", 60s, 30ms, 30ms},
  };
  deadline_alarm a;
  for (const auto& r : rows) {
    const auto start = clock_type::now();
    a.set(start + r.first);
    a.set(start + r.second);
    a.wait();
    const auto at = clock_type::now();
    EXPECT_GE(at, start + r.want) << r.name;
    EXPECT_LT(at - start, 10s) << r.name;
  }
}

TEST(DeadlineAlarm, ASetFromAnotherThreadReachesASleepingWait) {
  deadline_alarm a;
  a.set(clock_type::now() + 60s);
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    a.wait();
    returned = true;
  });
  // Whether or not the sleeper is in wait() yet, the new deadline holds.
  const auto lowered = clock_type::now() + 20ms;
  a.set(lowered);
  sleeper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_GE(clock_type::now(), lowered);
}

TEST(DeadlineAlarm, RingWakesAWaitWithoutDeadline) {
  deadline_alarm a;
  a.set(clock_type::time_point::max());
  std::thread sleeper([&] { a.wait(); });
  a.ring();
  sleeper.join();
  // A ring not yet taken is taken by the next wait; a set drops it.
  a.ring();
  a.wait();
  a.ring();
  const auto start = clock_type::now();
  a.set(start + 50ms);
  a.wait();
  EXPECT_GE(clock_type::now(), start + 50ms);
}

}  // namespace
