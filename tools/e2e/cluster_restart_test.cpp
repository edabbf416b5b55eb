// The cluster launcher's crash and restart of one node's daemon: "kill"
// ends it with SIGKILL and returns once it is gone; "restart" starts it again
// in the same node (same namespace, same ports), killing it first when it
// still runs; the other nodes are untouched. Needs root and mount
// namespaces; skips without. Every wait is bounded.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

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

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The write-log pool outlives a killed daemon: the restarted one finds the
// pool its predecessor formatted in the node's shared memory and opens it
// with the sizes in its header, although the control plane now asks for a
// larger one.
TEST_F(ClusterRestart, RestartedDaemonOpensThePoolItFormatted) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  auto init = [&](int node, const std::string& data_size, const std::string& out) {
    return run({TQ_CP_BINARY, "--cluster", dir_, "--connect-ms", "20000", "--option", "shm_data_size=" + data_size,
                "--option", "shm_log_size=1048576", "--step", "init " + std::to_string(node) + " expect=0", "--step",
                "await_ready " + std::to_string(node) + " 20000"},
               out, 60000);
  };
  ASSERT_EQ(init(0, "2097152", dir_ + "/init1.out"), 0) << read_file(dir_ + "/init1.out");
  const std::string log_path = dir_ + "/node0/tqd.log";
  const std::string formatted = "buf_pool::init(): formatted bufpool.shm: log 1048576 bytes, data 2097152 bytes";
  const std::string opened = "buf_pool::init(): opened bufpool.shm: log 1048576 bytes, data 2097152 bytes";
  EXPECT_EQ(count(read_file(log_path), formatted), 1u) << read_file(log_path);
  const pid_t first = daemon_pid(0);
  struct stat st {};
  const std::string object = "/proc/" + std::to_string(first) + "/root/dev/shm/bufpool.shm";
  ASSERT_EQ(stat(object.c_str(), &st), 0) << object;
  EXPECT_EQ(st.st_size, 4096 + 1048576 + 2097152);

  ASSERT_EQ(run(launcher("kill", 0), dir_ + "/kill.out", 30000), 0) << read_file(dir_ + "/kill.out");
  ASSERT_EQ(run(launcher("restart", 0), dir_ + "/restart.out", 30000), 0) << read_file(dir_ + "/restart.out");
  ASSERT_EQ(init(0, "4194304", dir_ + "/init2.out"), 0) << read_file(dir_ + "/init2.out");
  const std::string log = read_file(log_path);
  EXPECT_EQ(count(log, formatted), 1u) << "formatted again\n" << log;
  EXPECT_EQ(count(log, opened), 1u) << log;
  EXPECT_EQ(count(log, "holds the write log of an earlier run"), 1u) << log;
  const std::string again = "/proc/" + std::to_string(daemon_pid(0)) + "/root/dev/shm/bufpool.shm";
  ASSERT_EQ(stat(again.c_str(), &st), 0) << again;
  EXPECT_EQ(st.st_size, 4096 + 1048576 + 2097152);
}

}  // namespace
