// io::kaio: the process's Linux native AIO engine.
//
// Owns one kernel AIO context and an eventfd the kernel signals on every
// completion; the worker pool polls that descriptor in its shared poll set,
// so completions run on a worker (run) and no thread of ours waits for them.
// Submit from any thread: at most max_in_progress requests are in the kernel,
// later ones wait in FIFO order and are submitted by aio_pending steps of the
// pool as completions free room; nothing overtakes a waiting item. An I/O's
// own error reaches its item's aio_complete; a failure of the kernel
// interface itself (setup, submit, collect, teardown) ends the process.
#pragma once

#include <linux/aio_abi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runtime/epoll_item.h"
#include "runtime/file_descriptor.h"
#include "runtime/pool_work.h"

namespace tq {
class thread_pool;
}

namespace io {

class kaio final : public tq::aio_work {
 public:
  // Anything submitted. The submitter fills cb_.aio_data with the item's own
  // address, and the opcode, descriptor, buffer, length and offset; the engine
  // fills aio_flags and aio_resfd. The item stays alive, and is not submitted
  // again, until its aio_complete has run; it may resubmit itself from there.
  class item {
   public:
    virtual ~item() = default;
    // Once per completion, on a worker; ev.res is the byte count or -errno.
    virtual void aio_complete(io_event& ev) = 0;
    iocb cb_{};
  };

  // What the engine tells the worker pool about queued submissions. The
  // pool's own adapter is used unless a test supplies another.
  class pool_hooks {
   public:
    virtual void work_added(size_t n) = 0;  // n aio_pending items (under lock_)
    virtual void work_consumed() = 0;       // one aio_pending item (under lock_)
    virtual void work_done() = 0;           // queue drained (under lock_)
    virtual void wake_up_workers(size_t n) = 0;  // after lock_ is released
   protected:
    ~pool_hooks() = default;
  };

  // Reports to a worker pool (the process's unless told otherwise).
  class pool_adapter final : public pool_hooks {
   public:
    explicit pool_adapter(tq::thread_pool& pool) noexcept : pool_(pool) {}
    void work_added(size_t n) override;
    void work_consumed() override;
    void work_done() override;
    void wake_up_workers(size_t n) override;

   private:
    tq::thread_pool& pool_;
  };

  static constexpr int default_max_events = 4096;
  static constexpr int default_max_in_progress = 1024;
  static constexpr int events_per_batch = 128;

  // The process's engine, built at program load. Its kernel context is set
  // up on first use, so programs that merely link the engine hold none.
  static kaio instance_;

  // max_events sizes the kernel context (and bounds the limit); hooks null
  // means the worker pool's adapter.
  explicit kaio(pool_hooks* hooks = nullptr, int max_events = default_max_events);
  ~kaio();
  kaio(const kaio&) = delete;
  kaio& operator=(const kaio&) = delete;

  // Sets the in-flight limit from the runtime option max_aio_in_progress,
  // clamped to 1..max_events (outside it submissions would be refused by
  // the kernel or never leave the queue). Any thread; a lower limit lets
  // in-flight requests drain, a higher one takes effect at the next step.
  void config(long max_aio_in_progress);

  // Submits now, or queues behind the limit or behind waiting items.
  void submit(item& it);

  // The pool's step for work type aio_pending: submits at most one waiting
  // item; reports the type done when nothing is left to submit.
  void process_pending_queue() override;

  // The completion eventfd (non-blocking, level readable while completions
  // wait) and its item, which the pool registers in its shared poll set.
  int poll_fd() const noexcept override { return fd_.get(); }
  tq::epoll_item& poll_item() noexcept override { return epoll_item_; }
  // Collects every available completion; the pool calls it through the poll
  // item when poll_fd() is readable, one worker at a time. data is the engine.
  static void run(void* data, tq::epoll_item& item);
  static void run(void* data);

  // Fault injection for tests: called on each event before the item's
  // aio_complete, may rewrite ev.res (e.g. to -EEXIST).
  using event_filter = void (*)(void* ctx, io_event& ev);
  void set_event_filter(event_filter f, void* ctx) noexcept;

  // Observation for tests and statistics.
  int max_in_progress() const;
  int num_in_progress() const;
  size_t num_waiting() const;
  long pending_steps() const;  // aio_pending items announced, not yet taken
  uint64_t submit_calls() const noexcept { return submit_calls_; }
  uint64_t getevents_calls() const noexcept { return getevents_calls_; }

 private:
  void setup_context();
  void submit_to_kernel(item& it);
  void collect();
  void process_completions(io_event* ev, int n);

  // Fixed after construction.
  pool_hooks* const hooks_;
  const int max_events_;
  unique_fd fd_;  // eventfd signalled by the kernel
  tq::epoll_item epoll_item_;
  std::once_flag ctx_once_;
  aio_context_t ctx_ = 0;  // set once under ctx_once_, read after it

  // Guarded by lock_, which is held only to decide and move items, never
  // across a system call or an aio_complete.
  mutable std::mutex lock_;
  int num_in_progress_ = 0;
  int max_in_progress_ = default_max_in_progress;
  std::deque<item*> pending_queue_;
  // aio_pending items announced to the pool and not yet taken by a step:
  // every step takes one while any is left, whatever it finds, so the pool's
  // class counter returns to zero after every burst.
  long pending_steps_ = 0;

  // Set before the engine is shared (tests only).
  event_filter filter_ = nullptr;
  void* filter_ctx_ = nullptr;

  // Relaxed counters of system calls (only the collecting worker and
  // submitters write them; read for statistics).
  std::atomic<uint64_t> submit_calls_{0};
  std::atomic<uint64_t> getevents_calls_{0};
};

}  // namespace io
