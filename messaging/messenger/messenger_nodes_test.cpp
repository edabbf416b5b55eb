// Peer slots under node events, the node-state snapshot, versions, the
// refusal of control-plane input the messenger cannot apply, and the
// admission of links and messages by the node they claim.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/request_test_util.h"
#include "messaging/zmq/wrappers.h"

namespace {

using messenger_testing::Cluster;
using messenger_testing::ClusterOptions;
using tq::testing::wait_until;
using access = messenger_test_access;

ClusterOptions nodes(size_t n) {
  ClusterOptions o;
  o.nodes = n;
  return o;
}

uint64_t pings_sent(Messenger& m, uint32_t to) {
  return access::read(m, [&] { return m.peer(to).stats()[MsgId::ping].requests_sent_.get(); });
}

bool is_dead(Messenger& m, uint32_t node) {
  return access::read(m, [&] { return m.peer(node).is_dead(); });
}

// Waits until every control event posted so far has been processed: a
// version event behind them moves the version.
void settle(Cluster& c, size_t i) {
  const cdb::version v = c[i].version() + 1;
  c[i].version_change(v);
  ASSERT_TRUE(c.wait_version(i, v));
}

// ---------------------------------------------------------------- peers

TEST(MessengerPeers, OwnUpPingsEveryLivePeerButItself) {
  Cluster c(nodes(3));
  for (size_t i = 0; i < 3; ++i) {
    settle(c, i);
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(pings_sent(c[i], j), j == i ? 0u : 1u) << i << "->" << j;
  }
}

TEST(MessengerPeers, DownNodeReportedUpGetsLinksHeartbeatListAndPing) {
  ClusterOptions o = nodes(3);
  o.edit_state = [](cdb::ClusterState& s) { s.nodes[2].state = NodeState::down; };
  Cluster c(o);
  Messenger& m = c[0];
  settle(c, 0);
  ASSERT_TRUE(is_dead(m, 2));
  EXPECT_EQ(access::read(m, [&] { return m.peer(2).req_sock(); }), nullptr);
  EXPECT_EQ(pings_sent(m, 2), 0u);
  EXPECT_EQ(access::read(m, [&] { return access::active_peers(m); }).size(), 1u);

  const auto before = Peer::clock::now();
  ASSERT_TRUE(c.send_event(0, c.event(2, NodeState::up, 20)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 20));
  access::read(m, [&] {
    const Peer& p = m.peer(2);
    EXPECT_FALSE(p.is_dead());
    EXPECT_NE(p.req_sock(), nullptr);
    EXPECT_NE(p.rsp_sock(), nullptr);
    EXPECT_EQ(p.heartbeats_sent(), 0);
    EXPECT_GE(p.heartbeat_at(), before + Peer::heartbeat_interval);
    EXPECT_EQ(p.stats()[MsgId::ping].requests_sent_.get(), 1u);
    auto active = access::active_peers(m);
    EXPECT_EQ(active.back(), net::node_id16(uint16_t(2)));
    return 0;
  });
}

TEST(MessengerPeers, UpForALiveNodeOnlyChangesItsVersion) {
  Cluster c(nodes(2));
  Messenger& m = c[0];
  settle(c, 0);
  auto links = [&] { return access::read(m, [&] { return std::pair(m.peer(1).req_sock(), m.peer(1).rsp_sock()); }); };
  const auto before = links();
  repl::NodeEvent e = c.event(1, NodeState::up, 5);
  e.sw_version_ = dm::sw_version{1, 1, 5, 9, 0};
  ASSERT_TRUE(c.send_event(0, e).is_ok());
  ASSERT_TRUE(c.wait_version(0, 5));
  EXPECT_EQ(links(), before);
  EXPECT_EQ(pings_sent(m, 1), 1u);  // only the one of the own up event
  EXPECT_EQ(m.node_sw_version(1), (dm::sw_version{1, 1, 5, 9, 0}));
  EXPECT_EQ(m.peer(1).protocol_version(), rpc_header::v1);
  EXPECT_EQ(access::read(m, [&] { return access::active_peers(m); }).size(), 1u);
}

TEST(MessengerPeers, AddedThenRemovedWithoutUpIsADefaultSlot) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  const repl::NodeEvent add(2, net::node_id(7), NodeState::add, "tcp://127.0.0.1:9", {}, dm::sw_version{1, 2, 0, 0, 0},
                            {});
  ASSERT_TRUE(m.node_state_change(add, nullptr).is_ok());
  ASSERT_TRUE(c.wait_version(0, 2));
  access::read(m, [&] {
    EXPECT_TRUE(m.peer(7).is_dead());
    EXPECT_EQ(m.peer(7).addr(), "tcp://127.0.0.1:9");
    EXPECT_EQ(m.peer(7).peer_identity(), net::node_id(7));
    EXPECT_EQ(m.peer(7).req_sock(), nullptr);
    return 0;
  });
  const repl::NodeEvent rem(3, net::node_id(7), NodeState::remove, "", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(rem, nullptr).is_ok());
  ASSERT_TRUE(c.wait_version(0, 3));
  access::read(m, [&] {
    EXPECT_TRUE(m.peer(7).is_dead());
    EXPECT_TRUE(m.peer(7).addr().empty());
    EXPECT_EQ(m.peer(7).peer_identity(), net::node_id(0));
    return 0;
  });
  EXPECT_EQ((*m.node_states())[7], NodeState::not_present);
  EXPECT_FALSE(m.node_online(7));
}

// An add event for a slot that is live keeps its sequences and links: a
// fresh slot would reseed the numbers under requests in flight.
TEST(MessengerPeers, AddForALiveSlotKeepsItsState) {
  ClusterOptions o = nodes(2);
  o.before_init = [](size_t, Messenger& m) { messenger_testing::register_echo(m); };
  Cluster c(o);
  Messenger& m = c[0];
  settle(c, 0);
  // The up event's ping may still be unanswered: a round trip behind it
  // acknowledges it, so no reply moves the sequence numbers read below.
  ASSERT_TRUE(messenger_testing::sync(m, 1));
  const auto [seq, ack, req] = access::read(
      m, [&] { return std::tuple(m.peer(1).send_seq(), m.peer(1).ack_seq(), m.peer(1).req_sock()); });
  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::add, 9)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 9));
  access::read(m, [&] {
    EXPECT_FALSE(m.peer(1).is_dead());
    EXPECT_EQ(m.peer(1).send_seq(), seq);
    EXPECT_EQ(m.peer(1).ack_seq(), ack);
    EXPECT_EQ(m.peer(1).req_sock(), req);
    return 0;
  });
}

TEST(MessengerPeers, DownClosesLinksAndLeavesTheHeartbeatList) {
  Cluster c(nodes(3));
  Messenger& m = c[0];
  settle(c, 0);
  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 4)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 4));
  access::read(m, [&] {
    EXPECT_TRUE(m.peer(1).is_dead());
    EXPECT_EQ(m.peer(1).req_sock(), nullptr);
    EXPECT_EQ(m.peer(1).rsp_sock(), nullptr);
    EXPECT_EQ(m.peer(1).num_request_out(), 0);
    auto active = access::active_peers(m);
    EXPECT_EQ(active, std::vector<net::node_id16>{net::node_id16(uint16_t(2))});
    return 0;
  });
  // A removal of a node still live goes through the down steps first.
  ASSERT_TRUE(c.send_event(0, c.event(2, NodeState::remove, 5)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 5));
  access::read(m, [&] {
    EXPECT_TRUE(m.peer(2).is_dead());
    EXPECT_TRUE(access::active_peers(m).empty());
    return 0;
  });
}

TEST(MessengerPeers, ProtocolVersionMap) {
  struct {
    dm::sw_version sw;
    rpc_header::version want;
  } cases[] = {
      {{0, 0, 0, 0, 0}, rpc_header::v1},   {{1, 1, 5, 255, 7}, rpc_header::v1}, {{1, 1, 6, 0, 0}, rpc_header::v2},
      {{1, 1, 6, 0, 99}, rpc_header::v2},  {{2, 0, 0, 0, 0}, rpc_header::v2},   {{1, 0, 255, 255, 0}, rpc_header::v1},
      {{255, 255, 255, 0, 0}, rpc_header::v2},
  };
  for (const auto& t : cases) EXPECT_EQ(Messenger::map_version(t.sw), t.want) << int(t.sw.major) << "." << int(t.sw.revision);
}

TEST(MessengerPeers, ConnectionEventNames) {
  const std::pair<uint16_t, const char*> cases[] = {
      {1, "connected"}, {2, "connect_delayed"}, {4, "connect_retried"}, {8, "listening"},
      {16, "bind_failed"}, {32, "open"}, {64, "accept_failed"}, {128, "closed"},
      {256, "close_failed"}, {512, "disconnected"}, {1024, "monitor_stopped"}, {4096, ""}, {3, ""},
  };
  for (auto [code, name] : cases) EXPECT_STREQ(Messenger::zmq_event_str(code), name) << code;
}

// ---------------------------------------------------------------- snapshot and versions

TEST(MessengerNodes, AddGrowsTheSnapshotAndRemoveClearsIt) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  const node_state_ref first = m.node_states();
  node_state_ref snap;
  const repl::NodeEvent add(2, net::node_id(40), NodeState::add, "tcp://127.0.0.1:9", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(add, &snap).is_ok());
  ASSERT_EQ(snap->size(), 41u);
  for (size_t i = 1; i < 40; ++i) EXPECT_EQ((*snap)[i], NodeState::not_present) << i;
  EXPECT_EQ((*snap)[40], NodeState::add);
  EXPECT_EQ(first->size(), 1u);  // a published snapshot never changes
  EXPECT_EQ(m.node_states(), snap);

  const repl::NodeEvent up(3, net::node_id(0), NodeState::up, c.addr(0), {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(up, &snap).is_ok());
  EXPECT_TRUE(m.node_online(0));
  const repl::NodeEvent rem(4, net::node_id(0), NodeState::remove, "", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(rem, &snap).is_ok());
  EXPECT_EQ((*snap)[0], NodeState::not_present);
  EXPECT_FALSE(m.node_online(0));
  // A removal past the end leaves the list as it is.
  const repl::NodeEvent far(5, net::node_id(100), NodeState::remove, "", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(far, &snap).is_ok());
  EXPECT_EQ(snap->size(), 41u);
  EXPECT_TRUE(c.wait_version(0, 5));
}

// Control-plane input the messenger cannot apply is refused with -22
// before anything changes: no new snapshot, nothing posted.
TEST(MessengerNodes, UnusableEventsAreRefused) {
  Cluster c(nodes(2));
  Messenger& m = c[0];
  settle(c, 0);
  struct {
    const char* what;
    uint32_t node;
    NodeState state;
    const char* addr;
  } cases[] = {
      {"node id 3000", 3000, NodeState::up, "tcp://127.0.0.1:5"},
      {"node id 65535", 65535, NodeState::add, "tcp://127.0.0.1:5"},
      {"address of 8 characters", 1, NodeState::up, "tcp://:1"},
      {"empty address", 1, NodeState::storage_down, ""},
      {"host that is no address", 1, NodeState::up, "tcp://nohost:5"},
      {"no port", 1, NodeState::up, "tcp://127.0.0.1"},
      {"state past remove", 1, NodeState(9), "tcp://127.0.0.1:5"},
  };
  m.stop_control();
  const node_state_ref before = m.node_states();
  for (const auto& t : cases) {
    const repl::NodeEvent e(50, net::node_id(t.node), t.state, t.addr, {}, dm::sw_version{}, {});
    EXPECT_EQ(m.node_state_change(e), tq::Status::invalid_value) << t.what;
    EXPECT_EQ(m.node_states(), before) << t.what;
  }
  m.version_change(m.version() + 1);  // the one event that reaches the thread
  EXPECT_TRUE(wait_until([&] { return access::read(m, [&] { return access::deferred_controls(m); }) == 1; }));
  m.resume_control();
  settle(c, 0);
  EXPECT_FALSE(is_dead(m, 1));
  EXPECT_EQ(access::read(m, [&] { return m.peer(1).addr(); }), c.addr(1));
}

TEST(MessengerNodes, VersionChangeOnlyPostsANewerVersion) {
  Cluster c(nodes(1));
  Messenger& m = c[0];
  settle(c, 0);
  const cdb::version v = m.version();
  m.stop_control();
  m.version_change(v);
  m.version_change(v - 1);
  m.domain_state_change(repl::DomainEvent{v, {}, {}});
  m.version_change(v + 1);
  EXPECT_TRUE(wait_until([&] { return access::read(m, [&] { return access::deferred_controls(m); }) == 1; }));
  m.resume_control();
  EXPECT_TRUE(c.wait_version(0, v + 1));
  m.domain_state_change(repl::DomainEvent{v + 3, {}, {}});
  EXPECT_TRUE(c.wait_version(0, v + 3));
}

// A node event older than the messenger's version still acts on its slot
// but leaves the version where it is.
TEST(MessengerNodes, OlderVersionDoesNotMoveBack) {
  Cluster c(nodes(2));
  Messenger& m = c[0];
  m.version_change(10);
  ASSERT_TRUE(c.wait_version(0, 10));
  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 3)).is_ok());
  EXPECT_TRUE(wait_until([&] { return is_dead(m, 1); }));
  settle(c, 0);
  EXPECT_EQ(m.version(), 11u);
}

TEST(MessengerNodes, OwnUpSetsTheStartVersion) {
  ClusterOptions o = nodes(1);
  o.own_up = false;
  Cluster c(o);
  Messenger& m = c[0];
  EXPECT_TRUE(access::read(m, [&] { return access::defer_outbound(m); }));
  ASSERT_TRUE(c.send_event(0, c.event(0, NodeState::storage_down, 6)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 6));
  EXPECT_EQ(access::read(m, [&] { return m.start_version(); }), 6u);
  EXPECT_FALSE(access::read(m, [&] { return access::defer_outbound(m); }));
}

// ---------------------------------------------------------------- admission

sockaddr_in ipv4(const char* host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

TEST(MessengerAdmission, LinkIdentityOnlyFromItsNodesHost) {
  ClusterOptions o = nodes(1);
  o.own_up = false;
  Cluster c(o);
  Messenger& m = c[0];
  const repl::NodeEvent add(2, net::node_id(4), NodeState::add, "tcp://10.1.2.3:7000", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(add, nullptr).is_ok());
  struct {
    const char* what;
    std::vector<uint8_t> id;
    const char* from;
    bool ok;
  } cases[] = {
      {"request link from its host", {1, 4, 0}, "10.1.2.3", true},
      {"response link from its host", {2, 4, 0}, "10.1.2.3", true},
      {"this node from loopback", {1, 0, 0}, "127.0.0.1", true},
      {"another host", {1, 4, 0}, "10.1.2.4", false},
      {"node without address", {1, 5, 0}, "10.1.2.3", false},
      {"node id past the table", {1, 0xB8, 0x0B}, "10.1.2.3", false},
      {"unknown link type", {3, 4, 0}, "10.1.2.3", false},
      {"identity of 2 bytes", {1, 4}, "10.1.2.3", false},
      {"identity of 5 bytes", {1, 4, 0, 0, 0}, "10.1.2.3", false},
  };
  for (const auto& t : cases) {
    const sockaddr_in from = ipv4(t.from);
    EXPECT_EQ(Messenger::admit_link(&m, t.id.data(), t.id.size(), &from), t.ok) << t.what;
  }
  // A removed node may no longer connect.
  const repl::NodeEvent rem(3, net::node_id(4), NodeState::remove, "", {}, dm::sw_version{}, {});
  ASSERT_TRUE(m.node_state_change(rem, nullptr).is_ok());
  const uint8_t id[] = {1, 4, 0};
  const sockaddr_in from = ipv4("10.1.2.3");
  EXPECT_FALSE(Messenger::admit_link(&m, id, sizeof id, &from));
}

// End to end: a connection claiming node 1 from loopback, while node 1's
// host is 127.0.0.2, is closed by the server before it can deliver.
TEST(MessengerAdmission, ImpostorConnectionIsClosed) {
  ClusterOptions o = nodes(2);
  o.not_started = {1};
  o.edit_state = [](cdb::ClusterState& s) {
    s.nodes[1].addr = "tcp://127.0.0.2:" + std::to_string(tq::testing::free_port());
  };
  Cluster c(o);
  zmq::zctx_ptr ctx(zmq::zctx_new());
  const net::client_identity id(net::link_type::req, net::node_id16(uint16_t(1)));
  zmq::socket_base_t* s = zmq::zmq_make_client_sock_with_id(ctx.get(), zmq::ZMQ_DEALER, id.bytes_, sizeof id.bytes_,
                                                            c.addr(0).c_str(), 300);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->monitor("inproc://impostor-mon", zmq::ZMQ_EVENT_ALL), 0);
  zmq::socket_base_t* mon = zmq::zmq_make_client_sock(ctx.get(), zmq::ZMQ_PAIR, "inproc://impostor-mon");
  ASSERT_NE(mon, nullptr);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    zmq::zmq_msg frames[2];
    int ev = 0;
    size_t len = sizeof ev;
    if (mon->getsockopt(zmq::ZMQ_EVENTS, &ev, &len) != 0 || !(ev & zmq::ZMQ_POLLIN)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(zmq::zmq_recv_frames(mon, frames, 2), 0);
    uint16_t code;
    std::memcpy(&code, frames[0]->data(), 2);
    closed = code == zmq::ZMQ_EVENT_DISCONNECTED;
  }
  EXPECT_TRUE(closed);
  s->monitor(nullptr, 0);
  zmq::zsock_deleter()(mon);
  zmq::zsock_deleter()(s);
}

// Received messages by the link they came on: anonymous connections get
// the heartbeat only; a request needs a request link, a reply a response
// link, both of a node of the table; other directions are dropped.
TEST(MessengerAdmission, MessagesByTheirLink) {
  ClusterOptions o = nodes(1);
  o.own_up = false;
  Cluster c(o);
  Messenger& m = c[0];
  auto request = [](MsgId id, uint64_t link) {
    rpc r;
    if (id == MsgId::heartbeat) {
      const uint32_t body[3] = {uint32_t(MsgId::heartbeat), 0, 0};
      r.set_req(body, sizeof body);
    } else {
      r.make_request<msg_hdr>(id, 1);
    }
    r.add_rpc_header(net::sequence(5), 1);
    r.set_msg_id(link);
    return r;
  };
  auto reply = [](uint64_t link) {
    rpc r;
    r.make_request<net::response_header>(net::response_header{tq::Status(0)});
    r.add_rsp_header(net::sequence(5), 1);
    r.set_msg_id(link);
    return r;
  };
  const uint64_t anon = 5 | (uint64_t(0x01020304) << 16);
  const uint64_t req2 = net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(2)));
  const uint64_t rsp2 = net::link_msg_id(net::link_type::rsp, net::node_id16(uint16_t(2)));
  const uint64_t req_far = net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(3000)));
  const uint64_t rsp_far = net::link_msg_id(net::link_type::rsp, net::node_id16(uint16_t(4000)));
  struct {
    const char* what;
    rpc msg;
    bool ok;
  } cases[] = {
      {"anonymous heartbeat", request(MsgId::heartbeat, anon), true},
      {"anonymous write", request(MsgId::write, anon), false},
      {"anonymous ping", request(MsgId::ping, anon), false},
      {"anonymous reply", reply(anon), false},
      {"request on a request link", request(MsgId::write, req2), true},
      {"heartbeat on a request link", request(MsgId::heartbeat, req2), true},
      {"reply on a response link", reply(rsp2), true},
      {"request on a response link", request(MsgId::write, rsp2), false},
      {"reply on a request link", reply(req2), false},
      {"request from node 3000", request(MsgId::write, req_far), false},
      {"reply from node 4000", reply(rsp_far), false},
      {"identity of 1 byte", request(MsgId::write, 1 | (1 << 8)), false},
  };
  for (auto& t : cases) EXPECT_EQ(access::read(m, [&] { return access::admit_incoming(m, t.msg); }), t.ok) << t.what;
}

}  // namespace
