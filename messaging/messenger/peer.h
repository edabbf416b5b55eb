// Peer: the messenger's state for one node of the cluster (one slot of the
// messenger's 3000): its address, the request and response links this node
// keeps to it, sequence numbers and credits of the traffic both ways,
// heartbeat bookkeeping, the credit pool limiting what this node may have in
// flight toward it, per-message statistics and its retransmit machine.
//
// Every field is touched only by the owner of the messenger (see
// messenger.h), except: sw_version_ (under lock_, read by any thread), the
// credit pool (its own locking, any thread reserves and releases) and the
// statistics (written by the owner, read without locking by get_net_stats).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/node_id.h"
#include "messaging/rpc.h"
#include "messaging/rpc_header.h"
#include "messaging/zmq/socket.h"
#include "runtime/array_map.h"
#include "runtime/gc.h"
#include "runtime/open_hash_map.h"
#include "runtime/reservation_pool.h"
#include "runtime/sched_keyed.h"
#include "runtime/tq_mutex.h"

class ClusterInterface;
class Messenger;

namespace net {
class RetransmitSm;
}  // namespace net

namespace zmq {
class ctx_t;
}  // namespace zmq

// What every link opening needs: the messaging context and the TCP
// keep-alive idle time of the links.
struct connect_details {
  zmq::ctx_t* zctx = nullptr;
  int keep_alive_idle_seconds = 300;
};

// One statistics counter: written by the owner of the messenger only, read
// by statistics requests on other threads without a lock. Relaxed atomic
// loads and stores (no read-modify-write: there is one writer) keep those
// reads defined at the cost of plain moves.
class stat_counter {
 public:
  stat_counter() noexcept = default;
  stat_counter(const stat_counter& o) noexcept : v_(o.get()) {}
  stat_counter& operator=(const stat_counter& o) noexcept {
    v_.store(o.get(), std::memory_order_relaxed);
    return *this;
  }
  stat_counter& operator+=(uint64_t n) noexcept {
    v_.store(get() + n, std::memory_order_relaxed);
    return *this;
  }
  uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }
  operator uint64_t() const noexcept { return get(); }  // NOLINT: a counter reads as its number

 private:
  std::atomic<uint64_t> v_{0};
};

// Counters of one message id toward or from one peer.
struct RpcStat {
  stat_counter requests_sent_;       // requests passed to the send path, heartbeats, pings, cancels
  stat_counter responses_received_;  // matched replies and locally made ones
  stat_counter bytes_sent_;          // body bytes of requests sent
  stat_counter bytes_received_;      // body bytes of matched replies and of requests received
  stat_counter host_down_err_;       // replies made up locally
  stat_counter requests_received_;   // requests received from the peer with an identity
  stat_counter dropped_;             // requests the peer no longer had
};

class Peer {
 public:
  using clock = std::chrono::steady_clock;
  using credit_pool = rm::pool<rm::LockPolicy::per_thread, sched::io_origin_device_scheduler>;
  using cos_def = std::vector<std::pair<sched::io_origin, uint8_t>>;
  // Indexed by MsgId 0 to 32 (32: ids past the table).
  using RpcStats = array_map<RpcStat, MsgId, 33>;

  static constexpr clock::duration heartbeat_interval = std::chrono::seconds(1);
  static constexpr uint64_t pool_initial_max = 259;
  static constexpr float pool_error_ratio = 0.2f;
  static constexpr int sock_buf_size = 4194304;
  // Unanswered heartbeats before the control plane is asked to mark the
  // peer down. Process-wide: each messenger's construction may replace it
  // (runtime option rpc_timeout_sec); read by every messenger thread.
  static std::atomic<int64_t> max_heartbeats_missed;

  // A slot for node `peer` seen from node `identity`. Live (links opened at
  // init or at the next up event) for add, up and storage_down; dead for
  // not_present and down.
  Peer(uint64_t rpc_mem, net::node_id identity, net::node_id peer, dm::sw_version sw, NodeState state,
       std::string addr, const cos_def& cos);
  // A default slot: dead, no address, this program's own version.
  Peer();
  // Resets a slot (owner only): takes the source's address, ids, sequences,
  // credits, pool maximum, deferred responses and counters; keeps its own
  // links, credit pool object (with what is reserved from it),
  // outstanding_requests_, need_keep_alive_ and retransmit machine.
  Peer& operator=(Peer&& o) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // ---- links (owner)
  // A link that cannot open returns -errno.
  [[nodiscard]] tq::Status open_req_sock(const connect_details& d);
  [[nodiscard]] tq::Status open_rsp_sock(const connect_details& d);
  // The request link, then, if that opened, the response link.
  [[nodiscard]] tq::Status open_sock(const connect_details& d);
  // ok for a dead peer, else open_sock.
  [[nodiscard]] tq::Status init(const connect_details& d);
  // Node up or storage-down: links opened if closed, deferred responses
  // sent, ping sent. A refused address or a link that cannot open returns
  // -22 / -errno and leaves the slot as it was.
  [[nodiscard]] tq::Status up(const connect_details& d, const std::string& addr);
  [[nodiscard]] tq::Status storage_down(const connect_details& d, const std::string& addr);
  [[nodiscard]] tq::Status init_connections(const connect_details& d, const std::string& addr, const char* status);
  // Node down: the slot is dead and its links closed; while dead its credit
  // pool grants every request at once (unbounded), up to the next up.
  void down();
  void shutdown();
  // Closes both links (messenger thread at its end).
  void close_links();
  void send_ping();

  // ---- requests out and responses in (owner)
  void send_request(rpc& msg);
  void msg_received(MsgId id, size_t size);
  // An entry left the outstanding table without its reply.
  void request_lost();
  void reset_pool();
  // Units an acknowledgement up to ack returns to the pool: the d newly
  // acknowledged sequence numbers less the pings among them that went out
  // without a credit.
  [[nodiscard]] uint64_t credits_acknowledged(net::sequence ack, int32_t d);
  void send_cancel(net::sequence seq);
  void retransmit(gc::ptr<Messenger>&& messenger, rpc::uptr&& copy);
  // Sends the retransmit machine, if any, its destroy event (shut-down).
  void destroy_retransmit();

  // ---- heartbeats (owner)
  void maybe_send_heartbeat(ClusterInterface& cluster, clock::time_point now);
  void send_heartbeat();
  void send_heartbeat(clock::time_point now);
  void print_stats() const;
  void heartbeat_received();
  void reset_heartbeat_time();

  // ---- responses (owner)
  void send_or_defer_response(rpc& reply);
  void send_response(rpc& reply, zmq::socket_base_t* link);
  // Responder's bookkeeping of the peer's requests: one arrived (false for
  // a sequence already in progress); one's reply leaves (false when the
  // sequence is not in progress). Credits come back only when they were
  // taken, and never past `budget`.
  [[nodiscard]] bool request_arrived(net::sequence seq, uint32_t credits);
  [[nodiscard]] bool reply_leaving(net::sequence seq, uint32_t credits, uint32_t budget);

  // ---- accessors
  uint32_t credits() const noexcept { return credits_; }
  credit_pool& pool() noexcept { return pool_; }
  dm::sw_version sw_version() const;
  void set_sw_version(const dm::sw_version& v);
  rpc_header::version protocol_version() const;
  uint64_t bytes_sent() const noexcept;
  uint64_t bytes_received() const noexcept;
  bool is_dead() const noexcept { return dead_; }
  const std::string& addr() const noexcept { return addr_; }
  net::node_id peer_identity() const noexcept { return peer_identity_; }
  net::node_id identity() const noexcept { return identity_; }
  net::sequence send_seq() const noexcept { return send_seq_; }
  net::sequence recv_seq() const noexcept { return recv_seq_; }
  net::sequence ack_seq() const noexcept { return ack_seq_; }
  int num_request_out() const noexcept { return num_request_out_; }
  int64_t heartbeats_sent() const noexcept { return heartbeats_sent_; }
  clock::time_point heartbeat_at() const noexcept { return heartbeat_at_; }
  bool need_keep_alive() const noexcept { return need_keep_alive_; }
  zmq::socket_base_t* req_sock() const noexcept { return req_sock_; }
  zmq::socket_base_t* rsp_sock() const noexcept { return rsp_sock_; }
  const RpcStats& stats() const noexcept { return stats_; }
  size_t num_deferred_responses() const noexcept { return deferred_responses_.size(); }
  size_t num_outstanding_requests() const noexcept { return outstanding_requests_.size(); }
  net::RetransmitSm* retransmit_sm() const noexcept { return retransmit_sm_; }

 private:
  friend class Messenger;
  friend class net::RetransmitSm;
  friend struct messenger_test_access;

  // Sends one message on a link; a closed link drops it.
  static void send_on(zmq::socket_base_t* link, rpc& msg, const char* op);

  // All fields: the owner of the messenger, unless noted.
  std::string addr_;
  zmq::socket_base_t* req_sock_ = nullptr;
  zmq::socket_base_t* rsp_sock_ = nullptr;
  mutable tq::mutex lock_;  // guards sw_version_ and the acknowledgement reset
  int num_request_out_ = 0;
  net::node_id peer_identity_;
  net::node_id identity_;
  net::sequence send_seq_;
  net::sequence recv_seq_;
  net::sequence ack_seq_;
  uint32_t credits_ = 0;
  credit_pool pool_;  // any thread, its own locking
  // Sequence numbers of pings sent while the pool had no credit, oldest
  // first, not yet acknowledged: their acknowledgement returns no unit.
  std::vector<net::sequence> uncredited_pings_;
  tq::open_hash_set<net::sequence> outstanding_requests_;
  // The subset of outstanding_requests_ served beyond the budget: they took
  // no credits, so their replies give none back. Kept with the slot, like
  // outstanding_requests_.
  tq::open_hash_set<net::sequence> overdrawn_requests_;
  clock::time_point heartbeat_at_{};
  std::vector<rpc> deferred_responses_;
  int64_t heartbeats_sent_ = 0;
  bool dead_ = true;
  bool need_keep_alive_ = false;
  dm::sw_version sw_version_;  // lock_
  RpcStats stats_;             // written by the owner, read unlocked
  net::RetransmitSm* retransmit_sm_ = nullptr;
};
