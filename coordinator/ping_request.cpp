/*
 * Pings one node and hands the result to the cluster as the end of the operation op_id_. run()
 * either refuses the node at once or starts the chain of credit, message and answer, each step
 * woken by an event from the one before. Both ways lead to finish(), which reports the status_ set
 * earlier.
 */
#include "coordinator/ping_request.h"

#include "control/engine/node_transport.h"
#include "coordinator/sm_registry.h"
#include "messaging/body_check.h"
#include "messaging/rpc.h"
#include "messaging/rpc_header.h"
#include "runtime/dprintf.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

// num_states is the number of the last state, not a count, so arrays indexed by state have
// num_states + 1 entries, with invalid in slot 0.
enum : uint32_t { make_reservation = sm::begin_user_states, send_request, num_states = send_request };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"PingRequest::invalid", "PingRequest::start", "PingRequest::end",
                                           "PingRequest::make_reservation", "PingRequest::send_request"};
uint16_t watch[num_states + 1] = {};
TransitionTable ping_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::PingRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc finish = action(&PingRequest::finish);
  build_cells(ping_table, {
                              // start: run picked create or failure (unknown node)
                              {start, create, make_reservation, action(&PingRequest::make_reservation)},
                              {start, failure, end, finish},
                              // make_reservation: one credit toward the node
                              {make_reservation, success, send_request, action(&PingRequest::send_request)},
                              // send_request: the transport always delivers one answer
                              {send_request, receive_reply, send_request, action(&PingRequest::process_response)},
                              {send_request, success, end, finish},
                              // end: released; broadcasts may still arrive
                              {end, resync_failure, end, null, true},
                              {end, resync_retry, end, null, true},
                              {end, resync_success, end, null, true},
                              {end, version_change, end, null, true},
                          });
  for (uint32_t s : {uint32_t(make_reservation), uint32_t(send_request), uint32_t(end)})
    build_cells(ping_table, {{s, cancel_local, s, null, true}, {s, cancel_remote, s, null, true}});
  return register_table("PingRequest", ping_table);
}
// Must stay below the table and its arrays: dynamic initialization within a file runs in order of
// definition, and build() fills that table.
const bool registered = build();

}  // namespace

sm::TransitionTable& PingRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;  // the rest of the list comes with it
  return ping_table;
}

PingRequest::PingRequest(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster,
                         net::node_id node, cdb::op_id op_id)
    : Request(table(), req::no_kernel_id, nullptr),
      messenger_(std::move(transport)),
      cluster_(std::move(cluster)),
      node_(node),
      op_id_(op_id) {}

PingRequest::~PingRequest() = default;

void PingRequest::run() {
  // The tests below depend on their order: a null table first, then the range, then the entry
  // itself. With three entries, node 2 is looked up and node 3 is refused without indexing.
  const node_state_ref states = messenger_->node_states();
  // Only a node the transport does not know, or one not present, is
  // refused; a node that is down is still pinged (and answered -112).
  if (!states || node_.val_ >= states->size() || (*states)[node_.val_] == NodeState::not_present) {
    // Set before the event, because failure goes straight to finish(), which reads it. No credit
    // was asked for on this path, so none is released.
    status_ = tq::Status::no_entry;
    run_start_event(sm::failure, nullptr);
    return;
  }
  run_start_event(sm::create, nullptr);
}

// The grant arrives as success, the same event process_response() later sends for the finished
// exchange; the current state tells the two apart.
void PingRequest::make_reservation(sm::Event, void*) {
  messenger_->acquire_reservation(node_, 1, res_, *this, sched::user_io, sched::queue_parameters{0, 1}, sm::success);
}

void PingRequest::send_request(sm::Event, void*) {
  rpc msg;
  msg.make_request<msg_hdr>(MsgId::ping, messenger_->version());
  messenger_->send_to_node_sm(res_, node_, msg, *this);
}

void PingRequest::process_response(sm::Event, void* m) {
  // Takes ownership of the message, so it is freed on return.
  rpc::uptr reply(static_cast<rpc*>(m));
  count_message_received();
  // A reply that is not a ping's answer counts as the node's I/O error.
  const tq::Status valid = net::validate_response(MsgId::ping, *reply);
  status_ = valid.is_ok() ? reply->status() : tq::Status(tq::Status::io_error);
  // The credit is returned here and not in finish(), which also serves the refused path, where
  // none is held.
  messenger_->release_reservation(node_, res_);
  send_self(sm::success, nullptr);
}

void PingRequest::finish(sm::Event, void*) {
  // Reported before complete() ends the machine, since its members are still needed for the call.
  cluster_->block_state_op_complete(op_id_, status_);
  complete();
}
