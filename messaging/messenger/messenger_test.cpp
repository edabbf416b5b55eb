// The messenger as a whole: construction, start and shut-down, on real
// loopback links.
#include "messaging/messenger/messenger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "messaging/messenger/messenger_test_util.h"

namespace {

using messenger_testing::Cluster;
using messenger_testing::ClusterOptions;
using messenger_testing::RecordingCluster;
using tq::testing::wait_until;

cdb::ClusterState state_of(std::vector<std::pair<NodeState, std::string>> nodes, cdb::version v = 7) {
  cdb::ClusterState s;
  s.version = v;
  for (auto& [st, addr] : nodes) {
    node_config n;
    n.state = st;
    n.addr = addr;
    n.sw_ver = dm::sw_version{1, 1, 5, 255, 0};
    s.nodes.push_back(n);
  }
  return s;
}

struct MessengerRef {
  Messenger* m;
  ~MessengerRef() {
    m->shutdown();
    intrusive_ptr_release(m);
  }
  Messenger* operator->() { return m; }
};

TEST(MessengerConstruction, SlotsWeightsVersionAndSnapshot) {
  tq::thread::init_ids(32);
  runtime_config conf = default_runtime_config();
  conf.resync_weight = 3;
  conf.read_weight = 90;
  conf.repl_add_weight = 5;
  conf.rpc_timeout_sec = 9;
  conf.remote_rpc_mem = 1 << 20;
  auto state = state_of({{NodeState::down, "tcp://127.0.0.1:1"},
                         {NodeState::up, ""},
                         {NodeState::add, "tcp://127.0.0.1:3"},
                         {NodeState::not_present, ""},
                         {NodeState::storage_down, "tcp://127.0.0.1:5"}});
  MessengerRef m{new Messenger(conf, net::node_id(1), state, std::make_shared<RecordingCluster>())};

  EXPECT_EQ(m->version(), 7u);
  EXPECT_EQ(Peer::max_heartbeats_missed.load(), 9);
  const Peer::cos_def want{{sched::resync, 3}, {sched::user_io, 90}, {sched::repl_add, 5}};
  EXPECT_EQ(m->cos_def(), want);

  // Live for add, up and storage_down; dead otherwise; this node is up
  // with this program's own version whatever the state says.
  const bool dead[] = {true, false, false, true, false};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m->peer(i).is_dead(), dead[i]) << i;
    EXPECT_EQ(m->peer(i).peer_identity(), net::node_id(i));
    EXPECT_EQ(m->peer(i).identity(), net::node_id(1));
    EXPECT_EQ(m->peer(i).credits(), (1u << 20) / 4096);
    EXPECT_EQ(m->peer(i).ack_seq(), m->peer(i).send_seq());
  }
  EXPECT_EQ(m->peer(1).sw_version(), dm::sw_version::current());
  EXPECT_EQ(m->peer(0).sw_version(), (dm::sw_version{1, 1, 5, 255, 0}));
  EXPECT_EQ(m->peer(0).pool().max_val(), Peer::pool_initial_max);
  EXPECT_EQ(m->peer(1).pool().max_val(), UINT64_MAX);

  // Every one of the 3000 slots exists; those past the state are default.
  EXPECT_TRUE(m->peer(2999).is_dead());
  EXPECT_TRUE(m->peer(2999).addr().empty());

  auto snap = m->node_states();
  ASSERT_EQ(snap->size(), 5u);
  EXPECT_EQ((*snap)[2], NodeState::add);
  EXPECT_FALSE(m->node_online(0));
  EXPECT_TRUE(m->node_online(1));
  EXPECT_FALSE(m->node_online(4));
  EXPECT_FALSE(m->node_online(40));
  Peer::max_heartbeats_missed.store(15);
}

TEST(MessengerConstruction, ZeroTimeoutKeepsTheHeartbeatLimit) {
  tq::thread::init_ids(32);
  Peer::max_heartbeats_missed.store(15);
  runtime_config conf = default_runtime_config();
  conf.rpc_timeout_sec = 0;
  MessengerRef m{new Messenger(conf, net::node_id(0), state_of({{NodeState::up, ""}}), nullptr)};
  EXPECT_EQ(Peer::max_heartbeats_missed.load(), 15);
}

TEST(MessengerLifecycle, NoOwnAddressStaysIdle) {
  tq::thread::init_ids(32);
  MessengerRef m{new Messenger(default_runtime_config(), net::node_id(0), state_of({{NodeState::up, ""}}), nullptr)};
  EXPECT_EQ(m->init(), 0);
  EXPECT_FALSE(m->init_done());
  m->shutdown();
  EXPECT_FALSE(m->shutdown_complete());
}

TEST(MessengerLifecycle, ThreeNodesStartLinkAndShutDownTwice) {
  Cluster c;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(c[i].init_done());
    messenger_test_access::read(c[i], [&] {
      for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_NE(c[i].peer(j).req_sock(), nullptr);
        EXPECT_NE(c[i].peer(j).rsp_sock(), nullptr);
      }
      auto active = messenger_test_access::active_peers(c[i]);
      EXPECT_EQ(active.size(), 2u);
      for (auto n : active) EXPECT_NE(net::node_id(n), net::node_id(uint32_t(i)));
      return 0;
    });
  }
  c[0].shutdown();
  EXPECT_TRUE(c[0].shutdown_complete());
  EXPECT_TRUE(c[0].is_shutdown());
  c[0].shutdown();  // returns at once
  EXPECT_EQ(c[0].req_state(), Messenger::ReqState::abort);
}

}  // namespace

namespace {

using messenger_testing::Cluster;
using tq::testing::wait_until;
using access = messenger_test_access;

messenger_testing::ClusterOptions nodes(size_t n, bool own_up = true) {
  messenger_testing::ClusterOptions o;
  o.nodes = n;
  o.own_up = own_up;
  return o;
}

// The messenger thread, woken by a control event while a sender owns the
// messenger, waits for it (poll_ready) and runs once the sender lets go.
TEST(MessengerOwnership, MessengerThreadWaitsForTheOwner) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  const cdb::version v0 = m.version();
  access::claim(m);
  m.version_change(v0 + 4);
  EXPECT_TRUE(wait_until([&] { return access::flags(m) & Messenger::poll_ready; }));
  EXPECT_EQ(m.version(), v0);  // nothing ran while another thread owned it
  access::release(m);
  EXPECT_TRUE(c.wait_version(0, v0 + 4));
  // The word is clear again once everyone let go.
  EXPECT_TRUE(wait_until([&] { return access::flags(m) == 0; }));
}

// Held control events run after the resume, in their order: an add then a
// remove of one node leaves the default slot (the other order would leave
// the added one).
TEST(MessengerControl, StopControlHoldsEventsUntilResume) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  m.stop_control();
  const repl::NodeEvent add(2, net::node_id(5), NodeState::add, "tcp://127.0.0.1:9", {}, dm::sw_version{}, {});
  const repl::NodeEvent rem(3, net::node_id(5), NodeState::remove, "", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(add, nullptr).is_ok());
  ASSERT_TRUE(m.node_state_change(rem, nullptr).is_ok());
  m.version_change(4);
  EXPECT_TRUE(wait_until([&] { return access::read(m, [&] { return access::deferred_controls(m); }) == 3; }));
  EXPECT_EQ(m.version(), 1u);
  EXPECT_TRUE(access::read(m, [&] { return m.peer(5).addr().empty(); }));
  m.resume_control();
  EXPECT_TRUE(c.wait_version(0, 4));
  access::read(m, [&] {
    EXPECT_EQ(access::deferred_controls(m), 0u);
    EXPECT_FALSE(access::control_stopped(m));
    EXPECT_TRUE(m.peer(5).addr().empty());
    EXPECT_TRUE(m.peer(5).is_dead());
    return 0;
  });
}

TEST(MessengerControl, StopRequestsReturnsAfterTheSwitch) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  m.stop_req();
  EXPECT_EQ(m.req_state(), Messenger::ReqState::delay);
  m.resume_req();
  EXPECT_TRUE(wait_until([&] { return m.req_state() == Messenger::ReqState::allow; }));
}

// stop_req after a stop_control waits for the resume, which another thread
// sends while it waits: the two never wait for each other. Repeated, with
// the threads started in both orders.
TEST(MessengerControl, StopRequestsRacingStopAndResumeControl) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stopped{false};
    m.stop_control();
    std::thread req([&] {
      m.stop_req();
      stopped.store(true);
    });
    std::thread ctl([&] {
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      m.resume_control();
    });
    ctl.join();
    ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
    req.join();
    EXPECT_EQ(m.req_state(), Messenger::ReqState::delay);
    // Two callers at once both return once the switch is made.
    std::thread a([&] { m.stop_req(); });
    m.stop_req();
    a.join();
    m.resume_req();
    ASSERT_TRUE(wait_until([&] { return m.req_state() == Messenger::ReqState::allow; }));
  }
}

TEST(MessengerControl, AfterShutdownControlCallsDoNothing) {
  Cluster c(nodes(2));
  Messenger& m = c[0];
  m.shutdown();
  m.stop_req();  // returns at once
  m.stop_control();
  m.version_change(99);
  const repl::NodeEvent add(5, net::node_id(7), NodeState::add, "tcp://127.0.0.1:9", {}, dm::sw_version{}, {});
  node_state_ref snap;
  EXPECT_TRUE(m.node_state_change(add, &snap).is_ok());
  EXPECT_EQ(snap->size(), 8u);  // the snapshot still follows the control plane
  EXPECT_EQ(m.version(), 1u);
  EXPECT_EQ(m.req_state(), Messenger::ReqState::abort);
}

// A messenger destroyed without a shut-down stops its thread first, so the
// destruction neither hangs nor leaves the thread running.
TEST(MessengerLifecycle, DestroyedWithoutShutdownEndsItsThread) {
  Cluster c(nodes(1, false));
  auto* m = new Messenger(default_runtime_config(), net::node_id(0), c.state(), nullptr);
  c.stop(0);  // frees the port of node 0
  ASSERT_EQ(m->init(), 0);
  ASSERT_TRUE(m->init_done());
  delete m;
}

}  // namespace

namespace {

// A start that fails returns the errno and leaves a messenger that can
// still be destroyed (its half-opened sockets closed, no thread).
TEST(MessengerLifecycle, FailedStartsReturnTheError) {
  messenger_testing::Cluster c(nodes(1, false));
  // The port is the running node's own: the bind fails.
  auto* taken = new Messenger(default_runtime_config(), net::node_id(0), c.state(), nullptr);
  EXPECT_EQ(taken->init(), -EADDRINUSE);
  EXPECT_FALSE(taken->init_done());
  taken->shutdown();
  delete taken;

  // A live peer whose address cannot be connected to.
  cdb::ClusterState s = c.state();
  s.nodes[0].addr = messenger_testing::node_addr(tq::testing::free_port());
  node_config bad;
  bad.state = NodeState::up;
  bad.addr = "tcp://nohost:1";
  s.nodes.push_back(bad);
  auto* m = new Messenger(default_runtime_config(), net::node_id(0), s, nullptr);
  EXPECT_EQ(m->init(), -EINVAL);
  delete m;

  // This node's id past the table.
  auto* far = new Messenger(default_runtime_config(), net::node_id(3000), s, nullptr);
  EXPECT_EQ(far->init(), tq::Status::invalid_value);
  delete far;
}

}  // namespace

namespace {

// Senders taking the ownership word in a tight loop against the messenger
// thread processing control events: no two owners ever overlap (the
// messenger thread writes control_stopped_, the senders read it and bump a
// plain counter: the thread-sanitizer build reports any overlap), and the
// messenger thread, woken through busy_notify_, processes every event.
TEST(MessengerOwnership, OwnersNeverOverlapAndNoWakeUpIsLost) {
  messenger_testing::Cluster c(nodes(1));
  Messenger& m = c[0];
  const cdb::version v0 = m.version();
  constexpr int threads = 3, rounds = 3000, versions = 200;
  uint64_t counter = 0;  // touched only by the owner
  std::atomic<int> stopped_seen{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        messenger_test_access::claim(m);
        ++counter;
        if (messenger_test_access::control_stopped(m)) stopped_seen.fetch_add(1, std::memory_order_relaxed);
        messenger_test_access::release(m);
      }
    });
  for (int v = 1; v <= versions; ++v) {
    if (v % 10 == 0) m.stop_control();
    m.version_change(v0 + v);
    if (v % 10 == 5) m.resume_control();
  }
  m.resume_control();
  for (auto& t : ts) t.join();
  EXPECT_TRUE(c.wait_version(0, v0 + versions));
  EXPECT_EQ(messenger_test_access::read(m, [&] { return counter; }), uint64_t(threads) * rounds);
  EXPECT_FALSE(messenger_test_access::read(m, [&] { return messenger_test_access::control_stopped(m); }));
}

// In the checked builds (debug and the sanitizers) the ownership word
// records its owner: each thread's claim leaves a mark of its own, the
// release clears it, and an owner-only path run by a thread that is not the
// owner ends the process, whether nobody or another thread owns the word.
TEST(MessengerOwnership, TheWordRecordsItsOwnerAndOwnerOnlyPathsCheckIt) {
  using access = messenger_test_access;
  if (!access::owner_checks()) GTEST_SKIP() << "the owner is recorded and checked in checked builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tq::thread::init_ids(32);
  MessengerRef ref{new Messenger(default_runtime_config(), net::node_id(0), state_of({{NodeState::up, ""}}), nullptr)};
  Messenger* m = ref.m;
  const rpc msg;
  EXPECT_EQ(access::owner(*m), 0u);
  access::claim(*m);
  const uint64_t mine = access::owner(*m);
  EXPECT_NE(mine, 0u);
  EXPECT_FALSE(access::admit_incoming(*m, msg)) << "the owner passes the check; the empty message is refused";
  access::release(*m);
  EXPECT_EQ(access::owner(*m), 0u);
  EXPECT_DEATH(access::admit_incoming(*m, msg), "owner_mark");

  std::mutex mu;
  std::condition_variable cv;
  bool claimed = false, done = false;
  uint64_t theirs = 0;
  std::thread other([&] {
    access::claim(*m);
    std::unique_lock g(mu);
    theirs = access::owner(*m);
    claimed = true;
    cv.notify_all();
    cv.wait(g, [&] { return done; });
    access::release(*m);
  });
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return claimed; });
  }
  EXPECT_NE(theirs, 0u);
  EXPECT_NE(theirs, mine);
  EXPECT_DEATH(access::admit_incoming(*m, msg), "owner_mark");
  {
    std::lock_guard g(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(access::owner(*m), 0u);
}

}  // namespace
