// End-to-end replica add: three daemons under the launcher on btrfs pools,
// volume 5 with two replicas (nodes 0 and 1) mounted on node 0. Node 2 is
// added to set 0 through tq-cp while a writer keeps writing through node
// 0's driver; once the set is clean on nodes 0, 1 and 2, node 2's replica
// file (read from outside the node) is byte-identical to what was written
// and to the other two, every acknowledged write reads back, and no
// snapshot of the add is left on any node. A receiver whose pool is down
// ends the add at once without a retry. Needs root, mount namespaces and
// loop devices; skips without. Every wait is bounded. The receiver driven
// by a test node in the coordinator's place is in
// repl_add_receiver_e2e_test.cpp.
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

constexpr uint64_t T1 = 5 | 0x1000000000000000ull, T2 = 5 | 0x2000000000000000ull;

class ReplAddE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  std::vector<std::string> cp_args() const override {
    std::vector<std::string> a = {"--pool-type", "btrfs"};
    for (const std::string& x : extra_cp_args_) a.push_back(x);
    return a;
  }
  std::string volume_settings() const override { return "replicas=2"; }
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    std::vector<std::string> argv = launcher(cmd, node);
    if (cmd == "start") argv.insert(argv.end(), {"--pool-fs", "btrfs"});
    return tq::e2e::run(argv, out, 120000);
  }
  bool exists(const std::string& p) const {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }
  std::string snapshot_dir(int node, uint64_t snap) const {
    return dir_ + "/node" + std::to_string(node) + "/data/" + std::to_string(node) + "/" + std::to_string(snap);
  }
  size_t count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits (bounded) until node n's log holds `what`.
  bool await_log(int n, const std::string& what, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (const auto end = tq::e2e::clock_type::now() + limit; tq::e2e::clock_type::now() < end;) {
      if (read_file(node_file(n, "tqd.log")).find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Kills node n's daemon and waits until the cluster marks it down (node
  // 0's ping keeps a request open toward it, so that its heartbeats go
  // unanswered).
  void kill_node(int n) {
    ASSERT_EQ(launch("kill", dir_ + "/kill.out", n), 0) << read_file(dir_ + "/kill.out");
    (void)step("ping 0 " + std::to_string(n));
    ASSERT_TRUE(cp_.wait_line(std::regex("^mark down: node " + std::to_string(n) + " version \\d+"),
                              std::chrono::seconds(60)))
        << cp_.text();
  }
  // Starts node n's daemon again and brings it back through tq-cp.
  void restart_node(int n) {
    ASSERT_EQ(launch("restart", dir_ + "/restart.out", n), 0) << read_file(dir_ + "/restart.out");
    ASSERT_TRUE(step("node_restart " + std::to_string(n))) << cp_.text();
  }
  // Node 2 is added to set 0 (with `args`) while it is down: node 0's add
  // ends at once, without a retry, until node 2 is back.
  void add_while_receiver_down(const std::string& args = "") {
    ASSERT_NO_FATAL_FAILURE(kill_node(2));
    ASSERT_TRUE(step("volume_add_node 5 2" + args)) << cp_.text();
    ASSERT_TRUE(await_log(0, "repl add can't make progress because node state")) << read_file(node_file(0, "tqd.log"));
  }

  std::vector<std::string> extra_cp_args_;
};

TEST_F(ReplAddE2e, AddsANodeUnderClientWrites) {
  for (uint64_t off = 0; off < volume_size; off += 256 * KiB) ASSERT_EQ(write(off, 256 * KiB), 0);
  ASSERT_NE(await_set("0,1").find("set0_state=clean"), std::string::npos);
  // A writer keeps writing 16 KiB pieces through node 0's driver while the
  // add runs; image_ holds every acknowledged one.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, writes{0};
  std::thread writer([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      const uint64_t off = (i * 7 * 16 * KiB) % volume_size;
      if (write(off, 16 * KiB) != 0) failed.fetch_add(1);
      writes.fetch_add(1);
    }
  });
  ASSERT_TRUE(step("volume_add_node 5 2")) << cp_.text();
  const std::string status = await_set("0,1,2");
  stop = true;
  writer.join();
  EXPECT_NE(status.find("set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << status << "\n" << cp_.text();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(writes.load(), 0);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  int st = 0;
  EXPECT_EQ(read_back(&st), static_cast<int64_t>(image_.size())) << "status " << st;
  const std::string log0 = read_file(node_file(0, "tqd.log"));
  EXPECT_NE(log0.find("proposing node 2 as a member of set 0 (nodes 0 1 2)"), std::string::npos) << log0;
  EXPECT_NE(log0.find(", final"), std::string::npos) << "a final transfer with finalize 1";
  // The switch proposal (set unchanged), the membership, then the resync
  // of node 2: each applied as a new version.
  EXPECT_GE(count(cp_.text(), "method=BlockStateNotify"), 3u) << cp_.text();
  for (int n = 0; n < 3; ++n)
    for (uint64_t snap : {T1, T2}) EXPECT_FALSE(exists(snapshot_dir(n, snap))) << "node " << n << " " << snap;
  expect_clean_logs();
}

class ReplAddPoolDownE2e : public ReplAddE2e {
 protected:
  void SetUp() override {
    extra_cp_args_ = {"--pools-down", "2"};
    ReplAddE2e::SetUp();
  }
};

TEST_F(ReplAddPoolDownE2e, EndsWithoutRetryWhenTheReceiversPoolIsDown) {
  ASSERT_NE(await_set("0,1").find("set0_state=clean"), std::string::npos);
  ASSERT_TRUE(step("volume_add_node 5 2")) << cp_.text();
  const std::string line = "repl add can't make progress because node state";
  const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(30);
  std::string log0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log0 = read_file(node_file(0, "tqd.log"));
  } while (log0.find(line) == std::string::npos && tq::e2e::clock_type::now() < end);
  ASSERT_NE(log0.find(line), std::string::npos) << log0;
  // No retry: the line stays alone, nothing is sent to node 2.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count(read_file(node_file(0, "tqd.log")), line), 1u);
  EXPECT_EQ(read_file(node_file(2, "tqd.log")).find("repl-add"), std::string::npos);
  EXPECT_EQ(write(0, 64 * KiB), 0) << "the volume keeps serving";
  expect_clean_logs();
}

// The control plane named node 1 as the only source, and node 1 is no
// longer current when the add takes its first snapshot: the WARN line, the
// add ends -5 and is not tried again; the volume keeps serving.
TEST_F(ReplAddE2e, NoCurrentSourceEndsTheAddWithTheWarning) {
  ASSERT_EQ(write(0, 256 * KiB), 0);
  ASSERT_NE(await_set("0,1").find("set0_state=clean"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(add_while_receiver_down(" sources=1"));
  ASSERT_NO_FATAL_FAILURE(kill_node(1));
  ASSERT_EQ(write(256 * KiB, 64 * KiB), 0);
  ASSERT_NE(await_set("0").find("set0_state=clean"), std::string::npos) << cp_.text();
  ASSERT_NO_FATAL_FAILURE(restart_node(2));
  const std::string line =
      "repl-add 5: not continuing since no sources available, nodes: 0 1 current nodes: 0 , sources: 1 ";
  ASSERT_TRUE(await_log(0, line)) << read_file(node_file(0, "tqd.log"));
  EXPECT_TRUE(await_log(0, "repl-add of dev 5 rset 0 to node 2 ended: -5"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string log0 = read_file(node_file(0, "tqd.log"));
  EXPECT_EQ(count(log0, line), 1u) << "no retry";
  EXPECT_EQ(log0.find("repl-add of dev 5 to node 2: transfer of snapshot"), std::string::npos);
  EXPECT_FALSE(exists(snapshot_dir(0, T1))) << "no snapshot taken";
  EXPECT_EQ(write(512 * KiB, 64 * KiB), 0) << "the volume keeps serving";
  int st = 0;
  EXPECT_EQ(read_back(&st), static_cast<int64_t>(image_.size())) << "status " << st;
}

}  // namespace
