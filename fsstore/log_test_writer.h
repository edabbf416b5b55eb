// A stand-in for the worker pool in write-log tests: writes the batches the
// log queues on the writeback list, on a thread of its own (log_writer) or
// on the calling thread (write_all), or hands them to the test one at a time
// (take_batch). One writer at a time per test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fsstore/writeback.h"
#include "runtime/thread_pool.h"

namespace log_test {

// Writes every queued batch, oldest first, on the calling thread.
inline void write_all() {
  while (io::writeback_list::instance_.log_queued() != 0) io::writeback_list::instance_.write_log();
}

// Takes the oldest queued batch as a worker's item does, for a test that
// writes batches in an order of its own (Log::buf::flush); the item is
// counted consumed as write_log counts it, so the pool's counters stay whole.
inline std::unique_ptr<Log::buf> take_batch() { return io::writeback_list::instance_.take_log_consumed(); }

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
