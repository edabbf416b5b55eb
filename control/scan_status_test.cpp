/*
 * Checks how a system monitor records device scan passes: a report per replica goes in, and a YAML
 * file, a status text and an alert come out. Each test gets a fresh temporary directory and a
 * monitor started on a recording cluster, then drives a pass with scan_start, the device_scan
 * calls and an end or a stop. While a pass runs its state sits in runningscan; a completed pass
 * moves to lastscan. The pass ends on another thread, so tests wait before they look at what the
 * end produces.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "control/monitor_test_util.h"
#include "control/system_monitor.h"

namespace {

using tq::testing::read_file;
using tq::testing::recording_cluster;
using tq::testing::temp_dir;
using tq::testing::write_file;
using R = SystemMonitor::scan_result;
namespace fs = std::filesystem;

struct ScanFixture : ::testing::Test {
  temp_dir dir;
  SystemMonitor mon;
  std::shared_ptr<recording_cluster> cluster = std::make_shared<recording_cluster>();
  void SetUp() override {
    mon.init(dir.path);
    ASSERT_EQ(mon.start(cluster), 0);
  }
  std::string running() { return dir.path + "/sysmond/runningscan"; }
  std::string last() { return dir.path + "/sysmond/lastscan"; }
  // The recorder ends a pass on its own thread: wait (bounded) for it.
  bool wait_pass_end() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mon.scans_in_progress()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(ScanFixture, RunningFileListsReplicasInOrderThenTheSummary) {
  ASSERT_EQ(mon.scan_start(), tq::Status::ok);
  // The four numbers are total, scanned, corrected and uncorrectable. Replica 20 is reported
  // before 10 so that order by device id, not by arrival, is what puts 10 first; 50 of 200 gives
  // the 25 percent expected below.
  mon.device_scan_start(20, R(200, 50, 1, 0), "running");
  mon.device_scan_start(10, R(0), "running");
  YAML::Node doc = YAML::LoadFile(running());
  ASSERT_TRUE(doc.IsSequence());
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["device"].as<uint64_t>(), 10u);
  EXPECT_FALSE(doc[0]["percent"]) << "a replica of total 0 has no percent";
  EXPECT_EQ(doc[1]["device"].as<uint64_t>(), 20u);
  EXPECT_EQ(doc[1]["percent"].as<uint64_t>(), 25u);
  EXPECT_EQ(doc[1]["status"].as<std::string>(), "running");
  EXPECT_EQ(doc[1]["started_at"].as<std::string>().size(), 24u);
  EXPECT_EQ(doc[2]["total_devices"].as<uint64_t>(), 2u);
  EXPECT_EQ(doc[2]["total"].as<uint64_t>(), 200u);
  EXPECT_EQ(doc[2]["scanned"].as<uint64_t>(), 50u);

  const std::string text = read_file(running());
  EXPECT_EQ(text.rfind("# device scan status", 0), 0u) << text;
  EXPECT_NE(text.find("# summary"), std::string::npos) << text;
  // Keys in their fixed order.
  const char* keys[] = {"device:", "started_at:", "last_update:", "status:", "total:", "scanned:",
                        "percent:", "corrected:", "uncorrectable:"};
  // Each search starts where the previous key was found, so the keys must follow in this order
  // from here on. The entry of device 20 is used because its total is not 0 and it therefore has a
  // percent.
  size_t pos = text.find("device: 20");
  for (const char* k : keys) {
    size_t next = text.find(k, pos);
    ASSERT_NE(next, std::string::npos) << k;
    pos = next;
  }
  // The pass has not ended, so a second start is refused.
  EXPECT_EQ(mon.scan_start(), tq::Status::busy);
}

TEST_F(ScanFixture, PassEndRotatesAndAlertsWithTheSums) {
  EXPECT_EQ(mon.scan_status(SystemMonitor::lastscan), "");
  ASSERT_EQ(mon.scan_start(), tq::Status::ok);
  mon.device_scan_start(1, R(100, 0, 0, 0), "running");
  mon.device_scan_start(2, R(100, 0, 0, 0), "running");
  mon.device_scan_update(1, R(100, 60, 2, 1), "running");
  mon.device_scan_end(1, R(100, 100, 3, 1), "completed");
  mon.device_scan_end(2, R(100, 100, 4, 2), "completed");
  // Both replicas have ended, with 3 + 4 corrected and 1 + 2 uncorrectable. The 2 corrected in
  // replica 1's earlier update must not be added, as each report replaces the one before.
  ASSERT_TRUE(wait_pass_end());
  EXPECT_FALSE(fs::exists(running()));
  YAML::Node doc = YAML::LoadFile(last());
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["status"].as<std::string>(), "completed");
  EXPECT_EQ(doc[2]["corrected"].as<uint64_t>(), 7u);
  std::lock_guard lk(cluster->mu);
  ASSERT_EQ(cluster->alerts.size(), 1u);
  EXPECT_EQ(cluster->alerts[0].first, tq::AlertType::scan_complete);
  EXPECT_EQ(cluster->alerts[0].second.corrected, 7u);
  EXPECT_EQ(cluster->alerts[0].second.uncorrectable, 3u);
  EXPECT_EQ(mon.last_scan_status(), read_file(last()));
}

TEST_F(ScanFixture, PausedPassKeepsTheRunningFileForResume) {
  ASSERT_EQ(mon.scan_start(), tq::Status::ok);
  mon.device_scan_start(5, R(1000), "running");
  mon.device_scan_start(6, R(1000), "running");
  mon.device_scan_update(5, R(1000, 300, 0, 0), "running");
  // The pause is asked for before the replicas end, so their end reports close the pass as work to
  // resume: no rotation and no alert.
  mon.scan_stop_mode(true);
  mon.device_scan_end(5, R(1000, 300, 0, 0), "interrupted");
  mon.device_scan_end(6, R(1000, 10, 0, 0), "interrupted");
  ASSERT_TRUE(wait_pass_end());
  EXPECT_TRUE(fs::exists(running()));
  EXPECT_FALSE(fs::exists(last()));
  EXPECT_TRUE(cluster->alerts.empty());
  EXPECT_EQ(mon.last_blocks_scanned(), (SystemMonitor::scan_progress{{5, 300}, {6, 10}}));
  // Stopping without pause outside a pass turns the left-over into the last.
  mon.scan_stop_mode(false);
  EXPECT_FALSE(fs::exists(running()));
  EXPECT_TRUE(fs::exists(last()));
}

TEST_F(ScanFixture, StopWithNoScanStartedEndsThePass) {
  ASSERT_EQ(mon.scan_start(), tq::Status::ok);
  // No replica has started, so no device_scan_end will come to close the pass; the stop has to do
  // it. The second scan_start returning ok instead of busy shows that it did.
  mon.scan_stop();
  ASSERT_TRUE(wait_pass_end());
  EXPECT_EQ(mon.scan_start(), tq::Status::ok);
}

TEST_F(ScanFixture, LastBlocksScannedOfOddFiles) {
  fs::create_directories(dir.path + "/sysmond");
  const struct {
    const char* name;
    const char* text;  // null: no file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"summary only", "# device scan status\n- total_devices: 0\n  total: 0\n"},
      {"not yaml", "- [unclosed\n"},
      {"a map", "device: 3\nscanned: 4\n"},
      {"bad number", "- device: x\n  scanned: 1\n- total_devices: 1\n"},
  };
  for (const auto& c : cases) {
    fs::remove(running());
    // A null text leaves the file removed, while an empty text writes a file of no bytes.
    if (c.text) write_file(running(), c.text);
    EXPECT_TRUE(mon.last_blocks_scanned().empty()) << c.name;
  }
}

}  // namespace

namespace {

// Replica scans report from several threads while the recorder ends the
// pass: the last file holds every replica's final report and one alert
// carries the sums.
TEST_F(ScanFixture, ConcurrentReportsWriteWholeFiles) {
  constexpr int replicas = 4, updates = 50;
  ASSERT_EQ(mon.scan_start(), tq::Status::ok);
  // Every replica is started before any thread can end one, so the pass cannot look complete while
  // one is still to be started.
  for (int r = 0; r < replicas; ++r) mon.device_scan_start(r, R(1000), "running");
  std::vector<std::thread> ts;
  for (int r = 0; r < replicas; ++r)
    ts.emplace_back([&, r] {
      // Updates climb from 10 to 500 and only the end report says 1000, so finding 1000 in the
      // last file proves that no update replaced the end report.
      for (int i = 1; i <= updates; ++i) mon.device_scan_update(r, R(1000, i * 10, 0, 0), "running");
      mon.device_scan_end(r, R(1000, 1000, r, 0), "completed");
    });
  // The file is rewritten in place: a read during the writes may find it
  // half written and get an empty map, but never fails.
  for (int i = 0; i < 20; ++i) (void)mon.last_blocks_scanned();
  for (auto& t : ts) t.join();
  ASSERT_TRUE(wait_pass_end());
  YAML::Node doc = YAML::LoadFile(last());
  ASSERT_EQ(doc.size(), size_t(replicas + 1));
  for (int r = 0; r < replicas; ++r) {
    EXPECT_EQ(doc[r]["scanned"].as<uint64_t>(), 1000u);
    EXPECT_EQ(doc[r]["status"].as<std::string>(), "completed");
  }
  EXPECT_EQ(doc[replicas]["corrected"].as<uint64_t>(), 0u + 1 + 2 + 3);
  ASSERT_EQ(cluster->alerts.size(), 1u);
  EXPECT_EQ(cluster->alerts[0].second.corrected, 6u);
}

}  // namespace
