/*
 * Restores a volume as an event-driven request. run() checks the volume against one reading of the
 * data store's state and posts create or resync_failure; the transition table takes it from there.
 * Create asks for one credit per distinct node, the last grant triggers the send to all of them,
 * and the last reply triggers finish. A refusal goes from the start state to the same finish, so
 * the operation id is answered either way. The first bad result stays in status_, which must be
 * set before the event that leads to finish.
 */
#include "repair/restore_request.h"

#include <algorithm>
#include <cinttypes>

#include "control/engine/node_transport.h"
#include "messaging/body_check.h"
#include "messaging/pool_status.h"
#include "messaging/request_bodies.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

namespace {

using R = repl::coordinator::RestoreRequest;

// num_states is the number of the highest state, not a count, which is why the arrays here have
// num_states + 1 entries. The names must follow the same order as the states.
enum : uint32_t { reserve_restore = sm::begin_user_states, send_restore, num_states = send_restore };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"RestoreRequest::invalid", "RestoreRequest::start", "RestoreRequest::end",
                                           "RestoreRequest::reserve_restore", "RestoreRequest::send_restore"};
uint16_t watch[num_states + 1] = {};
TransitionTable the_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::RestoreRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc finish = action(&R::finish);
  build_cells(the_table, {
                             {start, create, reserve_restore, action(&R::make_reservations)},
                             {start, resync_failure, end, finish},
                             {start, storage_full, end, finish},
                             {reserve_restore, success, reserve_restore, action(&R::reservation_success), true},
                             {reserve_restore, reservation_done, send_restore, action(&R::send_restore)},
                             {send_restore, receive_reply, send_restore, action(&R::receive_reply), true},
                             {send_restore, done, end, finish},
                         });
  // Once started, the request swallows these events: a node_down in send_restore neither fails the
  // restore nor shortens the wait, which goes on until each message has been answered.
  for (uint32_t s : {uint32_t(reserve_restore), uint32_t(send_restore), uint32_t(end)})
    for (sm::Event e : {cancel_local, cancel_remote, node_down, resync_failure, rset_flush, storage_full, version_change})
      build_cells(the_table, {{s, e, s, null, true}});
  build_cells(the_table, {{end, resync_retry, end, null, true}, {end, resync_success, end, null, true}});
  return register_table("RestoreRequest", the_table);
}
const bool registered = build();

}  // namespace

namespace repl::coordinator {

RestoreRequest::RestoreRequest(std::shared_ptr<DataStore> ds, dm::dev_id restore_dev, dm::dev_id snap_dev,
                               cdb::op_id op_id)
    : Request(table(), *ds, req::no_kernel_id, nullptr),
      ds_ptr_(std::move(ds)),
      op_id_(op_id),
      restore_dev_(restore_dev),
      snap_dev_(snap_dev) {}

RestoreRequest::~RestoreRequest() = default;

sm::TransitionTable& RestoreRequest::table() {
  (void)registered;
  return the_table;
}

// The checks share one reading of the state, and dev_state_ keeps its block state for the later
// actions, so the nodes asked are the nodes checked here even if the volume changes meanwhile.
void RestoreRequest::run() {
  const repl::DeviceState views = ds_.device_state(restore_dev_);
  dev_state_ = views.block_state_;
  if (!dev_state_) {
    status_ = tq::Status::no_device;
    LOG_ERROR("restore of volume %" PRIu64 " from %" PRIu64 ": no such volume", restore_dev_, snap_dev_);
    send_start_event(sm::resync_failure, nullptr);
    return;
  }
  if (dev_state_->repl_sets.empty()) {
    // Nobody to ask: nothing would ever answer.
    status_ = tq::Status::invalid_value;
    LOG_ERROR("restore of volume %" PRIu64 " from %" PRIu64 ": the volume has no replication set", restore_dev_,
              snap_dev_);
    send_start_event(sm::resync_failure, nullptr);
    return;
  }
  for (const cdb::repl_set& set : dev_state_->repl_sets) {
    for (size_t i = 0; i < set.nodes.size(); ++i) {
      const net::node_id node(set.nodes.at(i));
      const bool node_up = views.node_states_ && node.val_ < views.node_states_->size() &&
                           (*views.node_states_)[node.val_] == NodeState::up;
      // pool_ids runs parallel to nodes: entry i is node i's pool for this set. A missing pool map
      // or a pool_ids list that is too short gives null, which counts as not up.
      const pool_status* pool =
          views.pool_states_ && i < set.pool_ids.size() ? find_pool_state(*views.pool_states_, node, set.pool_ids[i])
                                                        : nullptr;
      if (!node_up || !pool || pool->state_ != PoolState::up) {
        status_ = tq::Status::needs_retry;
        LOG_ERROR("restore of volume %" PRIu64 " from %" PRIu64 ": node %u or its pool is not up", restore_dev_,
                  snap_dev_, unsigned(node.val_));
        send_start_event(sm::resync_failure, nullptr);
        return;
      }
    }
  }
  send_start_event(sm::create, nullptr);
}

void RestoreRequest::make_reservations(sm::Event, void*) {
  std::vector<uint32_t> nodes;
  for (const cdb::repl_set& set : dev_state_->repl_sets)
    for (net::node_id16 n : set.nodes) nodes.push_back(n.val_);
  // A node in several sets was collected several times, and std::unique drops only neighbouring
  // repeats, hence the sort. Sets {1,2,3} and {3,4,5} leave 1 to 5: five credits, five messages.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  need_reservations_ = uint32_t(nodes.size());
  for (uint32_t n : nodes) {
    req::node_reservation& res = send_reservations_.emplace_back(net::node_id(n));
    ds_.transport().acquire_reservation(net::node_id(n), 1, res, *this, sched::repl_add, sched::queue_parameters{0, 1},
                                        sm::success);
  }
}

// Runs once per granted credit. With five nodes the fifth grant brings the count to 0, so nothing
// is sent until the credits of all nodes are held.
void RestoreRequest::reservation_success(sm::Event, void*) {
  TQ_ASSERT(need_reservations_ > 0);
  if (--need_reservations_ == 0) send_self(sm::reservation_done, nullptr);
}

// The body's form is chosen once for all nodes, not per node. The version sent is that of the
// block state read in run().
void RestoreRequest::send_restore(sm::Event, void*) {
  rpc msg;
  if (ds_.capability_enabled(cdb::Capability::resume_repl_add))
    msg.make_request<net::clone_req>(MsgId::clone_restore, dev_state_->version, restore_dev_, snap_dev_, false,
                                     net::Timestamp{});
  else
    msg.make_request<net::v2::clone_req>(MsgId::clone_restore, dev_state_->version, restore_dev_, snap_dev_, false);
  ds_.transport().for_each_send_sm(send_reservations_.begin(), send_reservations_.end(), msg, *this);
}

// Owns the reply. One that fails validation becomes io_error but still counts as received;
// otherwise the two totals would never meet and the restore would not end.
void RestoreRequest::receive_reply(sm::Event, void* m) {
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  const tq::Status valid = net::validate_response(MsgId::clone_restore, *answer);
  const tq::Status st = valid.is_ok() ? answer->status() : tq::Status(tq::Status::io_error);
  if (status_.is_ok()) status_ = st;
  if (messages_received() == messages_sent()) send_self(sm::done, nullptr);
}

// Also reached straight from the start state, where dev_state_ may be null and the reservation
// list is empty, so it must depend on neither.
void RestoreRequest::finish(sm::Event, void*) {
  for (req::node_reservation& res : send_reservations_)
    if (res.reserved() > 0) ds_.transport().release_reservation(res.node_, res);
  send_reservations_.clear();
  if (!status_.is_ok())
    LOG_ERROR("restore of volume %" PRIu64 " from %" PRIu64 " failed: %d", restore_dev_, snap_dev_, status_.value());
  ds_.cluster().block_state_op_complete(op_id_, status_);
  complete();
}

}  // namespace repl::coordinator

namespace repair {

namespace {
// Nothing here keeps the pointer: after run() the request lives on through its events and ends
// itself with complete() in finish.
void make_restore(repl::coordinator::DataStore& ds, dm::dev_id dev, dm::dev_id snap, cdb::op_id op_id) {
  auto* r = new repl::coordinator::RestoreRequest(ds.shared_from_this(), dev, snap, op_id);
  r->run();
}
}  // namespace

// Starts from the factories already installed and replaces only restore, so the other entries
// survive.
void install_restore() {
  repl::coordinator::DataStore::repair_factories f = repl::coordinator::DataStore::repair_factories_installed();
  f.restore = &make_restore;
  repl::coordinator::DataStore::set_repair_factories(f);
}

}  // namespace repair
