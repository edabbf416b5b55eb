// tq::blocking_guard brackets one blocking system call made on any thread.
//
// The worker pool installs hooks at start that suspend the calling worker's
// watchdog and take the thread RCU-offline for the span of the guard (its
// thread_pool::watchdog_disable_guard is this guard). Until hooks are
// installed, or on threads the hooks do not know, the guard does nothing.
// Hooks may be installed while other threads already make guarded calls
// (the control plane's threads run before the pool starts): a guard calls
// the leave hook of the same pair whose enter hook it called, or neither.
#pragma once

namespace tq {

struct blocking_hooks {
  void (*enter)() = nullptr;  // called on the blocking thread before the call
  void (*leave)() = nullptr;  // called on the same thread after it
};

// Any thread; the pair is kept for the life of the process, so the
// reference get_blocking_hooks() returns stays valid after a later set.
void set_blocking_hooks(blocking_hooks hooks) noexcept;
const blocking_hooks& get_blocking_hooks() noexcept;

class blocking_guard {
 public:
  blocking_guard() noexcept : hooks_(get_blocking_hooks()) {
    if (auto f = hooks_.enter) f();
  }
  ~blocking_guard() {
    if (auto f = hooks_.leave) f();
  }
  blocking_guard(const blocking_guard&) = delete;
  blocking_guard& operator=(const blocking_guard&) = delete;

 private:
  const blocking_hooks& hooks_;  // the pair in force when the guard began
};

}  // namespace tq
