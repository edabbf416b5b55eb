// rm::pool with the per_thread policy: the shared count under one mutex plus
// a small cache of units per thread id, taken and refilled without any lock,
// atomic instruction or fence. A thread takes the lock only when its cache
// cannot serve, a return would overflow it, or waiters are queued (acquire
// then queues behind them; only try_acquire is still served by the cache). The caches
// together hold at most error_ratio of the maximum. A maximum lowered below
// what is allocated (caches included) reaches every cache at its owner's
// next operation, so that cached units never take the pool over a budget a
// peer announced.
//
// Invariants:
//  1. a thread touches only its own record without the lock; everything else
//     changes under lock_ (the pending maximum is stored without it);
//  2. allocated_ = units in reservations + units consumed and not released +
//     units in every cache (grants of wake_up_and_adjust included);
//  3. after a thread's own operation its cache holds at most its max_val;
//  4. allocated_ at or above max_val_ means no free room (never a wrap).
// Every thread using the pool holds a thread id below the count at
// construction. Misuse ends the process (assertions).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>

#include "runtime/thread_ids.h"

namespace rm {

struct reservation_pool_stat {
  uint64_t waits = 0;     // requests queued as waiters
  uint64_t wake_ups = 0;  // waiters taken off the queue, granted or cancelled
};

template <template <class> class Scheduler>
class pool<LockPolicy::per_thread, Scheduler> {
 public:
  using waiter = detail::waiter;
  using scheduler_type = Scheduler<waiter>;
  using tag_type = typename detail::tag_of<scheduler_type>::type;

  // One thread's cache; a line of its own so that threads never share one.
  struct alignas(64) count {
    uint64_t max_val = 0;
    uint64_t reserved = 0;
    uint64_t epoch = 0;  // shrink_epoch_ when the cache was last sized
  };
  static_assert(sizeof(count) == 64);

  // The weights are not used: every origin is served with weight 1.
  pool(uint64_t max_val, float error_ratio, std::vector<std::pair<tag_type, unsigned char>> /*item_types*/)
      : error_ratio_(error_ratio),
        adjusted_max_val_(max_val),
        max_val_(max_val),
        num_counts_(tq::thread::max_id()),
        counts_(new count[num_counts_]) {
    set_max_per_thread();
  }
  // A placeholder its owner replaces before any use.
  pool() : error_ratio_(0.1f) {}
  pool(pool&& o) noexcept { take(o); }
  // Keeps its own mutex and statistics; its old waiters get no event.
  pool& operator=(pool&& o) noexcept {
    take(o);
    return *this;
  }

  // Granted in queue order: while waiters are queued the cache does not
  // serve, so a small request never overtakes a larger one that came first
  // and a stream of small ones cannot keep a large one waiting. (Writes over
  // the same blocks do not rely on this for their order on a node: the
  // coordinator's byte-range lock holds the newer one until every node
  // answered the older, and a node answers once the write holds its place.)
  template <class... Q>
  void acquire(uint64_t val, reservation& res, StateMachine& sm, sm::Event event, Q&&... q) {
    count& c = my_count();
    // Strictly more: a cache emptied by a take would need the lock for the
    // next one anyway, so it is refilled now. A waiter queued before this
    // request was issued is seen here: whatever made the issuer act after
    // the queueing (a lock, a message) ordered the relaxed store before.
    if (c.reserved > val && num_waiters_.load(std::memory_order_relaxed) == 0 && cache_current(c)) {
      c.reserved -= val;
      res.create(val);
      sm.send_self(event, &res);
      return;
    }
    acquire_slow(c, val, res, sm, event, std::forward<Q>(q)...);
  }

  // Served from the cache even while waiters are queued.
  [[nodiscard]] bool try_acquire(uint64_t val, reservation& res) {
    count& c = my_count();
    if (c.reserved >= val && cache_current(c)) {
      c.reserved -= val;
      res.create(val);
      return true;
    }
    std::lock_guard g(lock_);
    return try_acquire_slow_locked(c, val, res);
  }

  // Units in no reservation (consumed ones, or a count the owner keeps).
  void release(uint64_t val) {
    count& c = my_count();
    TQ_ASSERT(c.reserved + val >= c.reserved);
    c.reserved += val;
    // Everything in this cache and the units returned are counted in
    // allocated_, whatever other threads do meanwhile (they only remove
    // their own units): a larger sum is a release of units never granted.
    TQ_ASSERT(c.reserved <= allocated_.get());
    if (c.reserved <= c.max_val && num_waiters_.load(std::memory_order_relaxed) == 0 && cache_current(c)) return;
    std::lock_guard g(lock_);
    relinquish(c);
    if (!waiters_.empty()) {
      wake_up_waiters();
      // While waiters remain the cache stays empty, so this thread's later
      // returns go through the lock to them.
      if (waiters_.empty()) rebalance(c);
    } else {
      rebalance(c);
    }
  }
  void release(reservation& res, uint64_t val) {
    res.consume(val);
    release(val);
  }
  void release(reservation& res) {
    if (res.reserved()) release(res, res.reserved());
  }

  // Sets the pending maximum; it takes effect at once when units come back
  // or a raised maximum can serve waiters, else at the next slow path.
  // A maximum below what is allocated sends every cache through the lock.
  void adjust(uint64_t new_max_val, uint64_t val) {
    adjusted_max_val_.store(new_max_val, std::memory_order_relaxed);
    if (new_max_val < allocated_.get()) shrink_epoch_.fetch_add(1, std::memory_order_relaxed);
    if (val != 0 || (num_waiters_.load(std::memory_order_relaxed) != 0 && new_max_val > max_val_.get()))
      release(val);
  }

  // Grants every queued waiter, fitting or not, then opens a fresh window of
  // new_max_val units above what is then allocated (grants included).
  void wake_up_and_adjust(uint64_t new_max_val) {
    std::lock_guard g(lock_);
    while (!waiters_.empty()) {
      waiter& w = waiters_.front();
      if (!w.cancelled()) grant(w);
      ++stats_.wake_ups;
      pop_waiter();
    }
    count& c = my_count();
    relinquish(c);
    const uint64_t a = allocated_;
    const uint64_t m = a + new_max_val >= a ? a + new_max_val : UINT64_MAX;
    max_val_ = m;
    adjusted_max_val_.store(m, std::memory_order_relaxed);
    set_max_per_thread();
    rebalance(c);
  }

  // Unbounded: a request the room cannot hold is granted at once, beyond
  // the maximum, instead of queued, and the waiters queued when it is set
  // are granted. For a budget nothing may ever come back to (a peer that is
  // down, whose requests are answered without being sent): units left in
  // another thread's cache or in a reservation held elsewhere would keep a
  // waiter queued for ever. Units so granted are counted and returned as any
  // others; turned off, the maximum applies again once they are back.
  void set_unbounded(bool on) {
    std::lock_guard g(lock_);
    unbounded_ = on;
    if (!on) return;
    while (!waiters_.empty()) {
      waiter& w = waiters_.front();
      if (!w.cancelled()) grant(w);
      ++stats_.wake_ups;
      pop_waiter();
    }
  }
  bool unbounded() {
    std::lock_guard g(lock_);
    return unbounded_;
  }

  uint64_t available() const { return room_above(allocated_); }
  uint64_t allocated() const { return allocated_; }
  uint64_t max_val() const { return max_val_; }
  // The maximum last asked for by adjust (max_val() follows it lazily).
  uint64_t pending_max_val() const { return adjusted_max_val_.load(std::memory_order_relaxed); }
  uint64_t max_per_thread() const { return max_per_thread_val_; }
  scheduler_type& scheduler() { return waiters_; }
  tq::mutex& lock() { return lock_; }
  reservation_pool_stat stats() {
    std::lock_guard g(lock_);
    return stats_;
  }

  // Exact only while no thread works on the pool.
  uint64_t allocated_unsafe() {
    const uint64_t a = allocated_;
    uint64_t cached = 0;
    {
      std::lock_guard g(lock_);
      for (size_t i = 0; i < num_counts_; ++i) cached += counts_[i].reserved;
    }
    return a >= cached ? a - cached : 0;
  }
  uint64_t available_unsafe() { return room_above(allocated_unsafe()); }
  void reset_unsafe(uint64_t new_max_val) {
    TQ_ASSERT(waiters_.empty());
    max_val_ = new_max_val;
    adjusted_max_val_.store(new_max_val, std::memory_order_relaxed);
    allocated_ = 0;
    set_max_per_thread();
    for (size_t i = 0; i < num_counts_; ++i) counts_[i] = count{};
  }
  void reset_thread_counts_unsafe(float error_ratio) {
    for (size_t i = 0; i < num_counts_; ++i) {
      TQ_ASSERT(allocated_ >= counts_[i].reserved);
      allocated_ -= counts_[i].reserved;
      counts_[i].reserved = 0;
    }
    error_ratio_ = error_ratio;
    set_max_per_thread();
    for (size_t i = 0; i < num_counts_; ++i) counts_[i].max_val = std::min(counts_[i].max_val, max_per_thread_val_.get());
  }
  // cap = max * ratio / thread ids, in single precision, truncated.
  void set_max_per_thread() {
    if (num_counts_ == 0) {
      max_per_thread_val_ = 0;
      return;
    }
    const float v = float(max_val_.get()) * error_ratio_ / float(num_counts_);
    max_per_thread_val_ = v >= 0x1p64f ? UINT64_MAX : v > 0 ? uint64_t(v) : 0;
  }

 private:
  // The cache was sized after the last maximum lowered below the allocation.
  bool cache_current(const count& c) const { return c.epoch == shrink_epoch_.load(std::memory_order_relaxed); }

  count& my_count() {
    const size_t id = size_t(tq::thread::id());
    TQ_ASSERT(id < num_counts_);
    return counts_[id];
  }

  uint64_t room_above(uint64_t a) const {
    const uint64_t m = std::max(max_val_.get(), adjusted_max_val_.load(std::memory_order_relaxed));
    return m > a ? m - a : 0;
  }
  // Free room of the shared count; lock_ held.
  uint64_t room() const {
    const uint64_t m = max_val_, a = allocated_;
    return m > a ? m - a : 0;
  }
  // A request larger than the whole maximum never fits; it is granted alone
  // once everything allocated could be sitting in caches, so that it cannot
  // block the queue for ever. lock_ held.
  bool oversize_fits(uint64_t val) const {
    if (val <= max_val_) return false;
    uint64_t cacheable = 0;
    for (size_t i = 0; i < num_counts_; ++i) cacheable += counts_[i].max_val;
    return allocated_ <= cacheable;
  }
  bool fits(uint64_t val) const { return val <= room() || oversize_fits(val); }

  // lock_ held: a pending maximum takes effect; the cache goes back.
  void relinquish(count& c) {
    const uint64_t adj = adjusted_max_val_.load(std::memory_order_relaxed);
    if (adj != max_val_) {
      max_val_ = adj;
      set_max_per_thread();
    }
    TQ_ASSERT(allocated_ >= c.reserved);
    allocated_ -= c.reserved;
    c.reserved = 0;
  }
  // lock_ held: the cache restarts half full so that the thread can both
  // take and return units without the lock.
  void rebalance(count& c) {
    const uint64_t share = std::min(room() / num_counts_, max_per_thread_val_.get());
    c.epoch = shrink_epoch_.load(std::memory_order_relaxed);
    c.max_val = share;
    c.reserved = share / 2;
    allocated_ += share / 2;
  }
  void grant(waiter& w) {
    allocated_ += w.val_;
    w.res_->create(w.val_);
    w.sm_->send_event(w.event_, w.res_);
  }
  void pop_waiter() {
    waiters_.pop();
    num_waiters_.store(num_waiters_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  void wake_up_waiters() {
    while (!waiters_.empty()) {
      waiter& w = waiters_.front();
      if (!fits(w.val_)) break;
      if (!w.cancelled()) grant(w);
      ++stats_.wake_ups;
      pop_waiter();
    }
  }
  bool try_acquire_slow_locked(count& c, uint64_t val, reservation& res) {
    relinquish(c);
    if (!waiters_.empty()) {
      wake_up_waiters();
      if (!waiters_.empty()) return false;
    }
    if (val > room()) return false;
    allocated_ += val;
    res.create(val);
    rebalance(c);
    return true;
  }
  template <class... Q>
  void acquire_slow(count& c, uint64_t val, reservation& res, StateMachine& sm, sm::Event event, Q&&... q) {
    std::unique_lock g(lock_);
    bool granted = try_acquire_slow_locked(c, val, res);
    if (!granted && waiters_.empty() && (unbounded_ || oversize_fits(val))) {
      allocated_ += val;
      res.create(val);
      rebalance(c);
      granted = true;
    }
    if (granted) {
      g.unlock();
      sm.send_self(event, &res);
      return;
    }
    waiters_.emplace(std::forward<Q>(q)..., &sm, &res, val, event);
    num_waiters_.store(num_waiters_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++stats_.waits;
  }

  void take(pool& o) {
    error_ratio_ = o.error_ratio_;
    adjusted_max_val_.store(o.adjusted_max_val_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    max_val_ = o.max_val_;
    allocated_ = o.allocated_;
    max_per_thread_val_ = o.max_per_thread_val_;
    num_counts_ = o.num_counts_;
    counts_ = std::move(o.counts_);
    waiters_ = std::move(o.waiters_);
    unbounded_ = o.unbounded_;
    num_waiters_.store(o.num_waiters_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    shrink_epoch_.store(o.shrink_epoch_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.adjusted_max_val_.store(0, std::memory_order_relaxed);
    o.max_val_ = 0;
    o.allocated_ = 0;
    o.max_per_thread_val_ = 0;
    o.num_counts_ = 0;
    o.unbounded_ = false;
    o.num_waiters_.store(0, std::memory_order_relaxed);
  }

  // Fixed after construction (or a move).
  float error_ratio_ = 0.1f;
  // Written without the lock by adjust, read under it by relinquish.
  std::atomic<uint64_t> adjusted_max_val_{0};
  // Guarded by lock_; read unlocked by the queries.
  detail::locked_count max_val_;
  detail::locked_count allocated_;
  detail::locked_count max_per_thread_val_;
  size_t num_counts_ = 0;
  // Record i belongs to the thread holding id i.
  std::unique_ptr<count[]> counts_;
  tq::mutex lock_;
  // Guarded by lock_.
  scheduler_type waiters_;
  reservation_pool_stat stats_;
  bool unbounded_ = false;
  // Mirror of the queue's size for the unlocked "any waiter?" tests.
  std::atomic<uint64_t> num_waiters_{0};
  // Counts the maxima lowered below the allocation (adjust); relaxed: a
  // thread that reads it late takes from its cache once more, as one that
  // ran just before the adjust would have.
  std::atomic<uint64_t> shrink_epoch_{0};
};

}  // namespace rm
