// The native volume store's replica-add transfer and its pieces. See
// vud_repl_add_request.h.
#include "vud/vud_repl_add_request.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore.h"
#include "vud/vud_device.h"

namespace repl::target::tqv {

namespace {

constexpr uint64_t bs = TW_BLOCK_SIZE;

bool pool_up(DataStoreInterface& ds, dm::pool_id pool) {
  std::lock_guard g(ds.lock());
  for (const pool_status& p : ds.my_pools())
    if (p.id_ == pool) return p.state_ == PoolState::up;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- the piece's buffer

// What the store holds of a piece: its blocks, their checksums and the
// three completions. Holds a reference on the piece until the store (and
// the piece) let it go.
class TxferExtentRequest::buffer final : public data_buf_interface {
 public:
  buffer(TxferExtentRequest& owner, io::range range) : data_buf_interface(range, net::Timestamp{}), owner_(owner) {
    owner.add_ref();  // dropped in dispose
  }
  io::data_desc get_data() override { return io::data_desc(owner_.iov_.data(), int(owner_.iov_.size())); }
  void write_done() override { owner_.written(seq()); }
  void fsync_done(bool cancelled) override { owner_.flushed(seq(), cancelled); }
  void stable() override { owner_.committed(seq()); }
  uint64_t sm_id() const noexcept override { return owner_.id(); }
  void dispose() override {
    TxferExtentRequest& o = owner_;
    data_buf_interface::dispose();
    o.release();
  }

 private:
  TxferExtentRequest& owner_;
};

// ---------------------------------------------------------------- the piece

TxferExtentRequest::TxferExtentRequest(DataStore& ds, tq::intrusive_ptr<Device> dev, ReplAddTargetRequest& parent,
                                       cdb::version version, dm::dev_id clone, io::off offset, io::len len,
                                       uint32_t first_node, bool flush, const net::Timestamp& ts)
    : TxferExtentRequestBase(base_table(), ds, tq::intrusive_ptr<DeviceInterface>(dev.get(), tq::ref_action::clone),
                             parent, version, clone, offset, len, first_node, flush, ts),
      vud_ds_(ds),
      vud_dev_(std::move(dev)) {}

void TxferExtentRequest::write_extent_data() {
  Device& d = *vud_dev_;
  const FileHandle fh = d.fh();
  const uint64_t off = offset_.to_ulong();
  const uint64_t len = uint64_t(len_.to_long());
  // The store ends the process for a write it cannot take: the piece must
  // lie within the volume, in one write.
  const char* why = nullptr;
  if (fh == invalid_fh)
    why = "the replica has no volume here";
  else if (len > vud_ds_.max_write_size())
    why = "larger than the store's largest write";
  else if (off > tw_vsize(fh) || len > tw_vsize(fh) - off)
    why = "past the end of the volume";
  if (why) {
    LOG_ERROR("repl-add of %" PRIu64 ": write at %" PRIu64 " for %" PRIu64 " refused: %s", d.id(), off, len, why);
    status_ = tq::Status::io_error;
    report(status_);
    send_self(sm::failure, nullptr);
    return;
  }
  // Straight from the answer's buffers when the store can take them as
  // they are (whole, aligned blocks); else one aligned copy.
  bool aligned = true;
  for (const iovec& v : iov_)
    aligned = aligned && reinterpret_cast<uintptr_t>(v.iov_base) % bs == 0 && v.iov_len % bs == 0;
  if (!aligned) {
    void* p = nullptr;
    TQ_ASSERT(posix_memalign(&p, bs, len) == 0);
    size_t at = 0;
    for (const iovec& v : iov_) {
      std::memcpy(static_cast<uint8_t*>(p) + at, v.iov_base, v.iov_len);
      at += v.iov_len;
    }
    std::lock_guard g(data_lock_);
    data_copy_.reset(static_cast<uint8_t*>(p));
    iov_.assign(1, iovec{p, len});
  }
  const uint32_t blocks = uint32_t(len / bs);
  TQ_ASSERT(checksums_.size() == blocks);
  buf_ = tq::intrusive_ptr<buffer>(new buffer(*this, io::range(offset_, len_)), tq::ref_action::adopt);
  buf_->chksum_ = std::make_unique<uint32_t[]>(blocks);
  std::memcpy(buf_->chksum_.get(), checksums_.data(), sizeof(uint32_t) * blocks);
  // The creator's hold is the only dependency: the data is complete.
  TQ_ASSERT(buf_->num_dependencies() == 1);
  (void)buf_->release_dependency();
  CallbackHandler::instance()->pending_writes_.fetch_add(1, std::memory_order_relaxed);
  (void)vud_ds_.write(fh, *buf_, buf_->chksum_.get(), 0, 0);
  // The store's writer lets writes below its threshold gather for up to
  // its interval (100 ms); the transfer waits for this one's written
  // report, so the writer takes it now.
  tw_writeNow(fh);
}

void TxferExtentRequest::release_write() { buf_.reset(); }

uint64_t TxferExtentRequest::reserved() const {
  std::lock_guard g(data_lock_);
  return resync_reserv_.reserved() + writeback_reserv_.reserved();
}

bool TxferExtentRequest::holds_data() const {
  std::lock_guard g(data_lock_);
  return read_reply_ != nullptr || data_copy_ != nullptr;
}

void TxferExtentRequest::written(uint64_t seq) {
  tracepoint(tq_request, vud_write_done, id(), seq);
  {
    // The data is on the device: the answer and its memory go back now,
    // before the write is durable.
    std::lock_guard g(data_lock_);
    read_reply_.reset();
    data_copy_.reset();
    if (writeback_reserv_.reserved()) ds_.writeback_pool().release(writeback_reserv_);
    if (resync_reserv_.reserved()) ds_.resync_pool().release(resync_reserv_);
  }
  if (!flush_) report(tq::Status::ok);
  completion_done();
}

void TxferExtentRequest::flushed(uint64_t seq, bool cancelled) {
  tracepoint(tq_request, vud_flush_done, id(), seq);
  CallbackHandler::instance()->pending_writes_.fetch_sub(1, std::memory_order_relaxed);
  if (cancelled) {
    LOG_ERROR("repl-add of %" PRIu64 ": write at %" PRIu64 " for %" PRId64 " never made durable", vud_dev_->id(),
              uint64_t(offset_.to_ulong()), int64_t(len_.to_long()));
    flush_status_.store(tq::Status::io_error, std::memory_order_relaxed);
    // A piece that already reported fails its transfer through the
    // transfer's own event.
    if (!flush_) repl_add_sm().send_event(sm::resync_failure, nullptr);
  }
  // The transfer waits for the barrier entry before it ends: everything
  // sent to it goes before.
  if (flush_) report(cancelled ? tq::Status(tq::Status::io_error) : tq::Status(tq::Status::ok));
  complete_barrier();
  completion_done();
}

void TxferExtentRequest::committed(uint64_t seq) { tracepoint(tq_request, vud_stable_done, id(), seq); }

void TxferExtentRequest::completion_done() {
  if (completions_left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const tq::Status st(flush_status_.load(std::memory_order_relaxed));
  send_event(st.is_ok() ? sm::success : sm::failure, nullptr);
}

// ---------------------------------------------------------------- the transfer

ReplAddTargetRequest::ReplAddTargetRequest(rpc::uptr msg, DataStore& ds, tq::intrusive_ptr<Device> dev,
                                           std::shared_ptr<const cdb::block_state> state, const params& p)
    : ReplAddTargetRequestBase(base_table(), ds,
                               tq::intrusive_ptr<DeviceInterface>(dev.get(), tq::ref_action::clone), std::move(state),
                               p, std::move(msg)),
      vud_ds_(ds),
      vud_dev_(std::move(dev)) {}

int ReplAddTargetRequest::open_volume() {
  Device& d = *vud_dev_;
  const dm::pool_id before = d.ds_pool_id();
  tq::Status st = tq::Status::ok;
  if (d.has_volume() && before != pool_id_) {
    // One volume per replica: a transfer into another pool would leave the
    // first one behind.
    LOG_ERROR("repl-add of %" PRIu64 ": the replica's volume is in pool %u, not %u", dest_id_, before.val_,
              pool_id_.val_);
    st = tq::Status::invalid_value;
  } else if (!pool_up(ds_, pool_id_)) {
    // The pool comes from the sender: only one that is up here may become
    // the device's (the store stops the process for a pool it has not
    // opened; the device checks that again).
    LOG_ERROR("repl-add of %" PRIu64 ": pool %u is not up on this node", dest_id_, pool_id_.val_);
    st = tq::Status::no_space;
  } else {
    d.set_ds_pool_id(pool_id_);
    if (vud_ds_.init_volume_for_repl_add(d) != 0) {
      st = tq::Status::io_error;
      if (!d.has_volume()) d.set_ds_pool_id(before);
    }
  }
  const uint64_t want = d.size().to_ulong();
  if (st.is_ok() && tw_vsize(d.fh()) < want) {
    // A volume made by an earlier transfer, or started from a snapshot, of
    // a smaller size: the pieces reach to the replica set's size.
    if (int rc = tw_vresize(d.fh(), want); rc != 0) st = tq::Status(-rc);
  }
  if (st.is_ok() && d.is_readonly()) {
    // The pieces write it; the add's end gives it its access mode.
    st = vud_ds_.modify(d.id(), false);
  }
  if (st.is_ok()) return 0;
  status_ = tq::Status::io_error;
  LOG_ERROR("Failed to open device, error: %lu", (unsigned long)d.id());
  send_self(sm::failure, nullptr);
  return 1;
}

tq::Status ReplAddTargetRequest::create_volume_from_snapshot(dm::pool_id pool, dm::dev_id volume,
                                                             dm::dev_id snapshot) {
  Device& d = *vud_dev_;
  if (pool != pool_id_ || (d.has_volume() && d.ds_pool_id() != pool)) {
    // A clone lives in its source's pool.
    LOG_INFO("repl-add of %" PRIu64 ": snapshot %" PRIu64 " is in pool %u, the transfer writes pool %u",
             uint64_t(volume), uint64_t(snapshot), pool.val_, pool_id_.val_);
    return tq::Status::invalid_value;
  }
  const tq::Status st = vud_ds_.migrate(pool, snapshot, volume);
  if (st.is_ok()) d.set_ds_pool_id(pool);
  return st;
}

void ReplAddTargetRequest::init_new_transfer(io::off off, io::len len, uint64_t first_node, bool flush) {
  TQ_ASSERT(next_req_ == nullptr);
  auto* t = new TxferExtentRequest(vud_ds_, vud_dev_, *this, state_version(), clone_id_, off, len,
                                   uint32_t(first_node), flush, ts_);
  next_req_ = t;
  vud_ds_.resync_pool().acquire(uint64_t(len.to_long()), t->resync_reserve(), *this, sm::reservation_done,
                                sched::repl_add, sched::queue_parameters{dest_id_, 1});
}

void ReplAddTargetRequest::start_new_transfer() {
  TQ_ASSERT(next_req_ != nullptr);
  next_req_->send_start_event(sm::create, nullptr);
  next_req_ = nullptr;
}

}  // namespace repl::target::tqv
