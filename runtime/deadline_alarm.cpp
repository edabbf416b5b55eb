#include "runtime/deadline_alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/tq_assert.h"

namespace tq {

namespace {

// ns < 0: disarm. An absolute value of zero would disarm the timer too, so
// the earliest deadline is 1 ns.
void arm(int fd, int64_t ns) {
  itimerspec v{};
  if (ns >= 0) {
    if (ns < 1) ns = 1;
    v.it_value.tv_sec = ns / 1'000'000'000;
    v.it_value.tv_nsec = ns % 1'000'000'000;
  }
  const int r = ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &v, nullptr);
  TQ_ASSERT(r == 0);
}

}  // namespace

deadline_alarm::deadline_alarm() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) { TQ_ASSERT(fd_.valid()); }

void deadline_alarm::set(clock::time_point t) {
  if (t == clock::time_point::max()) {
    arm(fd_.get(), -1);
    return;
  }
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  arm(fd_.get(), ns < 1 ? 1 : ns);  // a time before the clock's start is past: due at once
}

void deadline_alarm::ring() { arm(fd_.get(), 1); }

void deadline_alarm::wait() {
  uint64_t expiries;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &expiries, sizeof expiries);
    if (n == ssize_t(sizeof expiries)) return;
    TQ_ASSERT(n < 0 && errno == EINTR);
  }
}

}  // namespace tq
