// End-to-end ping between daemons: the control-plane stand-in asks a daemon
// to ping another node (Ping) and reads the outcome from the completion
// callback (BlockStateOpComplete). A live node answers 0; a node the
// daemon's transport does not know completes -2; a node whose daemon was
// killed is still pinged and completes -112 once the cluster marks it down,
// and again at once after that. Needs root and mount namespaces; skips
// without. Every wait is bounded.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tools/e2e/e2e_util.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::can_unshare;
using tq::e2e::driven_child;
using tq::e2e::read_file;
using tq::e2e::run;

class PingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-e2e-ping-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(3 * 3, 9);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (cp_started_) cp_.stop(20000);
    run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd, int node = -1) {
    return tq::e2e::launcher_args(cmd, dir_, 3, base_, node);
  }
  // Runs one step line through the stand-in; its "step done" rc.
  int step(const std::string& line) {
    if (!cp_.send(line)) return -1;
    size_t at = 0;
    auto done = cp_.wait_line(std::regex("^step done: rc=(\\d) " + line + "$"), 90s, seen_, &at);
    if (!done) return -1;
    seen_ = at + 1;
    return (*done)[14] - '0';
  }
  std::string dir_;
  int base_ = 0;
  driven_child cp_;
  bool cp_started_ = false;
  size_t seen_ = 0;
};

TEST_F(PingE2e, LiveUnknownAndDownNodes) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  // Heartbeats give up on a silent peer after 4 s.
  ASSERT_TRUE(cp_.start({TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks", "--option",
                         "rpc_timeout_sec=4", "--option", "shm_data_size=2097152", "--option",
                         "shm_log_size=1048576"},
                        dir_ + "/cp.out"));
  cp_started_ = true;
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 20000", "node_up all"})
    ASSERT_EQ(step(s), 0) << cp_.text();

  // Live nodes, both ways, and a daemon pinging itself.
  EXPECT_EQ(step("ping 0 1 expect=0"), 0) << cp_.text();
  EXPECT_EQ(step("ping 1 0 expect=0"), 0) << cp_.text();
  EXPECT_EQ(step("ping 2 2 expect=0"), 0) << cp_.text();
  // A node no daemon knows: completed -2 without a message.
  EXPECT_EQ(step("ping 0 50 expect=-2"), 0) << cp_.text();

  // Node 2's daemon dies. Its ping waits for the heartbeats to give up,
  // the cluster marks the node down, and the ping ends -112.
  ASSERT_EQ(run(launcher("kill", 2), dir_ + "/kill.out", 30000), 0) << read_file(dir_ + "/kill.out");
  EXPECT_EQ(step("ping 0 2 expect=-112"), 0) << cp_.text();
  ASSERT_TRUE(cp_.wait_line(std::regex("mark down: node 2 version \\d+"), 30s)) << cp_.text();
  // Down, but not unknown: still pinged, answered at once.
  EXPECT_EQ(step("ping 1 2 expect=-112"), 0) << cp_.text();
  EXPECT_EQ(step("ping 0 1 expect=0"), 0) << cp_.text();
  EXPECT_EQ(cp_.stop(30000), 0) << cp_.text();
  cp_started_ = false;
  // Each ping completed exactly once, on the daemon asked.
  const std::string cbs = read_file(dir_ + "/callbacks");
  const std::regex done("method=BlockStateOpComplete");
  EXPECT_EQ(std::distance(std::sregex_iterator(cbs.begin(), cbs.end(), done), std::sregex_iterator()), 7) << cbs;
}

}  // namespace
