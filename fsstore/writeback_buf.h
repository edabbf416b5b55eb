// io::writeback_buf: data logged in the write log on its way into the
// replica's file: a reference-counted buffer over whole 4096-byte blocks of
// one replica, with one checksum per block and the LSN of its log record.
// It writes itself (one vectored write, runs of data and zero blocks, or a
// discard) and tells its owner through the hooks when the data reached the
// file (write_done) and when it is stable or dropped (flush_done).
//
// Written by writeback-list workers without the list's lock; AIO
// completions run on whichever worker collects them. A failed or short
// AIO write, a failed discard and a checksum mismatch end the process (the
// data is still in the write log, which the next start replays); broken
// invariants are assertions.
#pragma once

#include <linux/aio_abi.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/writeback_device.h"
#include "runtime/data_buf.h"
#include "runtime/kaio.h"

namespace io {

class writeback_buf : public data_buf, public kaio::item {
 public:
  using ref = tq::intrusive_ptr<writeback_buf>;
  enum class state : uint8_t { in_progress = 0, flushed = 1, canceled = 2 };

  // One AIO write of a run of data blocks; deleted when it completes.
  class subrange_aio_item final : public kaio::item {
   public:
    subrange_aio_item(writeback_buf& parent, const iovec* iov, int iovcnt, io::len len);
    void aio_complete(io_event& ev) override;

   private:
    ref parent_;
    std::vector<iovec> iovecs_;
    io::len len_;
  };

  // Reference count 1 and one dependency (the owner's), in_progress.
  writeback_buf(writeback_device* dev, io::range range, BlockChecksum* chksum, Log::lsn_t lsn);
  writeback_buf(writeback_device* dev, io::range range, Log::lsn_t lsn);
  ~writeback_buf() override;

  void set_dev(writeback_device* dev);
  writeback_device* dev() const { return dev_; }
  Log& log() const { return dev_->wb_log(); }
  Log::lsn_t lsn() const { return lsn_; }
  state get_state() const { return state_.load(std::memory_order_acquire); }
  // The owner may point at its checksums before done_dependency().
  void set_chksum(BlockChecksum* c) { chksum_ = c; }
  // The owner sets the LSN of the record that holds the data (the segment
  // reference mark_clean gives back) before done_dependency().
  void set_lsn(Log::lsn_t lsn) { lsn_ = lsn; }

  // The data of a discard of `len` bytes: the shared zero page, which
  // flush() takes for a discard. At most its 256 entries are listed,
  // whatever the discard's length.
  static io::data_desc discard_data(io::len len);
  // The bytes of `range` of a discard: a cursor over the zero page that
  // starts at the range's place within its block, so that a range anywhere
  // in a discard of any length reads zeroes (up to 1 MiB at a time).
  io::data_ref discard_data_ref(io::range range);

  // Drops one dependency; the last one queues the buffer for writing.
  void done_dependency();
  // Newer overlapping buffers may go on: canceled with this one when it is
  // canceled, else released one dependency each. Owners call it from
  // write_done().
  void release_dependents();
  // Drops the buffer: write_done() then flush_done(canceled). Once only.
  void cancel();
  // After the sync that covered the buffer: gives back its log reference
  // and calls flush_done(flushed).
  void mark_clean();
  // Starts loading the buffer's own fields (what fd(), dev() and
  // mark_clean read first). A sync walks thousands of buffers last touched
  // on other processors, hundreds of milliseconds before: a walk that asks
  // a few buffers ahead overlaps their cache misses instead of taking them
  // one after the other.
  void prefetch() const noexcept {
    const char* p = reinterpret_cast<const char*>(this);
    for (size_t off = 0; off < sizeof(writeback_buf); off += 64) __builtin_prefetch(p + off, 1);
  }
  // Writes the buffer to its replica; a writeback worker, no lock held.
  void flush();
  // Writes `n` buffers taken together from one pool's queue (oldest first),
  // as flush() would each, but the whole-range page-cache writes of blocks
  // adjacent in one file go out as one pwritev of at most max_write_iovecs
  // iovecs and, past the first buffer, max_write_bytes. Without overlapping
  // buffers the writes go in file order; with any, in queue order, so that
  // the newer data of a block is written last. A buffer written otherwise
  // (a discard, runs around zero blocks, native AIO) first lets the writes
  // gathered before it go out. Each buffer completes once its own bytes are
  // in the file; a failed write is reported as flush() reports it.
  static void flush_batch(ref* bufs, size_t n);
  static constexpr size_t max_write_iovecs = 64;
  static constexpr int64_t max_write_bytes = 128 << 10;

  void aio_complete(io_event& ev) override;

  // ---- hooks
  // The data is in the file (or the buffer is canceled): leave the cache,
  // release_dependents().
  virtual void write_done() = 0;
  // Must the buffer wait for a sync of its pool before it is clean?
  virtual bool needs_stable_write() = 0;
  // Asked only when a stable write is needed: sync the pool now?
  virtual bool needs_sync_now() = 0;
  // Asked with needs_sync_now(): may that sync wait until the worker that
  // writes the pool's queue has written what is queued behind this buffer?
  // One sync then covers a whole burst of such buffers.
  virtual bool sync_after_run() { return false; }
  // Exactly once: flushed when clean, canceled when dropped.
  virtual void flush_done(state s) = 0;
  virtual int fd() const { return dev_->wb_fd(); }
  virtual dm::pool_id pool_id() const { return dev_->wb_pool_id(); }

 protected:
  // Sets the final state (in_progress -> s, or s again).
  void set_state(state s);

 private:
  struct batch_entry;
  // How flush() writes the buffer: one write of the whole range, a
  // discard, or runs of data and zero blocks.
  enum class write_kind { whole, discard, runs };
  // flush()'s first part: the reference held until the completion, the
  // trace and the checksum check; the kind of write and the data.
  std::pair<write_kind, io::data_desc> begin_flush();
  void finish_flush(write_kind k, io::data_desc d);
  void write_whole(io::data_desc d);
  static void write_gathered(batch_entry* e, size_t n);
  void process_write_completion();
  void flush_maybe_zeroes(io::data_desc d);
  void flush_subrange(io::off off, const iovec* iov, int iovcnt, io::len len, bool zeroes);
  void subrange_completion();
  void do_discard(io::range r);
  void submit_async(io::data_desc d);
  void do_pwrite(io::data_desc d);
  // Before a write through the page cache: lets go of the pages of the
  // windows it touches that writes of the other size filled (a small
  // write the large folios, a large one the 4 KiB folios;
  // writeback_list::large_buf_min).
  void drop_other_folios(io::range r);

  Log::lsn_t lsn_;
  BlockChecksum* chksum_;
  std::atomic<state> state_{state::in_progress};
  std::atomic<int32_t> subrange_num_pending_{0};
  writeback_device* dev_;
};

// Registers `sm` for `success` after the next sync of the device's pool
// that starts after this call. Never fails; a pool id of 32 or more throws
// std::out_of_range.
void force_sync(writeback_device& dev, StateMachine* sm);

}  // namespace io
