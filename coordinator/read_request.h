// ReadRequest: one client read of a volume attached here (a kernel record,
// an extent read of the control plane, another node's read, or the
// partial block of a write). It is the replicated read of its first piece
// and cuts the rest of the range at stripe boundaries into at most two
// more pieces, reserves read memory for all of them, takes their locks at
// once and, when every piece has ended, answers its origin once with the
// data (pointing into the answers, never copied for the kernel) or a
// status.
//
// The pieces run on different workers and share only the atomic lock
// counter; everything else is the aggregate's own. Ranges that cannot be
// cut into at most three pieces of at most 258 blocks are refused by
// fits() before any machine is made (-22 at the callers).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <functional>

#include "coordinator/device.h"
#include "coordinator/read_repl_request.h"
#include "coordinator/tqd_proto.h"
#include "runtime/prealloc_vector.h"
#include "runtime/reservation.h"

class ReadRequest : public ReadReplRequest {
 public:
  using pieces = repl::coordinator::Device::range_children;

  // Whether [start, start + len) cuts into at most three pieces of at most
  // max_blocks blocks each.
  static bool fits(const repl::coordinator::DeviceState& s, io::off start, io::len len);

  // The kernel form: offset, size, id and flags of a TQD_READ record.
  ReadRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, const tqd::rdwr_in& rec);
  // The general form; `lock_required` false only for a write's partial
  // block, which the write already holds locked.
  ReadRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, io::range range,
              req::kernel_id kernel_id, req::flags flags, bool lock_required, StateMachine* parent,
              const sm::TransitionTable& tt = ReadRequest::table());
  ~ReadRequest() override;

  static sm::TransitionTable& table();

  void run() override;

  // Called by each piece as it asks for its lock; the last takes all.
  void acquire_locks();
  // Answers the origin once (the kernel form through the driver channel).
  virtual void reply();

  // ---- the result: valid from the reply until the request is released
  io::range whole_range() const { return whole_; }
  size_t num_pieces() const { return reqs_.size(); }
  ReadReplRequest& piece(size_t i) const { return static_cast<ReadReplRequest&>(*reqs_.at(i)); }
  uint64_t memory_reserved() const { return reserv_.reserved(); }
  // The data of the whole range (status 0 only), one cursor over it.
  iovec_iter data() const;

  // Actions.
  void reserve_memory(sm::Event e, void* data);
  void run_children(sm::Event e, void* data);
  void destroy_children(sm::Event e, void* data);
  void restart_in_prepare(sm::Event e, void* data);
  void child_finished(sm::Event e, void* data);
  void child_finished_ensure_quorum(sm::Event e, void* data);
  void wait_children(sm::Event e, void* data);
  void read_finish(sm::Event e, void* data);

 protected:
  void make_children();
  void count_finished();
  tq::Status determine_status() const;

  io::range whole_;
  prealloc_vector<iovec, 16> iov_storage_;
  rm::reservation reserv_;
  bool brlock_required_ = true;
  bool children_started_ = false;
  bool did_reply_ = false;
  uint8_t children_finished_ = 0;
  std::atomic<uint32_t> child_barriers_acquired_{0};
  pieces reqs_;
};

// A read whose data goes to a caller's buffer: on success the bytes of the
// range are copied to `buf`; then `done` runs once with the status, on the
// worker that ends the read. Used for reads that do not answer the kernel
// (the control plane's extents, other nodes' read messages).
class BufferReadRequest : public ReadRequest {
 public:
  using done_fn = std::function<void(tq::Status)>;
  BufferReadRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, io::range range,
                    void* buf, done_fn done);
  void reply() override;

 private:
  void* buf_;
  done_fn done_fn_;
};

namespace repl::coordinator {
// Starts the read of an extent into the caller's buffer; the control
// plane hears of it once (block_state_op_complete). A range that does not
// fit the read path is answered -22 at once.
void start_extent_read(DataStore& ds, Device& dev, io::range range, void* buf, cdb::op_id op);
}  // namespace repl::coordinator
