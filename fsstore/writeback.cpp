// The writeback list's log queue.
#include "fsstore/writeback.h"

#include <mutex>
#include <utility>

#include "runtime/thread_pool.h"

namespace io {

writeback_list writeback_list::instance_;

namespace {
using pool = tq::thread_pool;
}

void writeback_list::add_log(std::unique_ptr<Log::buf> buf) {
  {
    std::lock_guard<tq::mutex> g(lock_);
    log_bufs_.push_back(std::move(buf));
    // Counted under the lock, before a worker can take the batch.
    pool::instance().work_added(pool::log_writeback, 1);
  }
  pool::instance().wake_up_workers(1);
}

std::unique_ptr<Log::buf> writeback_list::take_log() {
  std::unique_ptr<Log::buf> b;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (log_bufs_.empty()) {
      pool::instance().work_done(pool::log_writeback);
      return nullptr;
    }
    b = std::move(log_bufs_.front());
    log_bufs_.pop_front();
    // Cleared under the lock: a batch added after this sets the bit again.
    if (log_bufs_.empty()) pool::instance().work_done(pool::log_writeback);
    ++log_stats_.num_bufs_written_;
  }
  return b;
}

void writeback_list::write_log() {
  std::unique_ptr<Log::buf> b = take_log();
  if (!b) return;
  b->flush();
  pool::instance().work_consumed(pool::log_writeback, 1);
}

void writeback_list::log_shutdown(Log& log) {
  // No worker is inside a write of this log's batches while they are
  // dropped, and none starts one: a batch being written completes first.
  pool::instance().pause_writeback(pool::writeback_mask());
  std::deque<std::unique_ptr<Log::buf>> dropped;
  {
    std::lock_guard<tq::mutex> g(lock_);
    std::deque<std::unique_ptr<Log::buf>> kept;
    for (auto& b : log_bufs_) (&b->log() == &log ? dropped : kept).push_back(std::move(b));
    log_bufs_.swap(kept);
    if (!dropped.empty()) pool::instance().work_consumed(pool::log_writeback, dropped.size());
    if (log_bufs_.empty()) pool::instance().work_done(pool::log_writeback);
  }
  dropped.clear();
  pool::instance().resume_writeback();
}

void writeback_list::sync() { pool::instance().work_done(pool::sync); }

void writeback_list::write_data_high() { pool::instance().work_done(pool::data_writeback_high); }

void writeback_list::write_data_all() {
  pool::instance().work_done(pool::data_writeback_high);
  pool::instance().work_done(pool::data_writeback_low);
}

size_t writeback_list::log_queued() const {
  std::lock_guard<tq::mutex> g(lock_);
  return log_bufs_.size();
}

writeback_list::log_stats writeback_list::stats() const {
  std::lock_guard<tq::mutex> g(lock_);
  return log_stats_;
}

}  // namespace io
