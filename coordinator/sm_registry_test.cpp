#include "coordinator/sm_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/rset.h"
#include "coordinator/write_repl_request.h"

namespace {

TEST(SmRegistry, NamedTablesReadBackInOrder) {
  const std::vector<std::string> want = {
      "WriteReplRequest",   "WriteRequest",       "WriteReplayRequest",      "WriteQuorumRequest",
      "FlushRequest",       "UnmountFlushRequest", "ReadReplRequest",        "ReadRequest",
      "RecoverDataReplRequest", "RSet",           "RemoveNode",              "WriteRemoteRequest",
      "FlushRemoteRequest", "ReadRemoteRequest",  "ReadWriteProxyRemoteRequest", "WriteClientRequest",
      "ReadClientRequest",  "FlushClientRequest", "FlushSystemRequest",      "WriteReplSendOnly",
      "PingRequest",        "event_sink",         "DeviceScanRequest",       "DeviceScanRemoteRequest",
      "ReadCloneRemoteRequest", "SwitchLogData",  "WriteBarrier",            "FlushRSetRequest"};
  // The registry as the engine holds it, walked by type id.
  std::vector<std::string> got;
  const sm::SmNameTableInfo* info = sm::sm_tables_info();
  for (uint32_t t = 0; t < sm::max_tables && got.size() < want.size(); ++t) {
    if (t < sm::type_id::first_named || !info[t].table_) continue;
    ASSERT_NE(info[t].name_, nullptr);
    EXPECT_EQ(info[t].table_->type_, t);
    got.emplace_back(info[t].name_);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(&ReplicationSet::table(), info[sm::type_id::RSet].table_);
  // The send-only write child's table is its own, not the placeholder.
  EXPECT_EQ(&write_sm::send_only_table(), info[sm::type_id::WriteReplSendOnly].table_);
  EXPECT_EQ(info[sm::type_id::WriteReplSendOnly].table_->num_states_, uint32_t(write_sm::last_repl));
}

}  // namespace

namespace {

// A machine whose table has a warn timeout gets sm_warn_timeout in whatever
// state it has been in too long: every state it can be in must take it
// (an empty cell ends the process on an invalid event). The send-only
// write child's table takes no timeout event by design: no machine runs on
// it.
TEST(SmRegistry, EveryStateOfATimedTableTakesTheWarnTimeout) {
  const sm::SmNameTableInfo* info = sm::sm_tables_info();
  const sm::ActionFunc invalid = &StateMachine::invalid_action;
  auto empty = [&](const sm::Transition& c) { return c.action_ == nullptr || c.action_ == invalid; };
  for (uint32_t t = sm::type_id::first_named; t < sm::max_tables; ++t) {
    const sm::TransitionTable* table = info[t].table_;
    if (table == nullptr || table->sm_warn_timeout_ == 0 || t == sm::type_id::WriteReplSendOnly) continue;
    for (uint32_t s = sm::end; s <= table->num_states_; ++s) {
      bool used = false;
      for (uint32_t e = 0; e < table->num_events_ && !used; ++e) used = !empty(table->cell(s, e));
      if (!used) continue;  // a state of the shared list this machine never enters
      EXPECT_FALSE(empty(table->cell(s, sm::sm_warn_timeout))) << info[t].name_ << " " << table->state_name(s);
    }
  }
}

}  // namespace
