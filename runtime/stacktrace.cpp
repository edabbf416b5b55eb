#include "runtime/stacktrace.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tq {

namespace {

constexpr int kMaxFrames = 64;

void on_sigusr1(int) {
  int saved = errno;  // the interrupted code may be about to read errno
  dump_stacktrace();
  errno = saved;
}

// Priming at load time covers a signal that arrives before start-up ran.
[[maybe_unused]] const bool primed_at_load = (prime_stacktrace(), true);

}  // namespace

void prime_stacktrace() noexcept {
  void* frame[1];
  (void)backtrace(frame, 1);
}

void dump_stacktrace() noexcept {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

int install_stack_dump_handler() noexcept {
  prime_stacktrace();
  struct sigaction sa = {};
  sa.sa_handler = on_sigusr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGUSR1, &sa, nullptr) == 0 ? 0 : errno;
}

}  // namespace tq
