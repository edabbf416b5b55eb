// The work that later subsystems hand to the worker pool, one item at a time.
//
// A producer queues items in its own structure and calls
// thread_pool::work_added(type, n) before a consumer can take them (under
// the queue's lock, or before publishing them), then wake_up_workers(k);
// counting after publishing lets a fast consumer drive the class counter
// below zero, which ends the process. A worker that
// takes the type calls the matching function below for ONE item; the
// consumer calls work_consumed(type, 1) per item it took and work_done(type)
// when it finds its queue empty (clearing the bit under its own queue lock,
// so a concurrent producer's bit is never lost). Implementations must not
// block without a tq::blocking_guard.
#pragma once

namespace tq {

class epoll_item;

// The data writeback list of the file-system datastore.
class writeback_work {
 public:
  virtual void sync() = 0;             // type sync
  virtual void write_log() = 0;        // type log_writeback
  virtual void write_data_high() = 0;  // type data_writeback_high
  virtual void write_data_all() = 0;   // type data_writeback_low
 protected:
  ~writeback_work() = default;
};

// The native volume store's completion handler (type vud_callback).
class vud_callback_work {
 public:
  virtual void do_work() = 0;
 protected:
  ~vud_callback_work() = default;
};

// The state-machine engine (type sm).
class sm_work {
 public:
  virtual void run_events() = 0;
 protected:
  ~sm_work() = default;
};

// Native AIO: queued submissions (type aio_pending) and the completion
// descriptor the pool registers in its shared poll set at init.
class aio_work {
 public:
  virtual void process_pending_queue() = 0;
  virtual epoll_item& poll_item() = 0;
  virtual int poll_fd() const = 0;
 protected:
  ~aio_work() = default;
};

// The request scheduler (type new_requests): takes the next request by its
// admission order, clears the bit when none is left, runs it outside its
// lock, then calls work_consumed(new_requests, 1).
class request_work {
 public:
  virtual void process_new_request() = 0;
 protected:
  ~request_work() = default;
};

// What the pool calls for each work type; a null entry means nothing of
// that kind exists in this process (its bit is then simply cleared).
struct work_sources {
  writeback_work* writeback = nullptr;
  vud_callback_work* vud_callback = nullptr;
  sm_work* sm = nullptr;
  aio_work* aio = nullptr;
  request_work* requests = nullptr;
};

}  // namespace tq
