// Incoming dispatch between real messengers: which requests reach which
// handler on which thread, what is refused with which status, holding
// requests back, replies held for a closed link, connections without an
// identity, and the responder's credit budget.
#include <gtest/gtest.h>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/test_handler.h"
#include "messaging/messenger/request_test_util.h"
#include "messaging/request_bodies.h"
#include "messaging/zmq/wrappers.h"

namespace {

using namespace messenger_testing;
using access = messenger_test_access;

constexpr MsgId test_id = MsgId::read_clone;

ClusterOptions options(Server* server, std::vector<MsgId> ids = {test_id}) {
  ClusterOptions o;
  o.before_init = [server, ids](size_t, Messenger& m) {
    for (MsgId id : ids) m.register_handler(id, server->handler(m));
    messenger_testing::register_echo(m);
  };
  return o;
}

TEST(MessengerDispatch, EachRequestGetsItsHandlerOrAStatus) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Caller caller(c[0]);
  const struct {
    uint32_t id;
    tq::Status want;
  } cases[] = {
      {uint32_t(test_id), tq::Status::ok},
      {45, tq::Status::invalid_value},                       // past the table
      {uint32_t(MsgId::max), tq::Status::invalid_value},     // the first id past it
      {uint32_t(MsgId::snap_move), tq::Status::not_supported},  // nobody registered it
  };
  for (uint32_t i = 0; i < std::size(cases); ++i) caller.send(1, request_body(MsgId(cases[i].id), i));
  ASSERT_TRUE(caller.wait_replies(std::size(cases)));
  auto replies = caller.replies();
  std::sort(replies.begin(), replies.end(), [](auto& a, auto& b) { return uint32_t(a.id) < uint32_t(b.id); });
  for (auto& r : replies) {
    auto it = std::find_if(std::begin(cases), std::end(cases), [&](auto& t) { return t.id == uint32_t(r.id); });
    ASSERT_NE(it, std::end(cases));
    EXPECT_EQ(r.status, it->want) << uint32_t(r.id);
  }
  EXPECT_EQ(server.count(), 1u);
  // Refused requests were received and answered like any other: their
  // sequences left the set of requests in progress.
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).num_outstanding_requests(); }), 0u);
}

TEST(MessengerDispatch, WriteDoneNoticesRunOnTheReceivingThread) {
  Server server(/*hold=*/false);
  ClusterOptions o;
  // Registered as the coordinator's datastore registers the notices.
  o.before_init = [&server](size_t, Messenger& m) {
    for (MsgId id : {MsgId::flush_done, MsgId::writeback_done}) {
      Messenger::Handler h = server.handler(m);
      h.serve_on_receiver_up_to = SIZE_MAX;
      m.register_handler(id, h);
    }
    m.register_handler(test_id, server.handler(m));
    messenger_testing::register_echo(m);
  };
  Cluster c(o);
  Caller caller(c[0]);
  caller.send(1, request_body(MsgId::flush_done, 1));
  caller.send(1, request_body(MsgId::writeback_done, 2));
  ASSERT_TRUE(caller.wait_replies(2));
  caller.send(1, request_body(test_id, 3));
  ASSERT_TRUE(caller.wait_replies(3));
  const auto workers = server.workers();
  ASSERT_EQ(workers.size(), 3u);
  // The notices are served by the thread that received them (an I/O
  // thread or the messenger thread), the other request by a worker.
  EXPECT_EQ(workers[0], -1);
  EXPECT_EQ(workers[1], -1);
  EXPECT_GE(workers[2], 0);
}

TEST(MessengerDispatch, AHandlerServesItsSmallRequestsOnTheReceivingThread) {
  Server server(/*hold=*/false);
  ClusterOptions o;
  o.before_init = [&server](size_t, Messenger& m) {
    Messenger::Handler h = server.handler(m);
    h.serve_on_receiver_up_to = 1024;
    m.register_handler(test_id, h);
    messenger_testing::register_echo(m);
  };
  Cluster c(o);
  Caller caller(c[0]);
  // One at a time, so that the order of the servers is the order sent.
  const struct {
    size_t pad;
    bool on_receiver;
  } cases[] = {{0, true}, {4096, false}, {900, true}, {1100, false}};
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    caller.send(1, request_body(test_id, i, 1, cases[i].pad));
    ASSERT_TRUE(caller.wait_replies(i + 1));
  }
  const auto workers = server.workers();
  ASSERT_EQ(workers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // -1: the thread that received it (an I/O thread or the messenger
    // thread); a worker's index otherwise.
    if (cases[i].on_receiver)
      EXPECT_EQ(workers[i], -1) << "pad " << cases[i].pad;
    else
      EXPECT_GE(workers[i], 0) << "pad " << cases[i].pad;
  }
}

TEST(MessengerDispatch, HeldRequestsAreScheduledInArrivalOrderAtResume) {
  Server server(/*hold=*/false);
  auto o = options(&server);
  o.workers = 1;  // handlers then run in the order they were scheduled
  // Two nodes: a third one's ping to node 1 could still be on its way and
  // be held as one more request.
  o.nodes = 2;
  Cluster c(o);
  // The up events' pings are requests too: a round trip each way lets
  // them arrive first.
  ASSERT_TRUE(messenger_testing::sync(c[0], 1));
  ASSERT_TRUE(messenger_testing::sync(c[1], 0));
  c[1].stop_req();
  EXPECT_EQ(c[1].req_state(), Messenger::ReqState::delay);
  Caller caller(c[0]);
  for (uint32_t i = 0; i < 3; ++i) caller.send(1, request_body(test_id, 10 + i));
  ASSERT_TRUE(wait_until([&] { return access::read(c[1], [&] { return access::deferred_reqs(c[1]); }) == 3; }));
  EXPECT_EQ(server.count(), 0u);
  c[1].resume_req();
  ASSERT_TRUE(caller.wait_replies(3));
  EXPECT_EQ(server.tags(), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(access::read(c[1], [&] { return access::deferred_reqs(c[1]); }), 0u);
}

TEST(MessengerDispatch, AfterShutDownARequestIsNeitherServedNorAnswered) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  c[1].shutdown();
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(wait_until([&] { return caller.sent() == 1; }));
  // Handed straight to the stopped node: dropped, nothing comes back.
  access::run_as_owner(c[1], [&] {
    rpc::uptr r = rpc::make_heap();
    *r = request_body(test_id, 2);
    r->add_rpc_header(net::sequence(5), 1);
    r->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(0)));
    access::process_incoming_msg(c[1], std::move(r));
  });
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(caller.num_replies(), 0u);
  // Only node 1's down event ends the wait.
  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 2)).is_ok());
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::host_down);
  EXPECT_EQ(server.count(), 0u);
}

TEST(MessengerDispatch, AReplyForAClosedLinkWaitsForTheNodesNextUp) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 7));
  ASSERT_TRUE(server.wait_count(1));
  ASSERT_TRUE(c.send_event(1, c.event(0, NodeState::down, 2)).is_ok());
  ASSERT_TRUE(c.wait_version(1, 2));
  server.reply_all();
  ASSERT_TRUE(
      wait_until([&] { return access::read(c[1], [&] { return c[1].peer(0).num_deferred_responses(); }) == 1; }));
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).num_outstanding_requests(); }), 1u);
  EXPECT_EQ(caller.num_replies(), 0u);
  ASSERT_TRUE(c.send_event(1, c.event(0, NodeState::up, 3)).is_ok());
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::ok);
  EXPECT_EQ(caller.replies()[0].tag, 7u);
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).num_outstanding_requests(); }), 0u);
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).num_deferred_responses(); }), 0u);
}

// A reply held while the response link was not yet open (a request served
// during start-up) goes out at the next tick once the link is there.
TEST(MessengerDispatch, AHeldReplyLeavesOnceItsLinkIsOpen) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 8));
  ASSERT_TRUE(server.wait_count(1));
  zmq::socket_base_t* link = nullptr;
  access::run_as_owner(c[1], [&] { std::swap(link, access::rsp_link(access::peer(c[1], 0))); });
  server.reply_all();
  ASSERT_TRUE(
      wait_until([&] { return access::read(c[1], [&] { return c[1].peer(0).num_deferred_responses(); }) == 1; }));
  access::run_as_owner(c[1], [&] { std::swap(link, access::rsp_link(access::peer(c[1], 0))); });
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].tag, 8u);
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).num_outstanding_requests(); }), 0u);
}

// A plain client socket that names no node: served the heartbeat only.
TEST(MessengerDispatch, AConnectionWithoutIdentityGetsOnlyHeartbeats) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  zmq::zctx_ptr ctx(zmq::zctx_new());
  zmq::zsock_ptr s(zmq::zmq_make_client_sock(ctx.get(), zmq::ZMQ_DEALER, c.addr(1).c_str()));
  ASSERT_TRUE(s);
  auto send = [&](rpc m, net::sequence seq) {
    m.add_rpc_header(seq, 0);
    zmq::zmsg_send(&m, s.get());
  };
  auto receive = [&]() {
    rpc::uptr got;
    wait_until([&] {
      got = zmq::rpc_recv(s.get(), zmq::ZMQ_DONTWAIT);
      return got && got->has_body();
    });
    return got;
  };

  rpc hb;
  hb.make_request<net::heartbeat_req>(net::sequence(77), net::sequence(66));
  send(std::move(hb), net::sequence(0));
  rpc::uptr reply = receive();
  ASSERT_TRUE(reply && reply->has_body());
  ASSERT_EQ(reply->size(), net::heartbeat_resp::size(0));
  const auto r = wire::load<net::heartbeat_resp>(reply->data());
  EXPECT_EQ(r.msg_id_, MsgId::heartbeat);
  EXPECT_EQ(r.send_seq_, net::sequence(77));
  EXPECT_EQ(r.recv_seq_, net::sequence(66));
  EXPECT_EQ(r.num_outstanding_, 0u);
  EXPECT_EQ(r.start_version_, access::read(c[1], [&] { return c[1].start_version(); }));

  // Anything else from it is dropped: no handler runs, no reply comes. A
  // heartbeat sent after it is answered, so the request was seen first.
  send(request_body(test_id, 1), net::sequence(9));
  rpc hb2;
  hb2.make_request<net::heartbeat_req>(net::sequence(78), net::sequence(66));
  send(std::move(hb2), net::sequence(0));
  reply = receive();
  ASSERT_TRUE(reply && reply->has_body());
  EXPECT_EQ(wire::load<net::heartbeat_resp>(reply->data()).send_seq_, net::sequence(78));
  EXPECT_EQ(server.count(), 0u);
  s.reset();
}

TEST(MessengerDispatch, TheResponderBudgetNeverGrowsPastItself) {
  // A requester starts with 259 credits; with a budget of 4 the responder
  // serves the excess without taking credits for it, and gives back only
  // what it took.
  Server server(/*hold=*/true);
  auto o = options(&server);
  o.conf.remote_rpc_mem = 4 * 4096;
  o.own_up = false;  // node 0's requests go out before any ping is answered
  Cluster c(o);
  Caller caller(c[0]);
  for (uint32_t i = 0; i < 6; ++i) caller.send(1, request_body(test_id, i));
  ASSERT_TRUE(wait_until([&] { return caller.sent() == 6; }));
  c.own_up(0);
  ASSERT_TRUE(server.wait_count(6));
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).credits(); }), 0u);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(6));
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).credits(); }), 4u);
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).num_outstanding_requests(); }), 0u);
  // The requester now follows the real budget.
  ASSERT_TRUE(wait_until(
      [&] { return access::read(c[0], [&] { return c[0].peer(1).ack_seq() == c[0].peer(1).send_seq(); }); }));
  rm::reservation r;
  EXPECT_TRUE(c[0].try_acquire_reservation(1, 4, r));
  EXPECT_FALSE(c[0].try_acquire_reservation(1, 1, r));
  c[0].release_reservation(1, r);
}

TEST(MessengerDispatch, RepliesForRequestsNotInProgressAreDropped) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  const uint32_t credits = access::read(c[1], [&] { return c[1].peer(0).credits(); });
  access::run_as_owner(c[1], [&] {
    rpc reply = Messenger::make_reply_msg(0);
    reply.add_rsp_header(net::sequence(777), 3);
    reply.set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(0)));
    access::forward_response(c[1], reply);
    EXPECT_FALSE(reply.has_body());
  });
  EXPECT_EQ(access::read(c[1], [&] { return c[1].peer(0).credits(); }), credits);
}

TEST(MessengerDispatch, NetStatsCountEveryNodeOfTheSnapshot) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 1, 1, 100));
  ASSERT_TRUE(caller.wait_replies(1));
  const auto stats = c[0].get_net_stats();
  ASSERT_EQ(stats.size(), 3u);
  // Out: the request body (16 + 4 + 100) and node 0's ping; in: the 8-byte
  // reply and node 1's ping, when it arrived (a ping sent while the link
  // was still connecting is lost).
  const uint64_t pings_in = c[0].peer(1).stats()[MsgId::ping].requests_received_.get();
  EXPECT_EQ(stats[1].bytes_sent, 120u + 16u);
  EXPECT_EQ(stats[1].bytes_received, 8u + 16u * pings_in);
  EXPECT_EQ(stats[0].bytes_sent, 0u);
}

}  // namespace

namespace {

// A body of exactly `bytes` bytes whose first words are `id` and `words`.
rpc raw_body(MsgId id, size_t bytes, std::vector<uint32_t> words = {}) {
  rpc m;
  m.make_request_size<uint32_t>(bytes < 4 ? 4 : bytes, uint32_t(id));
  std::memset(m.data() + 4, 0, m.size() - 4);
  for (size_t i = 0; i < words.size() && 4 * (i + 2) <= m.size(); ++i) wire::store(m.data() + 4 * (i + 1), words[i]);
  return m;
}

// A write-done batch: the 24-byte head announcing `data_len`, then `bytes`.
rpc batch(MsgId id, uint32_t data_len, size_t bytes) {
  rpc m;
  m.make_request_size<net::write_done_req>(sizeof(net::write_done_req) + bytes, id, cdb::version(1), data_len);
  std::memset(m.data() + sizeof(net::write_done_req), 0, bytes);
  return m;
}

}  // namespace

// Every body passes the wire checks before a handler sees it: a malformed
// one is answered -22 at dispatch and its handler is never called; one
// that passes reaches the handler (which answers 0 here).
TEST(MessengerDispatch, MalformedBodiesAreRefusedBeforeTheHandler) {
  std::atomic<int> served{0};
  ClusterOptions o;
  o.nodes = 2;
  o.before_init = [&served](size_t, Messenger& m) {
    Messenger* mp = &m;
    Messenger::Handler h{Messenger::null_classify, [mp, &served](rpc::uptr msg) {
                           served.fetch_add(1);
                           rpc reply = Messenger::make_reply_msg(tq::Status::ok);
                           mp->send_response(reply, msg->header(), msg->msg_id());
                         }};
    for (MsgId id : {MsgId::ping, MsgId::flush, MsgId::writeback_done, MsgId::flush_done}) m.register_handler(id, h);
  };
  Cluster c(o);
  Caller caller(c[0]);
  const struct {
    const char* what;
    rpc body;
    tq::Status want;
  } cases[] = {
      {"ping of 8 bytes", raw_body(MsgId::ping, 8), tq::Status::invalid_value},
      {"ping of 24 bytes", raw_body(MsgId::ping, 24), tq::Status::invalid_value},
      {"flush without its flags", raw_body(MsgId::flush, 24), tq::Status::invalid_value},
      {"writeback batch with a partial record", batch(MsgId::writeback_done, 40, 40), tq::Status::invalid_value},
      {"writeback batch shorter than announced", batch(MsgId::writeback_done, 64, 32), tq::Status::invalid_value},
      {"flush-done batch longer than announced", batch(MsgId::flush_done, 32, 64), tq::Status::invalid_value},
      {"ping", raw_body(MsgId::ping, 16), tq::Status::ok},
      {"flush", raw_body(MsgId::flush, 32), tq::Status::ok},
      {"writeback batch of two records", batch(MsgId::writeback_done, 64, 64), tq::Status::ok},
      {"empty flush-done batch", batch(MsgId::flush_done, 0, 0), tq::Status::ok},
  };
  // Each node's own up event pings the other one first.
  ASSERT_TRUE(wait_until([&] { return served.load() == 2; }));
  int valid = 2;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const size_t before = caller.num_replies();
    caller.send(1, rpc(t.body));
    ASSERT_TRUE(caller.wait_replies(before + 1));
    EXPECT_EQ(caller.replies().back().status, t.want);
    valid += t.want == tq::Status::ok;
    EXPECT_EQ(served.load(), valid);
  }
}

namespace {

// A second registration of an id is visible: it replaces the first with
// a WARN line naming the id, except over the tests' request handler, which
// keeps its id.
TEST(MessengerDispatch, ASecondRegistrationOfAnIdIsLoggedAndTheTestHandlerKeepsItsId) {
  std::string out;
  bool test_handler_kept = false, second_installed = false;
  ClusterOptions o;
  o.nodes = 1;
  o.before_init = [&](size_t, Messenger& m) {
    Messenger::Handler a{Messenger::null_classify, [](rpc::uptr) {}};
    Messenger::Handler b = a;
    b.own_check = true;
    testing::internal::CaptureStderr();
    m.register_handler(MsgId::read_clone, a);
    m.register_handler(MsgId::read_clone, b);
    // The tests' handler first, then the node's own handler of that id.
    const tq::Status st = net::test::register_test_handler(m, MsgId::device_cache_status);
    m.register_handler(MsgId::device_cache_status, a);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, tq::Status::ok);
    test_handler_kept = m.handler(MsgId::device_cache_status).own_check;
    second_installed = m.handler(MsgId::read_clone).own_check;
  };
  Cluster c(o);
  EXPECT_NE(out.find("message id 21 (read_clone) registered twice: the second handler replaces the first"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("message id 26 (device_cache_status) is served by the tests' request handler"), std::string::npos)
      << out;
  EXPECT_TRUE(test_handler_kept);
  EXPECT_TRUE(second_installed);
}

}  // namespace
