#include "coordinator/rset.h"

#include "coordinator/device.h"
#include "coordinator/device_state.h"
#include "coordinator/sm_registry.h"

// The set's own table arrives with its transitions; until then the slot's
// placeholder carries the name.
sm::TransitionTable& ReplicationSet::table() { return repl::coordinator::registered_table(sm::type_id::RSet); }

ReplicationSet::ReplicationSet(tq::intrusive_ptr<repl::coordinator::Device> device,
                               const repl::coordinator::DeviceState& state, const cdb::repl_set& record)
    : StateMachine(table()), repl_set_id_(record.id), dev_id_(state.block_state().dev_id), dev_(std::move(device)) {
  // The first instance: the record's current nodes are also its next nodes.
  tq::intrusive_ptr<ReplicationSet> self(this, tq::ref_action::clone);
  rset_instance_ref first(
      new ReplicationSetInstance(std::move(self), state, record, record.curr_nodes.unpack(record.nodes), {}),
      tq::ref_action::adopt);
  curr_instance_.store(std::move(first));
}

tq::intrusive_ptr<ReplicationSet> ReplicationSet::make(tq::intrusive_ptr<repl::coordinator::Device> device,
                                                       const repl::coordinator::DeviceState& state,
                                                       const cdb::repl_set& record) {
  auto* s = new ReplicationSet(std::move(device), state, record);
  return tq::intrusive_ptr<ReplicationSet>(s, tq::ref_action::clone);
}

bool ReplicationSet::match_filter(const sm::Filter& f) const {
  // A set answers the form that reaches every set, never one naming a set.
  return f.type == sm::Filter::any || (f.type == sm::Filter::replication_set && f.ptr == nullptr);
}

rset_instance_ref ReplicationSet::get_instance() const {
  std::lock_guard g(lock_);
  return curr_instance_.load();
}

void ReplicationSet::set_instance(rset_instance_ref instance) {
  std::lock_guard g(lock_);
  set_instance_locked(std::move(instance));
}

void ReplicationSet::set_instance_locked(rset_instance_ref instance) {
  TQ_ASSERT(!instance->nodes().empty());
  if (const ReplicationSetInstance* curr = curr_instance_.get()) {
    const cdb::version curr_version = curr->version(), new_version = instance->version();
    TQ_ASSERT(curr_version <= new_version);
  }
  curr_instance_.store(std::move(instance));
}

int wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm, sm::Event event) {
  ReplicationSet& set = *instance.parent();
  const dm::node_subset w = instance.write_nodes();
  for (auto it = w.index_begin(); it != w.index_end(); ++it)
    set.send_barriers[*it].wait(sm, event, instance.nodes().at(*it).val_);
  return w.count();
}

int exit_wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm) {
  ReplicationSet& set = *instance.parent();
  const dm::node_subset w = instance.write_nodes();
  int n = 0;
  for (auto it = w.index_begin(); it != w.index_end(); ++it)
    if (set.send_barriers[*it].exit_wait(sm)) ++n;
  return n;
}
