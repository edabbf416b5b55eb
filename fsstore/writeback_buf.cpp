// The write path of a writeback buffer and the device's fsync waiters.
#include "fsstore/writeback_buf.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "fsstore/writeback.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/prealloc_vector.h"
#include "runtime/tq_assert.h"
#include "trace/log_wb_tp.h"

namespace io {

namespace {

// Takes a buffer from its last dependency to completion: done_dependency() queues it,
// begin_flush() takes a reference, checks checksums and picks a kind of write, and finish_flush()
// or write_gathered() carries it out, through the store or native AIO. These paths meet in
// process_write_completion(), which calls write_done(), then either marks the buffer clean or puts
// it in its pool's flush queue, and drops the reference. A buffer written in runs gets there when
// its pending count falls to zero. Cancelling calls write_done() and flush_done() without a write.
// sync_done() wakes the device's fsync waiters by generation.
writeback_list& list() { return writeback_list::instance_; }

// A block of the zero checksum is a zero block only when every byte is 0.
bool all_zero(const char* p) {
  const auto* w = reinterpret_cast<const uint64_t*>(p);
  // 512 words of 8 bytes make up the 4096 bytes of a block, so p must point at a whole block.
  for (size_t i = 0; i < 512; ++i)
    if (w[i] != 0) return false;
  return true;
}

// A failed AIO write leaves the replica behind its log: end the process,
// the next start replays the log.
[[noreturn]] void aio_failed(long res) {
  // Negative values are errno codes; a short write arrives as a byte count, such as 7680 where
  // 8192 were asked for, and becomes EIO below.
  LOG_ERROR("writeback aio failed: %ld", res);
  errno = res < 0 ? int(-res) : EIO;  // the monitor records the write's error, not a leftover one
  tq::report_node_error(tq::node_err_metadata, "writeback", "aio_complete", __LINE__);
  abort();
}

}  // namespace

// ---- writeback_device ---------------------------------------------------------------

void writeback_device::sync_done(uint64_t gen) {
  std::lock_guard<tq::mutex> g(fsync_lock_);
  // Stops at the first waiter of a later generation, so the queue has to be in ascending order of
  // gen: a waiter behind a later one would stay.
  while (!fsync_waiters_.empty() && fsync_waiters_.front().gen <= gen) {
    fsync_waiters_.front().sm->send_event(sm::success, this);
    fsync_waiters_.pop_front();
  }
}

size_t writeback_device::num_fsync_waiters() {
  std::lock_guard<tq::mutex> g(fsync_lock_);
  return fsync_waiters_.size();
}

// ---- writeback_buf ------------------------------------------------------------------

writeback_buf::writeback_buf(writeback_device* dev, io::range range, BlockChecksum* chksum, Log::lsn_t lsn)
    : data_buf(range), lsn_(lsn), chksum_(chksum), dev_(nullptr) {
  set_dev(dev);
}

// Without checksums begin_flush() neither verifies the data nor looks for zero blocks, so such a
// buffer is written whole or discarded.
writeback_buf::writeback_buf(writeback_device* dev, io::range range, Log::lsn_t lsn)
    : writeback_buf(dev, range, nullptr, lsn) {}

// Dependents still attached when the buffer goes away would otherwise wait for it for ever.
writeback_buf::~writeback_buf() { release_dependents(); }

void writeback_buf::set_dev(writeback_device* dev) {
  // A null device passes. The pool id must be a set one and below max_pools.
  TQ_ASSERT(!dev || (dev->wb_pool_id() != dm::pool_id(~0u) && dev->wb_pool_id().val_ < writeback_list::max_pools));
  dev_ = dev;
}

void writeback_buf::set_state(state s) {
  state prev = state_.exchange(s, std::memory_order_acq_rel);
  TQ_ASSERT(prev == state::in_progress || prev == s);
}

io::data_desc writeback_buf::discard_data(io::len len) {
  const int64_t blocks = len.to_long() / lbs.to_long();
  // begin_flush() recognises a discard by this table's address, not by its contents. 8192 bytes
  // list 2 entries; 2 MiB is 512 blocks and lists 256.
  return io::data_desc(iovec_iter::zeroes_iovec, int(std::min<int64_t>(blocks, 256)));
}

io::data_ref writeback_buf::discard_data_ref(io::range range) {
  TQ_ASSERT(includes(get_range(), range));
  // Place within the block: a range that starts 5000 bytes into the buffer gives 904, since 5000 -
  // 4096 = 904.
  const io::len in_block((range.start() - offset()).to_long() % lbs.to_long());
  return io::data_ref(ref(this, tq::ref_action::clone), io::data_desc(iovec_iter::zeroes_iovec, 256), in_block,
                      range.len());
}

void writeback_buf::done_dependency() {
  TQ_ASSERT(num_dependencies() > 0);
  // The list gets a reference of its own; the caller keeps the one it holds.
  if (release_dependency()) list().add(ref(this, tq::ref_action::clone));
}

// Runs from write_done() and again from the destructor. Cancelling passes down a chain:
// wb->cancel() calls that buffer's write_done(), from which its owner releases the next
// dependents.
void writeback_buf::release_dependents() {
  std::vector<data_buf::ref> deps = take_dependents();
  const bool canceled = get_state() == state::canceled;
  for (auto& d : deps) {
    auto* wb = dynamic_cast<writeback_buf*>(d.get());
    TQ_ASSERT(wb != nullptr);
    if (canceled)
      wb->cancel();
    else
      wb->done_dependency();
  }
}

void writeback_buf::cancel() {
  state expected = state::in_progress;
  // The exchange lets one caller through, so the hooks below run once. The state has to be
  // canceled before write_done(), because release_dependents() reads it to choose between
  // cancelling the dependents and letting them go on.
  if (!state_.compare_exchange_strong(expected, state::canceled, std::memory_order_acq_rel)) {
    // Already canceled: nothing. Already clean: a buffer dropped from a
    // flush queue after its sync cannot happen, the sync cleaned it.
    return;
  }
  write_done();
  flush_done(state::canceled);
}

void writeback_buf::mark_clean() {
  // Gives back one reference on the record at lsn_, so the owner's set_lsn() has to come before
  // this.
  log().release(lsn_, 1);
  flush_done(state::flushed);
}

void writeback_buf::flush() {
  const auto [k, d] = begin_flush();
  finish_flush(k, d);
}

std::pair<writeback_buf::write_kind, io::data_desc> writeback_buf::begin_flush() {
  intrusive_ptr_add_ref(this);  // held until process_write_completion
  // The descriptor points at iovecs that are used until the write completes; the reference taken
  // above keeps the buffer there for them.
  const io::data_desc d = get_data();
  tracepoint(log_wb, pwrite_data, dev_->wb_id(), list().store().identity(), io::len32(len()), offset(), chksum_,
             chksum_ != nullptr ? size_t(len().to_long() / lbs.to_long()) : 0);
  if (d.iov_ == iovec_iter::zeroes_iovec) return {write_kind::discard, d};
  if (chksum_ != nullptr) {
    iovec* iov = const_cast<iovec*>(d.iov_);
    const Checksum* c = Checksum::instance();
    int ret = 0;
    // A device with wb_log_data() gets the pedantic check whatever the configuration says; for
    // others the flag decides, and with it off the data goes out unchecked.
    if (dev_->wb_log_data())
      ret = c->calculate_block_pedantic(chksum_, iov, d.iovcnt_, size_t(len().to_long()), true);
    else if (list().writeback_flush_checksum())
      ret = c->calculate_block(chksum_, iov, d.iovcnt_, size_t(len().to_long()), true);
    TQ_ASSERT(ret == 0);
    const BlockChecksum zero = c->zero_checksum();
    // One zero checksum is enough to choose runs. It is a hint: flush_maybe_zeroes() looks at the
    // bytes too and may still end up with a single write of the whole range.
    for (int64_t i = 0, n = len().to_long() / lbs.to_long(); i < n; ++i)
      if (chksum_[i] == zero) return {write_kind::runs, d};
  }
  return {write_kind::whole, d};
}

void writeback_buf::finish_flush(write_kind k, io::data_desc d) {
  switch (k) {
    case write_kind::discard:
      do_discard(get_range());
      // The discard is synchronous, so the buffer can complete at once.
      process_write_completion();
      break;
    case write_kind::runs:
      flush_maybe_zeroes(d);
      break;
    case write_kind::whole:
      write_whole(d);
      break;
  }
}

void writeback_buf::write_whole(io::data_desc d) {
  const stats::timestamp start = stats::timestamp::clock::now();
  if (dev_->wb_async_io()) {
    submit_async(d);
  } else {
    do_pwrite(d);
  }
  list().count_io(pool_id(), stats::io_type::write, len(), start);
}

// ---- batches ------------------------------------------------------------------------

struct writeback_buf::batch_entry {
  writeback_buf* buf;
  const iovec* iov;
  int iovcnt;
  int fd;
  int64_t start, end;
  size_t pos;  // in the queue's order
};

void writeback_buf::flush_batch(ref* bufs, size_t n) {
  // Whole-range page-cache writes wait here until a buffer written
  // otherwise, or the end of the batch, lets them go out together.
  prealloc_vector<batch_entry, 32> gathered;
  const auto let_go = [&] {
    if (!gathered.empty()) write_gathered(gathered.data(), gathered.size());
    gathered.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    writeback_buf& b = *bufs[i];
    // The checksum check happens here, before the buffer is gathered, and the reference taken is
    // given back by the completion in write_gathered().
    const auto [k, d] = b.begin_flush();
    if (k == write_kind::whole && !b.dev_->wb_async_io()) {
      const auto start = int64_t(b.offset().to_ulong());
      // pos is the index within this gathering, so it starts again at 0 after let_go().
      gathered.push_back({&b, d.iov_, d.iovcnt_, b.fd(), start, start + b.len().to_long(), gathered.size()});
      continue;
    }
    // Its discard or its runs may cover blocks of a gathered buffer, which
    // is older: that one goes first.
    let_go();
    b.finish_flush(k, d);
  }
  let_go();
}

void writeback_buf::write_gathered(batch_entry* e, size_t n) {
  // File order, unless two buffers share a block: then the queue's order,
  // in which the older buffer's bytes go first and the newer's over them.
  // (Sorted by start, any overlap shows between neighbours.)
  std::stable_sort(e, e + n, [](const batch_entry& a, const batch_entry& b) {
    return a.fd != b.fd ? a.fd < b.fd : a.start < b.start;
  });
  bool overlap = false;
  // Buffers at [0, 8192) and [4096, 12288) overlap, as 4096 < 8192; with the second at 8192 they
  // merely touch and may be joined.
  for (size_t i = 1; i < n && !overlap; ++i) overlap = e[i].fd == e[i - 1].fd && e[i].start < e[i - 1].end;
  if (overlap) {
    // No two entries share a pos, so this restores the queue's order exactly.
    std::sort(e, e + n, [](const batch_entry& a, const batch_entry& b) { return a.pos < b.pos; });
  }
  prealloc_vector<iovec, max_write_iovecs> iov;
  for (size_t i = 0; i < n;) {
    // The longest stretch from i of buffers that follow each other in the
    // file, within the bounds.
    size_t j = i + 1;
    // The bounds apply from the second buffer on: a first one beyond them still goes out, alone.
    // With one iovec and 4096 bytes per buffer, 32 fit in 128 KiB and the 33rd starts another
    // write. After an overlap this still joins entries that follow each other both in the queue
    // and in the file.
    size_t iovcnt = size_t(e[i].iovcnt);
    int64_t end = e[i].end;
    while (j < n && e[j].fd == e[i].fd && e[j].start == end && iovcnt + size_t(e[j].iovcnt) <= max_write_iovecs &&
           e[j].end - e[i].start <= max_write_bytes) {
      iovcnt += size_t(e[j].iovcnt);
      end = e[j].end;
      ++j;
    }
    if (j == i + 1) {
      // A lone buffer takes the usual path, which does its own folio dropping, counting and
      // completion.
      e[i].buf->write_whole(io::data_desc(e[i].iov, e[i].iovcnt));
      ++i;
      continue;
    }
    iov.clear();
    for (size_t k = i; k < j; ++k) {
      // Judged by the length of each buffer, not of the joined write: small buffers stay small
      // writes however many go out together.
      e[k].buf->drop_other_folios(e[k].buf->get_range());
      iov.insert(iov.end(), e[k].iov, e[k].iov + e[k].iovcnt);
    }
    const io::range r(io::off(uint64_t(e[i].start)), io::len(end - e[i].start));
    const stats::timestamp start = stats::timestamp::clock::now();
    list().store().pwritev(e[i].fd, io::data_desc(iov.data(), int(iov.size())), r);
    list().count_io(e[i].buf->pool_id(), stats::io_type::write, r.len(), start);
    // Completions come after the joined write, since write_done() tells the owner that the data is
    // in the file.
    for (size_t k = i; k < j; ++k) e[k].buf->process_write_completion();
    i = j;
  }
}

void writeback_buf::submit_async(io::data_desc d) {
  cb_ = iocb{};
  // kaio::item is the second base, so its address differs from this; the cast to it has to come
  // before the conversion to an integer.
  cb_.aio_data = reinterpret_cast<uint64_t>(static_cast<kaio::item*>(this));
  cb_.aio_lio_opcode = IOCB_CMD_PWRITEV;
  cb_.aio_fildes = uint32_t(fd());
  cb_.aio_buf = reinterpret_cast<uint64_t>(d.iov_);
  // For IOCB_CMD_PWRITEV this is the number of iovecs, not of bytes; the result in aio_complete()
  // is in bytes.
  cb_.aio_nbytes = uint64_t(d.iovcnt_);
  cb_.aio_offset = int64_t(offset().to_ulong());
  list().aio().submit(*this);
}

void writeback_buf::do_pwrite(io::data_desc d) {
  // Has to come before the write, while the pages of the other size still hold no bytes of this
  // buffer.
  drop_other_folios(get_range());
  list().store().pwritev(fd(), d, get_range());
  process_write_completion();
}

void writeback_buf::drop_other_folios(io::range r) {
  // A length of exactly large_buf_min counts as large.
  large_folio_windows& w = r.len() >= writeback_list::large_buf_min ? dev_->small_windows() : dev_->large_windows();
  w.take(r, [this](io::range d) { list().store().drop_cached(fd(), d); });
}

void writeback_buf::aio_complete(io_event& ev) {
  if (ev.res == -EEXIST) {
    // cb_ still describes the same write, so it goes in again unchanged, and the reference from
    // begin_flush() stays held.
    list().aio().submit(*this);
    return;
  }
  if (ev.res != len().to_long()) aio_failed(long(ev.res));
  process_write_completion();
}

// Walks the buffer block by block and sends a run whenever the kind changes. With blocks data,
// zero, data that is a write at 0, a discard at 4096 and a write at 8192.
void writeback_buf::flush_maybe_zeroes(io::data_desc d) {
  // Guard: no run's completion finishes the buffer before every run is out.
  subrange_num_pending_.fetch_add(1, std::memory_order_acq_rel);
  const BlockChecksum zero = Checksum::instance()->zero_checksum();
  iovec_iter it(d.iov_, d.iovcnt_, size_t(len().to_long()));
  prealloc_vector<iovec, 256> run;
  bool run_zero = false;
  io::off off = offset();
  const size_t bs = size_t(lbs.to_long());
  for (int64_t i = 0, n = len().to_long() / lbs.to_long(); i < n; ++i) {
    // A block must lie within one iovec, because all_zero() and the run's entry take it as 4096
    // contiguous bytes.
    TQ_ASSERT(it.curr_len() >= bs);
    char* p = it.curr_buf();
    // The checksum filters first, so the bytes are read just for blocks that may be zero.
    const bool z = chksum_[i] == zero && all_zero(p);
    if (!run.empty() && z != run_zero) {
      // Each entry of run is one block, so the entry count gives the length.
      const io::len run_len(int64_t(run.size() * bs));
      flush_subrange(off, run.data(), int(run.size()), run_len, run_zero);
      off += run_len;
      run.clear();
    }
    run_zero = z;
    run.push_back(iovec{p, bs});
    it.advance(bs);
  }
  if (!run.empty())
    flush_subrange(off, run.data(), int(run.size()), io::len(int64_t(run.size() * bs)), run_zero);
  // Drops the guard. When no AIO write is outstanding, this call completes the buffer.
  subrange_completion();
}

void writeback_buf::flush_subrange(io::off off, const iovec* iov, int iovcnt, io::len run_len, bool zeroes) {
  if (zeroes) {
    do_discard(io::range(off, run_len));
    return;
  }
  const stats::timestamp start = stats::timestamp::clock::now();
  if (dev_->wb_async_io()) {
    auto* item = new subrange_aio_item(*this, iov, iovcnt, run_len);
    // Counted before the submit: the completion may run on another worker before submit() returns.
    subrange_num_pending_.fetch_add(1, std::memory_order_acq_rel);
    item->cb_.aio_offset = int64_t(off.to_ulong());
    list().aio().submit(*item);
  } else {
    drop_other_folios(io::range(off, run_len));
    list().store().pwritev(fd(), io::data_desc(iov, iovcnt), io::range(off, run_len));
  }
  list().count_io(pool_id(), stats::io_type::write, run_len, start);
}

void writeback_buf::subrange_completion() {
  const int32_t prev = subrange_num_pending_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(prev > 0);
  // The one that takes the count from 1 to 0 completes the buffer, whichever thread it is on.
  if (prev == 1) process_write_completion();
}

// Copies the iovecs, as the caller clears and reuses its run while the write is in flight. The
// offset is left for flush_subrange() to set.
writeback_buf::subrange_aio_item::subrange_aio_item(writeback_buf& parent, const iovec* iov, int iovcnt,
                                                    io::len len)
    : parent_(&parent, tq::ref_action::clone), iovecs_(iov, iov + iovcnt), len_(len) {
  cb_.aio_data = reinterpret_cast<uint64_t>(static_cast<kaio::item*>(this));
  cb_.aio_lio_opcode = IOCB_CMD_PWRITEV;
  cb_.aio_fildes = uint32_t(parent.fd());
  cb_.aio_buf = reinterpret_cast<uint64_t>(iovecs_.data());
  cb_.aio_nbytes = uint64_t(iovecs_.size());
}

void writeback_buf::subrange_aio_item::aio_complete(io_event& ev) {
  if (ev.res == -EEXIST) {
    list().aio().submit(*this);
    return;
  }
  if (ev.res != len_.to_long()) aio_failed(long(ev.res));
  // Before the delete, which drops the item's reference to the parent.
  parent_->subrange_completion();
  delete this;
}

// Returns on success alone, so callers go straight on to the completion.
void writeback_buf::do_discard(io::range r) {
  LOG_DEBUG("%s: discard %p dev %ld at %ld for %ld", "do_discard", static_cast<void*>(this), long(dev_->wb_id()),
            long(r.start().to_ulong()), long(r.len().to_long()));
  const stats::timestamp start = stats::timestamp::clock::now();
  if (list().store().discard(fd(), r) != 0) {
    LOG_ERROR("discard dev %ld at %ld for %ld failed: %s", long(dev_->wb_id()), long(r.start().to_ulong()),
              long(r.len().to_long()), strerror(errno));
    tq::report_node_error(tq::node_err_metadata, "writeback", "do_discard", __LINE__);
    abort();
  }
  list().count_io(pool_id(), stats::io_type::write, r.len(), start);
}

void writeback_buf::process_write_completion() {
  tracepoint(log_wb, pwrite_data_done, dev_->wb_id(), list().store().identity(), io::len32(len()), offset());
  // write_done() may let a flush of the device go on, which asks for a sync
  // of the pool before this buffer is in its flush queue.
  const uint64_t device_flushes = list().device_flushes(pool_id());
  write_done();
  if (!needs_stable_write()) {
    // Clean without waiting for a sync; the pool is still told that it holds unsynced data.
    list().maybe_add_pool_dirty(*this);
    list().count_flushq_skipped(pool_id());
    mark_clean();
  } else {
    const bool now = needs_sync_now() || list().sync_when_written(*dev_);
    list().add_flushq(ref(this, tq::ref_action::clone), len(), now, device_flushes);
  }
  // Last, because this may be the final reference and nothing may touch the buffer after it.
  intrusive_ptr_release(this);
}

void force_sync(writeback_device& dev, StateMachine* sm) { writeback_list::instance_.force_sync(dev, sm); }

}  // namespace io
