// The state-machine engine: ids, references, event queues and the run loop.
//
// Slot-word protocol (sm::sm_entry::gen_refcnt):
//  1. `queued` is the claim: whoever sets it (by CAS from clear) runs the
//     machine's events until it clears it again; so one thread at a time.
//  2. `queue_locked` serialises producers of pending_events_; a producer
//     replaces the three flags by queued|events_pending in one CAS when done,
//     and enqueues the machine only if it found `queued` clear.
//  3. The running thread gives up its claim only by a CAS that finds
//     `events_pending` clear, so an event appended meanwhile is never lost.
//  4. A machine is destroyed by whoever sees count and flags reach 0: the
//     last release() when the machine is idle, or the end of its event loop.
#include "runtime/sm.h"

#include <immintrin.h>

#include <random>

#include "runtime/dprintf.h"
#include "runtime/gc.h"
#include "runtime/sm_trace.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"

namespace sm {

std::vector<sm_entry> sms;
uint64_t id_mask = 0;
std::atomic<uint64_t> max_id{0};
IdAllocator id_allocator;

namespace {
// Set once the thread's cache below is gone: a machine made or freed later in
// the thread's exit (the engine's own, as the process ends) uses the global
// list directly.
thread_local bool thread_ids_gone = false;
// The calling thread's cache of free slot indexes; returned at thread exit.
struct ThreadIds {
  std::vector<uint64_t> ids;
  ~ThreadIds() {
    id_allocator.give_back(ids);
    thread_ids_gone = true;
  }
};
thread_local ThreadIds thread_ids;
}  // namespace

void IdAllocator::reset(uint64_t num) {
  std::lock_guard<std::mutex> g(lock);
  ids.clear();
  ids.reserve(num);
  for (uint64_t i = num; i-- > 0;) ids.push_back(i);
}

uint64_t IdAllocator::alloc() {
  if (thread_ids_gone) {
    std::lock_guard<std::mutex> g(lock);
    TQ_ASSERT(!ids.empty());
    const uint64_t id = ids.back();
    ids.pop_back();
    uint64_t cur = max_id.load(std::memory_order_relaxed);
    while (id > cur && !max_id.compare_exchange_weak(cur, id, std::memory_order_release)) {
    }
    TQ_ASSERT(grefs(sms[id].gen_refcnt.load(std::memory_order_relaxed)) == 0);
    return id;
  }
  auto& local = thread_ids.ids;
  if (local.empty()) {
    std::lock_guard<std::mutex> g(lock);
    // Running out of ids means about 260,000 live machines: a leak or a
    // runaway producer, and nothing sensible can continue.
    TQ_ASSERT(ids.size() >= max_per_thread / 2);
    local.assign(ids.end() - max_per_thread / 2, ids.end());
    ids.resize(ids.size() - max_per_thread / 2);
    // The global list is kept in descending order, so the first taken is
    // the highest index of this batch.
    uint64_t top = local.front();
    uint64_t cur = max_id.load(std::memory_order_relaxed);
    while (top > cur && !max_id.compare_exchange_weak(cur, top, std::memory_order_release)) {
    }
    for (uint64_t id : local) TQ_ASSERT(grefs(sms[id].gen_refcnt.load(std::memory_order_relaxed)) == 0);
  }
  uint64_t id = local.back();
  local.pop_back();
  TQ_ASSERT(grefs(sms[id].gen_refcnt.load(std::memory_order_relaxed)) == 0);
  return id;
}

void IdAllocator::free(uint64_t id) {
  TQ_ASSERT(grefs(sms[id].gen_refcnt.load(std::memory_order_relaxed)) == 0);
  if (thread_ids_gone) {
    std::lock_guard<std::mutex> g(lock);
    ids.push_back(id);
    return;
  }
  auto& local = thread_ids.ids;
  if (local.size() >= max_per_thread) {
    // rebalance: half of the cache goes back.
    std::lock_guard<std::mutex> g(lock);
    ids.insert(ids.end(), local.end() - max_per_thread / 2, local.end());
    local.resize(local.size() - max_per_thread / 2);
  }
  local.push_back(id);
}

void IdAllocator::give_back(std::vector<uint64_t>& local) {
  if (local.empty()) return;
  std::lock_guard<std::mutex> g(lock);
  ids.insert(ids.end(), local.begin(), local.end());
  local.clear();
}

sm_entry* get_entry(uint64_t id) {
  if (sms.empty()) return nullptr;
  sm_entry& e = sms[id & id_mask];
  uint64_t v = e.gen_refcnt.load(std::memory_order_acquire);
  while (gen(v) == gen(id) && grefs(v) != 0) {
    if (e.gen_refcnt.compare_exchange_weak(v, v + StateMachine::refcnt_start, std::memory_order_acq_rel))
      return &e;
  }
  return nullptr;
}

bool event_pending_unsafe(const StateMachine& m, Event e) {
  StateMachine::event ev;
  return m.next_event(ev) && ev.event_ == e;
}

}  // namespace sm

using sm::grefs;

StateMachine::Engine StateMachine::engine_;
StateMachine::Engine* StateMachine::engine_ptr_ = &StateMachine::engine_;
std::chrono::steady_clock::duration StateMachine::sm_warn_timeout_duration{0};
std::chrono::steady_clock::duration StateMachine::sm_abort_timeout_duration{0};
bool StateMachine::init_done_ = false;

namespace {
inline void cpu_relax() { _mm_pause(); }
}  // namespace

StateMachine::StateMachine(const sm::TransitionTable& table)
    : table_(&table), type_(static_cast<uint8_t>(table.type_)) {
  engine_.start_sm(this);
}

StateMachine::~StateMachine() {
  TQ_ASSERT(messages_sent_ == messages_received_);
  sm::id_allocator.free(id_ & sm::id_mask);
}

void StateMachine::add_ref() {
  auto& refcnt = sm_entry_->gen_refcnt;
  TQ_ASSERT(sm::grefs(refcnt.load(std::memory_order_relaxed)) > 0);
  refcnt.fetch_add(refcnt_start, std::memory_order_relaxed);
}

void StateMachine::release() { release_entry(*sm_entry_); }

void StateMachine::discard() {
  publish();
  auto& word = sm_entry_->gen_refcnt;
  const uint64_t v = word.fetch_and(~uint64_t(queued), std::memory_order_acq_rel);
  TQ_ASSERT((v & queued) && !(v & events_pending));
  release_entry(*sm_entry_);
}

uint64_t StateMachine::refs() const { return grefs(sm_entry_->gen_refcnt.load(std::memory_order_relaxed)); }

void StateMachine::release_entry(sm::sm_entry& entry) {
  TQ_ASSERT(sm::grefs(entry.gen_refcnt.load(std::memory_order_relaxed)) > 0);
  // acq_rel: the last releaser must see every write made by the machine's
  // users before it destroys the machine.
  uint64_t old = entry.gen_refcnt.fetch_sub(refcnt_start, std::memory_order_acq_rel);
  if (grefs(old) == refcnt_start) entry.sm.load(std::memory_order_relaxed)->destroy();
}

void StateMachine::destroy() {
  sm_entry_->sm.store(nullptr, std::memory_order_relaxed);
  // Machines from the request pool are returned to it by their own
  // operator delete; every machine is deleted through its virtual destructor.
  delete this;
}

uint32_t StateMachine::sm_warn_timeout_seconds() const {
  return (timeout_flags_.load(std::memory_order_relaxed) & timed_out) ? 0 : table_->sm_warn_timeout_;
}

uint32_t StateMachine::sm_abort_timeout_seconds() const {
  return (timeout_flags_.load(std::memory_order_relaxed) & disabled) ? 0 : table_->sm_abort_timeout_;
}

// ---- sending ---------------------------------------------------------------

// Starting a machine is its maker's word that it is built: the scan may
// visit it from here on.
void StateMachine::send_start_event(sm::Event e, void* data) {
  publish();
  self_events_.emplace_front(event{e, data});
  engine_.enqueue(this);
}

void StateMachine::run_start_event(sm::Event e, void* data) {
  publish();
  self_events_.emplace_front(event{e, data});
  run_events();
}

void StateMachine::send_self(sm::Event e, void* data) {
  TQ_ASSERT(curr_thread_id_.load(std::memory_order_relaxed) == pthread_self());
  self_events_.emplace_front(event{e, data});
}

void StateMachine::send_self_after_external(sm::Event e, void* data) {
  TQ_ASSERT(curr_thread_id_.load(std::memory_order_relaxed) == pthread_self());
  if (pending_events_.empty()) {
    self_events_.push_back(event{e, data});
  } else {
    send_event_queued(engine_, e, data);
  }
}

void StateMachine::send_event(sm::Event e, void* data) { send_event_impl(engine_, e, data); }

void StateMachine::send_event_impl(Engine& engine, sm::Event e, void* data) {
  auto& word = sm_entry_->gen_refcnt;
  uint64_t v = word.load(std::memory_order_acquire);
  while (!(v & queued)) {
    // Idle: claim it. acquire pairs with the release that ended the last
    // run, so its self queue is ours to touch.
    if (word.compare_exchange_weak(v, v | queued, std::memory_order_acq_rel)) {
      self_events_.emplace_front(event{e, data});
      engine.enqueue(this);
      return;
    }
  }
  if (curr_thread_id_.load(std::memory_order_relaxed) == pthread_self()) {
    self_events_.emplace_front(event{e, data});
    return;
  }
  send_event_queued(engine, e, data);
}

void StateMachine::send_event_queued(Engine& engine, sm::Event e, void* data) {
  auto& word = sm_entry_->gen_refcnt;
  lock_pending();
  pending_events_.push_back(event{e, data});
  uint64_t v = word.load(std::memory_order_relaxed);
  uint64_t nv;
  do {
    nv = (v & ~uint64_t(queued | events_pending | queue_locked)) | queued | events_pending;
    // release: publishes the appended event to the running thread.
  } while (!word.compare_exchange_weak(v, nv, std::memory_order_acq_rel) && (cpu_relax(), true));
  if (!(v & queued)) engine.enqueue(this);
}

void StateMachine::send_event_sync(sm::Event e, void* data) {
  auto& word = sm_entry_->gen_refcnt;
  uint64_t v = word.load(std::memory_order_acquire);
  while (!(v & queued)) {
    if (word.compare_exchange_weak(v, v | queued, std::memory_order_acq_rel)) {
      self_events_.emplace_front(event{e, data});
      run_events();
      return;
    }
  }
  send_event_queued(engine_, e, data);
}

void StateMachine::send_event_on_receiver(sm::Event e, void* data) {
  // A worker that receives (owning the messenger for a send of its own) may
  // be inside another machine's action: it queues, and takes the event
  // after its item without a wake-up.
  if (tq::thread_pool::current_worker_id() >= 0) {
    send_event_impl(engine_, e, data);
    return;
  }
  auto& word = sm_entry_->gen_refcnt;
  uint64_t v = word.load(std::memory_order_acquire);
  while (!(v & queued)) {
    if (word.compare_exchange_weak(v, v | queued, std::memory_order_acq_rel)) {
      // Claimed: the state is ours to read, and the event ours to place.
      self_events_.emplace_front(event{e, data});
      if (runs_on_receiver(e, data))
        run_events();
      else
        engine_.enqueue(this);
      return;
    }
  }
  send_event_queued(engine_, e, data);
}

void StateMachine::send_event_once(sm::Event e) {
  if (sm_entry_->gen_refcnt.load(std::memory_order_acquire) & events_pending) return;
  send_event_queued(engine_, e, nullptr);
}

bool StateMachine::send_to_sm_id(uint64_t id, sm::Event e, void* data) {
  sm::sm_entry* entry = sm::get_entry(id);
  if (!entry) return false;
  entry->sm.load(std::memory_order_acquire)->send_event_impl(engine_, e, data);
  release_entry(*entry);
  return true;
}

StateMachine::send_result StateMachine::send_to_sm_id_if_accepted(uint64_t id, sm::Event e, void* data,
                                                                  bool run_here) {
  sm::sm_entry* entry = sm::get_entry(id);
  if (!entry) return send_result::no_machine;
  StateMachine* m = entry->sm.load(std::memory_order_acquire);
  const sm::ActionFunc a = m->table_->cell(m->state(), e).action_;
  const bool accepted = a != nullptr && a != &StateMachine::invalid_action;
  // The entry's reference keeps the machine while it runs here: its last
  // release below destroys it, as a worker's would.
  if (accepted && run_here)
    m->send_event_sync(e, data);
  else if (accepted)
    m->send_event_impl(engine_, e, data);
  release_entry(*entry);
  return accepted ? send_result::sent : send_result::not_accepted;
}

bool StateMachine::send_start_to_sm_id(uint64_t id, sm::Event e, void* data) {
  sm::sm_entry* entry = sm::get_entry(id);
  if (!entry) return false;
  entry->sm.load(std::memory_order_acquire)->send_start_event(e, data);
  release_entry(*entry);
  return true;
}

// ---- table actions ---------------------------------------------------------

void StateMachine::invalid_action(sm::Event e, void*) {
  LOG_ERROR("%s: sm %p invalid event %s in state (%s)\n", "void StateMachine::invalid_action(sm::Event, void*)",
            static_cast<void*>(this), sm::event_name(e), table_->state_name(prev_state_));
  abort();
}

void StateMachine::defer_action(sm::Event e, void* data) {
  deferred_settled_state_ = no_settled_state;
  if (!deferred_events_) deferred_events_ = std::make_unique<std::deque<event>>();
  deferred_events_->push_back(event{e, data});
}

void StateMachine::defer_once_action(sm::Event e, void* data) {
  if (deferred_events_)
    for (const event& d : *deferred_events_)
      if (d.event_ == e) return;
  defer_action(e, data);
}

bool StateMachine::next_event(event& out) const {
  if (!self_events_.empty()) {
    out = self_events_.front();
    return true;
  }
  auto& pending = const_cast<pending_event_queue&>(pending_events_);
  if (!pending.empty()) {
    out = pending.front();
    return true;
  }
  return false;
}

// ---- running ---------------------------------------------------------------

void StateMachine::run_event(sm::Event e, void* data) {
  const uint16_t s = state_.load(std::memory_order_relaxed);
  prev_state_ = s;
  const sm::Transition& cell = table_->cell(s, e);
  if (cell.trace_) sm::trace::run_event_start(id_, type_, s, e, cell.state_);
  if (cell.state_ != s) last_tick_.store(0, std::memory_order_relaxed);
  state_.store(static_cast<uint16_t>(cell.state_), std::memory_order_relaxed);
  (this->*cell.action_)(e, data);
}

void StateMachine::run_self_events() {
  while (!self_events_.empty()) {
    event ev = self_events_.front();
    self_events_.pop_front();
    run_event(ev.event_, ev.data_);
  }
}

void StateMachine::run_deferred_events() {
  if (!deferred_events_) return;
  for (;;) {
    const uint16_t s = state_.load(std::memory_order_relaxed);
    if (deferred_settled_state_ == s) return;
    auto& q = *deferred_events_;
    auto it = q.begin();
    for (; it != q.end(); ++it) {
      sm::ActionFunc a = table_->cell(s, it->event_).action_;
      if (a != &StateMachine::defer_action && a != &StateMachine::defer_once_action) break;
    }
    if (it == q.end()) {
      deferred_settled_state_ = s;
      return;
    }
    event ev = *it;
    q.erase(it);
    run_event(ev.event_, ev.data_);
    run_self_events();
  }
}

void StateMachine::lock_pending() {
  auto& word = sm_entry_->gen_refcnt;
  uint64_t v = word.load(std::memory_order_relaxed);
  for (;;) {
    if (v & queue_locked) {
      cpu_relax();
      v = word.load(std::memory_order_relaxed);
      continue;
    }
    if (word.compare_exchange_weak(v, v | queue_locked, std::memory_order_acquire)) return;
  }
}

void StateMachine::run_events() {
  auto& word = sm_entry_->gen_refcnt;
  const pthread_t self = pthread_self();
  curr_thread_id_.store(self, std::memory_order_relaxed);
  run_self_events();
  for (;;) {
    run_deferred_events();
    uint64_t v = word.load(std::memory_order_acquire);
    if (!(v & events_pending)) {
      curr_thread_id_.store(0, std::memory_order_relaxed);
      // release: the next claimant sees everything this run wrote.
      if (!word.compare_exchange_strong(v, v & ~uint64_t(queued | events_pending), std::memory_order_acq_rel)) {
        curr_thread_id_.store(self, std::memory_order_relaxed);
        continue;
      }
      if (grefs(v & ~uint64_t(queued | events_pending)) == 0) destroy();
      return;
    }
    curr_thread_id_.store(self, std::memory_order_relaxed);
    word.fetch_and(~uint64_t(events_pending), std::memory_order_acq_rel);
    // The pending queue's single consumer: no lock needed to pop.
    while (!pending_events_.empty()) {
      event ev = pending_events_.front();
      pending_events_.pop_front();
      run_event(ev.event_, ev.data_);
      run_self_events();
    }
  }
}

void StateMachine::run_sm_events(void* m) { static_cast<StateMachine*>(m)->run_events(); }

// ---- engine: run queue and ids ---------------------------------------------

StateMachine::Engine::Engine() : pool_(&tq::thread_pool::instance()) {
  int ret = pthread_key_create(&sm_list_key_, &Engine::thread_exit);
  TQ_ASSERT(!ret);
}

// At exit: the drained lists of ended threads and the exiting thread's own
// are only reachable from here. Lists of threads still running stay theirs;
// one that still holds work is left alone (running or destroying it now
// could come back into this engine).
StateMachine::Engine::~Engine() {
  auto* own = static_cast<ThreadEvents*>(pthread_getspecific(sm_list_key_));
  std::lock_guard<tq::mutex> g(asm_lock_);
  for (auto it = event_lists_.begin(); it != event_lists_.end();) {
    ThreadEvents* te = *it;
    const bool empty = te->gc_objects.empty() && te->callbacks.empty() && te->actions_.empty();
    if (empty && (te == own || te->deleted)) {
      if (te == own) pthread_setspecific(sm_list_key_, nullptr);
      delete te;
      it = event_lists_.erase(it);
    } else {
      ++it;
    }
  }
}

void StateMachine::Engine::start_sm(StateMachine* m) {
  const uint64_t index = sm::id_allocator.alloc();
  sm::sm_entry& e = sm::sms[index];
  uint64_t val = e.gen_refcnt.load(std::memory_order_relaxed);
  TQ_ASSERT(sm::grefs(val) == 0);
  const uint64_t new_val = val + sm::id_mask + 1 + (queued | refcnt_start);
  TQ_ASSERT(sm::grefs(new_val) == (flag::queued | refcnt_start));
  m->sm_entry_ = &e;
  m->id_ = index | sm::gen(new_val);
  e.sm.store(m, std::memory_order_relaxed);
  // seq_cst: pairs with scan_open_ below (see watchdog_run).
  e.gen_refcnt.store(new_val, std::memory_order_seq_cst);
  if (scan_open_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> g(late_lock_);
    late_ids_.push_back(m->id_);
  }
}

void StateMachine::Engine::enqueue(StateMachine* m) {
  if (m->priority_ == sm::high) {
    pool_->schedule_high_priority_work(&StateMachine::run_sm_events, m);
    return;
  }
  {
    std::lock_guard<tq::spinlock> g(lock_);
    run_queue_.push_back(m);
    pool_->work_added(tq::thread_pool::sm, 1);
  }
  pool_->wake_up_workers(1);
}

void StateMachine::Engine::run_events() {
  StateMachine* m;
  {
    std::lock_guard<tq::spinlock> g(lock_);
    if (run_queue_.empty()) {
      pool_->work_done(tq::thread_pool::sm);
      return;
    }
    m = run_queue_.front();
    run_queue_.pop_front();
    if (run_queue_.empty()) pool_->work_done(tq::thread_pool::sm);
  }
  m->run_events();
  pool_->work_consumed(tq::thread_pool::sm, 1);
}
