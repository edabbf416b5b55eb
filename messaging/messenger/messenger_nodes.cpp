// Node events and cluster versions in the messenger: the node-state
// snapshot, the checks that refuse control-plane input the messenger cannot
// apply, the operation each node state runs on its peer slot, the version
// gate of held requests, connection events, and the admission of received
// messages by the link they came on.
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "messaging/messenger/messenger.h"
#include "messaging/zmq/engine.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_messenger_tp.h"

const std::array<std::pair<dm::sw_version, rpc_header::version>, 2> Messenger::protocol_version_map_ = {{
    {dm::sw_version{0, 0, 0, 0, 0}, rpc_header::v1},
    {dm::sw_version{1, 1, 6, 0, 0}, rpc_header::v2},
}};

namespace {

// Orders versions by major, minor, revision and patch; build is not compared.
bool sw_less(const dm::sw_version& a, const dm::sw_version& b) noexcept {
  auto key = [](const dm::sw_version& v) {
    return (uint32_t(v.major) << 24) | (uint32_t(v.minor) << 16) | (uint32_t(v.revision) << 8) | v.patch;
  };
  return key(a) < key(b);
}

const char* state_name(NodeState s) {
  switch (s) {
    case NodeState::not_present: return "not_present";
    case NodeState::add: return "add";
    case NodeState::up: return "up";
    case NodeState::storage_down: return "storage_down";
    case NodeState::down: return "down";
    case NodeState::remove: return "remove";
  }
  return "invalid";
}

}  // namespace

rpc_header::version Messenger::map_version(const dm::sw_version& sw) {
  auto it = std::upper_bound(protocol_version_map_.begin(), protocol_version_map_.end(), sw,
                             [](const dm::sw_version& v, const auto& e) { return sw_less(v, e.first); });
  // The first entry is 0.0.0.0: every version is at or above it.
  TQ_ASSERT(it != std::begin(protocol_version_map_));
  return std::prev(it)->second;
}

const char* Messenger::zmq_event_str(uint16_t event) {
  switch (event) {
    case 1: return "connected";
    case 2: return "connect_delayed";
    case 4: return "connect_retried";
    case 8: return "listening";
    case 16: return "bind_failed";
    case 32: return "open";
    case 64: return "accept_failed";
    case 128: return "closed";
    case 256: return "close_failed";
    case 512: return "disconnected";
    case 1024: return "monitor_stopped";
    default: return "";
  }
}

net::node_id16 Messenger::zframe_from(zmq::msg_t& msg) {
  if (msg.size() < sizeof(net::client_identity)) return net::node_id16(0xFFFF);
  const uint8_t* p = msg.data();
  return net::node_id16(static_cast<uint16_t>(p[1] | p[2] << 8));
}

void Messenger::process_connection_event() {
  assert_owner();
  zmq::zmq_sock_event ev{};
  // A failed peer-name lookup still consumed a whole event: it is logged
  // without its address. Nothing read leaves the event code 0.
  if (zmq::zmsg_recv_event(server_mon_, &ev) != 0 && ev.hdr.event == 0) return;
  const char* name = zmq_event_str(ev.hdr.event);
  LOG_INFO("connection event %s from %s", name, ev.addr.c_str());
  tracepoint(tq_messenger, peer_connection, name, ev.hdr.data, ev.addr.c_str());
}

// ---------------------------------------------------------------- snapshot

Messenger::node_state_ref Messenger::node_states() const {
  std::lock_guard g(node_states_lock_);
  return node_states_;
}

bool Messenger::node_online(net::node_id node) const {
  std::lock_guard g(node_states_lock_);
  return node.val_ < node_states_->size() && (*node_states_)[node.val_] == NodeState::up;
}

dm::sw_version Messenger::node_sw_version(net::node_id node) const {
  if (node.val_ >= peers_.size()) return dm::sw_version{};
  return peers_[node].sw_version();
}

tq::Status Messenger::check_node_event(const repl::NodeEvent& e) const {
  if (e.node_.val_ >= max_nodes) {
    LOG_ERROR("%s: node id %u out of range\n", "node_state_change", e.node_.val_);
    return tq::Status::invalid_value;
  }
  switch (e.state_) {
    case NodeState::not_present:
    case NodeState::add:
    case NodeState::down:
    case NodeState::remove:
      return tq::Status::ok;
    case NodeState::up:
    case NodeState::storage_down: {
      sockaddr_in sa;
      if (e.addr_.size() <= strlen("tcp://:p") || !zmq::parse_tcp_addr(e.addr_, &sa, false)) {
        LOG_ERROR("%s: node %u: address \"%s\" refused\n", "node_state_change", e.node_.val_, e.addr_.c_str());
        return tq::Status::invalid_value;
      }
      return tq::Status::ok;
    }
  }
  LOG_ERROR("%s: node %u: unknown state %u\n", "node_state_change", e.node_.val_, uint32_t(e.state_));
  return tq::Status::invalid_value;
}

tq::Status Messenger::node_state_change(const repl::NodeEvent& e, node_state_ref* out) {
  if (tq::Status s = check_node_event(e); !s.is_ok()) {
    if (out) *out = node_states();
    return s;
  }
  node_state_ref snap;
  {
    std::lock_guard g(node_states_lock_);
    auto list = std::make_shared<NodeStateList>(*node_states_);
    if (e.state_ == NodeState::remove) {
      // A node past the end is offline already; the list is left as it is.
      if (e.node_.val_ < list->size()) (*list)[e.node_.val_] = NodeState::not_present;
    } else {
      if (list->size() < size_t(e.node_.val_) + 1) list->resize(size_t(e.node_.val_) + 1, NodeState::not_present);
      (*list)[e.node_.val_] = e.state_;
    }
    node_states_ = list;
    snap = std::move(list);
  }
  if (e.state_ == NodeState::remove)
    set_node_host(e.node_, {});
  else if (!e.addr_.empty())
    set_node_host(e.node_, e.addr_);
  send_control<ControlNodeEvent>(e);
  if (out) *out = std::move(snap);
  return tq::Status::ok;
}

tq::Status Messenger::node_state_change(const repl::NodeEvent& e) {
  tq::Status s = node_state_change(e, nullptr);
  if (!s.is_ok())
    LOG_ERROR("%s: node %u event %s refused: %d\n", "node_state_change", e.node_.val_, state_name(e.state_),
              int(s));
  return s;
}

void Messenger::version_change(cdb::version v) {
  if (v > version_.load(std::memory_order_relaxed)) send_control<ControlVersionEvent>(v);
}

void Messenger::domain_state_change(const repl::DomainEvent& e) { version_change(e.version); }

// ---------------------------------------------------------------- thread side

void Messenger::process_node_event(ControlNodeEvent& ce) {
  assert_owner();
  const repl::NodeEvent& e = ce.event_;
  // The record holds the node, its state and address.
  tracepoint(tq_messenger, node_event, NodeEvent(e.version_, e.node_, e.state_, e.addr_, {}, {}, {}));
  // node_state_change refused ids past the table.
  TQ_ASSERT(e.node_.val_ < peers_.size());
  Peer& peer = peers_[e.node_];
  switch (e.state_) {
    case NodeState::add:
      process_node_add(peer, e);
      break;
    case NodeState::up:
    case NodeState::storage_down:
      process_node_up(peer, e);
      break;
    case NodeState::down:
      process_node_down(peer);
      break;
    case NodeState::remove:
      process_node_remove(peer);
      break;
    default:
      break;
  }
  advance_version(e.version_);
}

void Messenger::process_node_add(Peer& peer, const repl::NodeEvent& e) {
  assert_owner();
  if (!peer.is_dead()) {
    // A live slot has requests in flight under its sequence numbers: a
    // fresh slot would reseed them under the outstanding entries. The slot
    // keeps its state; only the version follows the event.
    LOG_NOTE("%s: node %u is live, slot kept\n", "process_node_add", e.node_.val_);
    peer.set_sw_version(e.sw_version_);
    return;
  }
  // Machines still waiting for credits on the old pool get them before the
  // pool is replaced (a replaced pool drops its waiters without events).
  if (e.node_ != identity_) peer.reset_pool();
  peer = Peer(rpc_mem_per_node_, identity_, e.node_, e.sw_version_, NodeState::down, e.addr_, cos_def_);
}

void Messenger::process_node_up(Peer& peer, const repl::NodeEvent& e) {
  assert_owner();
  if (peer.is_dead()) {
    if (tq::Status s = peer.up(details(), e.addr_); !s.is_ok()) {
      // Checked addresses make this a local failure (descriptors, memory):
      // the slot stays dead and requests to it fail with -112.
      LOG_ERROR("%s: node %u: links to %s not opened: %d\n", "process_node_up", e.node_.val_, e.addr_.c_str(),
                s.value());
      return;
    }
    if (e.node_ != identity_) active_peers_.push_back(net::node_id16(e.node_));
  }
  if (e.node_ == identity_) {
    start_version_ = e.version_;
    if (defer_outbound_reqs_) process_deferred_requests();
    for (size_t i = 0; i < peers_.size(); ++i) {
      Peer& p = peers_[net::node_id(static_cast<uint32_t>(i))];
      if (!p.is_dead() && p.peer_identity() != identity_) p.send_ping();
    }
  }
  peer.set_sw_version(e.sw_version_);
}

void Messenger::process_node_down(Peer& peer) {
  assert_owner();
  const net::node_id node = peer.peer_identity();
  peer.down();
  std::erase(active_peers_, net::node_id16(node));
  abort_client_messages(node);
}

void Messenger::process_node_remove(Peer& peer) {
  assert_owner();
  if (!peer.is_dead()) {
    // Removing a node that was never reported down: its links and
    // requests go first, as a down event would take them.
    LOG_WARN("%s: node %u removed while live\n", "process_node_remove", peer.peer_identity().val_);
    process_node_down(peer);
  }
  peer = Peer();
}

void Messenger::advance_version(cdb::version v) {
  assert_owner();
  const cdb::version cur = version_.load(std::memory_order_relaxed);
  tracepoint(tq_messenger, advance_version, identity_, cur, v);
  if (v < cur) {
    // The control plane's versions only grow; an older one changes nothing.
    LOG_WARN("%s: version %llu older than %llu ignored\n", "advance_version", (unsigned long long)v,
             (unsigned long long)cur);
    return;
  }
  version_.store(v, std::memory_order_relaxed);
  while (!version_deferred_.empty() && version_deferred_.begin()->first <= v) {
    rpc msg = std::move(version_deferred_.begin()->second);
    version_deferred_.erase(version_deferred_.begin());
    forward_request(msg);
  }
}

void Messenger::process_deferred_requests() {
  assert_owner();
  defer_outbound_reqs_ = false;
  std::vector<rpc> held = std::move(deferred_outbound_reqs_);
  deferred_outbound_reqs_.clear();
  for (rpc& m : held) forward_request(m);
}

// ---------------------------------------------------------------- admission

void Messenger::set_node_host(net::node_id node, const std::string& addr) {
  if (node.val_ >= max_nodes) return;
  sockaddr_in sa{};
  const uint32_t host = !addr.empty() && zmq::parse_tcp_addr(addr, &sa, false) ? sa.sin_addr.s_addr : 0;
  std::lock_guard g(hosts_lock_);
  node_hosts_[node.val_] = host;
}

bool Messenger::admit_link(void* messenger, const void* identity, size_t len, const ::sockaddr_in* peer) {
  auto* m = static_cast<Messenger*>(messenger);
  const auto* id = static_cast<const uint8_t*>(identity);
  // Only this system's own link identities name a node: {type, node}.
  if (len != sizeof(net::client_identity) ||
      (id[0] != uint8_t(net::link_type::req) && id[0] != uint8_t(net::link_type::rsp))) {
    LOG_WARN("%s: identity of %zu bytes refused\n", "admit_link", len);
    return false;
  }
  const uint32_t node = uint32_t(id[1]) | uint32_t(id[2]) << 8;
  uint32_t host = 0;
  if (node < max_nodes) {
    std::lock_guard g(m->hosts_lock_);
    host = m->node_hosts_[node];
  }
  if (host == 0 || host != peer->sin_addr.s_addr) {
    char from[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer->sin_addr, from, sizeof from);
    LOG_WARN("%s: link claiming node %u from %s refused\n", "admit_link", node, from);
    return false;
  }
  return true;
}

bool Messenger::admit_incoming(const rpc& msg) const {
  assert_owner();
  const uint8_t* h = msg.header();
  if (h == nullptr || msg.hdr_size() < sizeof(rpc_header)) {
    LOG_WARN("%s: message without transport header dropped\n", "admit_incoming");
    return false;
  }
  rpc_header hdr;
  std::memcpy(&hdr, h, sizeof hdr);
  const zmq::zmq_id id = msg.msg_id();
  const uint8_t link = static_cast<uint8_t>(id >> 8);
  if (hdr.direction_ != rpc_header::req && hdr.direction_ != rpc_header::rsp) {
    LOG_WARN("%s: direction %u dropped\n", "admit_incoming", hdr.direction_);
    return false;
  }
  if (link == 0) {
    // A connection that named no node: only the heartbeat is served to it.
    uint32_t first = 0;
    if (hdr.direction_ == rpc_header::req && msg.contig_size() >= sizeof first) {
      std::memcpy(&first, msg.data(), sizeof first);
      if (first == uint32_t(MsgId::heartbeat)) return true;
    }
    LOG_WARN("%s: %s from a connection without identity dropped\n", "admit_incoming",
             hdr.direction_ == rpc_header::req ? "request" : "response");
    return false;
  }
  const uint32_t node = static_cast<uint32_t>((id >> 16) & 0xFFFF);
  const bool ok_link = (id & 0xFF) == sizeof(net::client_identity) &&
                       ((hdr.direction_ == rpc_header::req && link == uint8_t(net::link_type::req)) ||
                        (hdr.direction_ == rpc_header::rsp && link == uint8_t(net::link_type::rsp)));
  if (!ok_link || node >= peers_.size()) {
    LOG_WARN("%s: %s on link %llx dropped\n", "admit_incoming",
             hdr.direction_ == rpc_header::req ? "request" : "response", (unsigned long long)id);
    return false;
  }
  return true;
}
