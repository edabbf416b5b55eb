// Log::buf: one batch of whole pages of the write log's ring on its way to
// the disk. Made under the log's lock when pages are scheduled, queued on
// the writeback list, written by one of its workers (flush) without the
// log's lock, since scheduled pages no longer change; a failed write ends
// the process through tq::pwritev. iovec_split cuts an iovec array in two.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <utility>

#include "fsstore/log.h"

// The batch [lsn_, lsn_ + len_). Owned through std::unique_ptr until
// written or dropped at the log's shut-down.
class Log::buf {
 public:
  buf(Log& log, lsn_t lsn, int32_t len, const iovec* iov, int iovcnt);
  buf(const buf&) = delete;
  buf& operator=(const buf&) = delete;

  // Checksums each page, writes the batch (two writes when it runs past
  // the end of the data area), syncs a log file, then write_done.
  void flush();
  Log& log() const { return log_; }
  lsn_t lsn() const { return lsn_; }
  int32_t len() const { return len_; }
  int iovcnt() const { return iovcnt_; }
  const iovec* iov() const { return iov_; }

 private:
  void write_at(const iovec* iov, int iovcnt, uint64_t data_off, uint64_t len);

  Log& log_;
  const lsn_t lsn_;
  const int32_t len_;
  int32_t iovcnt_;
  iovec iov_[2];  // into the ring: one range, or two when it wraps the ring's end
};

// Splits an iovec array of `len` bytes into its first `offset` bytes (out1)
// and the rest (out2); each output has room for iovcnt + 1 entries. Returns
// the two counts.
std::pair<int, int> iovec_split(const iovec* iov, int iovcnt, size_t len, iovec* out1, iovec* out2, size_t offset);
