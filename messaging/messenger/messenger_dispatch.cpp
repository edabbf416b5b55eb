// Incoming dispatch, handlers and responses: placeholder bodies until the
// dispatch is built (received messages are dropped meanwhile).
#include "messaging/messenger/messenger.h"
#include "runtime/tq_assert.h"

void Messenger::register_handler(MsgId id, const Handler& h) {
  TQ_ASSERT(id < MsgId::max);
  handlers_[id] = h;
}

void Messenger::send_response(rpc&, const void*, zmq::zmq_id) { TQ_ASSERT(!"not built yet"); }
void Messenger::server_process_msg(rpc::uptr) { TQ_ASSERT(!"not built yet"); }

rpc Messenger::make_reply_msg(int status) {
  rpc r;
  r.make_request<net::response_header>(net::response_header{tq::Status(status)});
  return r;
}

sched::parameters Messenger::null_classify(const rpc&) {
  return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0);
}

std::vector<net_stat> Messenger::get_net_stats() const { return {}; }

void Messenger::process_incoming_msg(rpc::uptr) {}
void Messenger::process_incoming_msg_ref(rpc::uptr) {}
void Messenger::schedule_request(rpc::uptr, const msg_hdr&) { TQ_ASSERT(!"not built yet"); }
void Messenger::process_resume_requests() { req_state_ = ReqState::allow; }
void Messenger::send_down_response(const rpc&) { TQ_ASSERT(!"not built yet"); }
void Messenger::forward_response(rpc&) { TQ_ASSERT(!"not built yet"); }
void Messenger::send_response_local(rpc&, const netreq_hdr&) { TQ_ASSERT(!"not built yet"); }
void Messenger::send_response_remote(rpc&, const rpc_header&, zmq::zmq_id) { TQ_ASSERT(!"not built yet"); }

void Peer::send_or_defer_response(rpc&) { TQ_ASSERT(!"not built yet"); }
void Peer::send_response(rpc&, zmq::socket_base_t*) { TQ_ASSERT(!"not built yet"); }
