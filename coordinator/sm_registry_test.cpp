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
