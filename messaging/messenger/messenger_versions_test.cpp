// Requests held by the messenger until this node is up and until the
// cluster version they were built for is reached, released in order; held
// requests at shut-down; senders queued behind the owner. Real messengers
// on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/request_test_util.h"

namespace {

using namespace messenger_testing;
using access = messenger_test_access;

constexpr MsgId test_id = MsgId::get_timestamps;

ClusterOptions options(Server* server, size_t nodes, bool own_up = true, cdb::version version = 1) {
  ClusterOptions o;
  o.nodes = nodes;
  o.own_up = own_up;
  o.version = version;
  o.before_init = [server](size_t, Messenger& m) { m.register_handler(test_id, server->handler(m)); };
  return o;
}

size_t held_outbound(Messenger& m) {
  return access::read(m, [&] { return access::deferred_outbound(m); });
}
size_t held_for_version(Messenger& m) {
  return access::read(m, [&] { return access::version_deferred(m); });
}

TEST(MessengerHold, RequestsBeforeTheOwnUpEventGoAtItInOrder) {
  Server server(false);
  Cluster c(options(&server, 2, false));
  c.own_up(1);
  Caller caller(c[0]);
  for (uint32_t tag = 1; tag <= 3; ++tag) caller.send(1, request_body(test_id, tag));
  ASSERT_TRUE(wait_until([&] { return held_outbound(c[0]) == 3; }));
  EXPECT_EQ(server.count(), 0u);
  c.own_up(0);
  ASSERT_TRUE(caller.wait_replies(3));
  EXPECT_EQ(server.tags(), (std::vector<uint32_t>{1, 2, 3}));
  for (const auto& r : caller.replies()) EXPECT_EQ(r.status, tq::Status::ok);
  EXPECT_EQ(held_outbound(c[0]), 0u);
}

// Built for 12 while the messenger is at 10: a version event 11 leaves it
// held; a node event at 12 releases it after the event's own slot
// operation (here the node goes down, so the request fails with -112
// instead of reaching it).
TEST(MessengerHold, ARequestWaitsForItsVersionAndGoesAfterTheNodeOperation) {
  Server server(false);
  Cluster c(options(&server, 2, true, 10));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 1, 12));
  ASSERT_TRUE(wait_until([&] { return held_for_version(c[0]) == 1; }));
  c[0].version_change(11);
  ASSERT_TRUE(c.wait_version(0, 11));
  EXPECT_EQ(held_for_version(c[0]), 1u);
  EXPECT_EQ(caller.num_replies(), 0u);

  ASSERT_TRUE(c.send_event(0, c.event(1, NodeState::down, 12)).is_ok());
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::host_down);
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(held_for_version(c[0]), 0u);
}

TEST(MessengerHold, HeldVersionsAreReleasedLowestFirst) {
  Server server(false);
  Cluster c(options(&server, 2, true, 10));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 13, 13));
  ASSERT_TRUE(wait_until([&] { return held_for_version(c[0]) == 1; }));
  caller.send(1, request_body(test_id, 12, 12));
  caller.send(1, request_body(test_id, 10, 10));  // its version is reached: sent at once
  ASSERT_TRUE(server.wait_count(1));
  ASSERT_TRUE(wait_until([&] { return held_for_version(c[0]) == 2; }));
  c[0].version_change(13);
  ASSERT_TRUE(caller.wait_replies(3));
  EXPECT_EQ(server.tags(), (std::vector<uint32_t>{10, 12, 13}));
}

// Nothing held is left waiting when the messenger shuts down: each gets
// its one -112 reply.
TEST(MessengerHold, HeldRequestsFailAtShutdown) {
  Server server(false);
  Cluster c(options(&server, 2, false, 10));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 1, 10));
  caller.send(1, request_body(test_id, 2, 10));
  ASSERT_TRUE(wait_until([&] { return held_outbound(c[0]) == 2; }));
  c.own_up(1);
  c[0].shutdown();
  ASSERT_TRUE(caller.wait_replies(2));
  for (const auto& r : caller.replies()) EXPECT_EQ(r.status, tq::Status::host_down);
  EXPECT_EQ(server.count(), 0u);
}

TEST(MessengerHold, RequestsWaitingForAVersionFailAtShutdown) {
  Server server(false);
  Cluster c(options(&server, 2, true, 10));
  Caller caller(c[0]);
  caller.send(1, request_body(test_id, 1, 20));
  caller.send(1, request_body(test_id, 2, 30));
  ASSERT_TRUE(wait_until([&] { return held_for_version(c[0]) == 2; }));
  c[0].shutdown();
  ASSERT_TRUE(caller.wait_replies(2));
  for (const auto& r : caller.replies()) EXPECT_EQ(r.status, tq::Status::host_down);
  EXPECT_EQ(server.count(), 0u);
}

// Two senders while another thread owns the messenger: both requests are
// queued, the owner sends them before it lets go, and each goes once.
TEST(MessengerHold, SendersQueuedBehindTheOwnerGoOnce) {
  Server server(false);
  Cluster c(options(&server, 2));
  Caller a(c[0]), b(c[0]);
  access::claim(c[0]);
  a.send(1, request_body(test_id, 1));
  b.send(1, request_body(test_id, 2));
  const bool queued = wait_until([&] { return a.sent() == 1 && b.sent() == 1; });
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(access::flags(c[0]) & Messenger::pending_send_requests);
  access::release(c[0]);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(a.wait_replies(1));
  ASSERT_TRUE(b.wait_replies(1));
  auto tags = server.tags();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
