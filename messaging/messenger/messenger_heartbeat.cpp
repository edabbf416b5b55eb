// Heartbeats, keep-alive and unresponsive peers. While requests to a peer
// are outstanding, the messenger thread's 100 ms tick sends it a heartbeat
// every second it stays silent; half of the allowed unanswered heartbeats
// warn the control plane, all of them ask it (on every tick) to mark the
// node down. A heartbeat reply lists the requests the peer still serves:
// one of ours that went out before the heartbeat, is at least one keep-alive
// scan old and is not listed was lost, and is retried from its copy or
// failed with -116.
//
// Time comes in as `now` on the ticking paths so that tests can drive them
// with a clock of their own; the paths that only restart a peer's interval
// read the steady clock.
#include <algorithm>
#include <string>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/request_bodies.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_messenger_tp.h"

namespace {

int32_t seq_diff(net::sequence a, net::sequence b) { return static_cast<int32_t>(a.val_ - b.val_); }

}  // namespace

void Messenger::stop_heartbeat() { stopped_.store(true, std::memory_order_relaxed); }
void Messenger::resume_heartbeat() { stopped_.store(false, std::memory_order_relaxed); }

// ---------------------------------------------------------------- the tick

void Messenger::check_keep_alive(clock::time_point now) {
  assert_owner();
  if (!tick_allowed()) return;
  if (now - last_keep_alive_check_ < keep_alive_period_) return;
  last_keep_alive_check_ = now;
  // Marked at the first scan that sees it; from the next one on its peer
  // owes a keep-alive heartbeat at every scan.
  for (auto& e : outstanding_) {
    if (e.value.need_keep_alive_) {
      peers_[e.key.node].need_keep_alive_ = true;
    } else {
      e.value.need_keep_alive_ = true;
    }
  }
}

void Messenger::heartbeat_peers(clock::time_point now) {
  assert_owner();
  if (!tick_allowed()) return;
  size_t kept = 0;
  for (size_t i = 0; i < active_peers_.size(); ++i) {
    const net::node_id node(active_peers_[i]);
    Peer& peer = peers_[node];
    if (peer.dead_) {
      abort_client_messages(node);
      continue;
    }
    // Replies held for want of a response link go out as soon as it is
    // open: a request served while the links were still being opened at
    // start-up must not wait for the node's next up event.
    if (!peer.deferred_responses_.empty() && peer.rsp_sock_) {
      std::vector<rpc> held = std::move(peer.deferred_responses_);
      peer.deferred_responses_.clear();
      for (rpc& r : held) peer.send_response(r, peer.rsp_sock_);
    }
    if (cluster_) peer.maybe_send_heartbeat(*cluster_, now);
    if (kept != i) active_peers_[kept] = active_peers_[i];
    ++kept;
  }
  if (kept != active_peers_.size()) active_peers_.resize(kept);
}

void Peer::maybe_send_heartbeat(ClusterInterface& cluster, clock::time_point now) {
  if (num_request_out_ == 0) return;
  if (now < heartbeat_at_ && !need_keep_alive_) return;
  if (need_keep_alive_) LOG_DEBUG("send keep alive to %d", int(peer_identity_.val_));
  need_keep_alive_ = false;
  const int64_t n = heartbeats_sent_;
  const int64_t m = max_heartbeats_missed.load(std::memory_order_relaxed);
  if (n < m) {
    if (n == m / 2) {
      LOG_WARN("node %u has not responded to heartbeats sent: %ld", peer_identity_.val_, long(n));
      print_stats();
      cluster.node_down_notify(peer_identity_, tq::NodeDownNotificationType::warning);
    }
    send_heartbeat(now);
    return;
  }
  // Repeated on every tick (heartbeat_at_ stays) until the peer answers,
  // its requests end or its node goes down.
  LOG_WARN("Marking node %u down, heartbeats sent: %ld", peer_identity_.val_, long(n));
  print_stats();
  cluster.node_down_notify(peer_identity_, tq::NodeDownNotificationType::mark_down);
}

void Peer::send_heartbeat() { send_heartbeat(clock::now()); }

void Peer::send_heartbeat(clock::time_point now) {
  rpc msg;
  msg.make_request<net::heartbeat_req>(send_seq_, recv_seq_);
  msg.add_rpc_header(net::sequence(0), 0);
  stats_[MsgId::heartbeat].requests_sent_ += 1;
  stats_[MsgId::heartbeat].bytes_sent_ += sizeof(net::heartbeat_req);
  send_on(req_sock_, msg, "send_heartbeat");
  heartbeats_sent_ += 1;
  heartbeat_at_ = now + heartbeat_interval;
  tracepoint(tq_messenger, server_msg, "send_heartbeat", identity_, peer_identity_, send_seq_, recv_seq_);
}

void Peer::print_stats() const {
  LOG_INFO("Node: %u outstanding reqs: %d, rcv: %u, ack: %u", peer_identity_.val_, num_request_out_, recv_seq_.val_,
           ack_seq_.val_);
}

void Peer::heartbeat_received() {
  heartbeats_sent_ = 0;
  heartbeat_at_ = clock::now() + heartbeat_interval;
}

void Peer::reset_heartbeat_time() { heartbeat_at_ = clock::now() + heartbeat_interval; }

// ---------------------------------------------------------------- heartbeat requests in

void Messenger::process_heartbeat_request(rpc::uptr msg, zmq::zmq_id id, const rpc_header& header) {
  assert_owner();
  const net::node_id from = msg->peer_id();
  if (msg->size() < sizeof(net::heartbeat_req) || msg->contig_size() < sizeof(net::heartbeat_req)) {
    LOG_WARN("%s: heartbeat of %zu bytes from %d dropped", "process_heartbeat_request", msg->size(),
             int(from.val_));
    return;
  }
  const net::heartbeat_req hb = wire::load<net::heartbeat_req>(msg->data());
  tracepoint(tq_messenger, server_msg, "heartbeat_recv", from, identity_, hb.send_seq_, hb.recv_seq_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  rpc reply;
  net::sequence recv = hb.recv_seq_;
  if (from != net::node_id::none() && from.val_ < peers_.size()) {
    Peer& peer = peers_[from];
    peer.stats_[MsgId::heartbeat].requests_received_ += 1;
    peer.stats_[MsgId::heartbeat].bytes_received_ += sizeof(net::heartbeat_req);
    recv = peer.recv_seq_;
    auto& in_progress = peer.outstanding_requests_;
    reply.make_request_size<net::heartbeat_resp>(net::heartbeat_resp::size(in_progress.size()));
    net::heartbeat_resp::write(reply.data(), hb.send_seq_, recv, start_version_, in_progress.begin(),
                               in_progress.end());
  } else {
    const net::sequence* none = nullptr;
    reply.make_request_size<net::heartbeat_resp>(net::heartbeat_resp::size(0));
    net::heartbeat_resp::write(reply.data(), hb.send_seq_, recv, start_version_, none, none);
  }
  reply.add_rsp_header(header.seq_, header.credits_);
  reply.set_msg_id(id);
  tracepoint(tq_messenger, server_msg, "heartbeat_reply", from, identity_, hb.send_seq_, recv);
  forward_response(reply);
}

// ---------------------------------------------------------------- heartbeat replies in

void Messenger::process_heartbeat_response(zmq::zmq_id, rpc::uptr msg, const rpc_header&) {
  assert_owner();
  const net::node_id node = msg->peer_id();
  if (node == net::node_id::none() || node.val_ >= peers_.size() || node == identity_) {
    LOG_WARN("%s: heartbeat reply from unknown node %u dropped", "process_heartbeat_response", node.val_);
    return;
  }
  Peer& peer = peers_[node];
  const size_t size = msg->size();
  const size_t contig = std::min(msg->contig_size(), size);
  if (contig >= 12) {
    tracepoint(tq_messenger, server_msg, "heartbeat_resp", node, identity_,
               wire::load<net::sequence>(wire::at(msg->data(), 4)), wire::load<net::sequence>(wire::at(msg->data(), 8)));
  }
  // Any heartbeat reply is a sign of life, valid or not.
  peer.heartbeat_received();
  // A shorter reply (an older peer's form) lists nothing to check against.
  if (size < net::heartbeat_resp::size(0) || contig < net::heartbeat_resp::size(0)) {
    LOG_DEBUG("%s: heartbeat reply of %zu bytes from %d carries no list", "process_heartbeat_response", size,
              int(node.val_));
    return;
  }
  const net::heartbeat_resp r = wire::load<net::heartbeat_resp>(msg->data());
  // A peer that started at a version this node does not know yet may hold
  // requests from before it learnt them; its list is not used.
  if (r.start_version_ > version_.load(std::memory_order_relaxed)) return;
  const uint64_t n = r.num_outstanding_;
  if (size != net::heartbeat_resp::size(n) || contig < size) {
    LOG_WARN("invalid heartbeat response from %d", int(node.val_));
    return;
  }

  // Requests that went out before the heartbeat on the same link and are at
  // least one scan old: the peer has answered or still holds each of them.
  // Ordered by their distance from the acknowledged point, which is the
  // order they were sent in even across the wrap of the numbers.
  const net::sequence base = peer.ack_seq_;
  auto key = [base](net::sequence s) { return uint32_t(s.val_ - base.val_); };
  std::vector<net::sequence> candidates;
  for (auto& e : outstanding_)
    if (e.key.node == node && e.value.need_keep_alive_ && seq_diff(e.key.seq, r.send_seq_) < 0)
      candidates.push_back(e.key.seq);
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end(),
            [&](net::sequence a, net::sequence b) { return key(a) < key(b); });
  // The peer's list is walked once, never copied: its length is the
  // sender's to choose.
  std::vector<bool> listed(candidates.size(), false);
  for (uint64_t i = 0; i < n; ++i) {
    const net::sequence s = net::heartbeat_resp::outstanding(msg->data(), uint32_t(i));
    auto it = std::lower_bound(candidates.begin(), candidates.end(), s,
                               [&](net::sequence a, net::sequence b) { return key(a) < key(b); });
    if (it != candidates.end() && *it == s) listed[size_t(it - candidates.begin())] = true;
  }
  std::vector<net::sequence> missing;
  std::string text;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (listed[i]) continue;
    missing.push_back(candidates[i]);
    text += std::to_string(candidates[i].val_);
    text += ' ';
  }
  if (missing.empty()) return;
  LOG_INFO("missing requests on peer %d, retrying: %s", int(node.val_), text.c_str());
  for (net::sequence s : missing) {
    auto it = outstanding_.find(net::node_seq{node, s});
    TQ_ASSERT(it != outstanding_.end());
    abort_retry_message(it->value, s);
    outstanding_.erase(it);
  }
}
