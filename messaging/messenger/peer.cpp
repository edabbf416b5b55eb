// Peer slots: construction, the slot reset by move, the two links and what
// a node's up, down and shut-down do to them, and the ping that brings the
// acknowledgement and the credit pool back in line after a (re)connection.
#include "messaging/messenger/peer.h"

#include <errno.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <random>

#include "messaging/messenger/messenger.h"
#include "messaging/zmq/engine.h"
#include "messaging/zmq/wrappers.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_messenger_tp.h"

std::atomic<int64_t> Peer::max_heartbeats_missed{15};

namespace {

net::sequence random_sequence() {
  std::random_device rd("default");
  return net::sequence(static_cast<uint32_t>(rd()));
}

// rpc_mem / 4096, held in 32 bits (a larger budget than 16 TiB is capped).
uint32_t credits_of(uint64_t rpc_mem) {
  const uint64_t c = rpc_mem >> 12;
  return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}

}  // namespace

Peer::Peer(uint64_t rpc_mem, net::node_id identity, net::node_id peer, dm::sw_version sw, NodeState state,
           std::string addr, const cos_def& cos)
    : addr_(std::move(addr)),
      peer_identity_(peer),
      identity_(identity),
      send_seq_(random_sequence()),
      recv_seq_(0),
      ack_seq_(send_seq_),
      credits_(credits_of(rpc_mem)),
      pool_(peer == identity ? UINT64_MAX : pool_initial_max, pool_error_ratio, cos),
      outstanding_requests_(16),
      dead_(state == NodeState::not_present || state == NodeState::down),
      sw_version_(sw) {
  outstanding_requests_.set_max_load_factor(0.8f);
  pool_.set_unbounded(dead_);
}

Peer::Peer() : Peer(0, net::node_id(0), net::node_id(0), dm::sw_version::current(), NodeState::not_present, {}, {}) {}

Peer::~Peer() {
  // Links are closed by the messenger thread before the slots go; a slot
  // that still has one (a messenger that never ran its thread) closes it.
  close_links();
}

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this == &o) return *this;
  std::lock_guard g(lock_);
  addr_.swap(o.addr_);
  peer_identity_ = o.peer_identity_;
  identity_ = o.identity_;
  send_seq_ = o.send_seq_;
  recv_seq_ = o.recv_seq_;
  ack_seq_ = o.ack_seq_;
  uncredited_pings_ = std::move(o.uncredited_pings_);
  credits_ = o.credits_;
  num_request_out_ = o.num_request_out_;
  sw_version_ = o.sw_version_;
  // The pool object stays: reservations taken from it may still come back,
  // so its accounting must go on (a replaced pool would also drop its
  // waiters without an event). Waiters are served and a window of the new
  // slot's maximum (unlimited for this node) opens above what is held.
  pool_.wake_up_and_adjust(o.pool_.max_val());
  deferred_responses_ = std::move(o.deferred_responses_);
  heartbeat_at_ = o.heartbeat_at_;
  heartbeats_sent_ = o.heartbeats_sent_;
  stats_ = o.stats_;
  dead_ = o.dead_;
  pool_.set_unbounded(dead_);
  return *this;
}

// ---------------------------------------------------------------- links

namespace {

zmq::socket_base_t* open_link(const connect_details& d, net::link_type type, net::node_id identity,
                              net::node_id peer, const std::string& addr, const char* op, tq::Status* err) {
  const net::client_identity id(type, net::node_id16(identity));
  // The buffer sizes are set before the connect, as the connection takes
  // the socket's options when it starts; a failure there only logs.
  zmq::socket_base_t* s =
      zmq::zmq_make_client_sock_with_id(d.zctx, zmq::ZMQ_DEALER, id.bytes_, sizeof id.bytes_, addr.c_str(),
                                        d.keep_alive_idle_seconds, Peer::sock_buf_size);
  if (!s) {
    const int e = errno ? errno : EINVAL;
    LOG_ERROR("%s: link (%d->%d) to %s not opened %d(%s)\n", op, identity.val_, peer.val_, addr.c_str(), e,
              strerror(e));
    *err = -e;
    return nullptr;
  }
  *err = tq::Status::ok;
  return s;
}

void close_link(zmq::socket_base_t*& s) {
  if (!s) return;
  zmq::zsock_deleter()(s);
  s = nullptr;
}

}  // namespace

tq::Status Peer::open_req_sock(const connect_details& d) {
  tq::Status err;
  req_sock_ = open_link(d, net::link_type::req, identity_, peer_identity_, addr_, "open_req_sock", &err);
  return err;
}

tq::Status Peer::open_rsp_sock(const connect_details& d) {
  tq::Status err;
  rsp_sock_ = open_link(d, net::link_type::rsp, identity_, peer_identity_, addr_, "open_rsp_sock", &err);
  return err;
}

tq::Status Peer::open_sock(const connect_details& d) {
  if (tq::Status s = open_req_sock(d); !s.is_ok()) return s;
  return open_rsp_sock(d);
}

tq::Status Peer::init(const connect_details& d) { return dead_ ? tq::Status::ok : open_sock(d); }

tq::Status Peer::up(const connect_details& d, const std::string& addr) { return init_connections(d, addr, "up"); }

tq::Status Peer::storage_down(const connect_details& d, const std::string& addr) {
  return init_connections(d, addr, "storage_down");
}

tq::Status Peer::init_connections(const connect_details& d, const std::string& addr, const char* status) {
  // The control plane's address is checked before anything changes: a bad
  // one is refused here rather than ending the process.
  sockaddr_in sa;
  if (addr.size() <= strlen("tcp://:p") || !zmq::parse_tcp_addr(addr, &sa, false)) {
    LOG_ERROR("%s: node %u: address \"%s\" refused\n", "init_connections", peer_identity_.val_, addr.c_str());
    return tq::Status::invalid_value;
  }
  std::string old_addr = std::move(addr_);
  addr_ = addr;
  tracepoint(tq_messenger, peer_status, peer_identity_, status, addr_.c_str());
  const bool opened_rsp = rsp_sock_ == nullptr;
  if (opened_rsp) {
    if (tq::Status s = open_rsp_sock(d); !s.is_ok()) {
      addr_ = std::move(old_addr);
      return s;
    }
  }
  if (req_sock_ == nullptr) {
    if (tq::Status s = open_req_sock(d); !s.is_ok()) {
      // Leave the slot as it was: a link opened by this call goes again.
      if (opened_rsp) close_link(rsp_sock_);
      addr_ = std::move(old_addr);
      return s;
    }
  }
  std::vector<rpc> deferred = std::move(deferred_responses_);
  deferred_responses_.clear();
  for (rpc& r : deferred) send_response(r, rsp_sock_);
  if (dead_) {
    dead_ = false;
    pool_.set_unbounded(false);
    heartbeats_sent_ = 0;
    heartbeat_at_ = clock::now() + heartbeat_interval;
  }
  send_ping();
  return tq::Status::ok;
}

void Peer::close_links() {
  close_link(rsp_sock_);
  close_link(req_sock_);
}

void Peer::down() {
  tracepoint(tq_messenger, peer_status, peer_identity_, "down", addr_.c_str());
  dead_ = true;
  // Its requests are answered -112 without being sent: they never wait for
  // credits, which nothing would bring back (units other threads keep in
  // their caches, or reservations held elsewhere, could otherwise hold a
  // large request back for ever, and every later one behind it).
  pool_.set_unbounded(true);
  num_request_out_ = 0;
  close_links();
}

void Peer::shutdown() {
  reset_pool();
  destroy_retransmit();
}

void Peer::send_on(zmq::socket_base_t* link, rpc& msg, const char* op) { zmq::zmsg_send(&msg, link, op); }

void Peer::send_ping() {
  if (peer_identity_ == identity_) return;
  rpc msg;
  msg.make_request<msg_hdr>(MsgId::ping, msg_hdr::any_version);
  rm::reservation res;
  // The ping goes out even without a credit: it is what brings the pool
  // back in line with the peer after a restart. Its sequence number is
  // remembered so that its acknowledgement returns no unit it never took.
  if (pool_.try_acquire(1, res)) {
    res.consume(1);
  } else {
    uncredited_pings_.push_back(send_seq_);
  }
  msg.add_rpc_header(send_seq_, 1);
  send_seq_ = net::sequence(send_seq_.val_ + 1);
  stats_[MsgId::ping].requests_sent_ += 1;
  stats_[MsgId::ping].bytes_sent_ += sizeof(msg_hdr);
  send_on(req_sock_, msg, "send_ping");
  tracepoint(tq_messenger, server_msg, "send_resync_ping", identity_, peer_identity_, send_seq_, send_seq_);
}

// ---------------------------------------------------------------- accessors

dm::sw_version Peer::sw_version() const {
  std::lock_guard g(lock_);
  return sw_version_;
}

void Peer::set_sw_version(const dm::sw_version& v) {
  std::lock_guard g(lock_);
  sw_version_ = v;
}

rpc_header::version Peer::protocol_version() const {
  std::lock_guard g(lock_);
  return Messenger::map_version(sw_version_);
}

uint64_t Peer::bytes_sent() const noexcept {
  uint64_t n = 0;
  for (const RpcStat& s : stats_) n += s.bytes_sent_;
  return n;
}

uint64_t Peer::bytes_received() const noexcept {
  uint64_t n = 0;
  for (const RpcStat& s : stats_) n += s.bytes_received_;
  return n;
}
