// Test fixtures for the messenger: real Messenger instances in one process,
// each with its own loopback port, talking over real links.
//
// messenger_testing::Cluster builds a cluster state of N nodes (all up at
// tcp://127.0.0.1:<free port>), a messenger per started node with its own
// recording ClusterInterface, lets the test register handlers before init,
// starts them, and by default gives every node its own up event (which
// releases requests held until then and pings the peers). The state-machine
// engine runs on a worker pool for the fixture's life. Destruction shuts
// every messenger down and collects them. Test-only code.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "control/engine/recording_cluster.h"
#include "control/engine/repl_context.h"
#include "control/engine/runtime_config.h"
#include "control/test_ports.h"
#include "messaging/messenger/messenger.h"
#include "runtime/sm_test_util.h"
#include "runtime/test_wait.h"
#include "runtime/thread_ids.h"

namespace messenger_testing {

using tq::testing::wait_until;

// Records what the messenger tells the control plane; thread-safe.
using RecordingCluster = engine_testing::RecordingCluster;

struct ClusterOptions {
  size_t nodes = 3;
  runtime_config conf = default_runtime_config();
  cdb::version version = 1;       // the cluster state's version
  int workers = 2;                // engine and request-scheduler workers
  std::set<size_t> not_started;   // nodes in the state without a messenger
  bool own_up = true;             // give each started node its own up event after init
  // Called for each started node after construction, before init (the
  // place to register handlers).
  std::function<void(size_t, Messenger&)> before_init;
  // Changes the cluster state (built with every node up on loopback)
  // before any messenger is built.
  std::function<void(cdb::ClusterState&)> edit_state;
};

// The loopback address of a node's server socket.
inline std::string node_addr(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

class Cluster {
 public:
  explicit Cluster(ClusterOptions o = {}) : opts_(std::move(o)) {
    // Every thread that touches a credit pool needs a slot in the pools'
    // per-thread tables: messenger threads, I/O threads, workers, the test.
    tq::thread::init_ids(32);
    workers_ = std::make_unique<sm::testing::worker_pool>(opts_.workers);
    state_.version = opts_.version;
    for (size_t i = 0; i < opts_.nodes; ++i) {
      node_config n;
      n.state = NodeState::up;
      n.addr = node_addr(tq::testing::free_port());
      n.sw_ver = dm::sw_version::current();
      state_.nodes.push_back(n);
    }
    if (opts_.edit_state) opts_.edit_state(state_);
    messengers_.resize(opts_.nodes);
    clusters_.resize(opts_.nodes);
    for (size_t i = 0; i < opts_.nodes; ++i) {
      if (opts_.not_started.count(i)) continue;
      start(i);
    }
  }

  ~Cluster() {
    for (size_t i = 0; i < messengers_.size(); ++i) stop(i);
    workers_.reset();
    // Two scans: the first takes the dropped messengers off the threads'
    // lists, the second deletes what no machine marks.
    StateMachine::engine_.watchdog_run();
    StateMachine::engine_.watchdog_run();
  }

  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Builds, initialises and (own_up) announces node i.
  void start(size_t i) {
    clusters_[i] = std::make_shared<RecordingCluster>();
    messengers_[i] = new Messenger(opts_.conf, net::node_id(uint32_t(i)), state_, clusters_[i]);
    if (opts_.before_init) opts_.before_init(i, *messengers_[i]);
    const tq::Status rc = messengers_[i]->init();
    TQ_ASSERT(rc.is_ok());
    if (opts_.own_up) own_up(i);
  }

  // Shuts node i down and drops the fixture's reference.
  void stop(size_t i) {
    Messenger* m = messengers_[i];
    if (!m) return;
    messengers_[i] = nullptr;
    m->shutdown();
    intrusive_ptr_release(m);
  }

  // Node `node`'s event as the control plane would send it to `to`.
  repl::NodeEvent event(size_t node, NodeState state, cdb::version version) const {
    return repl::NodeEvent(version, net::node_id(uint32_t(node)), state, state_.nodes[node].addr, {},
                           state_.nodes[node].sw_ver, {});
  }
  // Hands `to` the event; its status (a refused event changes nothing).
  tq::Status send_event(size_t to, const repl::NodeEvent& e) { return messengers_[to]->node_state_change(e, nullptr); }
  // Node i's own up event at the cluster version.
  void own_up(size_t i) {
    const tq::Status s = send_event(i, event(i, NodeState::up, state_.version));
    TQ_ASSERT(s.is_ok());
  }

  // Waits until node i's messenger thread has reached `v`.
  bool wait_version(size_t i, cdb::version v) {
    return wait_until([&] { return messengers_[i]->version() >= v; });
  }

  Messenger& operator[](size_t i) { return *messengers_[i]; }
  Messenger* get(size_t i) { return messengers_[i]; }
  RecordingCluster& cluster_if(size_t i) { return *clusters_[i]; }
  const cdb::ClusterState& state() const { return state_; }
  cdb::ClusterState& state() { return state_; }
  const std::string& addr(size_t i) const { return state_.nodes[i].addr; }
  size_t size() const { return messengers_.size(); }
  sm::testing::worker_pool& workers() { return *workers_; }

 private:
  ClusterOptions opts_;
  std::unique_ptr<sm::testing::worker_pool> workers_;
  cdb::ClusterState state_;
  std::vector<Messenger*> messengers_;
  std::vector<std::shared_ptr<RecordingCluster>> clusters_;
};

}  // namespace messenger_testing

// Reads the messenger's owner-only state in tests. Only call while the
// messenger's owner cannot run (see run_as_owner) or for values read
// racily on purpose.
struct messenger_test_access {
  // Runs f as the owner of the messenger: waits for ownership the way a
  // sender does, so that f sees the protocol state settled.
  template <class F>
  static void run_as_owner(Messenger& m, F&& f) {
    while (!m.try_claim()) std::this_thread::yield();
    f();
    m.release();
  }
  // Takes and gives back ownership as a sender would (for tests that hold
  // it across other threads' work).
  static void claim(Messenger& m) {
    while (!m.try_claim()) std::this_thread::yield();
  }
  static void release(Messenger& m) { m.release(); }
  // f's result, computed as the owner.
  template <class F>
  static auto read(Messenger& m, F&& f) {
    while (!m.try_claim()) std::this_thread::yield();
    auto v = f();
    m.release();
    return v;
  }
  static size_t outstanding(Messenger& m) { return m.outstanding_.size(); }
  static std::vector<net::node_id16> active_peers(Messenger& m) { return m.active_peers_; }
  static size_t version_deferred(Messenger& m) { return m.version_deferred_.size(); }
  static size_t deferred_outbound(Messenger& m) { return m.deferred_outbound_reqs_.size(); }
  static bool defer_outbound(Messenger& m) { return m.defer_outbound_reqs_; }
  static size_t deferred_reqs(Messenger& m) { return m.deferred_reqs_.size(); }
  static size_t deferred_controls(Messenger& m) { return m.deferred_controls_.size(); }
  static bool control_stopped(Messenger& m) { return m.control_stopped_; }
  // Whether this build records the owner and checks owner-only paths.
  static constexpr bool owner_checks() { return Messenger::owner_checks; }
  // The owner's mark in the ownership word (0 when nobody owns it).
  static uint64_t owner(Messenger& m) { return m.flags_.load() & ~Messenger::flag_bits; }
  // The flag bits of the ownership word (without the owner's mark).
  static unsigned int flags(Messenger& m) { return static_cast<unsigned int>(m.flags_.load() & Messenger::flag_bits); }
  static zmq::socket_base_t* server_sock(Messenger& m) { return m.server_sock_; }
  static int busy_notify_fd(Messenger& m) { return m.busy_notify_.get(); }

  // Peer fields the slot operations keep or replace.
  static tq::open_hash_set<net::sequence>& serving(Peer& p) { return p.outstanding_requests_; }
  static void set_need_keep_alive(Peer& p, bool v) { p.need_keep_alive_ = v; }
  static void set_num_request_out(Peer& p, int n) { p.num_request_out_ = n; }
  static void set_recv_seq(Peer& p, net::sequence s) { p.recv_seq_ = s; }

  // ---- requests, dispatch and heartbeats
  // The requests held until this node's own up event (owner only).
  static std::vector<rpc>& deferred_outbound_list(Messenger& m) { return m.deferred_outbound_reqs_; }
  // From now on the messenger thread's timer leaves the heartbeat tick to
  // tick() below.
  static void set_manual_ticks(Messenger& m, bool on) { m.manual_ticks_.store(on); }
  // One timer tick at `now`, as the owner.
  static void tick(Messenger& m, Messenger::clock::time_point now) {
    run_as_owner(m, [&] {
      m.in_manual_tick_ = true;
      m.check_keep_alive(now);
      m.heartbeat_peers(now);
      m.in_manual_tick_ = false;
    });
  }
  // The outstanding entries to `node`, sorted by sequence (owner only).
  static std::vector<net::sequence> outstanding_to(Messenger& m, net::node_id node) {
    std::vector<net::sequence> v;
    for (auto& e : m.outstanding_)
      if (e.key.node == node) v.push_back(e.key.seq);
    std::sort(v.begin(), v.end());
    return v;
  }
  static Peer& peer(Messenger& m, net::node_id node) { return m.peers_[node]; }
  // Owner-only entry points, for tests that craft what they hand in (each
  // call inside run_as_owner).
  static void process_incoming_msg(Messenger& m, rpc::uptr msg) { m.process_incoming_msg(std::move(msg)); }
  static void process_response_message(Messenger& m, rpc::uptr msg) { m.process_response_message(std::move(msg)); }
  static void process_heartbeat_response(Messenger& m, zmq::zmq_id id, rpc::uptr msg, const rpc_header& header) {
    m.process_heartbeat_response(id, std::move(msg), header);
  }
  static void forward_response(Messenger& m, rpc& reply) { m.forward_response(reply); }
  static bool admit_incoming(Messenger& m, const rpc& msg) { return m.admit_incoming(msg); }
  // Peer fields a test sets or reads as the owner.
  static net::sequence& send_seq(Peer& p) { return p.send_seq_; }
  static net::sequence& ack_seq(Peer& p) { return p.ack_seq_; }
  static uint32_t& credits(Peer& p) { return p.credits_; }
  static tq::open_hash_set<net::sequence>& in_progress(Peer& p) { return p.outstanding_requests_; }
  static zmq::socket_base_t*& rsp_link(Peer& p) { return p.rsp_sock_; }
};

