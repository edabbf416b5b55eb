// End-to-end: what the daemons record of the cluster's long-running work.
// Three daemons under the launcher run inside a private LTTng session that
// records every event of the request, volume and device-store providers
// from their start; each scenario of the table drives one piece of work
// through the control-plane stand-in and node 0's driver, then the trace is
// read back with babeltrace2: the scenario's events are there with the
// volume's id and the outcome, and no event that no code emits left a
// record. A scenario that must know what a daemon did before it goes on
// reads the trace so far (the session's chunks, rotated off). Needs root,
// mount namespaces, loop devices, btrfs, lttng and babeltrace2; skips
// without.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/sm_event.h"
#include "tools/e2e/volume_e2e_util.h"
#include "trace/testing/catalogue.h"
#include "trace/testing/lttng_harness.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::KiB;
using tq::e2e::read_file;
using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::RunResult;

class TraceRecordingE2e;

// A record the scenario must leave: its event and some of its fields.
struct wanted {
  const char* event;
  std::vector<std::pair<const char*, std::string>> fields;
};

struct scenario {
  const char* name;
  const char* store;  // the launcher's --store ("": file-system store)
  bool btrfs;         // pools on btrfs (snapshots, adds and scans need it)
  const char* volume_settings;
  void (*run)(TraceRecordingE2e&);
  std::vector<wanted> want;
  // Checks across records, beyond `want` (may be null).
  void (*check)(const std::vector<Record>&) = nullptr;
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class TraceRecordingE2e : public tq::e2e::VolumeClusterE2e, public ::testing::WithParamInterface<scenario> {
 public:
  using VolumeClusterE2e::await_set;
  using VolumeClusterE2e::read_back;
  using VolumeClusterE2e::step;
  using VolumeClusterE2e::write;
  static_assert(volume == 5);

  int flush() { return local_.flush(volume); }
  tq::e2e::driven_child& cp() { return cp_; }
  std::string dir() const { return dir_; }
  int run_launcher(const std::string& cmd, int node) { return launch(cmd, dir_ + "/" + cmd + ".out", node); }

  // A write through a second connection to node 0's driver, not waited
  // for: end_write takes its answer (and image_ the bytes once it is 0).
  void start_write(uint64_t off, uint32_t len) {
    ASSERT_FALSE(second_.connected());
    ASSERT_EQ(second_.connect(node_file(0, "kdrv.sock")), 0);
    ASSERT_EQ(second_.set_timeout(120000), 0);
    pending_ = {off, std::vector<uint8_t>(len)};
    tq::e2e::stamp(pending_.second.data(), off, len, ++seed_);
    const kdrv::local_request r{uint32_t(kdrv::local_op::write), 0, 1, volume, off, len, 0};
    ASSERT_EQ(second_.send(r, pending_.second.data()), 0);
  }
  int end_write() {
    kdrv::local_answer a{};
    std::vector<uint8_t> back;
    if (const int rc = second_.receive(a, back); rc < 0) return rc;
    if (a.status == 0)
      std::copy(pending_.second.begin(), pending_.second.end(), image_.begin() + int64_t(pending_.first));
    return a.status;
  }
  // The records of every chunk rotated off so far, the newest chunk cut
  // off the running session now.
  std::vector<Record> records_so_far() {
    RunResult r = lttng_->run({"lttng", "rotate", "rec"}, 120000ms);
    EXPECT_EQ(r.status, 0) << r.out;
    std::smatch m;
    if (r.status == 0 && std::regex_search(r.out, m, std::regex("readable at (\\S+)")))
      for (Record& rec : read_trace(m[1])) so_far_.push_back(std::move(rec));
    return so_far_;
  }

  // Kills node n's daemon and waits until the cluster marks it down (node
  // 0's ping keeps a request open toward it, so that its heartbeats go
  // unanswered).
  void kill_node(int n) {
    ASSERT_EQ(run_launcher("kill", n), 0) << read_file(dir_ + "/kill.out");
    (void)step("ping 0 " + std::to_string(n));
    ASSERT_TRUE(cp_.wait_line(std::regex("^mark down: node " + std::to_string(n) + " version \\d+"), 60s))
        << cp_.text();
  }
  void restart_node(int n) {
    ASSERT_EQ(run_launcher("restart", n), 0) << read_file(dir_ + "/restart.out");
    ASSERT_TRUE(step("node_restart " + std::to_string(n))) << cp_.text();
  }

 protected:
  void SetUp() override {
    if (std::string why = PrivateLttng::unavailable(); !why.empty()) GTEST_SKIP() << why;
    lttng_ = std::make_unique<PrivateLttng>();
    if (!lttng_->error().empty()) GTEST_SKIP() << lttng_->error();
    ASSERT_EQ(lttng_->start_sessiond(), "");
    // Recording before the daemons start: they register as they come up.
    trace_ = lttng_->dir() + "/trace";
    ASSERT_EQ(lttng_->start_session("rec", "tq_request:*,tq:*,tq_device_store:*", trace_), "");
    VolumeClusterE2e::SetUp();
  }
  void TearDown() override {
    VolumeClusterE2e::TearDown();
    lttng_.reset();
  }
  // The launcher runs inside the session's namespace, so that the daemons
  // find its session daemon.
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    std::vector<std::string> argv = launcher(cmd, node);
    if (cmd == "start" && GetParam().btrfs) argv.insert(argv.end(), {"--pool-fs", "btrfs"});
    RunResult r = lttng_->run(argv, 120000ms);
    std::ofstream(out) << r.out;
    return r.status;
  }
  std::vector<std::string> cp_args() const override {
    if (GetParam().btrfs) return {"--pool-type", "btrfs"};
    return {};
  }
  std::string store() const override { return GetParam().store; }
  std::string volume_settings() const override { return GetParam().volume_settings; }

  // Stops the session and reads every record back.
  std::vector<Record> records() {
    for (const std::vector<std::string>& cmd : {std::vector<std::string>{"lttng", "stop"}, {"lttng", "destroy", "rec"}}) {
      RunResult r = lttng_->run(cmd);
      EXPECT_EQ(r.status, 0) << cmd[1] << ": " << r.out;
    }
    return read_trace(trace_);
  }
  // The records of the trace (or trace chunks) under `path`.
  std::vector<Record> read_trace(const std::string& path) {
    RunResult text = lttng_->run({"babeltrace2", path}, 300000ms);
    EXPECT_EQ(text.status, 0) << text.out.substr(0, 2000);
    static const std::regex rec_re(R"x(^\[[^\]]*\] \([^)]*\) \S+ (\S+): \{ cpu_id = \d+ \}, \{ (.*) \}$)x");
    std::vector<Record> out;
    std::istringstream in(text.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, rec_re)) out.push_back({m[1], m[2]});
    }
    return out;
  }

  std::unique_ptr<PrivateLttng> lttng_;
  std::string trace_;
  std::vector<Record> so_far_;
  kdrv::local_client second_;
  std::pair<uint64_t, std::vector<uint8_t>> pending_;
};

TEST_P(TraceRecordingE2e, TheWorkLeavesItsRecords) {
  const scenario& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(s.run(*this));
  const std::vector<Record> got = records();
  ASSERT_FALSE(got.empty());

  for (const wanted& w : s.want) {
    SCOPED_TRACE(w.event);
    size_t of_event = 0;
    bool found = false;
    for (const Record& r : got) {
      if (r.event != w.event) continue;
      ++of_event;
      bool all = true;
      for (const auto& [name, value] : w.fields) all = all && tq::trace::testing::field(r, name) == value;
      found = found || all;
    }
    EXPECT_GT(of_event, 0u) << "no record";
    EXPECT_TRUE(found) << of_event << " records, none with the fields wanted";
  }
  if (s.check) s.check(got);
  // What no code emits leaves no record, whatever ran.
  for (const auto& e : tq::trace::testing::catalogue()) {
    if (e.emitted) continue;
    const std::string name = std::string(e.provider) + ":" + e.name;
    for (const Record& r : got) EXPECT_NE(r.event, name) << r.payload;
  }
}

// The volume of the fixture (5).
const std::string vol = "5";

// Node 1 misses writes while it is down and is resynced once it is back.
void resync(TraceRecordingE2e& t) {
  ASSERT_NE(t.await_set("0,1,2").find("set0_state=clean"), std::string::npos) << t.cp().text();
  ASSERT_EQ(t.write(0, 256 * KiB), 0);
  ASSERT_NO_FATAL_FAILURE(t.kill_node(1));
  ASSERT_NE(t.await_set("0,2").find("set0_state=clean"), std::string::npos) << t.cp().text();
  for (uint64_t off : {8 * KiB, 200 * KiB, 1024 * KiB}) ASSERT_EQ(t.write(off, 4 * KiB), 0);
  ASSERT_NO_FATAL_FAILURE(t.restart_node(1));
  ASSERT_NE(t.await_set("0,1,2").find("set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << t.cp().text();
}

// A write on native stores, made durable by a flush.
void native_write(TraceRecordingE2e& t) {
  ASSERT_EQ(t.write(64 * KiB, 8 * KiB), 0);
  ASSERT_EQ(t.flush(), 0);
}

void snapshot(TraceRecordingE2e& t) {
  ASSERT_NE(t.await_set("0,1,2").find("set0_state=clean"), std::string::npos) << t.cp().text();
  ASSERT_EQ(t.write(0, 64 * KiB), 0);
  ASSERT_TRUE(t.step("snapshot 0 " + vol + " 500 expect=0")) << t.cp().text();
}

// Node 2 is added to the two-replica volume on btrfs pools.
void replica_add(TraceRecordingE2e& t) {
  ASSERT_EQ(t.write(0, 256 * KiB), 0);
  ASSERT_NE(t.await_set("0,1").find("set0_state=clean"), std::string::npos) << t.cp().text();
  ASSERT_TRUE(t.step("volume_add_node " + vol + " 2")) << t.cp().text();
  ASSERT_NE(t.await_set("0,1,2").find("set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << t.cp().text();
}

// Writes of whole sectors that cover blocks in part: one inside a block
// written before, one from a sector offset across two blocks, one of them
// never written. The coordinator reads the blocks' other bytes from the
// replicas; the volume reads back byte for byte.
void partial_write(TraceRecordingE2e& t) {
  ASSERT_EQ(t.write(0, 64 * KiB), 0);
  ASSERT_EQ(t.write(1536, 1024), 0);
  ASSERT_EQ(t.write(60 * KiB + 512, 8 * KiB), 0);
  int status = 0;
  EXPECT_EQ(t.read_back(&status), int64_t(4 * tq::e2e::MiB)) << "read status " << status;
}

// A write made while nodes 1 and 2 are gone reaches only node 0 and
// waits for them. Once node 0 reports the write back on its replica the
// coordinator lets the write's pages go (the data is safe there); when the
// nodes are back and the set is resynced, the write is sent to them again
// from its data read back from node 0. It then ends with success, and the
// volume reads back byte for byte. The nodes come back only once the trace
// shows node 0's notice delivered to the write: whatever the timing, the
// write is restarted without its pages.
constexpr uint64_t resent_off = 16 * KiB;
constexpr uint32_t resent_len = 8 * KiB;

void resend_from_read_data(TraceRecordingE2e& t) {
  ASSERT_NE(t.await_set("0,1,2").find("set0_state=clean"), std::string::npos) << t.cp().text();
  ASSERT_EQ(t.write(0, 64 * KiB), 0);
  for (int n : {1, 2}) ASSERT_EQ(t.run_launcher("kill", n), 0) << read_file(t.dir() + "/kill.out");
  ASSERT_NO_FATAL_FAILURE(t.start_write(resent_off, resent_len));
  // Node 0's writeback notice has reached the write: its pages may go.
  // (The write's own record names its machine.)
  const std::string writeback_complete = std::to_string(uint32_t(sm::writeback_complete));
  bool noticed = false;
  for (const auto end = tq::e2e::clock_type::now() + 120s; !noticed && tq::e2e::clock_type::now() < end;) {
    const std::vector<Record> so_far = t.records_so_far();
    std::string sm;
    for (const Record& r : so_far)
      if (r.event == "tq_request:wr_id_req" && tq::trace::testing::field(r, "offset") == std::to_string(resent_off))
        sm = tq::trace::testing::field(r, "sm");
    for (const Record& r : so_far)
      noticed = noticed || (!sm.empty() && r.event == "tq_request:write_done" &&
                            tq::trace::testing::field(r, "sm") == sm &&
                            tq::trace::testing::field(r, "peer_id") == "0" &&
                            tq::trace::testing::field(r, "event") == writeback_complete);
    if (!noticed) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(noticed) << "node 0's writeback of the write never reached it";
  for (int n : {1, 2}) {
    (void)t.step("ping 0 " + std::to_string(n));
    ASSERT_TRUE(t.cp().wait_line(std::regex("^mark down: node " + std::to_string(n) + " version \\d+"), 60s))
        << t.cp().text();
  }
  for (int n : {1, 2}) ASSERT_NO_FATAL_FAILURE(t.restart_node(n));
  ASSERT_NE(t.await_set("0,1,2").find("set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << t.cp().text();
  ASSERT_EQ(t.end_write(), 0);
  int status = 0;
  EXPECT_EQ(t.read_back(&status), int64_t(4 * tq::e2e::MiB)) << "read status " << status;
}

// The re-sends of the write carry the block checksums of its first send.
void resent_sums_are_the_first_ones(const std::vector<Record>& got) {
  static const std::regex sums_re("chksum = \\[[^\\]]*\\]");
  std::map<std::string, std::string> first;  // sm -> its first send's checksums
  size_t resends = 0;
  for (const Record& r : got) {
    if (tq::trace::testing::field(r, "offset") != std::to_string(resent_off)) continue;
    std::smatch m;
    if (!std::regex_search(r.payload, m, sums_re)) continue;
    const std::string sm = tq::trace::testing::field(r, "sm");
    if (r.event == "tq_request:wr_repl_id_req_csum") first.emplace(sm, m[0]);
    if (r.event != "tq_request:wr_repl_id_req_csum_rr") continue;
    ++resends;
    ASSERT_TRUE(first.count(sm)) << "a re-send before the first send: " << r.payload;
    EXPECT_EQ(m[0].str(), first[sm]);
  }
  EXPECT_GT(resends, 0u);
}

const scenario scenarios[] = {
    {"Resync", "", false, "", resync,
     {{"tq_request:resync_request_id", {{"gid", vol}}},
      {"tq_request:resync_range", {{"gid", vol}}},
      {"tq_request:resync_complete", {{"gid", vol}, {"status", "0"}}}}},
    {"NativeWrite", "native", false, "", native_write,
     {{"tq_request:vud_wrr_chksum", {{"offset", "65536"}, {"size", "8192"}, {"_chksum_length", "2"}}},
      {"tq_request:vud_add_writebuf", {}},
      {"tq_request:vud_write_done", {}},
      {"tq_request:vud_flush_done", {}}}},
    {"Snapshot", "", true, "", snapshot,
     {{"tq_request:clone_msg_id", {{"gid", vol}, {"clone_id", "500"}}},
      {"tq_request:clone_resp", {{"status", "0"}}},
      {"tq_request:clone_rr_msg_id", {{"gid", vol}, {"clone_id", "500"}}},
      {"tq:block_state_op_complete", {{"status", "0"}}}}},
    {"ReplicaAdd", "", true, "replicas=2", replica_add,
     {{"tq_request:repl_add_request", {{"gid", vol}, {"rcv_node", "2"}}},
      {"tq_request:repl_add_target_req", {{"gid", vol}}},
      {"tq_request:txfr_msg_id", {{"gid", vol}}},
      // The differences of the snapshots it sends are walked in btrfs's
      // trees.
      {"tq_device_store:btrfs_tree_search_start", {}},
      {"tq_device_store:btrfs_tree_search_end", {}}}},
    {"PartialWrite", "", false, "", partial_write,
     {{"tq_request:wrr_msg_read", {{"gid", vol}, {"offset", "1536"}, {"size", "1024"}, {"partial_blocks", "1"}}},
      {"tq_request:wrr_msg_read",
       {{"gid", vol}, {"offset", std::to_string(60 * KiB + 512)}, {"size", "8192"}, {"partial_blocks", "2"}}}}},
    {"ResendFromReadData", "", false, "", resend_from_read_data,
     // One message per node (never through a proxy), its credits the
     // blocks plus one.
     {{"tq_request:wr_repl_id_req_csum_rr",
       {{"gid", vol}, {"offset", std::to_string(resent_off)}, {"size", std::to_string(resent_len)},
        {"_chksum_length", "2"}, {"proxy_node", "4294967295"}, {"credits_reserved", "3"}}}},
     resent_sums_are_the_first_ones},
};

INSTANTIATE_TEST_SUITE_P(Work, TraceRecordingE2e, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario>& i) { return std::string(i.param.name); });

}  // namespace
