// A stand-in for the worker pool in write-log tests: writes the batches the
// log queues on the writeback list, on a thread of its own (log_writer) or
// on the calling thread (write_all). One writer at a time per test.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "fsstore/writeback.h"
#include "runtime/thread_pool.h"

namespace log_test {

// Writes every queued batch, oldest first, on the calling thread.
inline void write_all() {
  while (io::writeback_list::instance_.log_queued() != 0) io::writeback_list::instance_.write_log();
}

// Writes a batch the test took with take_log() and gives its item back to
// the worker pool, as write_log does: a batch only taken leaves the pool's
// class counter raised for every later test of the process.
inline void write_taken(Log::buf& b) {
  b.flush();
  tq::thread_pool::instance().work_consumed(tq::thread_pool::log_writeback, 1);
}

class log_writer {
 public:
  log_writer()
      : thread_([this] {
          while (!stop_.load(std::memory_order_acquire)) {
            if (io::writeback_list::instance_.log_queued() != 0)
              io::writeback_list::instance_.write_log();
            else
              std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~log_writer() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  log_writer(const log_writer&) = delete;
  log_writer& operator=(const log_writer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace log_test
