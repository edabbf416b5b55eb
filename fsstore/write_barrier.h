// WriteBarrier and SwitchLogData: machines that work on a write-log device
// through its target barrier. WriteBarrier quiesces the device: it waits
// until every request that entered the barrier before it has ended, holding
// back flushes that arrive meanwhile, then lets them go (started when a
// node of the volume goes down). SwitchLogData is a WriteBarrier that, once
// quiet, also waits until every transaction id already pushed to the
// fsync-done accumulator is in the log, then changes the device's log_data
// mode and lets the held flushes go.
//
// Both run on workers as engine machines, one action at a time; each holds
// one device reference for its life. Start with send_start_event(create).
// A switch whose accumulator reports the log shut down (`failure`) ends
// without changing the mode.
#pragma once

#include "fsstore/fs_device.h"
#include "runtime/sm.h"
#include "target/target_barrier.h"

namespace repl::target {

class WriteBarrier : public StateMachine {
 public:
  enum State : uint32_t {
    quiesce_wait = sm::begin_user_states,  // earlier requests still running; flushes held back
    flush_syncs,                           // SwitchLogData: the fsync-done records on their way
    num_states = flush_syncs,
  };

  explicit WriteBarrier(tq::intrusive_ptr<DeviceInterface> dev);
  ~WriteBarrier() override;

  DeviceInterface& dev() const { return *dev_; }
  // The barrier block is held (between quiesce and finish).
  bool holds_block() const { return bool(qb_); }

  // Actions.
  void quiesce(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

  static sm::TransitionTable& table();

 protected:
  WriteBarrier(sm::TransitionTable& table, tq::intrusive_ptr<DeviceInterface> dev);
  void release_block();

 private:
  tq::intrusive_ptr<DeviceInterface> dev_;
  Barrier::AcquiredInstance qb_;
};

class SwitchLogData final : public WriteBarrier {
 public:
  // `automatic`: started by the replica's flushes or their end rather than
  // by the volume's state, which wins when it asks for logged data meanwhile.
  SwitchLogData(tq::intrusive_ptr<DeviceInterface> dev, bool log_data, bool automatic = false);

  Device& dev() const { return static_cast<Device&>(WriteBarrier::dev()); }
  bool log_data() const { return log_data_; }

  // Actions.
  void flush_syncs(sm::Event e, void* data);
  void finish(sm::Event e, void* data);
  void log_shut_down(sm::Event e, void* data);

  static sm::TransitionTable& table();

 private:
  const bool log_data_;
  const bool automatic_;
};

}  // namespace repl::target
