// The two edges of the writeback path: writeback_store, what the writeback
// list needs of the datastore that owns the pools (a pool's sync, a punched
// hole, the write of a buffer, synced pages let go from the page cache, the
// node identity for traces), and writeback_device, what a buffer needs of
// its replica's device (its file, pool and log) together with the device's
// fsync waiters.
//
// A store is called from writeback workers without the list's lock held;
// it returns failures as values and the list decides (a failed sync or
// discard ends the process). A device's waiters are guarded by its own
// fsync_lock_, taken after the writeback list's lock and never before it.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "fsstore/large_folio_windows.h"
#include "fsstore/log.h"
#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/blocking_guard.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/io_types.h"
#include "runtime/sm.h"
#include "runtime/tq_mutex.h"
#include "runtime/tqunistd.h"

namespace io {

class writeback_store {
 public:
  virtual ~writeback_store() = default;
  // Makes every written byte of the pool stable: 0 or the negated errno.
  virtual int syncfs(dm::pool_id pool) = 0;
  // Makes every written byte of the one replica of `pool` open on `fd`
  // stable, with what reading it back needs (its size and allocation): 0
  // or the negated errno.
  virtual int sync_file(dm::pool_id pool, int fd) {
    (void)pool;
    tq::blocking_guard g;
    return ::fdatasync(fd) == 0 ? 0 : -errno;
  }
  // Punches [start, end) out of the replica open on `fd`: 0, or -1 with
  // errno set.
  virtual int discard(int fd, io::range r) = 0;
  // Writes the whole range synchronously (the file helper, which reports a
  // failure and ends the process).
  virtual void pwritev(int fd, io::data_desc d, io::range r) { tq::pwritev(fd, d, r); }
  // Lets the page cache drop the clean pages of [start, end) of the replica
  // open on `fd` (a folio goes only when the range covers all of it).
  // Advice only: a page still dirty or locked stays, and a failure changes
  // nothing the list relies on.
  virtual void drop_cached(int fd, io::range r) {
    (void)::posix_fadvise(fd, off_t(r.start().to_ulong()), off_t(r.len().to_long()), POSIX_FADV_DONTNEED);
  }
  virtual net::node_id identity() const { return net::node_id{0}; }
};

class writeback_device {
 public:
  using ref = tq::intrusive_ptr<writeback_device>;

  // Fixed while buffers of the device exist.
  virtual dm::dev_id wb_id() const = 0;
  virtual dm::pool_id wb_pool_id() const = 0;
  virtual int wb_fd() const = 0;
  // Data goes through native AIO (the file is open with O_DIRECT).
  virtual bool wb_async_io() const = 0;
  // The device logs its data: checksums are verified before the write.
  virtual bool wb_log_data() const = 0;
  virtual Log& wb_log() const = 0;
  virtual void wb_add_ref() noexcept = 0;
  virtual void wb_release() noexcept = 0;

  friend void intrusive_ptr_add_ref(writeback_device* d) noexcept { d->wb_add_ref(); }
  friend void intrusive_ptr_release(writeback_device* d) noexcept { d->wb_release(); }

  // Tells `success` (data: this device) to every waiter registered for a
  // sync generation up to `gen`, in registration order; later waiters stay.
  void sync_done(uint64_t gen);
  size_t num_fsync_waiters();

  // The windows of the file that large buffers filled since a small write
  // last passed them, and those that small buffers filled since a large
  // write last passed them (writeback workers, their own locks).
  large_folio_windows& large_windows() { return large_windows_; }
  large_folio_windows& small_windows() { return small_windows_; }

  // When a flush of the device last arrived, in the writeback list's
  // clock (nanoseconds since its epoch; 0: never). Written by flushes on
  // any thread (writeback_list::flush_arrived), read as buffers complete.
  int64_t last_flush_ns() const { return last_flush_ns_.load(std::memory_order_relaxed); }

 protected:
  ~writeback_device() = default;

 private:
  friend class writeback_list;
  struct fsync_waiter {
    uint64_t gen;  // the pool sync generation that tells it
    StateMachine* sm;
  };

  // Lock order: the writeback list's lock, then this one.
  tq::mutex fsync_lock_;
  // Guarded by fsync_lock_, in registration order (generations ascending).
  std::deque<fsync_waiter> fsync_waiters_;
  // Guarded by the writeback list's lock: the pool sync generation for
  // which the device sits in the pool's device list (0: none).
  uint64_t queued_gen_ = 0;
  large_folio_windows large_windows_;
  large_folio_windows small_windows_;
  // Relaxed: a hint for when to sync; a stale value only delays a sync to
  // the flush that asks for it.
  std::atomic<int64_t> last_flush_ns_{0};
};

}  // namespace io
