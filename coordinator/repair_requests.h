// Stand-ins for the repair requests a replication set starts (resync and
// replica add) where the repair library is not linked in (the daemon
// registers the real ones on the device, Device::set_resync_factory and
// Device::set_repl_add_factory; these are the doubles of the set's own
// tests), and ReplAddChild, what a set knows of its replica add. Each is a child
// machine of its set: it ends through Request::complete, which hands the set
// child_done with the request; the set reads status() and, for a resync,
// the instance it ran on.
//
// ResyncStandIn has two forms, picked at construction from the device:
// - holding (no script): stays pending and takes no barrier, so the set
//   stays in resync (writes go to current and next nodes, reads to every
//   current replica with read repair); it ends -108 when the set drains.
//   It never proposes current := next, which without copying data would make
//   a stale replica look clean. One WARN line per set says so.
// - scripted (tests): optionally proposes current := next under the set's
//   resync token and waits for the answer, optionally waits for release(),
//   then ends with the scripted status (-116 when the proposal failed).
// ReplAddStandIn ends at once with -95 and dont_retry() true.
// Machines run one event at a time on the engine's workers.
#pragma once

#include "coordinator/device.h"
#include "coordinator/request.h"
#include "runtime/gc.h"
#include "coordinator/rset_instance.h"

namespace sm::type_id {
// Outside the named list; picked clear of the ids above it.
inline constexpr uint32_t ResyncStandIn = 40;
inline constexpr uint32_t ReplAddStandIn = 41;
}  // namespace sm::type_id

class ResyncStandIn : public LinkedRequest {
 public:
  ResyncStandIn(repl::coordinator::DataStore& ds, tq::intrusive_ptr<repl::coordinator::Device>&& dev,
                rset_instance_ref&& rset, std::optional<repl::coordinator::resync_script> script);
  ~ResyncStandIn() override;

  // Takes the request's barriers (none for either stand-in) and sends it
  // `event`; the device holds its active-requests lock.
  void acquire_barriers(repl::coordinator::Device& dev, sm::Event event);
  void run() override;

  const ReplicationSetInstance& rset() const { return *rset_; }
  const rset_instance_ref& rset_ref() const { return rset_; }
  bool scripted() const { return script_.has_value(); }
  // A held scripted resync goes on to its end (any thread).
  void release() { send_event(sm::success, nullptr); }

  // Actions.
  void start(sm::Event e, void* data);
  void proposal_failed(sm::Event e, void* data);
  void proposal_done(sm::Event e, void* data);
  void cancelled(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  tq::intrusive_ptr<repl::coordinator::Device> dev_;
  rset_instance_ref rset_;
  const std::optional<repl::coordinator::resync_script> script_;
};

// A set's replica add: a child of the set bound to the instance it started
// on, which ends with child_done and tells whether the set may start
// another one at once (dont_retry). The machine's own thread writes
// dont_retry_; the set reads it once the child has ended.
class ReplAddChild : public ReplRequest {
 public:
  ReplAddChild(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
               gc::ptr<repl::coordinator::Device>&& dev, const ReplicationSetInstance& rset, StateMachine* parent)
      : ReplRequest(table, ds, dev, req::flags(), req::no_kernel_id, parent) {
    set_rset(&rset);
  }
  bool dont_retry() const { return dont_retry_; }

 protected:
  bool dont_retry_ = false;
};

class ReplAddStandIn : public ReplAddChild {
 public:
  ReplAddStandIn(repl::coordinator::DataStore& ds, tq::intrusive_ptr<repl::coordinator::Device>&& dev,
                 rset_instance_ref&& rset);
  ~ReplAddStandIn() override;

  void run() override;

  // Actions.
  void finish(sm::Event e, void* data);
};
