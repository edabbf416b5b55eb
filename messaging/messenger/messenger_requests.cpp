// Requests out and responses in: credit reservations, the send path with
// sequence numbers and credits, the outstanding table and how replies are
// matched to it, replies made up locally (-112, -116), cancellation.
//
// Sequence numbers count credits: a request of c credits sent at s takes
// s .. s + c - 1. All arithmetic is modulo 2^32 and every window test is on
// the signed 32-bit difference, so the numbers wrap freely.
#include <algorithm>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/retransmit_sm.h"
#include "messaging/response_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_messenger_tp.h"

namespace {

int32_t seq_diff(net::sequence a, net::sequence b) { return static_cast<int32_t>(a.val_ - b.val_); }

net::sequence seq_add(net::sequence s, uint64_t n) { return net::sequence(static_cast<uint32_t>(s.val_ + n)); }

netreq_hdr local_header(const rpc& msg) { return wire::load<netreq_hdr>(msg.header()); }

// The MsgId a request body starts with (every body does, with or without
// the 16-byte msg_hdr).
MsgId body_msg_id(const rpc& msg) {
  TQ_ASSERT(msg.contig_size() >= sizeof(uint32_t));
  return wire::load<MsgId>(msg.data());
}

// Bodies that begin with a bare MsgId carry no cluster version: the word
// where msg_hdr keeps it holds other fields (flush_clnt's device id).
bool has_cluster_version(const rpc& msg) {
  const MsgId id = body_msg_id(msg);
  if (id == MsgId::heartbeat || id == MsgId::flush_clnt || id == MsgId::device_scan) return false;
  return msg.contig_size() >= sizeof(msg_hdr);
}

// Clamps an id for the statistics table (entry 32 stands for ids past it).
MsgId stat_id(uint32_t id) { return id < uint32_t(MsgId::max) ? MsgId(id) : MsgId::max; }

}  // namespace

// ---------------------------------------------------------------- reservations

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

uint64_t Messenger::free_credits(net::node_id node) const {
  if (node.val_ >= peers_.size()) return 0;
  Peer::credit_pool& p = const_cast<Peer&>(peers_[node]).pool();
  std::lock_guard g(p.lock());
  return p.available();
}

// ---------------------------------------------------------------- sending

void Messenger::send_to_node_sm(rm::reservation& res, net::node_id node, rpc& msg, StateMachine& sm) {
  TQ_ASSERT(node.val_ < peers_.size());
  const uint32_t credits = msg.credits();
  TQ_ASSERT(res.reserved() >= credits);
  sm.count_message_sent();
  const MsgId id = body_msg_id(msg);
  // The credits leave the caller's reservation here; they are spent when
  // the request gets its sequence numbers, or go back if it is never sent.
  msg.add_nethdr(id, node, credits, res, sm);
  tracepoint(tq_messenger, send_to_node_sm, sm.id(), id, identity_, node);
  if (node == identity_) {
    send_to_node_sm_local(msg);
  } else {
    send_to_node_sm_remote(msg);
  }
}

void Messenger::send_to_node_sm_local(rpc& msg) {
  // This node's own pool has no limit; its credits go straight back so that
  // its count stays exact.
  const netreq_hdr hdr = local_header(msg);
  if (hdr.reserv_) peers_[identity_].pool().release(hdr.reserv_);
  rpc::uptr copy = rpc::make_pooled();
  *copy = msg;
  // Looks like a request received on this node's own request link.
  copy->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(identity_)));
  // The caller keeps its message, without the local header, so that it can
  // address it again.
  msg.remove_headers();
  server_process_msg(std::move(copy));
}

void Messenger::send_to_node_sm_remote(rpc& msg) {
  if (try_claim()) {
    forward_request(msg);
    release();
  } else {
    push_send_request(msg);
  }
}

void Messenger::forward_request(rpc& msg) {
  assert_owner();
  const netreq_hdr hdr = local_header(msg);
  const net::node_id node(hdr.peer_id_);
  TQ_ASSERT(node.val_ < peers_.size());
  Peer& peer = peers_[node];
  if (shutdown_.load(std::memory_order_relaxed)) {
    abort_peer_request(peer, msg);
    return;
  }
  if (defer_outbound_reqs_) {
    tracepoint(tq_messenger, deferred_outbound_req, identity_, node);
    deferred_outbound_reqs_.push_back(std::move(msg));
    return;
  }
  if (has_cluster_version(msg)) {
    const cdb::version v = wire::load<msg_hdr>(msg.data()).cluster_version_;
    const cdb::version mine = version_.load(std::memory_order_relaxed);
    if (v != msg_hdr::any_version && v > mine) {
      tracepoint(tq_messenger, defer_version, identity_, mine, v);
      version_deferred_.emplace(v, std::move(msg));
      return;
    }
  }
  peer.stats_[stat_id(hdr.msg_id_)].requests_sent_ += 1;
  if (peer.dead_) {
    abort_peer_request(peer, msg);
  } else {
    forward_client_req(msg, peer);
  }
}

void Messenger::forward_client_req(rpc& msg, Peer& peer) {
  assert_owner();
  const netreq_hdr hdr = local_header(msg);
  const net::node_id node = peer.peer_identity_;
  const net::sequence xid = peer.send_seq_;
  // Every request takes at least one number, so that no two share a key.
  const uint32_t n = static_cast<uint32_t>(hdr.reserv_);
  TQ_ASSERT(n >= 1);
  peer.send_seq_ = seq_add(xid, n);
  tracepoint(tq_messenger, forward_client_req, hdr.from_ ? hdr.from_->id() : 0, identity_, node, uint32_t(hdr.msg_id_),
             xid);
  rpc::uptr copy;
  if (msg.needs_retransmit()) {
    copy = rpc::make_pooled();
    *copy = msg;
  }
  auto [it, inserted] = outstanding_.insert(
      net::node_seq{node, xid},
      OutstandingRequest(static_cast<uint8_t>(hdr.msg_id_), false, net::node_id16(node), n, hdr.from_, std::move(copy)));
  TQ_ASSERT(inserted);
  (void)it;
  msg.remove_headers();
  msg.add_rpc_header(xid, n);
  peer.send_request(msg);
}

void Peer::send_request(rpc& msg) {
  if (num_request_out_ == 0) heartbeat_at_ = clock::now() + heartbeat_interval;
  ++num_request_out_;
  const MsgId id = stat_id(wire::load<uint32_t>(msg.data()));
  stats_[id].bytes_sent_ += msg.size();
  send_on(req_sock_, msg, "send_request");
}

// ---------------------------------------------------------------- replies in

void Messenger::process_response_message(rpc::uptr msg) {
  assert_owner();
  const net::node_id node = msg->peer_id();
  // A reply names its node only through the link it came on: one without
  // identity, or one claiming no slot or this node itself, answers nothing
  // this node sent.
  if (node == net::node_id::none() || node.val_ >= peers_.size() || node == identity_) {
    LOG_WARN("%s: reply from unknown node %u dropped", "process_response_message", node.val_);
    return;
  }
  Peer& peer = peers_[node];
  const rpc_rsp_header h = wire::load<rpc_rsp_header>(msg->header());
  const net::sequence ack = h.ack_seq_;
  const int32_t d = seq_diff(ack, peer.ack_seq_);
  if (d >= 0 && seq_diff(peer.send_seq_, ack) >= 0) {
    LOG_DEBUG("%s: last ack %u snd %u receive ack %u credits %d in flight %d alloc %ld avail %ld",
              "process_response_message", peer.ack_seq_.val_, peer.send_seq_.val_, ack.val_, int(h.hdr_.credits_),
              seq_diff(peer.send_seq_, ack), long(peer.pool_.allocated()), long(peer.pool_.available()));
    peer.ack_seq_ = ack;
    peer.pool_.adjust(h.hdr_.credits_, peer.credits_acknowledged(ack, d));
  }
  auto it = outstanding_.find(net::node_seq{node, h.hdr_.seq_});
  if (it == outstanding_.end()) {
    tracepoint(tq_messenger, response_mismatch, node, h.hdr_.seq_);
    return;
  }
  reply_message(it->value, std::move(msg));
  outstanding_.erase(it);
}

void Messenger::reply_message(OutstandingRequest& entry, rpc::uptr msg) {
  assert_owner();
  const net::node_id node(entry.peer_id_);
  Peer& peer = peers_[node];
  const MsgId id = MsgId(entry.msg_id_);
  const size_t size = msg->size();
  // A reply must at least carry its status; a shorter one reaches the
  // waiting machine as an invalid answer.
  const bool malformed = msg->contig_size() < sizeof(net::response_header);
  if (malformed) {
    LOG_WARN("%s: reply of %zu bytes from node %u for %s: no status", "reply_message", size, node.val_,
             msg_id_name(id));
    *msg = make_reply_msg(tq::Status::invalid_value);
  } else {
    msg->remove_headers();
  }
  msg->add_nethdr(uint16_t(id), node, entry.from_);
  peer.msg_received(stat_id(entry.msg_id_), size);
  tracepoint(tq_messenger, receive_resp, identity_, entry, reinterpret_cast<netreq_hdr*>(msg->header()), msg.get());
  // A machine that takes the answer on this thread spares a worker's
  // wake-up; the entry's request keeps it alive until it has the reply.
  if (entry.from_) entry.from_->send_event_on_receiver(sm::receive_reply, msg.release());
}

void Peer::msg_received(MsgId id, size_t size) {
  TQ_ASSERT(num_request_out_ > 0);
  stats_[id].responses_received_ += 1;
  stats_[id].bytes_received_ += size;
  --num_request_out_;
  if (num_request_out_ > 0) {
    heartbeats_sent_ = 0;
    heartbeat_at_ = clock::now() + heartbeat_interval;
  }
}

void Messenger::reply_sm_message(const netreq_hdr& hdr, rpc::uptr msg) {
  if (msg->hdr_size() == 0) msg->add_nethdr(hdr.msg_id_, net::node_id(hdr.peer_id_), hdr.from_);
  if (hdr.from_) hdr.from_->send_event(sm::receive_reply, msg.release());
}

// ---------------------------------------------------------------- replies made up here

void Messenger::abort_message(OutstandingRequest& entry) {
  assert_owner();
  const net::node_id node(entry.peer_id_);
  TQ_ASSERT(node.val_ < peers_.size());
  Peer& peer = peers_[node];
  const MsgId sid = stat_id(entry.msg_id_);
  peer.stats_[sid].responses_received_ += 1;
  peer.stats_[sid].host_down_err_ += 1;
  rpc::uptr reply = rpc::make_pooled();
  *reply = make_reply_msg(tq::Status::host_down);
  reply->add_nethdr(entry.msg_id_, node, entry.from_);
  if (entry.from_) entry.from_->send_event(sm::receive_reply, reply.release());
}


void Messenger::abort_peer_request(Peer& peer, rpc& msg) {
  assert_owner();
  const netreq_hdr hdr = local_header(msg);
  if (hdr.reserv_) peer.pool_.release(hdr.reserv_);
  OutstandingRequest entry(static_cast<uint8_t>(hdr.msg_id_), false, hdr.peer_id_, hdr.credits_, hdr.from_, nullptr);
  msg.clear();
  abort_message(entry);
}

void Messenger::abort_client_messages(net::node_id node) {
  assert_owner();
  Peer& peer = peers_[node];
  peer.reset_pool();
  // Keys first: aborting never touches the table, but erasing while walking
  // an open-addressed table can revisit a shifted element.
  std::vector<net::sequence> seqs;
  for (auto& e : outstanding_)
    if (e.key.node == node) seqs.push_back(e.key.seq);
  for (net::sequence s : seqs) {
    auto it = outstanding_.find(net::node_seq{node, s});
    tracepoint(tq_messenger, abort_client_messages, identity_, node, s);
    abort_message(it->value);
    peer.request_lost();
    outstanding_.erase(it);
  }
}

void Messenger::abort_all_messages() {
  assert_owner();
  std::vector<net::node_seq> keys;
  keys.reserve(outstanding_.size());
  for (auto& e : outstanding_) keys.push_back(e.key);
  for (const net::node_seq& k : keys) {
    auto it = outstanding_.find(k);
    abort_message(it->value);
    peers_[k.node].request_lost();
    outstanding_.erase(it);
  }
}

void Messenger::abort_retry_message(OutstandingRequest& entry, net::sequence seq) {
  assert_owner();
  const net::node_id node(entry.peer_id_);
  Peer& peer = peers_[node];
  const MsgId id = MsgId(entry.msg_id_);
  const MsgId sid = stat_id(entry.msg_id_);
  peer.stats_[sid].dropped_ += 1;
  peer.request_lost();
  tracepoint(tq_messenger, abort_or_retry, entry.from_ ? entry.from_->id() : 0, entry.copy_ ? "retry" : "abort", id,
             identity_, node, seq);
  if (entry.copy_) {
    if (!shutdown_.load(std::memory_order_relaxed)) {
      peer.retransmit(gc::ptr<Messenger>(this), std::move(entry.copy_));
    } else {
      // Nothing is sent any more: the machine still gets its one reply.
      abort_message(entry);
    }
    return;
  }
  rpc::uptr reply = rpc::make_pooled();
  reply->make_request<net::version_mismatch_resp>(cdb::version{0});
  reply->add_nethdr(uint16_t(id), node, entry.from_);
  peer.stats_[sid].responses_received_ += 1;
  peer.stats_[sid].host_down_err_ += 1;
  if (entry.from_) entry.from_->send_event(sm::receive_reply, reply.release());
}

void Peer::reset_pool() {
  std::lock_guard g(lock_);
  // Pings that went out without a credit hold no unit to give back.
  const uint32_t in_flight = send_seq_.val_ - ack_seq_.val_;
  const uint32_t uncredited = static_cast<uint32_t>(uncredited_pings_.size());
  TQ_ASSERT(uncredited <= in_flight);
  uncredited_pings_.clear();
  ack_seq_ = send_seq_;
  if (peer_identity_ == identity_) return;
  if (in_flight > uncredited) pool_.release(in_flight - uncredited);
  pool_.wake_up_and_adjust(pool_initial_max);
}

uint64_t Peer::credits_acknowledged(net::sequence ack, int32_t d) {
  // Acknowledged numbers are those before ack; the list is in sending order.
  size_t n = 0;
  while (n < uncredited_pings_.size() && seq_diff(ack, uncredited_pings_[n]) > 0) ++n;
  uncredited_pings_.erase(uncredited_pings_.begin(), uncredited_pings_.begin() + ptrdiff_t(n));
  TQ_ASSERT(n <= static_cast<uint64_t>(d));
  return static_cast<uint64_t>(d) - n;
}

void Peer::retransmit(gc::ptr<Messenger>&& messenger, rpc::uptr&& copy) {
  if (!retransmit_sm_) retransmit_sm_ = new net::RetransmitSm(std::move(messenger), peer_identity_);
  retransmit_sm_->retransmit(std::move(copy));
}

void Peer::destroy_retransmit() {
  if (!retransmit_sm_) return;
  retransmit_sm_->send_event(sm::destroy, nullptr);
  retransmit_sm_ = nullptr;
}

// ---------------------------------------------------------------- cancellation

void Messenger::cancel_requests(StateMachine& sm, const dm::node_list& nodes) {
  bool self = false, others = false;
  for (net::node_id16 n : nodes) (net::node_id(n) == identity_ ? self : others) = true;
  if (self) {
    StateMachine* target = &sm;
    sm::for_each(sm::Filter{}, [target](StateMachine& m) { m.send_event(sm::cancel_local, target); },
                 [] {});
  }
  // The messenger thread looks for the machine's requests to every node, not
  // only the ones named.
  if (others) send_control<ControlCancelEvent>(&sm);
}

void Messenger::process_cancel_requests_event(StateMachine* sm) {
  assert_owner();
  for (auto& e : outstanding_) {
    if (e.value.from_ != sm) continue;
    Peer& peer = peers_[e.key.node];
    if (!peer.dead_) peer.send_cancel(e.key.seq);
  }
}

void Peer::send_cancel(net::sequence seq) {
  rpc msg;
  msg.make_request<net::cancel_req>(seq);
  msg.add_rpc_header(net::sequence(0), 0);
  stats_[MsgId::cancel].requests_sent_ += 1;
  stats_[MsgId::cancel].bytes_sent_ += sizeof(net::cancel_req);
  send_on(req_sock_, msg, "send_cancel");
  tracepoint(tq_messenger, server_msg, "send_cancel", identity_, peer_identity_, send_seq_, seq);
}

void Messenger::process_cancel_request(rpc::uptr msg) {
  assert_owner();
  const net::node_id from = msg->peer_id();
  if (msg->size() != sizeof(net::cancel_req) || msg->contig_size() < sizeof(net::cancel_req)) {
    LOG_WARN("%s: invalid cancel of %zu bytes from %d dropped", "process_cancel_request", msg->size(),
             int(from.val_));
    return;
  }
  const net::sequence seq = wire::load<net::cancel_req>(msg->data()).seq_;
  LOG_INFO("%s: from %d seq %d", "process_cancel_request", int(from.val_), int(seq.val_));
  // The data is the pair itself, packed in the pointer's bits.
  const uint64_t pair = uint64_t(from.val_) | (uint64_t(seq.val_) << 32);
  void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(pair));
  sm::for_each(sm::Filter{}, [data](StateMachine& m) { m.send_event(sm::cancel_remote, data); }, [] {});
}

// An entry left the table without its reply (aborted, retried or failed
// with -116): the count of requests out follows, so that a peer with
// nothing left outstanding is neither heartbeated nor reported. A node's
// down event has already cleared the count.
void Peer::request_lost() {
  if (num_request_out_ > 0) --num_request_out_;
}
