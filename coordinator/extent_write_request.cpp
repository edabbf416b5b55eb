#include "coordinator/extent_write_request.h"

#include <limits>

#include "coordinator/data_store.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace grpc {

namespace {

constexpr uint64_t page = 4096;

// The piece's data release drops its reference on the completion record
// (the std::function keeps the reference until it runs or goes).
std::function<void()> release_ref(const tq::intrusive_ptr<write_buf>& buf) {
  return [b = buf]() mutable { b.reset(); };
}

}  // namespace

void intrusive_ptr_add_ref(write_buf* b) noexcept { b->refs_.add(); }

void intrusive_ptr_release(write_buf* b) noexcept {
  if (!b->refs_.drop()) return;
  b->ds_.cluster().block_state_op_complete(b->req_id_, b->status_);
  delete b;
}

// ---- the write -----------------------------------------------------------------------

WriteRequest::WriteRequest(gc::ptr<repl::coordinator::Device>& device, io::range range, void* buf,
                           cdb::op_id req_id)
    : ::WriteRequest(*device->ds(), device, range, req::flags(), req::no_kernel_id, nullptr, ::WriteRequest::table()),
      buf_(new write_buf(ds_, req_id), tq::ref_action::clone) {
  const io::range blocks = range.align(io::len(page));
  const size_t n = size_t(blocks.len().to_ulong() / page);
  iov_in_.reserve(n);
  for (size_t i = 0; i < n; ++i) iov_in_.push_back(iovec{static_cast<uint8_t*>(buf) + i * page, page});
  release_func_ = release_ref(buf_);
}

::WriteReplRequest* WriteRequest::make_child_request(repl::coordinator::DataStore& ds,
                                                   gc::ptr<repl::coordinator::Device>& device, io::range range,
                                                   io::len data_offset, req::flags flags, req::kernel_id kernel_id,
                                                   LinkedRequest* aggregate, StateMachine* parent,
                                                   const sm::TransitionTable& tt) {
  return new grpc::WriteReplRequest(ds, device, range, data_offset, flags, kernel_id, aggregate, parent, tt, buf_);
}

void WriteRequest::pieces_made() {
  // Each piece points at its own blocks of the caller's buffer.
  for (size_t i = 0; i < num_pieces(); ++i) {
    ::WriteReplRequest& p = piece(i);
    const size_t first = size_t((p.offset() - whole_.start()).to_ulong() / page);
    p.set_data(io::data_desc(iov_in_.data() + first, p.iovcnt()), true);
  }
}

void WriteRequest::read(sm::Event, void*) { send_self(sm::success, nullptr); }

void WriteRequest::reply_to_caller() {
  tracepoint(tq_request, wr_reply, this, aggr_status_);
  buf_->status_ = aggr_status_;
  buf_.reset();
}

// ---- its further pieces ---------------------------------------------------------------

WriteReplRequest::WriteReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                   io::range range, io::len data_offset, req::flags flags, req::kernel_id kernel_id,
                                   LinkedRequest* aggregate, StateMachine* parent, const sm::TransitionTable& tt,
                                   const tq::intrusive_ptr<write_buf>& buf)
    : ::WriteReplRequest(ds, device, range, data_offset, flags, kernel_id, aggregate, parent, tt) {
  release_func_ = release_ref(buf);
}

void WriteReplRequest::read(sm::Event, void*) { send_self(sm::success, nullptr); }

}  // namespace grpc

namespace repl::coordinator {

namespace {
constexpr uint64_t page = 4096;
}  // namespace

void start_extent_write(DataStore& ds, Device* dev, io::range range, void* buf, cdb::op_id op) {
  if (dev == nullptr) {
    ds.cluster().block_state_op_complete(op, tq::Status::no_entry);
    return;
  }
  // The caller's buffer is read in whole blocks: a length that is not one
  // would send bytes from past its end.
  const uint64_t len = range.len().to_ulong();
  if (buf == nullptr || len == 0 || len % page != 0 ||
      !WriteRequest::pieces_fit(*dev->state(), range.start(), range.len())) {
    LOG_ERROR("dev %ld: extent write of %ld bytes at %lu refused\n", long(dev->id()), long(range.len().to_long()),
              static_cast<unsigned long>(range.start().to_ulong()));
    ds.cluster().block_state_op_complete(op, tq::Status::invalid_value);
    return;
  }
  gc::ptr<Device> d(dev);
  auto* w = new grpc::WriteRequest(d, range, buf, op);
  w->run();
}

}  // namespace repl::coordinator
