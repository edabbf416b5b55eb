// The device scan's tq_request events as a private tracing session records
// them while the scan tables of device_scan_request_test.cpp run: every
// entry of the bad-block list taken, every repair answer with its redo,
// every step past healthy data, the end of the list and the scan's end.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "runtime/sm_event.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::field;
using tq::trace::testing::Recording;
using tq::trace::testing::record_run;
using tq::trace::testing::record_self;

std::string str(uint64_t v) { return std::to_string(v); }

// One record as "name(event) details".
std::string brief(const Record& r) {
  const std::string name = r.event.substr(r.event.find(':') + 1);
  std::string out = name + "(" + field(r, "event") + ")";
  if (name == "scan_process_block" || name == "scan_device_moved")
    out += " " + field(r, "logical") + "+" + field(r, "length");
  else if (name == "scan_iterator_pause")
    out += " " + field(r, "scanned") + "/" + field(r, "total");
  else if (name == "scan_process_response")
    out += " " + field(r, "status") + " redo " + field(r, "redo");
  return out;
}

TEST(DeviceScanTracepoints, EveryScanAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng, "tq_request:scan_*", "DeviceScan.HealthyReplicaCompletesAtOnceWithScannedEqualTotal:"
                                    "DeviceScan.DamagedBlockIsRepairedThroughTheAttachedNode:"
                                    "DeviceScan.StopsEndInterruptedAndAResumeRestarts",
                             std::chrono::milliseconds(240000));
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  if (run.program.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "the scans skipped";
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // The scans one after the other, each closed by its scan_finish.
  std::vector<std::vector<std::string>> scans(1);
  for (const Record& r : run.records) {
    EXPECT_EQ(field(r, "dev_id"), "42") << r.payload;
    // A damaged block carries its place in the file system; a step
    // without one carries none.
    if (r.event == "tq_request:scan_process_block") {
      EXPECT_EQ(field(r, "physical") == "0", field(r, "length") == "0") << r.payload;
    }
    scans.back().push_back(brief(r));
    if (r.event == "tq_request:scan_finish") scans.emplace_back();
  }
  scans.pop_back();

  auto on = [](sm::Event e) { return "(" + str(uint32_t(e)) + ")"; };
  const std::string ok = on(sm::success), failed = on(sm::failure);
  const std::string granted = "scan_process_block" + ok, reply = "scan_process_response" + on(sm::receive_reply);
  const std::string pause = "scan_iterator_pause" + on(sm::no_pending_io);
  const std::string total = str(uint64_t(1) << 30), bad = str((1u << 20) + 8 * 1024);
  const std::string first = granted + " 0+0", paused = pause + " 0/" + total;
  const std::string repair = granted + " " + bad + "+4096", end = "scan_process_block_end" + ok;
  const std::string completed = "scan_finish" + ok, interrupted = "scan_finish" + failed;
  const std::vector<std::vector<std::string>> want = {
      // Healthy: the start, one step, the end of the list.
      {first, paused, end, completed},
      // Repairs answered 0; -22 three times; -5.
      {first, paused, repair, reply + " 0 redo 0", end, completed},
      {first, paused, repair, reply + " -22 redo 1", repair, reply + " -22 redo 1", repair, reply + " -22 redo 0", end,
       completed},
      {first, paused, repair, reply + " -5 redo 0", end, completed},
      // Stopped while the credit was awaited: nothing taken from the list.
      {interrupted},
      // Stopped during a repair: its answer is taken, then the scan ends.
      {first, paused, repair, reply + " 0 redo 0", interrupted},
      // Resumed from 2 MiB: the first entry is the start, not 0.
      {granted + " 2097152+0", pause + " 2097152/" + total, end, completed},
  };
  ASSERT_EQ(scans.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(scans[i], want[i]) << "scan " << i;
}

}  // namespace
