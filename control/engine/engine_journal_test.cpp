/*
 * Tests JournalPart both wrapped around a recording part and alone with a null one. Each test
 * captures stderr, where the log lines land, drives the journal through a run of calls and then
 * searches the captured text. The first test also compares what the wrapped part received, in
 * order, and the statuses that came back.
 */
#include "control/engine/engine_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/engine/notify.h"

namespace {

// Records each call it overrides as a short string and answers init and node events with a status
// the test can set. Calls it does not override go to EnginePart's own versions.
struct inner_part : repl::EnginePart {
  std::vector<std::string> got;
  tq::Status answer = tq::Status::ok;
  tq::Status init(const cdb::ClusterState&) override {
    got.push_back("init");
    return answer;
  }
  void shutdown() override { got.push_back("shutdown"); }
  tq::Status node_state_change(const repl::NodeEvent& e) override {
    got.push_back("node " + std::to_string(e.node_.val_));
    return answer;
  }
  void version_change(cdb::version v) override { got.push_back("version " + std::to_string(v)); }
  void domain_state_change(const repl::DomainEvent& e) override { got.push_back("domain " + e.domain.id); }
};

// Each call is logged before the wrapped part sees it, and the wrapped
// part's answers come back unchanged.
TEST(JournalPart, LogsEveryCallAndPassesItOn) {
  auto inner = std::make_shared<inner_part>();
  repl::JournalPart journal("messenger", inner);
  // A failure shows that the status comes from the wrapped part, since a journal alone would
  // answer ok. It also triggers the refusal line, where invalid_value prints as -22.
  inner->answer = tq::Status::invalid_value;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(journal.init(cdb::ClusterState{}), tq::Status::invalid_value);
  EXPECT_EQ(journal.node_state_change({5, net::node_id(2), NodeState::up, "tcp://x", {}, {}, {}}),
            tq::Status::invalid_value);
  journal.version_change(6);
  journal.domain_state_change({7, cdb::domain{"rack1", cdb::DomainState::inactive}, cdb::DomainPolicy::strict});
  journal.shutdown();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(inner->got, (std::vector<std::string>{"init", "node 2", "version 6", "domain rack1", "shutdown"}));
  size_t at = 0;
  for (const char* line : {"engine part messenger: start at version 0", "engine part messenger: node 2 up, version 5",
                           "engine part messenger: node 2 event refused: -22",
                           "engine part messenger: cluster version 6",
                           "engine part messenger: domain 'rack1' inactive, version 7", "engine part messenger: stop"}) {
    // The search resumes at the previous match, so a line that is present but out of order fails
    // too.
    size_t p = log.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << log;
    at = p;
  }
}

// Alone, a journal takes every event in place of a part the program lacks.
TEST(JournalPart, AloneTakesEverything) {
  // With no part to ask, init and node events must return ok and the other calls must get by
  // without touching the null pointer.
  repl::JournalPart journal("target datastore", nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(journal.init(cdb::ClusterState{}), tq::Status::ok);
  EXPECT_EQ(journal.node_state_change({1, net::node_id(0), NodeState::remove, "", {}, {}, {}}), tq::Status::ok);
  cdb::block_state vol;
  vol.dev_id = 4;
  journal.block_state_change(3, BlockUpdateType::remove, vol, 8, 9, {});
  journal.version_change_notify(4, 10);
  journal.runtime_config_change(runtime_config{});
  journal.shutdown();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // These lines are each searched from the start of the log, so only their presence is checked,
  // not their order. The 8 threads are runtime_config's default.
  for (const char* line : {"node 0 remove, version 1", "volume 4 remove, version 3, op 8, token 9",
                           "volume 4 at version 10", "runtime options, 8 threads"})
    EXPECT_NE(log.find(std::string("engine part target datastore: ") + line), std::string::npos) << line << "\n" << log;
}

}  // namespace
