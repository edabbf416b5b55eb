// StateMachine::Engine: the run queue of machines with events, the id
// slots, and the once-a-second scan (included by sm.h; not on its own).
//
// Threads: any thread enqueues; workers of the pool take one machine per
// `sm` item (run_events); the scan runs as the watchdog machine's action on
// one worker at a time. A scan may also be run from any other thread (tests
// step it): it waits, RCU-offline, for a running one to end. Lock order:
// scan_lock_ is held for a whole scan and taken before asm_lock_ and
// late_lock_; lock_ (spin, run queue) is held only to push or pop and never
// while another lock is taken; asm_lock_ guards event_lists_ and is taken by
// the scan and by thread start/exit; late_lock_ guards late_ids_ only.
#pragma once

#include "runtime/open_hash_map.h"
#include "runtime/queue.h"
#include "runtime/spsc_queue.h"
#include "runtime/pool_work.h"

class StateMachine::Engine : public tq::sm_work {
 public:
  struct Action {
    sm::Filter filter;
    std::function<void(StateMachine&)> callback;
    std::function<void()> completion_callback;
  };

  // One per thread that retired objects, deferred callbacks or queued
  // actions: the owning thread produces, the scan consumes.
  struct alignas(64) ThreadEvents {
    bool deleted = false;  // guarded by asm_lock_
    tq::spsc_queue<gc::object*, 128, 1024> gc_objects;
    tq::spsc_queue<std::function<void()>, 128, 1024> callbacks;
    tq::spsc_queue<Action, 128, 1024> actions_;
  };

  static constexpr uint16_t max_watch_timeout_grace_seconds = 300;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One `sm` item of a worker: takes one machine and runs its events.
  void run_events() override;
  void enqueue(StateMachine* m);
  void start_sm(StateMachine* m);

  // The pool that runs machines (the process's pool unless a test sets its
  // own before any machine exists).
  void set_pool(tq::thread_pool* pool) { pool_ = pool; }
  tq::thread_pool& pool() { return *pool_; }

  // Start (after the tables are registered) and stop.
  void init(const options& o);
  void shutdown();
  // Deletes every retired object and runs every deferred callback now, then
  // the lists of ended threads; only while no machine runs (the stop, the
  // end of a test program).
  void shutdown_gc();

  // One second: advance the tick and wake the watchdog machine.
  void watchdog_tick();
  // The scan itself (the watchdog machine's action).
  void watchdog_run();
  uint32_t tick() const { return tick_.load(std::memory_order_relaxed); }
  StateMachine* watchdog() const { return watchdog_sm_.get(); }

  // Per-thread producers of the scan's inputs.
  void deferred_delete(gc::object* o);
  void schedule_callback(std::function<void()>&& fn);
  void queue_action(Action&& a);

  void change_timeout_check(bool enable);
  bool timeout_checks_enabled() const { return timeout_checks_enabled_.load(std::memory_order_relaxed); }
  uint16_t grace() const { return current_watch_timeout_grace_seconds_.load(std::memory_order_relaxed); }

  // Live machines now (slots with references or flags), watchdog excluded.
  long count_live() const;

  size_t run_queue_size() {
    std::lock_guard<tq::spinlock> g(lock_);
    return run_queue_.size();
  }

  // Named race points of the scan, for tests that force an interleaving:
  // "scan_wait" (another scan runs: this one is about to wait for it),
  // "scan_open" (marks cleared, before the first grace period),
  // "live_ids_collected" (after the second grace period), "before_sweep",
  // "scan_done" (the last point before the next scan may begin).
  // Set only while no scan runs.
  void set_sync_point(std::function<void(const char*)> f) { sync_point_ = std::move(f); }
  // Tests drive the clock and the grace directly.
  void set_tick(uint32_t t) { tick_.store(t, std::memory_order_relaxed); }
  void set_grace(uint16_t g) { current_watch_timeout_grace_seconds_.store(g, std::memory_order_relaxed); }

 private:
  friend class sm::Watchdog;
  ThreadEvents& thread_events();
  void drain(ThreadEvents& te, bool with_actions);
  static void thread_exit(void* p);
  // Deletes the drained lists of ended threads (asm_lock_ held).
  void free_ended_lists();
  void check_timeouts(StateMachine& m);
  // mark_owned and the sm::for_each callbacks of one published machine.
  void visit(StateMachine& m, bool collect);
  // Visits the machines that were unpublished at their turn and are
  // published now; the others stay in unbuilt_ids_.
  void visit_unbuilt(bool collect);
  // Before the sweep: marks for the machines started during the scan and
  // those still unvisited; false when one of them is still unpublished.
  bool mark_late_starters();
  void sync_point(const char* name) {
    if (sync_point_) sync_point_(name);
  }

  StateMachine::ref watchdog_sm_;
  std::atomic<bool> init_done_{false};
  std::atomic<bool> watchdog_completed_{false};
  std::atomic<uint32_t> tick_{0};
  tq::thread_pool* pool_;

  tq::spinlock lock_;
  tq::queue<StateMachine*, 1024> run_queue_;  // guarded by lock_

  tq::timer_list* timers_ = nullptr;
  std::unique_ptr<tq::timer_list::timer> watchdog_timer_;
  pthread_key_t sm_list_key_;
  tq::mutex asm_lock_;
  std::vector<ThreadEvents*> event_lists_;  // guarded by asm_lock_

  // Held by the thread that scans (or frees at shut-down) for the whole of
  // it: two scans at once would share the working sets below, and each
  // would free what the other swept and run the other's completions.
  std::mutex scan_lock_;
  // Taken before any scan; a thread that must wait goes offline for it.
  std::unique_lock<std::mutex> lock_scan();
  // Working sets of the scan: touched only under scan_lock_.
  std::vector<uint64_t> live_sm_ids;
  std::vector<uint64_t> unbuilt_ids_;  // live, not visited: not yet published
  tq::open_hash_set<gc::object*, gc::object_hash> gc_objects_{16};
  std::vector<std::function<void()>> callbacks_;
  std::vector<Action> actions_;

  // A scan is between collecting the live ids and sweeping: machines
  // started meanwhile are not in live_sm_ids, so their ids are recorded
  // and they mark what they own before the sweep (seq_cst pairs with the
  // slot store in start_sm).
  std::atomic<bool> scan_open_{false};
  std::mutex late_lock_;
  std::vector<uint64_t> late_ids_;  // guarded by late_lock_

  std::atomic<uint16_t> current_watch_timeout_grace_seconds_{0};
  std::atomic<bool> timeout_checks_enabled_{true};
  std::function<void(const char*)> sync_point_;
};
