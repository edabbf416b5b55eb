// deadline_alarm: a deadline one thread sleeps toward, which other threads
// may move without waking it. A CLOCK_MONOTONIC timerfd (the clock of
// std::chrono::steady_clock): set() reprograms it, and the kernel wakes the
// sleeper when the deadline it holds comes; ring() wakes it now. A thread
// that only moves the deadline makes one system call and no wake-up, where a
// condition variable's sleeper had to wake, look at the new deadline and go
// back to sleep. The owner serialises set() and ring() (its own lock);
// wait() is the sleeping thread's alone. A failing timerfd call is a broken
// invariant and ends the process.
#pragma once

#include <chrono>

#include "runtime/file_descriptor.h"

namespace tq {

class deadline_alarm {
 public:
  using clock = std::chrono::steady_clock;

  deadline_alarm();
  deadline_alarm(const deadline_alarm&) = delete;
  deadline_alarm& operator=(const deadline_alarm&) = delete;

  // The sleeper's wait() returns once `t` has passed (at once when it has
  // already); time_point::max() means no deadline. Replaces the previous
  // deadline, earlier or later, and a ring() not yet taken by a wait().
  void set(clock::time_point t);
  // wait() returns now (or the next one does, when none is in progress).
  void ring();
  // Blocks until the deadline passed or ring(); each expiry or ring is
  // taken once. The deadline is gone afterwards (set a new one).
  void wait();

 private:
  unique_fd fd_;
};

}  // namespace tq
