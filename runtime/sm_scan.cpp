// The engine's start and stop, and its once-a-second scan: collection of gc
// objects, deferred RCU callbacks, sm::for_each actions, timeouts.
#include <pthread.h>

#include <algorithm>

#include <random>
#include <thread>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/gc.h"
#include "runtime/req_sched.h"
#include "runtime/sm.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_rcu.h"
#include "runtime/watchdog_sm.h"

namespace {
void rcu_sink(std::function<void()>&& fn) { StateMachine::engine_.schedule_callback(std::move(fn)); }
}  // namespace

// ---- start and stop --------------------------------------------------------

void StateMachine::init(const options& o) {
  if (init_done_) return;
  if (o.sm_timeout > 0) sm_warn_timeout_duration = std::chrono::seconds(o.sm_timeout);
  if (o.sm_abort_timeout > 0) sm_abort_timeout_duration = std::chrono::seconds(o.sm_abort_timeout);
  engine_.init(o);
  init_done_ = true;
}

void StateMachine::shutdown() {
  if (!init_done_) return;
  engine_.shutdown();
}

void StateMachine::Engine::init(const options& o) {
  TQ_ASSERT(o.num_sms >= 1024 && (o.num_sms & (o.num_sms - 1)) == 0);
  std::random_device rd("default");
  const uint64_t mask = o.num_sms - 1;
  const uint64_t seed = ((uint64_t(rd()) << 32) | rd()) & ~mask;
  sm::id_mask = mask;
  sm::sms = std::vector<sm::sm_entry>(o.num_sms);
  for (auto& e : sm::sms) {
    e.gen_refcnt.store(seed, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  sm::id_allocator.reset(o.num_sms);
  sm::init_tables(o.sm_timeout, o.sm_abort_timeout, &StateMachine::invalid_action);
  tq::rcu::set_callback_sink(&rcu_sink);

  auto* w = new sm::Watchdog();
  watchdog_sm_.reset(w);
  w->publish();
  w->self_events_.push_back(event{sm::create, nullptr});
  enqueue(w);
  timers_ = o.timers;
  if (timers_) {
    watchdog_timer_ = std::make_unique<tq::timer_list::timer>([this](tq::timer_list::timer& t) {
      watchdog_tick();
      timers_->add(t, std::chrono::seconds(1));
    });
    timers_->add(*watchdog_timer_, std::chrono::seconds(1));
  }
  init_done_.store(true, std::memory_order_release);
}

void StateMachine::Engine::shutdown() {
  if (!watchdog_sm_) return;
  if (timers_ && watchdog_timer_) timers_->del(*watchdog_timer_);
  watchdog_sm_->send_event(sm::destroy, nullptr);
  {
    tq::blocking_guard guard;
    while (!watchdog_completed_.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watchdog_sm_.reset();
  shutdown_gc();
}

void StateMachine::Engine::shutdown_gc() {
  const std::unique_lock<std::mutex> scan = lock_scan();
  for (;;) {
    bool found = false;
    {
      std::lock_guard<tq::mutex> g(asm_lock_);
      for (ThreadEvents* te : event_lists_) drain(*te, true);
    }
    // A stopped engine visits no machine: sm::for_each actions still queued
    // are dropped.
    actions_.clear();
    found = gc_objects_.size() != 0 || !callbacks_.empty();
    for (auto it = gc_objects_.begin(); it != gc_objects_.end();) {
      delete *it;
      it = gc_objects_.erase_find_next(it);
    }
    auto cbs = std::move(callbacks_);
    callbacks_.clear();
    for (auto& f : cbs) f();
    if (!found) break;
  }
  std::lock_guard<tq::mutex> g(asm_lock_);
  free_ended_lists();
}

void StateMachine::Engine::free_ended_lists() {
  for (auto it = event_lists_.begin(); it != event_lists_.end();) {
    ThreadEvents* te = *it;
    if (te->deleted && te->gc_objects.empty() && te->callbacks.empty() && te->actions_.empty()) {
      delete te;
      it = event_lists_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- per-thread inputs -----------------------------------------------------

StateMachine::Engine::ThreadEvents& StateMachine::Engine::thread_events() {
  auto* te = static_cast<ThreadEvents*>(pthread_getspecific(sm_list_key_));
  if (te) return *te;
  te = new ThreadEvents();
  pthread_setspecific(sm_list_key_, te);
  std::lock_guard<tq::mutex> g(asm_lock_);
  event_lists_.push_back(te);
  return *te;
}

void StateMachine::Engine::thread_exit(void* p) {
  std::lock_guard<tq::mutex> g(engine_.asm_lock_);
  static_cast<ThreadEvents*>(p)->deleted = true;
}

// The owning thread is the lists' only producer; the scan (under asm_lock_)
// their only consumer.
void StateMachine::Engine::deferred_delete(gc::object* o) { thread_events().gc_objects.push_back(o); }

void StateMachine::Engine::schedule_callback(std::function<void()>&& fn) {
  thread_events().callbacks.push_back(std::move(fn));
}

void StateMachine::Engine::queue_action(Action&& a) { thread_events().actions_.push_back(std::move(a)); }

void StateMachine::Engine::drain(ThreadEvents& te, bool with_actions) {
  while (!te.gc_objects.empty()) {
    gc_objects_.insert(te.gc_objects.front());
    te.gc_objects.pop_front();
  }
  while (!te.callbacks.empty()) {
    callbacks_.push_back(std::move(te.callbacks.front()));
    te.callbacks.pop_front();
  }
  while (with_actions && !te.actions_.empty()) {
    actions_.push_back(std::move(te.actions_.front()));
    te.actions_.pop_front();
  }
}

void gc::deferred_delete(gc::object* o) {
  o->gc_pending_.store(true, std::memory_order_release);
  StateMachine::engine_.deferred_delete(o);
}

void sm::for_each(const Filter& filter, std::function<void(StateMachine&)> callback,
                  std::function<void()> completion) {
  StateMachine::engine_.queue_action({filter, std::move(callback), std::move(completion)});
  if (StateMachine* w = StateMachine::engine_.watchdog()) w->send_event_once(sm::success);
}

void sm::for_each_sync(const Filter& filter, std::function<void(StateMachine&)> callback) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  for_each(filter, std::move(callback), [&] {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  });
  tq::blocking_guard guard;
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return done; });
}

// ---- timeouts --------------------------------------------------------------

void StateMachine::reset_abort_sm_timeout() {
  timeout_flags_.fetch_and(uint8_t(~disabled), std::memory_order_relaxed);
  first_tick_.store(engine_.tick(), std::memory_order_relaxed);
}

void StateMachine::mark_sm_warn_timeout() {
  if (timeout_flags_.fetch_or(timed_out, std::memory_order_relaxed) & timed_out) return;
  send_event(sm::sm_warn_timeout, nullptr);
}

void StateMachine::change_timeout_check(bool enable) { engine_.change_timeout_check(enable); }

void StateMachine::Engine::change_timeout_check(bool enable) {
  if (enable && !timeout_checks_enabled_.load(std::memory_order_relaxed))
    current_watch_timeout_grace_seconds_.store(max_watch_timeout_grace_seconds, std::memory_order_relaxed);
  timeout_checks_enabled_.store(enable, std::memory_order_relaxed);
}

void StateMachine::Engine::check_timeouts(StateMachine& m) {
  const uint32_t tick = tick_.load(std::memory_order_relaxed);
  const uint8_t flags = m.timeout_flags_.load(std::memory_order_relaxed);
  const uint32_t warn = m.table_->sm_warn_timeout_;
  uint32_t first = m.first_tick_.load(std::memory_order_relaxed);
  if (!(flags & timed_out) && warn != 0 && first != 0 && first + warn < tick) m.mark_sm_warn_timeout();
  if (!timeout_checks_enabled_.load(std::memory_order_relaxed)) return;

  const uint32_t abort_s = (flags & disabled) ? 0 : m.table_->sm_abort_timeout_;
  const uint32_t grace = current_watch_timeout_grace_seconds_.load(std::memory_order_relaxed);
  const uint32_t watch = m.table_->watch_states_ ? m.table_->watch_states_[m.state()] : 0;
  if (first == 0) {
    first = tick;
    m.first_tick_.store(tick, std::memory_order_relaxed);
  }
  uint32_t last = m.last_tick_.load(std::memory_order_relaxed);
  if (last == 0) {
    last = tick;
    m.last_tick_.store(tick, std::memory_order_relaxed);
  }
  if (abort_s != 0 &&
      (uint64_t(first) + 3ull * abort_s + grace < tick || (watch == 0 && uint64_t(last) + abort_s + grace < tick)))
    m.send_event(sm::sm_abort_timeout, nullptr);
  if (watch != 0 && uint64_t(last) + watch + grace < tick) {
    m.send_event(sm::state_watch_timeout, nullptr);
    m.last_tick_.store(tick, std::memory_order_relaxed);
  }
  if (grace != 0) current_watch_timeout_grace_seconds_.store(uint16_t(grace - 1), std::memory_order_relaxed);
}

// ---- the scan --------------------------------------------------------------

void StateMachine::Engine::watchdog_tick() {
  tick_.fetch_add(1, std::memory_order_relaxed);
  if (watchdog_sm_) watchdog_sm_->send_event_once(sm::success);
}

long StateMachine::Engine::count_live() const {
  long n = 0;
  const uint64_t top = sm::max_id.load(std::memory_order_acquire);
  for (uint64_t i = 0; i <= top && i < sm::sms.size(); ++i)
    if (sm::grefs(sm::sms[i].gen_refcnt.load(std::memory_order_relaxed)) != 0) ++n;
  if (watchdog_sm_ && n > 0) --n;
  return n;
}

void StateMachine::dump_sms(long* count) {
  LOG_INFO("Listing all active SM");
  // The control plane reads this as its number of active requests: count
  // the live machines now rather than leave the caller's 0.
  if (count) *count = engine_.count_live();
  sm::for_each(
      sm::Filter{},
      [](StateMachine& m) {
        LOG_INFO("\tState information: ID 0x%lx, state %d %s, prev_state %d %s", (unsigned long)m.id(), m.state(),
                 m.table().state_name(m.state()), m.prev_state(), m.table().state_name(m.prev_state()));
      },
      nullptr);
}

void StateMachine::Engine::visit(StateMachine& m, bool collect) {
  if (collect) m.mark_owned();
  for (const Action& a : actions_)
    if (m.match_filter(a.filter)) a.callback(m);
}

void StateMachine::Engine::visit_unbuilt(bool collect) {
  size_t kept = 0;
  for (uint64_t id : unbuilt_ids_) {
    sm::sm_entry* e = sm::get_entry(id);
    if (!e) continue;
    StateMachine* m = e->sm.load(std::memory_order_acquire);
    if (m->published())
      visit(*m, collect);
    else
      unbuilt_ids_[kept++] = id;
    release_entry(*e);
  }
  unbuilt_ids_.resize(kept);
}

bool StateMachine::Engine::mark_late_starters() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> g(late_lock_);
    ids.swap(late_ids_);
  }
  ids.insert(ids.end(), unbuilt_ids_.begin(), unbuilt_ids_.end());
  unbuilt_ids_.clear();
  bool all = true;
  for (uint64_t id : ids) {
    sm::sm_entry* e = sm::get_entry(id);
    if (!e) continue;
    StateMachine* m = e->sm.load(std::memory_order_acquire);
    // A machine its maker has not published may still be in a constructor:
    // neither its virtual calls nor the pointers it holds can be trusted.
    if (m->published())
      m->mark_owned();
    else if (m != watchdog_sm_.get())
      all = false;
    release_entry(*e);
  }
  return all;
}

std::unique_lock<std::mutex> StateMachine::Engine::lock_scan() {
  std::unique_lock<std::mutex> scan(scan_lock_, std::try_to_lock);
  if (scan.owns_lock()) return scan;
  sync_point("scan_wait");
  // The running scan waits for grace periods, which an online reader
  // blocked here would never let end: a worker goes offline through its
  // blocking guard, any other registered thread by itself.
  tq::blocking_guard guard;
  const bool online = tq::rcu::is_online();
  if (online) tq::rcu::thread_offline();
  scan.lock();
  if (online) tq::rcu::thread_online();
  return scan;
}

void StateMachine::Engine::watchdog_run() {
  // The daemon scans only from its watchdog machine, one scan at a time;
  // a thread that scans beside it (a test stepping the engine while
  // workers run the machine) waits here.
  const std::unique_lock<std::mutex> scan = lock_scan();
  // 1. Drain every thread's inputs.
  {
    std::lock_guard<tq::mutex> g(asm_lock_);
    for (ThreadEvents* te : event_lists_) drain(*te, true);
  }
  // 2. Clear marks, also of objects kept from earlier scans.
  const bool collect = gc_objects_.size() != 0;
  for (gc::object* o : gc_objects_) o->clear();
  // From here until the sweep, machines that start are recorded.
  scan_open_.store(true, std::memory_order_seq_cst);
  sync_point("scan_open");

  // 3-5. Live ids between two grace periods.
  tq::rcu::synchronize();
  live_sm_ids.clear();
  const uint64_t top = sm::max_id.load(std::memory_order_acquire);
  for (uint64_t i = 0; i <= top && i < sm::sms.size(); ++i) {
    uint64_t v = sm::sms[i].gen_refcnt.load(std::memory_order_seq_cst);
    if (sm::grefs(v) != 0) live_sm_ids.push_back(i | sm::gen(v));
  }
  tq::rcu::synchronize();
  sync_point("live_ids_collected");

  // 6. Visit each machine through a counted reference. One whose maker has
  // not published it yet may still be in a constructor: only its base part
  // (timeouts) is looked at now, the rest once it is published.
  // Each machine was last run on some other processor: its first line is
  // a cache miss, nearly all of the scan's time when thousands of writes
  // wait for their replicas' syncs. The loads are started a few machines
  // ahead so that they overlap instead of each waiting for its own.
  // The scan reads only the fields at the start of a machine (published_,
  // the timeout fields).
  const auto prefetch = [](uint64_t id) {
    if (const StateMachine* m = sm::sms[id & sm::id_mask].sm.load(std::memory_order_relaxed)) {
      __builtin_prefetch(m, 1);
      __builtin_prefetch(&m->last_tick_, 1);
    }
  };
  unbuilt_ids_.clear();
  constexpr size_t ahead = 8;
  const size_t num_live = live_sm_ids.size();
  for (size_t i = 0; i < std::min(num_live, ahead); ++i) prefetch(live_sm_ids[i]);
  for (size_t i = 0; i < num_live; ++i) {
    if (i + ahead < num_live) prefetch(live_sm_ids[i + ahead]);
    const uint64_t id = live_sm_ids[i];
    sm::sm_entry* e = sm::get_entry(id);
    if (!e) continue;
    StateMachine* m = e->sm.load(std::memory_order_acquire);
    if (m != watchdog_sm_.get()) {
      if (m->published())
        visit(*m, collect);
      else
        unbuilt_ids_.push_back(id);
      check_timeouts(*m);
    }
    release_entry(*e);
  }
  visit_unbuilt(collect);

  // 7. Completions of sm::for_each.
  if (!actions_.empty()) {
    for (auto& a : actions_)
      if (a.completion_callback) a.completion_callback();
    actions_.clear();
  }

  // 8. Sweep what nobody marked: not live machines (also those started
  // during this scan), not requests still queued.
  // Queued requests are marked first: one taken from its queue after that
  // hands what it holds to a machine that starts later, a late starter.
  // An unpublished machine may hold what no mark shows: nothing is freed
  // then, the objects wait for the next scan.
  if (collect) {
    sync_point("before_sweep");
    req::RequestScheduler::instance().mark_owned();
    const bool sweep = mark_late_starters();
    if (!sweep) LOG_DEBUG("scan: an unpublished machine is live, %zu objects kept", gc_objects_.size());
    for (auto it = gc_objects_.begin(); sweep && it != gc_objects_.end();) {
      if ((*it)->marked()) {
        ++it;
        continue;
      }
      delete *it;
      // A back-shift may bring an element past the end to the front: it
      // is seen twice, which is harmless for a marked-or-not test.
      it = gc_objects_.erase_find_next(it);
    }
  }
  scan_open_.store(false, std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> g(late_lock_);
    late_ids_.clear();
  }
  LOG_DEBUG("scan done tick %d", int(tick()));

  // 10. Callbacks deferred past the grace periods above.
  auto cbs = std::move(callbacks_);
  callbacks_.clear();
  for (auto& f : cbs) f();

  // 11. Lists of ended threads, once drained.
  {
    std::lock_guard<tq::mutex> g(asm_lock_);
    free_ended_lists();
  }
  sync_point("scan_done");
}
