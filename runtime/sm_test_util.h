// Test fixtures for code that runs on the state-machine engine.
//
// sm::testing::Recorder is a real machine type (type id 250) whose table
// accepts every event in every state and records it; a hook lets a test act
// inside the machine's own action (send_self, release, ...). The engine is
// started once per process without a timer: deterministic tests step it
// (drain()), concurrent ones give it a pool with workers (worker_pool).
#pragma once

#include "runtime/test_wait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/gc.h"
#include "runtime/req_sched.h"
#include "runtime/sm.h"
#include "runtime/thread_pool.h"

namespace sm::testing {

using tq::testing::wait_until;

// Starts the engine once (no timer: tests tick it themselves).
inline void ensure_engine() {
  static bool done = [] {
    StateMachine::options o;
    o.timers = nullptr;
    o.num_sms = 1 << 16;
    StateMachine::init(o);
    return true;
  }();
  (void)done;
}

// Runs queued machines on the calling thread until the run queue is empty
// (engine on a pool without workers).
inline void drain() {
  while (StateMachine::engine_.run_queue_size() != 0) StateMachine::engine_.run_events();
}

// Runs `scans` scans of the engine, each followed by drain(): what machines
// and objects let go after a grace period (ended machines, retired objects
// and what their deletion lets go in turn) is freed, as a daemon's
// watchdog would. Only while no other thread runs the engine's scan.
inline void settle(int scans = 4) {
  for (int i = 0; i < scans; ++i) {
    StateMachine::engine_.watchdog_run();
    drain();
  }
}

// A table in which every cell of every state records and moves to `run`.
struct RecorderTable {
  static constexpr uint32_t run = begin_user_states;
  static constexpr uint32_t num_states = run;
  std::vector<Transition> cells = std::vector<Transition>((num_states + 1) * num_events);
  const char* names[num_states + 1] = {"Recorder::invalid", "Recorder::start", "Recorder::end", "Recorder::run"};
  uint16_t watch[num_states + 1] = {};
  TransitionTable table;
  RecorderTable(uint32_t warn = 0, uint32_t abort = 0, uint16_t watch_run = 0, uint32_t type = 250);
  RecorderTable(const RecorderTable&) = delete;  // the table points into itself
};

class Recorder : public StateMachine {
 public:
  struct entry {
    Event event;
    void* data;
    uint16_t state;  // the state in which the event arrived
  };

  static RecorderTable& default_table();

  explicit Recorder(const TransitionTable& t = default_table().table) : StateMachine(t) {}
  ~Recorder() override {
    if (destroyed) destroyed->store(true, std::memory_order_release);
  }

  void record(Event e, void* data) {
    // Two threads inside one machine at once would be an engine fault.
    if (running_.fetch_add(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
    log.push_back(entry{e, data, prev_state()});
    if (hook) hook(*this, e, data);
    running_.fetch_sub(1, std::memory_order_acq_rel);
    // release: a test that sees the count sees the log entries before it.
    count.fetch_add(1, std::memory_order_release);
  }

  void mark_owned() override {
    for (auto& p : owned) p.mark();
  }

  bool wait_count(size_t n) {
    return wait_until([&] { return count.load(std::memory_order_acquire) >= n; });
  }
  std::vector<Event> events() const {
    std::vector<Event> v;
    for (auto& e : log) v.push_back(e.event);
    return v;
  }

  // Set before the machine starts; read by its running thread.
  std::function<void(Recorder&, Event, void*)> hook;
  std::atomic<bool>* destroyed = nullptr;
  std::vector<gc::ptr<gc::object>> owned;

  // Written by the running thread.
  std::vector<entry> log;
  std::atomic<size_t> count{0};
  std::atomic<int> overlaps{0};

 private:
  std::atomic<int> running_{0};
};

inline RecorderTable::RecorderTable(uint32_t warn, uint32_t abort, uint16_t watch_run, uint32_t type) {
  table.num_states_ = num_states;
  table.transitions_ = cells.data();
  table.state_names_ = names;
  watch[run] = watch_run;
  table.watch_states_ = watch;
  table.sm_warn_timeout_ = warn;
  table.sm_abort_timeout_ = abort;
  table.type_ = type;
  const ActionFunc rec = action(&Recorder::record);
  build_cells(table, {{start, any_event, run, rec}, {run, any_event, run, rec, true}, {end, any_event, end, rec}});
}

inline RecorderTable& Recorder::default_table() {
  static RecorderTable t;
  static bool registered = register_table("Recorder", t.table);
  (void)registered;
  return t;
}

// A gc object that reports its deletion.
struct TrackedObject : gc::object {
  explicit TrackedObject(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~TrackedObject() override { deleted_->fetch_add(1); }
  std::atomic<int>* deleted_;
};

// A pool with workers that runs the engine's machines and the request
// scheduler for one test; the engine goes back to the process's pool (no
// workers) at the end, once nothing is queued.
class worker_pool {
 public:
  explicit worker_pool(int threads = 3) {
    ensure_engine();
    pool_.set_work_sources(tq::work_sources{nullptr, nullptr, &StateMachine::engine_, nullptr,
                                            &req::RequestScheduler::instance()});
    StateMachine::engine_.set_pool(&pool_);
    tq::thread_pool::options o;
    o.num_threads = threads;
    o.watchdog_expiry = std::chrono::seconds(0);
    pool_.init(o, nullptr);
  }
  ~worker_pool() {
    wait_until([] { return StateMachine::engine_.run_queue_size() == 0; });
    pool_.shutdown();
    // The workers stop ahead of queued high-priority items (a machine's
    // last events among them): what they left runs here.
    do drain();
    while (pool_.run_high_priority_work() != 0);
    StateMachine::engine_.set_pool(&tq::thread_pool::instance());
  }
  tq::thread_pool& pool() { return pool_; }

 private:
  tq::thread_pool pool_;
};

}  // namespace sm::testing
