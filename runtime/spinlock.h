// tq::spinlock: a POSIX spin lock usable with std::lock_guard and
// std::unique_lock. For short critical sections shared by threads that do
// not sleep while holding it. Not copyable or movable.
#pragma once

#include <pthread.h>

namespace tq {

class spinlock {
 public:
  spinlock() noexcept { pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE); }
  ~spinlock() { pthread_spin_destroy(&lock_); }
  spinlock(const spinlock&) = delete;
  spinlock& operator=(const spinlock&) = delete;

  void lock() noexcept { pthread_spin_lock(&lock_); }
  void unlock() noexcept { pthread_spin_unlock(&lock_); }
  bool try_lock() noexcept { return pthread_spin_trylock(&lock_) == 0; }

 private:
  pthread_spinlock_t lock_;
};

}  // namespace tq
