/*
 * Drives one proposal through a three-state machine. run() sends create, which enters
 * update_cdb_state and has update_cdb() build the shortened record and hand it to the device. The
 * machine then waits there until cdb_update_success, cdb_update_failed or cancel_local moves it to
 * end. Those three paths meet in finish(); the failure and cancel actions set status_ first,
 * because finish() sets none itself.
 */
#include "coordinator/remove_node_request.h"

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "runtime/tq_assert.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

// The one state beyond the built-in ones is also the last, so num_states equals it and the arrays
// take num_states + 1 entries. A further state must raise num_states and add its name in the same
// position.
enum : uint32_t { update_cdb_state = sm::begin_user_states, num_states = update_cdb_state };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"RemoveNode::invalid", "RemoveNode::start", "RemoveNode::end",
                                           "RemoveNode::update_cdb"};
uint16_t watch[num_states + 1] = {};
TransitionTable remove_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::RemoveNode};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(remove_table, {
                                {start, create, update_cdb_state, action(&RemoveNodeRequest::update_cdb), false, true},
                                {update_cdb_state, cdb_update_success, end, action(&RemoveNodeRequest::finish), false,
                                 true},
                                {update_cdb_state, cdb_update_failed, end,
                                 action(&RemoveNodeRequest::cdb_update_failed), false, true},
                                {update_cdb_state, cancel_local, end, action(&RemoveNodeRequest::cancelled), false,
                                 true},
                                {update_cdb_state, cancel_remote, update_cdb_state, null, true, true},
                            });
  // Once the machine is in end there is nothing left to cancel or update, so these events are
  // absorbed and the state stays put.
  for (Event e : {cancel_local, cancel_remote, resync_failure, resync_retry, resync_success, version_change})
    build_cells(remove_table, {{end, e, end, null, true, true}});
  return register_table("RemoveNode", remove_table);
}
// Initialising this constant is what fills and registers the table; table() mentions it just to
// keep it referenced.
const bool registered = build();

}  // namespace

namespace dm {

void remove_from_list(node_list& list, net::node_id node) {
  const int pos = list.find(node);
  if (pos < 0) return;
  node_list out;
  // With nodes 4, 7, 9 and 7 removed, pos is 1: 4 keeps slot 0 and 9 moves from slot 2 to 1. Empty
  // slots are not copied.
  for (int i = 0; i < node_list::max_nodes; ++i) {
    if (i == pos) continue;
    if (!list.slot_empty(i)) out.set(i < pos ? i : i - 1, net::node_id(list.at(i)));
  }
  list = out;
}

}  // namespace dm

sm::TransitionTable& RemoveNodeRequest::table() {
  (void)registered;
  // Through the registry: this also links in the rest of the named list.
  return repl::coordinator::registered_table(sm::type_id::RemoveNode);
}

// The base is initialised before rset_, so its arguments still read the pointer before it is moved
// from.
RemoveNodeRequest::RemoveNodeRequest(rset_instance_ref rset)
    : LinkedRequest(table(), *rset->parent()->dev().ds(), req::no_kernel_id, rset->parent()), rset_(std::move(rset)) {}

RemoveNodeRequest::~RemoveNodeRequest() = default;

void RemoveNodeRequest::run() { send_start_event(sm::create, nullptr); }

cdb::repl_set RemoveNodeRequest::record_without(const ReplicationSetInstance& i, net::node_id r) {
  cdb::repl_set record = i.cdb_state();
  record.remove_node(r);
  // Pools are realigned after the list has lost the node, from the instance's unshortened nodes
  // and pools.
  dm::set_pool_ids(i.nodes(), record.nodes, i.pool_ids(), record.pool_ids);
  dm::remove_from_list(record.new_rset_nodes, r);
  dm::set_pool_ids(i.new_rset_nodes(), record.new_rset_nodes, i.new_rset_pool_ids(), record.new_rset_pool_ids);
  dm::remove_from_list(record.remove_nodes, r);
  return record;
}

void RemoveNodeRequest::update_cdb(sm::Event, void*) {
  const ReplicationSetInstance& i = *rset_;
  ReplicationSet& set = *i.parent();
  TQ_ASSERT(rset_->mounted_on() == rset_->parent()->dev().ds()->identity());
  // The dereference of begin() below relies on this.
  TQ_ASSERT(!rset_->remove_nodes().empty());
  const net::node_id remove_node(*i.remove_nodes().begin());
  TQ_ASSERT(!rset_->curr_nodes().has(remove_node, rset_->nodes()) &&
            !rset_->next_nodes().has(remove_node, rset_->nodes()));
  const cdb::repl_set record = record_without(i, remove_node);
  tq::intrusive_ptr<repl::coordinator::Device> dev(set.dev_ptr(), tq::ref_action::clone);
  dev->update_cdb(i.version(), set.remove_node_token(), record);
}

void RemoveNodeRequest::cdb_update_failed(sm::Event e, void* data) {
  status_ = tq::Status::stale;
  finish(e, data);
}

void RemoveNodeRequest::cancelled(sm::Event e, void* data) {
  // The set drains: the proposal may still be applied, but its answer is
  // not waited for (the cluster's record is what the volume's next
  // coordinator reads).
  status_ = tq::Status::shutdown;
  finish(e, data);
}

void RemoveNodeRequest::finish(sm::Event, void*) { complete(); }
