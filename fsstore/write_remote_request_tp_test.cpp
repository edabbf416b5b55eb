// The target write request's tq_request events as a private tracing
// session records them: the table of writes (write_remote_request_test.cpp)
// runs under the session; every write leaves its arrival (its source, the
// message, its range and flags) and its log transaction (how many nodes it
// is forwarded to), and its stable-data notices name a write that arrived.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fsstore/write_test_util.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_run;
using tq::trace::testing::record_self;

TEST(WriteRemoteRequestTracepoints, EveryWriteAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:wrr_*", "WriteRemoteRequest.TableOfWritesRepliesLogsAndReturnsEveryBudget",
                             std::chrono::milliseconds(240000));
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  if (run.program.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "the table skipped";

  std::vector<const Record*> arrivals, txs, stable;
  for (const Record& r : run.records) {
    if (r.event == "tq_request:wrr_msg_id") arrivals.push_back(&r);
    if (r.event == "tq_request:wrr_txid") txs.push_back(&r);
    if (r.event == "tq_request:wrr_flush_done") stable.push_back(&r);
  }
  // The table's rows, in its order: {single, multi} x {plain, logging}
  // volumes x {plain, FUA} x {data, discard} x {0, 1, 2 targets}, each
  // 4 MiB further on.
  constexpr size_t rows = 48;
  ASSERT_EQ(arrivals.size(), rows);
  ASSERT_EQ(txs.size(), rows);
  std::set<std::string> sms;
  for (size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + arrivals[i]->payload + " / " + txs[i]->payload);
    const bool discard = (i / 3) % 2 == 1;
    const uint32_t targets = uint32_t(i % 3);
    const std::string size = std::to_string(discard ? (2u << 20) : 8192u);
    const std::string off = std::to_string(uint64_t(i) * (4u << 20));
    const Record& a = *arrivals[i];
    EXPECT_EQ(field(a, "identity"), "1");
    EXPECT_EQ(field(a, "peer_id"), std::to_string(write_testing::source_node));
    EXPECT_EQ(field(a, "msg_id"), std::to_string(uint32_t(MsgId::write_proxy)));
    EXPECT_EQ(field(a, "offset"), off);
    EXPECT_EQ(field(a, "size"), size);
    const uint64_t flags = std::stoull(field(a, "flags"));
    EXPECT_EQ((flags & write_testing::f_multi) != 0, i >= rows / 2);
    EXPECT_EQ((flags & write_testing::f_fua) != 0, (i / 6) % 2 == 1);
    const Record& t = *txs[i];
    EXPECT_EQ(field(t, "sm"), field(a, "sm"));
    EXPECT_EQ(field(t, "offset"), off);
    EXPECT_EQ(field(t, "size"), size);
    EXPECT_EQ(field(t, "num_proxy_targets"), std::to_string(targets));
    sms.insert(field(a, "sm"));
  }
  EXPECT_EQ(sms.size(), rows);
  EXPECT_FALSE(stable.empty());
  for (const Record* s : stable) EXPECT_EQ(sms.count(field(*s, "sm")), 1u) << s->payload;
}

}  // namespace
