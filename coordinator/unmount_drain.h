// UnmountDrain: ends a volume's I/O on this node for a control-plane
// operation (a move away, a finish-I/O command) until the unmount flush
// takes its place. It waits until no other machine of the device is alive,
// then tells the device (unmount_complete, which removes it from the data
// store unless the volume came back) and reports the operation's
// completion, 0, once.
//
// Started by the device under its lock (finish_io_locked); its actions run
// on workers; each look is a visit of the engine's scan, repeated every
// 10 ms on the process's timer wheel (at once when the wheel does not run). It belongs to its device for the
// data store's shut-down wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/engine/cluster_interface.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/sm.h"
#include "runtime/timer.h"

namespace repl::coordinator {

class Device;

class UnmountDrain : public StateMachine {
 public:
  UnmountDrain(tq::intrusive_ptr<Device> dev, ClusterInterface* cluster, cdb::op_id op_id);
  ~UnmountDrain() override;

  static sm::TransitionTable& table();
  // Starts the drain on a worker.
  void run();

  bool match_filter(const sm::Filter& f) const override;

  // Actions.
  void look(sm::Event e, void* data);
  void counted(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  // Fixed after construction.
  const tq::intrusive_ptr<Device> dev_;
  ClusterInterface* const cluster_;  // null for a device without a data store
  const cdb::op_id op_id_;
  // Armed by the machine's actions only; fires `retry`.
  tq::timer_list::timer timer_;
  // Written by the engine's scan between a look and its count.
  std::atomic<uint64_t> others_{0};
};

}  // namespace repl::coordinator
