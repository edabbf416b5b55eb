// Requests out and responses in, between real messengers on loopback:
// credits and their announcement, sequence numbers across the 2^32 wrap,
// replies made up here (-112), local delivery, cancellation, and replies
// that must be dropped rather than trusted.
#include <gtest/gtest.h>

#include <limits>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/request_test_util.h"
#include "messaging/request_bodies.h"

namespace {

using namespace messenger_testing;
using access = messenger_test_access;

constexpr MsgId test_id = MsgId::read_clone;
constexpr uint32_t budget = 16;  // credits each peer may have in progress

ClusterOptions options(Server* server, size_t nodes = 3) {
  ClusterOptions o;
  o.nodes = nodes;
  o.conf.remote_rpc_mem = budget * 4096;
  o.before_init = [server](size_t, Messenger& m) {
    m.register_handler(test_id, server->handler(m));
    messenger_testing::register_echo(m);
  };
  return o;
}

// Node `m` has nothing in flight toward `to` any more.
bool settled(Messenger& m, net::node_id to) { return messenger_testing::sync(m, to); }

// The free credits of a pool, found by taking them (and giving them back).
uint64_t free_credits(Messenger& m, net::node_id node) {
  rm::reservation r;
  uint64_t n = 0;
  while (n < 1000 && m.try_acquire_reservation(node, 1, r)) ++n;
  m.release_reservation(node, r);
  return n;
}

// The free credits of a pool, units parked in other threads' caches
// included: a thread that gave units back while the pool's maximum was
// still the initial one may keep them until it next takes the pool's lock.
// Against the maximum last announced, which the pool applies at its next
// slow path. Read as the owner, so that no acknowledgement moves units
// meanwhile.
uint64_t exact_free_credits(Messenger& m, net::node_id node) {
  return access::read(m, [&] {
    auto& pool = m.peer(node).pool();
    const uint64_t used = pool.allocated_unsafe(), max = pool.pending_max_val();
    return max > used ? max - used : 0;
  });
}

// A reply as it comes off node `node`'s response link.
rpc::uptr crafted_reply(net::node_id node, net::sequence seq, net::sequence ack, uint32_t credits,
                        tq::Status status = tq::Status::ok) {
  rpc::uptr r = rpc::make_heap();
  r->make_request<net::response_header>(net::response_header{status});
  r->add_rsp_header(seq, credits);
  auto h = wire::load<rpc_rsp_header>(r->header());
  h.ack_seq_ = ack;
  wire::store(r->header(), h);
  r->set_msg_id(net::link_msg_id(net::link_type::rsp, net::node_id16(node)));
  return r;
}

TEST(MessengerCredits, PoolStartsAt259AndFollowsTheAnnouncedBudget) {
  Server server(/*hold=*/true);
  auto o = options(&server);
  o.not_started = {2};  // never answers: its pool keeps the initial maximum
  Cluster c(o);
  Messenger& a = c[0];
  // A ping answered while the first echo was in service announces one
  // credit less: the second echo's reply announces the whole budget.
  ASSERT_TRUE(settled(a, 1));
  ASSERT_TRUE(settled(a, 1));
  // Node 2's ping took one credit that nobody acknowledges.
  EXPECT_EQ(free_credits(a, 2), Peer::pool_initial_max - 1);
  EXPECT_EQ(free_credits(a, 1), budget);
  // What the choice of a proxy node reads is what reserving finds.
  EXPECT_EQ(a.free_credits(2), Peer::pool_initial_max - 1);
  EXPECT_EQ(a.free_credits(1), budget);

  // Three requests in service at node 1: it announces what is left, and
  // node 0 may reserve exactly that beyond what it already sent.
  Caller caller(a);
  for (uint32_t i = 0; i < 3; ++i) caller.send(1, request_body(test_id, i));
  ASSERT_TRUE(server.wait_count(3));
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).credits(); }), budget - 3);
  EXPECT_EQ(free_credits(a, 1), budget - 3);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(3));
  ASSERT_TRUE(settled(a, 1));
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).credits(); }), budget);
  EXPECT_EQ(free_credits(a, 1), budget);
  for (auto& r : caller.replies()) EXPECT_EQ(r.status, tq::Status::ok);
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).num_request_out(); }), 0);
}

TEST(MessengerCredits, SequenceNumbersWrapAt32Bits) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Messenger& a = c[0];
  // Both sequences move to the wrap only with nothing in flight: a ping a
  // late link opening sent in between would be acknowledged behind the new
  // window, ignored, and its credit never come back.
  bool moved = false;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    ASSERT_TRUE(settled(a, 1));
    access::run_as_owner(a, [&] {
      Peer& p = access::peer(a, 1);
      if (access::send_seq(p).val_ != access::ack_seq(p).val_) return;
      access::send_seq(p) = std::numeric_limits<uint32_t>::max();
      access::ack_seq(p) = std::numeric_limits<uint32_t>::max();
      moved = true;
    });
  }
  ASSERT_TRUE(moved) << "requests kept being in flight toward node 1";
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(caller.wait_replies(1));
  // The reply acknowledged 0, inside the window: the credit came back
  // (all but one per ping a late link opening sent after it and still in
  // flight).
  // The credit is given back a moment after the reply reaches the caller.
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).ack_seq().val_; }), 0u);
  uint64_t free = 0;
  uint32_t sent = 0, in_flight = 0;
  EXPECT_TRUE(tq::testing::wait_until([&] {
    free = exact_free_credits(a, 1);
    access::run_as_owner(a, [&] {
      sent = a.peer(1).send_seq().val_;
      in_flight = sent - a.peer(1).ack_seq().val_;
    });
    return free + in_flight == budget;
  })) << free << " free credits with " << in_flight << " in flight, " << sent << " sent since the wrap";
  EXPECT_LT(sent, 8u) << "the sequence did not wrap to 0";
  caller.send(1, request_body(test_id, 2));
  ASSERT_TRUE(caller.wait_replies(2));
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).ack_seq().val_; }), 1u);
  for (auto& r : caller.replies()) EXPECT_EQ(r.status, tq::Status::ok);
}

TEST(MessengerCredits, AcknowledgementsOutsideTheWindowAreIgnored) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  const net::sequence ack = access::read(a, [&] { return a.peer(1).ack_seq(); });
  const net::sequence snd = access::read(a, [&] { return a.peer(1).send_seq(); });
  ASSERT_EQ(snd.val_, ack.val_ + 1);

  struct {
    const char* what;
    net::sequence ack;
    uint32_t credits;
    uint64_t want_max;  // the credit maximum afterwards
  } cases[] = {
      // Nothing new acknowledged; the maximum still follows the reply.
      {"same ack", ack, 7, 7},
      // Past what was sent, or behind what was acknowledged: ignored whole.
      {"ack ahead", net::sequence(snd.val_ + 5), 3, 7},
      {"ack behind", net::sequence(ack.val_ - 1), 3, 7},
  };
  for (auto& t : cases) {
    access::run_as_owner(a, [&] {
      access::process_response_message(a, crafted_reply(1, net::sequence(12345), t.ack, t.credits));
    });
    EXPECT_EQ(access::read(a, [&] { return a.peer(1).ack_seq(); }), ack) << t.what;
    // What node 0 may reserve: the maximum less what is in flight, the held
    // request and any ping the links sent meanwhile (a link opened late on
    // a loaded machine pings).
    uint64_t free = 0, in_flight = 0;
    EXPECT_TRUE(tq::testing::wait_until([&] {
      free = exact_free_credits(a, 1);
      in_flight = access::read(a, [&] { return a.peer(1).send_seq().val_ - a.peer(1).ack_seq().val_; });
      return free + in_flight == t.want_max;
    })) << t.what << ": " << free << " free credits with " << in_flight << " in flight";
    EXPECT_GE(in_flight, 1u) << t.what;
  }
  EXPECT_EQ(caller.num_replies(), 0u);  // none of them matched the request
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(1));
}

// Takes every credit of node `m`'s pool toward `to` into `hold`.
void take_all_credits(Messenger& m, net::node_id to, rm::reservation& hold) {
  while (m.try_acquire_reservation(to, 1, hold)) {
  }
}

// A ping goes out even when the pool has no credit for it (a fresh own up
// event pings every live peer). Its acknowledgement, or the reset of a node
// that went down before acknowledging it, must give back only the units
// really taken: the pool's count stays exactly what the test holds.
TEST(MessengerCredits, APingSentWithoutACreditGivesNoneBackWhenAcknowledged) {
  Server server(/*hold=*/false);
  Cluster c(options(&server, 2));
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  rm::reservation hold;
  take_all_credits(a, 1, hold);
  ASSERT_GT(hold.reserved(), 0u);
  const net::sequence before = access::read(a, [&] { return a.peer(1).send_seq(); });
  ASSERT_TRUE(c.send_event(0, c.event(0, NodeState::up, 2)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 2));
  // The ping took a sequence number; its reply acknowledges it.
  ASSERT_TRUE(wait_until([&] {
    return access::read(a, [&] {
      Peer& p = a.peer(1);
      return p.send_seq() != before && p.ack_seq() == p.send_seq();
    });
  }));
  EXPECT_EQ(a.peer(1).pool().allocated_unsafe(), hold.reserved());
  a.release_reservation(1, hold);
  EXPECT_EQ(a.peer(1).pool().allocated_unsafe(), 0u);
  // The pool still serves the whole budget: a reply with nothing else in
  // service at node 1 announces all of it.
  ASSERT_TRUE(settled(a, 1));
  EXPECT_EQ(free_credits(a, 1), budget);
}

TEST(MessengerCredits, APingSentWithoutACreditGivesNoneBackWhenTheNodeGoesDown) {
  Server server(/*hold=*/false);
  auto o = options(&server);
  o.not_started = {2};  // acknowledges nothing
  Cluster c(o);
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  // The first ping to node 2 took a credit; the second finds none.
  rm::reservation hold;
  take_all_credits(a, 2, hold);
  ASSERT_EQ(hold.reserved(), Peer::pool_initial_max - 1);
  ASSERT_TRUE(c.send_event(0, c.event(0, NodeState::up, 2)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 2));
  EXPECT_EQ(access::read(a, [&] { return int32_t(a.peer(2).send_seq().val_ - a.peer(2).ack_seq().val_); }), 2);
  EXPECT_EQ(a.peer(2).pool().allocated_unsafe(), Peer::pool_initial_max);

  // Going down returns what is in flight: the first ping's unit only.
  ASSERT_TRUE(c.send_event(0, c.event(2, NodeState::down, 3)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 3));
  EXPECT_EQ(a.peer(2).pool().allocated_unsafe(), hold.reserved());
  a.release_reservation(2, hold);
  EXPECT_EQ(a.peer(2).pool().allocated_unsafe(), 0u);
}

TEST(MessengerReplies, RepliesFromNoNodeOrAnUnknownNodeAreDropped) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  const net::sequence seq = access::read(a, [&] { return a.peer(1).ack_seq(); });
  const uint64_t ids[] = {
      5,                                                         // a connection without identity
      net::link_msg_id(net::link_type::rsp, net::node_id16(3000)),  // no such slot
      net::link_msg_id(net::link_type::rsp, net::node_id16(0)),     // this node itself
  };
  for (uint64_t id : ids) {
    access::run_as_owner(a, [&] {
      auto r = crafted_reply(1, seq, net::sequence(seq.val_ + 1), 100);
      r->set_msg_id(id);
      access::process_response_message(a, std::move(r));
    });
    EXPECT_EQ(access::outstanding(a), 1u) << std::hex << id;
  }
  EXPECT_EQ(caller.num_replies(), 0u);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::ok);
}

TEST(MessengerAborts, NodeDownAnswersEveryOutstandingRequestAndWakesWaiters) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  Caller caller(a);
  for (uint32_t i = 0; i < 3; ++i) caller.send(1, request_body(test_id, i));
  ASSERT_TRUE(server.wait_count(3));
  // Every other credit is taken: a fourth request waits in the pool.
  rm::reservation hold;
  while (a.try_acquire_reservation(1, 1, hold)) {
  }
  caller.send(1, request_body(test_id, 3));
  ASSERT_TRUE(wait_until([&] { return a.peer(1).pool().stats().waits >= 1; }));
  EXPECT_EQ(caller.sent(), 3u);

  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 2)).is_ok());
  ASSERT_TRUE(caller.wait_replies(4));
  for (auto& r : caller.replies()) {
    EXPECT_EQ(r.status, tq::Status::host_down);
    EXPECT_EQ(r.node, net::node_id(1));
    EXPECT_EQ(r.id, test_id);
  }
  EXPECT_EQ(access::outstanding(a), 0u);
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).num_request_out(); }), 0);
  const auto& st = a.peer(1).stats()[test_id];
  EXPECT_EQ(st.host_down_err_.get(), 4u);
  EXPECT_EQ(st.responses_received_.get(), 4u);
  a.release_reservation(1, hold);
  server.forget();
}

TEST(MessengerAborts, RequestToADeadNodeFailsAtOnceWithItsCreditsBack) {
  Server server(/*hold=*/true);
  auto o = options(&server);
  o.not_started = {2};
  Cluster c(o);
  Messenger& a = c[0];
  ASSERT_TRUE(c.send_event(0, c.event(2, NodeState::down, 2)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 2));
  const net::sequence before = access::read(a, [&] { return a.peer(2).send_seq(); });
  // Units returned on another thread may sit in that thread's cache: the
  // pool's count without the caches is the exact figure.
  const uint64_t allocated = a.peer(2).pool().allocated_unsafe();
  Caller caller(a);
  caller.send(2, request_body(test_id, 9));
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::host_down);
  EXPECT_EQ(access::read(a, [&] { return a.peer(2).send_seq(); }), before);
  EXPECT_EQ(a.peer(2).pool().allocated_unsafe(), allocated);
  EXPECT_EQ(access::read(a, [&] { return a.peer(2).num_request_out(); }), 0);
  EXPECT_EQ(server.count(), 0u);
}

// A node goes down while units of its credit pool stay held elsewhere (in
// use: parked in other threads' caches, or kept by requests waiting on
// something else), so that less room is left than a large request needs.
// Nothing will bring those units back, yet its requests, large or not, are
// answered -112 at once; up again, its credits bound what is sent.
TEST(MessengerAborts, ADeadNodesCreditsHoldNoRequestBack) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 2)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 2));
  rm::reservation hold;
  while (a.try_acquire_reservation(1, 1, hold)) {
  }
  EXPECT_TRUE(a.peer(1).pool().unbounded());
  Caller caller(a);
  // 1 MiB of data: far more credits than any thread's cache holds.
  for (uint32_t i = 0; i < 3; ++i) {
    rpc body = request_body(test_id, i, 1, 1 << 20);
    body.data_added(1 << 20);
    caller.send(1, std::move(body));
  }
  ASSERT_TRUE(caller.wait_replies(3));
  for (auto& r : caller.replies()) EXPECT_EQ(r.status, tq::Status::host_down);
  EXPECT_EQ(server.count(), 0u);

  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::up, 3)).is_ok());
  ASSERT_TRUE(c.wait_version(0, 3));
  EXPECT_FALSE(a.peer(1).pool().unbounded());
  a.release_reservation(1, hold);
  caller.send(1, request_body(test_id, 7));
  ASSERT_TRUE(caller.wait_replies(4));
  EXPECT_EQ(caller.replies()[3].status, tq::Status::ok);
  EXPECT_EQ(caller.replies()[3].tag, 7u);
}

TEST(MessengerLocal, ARequestToThisNodeRunsOnTheSendingThread) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Messenger& a = c[0];
  Caller caller(a);
  caller.send(0, request_body(test_id, 42));
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::ok);
  EXPECT_EQ(caller.replies()[0].tag, 42u);
  ASSERT_EQ(server.threads().size(), 1u);
  EXPECT_TRUE(pthread_equal(server.threads()[0], caller.send_thread()));
  EXPECT_EQ(a.peer(0).stats()[test_id].requests_sent_.get(), 0u);  // no network

  // From an idle machine's point of view the reply has arrived by the time
  // the send returns.
  auto* idle = new sm::testing::Recorder();
  idle->run_start_event(sm::create, nullptr);
  rm::reservation res;
  ASSERT_TRUE(a.try_acquire_reservation(0, 1, res));
  rpc msg = request_body(test_id, 43);
  a.send_to_node_sm(res, 0, msg, *idle);
  ASSERT_EQ(idle->count.load(), 2u);
  EXPECT_EQ(idle->log.back().event, sm::receive_reply);
  rpc::uptr reply(static_cast<rpc*>(idle->log.back().data));
  idle->count_message_received();
  idle->release();
  EXPECT_EQ(reply->status(), tq::Status::ok);
  // The caller keeps its message, ready to be addressed again.
  EXPECT_TRUE(msg.has_body());
  EXPECT_EQ(msg.hdr_size(), 0u);
}

TEST(MessengerCancel, OnlyThisNodeNamedMeansOnlyLocalCancels) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  dm::node_list self_only{net::node_id(0)};
  a.cancel_requests(caller.machine(), self_only);
  ASSERT_TRUE(wait_until([&] {
    messenger_testing::scan();
    return !caller.cancels().empty();
  }));
  for (auto& [e, data] : caller.cancels()) {
    EXPECT_EQ(e, sm::cancel_local);
    EXPECT_EQ(data, uint64_t(reinterpret_cast<uintptr_t>(&caller.machine())));
  }
  EXPECT_EQ(a.peer(1).stats()[MsgId::cancel].requests_sent_.get(), 0u);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(1));
}

TEST(MessengerCancel, ACancelReachesEveryNodeHoldingTheMachinesRequests) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  caller.send(2, request_body(test_id, 2));
  ASSERT_TRUE(server.wait_count(2));
  const net::sequence s1 = access::read(a, [&] { return access::outstanding_to(a, 1).at(0); });
  const net::sequence s2 = access::read(a, [&] { return access::outstanding_to(a, 2).at(0); });
  dm::node_list only_one{net::node_id(1)};
  a.cancel_requests(caller.machine(), only_one);
  // Each receiving node tells every machine of the process which request
  // of which node to abandon: node 0's two requests.
  ASSERT_TRUE(wait_until([&] {
    messenger_testing::scan();
    return caller.cancels().size() >= 2;
  }));
  std::vector<uint64_t> got;
  for (auto& [e, data] : caller.cancels()) {
    EXPECT_EQ(e, sm::cancel_remote);
    got.push_back(data);
  }
  std::sort(got.begin(), got.end());
  std::vector<uint64_t> want{uint64_t(s1.val_) << 32, uint64_t(s2.val_) << 32};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.peer(1).stats()[MsgId::cancel].requests_sent_.get(), 1u);
  EXPECT_EQ(a.peer(2).stats()[MsgId::cancel].requests_sent_.get(), 1u);
  // The entries stay until their replies arrive.
  EXPECT_EQ(access::outstanding(a), 2u);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(2));
}

}  // namespace

namespace {

TEST(MessengerReplies, AReplyTooShortForAStatusReachesTheMachineAsInvalid) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  ASSERT_TRUE(settled(a, 1));
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  const net::sequence seq = access::read(a, [&] { return a.peer(1).ack_seq(); });
  access::run_as_owner(a, [&] {
    rpc::uptr r = rpc::make_heap();
    r->make_request_size<uint8_t>(1, uint8_t(7));
    r->add_rsp_header(seq, 1);
    r->set_msg_id(net::link_msg_id(net::link_type::rsp, net::node_id16(1)));
    access::process_response_message(a, std::move(r));
  });
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::invalid_value);
  EXPECT_EQ(access::outstanding(a), 0u);
  server.forget();
}

// Bodies that start with a bare id carry no cluster version: the word where
// others keep it is not one (here a device id far above any version).
TEST(MessengerVersions, BodiesWithoutAVersionAreNeverHeldForOne) {
  Server server(/*hold=*/false);
  auto o = options(&server);
  auto inner = o.before_init;
  o.before_init = [&server, inner](size_t i, Messenger& m) {
    inner(i, m);
    m.register_handler(MsgId::flush_clnt, server.handler(m));
  };
  Cluster c(o);
  Caller caller(c[0]);
  rpc body;
  body.make_request<net::flush_clnt_req>(dm::dev_id(1) << 40);
  caller.send(1, std::move(body));
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::ok);
  EXPECT_EQ(access::version_deferred(c[0]), 0u);
  // A request that does carry a newer version waits for it.
  caller.send(1, request_body(test_id, 5, /*version=*/3));
  ASSERT_TRUE(wait_until([&] { return access::read(c[0], [&] { return access::version_deferred(c[0]); }) == 1; }));
  c[0].version_change(3);
  ASSERT_TRUE(caller.wait_replies(2));
  EXPECT_EQ(caller.replies()[1].tag, 5u);
}

}  // namespace

namespace {

struct node_res : rm::reservation {
  net::node_id node_;
};

// Engine requests reach the messenger only through the node-transport seam;
// this sends through it.
TEST(MessengerSend, OneMessageGoesToEveryReservedNodeEachPaidFromItsOwn) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  for (net::node_id n : {net::node_id(1), net::node_id(2)}) ASSERT_TRUE(settled(c[0], n));
  repl::NodeTransport& a = c[0];
  EXPECT_EQ(a.identity(), net::node_id(0));
  auto* rec = new sm::testing::Recorder();
  rec->run_start_event(sm::create, nullptr);
  std::vector<node_res> res(3);
  const net::node_id nodes[] = {1, 0, 2};  // this node in the middle
  for (size_t i = 0; i < 3; ++i) {
    res[i].node_ = nodes[i];
    ASSERT_TRUE(a.try_acquire_reservation(nodes[i], 1, res[i]));
  }
  rpc msg = request_body(test_id, 77);
  a.for_each_send_sm(res.begin(), res.end(), msg, *rec);
  for (auto& r : res) EXPECT_EQ(r.reserved(), 0u);
  ASSERT_TRUE(rec->wait_count(4));
  std::vector<net::node_id> from;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(rec->log[i].event, sm::receive_reply);
    rpc::uptr reply(static_cast<rpc*>(rec->log[i].data));
    rec->count_message_received();
    EXPECT_EQ(reply->status(), tq::Status::ok);
    EXPECT_EQ(wire::load<uint32_t>(reply->data() + 4), 77u);
    from.push_back(net::node_id(wire::load<netreq_hdr>(reply->header()).peer_id_));
  }
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<net::node_id>{0, 1, 2}));
  rec->release();
}

}  // namespace

namespace {

// A request this node sends itself is refused the way a received one is.
TEST(MessengerLocal, RefusalsReachTheSenderOnTheLocalPath) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Messenger& a = c[0];
  Caller caller(a);
  const struct {
    uint32_t id;
    tq::Status want;
  } cases[] = {
      {45, tq::Status::invalid_value},
      {uint32_t(MsgId::snap_move), tq::Status::not_supported},
      {uint32_t(test_id), tq::Status::ok},
  };
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    caller.send(0, request_body(MsgId(cases[i].id), i));
    ASSERT_TRUE(caller.wait_replies(i + 1));
    EXPECT_EQ(caller.replies()[i].status, cases[i].want) << cases[i].id;
  }
  // After shut-down this node refuses its own requests too.
  a.shutdown();
  caller.send(0, request_body(test_id, 9));
  ASSERT_TRUE(caller.wait_replies(4));
  EXPECT_EQ(caller.replies()[3].status, tq::Status::host_down);
  EXPECT_EQ(server.count(), 1u);
}

}  // namespace
