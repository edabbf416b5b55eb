// tq::blocking_guard brackets one blocking system call made on any thread.
//
// The worker pool installs hooks at start that suspend the calling worker's
// watchdog and take the thread RCU-offline for the span of the guard (its
// thread_pool::watchdog_disable_guard is this guard). Until hooks are
// installed, or on threads the hooks do not know, the guard does nothing.
// Hooks are installed once, before any worker runs.
#pragma once

namespace tq {

struct blocking_hooks {
  void (*enter)() = nullptr;  // called on the blocking thread before the call
  void (*leave)() = nullptr;  // called on the same thread after it
};

void set_blocking_hooks(blocking_hooks hooks) noexcept;
const blocking_hooks& get_blocking_hooks() noexcept;

class blocking_guard {
 public:
  blocking_guard() noexcept {
    if (auto f = get_blocking_hooks().enter) f();
  }
  ~blocking_guard() {
    if (auto f = get_blocking_hooks().leave) f();
  }
  blocking_guard(const blocking_guard&) = delete;
  blocking_guard& operator=(const blocking_guard&) = delete;
};

}  // namespace tq
