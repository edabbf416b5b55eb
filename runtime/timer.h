// timer_list: the process's one timer wheel, 1024 slots of 10 ms.
//
// Any thread arms and disarms intrusive timers (timer_list::timer) that carry
// a callback and an absolute steady-clock expiry; the owner keeps a timer
// alive while it is armed. Callbacks run one at a time on the wheel's own
// thread, RCU-online, and must be short (send an event, wake a worker). The
// thread sleeps until the slot boundary after the earliest armed expiry (an
// idle wheel does not wake at all); arming an earlier timer moves that
// deadline without waking the thread (a deadline_alarm), and a wake-up visits
// only the slots that hold timers (a bitmap of them). When del() returns,
// the timer is unarmed and its callback is not running. Misuse (arming an
// armed timer, arming before init, destroying an armed timer) is a broken
// invariant and ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/deadline_alarm.h"

namespace tq {

class timer_list {
 public:
  using clock = std::chrono::steady_clock;
  using time_point = clock::time_point;
  using duration = clock::duration;
  using now_fn = time_point (*)();

  static constexpr unsigned num_buckets = 1024;
  static constexpr int64_t tick_ns = 10'000'000;

  class timer;
  using callback = std::function<void(timer&)>;

  // Doubly linked, circular through a bucket's sentinel; prev == nullptr
  // means "not linked anywhere".
  struct link {
    link* prev = nullptr;
    link* next = nullptr;
    timer* owner = nullptr;  // null for a list head
    bool is_linked() const noexcept { return prev != nullptr; }
  };

  class timer {
   public:
    explicit timer(callback cb) : cb_(std::move(cb)) { hook_.owner = this; }
    timer(callback cb, time_point t) : cb_(std::move(cb)), expires_(t) { hook_.owner = this; }
    timer(callback cb, duration d) : cb_(std::move(cb)), expires_(clock::now() + d) {
      hook_.owner = this;
    }
    ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    // Only on an unarmed timer.
    void set(time_point t);
    void set(duration d) { set(clock::now() + d); }
    callback cb() const { return cb_; }
    time_point expires() const noexcept { return expires_; }

   private:
    friend class timer_list;
    static constexpr unsigned no_slot = ~0u;
    link hook_;  // guarded by the wheel's lock_ while armed
    // The slot hook_ is linked in, or no_slot in a pass's list of due
    // timers; guarded by the wheel's lock_ while armed.
    unsigned slot_ = no_slot;
    callback cb_;
    time_point expires_{};
  };

  // The wheel of the process; its thread starts at init().
  static timer_list instance;

  // `now` is the clock the wheel reads; tests pass a synthetic one.
  explicit timer_list(now_fn now = &clock::now) noexcept;
  ~timer_list();
  timer_list(const timer_list&) = delete;
  timer_list& operator=(const timer_list&) = delete;

  // Starts the wheel's thread; once.
  void init();
  // Makes the wheel usable without its thread: the caller drives it with
  // advance(). Deterministic tests use this with a synthetic clock.
  void init_without_thread();
  // Stops and joins the thread (when started).
  void shutdown();

  void add(timer& t);
  void add(timer& t, duration d);
  void add(timer& t, time_point when);
  void del(timer& t);

  // One pass of the wheel's thread: runs every slot the clock has left
  // behind since the last pass, up to (not including) the slot of `now`.
  // A timer armed already due while the pass is in a slot goes to the next
  // slot (the pass has taken the slot's due timers), not a turn later.
  void advance(time_point now);

  bool is_armed(const timer& t);
  // True between init (either form) and shutdown.
  bool initialized() const noexcept { return init_done_.load(); }
  static unsigned bucket_index(time_point t) noexcept {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return static_cast<unsigned>((ns / tick_ns) % num_buckets);
  }
  // How often a del() had to wait for a running callback (for tests).
  uint64_t del_waits() const noexcept { return del_waits_.load(std::memory_order_relaxed); }
  // How often the wheel's thread woke up (for tests and the idle bench).
  uint64_t wakeups() const noexcept { return wakeups_.load(std::memory_order_relaxed); }
  // When the wheel's thread next needs to run: the end of the slot in which
  // the earliest armed timer falls due (the end of the current slot for one
  // already due), or time_point::max() with nothing armed.
  time_point next_wake();

 private:
  static int64_t tick_of(time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / tick_ns;
  }
  static time_point tick_start(int64_t tick) noexcept { return time_point(std::chrono::nanoseconds(tick * tick_ns)); }
  void worker_func();
  // lock_ held (g): runs the due timers of curr_bucket_, releasing the lock
  // around each callback.
  void run_current_timers_locked(std::unique_lock<std::mutex>& g, time_point now);
  // lock_ held: the slot a timer of this expiry goes to, and the first
  // moment a pass fires it.
  unsigned slot_for_locked(time_point expires) const noexcept;
  time_point fire_time_locked(time_point expires) const noexcept;
  // lock_ held: next_wake() computed from the occupied slots.
  time_point scan_next_wake_locked() const noexcept;
  // lock_ held: link_locked puts t into slot b; unlink_locked takes it out
  // of the slot or due list it is in. Both keep occupied_ up to date.
  void link_locked(timer& t, unsigned b) noexcept;
  void unlink_locked(timer& t) noexcept;
  // lock_ held: the first d in [from, limit) for which the slot d after
  // curr_bucket_ (curr_bucket_ itself is 0) holds a timer; `limit` when
  // none does (limit <= num_buckets).
  unsigned next_occupied_locked(unsigned from, unsigned limit) const noexcept;
  // The alarm's deadline for a wake-up planned on the wheel's clock.
  time_point alarm_time(time_point planned) const;

  // Fixed at construction.
  const now_fn now_;
  // Owned by the thread that calls init/shutdown.
  std::thread worker_;
  bool thread_started_ = false;
  std::atomic<bool> init_done_{false};
  // Guarded by lock_.
  std::mutex lock_;
  bool shutdown_ = false;
  unsigned curr_bucket_;
  int64_t curr_tick_;          // the absolute slot number curr_bucket_ stands for
  // A pass has taken curr_bucket_'s due timers and not yet moved on.
  bool in_pass_ = false;
  timer* curr_timer_ = nullptr;
  link buckets_[num_buckets];
  // Bit b set: buckets_[b] holds a timer.
  uint64_t occupied_[num_buckets / 64] = {};
  // When the thread plans to wake; an arm that needs it earlier lowers it
  // and moves alarm_ there (a disarm leaves it: the thread then wakes for
  // nothing once and looks again).
  time_point planned_wake_ = time_point::max();
  // What the thread sleeps on; made by init() (a wheel without a thread has
  // none). Set under lock_; waited on by the thread without it.
  std::unique_ptr<deadline_alarm> alarm_;
  std::atomic<uint64_t> del_waits_{0};
  std::atomic<uint64_t> wakeups_{0};
};

}  // namespace tq
