// The device step's version events as a private tracing session records
// them: this program's device-step tests run under the session, and every
// stale sender and every wait for a newer version leaves one
// tq_request:rr_get_device record with this node's and the sender's version.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

TEST(TargetRequestTracepoints, VersionChecksAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:rr_get_device",
                              "TargetRequestBase.DeviceStep:TargetRequestBase.SenderNewerWaitsForVersionChange");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;

  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  // The machine's id comes first; the rest is fixed by the tests' versions
  // (this node 1 at version 7).
  const std::vector<std::string> want = {
      // The device step's table: a sender at 5, then one at 6 for a volume
      // with no device here (the datastore's version decides).
      R"(msg = "vstale", identity = 1, version = 7, remote_version = 5)",
      R"(msg = "vstale", identity = 1, version = 7, remote_version = 6)",
      // A sender at 9 waits while this node moves to 8, then 9.
      R"(msg = "vmismatch", identity = 1, version = 7, remote_version = 9)",
      R"(msg = "vmismatch", identity = 1, version = 8, remote_version = 9)",
  };
  ASSERT_EQ(run.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Record& r = run.records[i];
    EXPECT_EQ(r.event, "tq_request:rr_get_device");
    ASSERT_EQ(r.payload.rfind("sm = 0x", 0), 0u) << r.payload;
    EXPECT_EQ(r.payload.substr(r.payload.find(", ") + 2), want[i]);
  }
}

}  // namespace
