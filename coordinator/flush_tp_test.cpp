// The volume flushes' tq_request events as a private tracing session
// records them: this program's failure, delayed-flush timer and unmount
// cases (flush_request_test.cpp) run under the session. Every flush leaves
// its request (the kernel's id, or all ones for the control plane's, the
// unmount's and the timer's) and exactly one answer with the status its
// origin got; the timer's flush is announced first and is its flush's
// parent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_run;
using tq::trace::testing::record_self;

struct flush_records {
  const Record* req = nullptr;
  const Record* timer = nullptr;  // the timer's announcement, for its flush
  std::vector<const Record*> replies;
};

TEST(FlushTracepoints, EveryFlushAndItsOneAnswerAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:fl_*,tq_request:fr_reply", "Flush.FailuresEndWithIoError:"
                              "Flush.TimerFlushOncePerPeriodAndItsFailureReportedLater:"
                              "Flush.UnmountFlushWaitsForTheVolumesOtherMachines",
                             std::chrono::milliseconds(240000));
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  std::vector<flush_records> flushes;
  std::map<std::string, size_t> by_sm;
  std::map<std::string, const Record*> timers;  // by sm
  for (const Record& r : run.records) {
    const std::string sm = field(r, "sm");
    if (r.event == "tq_request:fl_on_detach_id_req") {
      EXPECT_EQ(timers.count(sm), 0u);
      timers[sm] = &r;
    } else if (r.event == "tq_request:fl_id_req") {
      ASSERT_EQ(by_sm.count(sm), 0u) << "one request per machine";
      by_sm[sm] = flushes.size();
      flushes.push_back({&r, timers.count(field(r, "parent_sm")) ? timers[field(r, "parent_sm")] : nullptr, {}});
    } else if (r.event == "tq_request:fr_reply") {
      ASSERT_EQ(by_sm.count(sm), 1u) << "an answer of no flush: " << r.payload;
      flushes[by_sm[sm]].replies.push_back(&r);
    }
  }

  // Volume 42 mounted on node 1; the kernel's ids count from 100 in each
  // case's fixture.
  enum kind { kernel, other, timer };
  struct want {
    kind k;
    uint64_t unique;
    int status;
  };
  const want wants[] = {
      // Failures: a resync pending, the control plane's flushes, full
      // pools, a shut down device, and the unmount's own flush before a
      // kernel flush that comes too late.
      {kernel, 100, 0}, {other, 0, -5}, {other, 0, 0}, {kernel, 100, -5}, {kernel, 100, -5}, {other, 0, 0},
      {kernel, 100, -5},
      // The delayed-flush timer: folded kernel flushes, its own flush, and
      // its failure reported by the next kernel flush.
      {kernel, 101, 0}, {kernel, 102, 0}, {kernel, 103, 0}, {timer, 0, 0}, {kernel, 105, 0}, {timer, 0, -5},
      {kernel, 106, -5}, {kernel, 107, 0},
      // The unmount, and a flush refused while it waits.
      {other, 0, 0}, {kernel, 100, -5},
  };
  ASSERT_EQ(flushes.size(), std::size(wants));
  EXPECT_EQ(timers.size(), 2u);
  for (size_t i = 0; i < flushes.size(); ++i) {
    SCOPED_TRACE("flush " + std::to_string(i));
    const want& x = wants[i];
    const flush_records& f = flushes[i];
    const std::string unique = x.k == kernel ? std::to_string(x.unique) : std::to_string(~uint64_t(0));
    EXPECT_EQ(field(*f.req, "identity"), "1");
    EXPECT_EQ(field(*f.req, "gid"), "42");
    EXPECT_EQ(field(*f.req, "unique_id"), unique);
    EXPECT_EQ(f.timer != nullptr, x.k == timer);
    if (x.k == timer) {
      EXPECT_EQ(field(*f.timer, "identity"), "1");
      EXPECT_EQ(field(*f.timer, "gid"), "42");
    } else {
      EXPECT_EQ(field(*f.req, "parent_sm"), "0x0");
    }
    ASSERT_EQ(f.replies.size(), 1u) << "answered once";
    EXPECT_EQ(field(*f.replies[0], "unique_id"), unique);
    EXPECT_EQ(field(*f.replies[0], "gid"), "42");
    EXPECT_EQ(field(*f.replies[0], "status"), std::to_string(x.status));
  }
}

}  // namespace
