// grpc::WriteRequest: an extent write of the control plane. It runs the
// client write's road over the caller's buffer (one iovec per block into the
// control plane's shared-memory segment): no pages or log records of the
// write pool are taken, nothing is read from the kernel, and the result goes
// back to the control plane as one block_state_op_complete with the
// extent's request id, once the write has answered and every piece has let
// go of the caller's bytes (messages sent, readers served, cache left).
//
// Built and run on a worker by the data store; the pieces run on workers
// like any write. The completion record is counted atomically: the write
// holds one reference until it answers, and each piece one in its data
// release. Extents that the road cannot carry are refused by the data store
// before any request is made (-22, logged).
#pragma once

#include <sys/uio.h>

#include <vector>

#include "coordinator/write_request.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/refcnt.h"

namespace grpc {

// The completion of one extent write; the last reference reports it.
struct write_buf {
  write_buf(repl::coordinator::DataStore& ds, cdb::op_id req_id) : ds_(ds), req_id_(req_id) {}
  repl::coordinator::DataStore& ds_;
  const cdb::op_id req_id_;
  tq::Status status_;  // set when the write answers, before its reference goes
  tq::refcnt<uint32_t> refs_{0};
};
void intrusive_ptr_add_ref(write_buf* b) noexcept;
void intrusive_ptr_release(write_buf* b) noexcept;

class WriteRequest final : public ::WriteRequest {
 public:
  // `buf` holds the extent's bytes: the range's length, a whole number of
  // blocks (the data store checks it).
  WriteRequest(gc::ptr<repl::coordinator::Device>& device, io::range range, void* buf, cdb::op_id req_id);

  void read(sm::Event e, void* data) override;
  void log_bufs() override {}
  bool uses_write_log() const override { return false; }
  WriteReplRequest* make_child_request(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                       io::range range, io::len data_offset, req::flags flags,
                                       req::kernel_id kernel_id, LinkedRequest* aggregate, StateMachine* parent,
                                       const sm::TransitionTable& tt) override;
  void pieces_made() override;
  void reply_to_caller() override;

 private:
  std::vector<iovec> iov_in_;
  tq::intrusive_ptr<write_buf> buf_;
};

// A further piece of an extent write (the first is the write itself).
class WriteReplRequest final : public ::WriteReplRequest {
 public:
  WriteReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, io::range range,
                   io::len data_offset, req::flags flags, req::kernel_id kernel_id, LinkedRequest* aggregate,
                   StateMachine* parent, const sm::TransitionTable& tt, const tq::intrusive_ptr<write_buf>& buf);

  void read(sm::Event e, void* data) override;
  void log_bufs() override {}
  bool uses_write_log() const override { return false; }
};

}  // namespace grpc

namespace repl::coordinator {

// An extent write of the control plane on `dev` (a worker): checked, then
// run; every extent completes once through the cluster interface.
void start_extent_write(DataStore& ds, Device* dev, io::range range, void* buf, cdb::op_id op);

}  // namespace repl::coordinator
