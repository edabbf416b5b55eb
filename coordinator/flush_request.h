// Volume flushes: FlushRequest makes the writes a volume has acknowledged
// durable on its replicas before it answers (the kernel, a parent machine,
// or nobody); grpc::FlushRequest answers the control plane instead;
// UnmountFlushRequest ends the volume's I/O on this node (it flushes, then
// waits until no other machine of the device is alive, then reports the
// operation); FlushSystemRequest is the delayed-flush timer's flush of a
// volume. All are built on the heap and release themselves at the end.
//
// Their actions run on workers, one event of a machine at a time; the
// barrier set-up runs under the device's active-requests lock so that the
// flush takes its place in the volume's write order at one point. A failed,
// full or resync-failed set, or a device going away, ends a flush with -5.
#pragma once

#include <functional>

#include "coordinator/device_request.h"
#include "control/engine/cluster_interface.h"
#include "runtime/timer.h"

namespace repl::coordinator {
struct flush_runner;
}

// The status a flush hands its parent as the data of child_done.
inline void* flush_status_data(tq::Status s) { return reinterpret_cast<void*>(intptr_t(s.value())); }
inline tq::Status flush_status_of(void* data) { return tq::Status(int32_t(reinterpret_cast<intptr_t>(data))); }

class FlushRequest : public DeviceRequest {
 public:
  // flags: the kernel record's (plus delay_flush when the device folds the
  // flush into a later system flush); parent: told child_done with the
  // status (flush_status_of) instead of the kernel; wait_on_resync: a set
  // that needs a resync does not fail the flush at start. Takes the device
  // pointer over.
  FlushRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, req::flags flags,
               req::kernel_id kernel_id, StateMachine* parent, bool wait_on_resync,
               const sm::TransitionTable& tt = FlushRequest::table());
  ~FlushRequest() override;

  static sm::TransitionTable& table();
  void run() override;
  // Answers once, however many actions reach it.
  virtual void reply();

  bool did_reply() const { return did_reply_; }
  bool need_local_flush_reply() const { return need_local_flush_reply_; }
  bool waiting_write_barrier() const { return waiting_write_barrier_; }

  // Actions.
  void send_requests(sm::Event e, void* data);
  void send_barrier_acquired(sm::Event e, void* data);
  void send_flush_request(sm::Event e, void* node_reservation);
  void receive_reply(sm::Event e, void* msg);
  void flush_complete(sm::Event e, void* data);
  void flush_complete_wait_version(sm::Event e, void* data);
  void wait_flush_complete(sm::Event e, void* data);
  void io_error(sm::Event e, void* data);
  void restart(sm::Event e, void* data);
  void finish(sm::Event e, void* data);
  void io_error_then_finish(sm::Event e, void* data);
  void flush_complete_then_finish(sm::Event e, void* data);
  void sm_warn_timeout(sm::Event e, void* data);

  // The machine this flush answers (null: the kernel or nobody).
  StateMachine* parent_request() const { return parent_req_; }

 protected:
  // A target's good answer to a kernel flush is taken on the thread that
  // received it: counting it, and at the last one the driver's answer when
  // the write barrier is through, never wait. Other flushes (a parent's,
  // the control plane's, an unmount's) keep their answers on workers.
  bool runs_on_receiver(sm::Event e, void* msg) const override;
  void check_all_received();
  // The status the answer carries: the first failure of the flush, else
  // that of the device's write barrier.
  tq::Status final_status() const;
  // Ends the machine: withdraws a wait still queued, leaves the device.
  void end_machine();

  StateMachine* parent_req_;
  const bool wait_on_resync_;
  bool did_reply_ = false;
  bool wait_barrier_ = true;
  bool need_local_flush_reply_ = false;
  bool waiting_write_barrier_ = false;
  int send_barriers_waited_ = 0;
  // Kept apart from status_, which a restart clears: a failed write before
  // the flush is never forgotten.
  tq::Status barrier_status_;
};

namespace grpc {

// A control-plane flush of a volume; answers block_state_op_complete.
class FlushRequest : public ::FlushRequest {
 public:
  FlushRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, cdb::op_id req_id);
  void reply() override;

 private:
  const cdb::op_id req_id_;
};

}  // namespace grpc

// Ends a volume's I/O on this node for an unmount or a move away: flushes
// every set instance of the device, then looks every 10 ms (on the
// process's timer wheel, at once without one) until no other machine of
// the device is alive; then the device's unmount_complete, the operation's
// report (always 0) and the device's flush bookkeeping.
class UnmountFlushRequest : public ::FlushRequest {
 public:
  UnmountFlushRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                      cdb::op_id finish_io_op_id);
  ~UnmountFlushRequest() override;

  static sm::TransitionTable& table();
  // Queues the start: the device calls it under its locks.
  void run() override;

  // Actions.
  void start_flush(sm::Event e, void* data);
  void wait_active_requests(sm::Event e, void* data);
  void counted(sm::Event e, void* data);
  void io_error_then_wait(sm::Event e, void* data);
  void flush_complete_then_wait(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  const cdb::op_id finish_io_op_id_;
  tq::timer_list::timer timer_;
  std::atomic<uint64_t> others_{0};
};

// The delayed-flush timer's flush: one FlushRequest child (flush and fua,
// no kernel id, a set needing a resync fails it); cb_ gets its status.
class FlushSystemRequest : public DeviceRequest {
 public:
  FlushSystemRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                     std::function<void(tq::Status)> cb);
  ~FlushSystemRequest() override;

  static sm::TransitionTable& table();
  void run() override;

  // Actions.
  void make_local_request(sm::Event e, void* data);
  void child_done_then_finish(sm::Event e, void* status);

 private:
  std::function<void(tq::Status)> cb_;
};

namespace repl::coordinator {

// The machinery that runs the devices' flushes with the requests above
// (installed in Device::flush_runner_ when the data path starts).
flush_runner& request_flush_runner();

}  // namespace repl::coordinator
