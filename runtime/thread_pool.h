// thread_pool: the one pool of worker threads that runs all data-path work.
//
// Producers on any thread set a work type's bit (work_added), count its
// items per work class and wake only as many idle workers as the items and
// class limits justify (wake_up_workers); inside a wake batch (each worker
// item, each round of the messaging thread) they are made when it ends,
// one worker per few items. Each worker takes one item at a
// time in a fixed order of types (not bit order), skipping paused types and
// classes at their limit, and reports an RCU quiescent state after each.
// One idle worker holds the poll role on the shared poll set (epoll_item)
// and spreads ready descriptors over workers through the high-priority
// queue. A watchdog on the timer wheel checks every 2 s that no worker has
// stayed inside one item too long. Descriptor and registration failures,
// unbalanced pause/resume and negative counters end the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/blocking_guard.h"
#include "runtime/epoll_item.h"
#include "runtime/pool_work.h"
#include "runtime/timer.h"
#include "runtime/tq_thread.h"

namespace tq {

class thread_pool {
 public:
  // The value is the bit number in the pending and paused words.
  enum work_type : unsigned {
    shutdown_work = 0,
    high_priority = 1,
    sync = 2,
    log_writeback = 3,
    sm = 4,
    aio_pending = 5,
    data_writeback_high = 6,
    data_writeback_low = 7,
    new_requests = 8,
    vud_callback = 9,
  };
  enum work_class : unsigned { cpu = 0, io_high = 1, io_low = 2 };

  static constexpr uint64_t cpu_mask() { return 0x112; }
  static constexpr uint64_t io_high_mask() { return 0x6C; }
  static constexpr uint64_t io_low_mask() { return 0x80; }
  static constexpr uint64_t writeback_low_mask() { return 0x80; }
  static constexpr uint64_t writeback_data_mask() { return 0xC0; }
  static constexpr uint64_t writeback_mask() { return 0xCC; }
  static constexpr uint64_t drivers_mask() { return 0x102; }
  static constexpr work_class work_class_from_type(work_type t) {
    return (io_high_mask() >> t) & 1 ? io_high : (cpu_mask() >> t) & 1 ? cpu : io_low;
  }
  // The order in which a worker looks for its next item.
  static constexpr work_type take_order[] = {shutdown_work,   high_priority,      sync,
                                             vud_callback,    log_writeback,      sm,
                                             aio_pending,     data_writeback_low, data_writeback_high,
                                             new_requests};

  static constexpr std::chrono::seconds watchdog_period{2};
  static constexpr int max_workers = 64;

  // The pool's settings, taken from the runtime options at engine start.
  struct options {
    int num_threads = 8;  // clamped to 1..64
    int num_cpu_threads = 0;  // 0: no class limit below the worker count
    int num_io_threads = 0;
    int num_high_cos_threads = 0;  // 0: the io limit
    int num_low_cos_threads = 0;
    std::chrono::seconds watchdog_expiry{10};  // 0 disables the watchdog
    bool abort_on_watchdog_expiry = false;
  };

  // How many workers are inside items of each class, and the limits: the
  // input of calc_pending_mask.
  struct class_load {
    int cpu, io, io_high, io_low;
    int max_cpu, max_io, max_io_high, max_io_low;
  };
  // Types to skip now: the paused ones plus those whose class is at its
  // limit. Bits 0 (shutdown) and 9 (vud_callback) are never class-masked.
  static uint64_t calc_pending_mask(uint64_t paused, const class_load& l) noexcept;

  // A blocking call on any thread: suspends the calling worker's watchdog
  // and takes the thread RCU-offline for the span of the guard.
  using watchdog_disable_guard = blocking_guard;

  static thread_pool& instance() noexcept { return instance_; }

  thread_pool();
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Before init (or before the first item of the type is added).
  void set_work_sources(const work_sources& s) noexcept;
  // Once: shared poll set, limits, workers, AIO registration, watchdog
  // (armed on `timers` unless null). Requires a running timer wheel.
  void init(const options& o, timer_list* timers = &timer_list::instance);
  void adjust_limits(const options& o);
  // Ends every worker (they finish their current item) and joins them.
  void shutdown();

  void work_added(work_type t, size_t num_items) noexcept;
  void work_consumed(work_type t, size_t num_items) noexcept;
  void work_done(work_type t) noexcept;
  // Wakes idle workers for the pending items that the workers awake cannot
  // take. A worker inside a blocking call (tq::blocking_guard) is not one
  // of those: it takes nothing until the call returns, and its item's place
  // in a class limit stays taken; an item it still counts as pending is its
  // own, which nobody else can run.
  void wake_up_workers(long max_wakeups) noexcept;
  void notify_one() noexcept;

  // Wake-ups asked for on this thread while a batch is open are summed and
  // made when the outermost batch closes: one worker for every
  // `items_per_wakeup` asked (at least one), never more than the pending
  // work needs, as wake_up_workers counts it. A thread that hands work over
  // in bursts (the messaging I/O thread, a frame at a time) so wakes one
  // worker per few items, which takes them in turn, in place of one per
  // item; each wake-up is a context switch on both sides. Every worker item
  // runs in a batch of its own, and so does each poll of the shared set (a
  // driver read's requests wake workers when the poll ends). A blocking
  // call (tq::blocking_guard) makes the wake-ups asked so far at once;
  // otherwise the thread must not wait for a worker while its batch is
  // open. Eight rather than four: 4 KiB
  // random writes at queue depth 32 on three daemons (bench/replicated_write.sh,
  // warm rounds) ran 3-5% more writes a second with 3-5% less daemon CPU and
  // 0.2 fewer switches per write; two gave the opposite.
  static constexpr long items_per_wakeup = 8;
  class wake_batch {
   public:
    wake_batch() noexcept { ++batch_depth_; }
    ~wake_batch() { thread_pool::close_wake_batch(); }
    wake_batch(const wake_batch&) = delete;
    wake_batch& operator=(const wake_batch&) = delete;
  };
  // Work a thread puts off to the end of its open wake batch, to do once
  // for all that the batch gathered (the driver's replies of a round, one
  // system call for them all): fn(ctx) runs when the outermost batch
  // closes, before its wake-ups are made, or before the thread enters a
  // blocking call (tq::blocking_guard), whichever comes first, outside
  // every batch (it may block itself). False when no batch is open or the
  // thread's few places are taken: the caller does the work at once. A
  // caller registers once per gathering, not once per item.
  static bool defer_to_batch_end(void (*fn)(void*), void* ctx) noexcept;
  static constexpr int max_batch_deferred = 4;
  void notify_all() noexcept;
  // Runs func(context) on a worker ahead of every other type but shutdown.
  void schedule_high_priority_work(void (*func)(void*), void* context);
  // Runs the queued high-priority items on the calling thread until none is
  // left; for a pool without workers that its owner steps (tests). Returns
  // how many ran.
  size_t run_high_priority_work();

  // Shared poll set. del_poll_item returns once no callback of the item
  // runs and no queued entry of it is left; it pauses the drivers, so it
  // must not be called on a worker.
  // While the drivers are paused no callback of a poll item runs: what a
  // poll finds is queued with the high-priority work.
  void add_poll_item(epoll_item& item, int fd);
  void del_poll_item(epoll_item& item);
  // The kernel-driver channel: anything with an `epoll_item_` member and a
  // control_fd() (-1 when closed).
  template <class Channel>
  void add_driver_instance(Channel& c) {
    add_poll_item(c.epoll_item_, c.control_fd());
  }
  template <class Channel>
  void del_driver_instance(Channel& c) {
    if (c.control_fd() != -1) del_poll_item(c.epoll_item_);
  }
  // Registers native AIO's completion item (from work_sources::aio).
  void add_writeback_completions();

  // Nested pausing; callers must not be workers of this pool.
  void pause_writeback(uint64_t mask);
  void resume_writeback();  // at depth 0 clears every writeback type
  void pause_drivers();
  void resume_drivers();
  void update_state(const std::function<void()>& change);

  // One watchdog scan at `now` (the timer callback passes the steady clock;
  // tests pass a synthetic one).
  void watchdog_run(timer_list::time_point now);
  void global_disable_watchdog() noexcept;
  void global_enable_watchdog() noexcept;
  bool global_watchdog_enabled() const noexcept { return watchdog_enabled_.load(); }

  // Observation, for tests and statistics.
  static int current_worker_id() noexcept;  // -1 off the pool's workers
  int num_workers() const noexcept { return max_threads_; }
  uint64_t idle_mask() const noexcept { return idle_workers_.load(); }
  uint64_t pending_work() const noexcept { return pending_work_.load(); }
  uint64_t paused_mask() const noexcept { return pending_mask_.load(); }
  long items_pending(work_class c) const noexcept { return items_pending_[c].load(); }
  int poll_role_holder() const noexcept;  // worker id, -1 when free
  // Idle workers claimed by notify_one. Each costs one eventfd write,
  // unless the worker had not yet gone to sleep and so needs none.
  uint64_t wakeup_writes() const noexcept { return wakeup_writes_.load(); }
  // Workers of this pool inside a blocking call now.
  int blocked_workers() const noexcept { return blocked_workers_.load(); }
  bool worker_shows_life(int id) const noexcept;  // watchdog state "thread"
  // In its wait, or past the last look for work before it: an idle worker
  // that is not asleep may still take an item that nobody woke it for.
  bool worker_asleep(int id) const noexcept;

 private:
  struct worker;
  struct hp_entry {
    void (*func)(void*);
    void* context;
  };

  static thread_pool instance_;
  static thread_local worker* this_worker_;
  // The open wake batch of this thread: its depth, the pool its wake-ups
  // are for (the first one asked for; another pool's are made at once) and
  // how many were asked.
  static thread_local int batch_depth_;
  static thread_local thread_pool* batch_pool_;
  static thread_local long batch_asked_;
  // What the open batch defers (defer_to_batch_end), in order.
  static thread_local hp_entry batch_deferred_[max_batch_deferred];
  static thread_local int batch_deferred_n_;
  static void close_wake_batch() noexcept;
  // Runs and forgets what the batch deferred, outside every batch.
  static void run_batch_deferred() noexcept;
  static void make_batch_wakeups() noexcept;

  void start_worker(int id);
  void worker_func(worker* w);
  uint64_t eligible() const noexcept;
  // Counts the calling worker into the class of `t` if the class still has
  // room (vud callbacks always do); false if it filled since eligible().
  bool enter_class(work_type t) noexcept;
  void leave_class(work_type t) noexcept;
  void run_item(work_type t);
  void wait_work(worker* w);
  void try_claim_external_poll(worker* w);
  void hand_off_poll_role(worker* w);
  void process_external_input(worker* w);
  static void process_one_fd(void* item);
  static bool item_set_pending(epoll_item* item) noexcept;
  void process_high_priority_queue();
  void wait_update_complete(std::unique_lock<std::mutex>& l);
  void set_limits(const options& o);
  void watchdog(timer_list::timer& t);
  static void guard_enter();
  static void guard_leave();

  // Set before workers run (set_work_sources, init), read by workers.
  std::atomic<writeback_work*> writeback_{nullptr};
  std::atomic<vud_callback_work*> vud_{nullptr};
  std::atomic<sm_work*> sm_{nullptr};
  std::atomic<aio_work*> aio_{nullptr};
  std::atomic<request_work*> requests_{nullptr};

  // Owned by the thread that calls init/shutdown.
  bool init_done_ = false;
  timer_list* timers_ = nullptr;
  std::unique_ptr<worker[]> workers_;
  int max_threads_ = 0;

  // Class limits: written by init/adjust_limits, read by every worker.
  std::atomic<int> max_io_threads_{0}, max_io_high_threads_{0}, max_io_low_threads_{0},
      max_cpu_threads_{0};

  // Guarded by lock_ (also the update rounds' condition). Lock order:
  // poll_lock_, then lock_; neither is held while a high-priority entry or
  // any item runs.
  std::mutex lock_;
  std::deque<hp_entry> high_priority_queue_;
  int writeback_paused_ = 0;
  // Written under lock_; a poll reads it under poll_lock_ alone (a worker
  // acknowledges a pause's round under lock_, so it sees the count after).
  std::atomic<int> drivers_paused_{0};
  std::atomic<uint64_t> update_round_{0};  // written under lock_, read by workers
  condition_variable update_cond_;

  // Lock-free state shared by producers and workers. The idle bit of a
  // worker and a type's pending bit are both seq_cst read-modify-writes, so
  // a producer that sets a bit either sees the worker idle (and wakes it)
  // or the worker sees the bit before it sleeps: no lost wake-up.
  std::atomic<uint64_t> pending_work_{0};
  std::atomic<uint64_t> pending_mask_{0};
  std::atomic<uint64_t> idle_workers_{0};
  std::atomic<int64_t> items_pending_[3] = {};
  // Workers inside items per class: changed by enter_class/leave_class only,
  // so that a class never holds more workers than its limit.
  std::atomic<int> num_io_threads_{0}, num_cpu_threads_{0}, num_io_high_threads_{0},
      num_io_low_threads_{0};
  std::atomic<uint64_t> wakeup_writes_{0};
  // Workers inside a blocking call (guard_enter to guard_leave of the
  // outermost guard): all of them, those whose item is of each class (it
  // keeps its place in the class limit), and those whose own item is still
  // counted in items_pending_ (its work_consumed comes after the call).
  std::atomic<int> blocked_workers_{0};
  std::atomic<int> blocked_in_class_[3] = {};
  std::atomic<int> blocked_holding_[3] = {};

  int external_epoll_fd_ = -1;
  std::atomic<worker*> external_waiter_{nullptr};
  // Held by a poll of the shared set while it takes and marks events, and
  // by del_poll_item while it takes an item out. Lock order: poll_lock_,
  // then lock_.
  std::mutex poll_lock_;

  // Watchdog: settings fixed at init; the timer is armed on timers_.
  timer_list::timer watchdog_timer_;
  std::chrono::nanoseconds watchdog_expiry_{std::chrono::seconds(10)};
  bool abort_on_watchdog_expiry_ = false;
  std::atomic<bool> watchdog_enabled_{true};
};

}  // namespace tq
