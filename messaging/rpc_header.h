// Transport headers written in front of every node-to-node body, the local
// send header a worker hands to its own messenger, the 16-byte head of
// request bodies, and the link identities that name the sender of a received
// message. Plain little-endian structures; layouts are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/node_id.h"
#include "runtime/status.h"

class StateMachine;

namespace net {

// A message sequence number.
struct sequence {
  uint32_t val_ = 0;
  constexpr sequence() noexcept = default;
  constexpr sequence(uint32_t v) noexcept : val_(v) {}  // NOLINT: sequence numbers are numbers
  friend constexpr bool operator==(sequence, sequence) = default;
  friend constexpr auto operator<=>(sequence, sequence) = default;
};
static_assert(sizeof(sequence) == 4);

// The first bytes of every response body but the heartbeat's.
struct response_header {
  tq::Status status_;
};
static_assert(sizeof(response_header) == 4);

}  // namespace net

template <>
struct std::hash<net::sequence> {
  size_t operator()(net::sequence s) const noexcept { return std::hash<uint32_t>()(s.val_); }
};

struct rpc_header {
  enum direction : uint32_t { rsp = 1, req = 2, net = 3 };
  enum version : uint32_t { v1 = 1, v2 = 2, current = v2 };

  uint32_t direction_;
  uint32_t protocol_version_;  // in a request; the same word is the status in a response
  net::sequence seq_;
  uint32_t credits_;

  int32_t rpc_status() const noexcept { return static_cast<int32_t>(protocol_version_); }
};
static_assert(sizeof(rpc_header) == 16);

struct rpc_req_header : rpc_header {
  rpc_req_header(net::sequence seq, uint32_t credits) noexcept
      : rpc_header{req, current, seq, credits} {}
};
static_assert(sizeof(rpc_req_header) == 16);

struct rpc_rsp_header {
  rpc_header hdr_;
  net::sequence ack_seq_;
  rpc_rsp_header(net::sequence seq, uint32_t credits) noexcept
      : hdr_{rpc_header::rsp, 0, seq, credits}, ack_seq_(0) {}
};
static_assert(sizeof(rpc_rsp_header) == 20);
static_assert(offsetof(rpc_rsp_header, ack_seq_) == 16);

// The local send header (never on the wire): how a worker hands a request
// to the messenger thread of its own node. `reserv_` holds the credits
// reserved from the destination's budget for this message.
struct netreq_hdr {
  uint32_t direction_;  // always rpc_header::net
  uint16_t msg_id_;
  net::node_id16 peer_id_;
  uint32_t credits_;
  uint32_t pad_;
  uint64_t reserv_;
  StateMachine* from_;  // waits for the reply, or null
};
static_assert(sizeof(netreq_hdr) == 32);
static_assert(offsetof(netreq_hdr, msg_id_) == 4 && offsetof(netreq_hdr, peer_id_) == 6 &&
              offsetof(netreq_hdr, credits_) == 8 && offsetof(netreq_hdr, reserv_) == 16 &&
              offsetof(netreq_hdr, from_) == 24);

// The head of every request body but the heartbeat's, flush_clnt's and
// device_scan's.
struct msg_hdr {
  MsgId msg_id_;
  uint32_t pad_;
  cdb::version cluster_version_;

  // Requests valid in every cluster version (ping, cancel) carry this.
  static constexpr cdb::version any_version = ~cdb::version{0};

  msg_hdr(MsgId id, cdb::version v) noexcept : msg_id_(id), pad_(0), cluster_version_(v) {}
};
static_assert(sizeof(msg_hdr) == 16);
static_assert(offsetof(msg_hdr, cluster_version_) == 8);

namespace net {

// The 3-byte identity each link announces: link type, then the owner's node
// id as 16 bits little-endian.
enum class link_type : uint8_t { req = 1, rsp = 2 };

struct client_identity {
  uint8_t bytes_[3];

  client_identity(link_type type, node_id16 from) noexcept
      : bytes_{static_cast<uint8_t>(type), static_cast<uint8_t>(from.val_), static_cast<uint8_t>(from.val_ >> 8)} {}
  link_type type() const noexcept { return static_cast<link_type>(bytes_[0]); }
  node_id16 from() const noexcept { return node_id16(static_cast<uint16_t>(bytes_[1] | bytes_[2] << 8)); }
};
static_assert(sizeof(client_identity) == 3);

// The id stamped on a message received on a link of `node`: byte 0 the
// identity length 3, then the identity bytes.
constexpr uint64_t link_msg_id(link_type type, node_id16 node) noexcept {
  return 3 + (uint64_t(type) << 8) + (uint64_t(node.val_) << 16);
}

// The node a message id names: bits 16 to 31 when the id carries a link
// type, else no node (all bits set). A zero id is a broken invariant.
node_id peer_of_msg_id(uint64_t id) noexcept;

}  // namespace net
