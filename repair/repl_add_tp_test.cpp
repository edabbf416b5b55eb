// The replica add's start event as a private tracing session records it:
// this program's table of passes (repl_add_request_test.cpp) runs under the
// session, one add of volume 42 toward node 4 (pool 104) per row, each
// started on node 1.
#include <gtest/gtest.h>

#include <string>

#include "repair/repl_add_request.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::field;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

TEST(ReplAddTracepoints, EachAddNamesItsReceiverAndPool) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:repl_add_request", "ReplAdd.PassesSwitchAndMembership");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);
  ASSERT_EQ(run.records.size(), 4u) << "one add per row";
  for (const Record& r : run.records) {
    EXPECT_EQ(field(r, "type"), std::to_string(sm::type_id::ReplAddRequest));
    EXPECT_EQ(field(r, "identity"), "1");
    EXPECT_EQ(field(r, "gid"), "42");
    EXPECT_EQ(field(r, "rcv_node"), "4");
    EXPECT_EQ(field(r, "rcv_pool_id"), "104");
    EXPECT_NE(field(r, "sm"), "");
  }
}

}  // namespace
