// rm::pool: a counting budget that state machines draw on without blocking.
//
// A machine asks for units into its own rm::reservation and names an event;
// it gets the event (data: the reservation's address) at once, or later from
// the thread whose return made room, in the order the waiter scheduler picks.
// thread_safe: one mutex around the counts and the queue; thread_unsafe: one
// thread only. per_thread adds lock-free per-thread caches
// (reservation_pool_per_thread.h). Misuse ends the process (assertions).
//
// Lock order: the pool's lock may be held while a grant event is queued; the
// engine's queueing never calls back into a pool.
#pragma once

#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/reservation.h"
#include "runtime/sched.h"
#include "runtime/sched_keyed.h"
#include "runtime/tq_mutex.h"

namespace rm {
namespace detail {

template <LockPolicy P>
struct mutex_selector {
  using type = tq::mutex;
};
template <>
struct mutex_selector<LockPolicy::thread_unsafe> {
  using type = null_mutex;
};

// Device schedulers are keyed by a 64-bit device id, the others by origin.
template <class S>
struct tag_of {
  using type = sched::io_origin;
};
template <>
struct tag_of<sched::device_scheduler<waiter>> {
  using type = uint64_t;
};

template <class S, class Tag>
S make_scheduler(std::vector<std::pair<Tag, unsigned char>> weights) {
  if constexpr (std::is_constructible_v<S, std::vector<std::pair<Tag, unsigned char>>>)
    return S(std::move(weights));
  else
    return S();
}

}  // namespace detail

template <LockPolicy Policy, template <class> class Scheduler>
class pool {
 public:
  using waiter = detail::waiter;
  using scheduler_type = Scheduler<waiter>;
  using tag_type = typename detail::tag_of<scheduler_type>::type;

  pool(uint64_t max_val, std::vector<std::pair<tag_type, unsigned char>> item_types)
      : max_val_(max_val), waiters_(detail::make_scheduler<scheduler_type>(std::move(item_types))) {}
  pool() : pool(0, {}) {}
  // Moves run before anyone uses the pool (no lock taken); the source keeps
  // nothing and may only be destroyed or assigned to.
  pool(pool&& o) noexcept : max_val_(o.max_val_), allocated_(o.allocated_), waiters_(std::move(o.waiters_)) {
    o.max_val_ = 0;
    o.allocated_ = 0;
  }
  // Waiters this pool had queued are dropped without events.
  pool& operator=(pool&& o) noexcept {
    max_val_ = o.max_val_;
    allocated_ = o.allocated_;
    waiters_ = std::move(o.waiters_);
    o.max_val_ = 0;
    o.allocated_ = 0;
    return *this;
  }

  // From an action of `sm` on its own thread. The trailing arguments choose
  // the waiter's queue (an origin, a device's queue_parameters, or both).
  template <class... Q>
  void acquire(uint64_t val, reservation& res, StateMachine& sm, sm::Event event, Q&&... q) {
    std::unique_lock g(lock_);
    // A request never overtakes a queued waiter, even when it would fit.
    if (waiters_.empty() && fits(val)) {
      allocated_ += val;
      g.unlock();
      res.create(val);
      sm.send_self(event, &res);
      return;
    }
    waiters_.emplace(std::forward<Q>(q)..., &sm, &res, val, event);
  }

  [[nodiscard]] bool try_acquire(uint64_t val, reservation& res) {
    std::lock_guard g(lock_);
    if (!acquire_allowed(val)) return false;
    allocated_ += val;
    res.create(val);
    return true;
  }

  // Caller holds lock_.
  bool acquire_allowed(uint64_t val) const { return waiters_.empty() && within_max(val); }

  void release(reservation& res, uint64_t val) {
    TQ_ASSERT(res.reserved() >= val);
    res.consume(val);
    std::lock_guard g(lock_);
    TQ_ASSERT(allocated_ >= val);
    allocated_ -= val;
    wakeup_waiters();
  }
  void release(reservation& res) {
    if (res.reserved()) release(res, res.reserved());
  }

  // A lowered maximum stops grants until enough units have come back.
  void adjust(uint64_t new_max_val, uint64_t released) {
    std::lock_guard g(lock_);
    TQ_ASSERT(allocated_ >= released);
    max_val_ = new_max_val;
    allocated_ -= released;
    wakeup_waiters();
  }

  void reset(uint64_t val, uint64_t allocated) {
    TQ_ASSERT(waiters_.empty());
    max_val_ = val;
    allocated_ = allocated;
  }

  // Unlocked reads; possibly stale. No room reads as 0, never as a wrap.
  uint64_t available() const {
    uint64_t m = max_val_, a = allocated_;
    return m > a ? m - a : 0;
  }
  uint64_t allocated() const { return allocated_; }
  uint64_t max_val() const { return max_val_; }
  // For an owner that inspects or cancels waiters, under lock().
  scheduler_type& scheduler() { return waiters_; }
  typename detail::mutex_selector<Policy>::type& lock() { return lock_; }

 private:
  bool within_max(uint64_t val) const {
    const uint64_t m = max_val_, a = allocated_;
    return val <= m && a <= m - val;
  }
  // A request larger than the whole maximum can never fit; rather than let
  // it block the queue for ever it is granted alone, once nothing else is
  // allocated (the pool then runs over its maximum for that one request).
  bool fits(uint64_t val) const { return within_max(val) || (val > max_val_ && allocated_ == 0); }

  // lock_ held. Stops at the first waiter that does not fit: no smaller one
  // further back is looked at.
  void wakeup_waiters() {
    while (!waiters_.empty()) {
      waiter& w = waiters_.front();
      if (!fits(w.val_)) break;
      if (!w.cancelled()) {
        allocated_ += w.val_;
        w.res_->create(w.val_);
        w.sm_->send_event(w.event_, w.res_);
      }
      waiters_.pop();
    }
  }

  typename detail::mutex_selector<Policy>::type lock_;
  // Guarded by lock_ (written only under it; read unlocked by the queries).
  detail::locked_count max_val_;
  detail::locked_count allocated_;
  scheduler_type waiters_;
};

}  // namespace rm

#include "runtime/reservation_pool_per_thread.h"
