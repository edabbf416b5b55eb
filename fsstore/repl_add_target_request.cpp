/*
 * Writes pieces of a volume received from elsewhere into the local replica file and reports each
 * piece to the request that started it. The parent opens the file, then prepares a piece and asks
 * for its resync memory, and later starts it with a create event. One piece at a time can stand
 * between those two steps, held in next_req_. A started piece hands its buffers to a writeback
 * buffer, whose callbacks come back as written() and flushed(). Which of the two reports success
 * depends on flush_.
 */
#include "fsstore/repl_add_target_request.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstring>

#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace repl::target {

// ---------------------------------------------------------------- the piece's write

class TxferExtentRequest::buf final : public io::writeback_buf {
 public:
  // The buffer keeps the piece alive, as the data it writes lies in the piece's iov_. The piece in
  // turn holds the buffer in wb_, so neither can go away until release_write() drops that pointer.
  buf(TxferExtentRequest& owner, io::range range)
      : io::writeback_buf(owner.fs_dev_.get(), range, Log::invalid_lsn), owner_(&owner) {
    owner.add_ref();  // dropped in dispose
  }
  io::data_desc get_data() override {
    return io::data_desc(owner_->iov_.data(), int(owner_->iov_.size()));
  }
  bool needs_stable_write() override { return true; }
  bool needs_sync_now() override { return needs_stable_write(); }
  void write_done() override {
    release_dependents();
    owner_->written(get_state() == state::canceled);
  }
  void flush_done(state s) override {
    set_state(s);
    owner_->flushed(s);
  }
  void dispose() override {
    // Taken before the base dispose, after which this buffer may no longer exist. The release
    // comes last because it may drop the last reference to the piece.
    TxferExtentRequest* o = owner_;
    io::writeback_buf::dispose();
    o->release();
  }

 private:
  TxferExtentRequest* const owner_;
};

// The base is built before the members, so it takes its own reference from dev before dev is moved
// into fs_dev_.
TxferExtentRequest::TxferExtentRequest(DataStore& ds, tq::intrusive_ptr<Device> dev, ReplAddTargetRequestBase& parent,
                                       cdb::version version, dm::dev_id clone, io::off offset, io::len len,
                                       uint32_t first_node, bool flush, const net::Timestamp& ts)
    : TxferExtentRequestBase(base_table(), ds, tq::intrusive_ptr<DeviceInterface>(dev.get(), tq::ref_action::clone), parent, version, clone,
                             offset, len, first_node, flush, ts),
      fs_ds_(ds),
      fs_dev_(std::move(dev)) {}

void TxferExtentRequest::write_extent_data() {
  // Straight from the answer's buffers when a write can take them as they
  // are (whole, aligned blocks); else one aligned copy.
  bool aligned = true;
  // One odd buffer decides for all: 8192 and 4096 aligned bytes go out as they are, but an extra
  // one of 512 sends the whole piece through the copy.
  for (const iovec& v : iov_)
    aligned = aligned && reinterpret_cast<uintptr_t>(v.iov_base) % 4096 == 0 && v.iov_len % 4096 == 0;
  if (!aligned) {
    const size_t n = size_t(len_.to_long());
    void* p = nullptr;
    TQ_ASSERT(posix_memalign(&p, 4096, n) == 0);
    data_copy_.reset(static_cast<uint8_t*>(p));
    // The buffers must add up to exactly len_, which is the size of the copy and of the range
    // written.
    size_t at = 0;
    for (const iovec& v : iov_) {
      std::memcpy(data_copy_.get() + at, v.iov_base, v.iov_len);
      at += v.iov_len;
    }
    iov_.assign(1, iovec{data_copy_.get(), n});
  }
  wb_ = tq::intrusive_ptr<io::writeback_buf>(new buf(*this, io::range(offset_, len_)), tq::ref_action::adopt);
  wb_->done_dependency();
}

void TxferExtentRequest::release_write() { wb_.reset(); }

// Without flush_ the piece counts as done here; with it, only the status is set and flushed()
// reports it. The memory reservations go back at this point in both cases, without waiting for the
// flush.
void TxferExtentRequest::written(bool canceled) {
  if (canceled) return;  // flushed() reports the dropped write
  if (writeback_reserv_.reserved()) ds_.writeback_pool().release(writeback_reserv_);
  if (resync_reserv_.reserved()) ds_.resync_pool().release(resync_reserv_);
  status_ = tq::Status::ok;
  if (!flush_) report(tq::Status::ok);
}

void TxferExtentRequest::flushed(io::writeback_buf::state s) {
  complete_barrier();
  if (s != io::writeback_buf::state::flushed) {
    LOG_ERROR("repl-add of %" PRIu64 ": write at %" PRIu64 " for %" PRId64 " dropped", dev_->id(),
              uint64_t(offset_.to_ulong()), int64_t(len_.to_long()));
    report(tq::Status::io_error);
    send_event(sm::failure, nullptr);
    return;
  }
  // Without flush_, written() has already reported this piece. The success event is sent either
  // way, so the state machine moves on.
  if (flush_) report(status_);
  send_event(sm::success, nullptr);
}

// ---------------------------------------------------------------- the request

ReplAddTargetRequest::ReplAddTargetRequest(rpc::uptr msg, DataStore& ds, tq::intrusive_ptr<Device> dev,
                                           std::shared_ptr<const cdb::block_state> state, const params& p)
    : ReplAddTargetRequestBase(base_table(), ds, tq::intrusive_ptr<DeviceInterface>(dev.get(), tq::ref_action::clone), std::move(state), p,
                               std::move(msg)),
      fs_ds_(ds),
      fs_dev_(std::move(dev)) {}

// Returns 0 with the file open, or -1 after setting the status and sending the failure event
// itself, so a caller only has to stop. An open file is reused only if it belongs to the same
// pool.
int ReplAddTargetRequest::open_volume() {
  // A replica file made when the volume named this node stays open: writes
  // of the volume may be using it.
  if (fs_dev_->fd() >= 0 && fs_dev_->ds_pool_id() == pool_id_) return 0;
  const int fd = fs_ds_.open_volume(pool_id_, dest_id_, fs_dev_->size(), O_RDWR | O_CREAT, fs_dev_->xattr());
  if (fd >= 0) {
    fs_dev_->set_ds_pool_id(pool_id_);
    fs_dev_->set_fd(fd);
    return 0;
  }
  status_ = tq::Status::io_error;
  LOG_ERROR("Failed to open device, error: %d", fd);
  send_self(sm::failure, nullptr);
  return -1;
}

void ReplAddTargetRequest::init_new_transfer(io::off off, io::len len, uint64_t first_node, bool flush) {
  TQ_ASSERT(next_req_ == nullptr);
  auto* t = new TxferExtentRequest(fs_ds_, fs_dev_, *this, state_version(), clone_id_, off, len,
                                   uint32_t(first_node), flush, ts_);
  // Set before the memory is asked for, so the piece is in place whenever reservation_done
  // arrives. The memory is booked in the piece but the event goes to this request.
  next_req_ = t;
  fs_ds_.resync_pool().acquire(uint64_t(len.to_long()), t->resync_reserve(), *this, sm::reservation_done,
                               sched::repl_add, sched::queue_parameters{dest_id_, 1});
}

void ReplAddTargetRequest::start_new_transfer() {
  TQ_ASSERT(next_req_ != nullptr);
  next_req_->send_start_event(sm::create, nullptr);
  // Makes room for the next init_new_transfer, which asserts that no piece is pending.
  next_req_ = nullptr;
}

}  // namespace repl::target
