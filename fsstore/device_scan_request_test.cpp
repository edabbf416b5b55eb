// Device scans on a started datastore whose replica lives on a btrfs loop
// file system: a healthy replica completes at once; a block damaged under
// the file system is sent for repair to the attached node (5) as a client
// read with resync, with the retries and outcomes the answers call for;
// stops end the scan "interrupted"; the entry points refuse what they must.
#include "fsstore/device_scan_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "fsstore/fs_device.h"
#include "fsstore/fs_storage_test_util.h"
#include "messaging/request_bodies.h"
#include "messaging/wire.h"

namespace {

using namespace target_testing;
using tq::testing::KiB;
using tq::testing::MiB;

// A scan monitor that records what scans report.
class RecordingMonitor : public repl::target::ScanMonitor {
 public:
  struct event {
    dm::dev_id dev;
    std::string kind, status;
    repl::target::scan_counts counts;
  };
  std::map<dm::dev_id, uint64_t> progress;
  tq::Status start_answer = tq::Status::ok;
  int starts = 0, stops = 0;
  bool in_progress = false;

  std::map<dm::dev_id, uint64_t> last_blocks_scanned() override { return progress; }
  tq::Status scan_start() override {
    ++starts;
    if (start_answer == 0) in_progress = true;
    return start_answer;
  }
  void scan_stop() override {
    ++stops;
    in_progress = false;
  }
  void scan_stop_mode(bool) override {}
  bool scans_in_progress() override { return in_progress; }
  void device_scan_start(dm::dev_id d, const repl::target::scan_counts& c, const std::string& s) override {
    add({d, "start", s, c});
  }
  void device_scan_update(dm::dev_id d, const repl::target::scan_counts& c, const std::string& s) override {
    add({d, "update", s, c});
  }
  void device_scan_end(dm::dev_id d, const repl::target::scan_counts& c, const std::string& s) override {
    add({d, "end", s, c});
    in_progress = false;
  }
  std::string last_scan_status() override { return "last"; }
  std::string running_scan_status() override { return "running"; }

  std::vector<event> events() {
    std::lock_guard g(lock_);
    return events_;
  }
  std::optional<event> end_event() {
    for (const event& e : events())
      if (e.kind == "end") return e;
    return std::nullopt;
  }

 private:
  void add(event e) {
    std::lock_guard g(lock_);
    events_.push_back(std::move(e));
  }
  std::mutex lock_;
  std::vector<event> events_;
};

// Installs a recording monitor for one test.
struct monitor_scope {
  RecordingMonitor m;
  repl::target::ScanMonitor* before = repl::target::set_scan_monitor(&m);
  ~monitor_scope() { repl::target::set_scan_monitor(before); }
};

// The read_clnt messages sent, as (node, offset, size, flags).
struct repair_read {
  uint32_t node;
  uint64_t offset;
  uint32_t size, flags;
  bool operator==(const repair_read&) const = default;
};

std::vector<repair_read> repair_reads(transport& t) {
  std::vector<repair_read> out;
  for (const auto& s : t.sent_messages()) {
    if (s.id != MsgId::read_clnt || s.body.size() < sizeof(net::rdwr_clnt_req)) continue;
    const uint8_t* p = s.body.data();
    out.push_back({s.node.val_, wire::load<uint64_t>(wire::at(p, offsetof(net::rdwr_clnt_req, offset_))),
                   wire::load<uint32_t>(wire::at(p, offsetof(net::rdwr_clnt_req, size_))),
                   wire::load<uint32_t>(wire::at(p, offsetof(net::rdwr_clnt_req, flags_)))});
  }
  return out;
}

// read_resync, and bypass_cache: a copy in the attached node's cache would
// answer the read without reaching (or repairing) any replica.
constexpr uint32_t resync_flag = (1u << 18) | (1u << 20);
constexpr uint64_t bad_offset = 1 * MiB + 8 * KiB;
constexpr uint64_t vol_size = uint64_t(1) << 30;

class DeviceScan : public tq::testing::BtrfsSuite {
 protected:
  // Writes 3 MiB into the replica of "bad", then damages the block at
  // bad_offset on the device under the file system.
  void SetUp() override {
    BtrfsSuite::SetUp();
    if (IsSkipped() || damaged_) return;
    storage_fixture f(*fs_, "bad");
    ASSERT_TRUE(f.dev());  // scans cover the loaded replicas
    tq::testing::write_at(f.dev()->fd(), 0, tq::testing::pattern(3 * MiB, 1));
    ASSERT_NE(tq::testing::damage_block(*fs_, f.dev()->fd(), bad_offset), ~0ull);
    damaged_ = true;
  }
  static void run_until_end(RecordingMonitor& m) {
    for (int i = 0; i < 2000 && !m.end_event(); ++i) {
      sm::testing::drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m.end_event())
      for (const auto& e : m.events())
        ADD_FAILURE() << "scan of " << e.dev << ": " << e.kind << " " << e.status << " at " << e.counts.scanned;
  }
  static inline bool damaged_ = false;
};

TEST_F(DeviceScan, HealthyReplicaCompletesAtOnceWithScannedEqualTotal) {
  monitor_scope ms;
  storage_fixture f(*fs_, "healthy");
  tq::testing::write_at(f.dev()->fd(), 0, tq::testing::pattern(1 * MiB, 2));
  ASSERT_EQ(f.ds->scan_local_devices(false), 0);
  run_until_end(ms.m);
  const auto end = ms.m.end_event();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->dev, vol);
  EXPECT_EQ(end->status, "completed");
  EXPECT_EQ(end->counts.scanned, vol_size);
  EXPECT_EQ(end->counts.total, vol_size);
  EXPECT_EQ(end->counts.corrected + end->counts.uncorrectable, 0u);
  EXPECT_EQ(ms.m.events().front().status, "starting");
  EXPECT_TRUE(repair_reads(*f.t).empty());
  EXPECT_EQ(f.t->credits_taken(net::node_id(5)), f.t->credits_returned(net::node_id(5)));
  EXPECT_FALSE(f.dev()->scan_running());
  EXPECT_EQ(ms.m.stops, 0);
}

// The damaged block goes to node 5 as a 4096-byte read with resync; the
// answers decide: 0 corrected; -22 three times, then uncorrectable; -5
// uncorrectable at once. Every credit goes back to node 5.
TEST_F(DeviceScan, DamagedBlockIsRepairedThroughTheAttachedNode) {
  using answer = coordinator_testing::transport_double::answer;
  struct row {
    const char* name;
    answer mode;
    tq::Status status;
    uint32_t times;
    size_t sends;
    uint64_t corrected, uncorrectable;
  } rows[] = {
      {"answered 0", answer::ok, tq::Status::ok, 0, 1, 1, 0},
      {"answered -22 three times", answer::fail, tq::Status::invalid_value, 3, 3, 0, 1},
      {"answered -5", answer::fail, tq::Status::io_error, 1, 1, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    monitor_scope ms;
    storage_fixture f(*fs_, "bad");
    ASSERT_TRUE(f.dev());  // scans cover the loaded replicas
    if (r.mode != answer::ok) f.t->set_script(net::node_id(5), {r.mode, r.status, 0, r.times});
    ASSERT_EQ(f.ds->scan_local_devices(false), 0);
    run_until_end(ms.m);
    const auto end = ms.m.end_event();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, "completed");
    EXPECT_EQ(end->counts.corrected, r.corrected);
    EXPECT_EQ(end->counts.uncorrectable, r.uncorrectable);
    EXPECT_EQ(end->counts.scanned, vol_size);
    const std::vector<repair_read> want(r.sends, repair_read{5, bad_offset, 4096, resync_flag});
    EXPECT_EQ(repair_reads(*f.t), want);
    EXPECT_EQ(f.t->credits_taken(net::node_id(5)), f.t->credits_returned(net::node_id(5)));
  }
}

// A stop between blocks (the credit held back) and one during a repair
// (the answer held back) both end "interrupted"; a resumed scan reports
// "restarting" and lists only what lies past its start.
TEST_F(DeviceScan, StopsEndInterruptedAndAResumeRestarts) {
  {
    SCOPED_TRACE("stop while the credit is awaited");
    monitor_scope ms;
    storage_fixture f(*fs_, "bad");
    ASSERT_TRUE(f.dev());  // scans cover the loaded replicas
    f.t->withhold_credits(net::node_id(5), true);
    ASSERT_EQ(f.ds->scan_local_devices(false), 0);
    sm::testing::drain();
    ms.m.progress = {{vol, 0}};
    EXPECT_EQ(f.ds->stop_scans(true), 0);
    sm::testing::drain();
    f.t->withhold_credits(net::node_id(5), false);
    run_until_end(ms.m);
    const auto end = ms.m.end_event();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, "interrupted");
    EXPECT_EQ(f.t->credits_taken(net::node_id(5)), f.t->credits_returned(net::node_id(5)));
  }
  {
    SCOPED_TRACE("stop during a repair");
    monitor_scope ms;
    storage_fixture f(*fs_, "bad");
    ASSERT_TRUE(f.dev());  // scans cover the loaded replicas
    f.t->set_script(net::node_id(5), {coordinator_testing::transport_double::answer::hold});
    ASSERT_EQ(f.ds->scan_local_devices(false), 0);
    for (int i = 0; i < 2000 && f.t->held_count() == 0; ++i) {
      sm::testing::drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(f.t->held_count(), 1u);
    ms.m.progress = {{vol, bad_offset}};
    EXPECT_EQ(f.ds->stop_scans(true), 0);
    sm::testing::drain();
    EXPECT_FALSE(ms.m.end_event()) << "the stop waits for the answer";
    f.t->release_held(0);
    run_until_end(ms.m);
    const auto end = ms.m.end_event();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, "interrupted");
    EXPECT_EQ(end->counts.corrected, 1u);
  }
  {
    SCOPED_TRACE("resume from past the damaged block");
    monitor_scope ms;
    storage_fixture f(*fs_, "bad");
    ASSERT_TRUE(f.dev());  // scans cover the loaded replicas
    ms.m.progress = {{vol, 2 * MiB}};
    EXPECT_EQ(f.ds->scan_local_devices(false), -17);
    EXPECT_EQ(ms.m.starts, 0);
    ASSERT_EQ(f.ds->scan_local_devices(true), 0);
    run_until_end(ms.m);
    EXPECT_EQ(ms.m.events().front().status, "restarting");
    ASSERT_TRUE(ms.m.end_event());
    EXPECT_EQ(ms.m.end_event()->status, "completed");
    EXPECT_TRUE(repair_reads(*f.t).empty());
  }
}

// The entry points: nothing to resume is -3, nothing to stop is -3, a
// running pass is refused, no monitor is -95; a device_scan message is
// answered with the entry point's status and a short one with -22.
TEST_F(DeviceScan, EntryPointsAndTheMessage) {
  {
    monitor_scope ms;
    storage_fixture f(*fs_, "entry");
    ASSERT_TRUE(f.dev());
    EXPECT_EQ(f.ds->scan_local_devices(true), -3);
    EXPECT_EQ(f.ds->stop_scans(false), -3);
    ms.m.start_answer = tq::Status::busy;
    EXPECT_EQ(f.ds->scan_local_devices(false), -16);
    EXPECT_TRUE(ms.m.events().empty());
    EXPECT_EQ(f.ds->last_scan_status(), "last");
    EXPECT_EQ(f.ds->running_scan_status(), "running");

    auto send = [&](bool resume, size_t body) {
      rpc::uptr m = rpc::make_heap();
      if (body == sizeof(net::scan_req))
        m->make_request<net::scan_req>(resume);
      else
        m->make_request<uint32_t>(uint32_t(MsgId::device_scan));
      const size_t before = f.t->responses().size();
      f.t->handler(MsgId::device_scan).run(std::move(m));
      for (int i = 0; i < 1000 && f.t->responses().size() == before; ++i) {
        sm::testing::drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      auto r = f.t->responses();
      return r.size() > before ? r.back() : tq::Status(1);
    };
    ms.m.start_answer = tq::Status::ok;
    EXPECT_EQ(send(true, sizeof(net::scan_req)), -3);
    EXPECT_EQ(send(false, 4), -22);
    EXPECT_EQ(send(false, sizeof(net::scan_req)), 0);
    run_until_end(ms.m);
    ASSERT_TRUE(ms.m.end_event());
  }
  auto before = repl::target::set_scan_monitor(nullptr);
  {
    storage_fixture f(*fs_, "entry");
    EXPECT_EQ(f.ds->scan_local_devices(false), -95);
  }
  repl::target::set_scan_monitor(before);
}

}  // namespace
