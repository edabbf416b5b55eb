// io::writeback_list: the process-wide writer of the file-system datastore,
// one instance (instance_) that lives until the process ends.
//
// This part owns the queue of write-log batches (Log::buf): Log appends
// batches from any thread (add_log, under the log's lock), a worker of the
// pool takes one per log_writeback item (write_log) and writes it without
// any lock held, and a log that shuts down has its unwritten batches
// dropped (log_shutdown, not from a worker). The data writeback and pool
// syncs are the other work types the list answers; until they have work
// of their own they only clear their bits. Nothing here fails: a failed
// write of the log ends the process inside Log::buf::flush.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "fsstore/log.h"
#include "fsstore/log_buf.h"
#include "runtime/pool_work.h"
#include "runtime/tq_mutex.h"

namespace io {

class writeback_list final : public tq::writeback_work {
 public:
  static writeback_list instance_;

  struct log_stats {
    uint64_t num_bufs_written_ = 0;  // batches taken for writing
  };

  writeback_list() = default;
  writeback_list(const writeback_list&) = delete;
  writeback_list& operator=(const writeback_list&) = delete;

  // Queues a batch in arrival order, counts it as log_writeback work and
  // wakes one worker.
  void add_log(std::unique_ptr<Log::buf> buf);
  // A worker's log_writeback item: writes the oldest batch, or clears the
  // type when none is left.
  void write_log() override;
  // Takes the oldest batch off the queue, counted as consumed; null when
  // none is queued (the type is then cleared). write_log's first half, for
  // callers that write the batch themselves.
  std::unique_ptr<Log::buf> take_log();
  // Drops the batches of `log` that are not written yet, keeping the others
  // in order; returns once no worker is inside writeback work. Not from a
  // worker of the pool.
  void log_shutdown(Log& log);

  // Types without work of their own yet: the bit is cleared.
  void sync() override;
  void write_data_high() override;
  void write_data_all() override;

  size_t log_queued() const;
  log_stats stats() const;

 private:
  // Taken under a log's lock (add_log), never the other way round; held
  // neither while a batch is written nor while a worker is woken.
  mutable tq::mutex lock_;
  std::deque<std::unique_ptr<Log::buf>> log_bufs_;
  log_stats log_stats_;
};

}  // namespace io
