// Request: the base of every data-path request, between StateMachine and the
// coordinator's and target's requests: it answers a kernel request (by id)
// or a parent machine, keeps the request's status, and reports once.
//
// The actions of one machine never run concurrently, so the fields need no
// lock. A state or a request that outlives its watch or abort time is logged
// and ends the process.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/sm.h"
#include "runtime/status.h"

namespace req {
using kernel_id = uint64_t;
inline constexpr kernel_id no_kernel_id = ~kernel_id(0);
}  // namespace req

class Request : public StateMachine {
 public:
  // kernel_id: the driver record answered, no_kernel_id for none; parent:
  // the machine told child_done, null for a top-level request.
  Request(const sm::TransitionTable& table, req::kernel_id kernel_id, StateMachine* parent);
  virtual void run() = 0;

  // Top level: the request drops its own reference. Child: it marks itself
  // done and tells the parent (child_done, itself as data) synchronously.
  void complete();
  bool is_child() const { return parent_sm_ != nullptr; }
  // The machine told child_done; null for a top-level request.
  StateMachine* parent() const { return parent_sm_; }
  req::kernel_id kernel_id() const { return kernel_id_; }
  void set_waiter(StateMachine* sm) { parent_sm_ = sm; }
  tq::Status status() const { return status_; }
  bool done() const { return done_; }

  // A state or the whole request outlived its time: log and abort.
  void state_watch_timeout(sm::Event e, void* data);
  void sm_abort_timeout(sm::Event e, void* data);

 protected:
  const req::kernel_id kernel_id_;
  tq::Status status_;
  bool done_ = false;
  StateMachine* parent_sm_;
  std::chrono::steady_clock::time_point start_time_{};  // 0: not counted in the device statistics
};

namespace req {
// Drop one reference of the machine: the release functions handed to the
// messaging layer (hint) and to data owners (the request).
void release_zmq(void* data, void* hint);
void release(void* request);
}  // namespace req

