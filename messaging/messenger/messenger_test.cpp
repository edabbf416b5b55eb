// The messenger as a whole: construction, start and shut-down, on real
// loopback links.
#include "messaging/messenger/messenger.h"

#include <gtest/gtest.h>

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
    for (uint32_t j = 0; j < 3; ++j) {
      EXPECT_NE(c[i].peer(j).req_sock(), nullptr);
      EXPECT_NE(c[i].peer(j).rsp_sock(), nullptr);
    }
    auto active = messenger_test_access::active_peers(c[i]);
    EXPECT_EQ(active.size(), 2u);
    for (auto n : active) EXPECT_NE(net::node_id(n), net::node_id(uint32_t(i)));
  }
  c[0].shutdown();
  EXPECT_TRUE(c[0].shutdown_complete());
  EXPECT_TRUE(c[0].is_shutdown());
  c[0].shutdown();  // returns at once
  EXPECT_EQ(c[0].req_state(), Messenger::ReqState::abort);
}

}  // namespace
