// repl::coordinator::WriteDoneHandler: the coordinator's machine for the
// targets' writeback-done (23) and flush-done (6) batches. The receiving
// side hands it each batch (receive_reply, the machine takes the message);
// it wakes the write requests the records name with its event
// (writeback_complete or flush_complete, the sender's node id as data) and
// answers the batch. A write that is idle runs its event on the handler's
// worker, inside the batch; one running elsewhere gets it queued.
//
// Runs on a worker like every machine, or, for a batch of a few records, on
// the thread that received it: a worker's wake-up would cost more than the
// batch. It touches no shared state but the machine registry. A batch is peer input: its walk is bounded by the body
// received, a short body is answered -22 and applied nowhere, and a record
// naming a machine that is gone or that does not take the event in its
// current state is skipped (the batch is still answered 0).
#pragma once

#include <memory>

#include "messaging/rpc.h"
#include "runtime/sm.h"
#include "runtime/status.h"

namespace repl::coordinator {

class DataStore;

class WriteDoneHandler : public StateMachine {
 public:
  // Started with `create`; stopped with `destroy`, after which it is freed
  // once a grace period has passed (a batch handed over meanwhile is still
  // answered).
  WriteDoneHandler(std::shared_ptr<DataStore> ds, sm::Event event);
  ~WriteDoneHandler() override;

  static sm::TransitionTable& table();
  sm::Event event() const { return event_; }

  // Applies one batch: wakes the machines its records name; returns the
  // status the batch is answered with.
  tq::Status apply(const rpc& msg);

  // Actions.
  void process_request(sm::Event e, void* msg);
  void refuse_late(sm::Event e, void* msg);
  void finish(sm::Event e, void* data);

  // Batches of at most this many records are applied on the receiving
  // thread when the handler is idle there (a durable single write's
  // notices); larger ones are a worker's.
  static constexpr size_t receiver_records = 16;

 protected:
  bool runs_on_receiver(sm::Event e, void* msg) const override;

 private:
  void answer(rpc::uptr msg, tq::Status status);

  // Fixed after construction.
  const sm::Event event_;
  const std::shared_ptr<DataStore> ds_;
};

}  // namespace repl::coordinator
