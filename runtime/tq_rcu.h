// tq::rcu: thread registration with QSBR userspace RCU and deferred
// reclamation of objects that lock-free readers may still hold.
//
// Any thread may call schedule_callback/defer_delete. Readers of RCU data must
// be registered and online; a registered thread that blocks goes offline
// first (tq::blocking_guard does it on workers). Retired objects are freed on
// a reclaiming thread only after every registered thread has passed a
// quiescent state. A failed registration ends the process.
#pragma once

#include <urcu-qsbr.h>  // QSBR flavour with liburcu's short names (rcu_*)

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/gc.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/tq_assert.h"

#if defined(__SANITIZE_THREAD__)
#define TQ_RCU_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace tq::rcu {

// ---- registration ---------------------------------------------------------

// Registers the calling thread with liburcu's deferred-free queue and as a
// QSBR reader; the thread is online afterwards. Threads the daemon creates
// call it once at start and unregister_thread() before they end. Registering
// a registered thread, or unregistering an unregistered one, ends the process.
void register_thread();
// Leaves the reader list after freeing (past a grace period) what the thread
// retired through liburcu's deferred-free queue.
void unregister_thread();

// For threads the daemon does not create (the RPC server's): registers the
// thread on its first call and unregisters it when the thread exits. Later
// calls, and calls on a thread that registered through register_thread(), do
// nothing. Any thread still registered when it exits is unregistered then.
void ensure_thread_registered();

// True while the calling thread is registered (by either path).
bool is_registered() noexcept;

// Grace-period bookkeeping. The thread sanitizer cannot see liburcu's own
// ordering (the library is not instrumented), so in such builds every
// quiescent state publishes the thread's history to one token and every
// reclaimer acquires it before it frees anything; in other builds these are
// liburcu's calls and nothing more.
// Likewise an object published through a liburcu structure is released
// before it is linked in and acquired by whoever finds it there.
#ifdef TQ_RCU_TSAN
extern char tsan_grace_token;
inline void tsan_quiescent() noexcept { __tsan_release(&tsan_grace_token); }
inline void tsan_reclaim() noexcept { __tsan_acquire(&tsan_grace_token); }
inline void tsan_publish(void* p) noexcept { __tsan_release(p); }
inline void tsan_observe(void* p) noexcept { __tsan_acquire(p); }
#else
inline void tsan_quiescent() noexcept {}
inline void tsan_reclaim() noexcept {}
inline void tsan_publish(void*) noexcept {}
inline void tsan_observe(void*) noexcept {}
#endif

inline void quiescent_state() noexcept {
  tsan_quiescent();
  rcu_quiescent_state();
}
inline void thread_offline() noexcept {
  tsan_quiescent();
  rcu_thread_offline();
}
inline void thread_online() noexcept { rcu_thread_online(); }
// True when the calling thread is registered and online.
inline bool is_online() noexcept { return rcu_read_ongoing() != 0; }
// Waits for a grace period; an online caller goes offline for the wait.
inline void synchronize() noexcept {
  tsan_quiescent();
  synchronize_rcu();
  tsan_reclaim();
}

// ---- deferred reclamation -------------------------------------------------

// Runs fn once every reader that could have seen the retired object has passed
// a quiescent state. Callbacks must not block. Any thread may call it,
// registered or not.
void schedule_callback(std::function<void()> fn);

// The state-machine engine takes over the callbacks once it exists: it
// installs a sink that appends them to the calling thread's queue, which its
// scan drains after two grace periods. Until a sink is installed (tools, unit
// tests) callbacks go to liburcu's call_rcu thread, which runs them after one
// grace period. Install once, before other threads retire objects; a null
// sink restores the default. Returns the sink it replaces (tests that need
// the default for a while put the engine's back afterwards).
using callback_sink = void (*)(std::function<void()>&& fn);
callback_sink set_callback_sink(callback_sink sink) noexcept;

template <typename T>
void defer_delete(T* p) {
  if (p == nullptr) return;
  schedule_callback([p] { delete p; });
}

// Deleter of objects made in memory from an aligned allocation (posix_memalign
// or aligned_alloc): destruction and free() both wait for a grace period.
template <typename T>
struct defer_aligned_deleter {
  void operator()(T* p) const {
    if (p == nullptr) return;
    schedule_callback([p] {
      p->~T();
      std::free(p);
    });
  }
};

template <typename T, typename Deleter = defer_aligned_deleter<T>>
using unique_ptr = std::unique_ptr<T, Deleter>;

// Builds a T in memory aligned to max(alignof(T), Align) for use with
// defer_aligned_deleter (per-thread slots use 64 to own their cache line).
template <typename T, size_t Align = alignof(T), typename... Args>
unique_ptr<T> make_aligned(Args&&... args) {
  constexpr size_t align = Align > alignof(T) ? Align : alignof(T);
  constexpr size_t a = align < sizeof(void*) ? sizeof(void*) : align;
  void* mem = nullptr;
  if (posix_memalign(&mem, a, sizeof(T)) != 0) throw std::bad_alloc();
  try {
    return unique_ptr<T>(new (mem) T(std::forward<Args>(args)...));
  } catch (...) {
    std::free(mem);
    throw;
  }
}

// A counted pointer published to lock-free readers.
//
// Writers serialise among themselves (the owner's lock). store() publishes a
// new value and drops the reference to the old one only after a grace period,
// so a reader that found the old pointer can still take a counted copy of it.
// Readers are registered and online; load() gives a counted copy that may be
// kept, get() an uncounted one valid until the reader's next quiescent state,
// load_gc() an uncounted gc::ptr that a machine keeps alive by marking it.
// The destructor drops the reference at once: by then no reader may reach the
// holder (it is itself retired through RCU, or never published).
template <typename T>
class intrusive_ptr {
 public:
  intrusive_ptr() noexcept = default;
  explicit intrusive_ptr(tq::intrusive_ptr<T> v) noexcept : val_(v.detach()) {}
  ~intrusive_ptr() {
    if (T* p = val_.load(std::memory_order_acquire)) intrusive_ptr_release(p);
  }
  intrusive_ptr(const intrusive_ptr&) = delete;
  intrusive_ptr& operator=(const intrusive_ptr&) = delete;
  // For holders kept in containers; neither side may be visible to readers.
  intrusive_ptr(intrusive_ptr&& o) noexcept : val_(o.val_.exchange(nullptr, std::memory_order_relaxed)) {}

  void store(tq::intrusive_ptr<T> v) {
    // Release: a reader that sees the new pointer sees the object built.
    T* old = val_.exchange(v.detach(), std::memory_order_acq_rel);
    if (old != nullptr) schedule_callback([old] { intrusive_ptr_release(old); });
  }
  void reset() { store(tq::intrusive_ptr<T>()); }

  // Acquire pairs with the release in store().
  tq::intrusive_ptr<T> load() const noexcept {
    return tq::intrusive_ptr<T>(val_.load(std::memory_order_acquire), tq::ref_action::clone);
  }
  T* get() const noexcept { return val_.load(std::memory_order_acquire); }
  // Uncounted, for a state machine that reports it in mark_owned (T is a
  // gc::object); the published reference keeps it from being gc-pending.
  gc::ptr<T> load_gc() const { return gc::ptr<T>(get()); }
  explicit operator bool() const noexcept { return get() != nullptr; }

 private:
  std::atomic<T*> val_{nullptr};
};

}  // namespace tq::rcu
