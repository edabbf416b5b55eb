// The cluster launcher's crash and restart of one node's daemon: "kill"
// ends it with SIGKILL and returns once it is gone; "restart" starts it again
// in the same node (same namespace, same ports), killing it first when it
// still runs; the other nodes are untouched. Needs root and mount
// namespaces; skips without. Every wait is bounded.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include "tools/e2e/e2e_util.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

std::string ns_of(pid_t pid) {
  char link[256] = {};
  if (readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), link, sizeof(link) - 1) <= 0) return "";
  return link;
}

class ClusterRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-restart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(3 * 2, 3);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd, int node = -1) {
    return tq::e2e::launcher_args(cmd, dir_, 2, base_, node);
  }
  pid_t daemon_pid(int node) {
    return static_cast<pid_t>(atoi(read_file(dir_ + "/node" + std::to_string(node) + "/tqd.pid").c_str()));
  }
  bool alive(pid_t pid) { return pid > 1 && kill(pid, 0) == 0; }
  // The daemon serves the control plane's service again.
  int init_check(int node) {
    return run({TQ_CP_BINARY, "--cluster", dir_, "--connect-ms", "20000", "--step",
                "init_check " + std::to_string(node)},
               dir_ + "/cp.out", 60000);
  }
  std::string dir_;
  int base_ = 0;
};

TEST_F(ClusterRestart, KillThenRestartKeepsTheNodeAndLeavesOthersAlone) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  const pid_t first = daemon_pid(0), other = daemon_pid(1);
  ASSERT_TRUE(alive(first) && alive(other));
  const std::string ns = ns_of(first);
  ASSERT_FALSE(ns.empty());

  ASSERT_EQ(run(launcher("kill", 0), dir_ + "/kill.out", 30000), 0) << read_file(dir_ + "/kill.out");
  EXPECT_FALSE(alive(first));
  // Killing a daemon that is gone is refused.
  EXPECT_EQ(run(launcher("kill", 0), dir_ + "/kill2.out", 30000), 1) << read_file(dir_ + "/kill2.out");

  ASSERT_EQ(run(launcher("restart", 0), dir_ + "/restart.out", 30000), 0) << read_file(dir_ + "/restart.out");
  const pid_t second = daemon_pid(0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(alive(second));
  EXPECT_EQ(ns_of(second), ns) << "the restarted daemon left its node's namespace";
  EXPECT_EQ(init_check(0), 0) << read_file(dir_ + "/cp.out");

  // A restart of a running daemon replaces it.
  ASSERT_EQ(run(launcher("restart", 0), dir_ + "/restart2.out", 30000), 0) << read_file(dir_ + "/restart2.out");
  const pid_t third = daemon_pid(0);
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(alive(third));
  EXPECT_NE(third, second);
  EXPECT_EQ(init_check(0), 0) << read_file(dir_ + "/cp.out");

  EXPECT_EQ(daemon_pid(1), other);
  EXPECT_TRUE(alive(other));
  // A node that does not exist is refused before anything happens.
  EXPECT_EQ(run(launcher("restart", 2), "/dev/null", 30000), 2);
  EXPECT_EQ(run(launcher("kill"), "/dev/null", 30000), 2);
}

}  // namespace
