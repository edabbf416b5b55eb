// Incoming dispatch: every received message passes process_incoming_msg on
// the owner. Replies go to the outstanding table, heartbeats and cancels are
// served here, every other request is admitted into the request scheduler
// (or held, or refused) and answered later through send_response, which
// takes the reply back over the network or, for a request this node sent
// to itself, straight to the waiting machine.
//
// Peer input never reaches an assertion: a request or reply that cannot be
// read is dropped with a log line, a request for an unknown id is answered
// -22 and one without a handler -95.
#include <algorithm>

#include "messaging/messenger/messenger.h"
#include "messaging/body_check.h"
#include "messaging/msg_id.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/req_sched.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"
#include "trace/tq_messenger_tp.h"

namespace {

// The first body word: a request's MsgId, a reply's status (1 marks a
// heartbeat reply). Callers have checked that four bytes are there.
uint32_t first_word(const rpc& msg) { return wire::load<uint32_t>(msg.data()); }

bool has_first_word(const rpc& msg) { return msg.contig_size() >= sizeof(uint32_t); }

bool is_heartbeat_reply(const rpc& msg) {
  return has_first_word(msg) && first_word(msg) == uint32_t(MsgId::heartbeat);
}

}  // namespace

void Messenger::register_handler(MsgId id, const Handler& h) {
  TQ_ASSERT(id < MsgId::max);
  const Handler& old = handlers_[id];
  if (old.run) {
    // The tests' request handler (the only one that checks its own bodies,
    // registered only when TQD_TEST_MSG_ID names the id) keeps its id.
    if (old.own_check && !h.own_check) {
      LOG_WARN("%s: message id %u (%s) is served by the tests' request handler; the node's handler is not registered",
               "register_handler", unsigned(id), msg_id_name(id));
      return;
    }
    LOG_WARN("%s: message id %u (%s) registered twice: the second handler replaces the first", "register_handler",
             unsigned(id), msg_id_name(id));
  }
  handlers_[id] = h;
}

rpc Messenger::make_reply_msg(int status) {
  rpc r;
  r.make_request<net::response_header>(net::response_header{tq::Status(status)});
  return r;
}

sched::parameters Messenger::null_classify(const rpc&) {
  return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0);
}

// ---------------------------------------------------------------- incoming

void Messenger::process_incoming_msg_ref(rpc::uptr msg) {
  assert_owner();
  if (shutdown_.load(std::memory_order_relaxed)) return;
  if (!msg->parse(rpc::source::remote).is_ok()) return;  // logged by parse
  process_incoming_msg(std::move(msg));
}

void Messenger::process_incoming_msg(rpc::uptr msg) {
  assert_owner();
  if (!admit_incoming(*msg)) return;
  const rpc_header h = wire::load<rpc_header>(msg->header());
  const zmq::zmq_id id = msg->msg_id();
  switch (h.direction_) {
    case rpc_header::req: {
      if (!has_first_word(*msg)) {
        LOG_WARN("%s: request of %zu bytes without a message id dropped", "process_incoming_msg", msg->size());
        return;
      }
      const uint32_t raw = first_word(*msg);
      if (raw == uint32_t(MsgId::heartbeat)) {
        process_heartbeat_request(std::move(msg), id, h);
        return;
      }
      if (raw == uint32_t(MsgId::cancel)) {
        process_cancel_request(std::move(msg));
        return;
      }
      const net::node_id node = msg->peer_id();
      if (node != net::node_id::none() && node.val_ < peers_.size()) {
        LOG_DEBUG("%s:%d req from %d mid %d seq %u credits %d", "process_incoming_msg", int(identity_.val_),
                  int(node.val_), int(raw), h.seq_.val_, int(h.credits_));
        Peer& peer = peers_[node];
        if (!peer.request_arrived(h.seq_, h.credits_)) {
          LOG_WARN("%s: request %u from node %u is already in progress; duplicate dropped", "process_incoming_msg",
                   h.seq_.val_, node.val_);
          return;
        }
        if (raw < uint32_t(MsgId::max)) {
          peer.stats_[MsgId(raw)].requests_received_ += 1;
          peer.stats_[MsgId(raw)].bytes_received_ += msg->size();
        }
      }
      tracepoint(tq_messenger, receive_req, identity_, net::node_id(uint32_t(id >> 16) & 0xffff), MsgId(raw), h.seq_);
      switch (req_state_.load(std::memory_order_relaxed)) {
        case ReqState::allow: schedule_request(std::move(msg), msg_hdr(MsgId(raw), 0)); break;
        case ReqState::delay: deferred_reqs_.push_back(std::move(msg)); break;
        case ReqState::abort:
          if (!shutdown_.load(std::memory_order_relaxed)) send_down_response(*msg);
          break;
      }
      return;
    }
    case rpc_header::rsp:
      if (is_heartbeat_reply(*msg)) {
        process_heartbeat_response(id, std::move(msg), h);
      } else {
        process_response_message(std::move(msg));
      }
      return;
    default:
      LOG_WARN("%s: message with direction %u dropped", "process_incoming_msg", h.direction_);
      return;
  }
}

bool Peer::request_arrived(net::sequence seq, uint32_t credits) {
  if (!outstanding_requests_.insert(seq).second) return false;
  recv_seq_ = net::sequence(seq.val_ + credits);
  if (credits_ >= credits) {
    credits_ -= credits;
  } else {
    // Served all the same (a fresh requester starts with more credits than
    // a small budget grants), but nothing is taken, so its reply gives
    // nothing back.
    LOG_DEBUG("%s: credits overflow from node %d\n", "process_incoming_msg", int(peer_identity_.val_));
    overdrawn_requests_.insert(seq);
  }
  return true;
}

void Messenger::schedule_request(rpc::uptr msg, const msg_hdr& hdr) {
  assert_owner();
  const uint32_t raw = uint32_t(hdr.msg_id_);
  if (raw >= uint32_t(MsgId::max)) {
    rpc reply = make_reply_msg(tq::Status::invalid_value);
    send_response(reply, msg->header(), msg->msg_id());
    return;
  }
  const MsgId id = MsgId(raw);
  const Handler& h = handlers_[id];
  if (!h.run) {
    LOG_WARN("%s: no handler for %s from node %d", "schedule_request", msg_id_name(id), int(msg->peer_id().val_));
    rpc reply = make_reply_msg(tq::Status::not_supported);
    send_response(reply, msg->header(), msg->msg_id());
    return;
  }
  // Every body a handler reads has passed the wire checks: a malformed one
  // is answered here and the handler never sees it.
  if (!h.own_check) {
    if (const tq::Status st = net::validate_request(*msg); !st.is_ok()) {
      LOG_WARN("%s: malformed %s from node %d refused", "schedule_request", msg_id_name(id), int(msg->peer_id().val_));
      rpc reply = make_reply_msg(st);
      send_response(reply, msg->header(), msg->msg_id());
      return;
    }
  }
  // Requests the handler takes on the receiving thread: served here,
  // without a hand-off.
  if (msg->size() <= h.serve_on_receiver_up_to) {
    h.run(std::move(msg));
    return;
  }
  const sched::parameters p = h.classify ? h.classify(*msg) : null_classify(*msg);
  req::RequestScheduler::instance().emplace(p, this, std::move(msg));
  StateMachine::engine_.pool().wake_up_workers(1);
}

void Messenger::server_process_msg(rpc::uptr msg) {
  if (req_state_.load(std::memory_order_relaxed) == ReqState::abort) {
    rpc reply = make_reply_msg(tq::Status::host_down);
    send_response(reply, msg->header(), msg->msg_id());
    return;
  }
  const uint32_t raw = has_first_word(*msg) ? first_word(*msg) : uint32_t(MsgId::max);
  if (raw >= uint32_t(MsgId::max) || !handlers_[MsgId(raw)].run) {
    rpc reply = make_reply_msg(raw >= uint32_t(MsgId::max) ? tq::Status::invalid_value : tq::Status::not_supported);
    send_response(reply, msg->header(), msg->msg_id());
    return;
  }
  handlers_[MsgId(raw)].run(std::move(msg));
}

void Messenger::process_resume_requests() {
  assert_owner();
  req_state_.store(ReqState::allow, std::memory_order_relaxed);
  std::vector<rpc::uptr> held = std::move(deferred_reqs_);
  deferred_reqs_.clear();
  for (rpc::uptr& m : held) {
    const MsgId id = MsgId(first_word(*m));
    schedule_request(std::move(m), msg_hdr(id, 0));
  }
}

// ---------------------------------------------------------------- responses

void Messenger::send_response(rpc& reply, const void* request_header, zmq::zmq_id request_id) {
  TQ_ASSERT(int(reply.status()) != int(MsgId::heartbeat));
  const uint32_t dir = wire::load<uint32_t>(request_header);
  // Only a request this node handed itself carries a local send header;
  // the id alone could be claimed by anyone on the network.
  const bool own_link = request_id == net::link_msg_id(net::link_type::req, net::node_id16(identity_));
  if (dir == rpc_header::net && own_link) {
    send_response_local(reply, wire::load<netreq_hdr>(request_header));
  } else if (dir == rpc_header::req) {
    send_response_remote(reply, wire::load<rpc_header>(request_header), request_id);
  } else {
    LOG_ERROR("%s: reply to a request with direction %u dropped", "send_response", dir);
    reply.clear();
  }
}

void Messenger::send_response_local(rpc& reply, const netreq_hdr& hdr) {
  reply.add_nethdr(hdr.msg_id_, net::node_id(hdr.peer_id_), hdr.from_);
  rpc::uptr copy = rpc::make_pooled();
  *copy = reply;
  reply.clear();
  if (hdr.from_) hdr.from_->send_event_sync(sm::receive_reply, copy.release());
}

void Messenger::send_response_remote(rpc& reply, const rpc_header& req_header, zmq::zmq_id id) {
  if (shutdown_.load(std::memory_order_relaxed)) {
    reply.clear();
    return;
  }
  reply.add_rsp_header(req_header.seq_, req_header.credits_);
  reply.set_msg_id(id);
  if (try_claim()) {
    forward_response(reply);
    release();
  } else {
    push_send_response(reply);
  }
}

void Messenger::forward_response(rpc& reply) {
  assert_owner();
  const zmq::zmq_id id = reply.msg_id();
  const net::node_id node = net::peer_of_msg_id(id);
  if (node == net::node_id::none()) {
    // No identity: the server socket routes it back by the id.
    zmq::zmsg_send(&reply, server_sock_, "forward_response");
    return;
  }
  if (node.val_ >= peers_.size()) {
    LOG_WARN("%s: reply to node %u dropped", "forward_response", node.val_);
    reply.clear();
    return;
  }
  Peer& peer = peers_[node];
  rpc_rsp_header h = wire::load<rpc_rsp_header>(reply.header());
  if (!is_heartbeat_reply(reply) && !peer.reply_leaving(h.hdr_.seq_, h.hdr_.credits_, credit_budget())) {
    LOG_WARN("%s: reply to node %u for sequence %u, which is not in progress, dropped", "forward_response",
             node.val_, h.hdr_.seq_.val_);
    reply.clear();
    return;
  }
  h.ack_seq_ = peer.recv_seq_;
  h.hdr_.credits_ = peer.credits_;
  wire::store(reply.header(), h);
  peer.send_or_defer_response(reply);
}

bool Peer::reply_leaving(net::sequence seq, uint32_t credits, uint32_t budget) {
  if (!outstanding_requests_.contains(seq)) return false;
  // Only what the request took comes back, and never past the budget.
  if (!overdrawn_requests_.erase(seq)) credits_ = std::min<uint64_t>(uint64_t(credits_) + credits, budget);
  return true;
}

void Messenger::send_down_response(const rpc& request) {
  assert_owner();
  rpc reply = make_reply_msg(tq::Status::host_down);
  const rpc_header h = wire::load<rpc_header>(request.header());
  reply.add_rsp_header(h.seq_, h.credits_);
  reply.set_msg_id(request.msg_id());
  forward_response(reply);
}

void Peer::send_or_defer_response(rpc& reply) {
  if (rsp_sock_) {
    send_response(reply, rsp_sock_);
  } else {
    deferred_responses_.push_back(std::move(reply));
  }
}

void Peer::send_response(rpc& reply, zmq::socket_base_t* link) {
  if (!is_heartbeat_reply(reply)) {
    const net::sequence seq = wire::load<rpc_header>(reply.header()).seq_;
    if (!outstanding_requests_.erase(seq)) {
      LOG_WARN("%s: reply to node %u for sequence %u, which is not in progress, dropped", "send_response",
               peer_identity_.val_, seq.val_);
      reply.clear();
      return;
    }
  }
  send_on(link, reply, "send_response");
}

// ---------------------------------------------------------------- statistics

std::vector<net_stat> Messenger::get_net_stats() const {
  const node_state_ref states = node_states();
  std::vector<net_stat> out;
  const size_t n = std::min(states ? states->size() : size_t(0), peers_.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The pool's counters are read under its own lock; the rest unlocked.
    Peer& p = const_cast<Peer&>(peers_[net::node_id(uint32_t(i))]);
    const rm::reservation_pool_stat s = p.pool().stats();
    out.push_back(net_stat{p.bytes_sent(), p.bytes_received(), s.waits, s.wake_ups});
  }
  return out;
}
