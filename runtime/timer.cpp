#include "runtime/timer.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <memory>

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
    while (!list_empty(b)) unlink_locked(*b.next->owner);
}

void timer_list::init() {
  if (init_done_.load()) return;
  {
    std::lock_guard g(lock_);
    if (!alarm_) alarm_ = std::make_unique<deadline_alarm>();
  }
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
    alarm_->ring();
  }
  tq::thread::join(worker_);
  thread_started_ = false;
  init_done_.store(false);
}

void timer_list::link_locked(timer& t, unsigned b) noexcept {
  push_front(buckets_[b], t.hook_);
  t.slot_ = b;
  occupied_[b / 64] |= uint64_t(1) << (b % 64);
}

void timer_list::unlink_locked(timer& t) noexcept {
  unlink(t.hook_);
  const unsigned b = t.slot_;
  t.slot_ = timer::no_slot;
  if (b != timer::no_slot && list_empty(buckets_[b])) occupied_[b / 64] &= ~(uint64_t(1) << (b % 64));
}

unsigned timer_list::next_occupied_locked(unsigned from, unsigned limit) const noexcept {
  // Slots curr_bucket_ + from, ... circularly: a word of the bitmap at a
  // time, the bits below the start masked off by the shift.
  unsigned d = from;
  while (d < limit) {
    const unsigned b = (curr_bucket_ + d) % num_buckets;
    const uint64_t w = occupied_[b / 64] >> (b % 64);
    if (w != 0) return std::min(d + unsigned(__builtin_ctzll(w)), limit);
    d += 64 - b % 64;
  }
  return limit;
}

unsigned timer_list::slot_for_locked(time_point expires) const noexcept {
  // A timer already due goes to the slot the next pass processes first: the
  // current one, or the one after it while a pass has taken the current
  // one's due timers (else it would wait a whole turn).
  if (expires > now_()) return bucket_index(expires);
  return in_pass_ ? (curr_bucket_ + 1) % num_buckets : curr_bucket_;
}

timer_list::time_point timer_list::fire_time_locked(time_point expires) const noexcept {
  // A pass processes a slot once the clock has left it, so a timer fires at
  // the end of its own slot, or of the one a due timer goes to.
  return tick_start(std::max(tick_of(expires), curr_tick_ + (in_pass_ ? 1 : 0)) + 1);
}

timer_list::time_point timer_list::alarm_time(time_point planned) const {
  // The alarm runs on the steady clock; a wheel on another clock (tests)
  // sleeps for the same span.
  if (planned == time_point::max() || now_ == &clock::now) return planned;
  return clock::now() + (planned - now_());
}

void timer_list::add(timer& t) {
  TQ_ASSERT(init_done_.load(std::memory_order_relaxed));
  std::lock_guard g(lock_);
  TQ_ASSERT(!t.hook_.is_linked());
  link_locked(t, slot_for_locked(t.expires_));
  // The thread sleeps toward planned_wake_: move its alarm when this timer
  // is due before that. The thread is not woken: the alarm wakes it when
  // the time comes.
  const time_point f = fire_time_locked(t.expires_);
  if (f < planned_wake_) {
    planned_wake_ = f;
    if (alarm_) alarm_->set(alarm_time(f));
  }
}

timer_list::time_point timer_list::scan_next_wake_locked() const noexcept {
  // Walk one turn from the current slot, visiting only occupied slots; the
  // first holding a timer due in this turn is the answer. Timers of later
  // turns only matter when no slot has one of this turn.
  int64_t later = INT64_MAX;
  for (unsigned d = next_occupied_locked(0, num_buckets); d < num_buckets;
       d = next_occupied_locked(d + 1, num_buckets)) {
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
  if (t.hook_.is_linked()) unlink_locked(t);
  // Its callback may be running, and may already have re-armed the timer
  // (so being linked says nothing): wait for it (it is short), then undo a
  // re-arm it made, so the owner may free the timer once we return.
  while (curr_timer_ == &t) {
    del_waits_.fetch_add(1, std::memory_order_relaxed);
    g.unlock();
    sched_yield();
    g.lock();
  }
  if (t.hook_.is_linked()) unlink_locked(t);
}

bool timer_list::is_armed(const timer& t) {
  std::lock_guard g(lock_);
  return t.hook_.is_linked();
}

void timer_list::run_current_timers_locked(std::unique_lock<std::mutex>& g, time_point now) {
  link due;
  list_init(due);
  link& slot = buckets_[curr_bucket_];
  for (link* n = slot.next; n != &slot;) {
    link* next = n->next;
    timer* t = n->owner;
    if (t->expires_ <= now) {
      unlink_locked(*t);
      push_back(due, *n);
    }
    n = next;
  }
  if (list_empty(due)) return;
  // From here, a timer armed already due goes to the next slot.
  in_pass_ = true;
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
  std::unique_lock g(lock_);
  // After a sleep of a whole turn or more, one pass over every slot fires
  // everything due; walking each turn again would find nothing more.
  int64_t steps = std::min<int64_t>(target - curr_tick_, num_buckets);
  const bool whole_turn = steps == num_buckets;
  while (steps > 0) {
    // Empty slots are passed over in one step.
    const unsigned skip = next_occupied_locked(0, unsigned(steps));
    curr_bucket_ = (curr_bucket_ + skip) % num_buckets;
    curr_tick_ += skip;
    steps -= skip;
    if (steps == 0) break;
    run_current_timers_locked(g, now);
    in_pass_ = false;
    curr_bucket_ = (curr_bucket_ + 1) % num_buckets;
    ++curr_tick_;
    --steps;
  }
  if (whole_turn) {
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
      alarm_->set(alarm_time(planned_wake_));
      g.unlock();
      // Offline while asleep, so the sleep never holds up a grace period.
      rcu::thread_offline();
      alarm_->wait();
      rcu::thread_online();
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      g.lock();
      continue;  // shut down, its time, or an earlier timer's: look again
    }
    g.unlock();
    advance(now_());
    g.lock();
  }
  g.unlock();
  rcu::unregister_thread();
}

}  // namespace tq
