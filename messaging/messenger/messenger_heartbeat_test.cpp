// Heartbeats between real messengers, with the requesting node's tick
// driven by the test's own clock: warnings and mark-down requests to the
// control plane, and requests a peer lost being retried (in order, through
// the retransmit machine) or failed with -116.
#include <gtest/gtest.h>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/request_test_util.h"
#include "messaging/request_bodies.h"

namespace {

using namespace messenger_testing;
using access = messenger_test_access;
using namespace std::chrono_literals;
using Type = tq::NodeDownNotificationType;

constexpr MsgId test_id = MsgId::read_clone;

ClusterOptions options(Server* server, uint64_t rpc_timeout = 15) {
  ClusterOptions o;
  o.conf.rpc_timeout_sec = rpc_timeout;
  o.before_init = [server](size_t, Messenger& m) { m.register_handler(test_id, server->handler(m)); };
  return o;
}

// Node 0's tick on a clock of the test's own, an hour ahead of the steady
// clock so that nothing the real clock schedules is ever due on it.
class Ticker {
 public:
  explicit Ticker(Messenger& m) : m_(m), t0_(Messenger::clock::now() + 1h), now_(t0_) {
    access::set_manual_ticks(m_, true);
  }
  // Ticks every 100 ms up to t0 + `at` (inclusive), first tick at t0.
  void to(Messenger::clock::duration at) {
    while (next_ <= at) {
      now_ = t0_ + next_;
      access::tick(m_, now_);
      next_ += 100ms;
    }
  }
  Messenger::clock::duration elapsed() const { return now_ - t0_; }

 private:
  Messenger& m_;
  const Messenger::clock::time_point t0_;
  Messenger::clock::time_point now_;
  Messenger::clock::duration next_{0};
};

uint64_t heartbeats(Messenger& m, net::node_id node) {
  return m.peer(node).stats()[MsgId::heartbeat].requests_sent_.get();
}

// A heartbeat reply as it comes off node `from`'s response link; `size`
// bytes with `count` in num_outstanding_ and `listed` after it.
rpc::uptr heartbeat_reply(net::node_id from, net::sequence send, cdb::version start, size_t size, uint32_t count,
                          std::vector<net::sequence> listed = {}) {
  rpc::uptr r = rpc::make_heap();
  r->make_request_size<uint8_t>(size);
  std::memset(r->data(), 0, size);
  wire::store(r->data(), MsgId::heartbeat);
  wire::store(r->data() + 4, send);
  wire::store(r->data() + 16, start);
  wire::store(r->data() + 24, count);
  for (size_t i = 0; i < listed.size() && 28 + 4 * i + 4 <= size; ++i) wire::store(r->data() + 28 + 4 * i, listed[i]);
  r->add_rsp_header(net::sequence(0), 0);
  r->set_msg_id(net::link_msg_id(net::link_type::rsp, net::node_id16(from)));
  return r;
}

TEST(MessengerHeartbeat, UnansweredHeartbeatsWarnAtHalfAndAskForMarkDownAtAll) {
  const struct {
    uint64_t limit;
    int warn_at;  // the heartbeat count at which the warning goes out
  } cases[] = {{15, 7}, {4, 2}};
  for (auto& t : cases) {
    SCOPED_TRACE(t.limit);
    Server server(/*hold=*/true);
    Cluster c(options(&server, t.limit));
    c[1].stop_heartbeat();
    Caller caller(c[0]);
    caller.send(1, request_body(test_id, 1));
    ASSERT_TRUE(server.wait_count(1));
    Ticker ticker(c[0]);
    auto& cp = c.cluster_if(0);
    const uint64_t hb0 = heartbeats(c[0], 1);
    // One heartbeat a second; the warning with the (warn_at + 1)-th.
    for (int s = 0; s < int(t.limit); ++s) {
      ticker.to(std::chrono::seconds(s) + 900ms);
      EXPECT_EQ(heartbeats(c[0], 1) - hb0, uint64_t(s + 1)) << s;
      EXPECT_EQ(cp.count(1, Type::warning), s >= t.warn_at ? 1u : 0u) << s;
      EXPECT_EQ(cp.count(1, Type::mark_down), 0u) << s;
    }
    // Then a mark-down request on every tick, and no more heartbeats.
    for (int k = 1; k <= 3; ++k) {
      ticker.to(std::chrono::seconds(t.limit) + (k - 1) * 100ms);
      EXPECT_EQ(cp.count(1, Type::mark_down), uint64_t(k));
    }
    EXPECT_EQ(heartbeats(c[0], 1) - hb0, t.limit);
    EXPECT_EQ(cp.count(1, Type::warning), 1u);
    // Its node going down ends it all: the request fails, nothing more is
    // reported.
    ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 2)).is_ok());
    ASSERT_TRUE(caller.wait_replies(1));
    EXPECT_EQ(caller.replies()[0].status, tq::Status::host_down);
    ticker.to(ticker.elapsed() + 1s);
    EXPECT_EQ(cp.count(1, Type::mark_down), 3u);
    server.forget();
  }
  Peer::max_heartbeats_missed.store(15);
}

TEST(MessengerHeartbeat, AnIdleClusterExchangesNoHeartbeats) {
  Server server(/*hold=*/false);
  Cluster c(options(&server));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(caller.wait_replies(1));
  const uint64_t hb0 = heartbeats(c[0], 1);
  Ticker ticker(c[0]);
  ticker.to(20s);
  EXPECT_EQ(heartbeats(c[0], 1), hb0);
  EXPECT_TRUE(c.cluster_if(0).notifies().empty());
}

// Node 1 loses node 0's requests (as a restart would): they leave its set
// of requests in progress and the handler forgets them.
void lose_requests(Cluster& c, Server& server) {
  access::run_as_owner(c[1], [&] {
    auto& set = access::in_progress(access::peer(c[1], 0));
    std::vector<net::sequence> all(set.begin(), set.end());
    for (auto s : all) set.erase(s);
  });
  server.forget();
}

TEST(MessengerHeartbeat, LostRequestsAreRetriedInOrderOrFailedStale) {
  Server server(/*hold=*/true);
  auto o = options(&server);
  o.workers = 1;  // handlers then run in arrival order
  Cluster c(o);
  Messenger& a = c[0];
  // The four requests take the numbers around the wrap: 2^32 - 2 .. 1.
  access::run_as_owner(a, [&] {
    Peer& p = access::peer(a, 1);
    access::send_seq(p) = net::sequence(0xFFFFFFFEu);
    access::ack_seq(p) = net::sequence(0xFFFFFFFEu);
  });
  Caller caller(a);
  for (uint32_t i = 0; i < 3; ++i) caller.send(1, request_body(test_id, i), /*retransmit=*/true);
  caller.send(1, request_body(test_id, 9));  // no copy kept
  ASSERT_TRUE(server.wait_count(4));
  Ticker ticker(a);
  auto answered = [&] {
    return wait_until([&] { return access::read(a, [&] { return a.peer(1).heartbeats_sent(); }) == 0; });
  };

  // First scan marks them; node 1 lists them all: they keep waiting.
  ticker.to(0s);
  ASSERT_TRUE(answered());
  EXPECT_EQ(access::outstanding(a), 4u);
  const auto old = access::read(a, [&] { return access::outstanding_to(a, 1); });

  lose_requests(c, server);
  ticker.to(1s);
  ASSERT_TRUE(answered());
  // The one without a copy failed with -116 (version 0)...
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::stale);
  // ...the others went out again, in their order, with new numbers.
  ASSERT_TRUE(server.wait_count(7));
  EXPECT_EQ(server.tags(), (std::vector<uint32_t>{0, 1, 2, 9, 0, 1, 2}));
  const auto now = access::read(a, [&] { return access::outstanding_to(a, 1); });
  ASSERT_EQ(now.size(), 3u);
  for (auto s : now) EXPECT_EQ(std::count(old.begin(), old.end(), s), 0);
  EXPECT_EQ(a.peer(1).stats()[test_id].dropped_.get(), 4u);
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).num_request_out(); }), 3);

  // A late reply to one of the old numbers matches nothing.
  access::run_as_owner(a, [&] {
    rpc::uptr r = rpc::make_heap();
    r->make_request<net::response_header>(net::response_header{tq::Status::ok});
    r->add_rsp_header(old[0], 1);
    r->set_msg_id(net::link_msg_id(net::link_type::rsp, net::node_id16(1)));
    access::process_response_message(a, std::move(r));
  });
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(4));
  auto replies = caller.replies();
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(replies[i].status, tq::Status::ok);
    EXPECT_EQ(replies[i].tag, uint32_t(i - 1));
  }
  // Nothing is left out: no more heartbeats, no report.
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).num_request_out(); }), 0);
  const uint64_t hb = heartbeats(a, 1);
  ticker.to(30s);
  EXPECT_EQ(heartbeats(a, 1), hb);
  EXPECT_TRUE(c.cluster_if(0).notifies().empty());
}

TEST(MessengerHeartbeat, OnlyAValidCurrentReplyCanFailARequest) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  c[1].stop_heartbeat();  // the test gives node 0 the replies itself
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  Ticker ticker(a);
  ticker.to(0s);  // marks it
  const net::sequence snd = access::read(a, [&] { return a.peer(1).send_seq(); });
  const cdb::version v = a.version();
  const struct {
    const char* what;
    size_t size;
    uint32_t count;
    cdb::version start;
    bool fails;
  } cases[] = {
      {"one entry short", 36, 2, v, false},
      {"one entry long", 40, 1, v, false},
      {"shorter than a reply", 28, 0, v, false},
      {"started at a version not known here", 32, 0, v + 1, false},
      {"lists nothing", 32, 0, v, true},
  };
  for (auto& t : cases) {
    access::run_as_owner(a, [&] {
      access::process_heartbeat_response(a, 0, heartbeat_reply(1, snd, t.start, t.size, t.count), {});
    });
    EXPECT_EQ(access::outstanding(a), t.fails ? 0u : 1u) << t.what;
    EXPECT_EQ(access::read(a, [&] { return a.peer(1).heartbeats_sent(); }), 0) << t.what;
  }
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::stale);
  server.forget();
}

TEST(MessengerHeartbeat, TheCountSurvivesTheLastReply) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  c[1].stop_heartbeat();
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  Ticker ticker(a);
  ticker.to(4s);
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).heartbeats_sent(); }), 5);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).heartbeats_sent(); }), 5);
  // The next request counts on from 5: two more heartbeats, then the
  // warning.
  caller.send(1, request_body(test_id, 2));
  ASSERT_TRUE(server.wait_count(2));
  ticker.to(6s);
  EXPECT_EQ(c.cluster_if(0).count(1, Type::warning), 0u);
  EXPECT_EQ(access::read(a, [&] { return a.peer(1).heartbeats_sent(); }), 7);
  ticker.to(6100ms);
  EXPECT_EQ(c.cluster_if(0).count(1, Type::warning), 1u);
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(2));
}

TEST(MessengerHeartbeat, ARestartedPeerIsCheckedOnceItsVersionIsKnown) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  Caller caller(a);
  caller.send(1, request_body(test_id, 1), /*retransmit=*/true);
  ASSERT_TRUE(server.wait_count(1));
  // Node 1 restarts without a down event in between, and comes up at a
  // version node 0 has not reached.
  c.stop(1);
  server.forget();
  c.start(1);
  ASSERT_TRUE(c.send_event(1, c.event(1, NodeState::up, 5)).is_ok());
  ASSERT_TRUE(wait_until([&] { return access::read(c[1], [&] { return c[1].start_version(); }) == 5; }));
  Ticker ticker(a);
  for (int s = 0; s < 3; ++s) {
    ticker.to(std::chrono::seconds(s));
    ASSERT_TRUE(wait_until([&] { return access::read(a, [&] { return a.peer(1).heartbeats_sent(); }) == 0; }));
  }
  EXPECT_EQ(access::outstanding(a), 1u);
  EXPECT_EQ(server.count(), 1u);
  // Once node 0 knows version 5 the lost request goes out again.
  a.version_change(5);
  ASSERT_TRUE(c.wait_version(0, 5));
  ticker.to(3s);
  ASSERT_TRUE(server.wait_count(2));
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::ok);
}

}  // namespace

namespace {

// A request is marked at the first keep-alive scan that sees it; from the
// next scan on (every 3 s) its peer owes a heartbeat even before one is due.
TEST(MessengerHeartbeat, ARequestOneScanOldOwesAKeepAliveAtEveryScan) {
  Server server(/*hold=*/true);
  Cluster c(options(&server));
  Messenger& a = c[0];
  c[1].stop_heartbeat();
  Caller caller(a);
  caller.send(1, request_body(test_id, 1));
  ASSERT_TRUE(server.wait_count(1));
  access::set_manual_ticks(a, true);
  const auto t0 = Messenger::clock::now() + 1h;
  const uint64_t hb0 = heartbeats(a, 1);
  const struct {
    Messenger::clock::duration at;
    uint64_t heartbeats;  // sent since the start
  } steps[] = {
      {0s, 1},       // scan: marked; a heartbeat is due anyway (next due at 1 s)
      {2500ms, 2},   // due: next due at 3.5 s
      {3s, 3},       // scan: one scan old, so a keep-alive before it is due
      {3200ms, 3},   // nothing due (next at 4 s), no scan
      {5900ms, 4},   // due again: next at 6.9 s
      {6s, 5},       // the next scan: another keep-alive
  };
  for (auto& s : steps) {
    access::tick(a, t0 + s.at);
    EXPECT_EQ(heartbeats(a, 1) - hb0, s.heartbeats) << (s.at / 1ms);
  }
  server.reply_all();
  ASSERT_TRUE(caller.wait_replies(1));
}

}  // namespace
