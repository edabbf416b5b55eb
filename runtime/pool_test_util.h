// Test doubles and waits shared by the worker-pool tests.
#pragma once

#include "runtime/test_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/thread_pool.h"

namespace tq::testing_pool {

using tq::testing::wait_until;

// A door that threads wait at until it opens; counts who is waiting.
class gate {
 public:
  void wait() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
    cv_.notify_all();
  }
  // Waits for the threads still leaving wait(): the gate is often a local
  // of the test body and may go before the pool's workers have left it.
  // Opens first, so a test that failed before opening it does not hang.
  ~gate() {
    std::unique_lock l(m_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return waiting_ == 0; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard l(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Plays every subsystem the pool calls: each work type is a counted queue;
// every item taken is logged with the worker that took it.
class recorder final : public writeback_work,
                       public vud_callback_work,
                       public sm_work,
                       public aio_work,
                       public request_work {
 public:
  using type = thread_pool::work_type;
  struct entry {
    type t;
    int worker;
  };

  explicit recorder(thread_pool* p) : pool_(*p), aio_item_(&noop, nullptr), aio_fd_(eventfd(0, EFD_NONBLOCK)) {}
  ~recorder() { close(aio_fd_); }

  work_sources sources() { return {this, this, this, this, this}; }

  // Queues n items of t and tells the pool (no wake-up).
  void add(type t, int n = 1) {
    // Counted under the queue lock: a worker that takes the item at once
    // must find it counted, or the class counter would go below zero.
    std::lock_guard l(m_);
    queued_[t] += n;
    pool_.work_added(t, n);
  }
  void add_and_wake(type t, int n = 1) {
    add(t, n);
    pool_.wake_up_workers(n);
  }
  std::vector<entry> log() {
    std::lock_guard l(m_);
    return log_;
  }
  size_t taken() {
    std::lock_guard l(m_);
    return log_.size();
  }
  int queued(type t) {
    std::lock_guard l(m_);
    return queued_[t];
  }
  // Runs on the worker after an item was taken (outside the recorder lock).
  std::function<void(type)> on_item;
  // The item's unit goes back to the pool after on_item rather than before
  // it (types differ in this).
  bool consume_after_item = false;

  void sync() override { take(thread_pool::sync); }
  void write_log() override { take(thread_pool::log_writeback); }
  void write_data_high() override { take(thread_pool::data_writeback_high); }
  void write_data_all() override { take(thread_pool::data_writeback_low); }
  void do_work() override { take(thread_pool::vud_callback); }
  void run_events() override { take(thread_pool::sm); }
  void process_pending_queue() override { take(thread_pool::aio_pending); }
  epoll_item& poll_item() override { return aio_item_; }
  int poll_fd() const override { return aio_fd_; }
  void process_new_request() override { take(thread_pool::new_requests); }

 private:
  static void noop(void*, epoll_item&) {}

  void take(type t) {
    {
      std::lock_guard l(m_);
      if (queued_[t] == 0) {
        // Cleared under the queue lock: a producer's bit set after our
        // check is never lost.
        pool_.work_done(t);
        return;
      }
      if (--queued_[t] == 0) pool_.work_done(t);
      log_.push_back({t, thread_pool::current_worker_id()});
    }
    if (!consume_after_item) pool_.work_consumed(t, 1);
    if (on_item) on_item(t);
    if (consume_after_item) pool_.work_consumed(t, 1);
  }

  thread_pool& pool_;
  std::mutex m_;
  int queued_[10] = {};
  std::vector<entry> log_;
  epoll_item aio_item_;
  int aio_fd_;
};

// A pool of n workers with a recorder plugged in and no watchdog timer.
struct pool_with_recorder {
  explicit pool_with_recorder(thread_pool::options o) : rec(&pool) {
    // The engine sizes the id registry before it starts the pool; tests use
    // pools of up to 64 workers.
    tq::thread::init_ids(thread_pool::max_workers);
    pool.set_work_sources(rec.sources());
    pool.init(o, nullptr);
  }
  explicit pool_with_recorder(int n) : pool_with_recorder(opts(n)) {}
  static thread_pool::options opts(int n) {
    thread_pool::options o;
    o.num_threads = n;
    return o;
  }
  // Every worker idle and asleep: an idle worker still on its way to sleep
  // would take an item nobody woke it for, and a test counting wake-ups
  // would race with it.
  bool all_idle() {
    const uint64_t all = pool.num_workers() == 64 ? ~uint64_t{0} : (uint64_t{1} << pool.num_workers()) - 1;
    return wait_until([&] {
      if (pool.idle_mask() != all) return false;
      for (int i = 0; i < pool.num_workers(); ++i)
        if (!pool.worker_asleep(i)) return false;
      return true;
    });
  }
  // The recorder outlives the pool: workers may call it until shutdown.
  recorder rec;
  thread_pool pool;
};

}  // namespace tq::testing_pool
