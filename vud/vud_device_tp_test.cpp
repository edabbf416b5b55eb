// A native-store device's version resets as a private tracing session
// records them: the device test that queues them runs under the session,
// and each reset the store is asked for (and only those) leaves one
// tq_request:reset_ts record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

TEST(VudDeviceTracepoints, VersionResetsAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:reset_ts", "VudDevice.ReleaseTsOnlyOnALiveVolume");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;

  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  // Device 42 on node 1; the volume handle (an address) sits between the
  // node and the offset; the version pair as the store's (ts, version). A device without a volume and a shut-down one
  // queue nothing.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"gid = 42, identity = 1, vid = ", "offset = 0, count = 1, ts = 8, version = 3, last = 0"},
      {"gid = 42, identity = 1, vid = ", "offset = 4096, count = 2, ts = 8, version = 3, last = 1"},
  };
  ASSERT_EQ(run.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& p = run.records[i].payload;
    EXPECT_EQ(p.rfind(want[i].first, 0), 0u) << p;
    EXPECT_EQ(p.substr(p.find(", offset = ") + 2), want[i].second) << p;
  }
}

}  // namespace
