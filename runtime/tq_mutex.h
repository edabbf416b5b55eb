// tq::mutex: the runtime's long-lived lock, a std::mutex whose POSIX mutex
// is of the adaptive kind (it spins briefly before it sleeps, which suits
// the worker pool's short, hot critical sections).
//
// Being a std::mutex, it works with std::lock_guard, std::unique_lock and
// std::condition_variable. Not copyable or movable. tq::spinlock is in
// spinlock.h, included here for convenience.
#pragma once

#include <pthread.h>

#include <mutex>
#include <type_traits>

#include "runtime/spinlock.h"

namespace tq {

class mutex : public std::mutex {
 public:
  mutex() noexcept {
    // std::mutex holds a pthread_mutex_t statically initialised as the
    // normal kind and never destroyed; re-initialising it before first use
    // with the adaptive initializer changes only its kind.
    static_assert(std::is_same_v<std::mutex::native_handle_type, pthread_mutex_t*>);
    pthread_mutex_t adaptive = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    *native_handle() = adaptive;
  }
};

}  // namespace tq
