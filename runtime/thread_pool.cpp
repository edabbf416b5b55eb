#include "runtime/thread_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

#include "runtime/dprintf.h"
#include "runtime/status.h"
#include "runtime/tq_rcu.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_thread.h"

namespace tq {

namespace {

using clock = std::chrono::steady_clock;

// Watchdog view of one worker. The worker and the timer thread touch it
// without a lock; every field is a single atomic word.
struct watchdog_control {
  enum State : uint8_t { thread = 0, timer = 1 };
  std::atomic<bool> disabled{false};  // inside a blocking guard
  std::atomic<bool> warned{false};
  std::atomic<bool> expired{false};
  std::atomic<uint8_t> state{thread};  // thread: showed life since the last scan
  std::atomic<int64_t> last_kicked{0};  // steady ns of the scan that set `timer`
};

void write_eventfd(int fd) noexcept {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated: the worker will wake anyway.
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

int64_t to_ns(timer_list::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Per-thread nesting of blocking guards (a guarded call may itself use a
// guarded helper): only the outermost one changes the worker's state.
thread_local int guard_depth = 0;
thread_local bool guard_was_online = false;

// The item this worker runs: its class (-1 outside items, as in a poll of
// the shared set) and whether its own unit is still counted pending (until
// the worker's first work_consumed of that class: some types give their
// unit back before their work, others after it).
thread_local int item_class = -1;
thread_local bool item_counted = false;
// What the outermost guard counted, for its leave: the class it counted the
// worker in (-1 none, -2 not counted at all) and whether it held its unit.
thread_local int guard_class = -2;
thread_local bool guard_holding = false;

}  // namespace

// One cache line per worker: the producer that wakes it touches only this.
struct alignas(64) thread_pool::worker {
  int event_fd_ = -1;  // fixed after start: wakes this worker
  int epoll_fd_ = -1;  // fixed after start: eventfd + the shared poll set
  std::thread thread_;  // owned by init/shutdown
  std::atomic<uint64_t> update_round_{0};  // the last round this worker saw
  watchdog_control wd_;
  int id_ = -1;
  std::atomic<bool> running_{false};  // the thread has not left its loop
  // Set by the worker just before epoll_wait, taken back by the worker
  // after it or by the producer that wakes it: only a sleeping worker is
  // worth an eventfd write (see notify_one and wait_work).
  std::atomic<bool> sleeping_{false};
  // The shared poll set is armed in this worker's private set and has not
  // been delivered since. Set (before epoll_ctl) by whoever arms it, cleared
  // by the worker when its epoll_wait reports the shared set; while set, a
  // re-arm would change nothing and is skipped.
  std::atomic<bool> poll_armed_{false};
  thread_pool* pool_ = nullptr;

  ~worker() {
    if (event_fd_ >= 0) close(event_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }
};

thread_pool thread_pool::instance_;
thread_local thread_pool::worker* thread_pool::this_worker_ = nullptr;
thread_local int thread_pool::batch_depth_ = 0;
thread_local thread_pool* thread_pool::batch_pool_ = nullptr;
thread_local long thread_pool::batch_asked_ = 0;
thread_local thread_pool::hp_entry thread_pool::batch_deferred_[thread_pool::max_batch_deferred] = {};
thread_local int thread_pool::batch_deferred_n_ = 0;

thread_pool::thread_pool() : watchdog_timer_([this](timer_list::timer& t) { watchdog(t); }) {}

thread_pool::~thread_pool() {
  shutdown();
  if (external_epoll_fd_ >= 0) close(external_epoll_fd_);
}

void thread_pool::set_work_sources(const work_sources& s) noexcept {
  writeback_.store(s.writeback);
  vud_.store(s.vud_callback);
  sm_.store(s.sm);
  aio_.store(s.aio);
  requests_.store(s.requests);
}

uint64_t thread_pool::calc_pending_mask(uint64_t paused, const class_load& l) noexcept {
  uint64_t mask = paused;
  if (l.cpu >= l.max_cpu) mask |= cpu_mask();
  if (l.io >= l.max_io) return mask | io_high_mask() | io_low_mask();
  if (l.io_high >= l.max_io_high) mask |= io_high_mask();
  if (l.io_low >= l.max_io_low) mask |= io_low_mask();
  return mask;
}

uint64_t thread_pool::eligible() const noexcept {
  const class_load l{num_cpu_threads_.load(),     num_io_threads_.load(),
                     num_io_high_threads_.load(), num_io_low_threads_.load(),
                     max_cpu_threads_.load(),     max_io_threads_.load(),
                     max_io_high_threads_.load(), max_io_low_threads_.load()};
  return pending_work_.load() & ~calc_pending_mask(pending_mask_.load(), l);
}

void thread_pool::set_limits(const options& o) {
  auto limit = [](int opt, int cap) { return opt > 0 ? std::min(opt, cap) : cap; };
  const int io = limit(o.num_io_threads, max_threads_);
  max_cpu_threads_.store(limit(o.num_cpu_threads, max_threads_));
  max_io_threads_.store(io);
  max_io_high_threads_.store(limit(o.num_high_cos_threads, io));
  max_io_low_threads_.store(limit(o.num_low_cos_threads, io));
}

void thread_pool::init(const options& o, timer_list* timers) {
  if (init_done_) return;
  external_epoll_fd_ = epoll_create(100);
  TQ_ASSERT(external_epoll_fd_ >= 0);
  int err = fcntl(external_epoll_fd_, F_SETFL, fcntl(external_epoll_fd_, F_GETFL) | O_NONBLOCK) < 0;
  TQ_ASSERT(!err);

  // A worker count below 1 would leave no worker to run anything.
  max_threads_ = std::clamp(o.num_threads, 1, max_workers);
  set_limits(o);
  LOG_INFO("Initializing thread pool with %d total %d cpu %d io %d high_cos %d low_cos threads",
           max_threads_, max_cpu_threads_.load(), max_io_threads_.load(),
           max_io_high_threads_.load(), max_io_low_threads_.load());

  watchdog_expiry_ = o.watchdog_expiry;
  abort_on_watchdog_expiry_ = o.abort_on_watchdog_expiry;
  if (o.watchdog_expiry.count() == 0) watchdog_enabled_.store(false);

  // Every blocking guard from now on suspends the worker's watchdog and
  // takes the thread offline; installed before any worker runs.
  set_blocking_hooks({&guard_enter, &guard_leave});

  workers_.reset(new worker[max_threads_]);
  for (int i = 0; i < max_threads_; ++i) start_worker(i);

  init_done_ = true;
  add_writeback_completions();
  timers_ = timers;
  if (timers_) timers_->add(watchdog_timer_, clock::now() + watchdog_period);
}

void thread_pool::adjust_limits(const options& o) {
  set_limits(o);
  LOG_INFO("Updating thread pool with %d total %d cpu %d io %d high_cos %d low_cos threads",
           max_threads_, max_cpu_threads_.load(), max_io_threads_.load(),
           max_io_high_threads_.load(), max_io_low_threads_.load());
}

void thread_pool::start_worker(int id) {
  worker& w = workers_[id];
  w.id_ = id;
  w.pool_ = this;
  w.event_fd_ = eventfd(0, EFD_NONBLOCK);
  TQ_ASSERT(w.event_fd_ >= 0);
  w.epoll_fd_ = epoll_create(100);
  TQ_ASSERT(w.epoll_fd_ >= 0);
  epoll_event ev{};
  // Edge-triggered: every write is one event whatever the counter holds, so
  // a woken worker needs no read to stop the descriptor reporting (the
  // counter grows by one per wake and cannot come near its limit).
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = w.event_fd_;
  int ret = epoll_ctl(w.epoll_fd_, EPOLL_CTL_ADD, w.event_fd_, &ev);
  TQ_ASSERT(!ret);
  ev.events = 0;  // the shared set stays disarmed until this worker holds the poll role
  ev.data.fd = external_epoll_fd_;
  ret = epoll_ctl(w.epoll_fd_, EPOLL_CTL_ADD, external_epoll_fd_, &ev);
  TQ_ASSERT(!ret);
  w.update_round_.store(update_round_.load());
  w.running_.store(true);
  w.thread_ = std::thread([this, &w] { worker_func(&w); });
  tq::ignore(tq::Status(-tq::thread::set_sched(w.thread_.native_handle(), SCHED_RR, tq::thread::highest_priority)),
             "best effort: without the privilege the worker keeps the inherited policy");
}

void thread_pool::shutdown() {
  if (!init_done_) return;
  // At process exit the wheel may have stopped first; it unlinked every
  // timer then, ours included.
  if (timers_ && timers_->initialized()) timers_->del(watchdog_timer_);
  pending_work_.fetch_or(uint64_t{1} << shutdown_work);
  notify_all();
  for (int i = 0; i < max_threads_; ++i)
    if (workers_[i].thread_.joinable()) tq::thread::join(workers_[i].thread_);
  init_done_ = false;
}

int thread_pool::current_worker_id() noexcept { return this_worker_ ? this_worker_->id_ : -1; }

int thread_pool::poll_role_holder() const noexcept {
  worker* w = external_waiter_.load();
  return w ? w->id_ : -1;
}

bool thread_pool::worker_shows_life(int id) const noexcept {
  return workers_[id].wd_.state.load() == watchdog_control::thread;
}

bool thread_pool::worker_asleep(int id) const noexcept { return workers_[id].sleeping_.load(); }

// ---- producers ------------------------------------------------------------

void thread_pool::work_added(work_type t, size_t num_items) noexcept {
  pending_work_.fetch_or(uint64_t{1} << t);
  items_pending_[work_class_from_type(t)].fetch_add(static_cast<int64_t>(num_items));
}

void thread_pool::work_consumed(work_type t, size_t num_items) noexcept {
  if (item_counted && this_worker_ != nullptr && this_worker_->pool_ == this &&
      int(work_class_from_type(t)) == item_class)
    item_counted = false;
  auto& items = items_pending_[work_class_from_type(t)];
  TQ_ASSERT(items.load(std::memory_order_relaxed) >= (long)num_items);
  items.fetch_sub(static_cast<int64_t>(num_items));
}

void thread_pool::work_done(work_type t) noexcept { pending_work_.fetch_and(~(uint64_t{1} << t)); }

void thread_pool::wake_up_workers(long max_wakeups) noexcept {
  if (batch_depth_ > 0 && (batch_pool_ == nullptr || batch_pool_ == this)) {
    batch_pool_ = this;
    batch_asked_ += max_wakeups;
    return;
  }
  // Items and class places that a blocked worker holds are nobody else's.
  auto items = [this](work_class c) {
    return std::max<long>(0, long(items_pending_[c].load()) - blocked_holding_[c].load());
  };
  const long b_low = blocked_in_class_[io_low].load(), b_high = blocked_in_class_[io_high].load();
  auto room = [](long max, long blocked) { return std::max<long>(0, max - blocked); };
  const long low = std::min<long>(items(io_low), room(max_io_low_threads_.load(), b_low));
  const long high = std::min<long>(items(io_high), room(max_io_high_threads_.load(), b_high));
  const long io = std::min<long>(low + high, room(max_io_threads_.load(), b_low + b_high));
  const long needed =
      io + std::min<long>(items(cpu), room(max_cpu_threads_.load(), blocked_in_class_[cpu].load()));
  const long active = max_threads_ - std::popcount(idle_workers_.load()) - blocked_workers_.load();
  if (needed <= active) return;
  for (long n = std::min(needed - active, max_wakeups); n > 0; --n) notify_one();
}

void thread_pool::close_wake_batch() noexcept {
  TQ_ASSERT(batch_depth_ > 0);
  if (--batch_depth_ > 0) return;
  if (batch_deferred_n_ > 0) run_batch_deferred();
  make_batch_wakeups();
}

bool thread_pool::defer_to_batch_end(void (*fn)(void*), void* ctx) noexcept {
  if (batch_depth_ == 0 || batch_deferred_n_ == max_batch_deferred) return false;
  batch_deferred_[batch_deferred_n_++] = {fn, ctx};
  return true;
}

void thread_pool::run_batch_deferred() noexcept {
  // Taken first: what runs may defer nothing more (no batch is open), and a
  // blocking call inside it finds nothing left to run.
  hp_entry run[max_batch_deferred];
  const int n = std::exchange(batch_deferred_n_, 0);
  std::copy(batch_deferred_, batch_deferred_ + n, run);
  const int depth = std::exchange(batch_depth_, 0);
  for (int i = 0; i < n; ++i) run[i].func(run[i].context);
  batch_depth_ = depth;
}

void thread_pool::make_batch_wakeups() noexcept {
  thread_pool* const pool = std::exchange(batch_pool_, nullptr);
  const long asked = std::exchange(batch_asked_, 0);
  if (pool == nullptr || asked == 0) return;
  // Made outside the batch, whatever its depth.
  const int depth = std::exchange(batch_depth_, 0);
  pool->wake_up_workers((asked + items_per_wakeup - 1) / items_per_wakeup);
  batch_depth_ = depth;
}

void thread_pool::notify_one() noexcept {
  uint64_t idle = idle_workers_.load();
  while (idle) {
    const int i = std::countr_zero(idle);
    if (idle_workers_.compare_exchange_weak(idle, idle & ~(uint64_t{1} << i))) {
      wakeup_writes_.fetch_add(1, std::memory_order_relaxed);
      // A worker not yet in epoll_wait finds its idle bit gone before it
      // sleeps (wait_work) and goes on at once: writing would only leave an
      // event for a later, pointless wake-up.
      worker& w = workers_[i];
      if (w.sleeping_.exchange(false)) write_eventfd(w.event_fd_);
      return;
    }
  }
}

void thread_pool::notify_all() noexcept {
  for (int i = 0; i < max_threads_; ++i) write_eventfd(workers_[i].event_fd_);
}

void thread_pool::schedule_high_priority_work(void (*func)(void*), void* context) {
  {
    std::lock_guard g(lock_);
    high_priority_queue_.push_back({func, context});
    pending_work_.fetch_or(uint64_t{1} << high_priority);
    items_pending_[cpu].fetch_add(1);
  }
  wake_up_workers(1);
}

void thread_pool::process_high_priority_queue() {
  hp_entry e;
  {
    std::lock_guard g(lock_);
    if (high_priority_queue_.empty()) {
      work_done(high_priority);
      return;
    }
    e = high_priority_queue_.front();
    high_priority_queue_.pop_front();
    if (high_priority_queue_.empty()) work_done(high_priority);
  }
  work_consumed(high_priority, 1);
  e.func(e.context);
}

size_t thread_pool::run_high_priority_work() {
  size_t n = 0;
  for (;;) {
    {
      std::lock_guard g(lock_);
      if (high_priority_queue_.empty()) return n;
    }
    process_high_priority_queue();
    ++n;
  }
}

// ---- workers --------------------------------------------------------------

void thread_pool::run_item(work_type t) {
  switch (t) {
    case high_priority:
      process_high_priority_queue();
      return;
    case sync:
    case log_writeback:
    case data_writeback_high:
    case data_writeback_low:
      if (writeback_work* w = writeback_.load(std::memory_order_acquire)) {
        if (t == sync) w->sync();
        else if (t == log_writeback) w->write_log();
        else if (t == data_writeback_high) w->write_data_high();
        else w->write_data_all();
        return;
      }
      break;
    case vud_callback:
      if (auto* v = vud_.load(std::memory_order_acquire)) return v->do_work();
      break;
    case sm:
      if (auto* s = sm_.load(std::memory_order_acquire)) return s->run_events();
      break;
    case aio_pending:
      if (auto* a = aio_.load(std::memory_order_acquire)) return a->process_pending_queue();
      break;
    case new_requests:
      if (auto* r = requests_.load(std::memory_order_acquire)) return r->process_new_request();
      break;
    case shutdown_work:
      break;
  }
  // Nobody consumes this type in this process: forget the bit.
  work_done(t);
}

void thread_pool::worker_func(worker* w) {
  tq::thread::set_name("worker-", w->id_);
  this_worker_ = w;
  (void)tq::thread::id();
  rcu::register_thread();
  const uint64_t my_bit = uint64_t{1} << w->id_;
  for (;;) {
    idle_workers_.fetch_or(my_bit);
    if (!eligible()) wait_work(w);
    idle_workers_.fetch_and(~my_bit);

    const uint64_t round = update_round_.load();
    if (w->update_round_.load() != round) {
      std::lock_guard g(lock_);
      w->update_round_.store(update_round_.load());
      update_cond_.notify_all();
    }
    w->wd_.state.store(watchdog_control::thread);
    if (external_waiter_.load() == w) hand_off_poll_role(w);

    while (const uint64_t e = eligible()) {
      work_type t = shutdown_work;
      for (work_type cand : take_order) {
        if (e & (uint64_t{1} << cand)) {
          t = cand;
          break;
        }
      }
      if (t == shutdown_work) {
        rcu::unregister_thread();
        {
          std::lock_guard g(lock_);
          w->running_.store(false);
          update_cond_.notify_all();
        }
        this_worker_ = nullptr;
        return;
      }
      // Workers woken together all see room for the last place of a class:
      // only the one that takes it runs the item; the others look again.
      if (!enter_class(t)) continue;
      {
        // What the item hands over wakes workers when it ends (or before it
        // blocks): the first of it is this worker's own next item.
        wake_batch batch;
        item_class = int(work_class_from_type(t));
        item_counted = true;
        run_item(t);
        item_class = -1;
        item_counted = false;
      }
      leave_class(t);
      w->wd_.state.store(watchdog_control::thread);
      rcu::quiescent_state();
    }
  }
}

namespace {
// One more in `n` unless that would pass `max`.
bool take_place(std::atomic<int>& n, int max) noexcept {
  int cur = n.load();
  while (cur < max) {
    if (n.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}
}  // namespace

bool thread_pool::enter_class(work_type t) noexcept {
  const work_class c = work_class_from_type(t);
  if (c == cpu) return take_place(num_cpu_threads_, max_cpu_threads_.load());
  auto& sub = c == io_high ? num_io_high_threads_ : num_io_low_threads_;
  if (t == vud_callback) {
    // Never held back by the io limits (see calc_pending_mask), but counted.
    num_io_threads_.fetch_add(1);
    sub.fetch_add(1);
    return true;
  }
  const int sub_max = c == io_high ? max_io_high_threads_.load() : max_io_low_threads_.load();
  if (!take_place(num_io_threads_, max_io_threads_.load())) return false;
  if (take_place(sub, sub_max)) return true;
  num_io_threads_.fetch_sub(1);
  return false;
}

void thread_pool::leave_class(work_type t) noexcept {
  const work_class c = work_class_from_type(t);
  if (c == cpu) {
    num_cpu_threads_.fetch_sub(1);
    return;
  }
  (c == io_high ? num_io_high_threads_ : num_io_low_threads_).fetch_sub(1);
  num_io_threads_.fetch_sub(1);
}

void thread_pool::wait_work(worker* w) {
  try_claim_external_poll(w);
  const uint64_t my_bit = uint64_t{1} << w->id_;
  // The producer clears the idle bit and then swaps `sleeping_`; we set
  // `sleeping_` and then read the idle bit. Both are seq_cst, so either the
  // producer sees us sleeping and writes the eventfd, or we see the bit gone
  // here and do not sleep. When we lose the swap the write is on its way and
  // epoll_wait returns at once.
  w->sleeping_.store(true);
  if (!(idle_workers_.load() & my_bit) && w->sleeping_.exchange(false)) return;
  const bool online = rcu::is_online();
  if (online) rcu::thread_offline();
  epoll_event events[20];
  int n;
  while ((n = epoll_wait(w->epoll_fd_, events, 20, -1)) < 0) {
    if (errno != EINTR) abort();
  }
  // Woken by anything but a producer's notify_one (watchdog, notify_all,
  // the shared poll set): a producer may still write once more, which costs
  // one spurious wake-up and nothing else.
  w->sleeping_.store(false);
  if (online) rcu::thread_online();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == external_epoll_fd_) {
      // The one-shot registration is disarmed by this delivery.
      w->poll_armed_.store(false);
      external_waiter_.exchange(w);
      // Busy from here on: the items this poll queues must wake another
      // worker, not this one, which first serves the last ready item.
      idle_workers_.fetch_and(~(uint64_t{1} << w->id_));
      // What the served descriptors hand over (a driver read's requests)
      // wakes workers when the poll ends, counting this one as busy.
      wake_batch batch;
      process_external_input(w);
    }
  }
}

// ---- shared poll set ------------------------------------------------------

namespace {
void arm_external(int private_epoll_fd, int external_fd, std::atomic<bool>& armed) {
  // Marked before the call: a delivery that follows it clears the mark
  // after, so the mark is never left set on a disarmed registration.
  armed.store(true);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.fd = external_fd;
  int err = epoll_ctl(private_epoll_fd, EPOLL_CTL_MOD, external_fd, &ev);
  TQ_ASSERT(!err);
}
}  // namespace

void thread_pool::try_claim_external_poll(worker* w) {
  worker* cur = external_waiter_.load();
  if (cur == w || (cur == nullptr && external_waiter_.compare_exchange_strong(cur, w))) {
    // Still armed since the last arming (by us or a hand-off) and nothing
    // delivered: readiness since then is already queued in our set.
    if (!w->poll_armed_.load()) arm_external(w->epoll_fd_, external_epoll_fd_, w->poll_armed_);
  }
}

void thread_pool::hand_off_poll_role(worker* w) {
  const uint64_t idle = idle_workers_.load();
  if (!idle) {
    // The next worker to go to sleep claims it.
    external_waiter_.store(nullptr);
    return;
  }
  worker* next = &workers_[63 - std::countl_zero(idle)];
  external_waiter_.store(next);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  arm_external(next->epoll_fd_, external_epoll_fd_, next->poll_armed_);
}

bool thread_pool::item_set_pending(epoll_item* item) noexcept {
  const uint32_t old = item->flags_.fetch_or(epoll_item::busy | epoll_item::pending);
  return !(old & epoll_item::busy);
}

void thread_pool::process_one_fd(void* p) {
  auto* item = static_cast<epoll_item*>(p);
  for (;;) {
    item->flags_.fetch_and(~uint32_t{epoll_item::pending});
    item->func_(item->data_, *item);
    uint32_t f = item->flags_.load();
    if (f & epoll_item::pending) continue;
    // Readiness seen while we ran makes the CAS fail: run again ourselves.
    if (item->flags_.compare_exchange_strong(f, 0)) return;
  }
}

void thread_pool::process_external_input(worker* w) {
  constexpr int max_events = 100;
  epoll_event events[max_events];
  epoll_item* to_queue[max_events];
  for (;;) {
    int n;
    int queued = 0;
    epoll_item* run_here = nullptr;
    {
      // Polled and marked under poll_lock_, as del_poll_item takes an item
      // out: an event taken before the removal is marked before the removal
      // looks, and none is taken after it. An event held across the removal
      // would point to an item its owner may have freed. Not lock_: the
      // write-done machines' queue would wait on every poll's system call.
      std::lock_guard pg(poll_lock_);
      n = epoll_wait(external_epoll_fd_, events, max_events, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        abort();
      }
      if (n == 0) return;
      // While the drivers are paused no item runs: the last one is queued
      // with the others, where a removal finds and drops it.
      const bool paused = drivers_paused_.load() > 0;
      for (int i = 0; i < n; ++i) {
        auto* item = static_cast<epoll_item*>(events[i].data.ptr);
        if (!item_set_pending(item)) continue;
        if (i == n - 1 && !paused) {
          run_here = item;
          continue;
        }
        to_queue[queued++] = item;
      }
      if (queued) {
        std::lock_guard g(lock_);
        for (int i = 0; i < queued; ++i) high_priority_queue_.push_back({&process_one_fd, to_queue[i]});
        pending_work_.fetch_or(uint64_t{1} << high_priority);
        items_pending_[cpu].fetch_add(queued);
      }
    }
    // One idle worker per queued item. The count-based wake would count
    // this worker as the one to take them, and it is busy with the last
    // item first: the point of handing them on is to serve them meanwhile.
    for (int i = 0; i < queued; ++i) notify_one();
    // Marked busy before the unlock: a removal that begins now waits for
    // this worker (it has not yet seen the pause's round).
    if (run_here) process_one_fd(run_here);
    if (n != max_events) return;
  }
}

void thread_pool::add_poll_item(epoll_item& item, int fd) {
  item.fd_.store(fd);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: undrained readiness is seen again
  ev.data.ptr = &item;
  int err = epoll_ctl(external_epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  TQ_ASSERT(!err);
}

void thread_pool::del_poll_item(epoll_item& item) {
  // With high-priority work paused and every worker past its item, no
  // callback of the item runs while it is taken out.
  pause_drivers();
  {
    std::lock_guard pg(poll_lock_);
    std::lock_guard g(lock_);
    int err = epoll_ctl(external_epoll_fd_, EPOLL_CTL_DEL, item.fd_.load(), nullptr);
    TQ_ASSERT(!err || errno == ENOENT);
    auto it = std::find_if(high_priority_queue_.begin(), high_priority_queue_.end(),
                           [&](const hp_entry& e) { return e.context == &item; });
    if (it != high_priority_queue_.end()) {
      high_priority_queue_.erase(it);
      work_consumed(high_priority, 1);
    }
    item.flags_.store(0);
  }
  resume_drivers();
}

void thread_pool::add_writeback_completions() {
  if (aio_work* a = aio_.load()) add_poll_item(a->poll_item(), a->poll_fd());
}

// ---- pausing --------------------------------------------------------------

void thread_pool::wait_update_complete(std::unique_lock<std::mutex>& l) {
  const uint64_t round = update_round_.load();
  update_cond_.wait(l, [&] {
    for (int i = 0; i < max_threads_; ++i) {
      const worker& w = workers_[i];
      if (w.running_.load() && w.update_round_.load() != round) return false;
    }
    return true;
  });
}

void thread_pool::update_state(const std::function<void()>& change) {
  TQ_ASSERT(this_worker_ == nullptr || this_worker_->pool_ != this);
  std::unique_lock l(lock_);
  wait_update_complete(l);
  change();
  update_round_.fetch_add(1);
  if (init_done_) notify_all();
  if (init_done_) wait_update_complete(l);
}

void thread_pool::pause_writeback(uint64_t mask) {
  update_state([&] {
    ++writeback_paused_;
    TQ_ASSERT(writeback_paused_ > 0);
    pending_mask_.fetch_or(mask);
  });
}

void thread_pool::resume_writeback() {
  update_state([&] {
    TQ_ASSERT(writeback_paused_ > 0);
    if (--writeback_paused_ == 0) pending_mask_.fetch_and(~writeback_mask());
  });
}

void thread_pool::pause_drivers() {
  update_state([&] {
    ++drivers_paused_;
    TQ_ASSERT(drivers_paused_ > 0);
    pending_mask_.fetch_or(drivers_mask());
  });
}

void thread_pool::resume_drivers() {
  update_state([&] {
    TQ_ASSERT(drivers_paused_ > 0);
    if (--drivers_paused_ == 0) pending_mask_.fetch_and(~drivers_mask());
  });
}

// ---- watchdog -------------------------------------------------------------

void thread_pool::watchdog(timer_list::timer& t) {
  const auto now = clock::now();
  watchdog_run(now);
  timers_->add(t, now + watchdog_period);
}

void thread_pool::watchdog_run(timer_list::time_point now) {
  if (!watchdog_enabled_.load()) return;
  const int64_t now_ns = to_ns(now);
  const int64_t expiry_ns = watchdog_expiry_.count();
  const long expiry_s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(watchdog_expiry_).count());
  for (int i = 0; i < max_threads_; ++i) {
    worker& w = workers_[i];
    watchdog_control& wd = w.wd_;
    if (wd.disabled.load()) continue;
    if (wd.state.load() == watchdog_control::thread) {
      wd.last_kicked.store(now_ns);
      wd.warned.store(false);
      wd.expired.store(false);
      wd.state.store(watchdog_control::timer);
      // Kick only after `timer` is stored: an idle worker that woke before
      // the store would have its sign of life overwritten and sleep on.
      write_eventfd(w.event_fd_);
      continue;
    }
    write_eventfd(w.event_fd_);  // an idle worker wakes and shows life
    const int64_t kicked = wd.last_kicked.load();
    if (kicked >= now_ns) continue;  // a guard ended since: measured from the next scan
    const int64_t elapsed = now_ns - kicked;
    if (elapsed > expiry_ns) {
      if (abort_on_watchdog_expiry_) abort();
      if (!wd.expired.load()) {
        LOG_ERROR("%s: thread %d has not responded for %ld seconds", "watchdog_run", w.id_, expiry_s);
        pthread_kill(w.thread_.native_handle(), SIGUSR1);
        wd.expired.store(true);
      }
    } else if (elapsed > expiry_ns / 2 && !wd.warned.load()) {
      LOG_WARN("%s: thread %d has not responded for %ld seconds", "watchdog_run", w.id_, expiry_s / 2);
      pthread_kill(w.thread_.native_handle(), SIGUSR1);
      wd.warned.store(true);
    }
  }
}

void thread_pool::global_disable_watchdog() noexcept { watchdog_enabled_.store(false); }

void thread_pool::global_enable_watchdog() noexcept {
  watchdog_enabled_.store(true);
  for (int i = 0; i < max_threads_; ++i) workers_[i].wd_.state.store(watchdog_control::thread);
}

// ---- blocking guard -------------------------------------------------------

void thread_pool::guard_enter() {
  // What the batch put off goes before the thread blocks, as its wake-ups
  // do below; run before this guard counts anything, since it may block in
  // a guard of its own.
  if (guard_depth == 0 && batch_deferred_n_ > 0) run_batch_deferred();
  if (guard_depth == 0) {
    if (worker* w = this_worker_) {
      // Counted blocked before the hand-over's wake-ups below are made, so
      // that they do not count on this worker to take what it handed over.
      thread_pool& p = *w->pool_;
      guard_class = item_class;
      guard_holding = item_class >= 0 && item_counted;
      p.blocked_workers_.fetch_add(1);
      if (guard_class >= 0) p.blocked_in_class_[guard_class].fetch_add(1);
      if (guard_holding) p.blocked_holding_[guard_class].fetch_add(1);
    }
  }
  // Work handed over before a blocking call is not held back by it.
  if (batch_depth_ > 0) make_batch_wakeups();
  if (guard_depth++ > 0) return;
  if (worker* w = this_worker_) w->wd_.disabled.store(true);
  guard_was_online = rcu::is_online();
  if (guard_was_online) rcu::thread_offline();
}

void thread_pool::guard_leave() {
  if (--guard_depth > 0) return;
  if (worker* w = this_worker_) {
    thread_pool& p = *w->pool_;
    if (guard_holding) p.blocked_holding_[guard_class].fetch_sub(1);
    if (guard_class >= 0) p.blocked_in_class_[guard_class].fetch_sub(1);
    p.blocked_workers_.fetch_sub(1);
    guard_class = -2;
    guard_holding = false;
    // Measured afresh from the next scan, whatever time the call took.
    w->wd_.last_kicked.store(INT64_MAX);
    w->wd_.state.store(watchdog_control::thread);
    w->wd_.disabled.store(false);
  }
  if (guard_was_online) rcu::thread_online();
}

}  // namespace tq
