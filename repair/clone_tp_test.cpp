// The snapshot's events as a private tracing session records them: this
// program's table of clone answers (clone_request_test.cpp) runs under the
// session. Every snapshot leaves its start with the volume, the snapshot id
// and the operation, one record per clone answer with the node and its
// status (a stale node twice), and its end with the status the control
// plane is told.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::field;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

TEST(SnapshotTracepoints, StartAnswersAndEndOfEachSnapshot) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run =
      record_self(lttng, "tq_request:clone_msg_id,tq_request:clone_resp,tq:block_state_op_complete",
                  "Snapshot.AnswersDecideTheOutcome");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // The rows of the table in order: each answer (node, status) in the
  // order the replies came, and the reported status.
  using answers = std::multimap<std::string, std::string>;
  struct want {
    answers resp;
    std::string status;
  };
  const want wants[] = {
      {{{"1", "0"}, {"2", "0"}, {"3", "-112"}}, "0"},
      {{{"1", "0"}, {"2", "-5"}, {"3", "0"}}, "-5"},
      {{{"1", "0"}, {"2", "-28"}, {"3", "0"}}, "-5"},
      {{{"1", "-112"}, {"2", "-112"}, {"3", "-112"}}, "-5"},
      {{{"1", "0"}, {"2", "-116"}, {"3", "-116"}, {"2", "0"}, {"3", "0"}}, "0"},
      {{{"1", "0"}, {"2", "0"}, {"3", "0"}}, "0"},
  };
  // One snapshot: from its clone_msg_id to its block_state_op_complete.
  std::vector<std::vector<const Record*>> snaps;
  bool open = false;
  for (const Record& r : run.records) {
    if (r.event == "tq_request:clone_msg_id") {
      snaps.emplace_back();
      open = true;
    }
    if (open) snaps.back().push_back(&r);
    if (r.event == "tq:block_state_op_complete") open = false;
  }
  ASSERT_EQ(snaps.size(), std::size(wants));
  for (size_t k = 0; k < snaps.size(); ++k) {
    SCOPED_TRACE("row " + std::to_string(k));
    const auto& recs = snaps[k];
    const Record& head = *recs.front();
    EXPECT_EQ(field(head, "identity"), "1");
    EXPECT_EQ(field(head, "gid"), "42");
    EXPECT_EQ(field(head, "clone_id"), "500");
    EXPECT_EQ(field(head, "readonly"), "1");
    EXPECT_EQ(field(head, "op_id"), "22");
    const std::string sm = field(head, "sm");
    answers got;
    for (size_t i = 1; i + 1 < recs.size(); ++i) {
      ASSERT_EQ(recs[i]->event, "tq_request:clone_resp");
      EXPECT_EQ(field(*recs[i], "sm"), sm) << "an answer of this snapshot";
      got.emplace(field(*recs[i], "peer_id"), field(*recs[i], "status"));
    }
    EXPECT_EQ(got, wants[k].resp);
    const Record& end = *recs.back();
    ASSERT_EQ(end.event, "tq:block_state_op_complete");
    EXPECT_EQ(field(end, "op_id"), "22");
    EXPECT_EQ(field(end, "status"), wants[k].status);
  }
}

}  // namespace
