// tq::spinlock: a spin lock usable with std::lock_guard and std::unique_lock.
// For short critical sections shared by threads that do not sleep while
// holding it. A waiter that has spun for a while (its holder was preempted,
// as happens on a machine with more runnable threads than processors)
// yields its processor instead of burning its time slice: spinning then only
// delays the holder it waits for. Never sleeps in the kernel, so an unlock is
// never a wake-up. Not copyable or movable.
#pragma once

#include <sched.h>

#include <atomic>

namespace tq {

class spinlock {
 public:
  // Relaxed reads of a held lock before a waiter yields once.
  static constexpr int spins_before_yield = 256;

  spinlock() noexcept = default;
  spinlock(const spinlock&) = delete;
  spinlock& operator=(const spinlock&) = delete;

  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      int spins = 0;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < spins_before_yield) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          sched_yield();
          spins = 0;
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace tq
