#include "runtime/timer.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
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

timer_list::timer_list(now_fn now) noexcept : now_(now), curr_bucket_(bucket_index(now())) {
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
  tq::thread::join(worker_);
  thread_started_ = false;
  init_done_.store(false);
}

void timer_list::add(timer& t) {
  TQ_ASSERT(init_done_.load(std::memory_order_relaxed));
  std::lock_guard g(lock_);
  TQ_ASSERT(!t.hook_.is_linked());
  // A timer already due goes to the slot the next pass processes first.
  const unsigned b = t.expires_ > now_() ? bucket_index(t.expires_) : curr_bucket_;
  push_front(buckets_[b], t.hook_);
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
  const unsigned target = bucket_index(now);
  for (;;) {
    unsigned b;
    {
      std::lock_guard g(lock_);
      b = curr_bucket_;
    }
    if (b == target) return;
    run_current_timers(now);
    std::lock_guard g(lock_);
    curr_bucket_ = (curr_bucket_ + 1) % num_buckets;
  }
}

void timer_list::worker_func() {
  rcu::register_thread();
  for (;;) {
    // Offline while asleep, so the sleep never holds up a grace period.
    rcu::thread_offline();
    timespec ts{0, tick_ns};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    rcu::thread_online();
    {
      std::lock_guard g(lock_);
      if (shutdown_) break;
    }
    advance(now_());
  }
  rcu::unregister_thread();
}

}  // namespace tq
