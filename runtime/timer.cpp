#include "runtime/timer.h"

#include <sched.h>

#include <algorithm>
#include <climits>

#include "runtime/tq_rcu.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_thread.h"

namespace tq {

namespace {

void list_init(timer_list::link& head) noexcept { head.prev = head.next = &head; }
bool list_empty(const timer_list::link& head) noexcept { return head.next == &head; }

void push_front(timer_list::link& head, timer_list::link& n) noexcept {
  n.prev = &head;
  n.next = head.next;
  head.next->prev = &n;
  head.next = &n;
}

void push_back(timer_list::link& head, timer_list::link& n) noexcept {
  n.next = &head;
  n.prev = head.prev;
  head.prev->next = &n;
  head.prev = &n;
}

void unlink(timer_list::link& n) noexcept {
  n.prev->next = n.next;
  n.next->prev = n.prev;
  n.prev = n.next = nullptr;
}

}  // namespace

timer_list timer_list::instance;

timer_list::timer::~timer() { TQ_ASSERT(!hook_.is_linked()); }

void timer_list::timer::set(time_point t) {
  TQ_ASSERT(!hook_.is_linked());
  expires_ = t;
}

timer_list::timer_list(now_fn now) noexcept : now_(now) {
  const time_point t = now_();
  curr_bucket_ = bucket_index(t);
  curr_tick_ = tick_of(t);
  for (auto& b : buckets_) list_init(b);
}

timer_list::~timer_list() {
  shutdown();
  std::lock_guard g(lock_);
  for (auto& b : buckets_)
    while (!list_empty(b)) unlink(*b.next);
}

void timer_list::init() {
  if (init_done_.load()) return;
  thread_started_ = true;
  init_done_.store(true);
  worker_ = std::thread([this] { worker_func(); });
}

void timer_list::init_without_thread() { init_done_.store(true); }

void timer_list::shutdown() {
  if (!thread_started_) {
    init_done_.store(false);
    return;
  }
  {
    std::lock_guard g(lock_);
    shutdown_ = true;
  }
  wake_.notify_one();
  tq::thread::join(worker_);
  thread_started_ = false;
  init_done_.store(false);
}

void timer_list::add(timer& t) {
  TQ_ASSERT(init_done_.load(std::memory_order_relaxed));
  bool wake;
  {
    std::lock_guard g(lock_);
    TQ_ASSERT(!t.hook_.is_linked());
    // A timer already due goes to the slot the next pass processes first.
    const unsigned b = t.expires_ > now_() ? bucket_index(t.expires_) : curr_bucket_;
    push_front(buckets_[b], t.hook_);
    // The thread sleeps toward planned_wake_: wake it when this timer is
    // due before that.
    const time_point f = fire_time_locked(t.expires_);
    wake = f < planned_wake_;
    if (wake) planned_wake_ = f;
  }
  if (wake) wake_.notify_one();
}

timer_list::time_point timer_list::fire_time_locked(time_point expires) const noexcept {
  // A pass processes a slot once the clock has left it, so a timer fires at
  // the end of its own slot, or of the current one when it is already due.
  return tick_start(std::max(tick_of(expires), curr_tick_) + 1);
}

timer_list::time_point timer_list::scan_next_wake_locked() const noexcept {
  // Walk one turn from the current slot; the first slot holding a timer due
  // in this turn is the answer. Timers of later turns only matter when no
  // slot has one of this turn.
  int64_t later = INT64_MAX;
  for (unsigned d = 0; d < num_buckets; ++d) {
    const link& slot = buckets_[(curr_bucket_ + d) % num_buckets];
    const int64_t slot_tick = curr_tick_ + d;
    for (const link* n = slot.next; n != &slot; n = n->next) {
      const int64_t et = tick_of(n->owner->expires_);
      if (et <= slot_tick) return tick_start(slot_tick + 1);
      later = std::min(later, et);
    }
  }
  return later == INT64_MAX ? time_point::max() : tick_start(later + 1);
}

timer_list::time_point timer_list::next_wake() {
  std::lock_guard g(lock_);
  return scan_next_wake_locked();
}

void timer_list::add(timer& t, duration d) {
  t.set(now_() + d);
  add(t);
}

void timer_list::add(timer& t, time_point when) {
  t.set(when);
  add(t);
}

void timer_list::del(timer& t) {
  TQ_ASSERT(init_done_.load(std::memory_order_relaxed));
  std::unique_lock g(lock_);
  if (t.hook_.is_linked()) unlink(t.hook_);
  // Its callback may be running, and may already have re-armed the timer
  // (so being linked says nothing): wait for it (it is short), then undo a
  // re-arm it made, so the owner may free the timer once we return.
  while (curr_timer_ == &t) {
    del_waits_.fetch_add(1, std::memory_order_relaxed);
    g.unlock();
    sched_yield();
    g.lock();
  }
  if (t.hook_.is_linked()) unlink(t.hook_);
}

bool timer_list::is_armed(const timer& t) {
  std::lock_guard g(lock_);
  return t.hook_.is_linked();
}

void timer_list::run_current_timers(time_point now) {
  link due;
  list_init(due);
  std::unique_lock g(lock_);
  link& slot = buckets_[curr_bucket_];
  for (link* n = slot.next; n != &slot;) {
    link* next = n->next;
    timer* t = n->owner;
    if (t->expires_ <= now) {
      unlink(*n);
      push_back(due, *n);
    }
    n = next;
  }
  // A timer of `due` may be disarmed by del() while an earlier callback
  // runs with the lock released; it then simply leaves the list.
  while (!list_empty(due)) {
    link* n = due.next;
    timer* t = n->owner;
    unlink(*n);
    curr_timer_ = t;
    g.unlock();
    callback cb = t->cb_;
    cb(*t);
    g.lock();
    curr_timer_ = nullptr;
  }
}

void timer_list::advance(time_point now) {
  const int64_t target = tick_of(now);
  int64_t steps;
  {
    std::lock_guard g(lock_);
    // After a sleep of a whole turn or more, one pass over every slot fires
    // everything due; walking each turn again would find nothing more.
    steps = std::min<int64_t>(target - curr_tick_, num_buckets);
  }
  for (int64_t i = 0; i < steps; ++i) {
    run_current_timers(now);
    std::lock_guard g(lock_);
    curr_bucket_ = (curr_bucket_ + 1) % num_buckets;
    ++curr_tick_;
  }
  if (steps == num_buckets) {
    std::lock_guard g(lock_);
    curr_bucket_ = bucket_index(now);
    curr_tick_ = target;
  }
}

void timer_list::worker_func() {
  tq::thread::set_name("timer");
  rcu::register_thread();
  std::unique_lock g(lock_);
  while (!shutdown_) {
    const time_point now = now_();
    // Sleep until the earliest armed timer is due: an idle wheel costs no
    // wake-up at all, where a fixed 10 ms tick cost 100 a second.
    planned_wake_ = scan_next_wake_locked();
    if (planned_wake_ > now) {
      // Offline while asleep, so the sleep never holds up a grace period.
      rcu::thread_offline();
      if (planned_wake_ == time_point::max())
        wake_.wait(g);
      else
        wake_.wait_until(g, clock::now() + (planned_wake_ - now));
      rcu::thread_online();
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      continue;  // shut down, an earlier timer, or its time: look again
    }
    g.unlock();
    advance(now_());
    g.lock();
  }
  g.unlock();
  rcu::unregister_thread();
}

}  // namespace tq
