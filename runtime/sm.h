// StateMachine: the base of every request and long-running activity, and
// its engine.
//
// A machine reacts only to events: each event runs one cell of its type's
// transition table (sm_table.h). The engine gives every machine a 64-bit id
// (slot of a global table OR the slot's generation), counts references in
// the slot word, queues events per machine and runs a machine's events on
// one thread at a time: the holder of the slot's `queued` claim. Events a
// machine sends itself run before events from others; events from others run
// in the order they were queued. Any thread may create machines and send
// events. Broken invariants (sending to itself from a foreign thread, a
// reference on a dead slot, unbalanced message counts) end the process.
//
// The once-a-second scan (timeouts, gc objects, deferred RCU callbacks,
// sm::for_each) is declared here and lives in sm_scan.cpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/sm_queues.h"
#include "runtime/sm_table.h"
#include "runtime/timer.h"
#include "runtime/tq_mutex.h"

namespace tq {
class thread_pool;
}
#include "runtime/gc.h"

class StateMachine;

namespace sm {

enum Priority : uint8_t { normal = 0, high = 1 };

// Selects live machines by what they work for. The pointer is compared by
// each machine type's match_filter.
struct Filter {
  enum Type : uint32_t {
    any = 0,
    target_ds = 1,
    coordinator_ds = 2,
    target_device = 3,
    coordinator_device = 4,
    replication_set = 5,
  };
  Type type = any;
  const void* ptr = nullptr;
};

// One slot of the id table. gen_refcnt, from the low bits up: the flag bits
// (StateMachine::flag), the reference count in units of 8 below id_mask, and
// above id_mask the slot's generation.
struct sm_entry {
  std::atomic<uint64_t> gen_refcnt{0};
  std::atomic<StateMachine*> sm{nullptr};
};

// Set once by the engine's start, read-only afterwards.
extern std::vector<sm_entry> sms;
extern uint64_t id_mask;
// Highest slot index ever handed to a thread; the scan looks no further.
extern std::atomic<uint64_t> max_id;

inline uint64_t gen(uint64_t v) { return v & ~id_mask; }
inline uint64_t grefs(uint64_t v) { return v & id_mask; }

// Takes one reference through an id; null when that machine is gone (another
// generation, or a slot without references or flags).
sm_entry* get_entry(uint64_t id);

// Slot indexes: a global free list under a mutex and a per-thread cache of
// up to max_per_thread, so the global lock is rare.
class IdAllocator {
 public:
  static constexpr size_t max_per_thread = 1024;
  uint64_t alloc();
  void free(uint64_t index);
  // Engine start: every slot free, lowest indexes handed out first.
  void reset(uint64_t num);
  // A thread's cache goes back to the global list when the thread ends.
  void give_back(std::vector<uint64_t>& ids);

 private:
  std::mutex lock;
  std::vector<uint64_t> ids;  // guarded by lock
};
extern IdAllocator id_allocator;

// sm::for_each: at the next scan, callback runs for every live machine that
// accepts the filter, then completion runs once (on the scanning worker).
// A machine not yet started, discarded or published is left out: its
// constructor may still be running.
void for_each(const Filter& filter, std::function<void(StateMachine&)> callback,
              std::function<void()> completion);
// The same, waiting (watchdog suspended) until the completion has run.
void for_each_sync(const Filter& filter, std::function<void(StateMachine&)> callback);

// True when `e` is at the front of the machine's pending or self queue
// (no locking: for diagnostics and single-threaded tests).
bool event_pending_unsafe(const StateMachine& m, Event e);

class Watchdog;

}  // namespace sm

class StateMachine {
 public:
  enum flag : uint64_t { queued = 1, events_pending = 2, queue_locked = 4 };
  enum timeout_flag : uint8_t { disabled = 1, timed_out = 2 };

  using event = sm::event_record;
  using event_queue = sm::detail::event_ring;
  using pending_event_queue = sm::detail::pending_ring;

  // Owning pointers to machines drop their reference through release().
  struct deleter {
    void operator()(StateMachine* m) const { m->release(); }
  };
  using ref = std::unique_ptr<StateMachine, deleter>;

  static constexpr uint64_t refcnt_start = 8;

  // Settings taken from the runtime options at engine start.
  struct options {
    uint32_t sm_timeout = 5;        // seconds; > 0 replaces the tables' warn timeouts
    uint32_t sm_abort_timeout = 0;  // seconds; > 0 replaces the tables' abort timeouts
    uint32_t num_sms = 262144;      // id slots, a power of two
    // The wheel that ticks the scan once a second; null: the caller ticks
    // (Engine::watchdog_tick), as deterministic tests do.
    tq::timer_list* timers = &tq::timer_list::instance;
  };

  explicit StateMachine(const sm::TransitionTable& table);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  virtual bool match_filter(const sm::Filter& f) const { return f.type == sm::Filter::any; }
  virtual ~StateMachine();
  // Marks every gc::ptr the machine holds; called by the scan.
  virtual void mark_owned() {}

  // References.
  void add_ref();
  void release();
  // Ends a machine that was made and never run: its maker gives up the
  // claim it holds from the start with its reference (release() alone
  // keeps the claim, and the machine would never go). Nothing may have
  // been sent to it.
  void discard();
  // The scan visits a machine (mark_owned, match_filter, sm::for_each) only
  // once its maker says every constructor has finished: by starting it,
  // discarding it, or by publish() for a machine kept unstarted for a while
  // (by the maker once the object is complete; a constructor starts its own
  // machine only as its last step, in a class nothing derives from).
  // A scan that meets an unpublished machine frees no gc object: it cannot
  // know what that machine holds (the objects wait for a later scan).
  void publish() { published_.store(true, std::memory_order_release); }
  bool published() const { return published_.load(std::memory_order_acquire); }
  uint64_t refs() const;
  uint64_t id() const { return id_; }
  uint16_t state() const { return state_.load(std::memory_order_relaxed); }
  uint16_t prev_state() const { return prev_state_; }
  const sm::TransitionTable& table() const { return *table_; }
  uint8_t type_tag() const { return type_; }
  sm::Priority priority() const { return priority_; }
  void set_priority(sm::Priority p) { priority_ = p; }
  uint32_t messages_sent() const { return messages_sent_; }
  uint32_t messages_received() const { return messages_received_; }
  void count_message_sent() { ++messages_sent_; }
  void count_message_received() { ++messages_received_; }
  uint32_t sm_warn_timeout_seconds() const;
  uint32_t sm_abort_timeout_seconds() const;

  // Sending events.
  // True on the thread that runs this machine's events right now.
  bool running_here() const { return curr_thread_id_.load(std::memory_order_relaxed) == pthread_self(); }
  void send_start_event(sm::Event e, void* data);
  void run_start_event(sm::Event e, void* data);
  void send_self(sm::Event e, void* data);
  void send_self_after_external(sm::Event e, void* data);
  void send_event(sm::Event e, void* data);
  void send_event_sync(sm::Event e, void* data);
  // An answer handed over by the thread that received it (a messaging
  // thread, or whichever thread owns the messenger then): a machine that is
  // idle and takes it there (runs_on_receiver) runs it on the calling
  // thread before the call returns, as send_event_sync; any other, and
  // every one handed over by a worker, gets it as send_event. The caller
  // holds the machine alive, as for send_event_sync.
  void send_event_on_receiver(sm::Event e, void* data);
  void send_event_once(sm::Event e);
  static bool send_to_sm_id(uint64_t id, sm::Event e, void* data);
  // The same for an id read from outside (a peer's record): the event goes
  // only to a live machine whose current state has a transition for it, so
  // that a stale or corrupt id never makes a machine run the invalid-event
  // action. A machine that changes state before the event runs is judged by
  // its table again then, as every event is. With `run_here`, an idle
  // machine runs the event on the calling thread before the call returns
  // (as send_event_sync); one running elsewhere gets it queued. For callers
  // that hand many machines one event each (a batch of notices), so that
  // each costs no run-queue pass and no worker wake-up.
  enum class send_result { sent, no_machine, not_accepted };
  static send_result send_to_sm_id_if_accepted(uint64_t id, sm::Event e, void* data, bool run_here = false);
  static bool send_start_to_sm_id(uint64_t id, sm::Event e, void* data);
  // Starts loading what a send to machine `id` touches first: its slot, or
  // (`machine`) the machine the slot names now: the fields every run of an
  // event reads, from the start of the object to the end of its own event
  // queue. A caller that sends to many machines by id, each last run on
  // another thread, asks a few records ahead so that the loads overlap
  // instead of each send waiting for its own. Reads nothing it relies on:
  // any id, stale or not, is harmless.
  static void prefetch_sm_id(uint64_t id, bool machine) {
    if (sm::sms.empty()) return;
    const sm::sm_entry& e = sm::sms[id & sm::id_mask];
    if (!machine) {
      __builtin_prefetch(&e, 1);
      return;
    }
    if (const StateMachine* m = e.sm.load(std::memory_order_relaxed)) {
      const char* const first = reinterpret_cast<const char*>(m);
      const char* const last = reinterpret_cast<const char*>(&m->self_events_ + 1) - 1;
      for (const char* p = first; p < last; p += 64) __builtin_prefetch(p, 1);
      __builtin_prefetch(last, 1);
    }
  }

  // Actions every table may use.
  void null_action(sm::Event, void*) {}
  void invalid_action(sm::Event e, void* data);
  void defer_action(sm::Event e, void* data);
  void defer_once_action(sm::Event e, void* data);

  bool next_event(event& out) const;

  // Timeouts (scan).
  void reset_abort_sm_timeout();
  void mark_sm_warn_timeout();
  // Tests place a machine on the engine's clock.
  void set_timeout_ticks(uint32_t first, uint32_t last) {
    first_tick_.store(first, std::memory_order_relaxed);
    last_tick_.store(last, std::memory_order_relaxed);
  }
  uint32_t first_tick() const { return first_tick_.load(std::memory_order_relaxed); }
  uint32_t last_tick() const { return last_tick_.load(std::memory_order_relaxed); }
  void disable_abort_timeout() { timeout_flags_.fetch_or(disabled, std::memory_order_relaxed); }
  static void change_timeout_check(bool enable);

  // Logs every live machine at the next scan; *count gets the number of
  // live machines now (the watchdog excluded).
  static void dump_sms(long* count);

  // Engine start and stop (once each).
  static void init(const options& o);
  static void shutdown();
  static bool init_done() { return init_done_; }

  class Engine;
  static Engine engine_;
  static Engine* engine_ptr_;
  static std::chrono::steady_clock::duration sm_warn_timeout_duration;
  static std::chrono::steady_clock::duration sm_abort_timeout_duration;

  // Runs the machine's queued events (worker entry of high-priority machines).
  static void run_sm_events(void* m);

 protected:
  bool allocated_from_pool_ = false;

  // Whether event `e` with `data`, handed over by send_event_on_receiver,
  // runs on the thread that received it. Asked with the machine claimed by
  // that thread, so its state cannot change meanwhile. Only for a state in
  // which the event and what follows it are short and never wait: that
  // thread carries every message of the node. None by default.
  virtual bool runs_on_receiver(sm::Event, void*) const { return false; }

 private:
  friend class Engine;
  friend class sm::Watchdog;
  friend bool sm::event_pending_unsafe(const StateMachine&, sm::Event);

  void send_event_impl(Engine& engine, sm::Event e, void* data);
  void send_event_queued(Engine& engine, sm::Event e, void* data);
  void run_events();
  void run_event(sm::Event e, void* data);
  void run_self_events();
  void run_deferred_events();
  void lock_pending();
  void destroy();
  static void release_entry(sm::sm_entry& entry);

  // Fixed after construction.
  sm::sm_entry* sm_entry_ = nullptr;
  const sm::TransitionTable* table_;
  // The thread running the machine's events, 0 while idle. Written by that
  // thread; read by senders to recognise a machine sending to itself.
  std::atomic<pthread_t> curr_thread_id_{0};
  uint64_t id_ = 0;
  // Owned by the running thread; the scan reads state_ and updates the tick
  // fields concurrently, hence relaxed atomics (plain moves on x86-64).
  std::atomic<uint16_t> state_{sm::start};
  uint16_t prev_state_ = 0;
  const uint8_t type_;
  std::atomic<uint8_t> timeout_flags_{0};
  // Set (release) by the maker once the most-derived constructor is done;
  // the scan makes no virtual call before it sees it (acquire).
  std::atomic<bool> published_{false};
  sm::Priority priority_ = sm::normal;
  std::atomic<uint32_t> first_tick_{0};
  std::atomic<uint32_t> last_tick_{0};
  uint32_t messages_sent_ = 0;
  uint32_t messages_received_ = 0;
  // Every run of an event reads the fields from here to the end of
  // self_events_, right after those above (prefetch_sm_id loads them
  // together); the pending queue is read only when another thread queued
  // an event.
  // The state in which every deferred event was last found still deferred
  // (no_settled_state: not known). Whether a cell defers depends on the
  // state alone, so until the state changes or an event is deferred anew
  // the queue, a heap object last touched on another processor, is not
  // walked again. Only the thread holding the claim.
  static constexpr uint16_t no_settled_state = 0xFFFF;
  uint16_t deferred_settled_state_ = no_settled_state;
  std::unique_ptr<std::deque<event>> deferred_events_;
  // Only the thread holding the claim (or a sender that just claimed an
  // idle machine).
  event_queue self_events_;
  // Producers: other threads under the slot's queue_locked bit; consumer:
  // the thread holding the queued claim.
  pending_event_queue pending_events_;

  static bool init_done_;
};

namespace sm {
// Converts an action of a derived machine for a table cell.
template <class M>
ActionFunc action(void (M::*f)(Event, void*)) {
  return static_cast<ActionFunc>(f);
}
}  // namespace sm

#include "runtime/sm_engine.h"
