/*
 * Runs PingRequest against a scripted transport double and checks the status it completes with,
 * the messages it sent and the credits it took. Each row of the table gets its own transport and
 * recording cluster, so the counts belong to one ping alone. A second test raises the I/O error
 * alert and checks the order of its payload words.
 */
#include "coordinator/ping_request.h"

#include <gtest/gtest.h>

#include "control/engine/io_error_alert.h"
#include "control/engine/recording_cluster.h"
#include "coordinator/transport_double.h"
#include "runtime/sm_test_util.h"

namespace {

using coordinator_testing::transport_double;
using answer = transport_double::answer;

// The ping on the double: what it completes with, and what it sent.
TEST(PingRequest, CompletesWithTheAnswerOrNoEntry) {
  sm::testing::ensure_engine();
  struct Case {
    const char* what;
    uint32_t node;
    NodeState state;
    transport_double::script script;
    tq::Status want;
    // How many messages the double must have sent: 1, or 0 when the ping is refused before
    // sending.
    size_t sent;
  };
  const Case cases[] = {
      {"a live node answers 0", 2, NodeState::up, {answer::ok}, tq::Status::ok, 1},
      {"this node itself", 1, NodeState::up, {answer::ok}, tq::Status::ok, 1},
      {"an error answer is reported unchanged", 2, NodeState::up, {answer::fail, tq::Status::io_error},
       tq::Status::io_error, 1},
      {"interrupted", 2, NodeState::up, {answer::interrupted}, tq::Status::interrupted, 1},
      {"a down node is still pinged", 3, NodeState::down, {answer::fail, tq::Status::host_down},
       tq::Status::host_down, 1},
      {"storage down is pinged", 3, NodeState::storage_down, {answer::ok}, tq::Status::ok, 1},
      {"a malformed answer is the node's I/O error", 2, NodeState::up, {answer::malformed}, tq::Status::io_error, 1},
      {"not present: nothing sent", 4, NodeState::not_present, {answer::ok}, tq::Status::no_entry, 0},
      {"outside the node states: nothing sent", 100, NodeState::up, {answer::ok}, tq::Status::no_entry, 0},
  };
  cdb::op_id op = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = std::make_shared<transport_double>(1, 8);
    t->set_version(33);
    // Node 100 of the last row gets no state, only a script, and must end as no_entry.
    if (c.node < 8) t->set_node_state(c.node, c.state);
    t->set_script(c.node, c.script);
    auto cluster = std::make_shared<engine_testing::RecordingCluster>();
    // The request releases itself once it has completed, so the test never deletes it and must not
    // touch p after the drain.
    auto* p = new PingRequest(t, cluster, c.node, ++op);
    p->run();
    sm::testing::drain();
    ASSERT_EQ(cluster->completed(op), std::optional<tq::Status>(c.want));
    // Exactly one completion: a ping that reported twice would still pass the status check above.
    EXPECT_EQ(cluster->completions().size(), 1u);
    const auto sent = t->sent_messages();
    ASSERT_EQ(sent.size(), c.sent);
    if (c.sent) {
      EXPECT_EQ(sent[0].id, MsgId::ping);
      EXPECT_EQ(sent[0].body.size(), sizeof(msg_hdr));
      msg_hdr h(MsgId::null, 0);
      std::memcpy(&h, sent[0].body.data(), sizeof(h));
      EXPECT_EQ(h.pad_, 0u);
      EXPECT_EQ(h.cluster_version_, 33u);  // the transport's version
      EXPECT_EQ(t->credits_taken(c.node), 1u);
    }
    // This runs for rows that send nothing too, where it is the only check on credits.
    EXPECT_EQ(t->credits_returned(c.node), t->credits_taken(c.node));
  }
}

// The alert is raised with 3, 42 and 8192; only 42 and 8192 may show up as payload words, in that
// order.
TEST(IoErrorAlert, PayloadHoldsTheVolumeFirst) {
  engine_testing::RecordingCluster cluster;
  alert_io_error_warning(cluster, 3, 42, 8192);
  const auto alerts = cluster.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].type, tq::AlertType::io_error_warn);
  EXPECT_TRUE(alerts[0].raised);
  EXPECT_EQ(alerts[0].words, (std::vector<uint64_t>{42, 8192}));
  // The payload's layout as the callback reads it: two words, volume first.
  static_assert(sizeof(tq::alert_io_error_warn) == 16 && offsetof(tq::alert_io_error_warn, offset) == 8);
}

}  // namespace
