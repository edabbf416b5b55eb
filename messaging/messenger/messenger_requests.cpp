// Requests out and responses in: credit reservations, the send path with
// sequence numbers and credits, the outstanding table, replies made up
// locally, cancellation. Placeholder bodies until the send path is built.
#include "messaging/messenger/messenger.h"
#include "runtime/tq_assert.h"

void Messenger::acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res, StateMachine& sm,
                                    sched::io_origin origin, sched::queue_parameters q, sm::Event event) {
  TQ_ASSERT(node.val_ < peers_.size());
  peers_[node].pool().acquire(credits, res, sm, event, origin, q);
}

bool Messenger::try_acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res) {
  TQ_ASSERT(node.val_ < peers_.size());
  return peers_[node].pool().try_acquire(credits, res);
}

void Messenger::release_reservation(net::node_id node, rm::reservation& res) {
  TQ_ASSERT(node.val_ < peers_.size());
  peers_[node].pool().release(res);
}

void Messenger::send_to_node_sm(rm::reservation&, net::node_id, rpc&, StateMachine&) { TQ_ASSERT(!"not built yet"); }
void Messenger::send_to_node_sm_remote(rpc&) { TQ_ASSERT(!"not built yet"); }
void Messenger::send_to_node_sm_local(rpc&) { TQ_ASSERT(!"not built yet"); }
void Messenger::cancel_requests(StateMachine&, const dm::node_list&) { TQ_ASSERT(!"not built yet"); }
void Messenger::reply_sm_message(const netreq_hdr&, rpc::uptr) { TQ_ASSERT(!"not built yet"); }
void Messenger::forward_request(rpc&) { TQ_ASSERT(!"not built yet"); }
void Messenger::forward_client_req(rpc&, Peer&) { TQ_ASSERT(!"not built yet"); }
void Messenger::process_response_message(rpc::uptr) {}
void Messenger::reply_message(OutstandingRequest&, rpc::uptr) { TQ_ASSERT(!"not built yet"); }
void Messenger::abort_message(OutstandingRequest&) { TQ_ASSERT(!"not built yet"); }
void Messenger::abort_peer_request(Peer&, rpc&) { TQ_ASSERT(!"not built yet"); }
void Messenger::abort_client_messages(net::node_id) {}
void Messenger::abort_all_messages() {}
void Messenger::abort_retry_message(OutstandingRequest&, net::sequence) { TQ_ASSERT(!"not built yet"); }
void Messenger::process_cancel_requests_event(StateMachine*) {}
void Messenger::process_cancel_request(rpc::uptr) {}

void Peer::send_request(rpc&) { TQ_ASSERT(!"not built yet"); }
void Peer::msg_received(MsgId, size_t) {}
void Peer::reset_pool() {}
void Peer::send_cancel(net::sequence) {}
void Peer::retransmit(gc::ptr<Messenger>&&, rpc::uptr&&) { TQ_ASSERT(!"not built yet"); }
void Peer::destroy_retransmit() {}
