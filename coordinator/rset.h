// ReplicationSet: the machine of one replication set of a volume on the node
// of its coordinator device. It owns the set's barriers and publishes the
// set's membership (ReplicationSetInstance) through an RCU pointer.
//
// This is the part every request relies on: creation from the cluster
// record, the published instance, the barriers and the send-barrier waits.
// The set's own transitions (resync, replica add, node removal, membership
// updates) run on the table registered as "RSet" and grow with those
// features. Readers on any thread take the instance without a lock
// (get_instance_ptr, RCU) or counted under lock_ (get_instance); only the
// set's machine publishes. Broken invariants end the process.
#pragma once

#include <array>

#include "coordinator/rset_instance.h"
#include "runtime/barrier.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/sm.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"

namespace repl::coordinator {
class Device;
class DeviceState;
}  // namespace repl::coordinator

class ReplicationSet : public StateMachine {
 public:
  static sm::TransitionTable& table();

  // A new set with its first instance built from the record, whose current
  // nodes are also its next nodes; returns a counted reference (the machine
  // keeps its own as well).
  static tq::intrusive_ptr<ReplicationSet> make(tq::intrusive_ptr<repl::coordinator::Device> device,
                                                const repl::coordinator::DeviceState& state,
                                                const cdb::repl_set& record);

  bool match_filter(const sm::Filter& f) const override;

  // Counted reference to the published instance (under lock_).
  rset_instance_ref get_instance() const;
  // Uncounted; valid until the caller's next RCU quiescent state.
  const ReplicationSetInstance* get_instance_ptr() const { return curr_instance_.get(); }
  // Publishes a new instance: it has nodes and its version is not below
  // the published one.
  void set_instance(rset_instance_ref instance);

  dm::rset_id repl_set_id() const { return repl_set_id_; }
  dm::dev_id dev_id() const { return dev_id_; }
  repl::coordinator::Device& dev() const { return *dev_; }
  repl::coordinator::Device* dev_ptr() const { return dev_.get(); }

  friend void intrusive_ptr_add_ref(ReplicationSet* p) noexcept { p->add_ref(); }
  friend void intrusive_ptr_release(ReplicationSet* p) noexcept { p->release(); }

  // Barriers of the set; shared by the requests that run on it.
  exclusive_barrier_per_thread modify_barrier_;
  barrier_per_thread write_barrier_;
  // One per node slot of the instance: replicated writes enter the slot of
  // each node they send to and leave when that node has answered.
  std::array<barrier_per_thread, dm::max_repl_nodes> send_barriers;

 private:
  ReplicationSet(tq::intrusive_ptr<repl::coordinator::Device> device, const repl::coordinator::DeviceState& state,
                 const cdb::repl_set& record);
  void set_instance_locked(rset_instance_ref instance);

  // Fixed after construction.
  const dm::rset_id repl_set_id_;
  const dm::dev_id dev_id_;
  const tq::intrusive_ptr<repl::coordinator::Device> dev_;
  // Replaced under lock_; read without it by RCU readers.
  tq::rcu::intrusive_ptr<const ReplicationSetInstance> curr_instance_;
  mutable tq::mutex lock_;
};

// Waits, for every slot of the instance's write nodes (lowest first), on that
// slot's send barrier of the instance's set, with the slot's node id as the
// tag; each barrier sends `event` once every write that entered it before
// has left. Returns the number of waits.
int wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm, sm::Event event);
// Withdraws those waits; returns how many were withdrawn.
int exit_wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm);
