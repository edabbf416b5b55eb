// Messenger: the daemon's one node-to-node transport. It owns the messaging
// context, the server socket every peer connects to, a slot (Peer) for each
// of 3000 node ids with two links to every live peer, the table of requests
// sent and not answered, the handlers of incoming requests, and the
// messenger thread (poll loop over the server socket, its monitor, the
// control channel, a 100 ms timer and a shut-down eventfd).
//
// Threads: the ownership word flags_ makes one thread at a time the owner of
// all protocol state (library I/O thread receiving, a sender, or the
// messenger thread); the others queue their work for the owner. The
// functions that may only run on the owner are private; checked builds
// assert the owner in each. Control-plane threads post
// node events and versions through the control channel. Build: construct,
// register_handler for each served id, init(); stop with shutdown(); the
// object goes when its last reference drops (gc::deferred_delete).
// Failures: init returns the tq::Status of the call that failed (-errno);
// control-plane input that cannot be applied is refused with -22; peer input
// is checked and dropped, never asserted on.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "control/engine/iostats.h"
#include "control/engine/node_transport.h"
#include "control/engine/repl_context.h"
#include "control/engine/runtime_config.h"
#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/node_event.h"
#include "messaging/node_id.h"
#include "messaging/node_list.h"
#include "messaging/rpc.h"
#include "messaging/rpc_header.h"
#include "messaging/messenger/peer.h"
#include "messaging/zmq/wrappers.h"
#include "runtime/bounded_vector.h"
#include "runtime/file_descriptor.h"
#include "runtime/gc.h"
#include "runtime/open_hash_map.h"
#include "runtime/refcnt.h"
#include "runtime/reservation.h"
#include "runtime/sched_queue.h"
#include "runtime/sm.h"
#include "runtime/spsc_queue.h"
#include "runtime/status.h"
#include "runtime/tq_mutex.h"

namespace net {

// The key of an outstanding request: the node and the request's sequence.
struct node_seq {
  node_id node;
  sequence seq;
  friend bool operator==(const node_seq&, const node_seq&) = default;
};
struct node_seq_hash {
  size_t operator()(const node_seq& k) const noexcept { return size_t(k.node.val_ ^ k.seq.val_); }
};

}  // namespace net

// One request sent and not yet answered.
struct OutstandingRequest {
  uint8_t msg_id_ = 0;
  bool need_keep_alive_ = false;  // set by the keep-alive scan
  net::node_id16 peer_id_;
  uint32_t credits_ = 0;
  StateMachine* from_ = nullptr;  // receives the reply
  rpc::uptr copy_;                // kept for retransmission, or null

  OutstandingRequest() = default;
  OutstandingRequest(uint8_t msg_id, bool keep_alive, net::node_id16 peer, uint32_t credits, StateMachine* from,
                     rpc::uptr copy)
      : msg_id_(msg_id), need_keep_alive_(keep_alive), peer_id_(peer), credits_(credits), from_(from),
        copy_(std::move(copy)) {}
};

// Control events: one message on the control channel, the event object
// built in place in the message's bytes.
struct ControlEvent {
  enum Type : uint32_t {
    Node = 0,
    Version = 1,
    StopRequests = 2,
    ResumeRequests = 3,
    StopControl = 4,
    ResumeControl = 5,
    CancelRequests = 6,
  };
  Type type_;
  explicit ControlEvent(Type t) noexcept : type_(t) {}
};
// Carries a copy of the event; the receiver destroys it after use.
struct ControlNodeEvent : ControlEvent {
  repl::NodeEvent event_;
  explicit ControlNodeEvent(const repl::NodeEvent& e) : ControlEvent(Node), event_(e) {}
};
struct ControlVersionEvent : ControlEvent {
  cdb::version version_;
  explicit ControlVersionEvent(cdb::version v) noexcept : ControlEvent(Version), version_(v) {}
};
struct ControlCancelEvent : ControlEvent {
  StateMachine* sm_;
  explicit ControlCancelEvent(StateMachine* sm) noexcept : ControlEvent(CancelRequests), sm_(sm) {}
};

class Messenger : public gc::object, public repl::EnginePart, public repl::NodeTransport {
 public:
  static constexpr size_t max_nodes = 3000;
  static constexpr const char* control_addr = "inproc://client_control";
  static constexpr const char* monitor_addr = "inproc://monitor-server";
  static constexpr std::chrono::seconds keep_alive_period_{3};
  static constexpr std::chrono::milliseconds tick_period{100};

  // The ownership word's bits.
  enum flag : unsigned int {
    busy = 1,
    pending_send_requests = 2,
    pending_send_responses = 4,
    pending_incoming_msgs = 8,
    poll_ready = 16,
  };
  static constexpr uint64_t pending_mask = 30;

  enum class ReqState : uint32_t { allow = 0, delay = 1, abort = 2 };

  using Handler = repl::NodeTransport::Handler;

  using node_state_ref = ::node_state_ref;
  using receive_queue = tq::spsc_queue<rpc::uptr, 256, 256>;
  using send_queue = tq::spsc_queue<rpc, 256, 256>;
  // The slots, indexed by node id (an id past the end is a broken invariant).
  class peer_vector : public bounded_vector<Peer, max_nodes> {
   public:
    Peer& operator[](net::node_id n) noexcept { return at(n); }
    const Peer& operator[](net::node_id n) const noexcept { return at(n); }
    Peer& at(net::node_id n) noexcept {
      TQ_ASSERT(n.val_ < size());
      return data()[n.val_];
    }
    const Peer& at(net::node_id n) const noexcept {
      TQ_ASSERT(n.val_ < size());
      return data()[n.val_];
    }
  };
  using clock = std::chrono::steady_clock;

  // Software version → protocol version, sorted by software version.
  static const std::array<std::pair<dm::sw_version, rpc_header::version>, 2> protocol_version_map_;

  // Builds everything that needs no socket: 3000 slots, weights, snapshot.
  // Opens no socket and starts no thread. The count starts at 1.
  Messenger(const runtime_config& conf, net::node_id identity, const cdb::ClusterState& state,
            std::shared_ptr<ClusterInterface> cluster);
  ~Messenger() override;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // A new messenger held by a shared pointer (the engine's parts); the
  // pointer's deleter drops the construction reference.
  static std::shared_ptr<Messenger> create(const runtime_config& conf, net::node_id identity,
                                           const cdb::ClusterState& state, std::shared_ptr<ClusterInterface> cluster);

  // ---- start and stop (the context's thread)
  // Context, sockets, links of live peers, thread. ok or -errno. A node
  // without an address of its own does nothing and returns ok.
  [[nodiscard]] tq::Status init();
  // Asks the messenger thread to shut down and waits until its sockets are
  // closed. Returns at once before init or after a first call.
  void shutdown() override;
  bool init_done() const noexcept { return init_done_; }
  bool shutdown_complete() const noexcept { return shutdown_complete_.load(std::memory_order_acquire) != 0; }

  // ---- engine part (the control plane's event fan-out)
  [[nodiscard]] tq::Status init(const cdb::ClusterState&) override;
  // The control plane's node event: the status of the two-argument form.
  [[nodiscard]] tq::Status node_state_change(const repl::NodeEvent& e) override;
  void version_change(cdb::version v) override;
  void domain_state_change(const repl::DomainEvent& e) override;

  // ---- node events and versions (any thread)
  // Publishes the node's new state and posts the event to the messenger
  // thread. An event that cannot be applied (node id of 3000 or more, an
  // up or storage-down address of 8 characters or fewer) is refused with
  // -22: nothing changes and nothing is posted. `out` gets the snapshot.
  [[nodiscard]] tq::Status node_state_change(const repl::NodeEvent& e, node_state_ref* out);
  node_state_ref node_states() const override;
  bool node_online(net::node_id node) const override;
  dm::sw_version node_sw_version(net::node_id node) const override;

  // ---- control channel (any thread)
  void stop_req();
  void resume_req();
  void stop_control();
  void resume_control();
  void stop_heartbeat();
  void resume_heartbeat();
  template <class Event, class... A>
  void send_control(A&&... a);
  template <class Event, class... A>
  void send_control_locked(A&&... a);

  // ---- requests out (any thread)
  // The node-transport calls (node_transport.h); for_each_send_sm comes
  // with them.
  void acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res, StateMachine& sm,
                           sched::io_origin origin, sched::queue_parameters q, sm::Event event) override;
  [[nodiscard]] bool try_acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res) override;
  void release_reservation(net::node_id node, rm::reservation& res) override;
  // The larger of the node's pool maximum and the maximum it announced,
  // less what is reserved (under the pool's lock).
  uint64_t free_credits(net::node_id node) const override;
  void send_to_node_sm(rm::reservation& res, net::node_id node, rpc& msg, StateMachine& sm) override;
  void send_to_node_sm_remote(rpc& msg);
  void send_to_node_sm_local(rpc& msg);
  void cancel_requests(StateMachine& sm, const dm::node_list& nodes) override;
  void reply_sm_message(const netreq_hdr& hdr, rpc::uptr msg);

  // ---- incoming requests and responses
  // Installs a copy of both functions for the id (before init; id < 32).
  // A second registration of an id replaces the first with a WARN line,
  // except over the tests' request handler, which keeps its id.
  void register_handler(MsgId id, const Handler& h) override;
  // Answers a request; any thread. The reply's body starts with its status.
  void send_response(rpc& reply, const void* request_header, zmq::zmq_id request_id) override;
  // Serves one scheduled request (a worker, or the sender for local delivery).
  void server_process_msg(rpc::uptr msg);
  static rpc make_reply_msg(int status);
  static sched::parameters null_classify(const rpc& msg);
  std::vector<net_stat> get_net_stats() const;

  // ---- helpers
  static rpc_header::version map_version(const dm::sw_version& sw);
  static const char* zmq_event_str(uint16_t event);
  // The node id of a message holding a client_identity.
  static net::node_id16 zframe_from(zmq::msg_t& msg);
  // The server socket's admission of a link: a claimed node identity is
  // accepted only from that node's host in the cluster state (I/O thread).
  static bool admit_link(void* messenger, const void* identity, size_t len, const ::sockaddr_in* peer);
  // The receive callback registered on the server socket.
  static void recv_callback(void* messenger, zmq::msg_t* msg);
  void recv(zmq::msg_t* msg);

  // ---- reference counting (intrusive)
  friend void intrusive_ptr_add_ref(Messenger* m) noexcept;
  friend void intrusive_ptr_release(Messenger* m) noexcept;

  // ---- read-only views (tests, statistics)
  net::node_id identity() const noexcept override { return identity_; }
  Peer& peer(net::node_id node) { return peers_.at(node); }
  const Peer& peer(net::node_id node) const { return peers_.at(node); }
  cdb::version version() const noexcept override { return version_.load(std::memory_order_relaxed); }
  cdb::version start_version() const noexcept { return start_version_; }
  ReqState req_state() const noexcept { return req_state_; }
  bool is_shutdown() const noexcept { return shutdown_.load(std::memory_order_relaxed); }
  const Handler& handler(MsgId id) const { return handlers_.at(id); }
  const Peer::cos_def& cos_def() const noexcept { return cos_def_; }

 private:
  friend struct messenger_test_access;

  // ---- ownership of the messenger
  // The ownership word flags_ holds the flag bits in its low half. In the
  // checked builds (debug and the sanitizer builds) its high half records
  // the owner, a number of the owning thread's own, set in the same
  // exchange that sets busy and cleared with it, and every owner-only
  // function asserts that its thread is the one recorded.
#ifdef NDEBUG
  static constexpr bool owner_checks = false;
#else
  static constexpr bool owner_checks = true;
#endif
  static constexpr uint64_t flag_bits = 0xFFFFFFFFu;
  // This thread's mark in the high half (0 in unchecked builds).
  static uint64_t owner_mark() noexcept;
  // The word with busy (and `bits`) set by this thread: the owner mark goes
  // in only when busy was free, so a thread that merely queues work leaves
  // the current owner's mark alone.
  static uint64_t claimed(uint64_t f, uint64_t bits) noexcept {
    return f | busy | bits | ((f & busy) ? 0 : owner_mark());
  }
  // Ends the process when the calling thread is not the owner (checked
  // builds only; free otherwise).
  void assert_owner() const noexcept;
  // Sets busy (and pending_bit with it when the item had to be queued).
  bool try_claim() noexcept;
  void claim_in_poll();
  void release();
  void push_incoming(rpc::uptr msg);
  void push_send_request(rpc& msg);
  void push_send_response(rpc& msg);
  void set_pending_and_maybe_own(unsigned int bit);

  // ---- owner-only (each asserts its owner in checked builds): admission
  // Whether a received message may be processed at all: a request or a
  // response must come on a link whose claimed node is a slot of the table
  // (the transport admits a claimed node only from that node's address);
  // a connection without identity is served the heartbeat and nothing
  // else; any other direction is dropped. Owner; called first by
  // process_incoming_msg. Logs what it drops.
  [[nodiscard]] bool admit_incoming(const rpc& msg) const;

  // ---- owner-only: send path (requests)
  void forward_request(rpc& msg);
  void forward_client_req(rpc& msg, Peer& peer);
  void process_response_message(rpc::uptr msg);
  void reply_message(OutstandingRequest& entry, rpc::uptr msg);
  void abort_message(OutstandingRequest& entry);
  void abort_peer_request(Peer& peer, rpc& msg);
  void abort_client_messages(net::node_id node);
  void abort_all_messages();
  void abort_retry_message(OutstandingRequest& entry, net::sequence seq);
  void process_cancel_requests_event(StateMachine* sm);
  void process_cancel_request(rpc::uptr msg);

  // ---- owner-only: dispatch
  void process_incoming_msg(rpc::uptr msg);
  void process_incoming_msg_ref(rpc::uptr msg);
  void schedule_request(rpc::uptr msg, const msg_hdr& hdr);
  void process_resume_requests();
  void send_down_response(const rpc& request);
  void forward_response(rpc& reply);

  // ---- owner-only: heartbeats (messenger thread on every tick)
  void heartbeat_peers(clock::time_point now);
  void check_keep_alive(clock::time_point now);
  void process_heartbeat_request(rpc::uptr msg, zmq::zmq_id id, const rpc_header& header);
  void process_heartbeat_response(zmq::zmq_id id, rpc::uptr msg, const rpc_header& header);

  // ---- owner-only: peers and node events (messenger thread)
  void process_node_add(Peer& peer, const repl::NodeEvent& e);
  void process_node_up(Peer& peer, const repl::NodeEvent& e);
  void process_node_down(Peer& peer);
  void process_node_remove(Peer& peer);
  void process_connection_event();
  void process_node_event(ControlNodeEvent& ev);
  void advance_version(cdb::version v);
  void process_deferred_requests();

  // ---- replies (any thread; the remote one claims ownership or queues)
  void send_response_local(rpc& reply, const netreq_hdr& hdr);
  void send_response_remote(rpc& reply, const rpc_header& req_header, zmq::zmq_id id);

  // ---- messenger thread
  void msg_thread();
  void process_epoll_events(const epoll_event* events, int n);
  void process_server_sock();
  void process_client_control();
  void process_client_control_msg(zmq::zmq_msg& msg);
  void process_timer(clock::time_point now);
  void process_shutdown();
  void close_sockets();
  static void epoll_add_sock(int epoll_fd, zmq::socket_base_t* s);

  // ---- node events
  void set_node_host(net::node_id node, const std::string& addr);
  // -22 when the event cannot be applied (checked before anything changes).
  [[nodiscard]] tq::Status check_node_event(const repl::NodeEvent& e) const;
  connect_details details() const noexcept { return connect_details{zctx_.get(), keep_alive_idle_seconds_}; }
  // What each peer may have in progress here, in credits (remote_rpc_mem
  // in 4096-byte units, held in 32 bits).
  uint32_t credit_budget() const noexcept {
    const uint64_t c = rpc_mem_per_node_ >> 12;
    return c > UINT32_MAX ? UINT32_MAX : uint32_t(c);
  }

  // Fixed after construction (register_handler runs before init).
  array_map<Handler, MsgId, 32> handlers_;
  tq::refcnt<unsigned int> refcnt_{1};  // any thread
  const net::node_id identity_;
  const std::shared_ptr<ClusterInterface> cluster_;
  Peer::cos_def cos_def_;
  // The owner.
  tq::open_hash_map<net::node_seq, OutstandingRequest, net::node_seq_hash> outstanding_;
  bool init_done_ = false;  // the context's thread, before the thread starts
  // Written by the messenger thread; read by other threads as a hint
  // (send_control, shutdown), hence atomic, relaxed.
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> stopped_{false};  // heartbeat requests are not answered; any thread sets it
  // Written by the owner; read by workers in server_process_msg.
  std::atomic<ReqState> req_state_{ReqState::allow};
  std::atomic_int shutdown_complete_{0};
  // The messenger thread.
  bool control_stopped_ = false;
  std::vector<zmq::zmq_msg> deferred_controls_;
  // The owner.
  std::vector<rpc::uptr> deferred_reqs_;
  // One consumer (the owner); producers serialised by lock_.
  receive_queue incoming_msgs_;
  tq::mutex lock_;
  std::atomic<uint64_t> flags_{0};  // the ownership word, see owner_mark
  unique_fd busy_notify_;
  send_queue pending_send_requests_;
  send_queue pending_send_responses_;
  // Fixed after construction.
  int keep_alive_idle_seconds_ = 300;
  uint64_t rpc_mem_per_node_ = 0;
  // Made by init; used by the messenger thread (sockets) and the owner
  // (peer links).
  zmq::zctx_ptr zctx_;
  zmq::socket_base_t* server_sock_ = nullptr;
  zmq::socket_base_t* server_mon_ = nullptr;
  zmq::socket_base_t* control_server_ = nullptr;
  zmq::socket_base_t* control_client_ = nullptr;  // under control_lock_
  unique_fd timer_fd_;
  unique_fd shutdown_fd_;
  tq::mutex control_lock_;
  // stop_req: callers one at a time (stop_req_lock_), each waiting for the
  // messenger thread to count its StopRequests as applied. The wait holds
  // neither control_lock_ nor the control socket, so a control event sent
  // meanwhile (resume_control after stop_control) cannot be blocked by it.
  // Lock order: stop_req_lock_, control_lock_, stop_acks_lock_.
  std::mutex stop_req_lock_;
  std::mutex stop_acks_lock_;
  std::condition_variable stop_acks_cv_;
  uint64_t stop_acks_ = 0;  // stop_acks_lock_
  // The owner (the messenger thread for node events).
  std::atomic<cdb::version> version_{0};  // written by the owner, read by version_change
  cdb::version start_version_ = 0;
  std::multimap<cdb::version, rpc> version_deferred_;
  bool defer_outbound_reqs_ = true;
  std::vector<rpc> deferred_outbound_reqs_;
  peer_vector peers_;
  std::vector<net::node_id16> active_peers_;
  clock::time_point last_keep_alive_check_{};
  mutable tq::mutex node_states_lock_;
  node_state_ref node_states_;  // node_states_lock_
  // The IPv4 address (network order) each node's links must come from, 0
  // when none may. Written by construction and node_state_change, read by
  // I/O threads at link handshakes.
  mutable tq::mutex hosts_lock_;
  std::array<uint32_t, max_nodes> node_hosts_{};
  std::thread msg_thread_;
  // Tests drive the heartbeat tick with a clock of their own: while
  // manual_ticks_ is set, the messenger thread's timer leaves the tick to
  // them (messenger_test_access::tick, which sets in_manual_tick_ as the
  // owner).
  std::atomic<bool> manual_ticks_{false};
  bool in_manual_tick_ = false;  // the owner
  bool tick_allowed() const noexcept {
    return !manual_ticks_.load(std::memory_order_relaxed) || in_manual_tick_;
  }
};

template <class Event, class... A>
void Messenger::send_control(A&&... a) {
  std::lock_guard g(control_lock_);
  send_control_locked<Event>(std::forward<A>(a)...);
}

template <class Event, class... A>
void Messenger::send_control_locked(A&&... a) {
  if (shutdown_.load(std::memory_order_relaxed) || control_client_ == nullptr) return;
  zmq::zmq_msg m(sizeof(Event));
  Event* ev = new (m->data()) Event(std::forward<A>(a)...);
  // A terminated context keeps the message: the event's own members go here.
  if (zmq::zmq_msg_sendr(m.get(), control_client_, 0) != 0) ev->~Event();
}
