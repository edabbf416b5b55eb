// End-to-end: three real daemons under the cluster launcher, each in its own
// mount namespace with its kernel-driver stand-in, brought up through the
// control-plane stand-in. Needs root and mount namespaces; skips without.
// Every wait is bounded: child programs run under a deadline and are killed
// when they overrun it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/e2e/e2e_util.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

class ClusterE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(3 * nodes_, 0);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> cluster(const std::string& cmd) {
    return {TQ_CLUSTER_BINARY, cmd,         "--run-dir", dir_,          "--nodes", std::to_string(nodes_),
            "--base-port",     std::to_string(base_), "--tqd", TQD_BINARY, "--kdrv", TQ_KDRV_BINARY};
  }
  // Codes of one step verb by node, from tq-cp's output.
  std::map<int, long> codes(const std::string& out, const std::string& verb) {
    std::map<int, long> m;
    std::regex re("node (\\d+) " + verb + " -> code=(-?\\d+)");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
      m[std::stoi((*it)[1])] = std::stol((*it)[2]);
    return m;
  }
  const int nodes_ = 3;
  std::string dir_;
  int base_ = 0;
};

TEST_F(ClusterE2e, DaemonsComeUpThroughTheControlPlane) {
  auto argv = cluster("run");
  for (std::string s : {"--", TQ_CP_BINARY, "--record"}) argv.push_back(s);
  argv.push_back(dir_ + "/callbacks");
  for (const std::string& o : tq::e2e::small_pool_options()) argv.push_back(o);
  for (const char* step : {"init_check all", "init all", "await_ready all 20000", "init_check all", "node_up all", "stats all"}) {
    argv.push_back("--step");
    argv.push_back(step);
  }
  int rc = run(argv, dir_ + "/run.out", 180000);
  std::string out = read_file(dir_ + "/run.out");
  ASSERT_EQ(rc, 0) << out;

  // Every daemon answers the init check, before and after its init.
  auto checks = codes(out, "init_check");
  ASSERT_EQ(checks.size(), 3u) << out;
  auto inits = codes(out, "init");
  ASSERT_EQ(inits.size(), 3u) << out;

  std::string cbs = read_file(dir_ + "/callbacks");
  for (int i = 0; i < nodes_; ++i) {
    const std::string nd = dir_ + "/node" + std::to_string(i);
    EXPECT_NE(read_file(nd + "/tqd.log").find("listening on"), std::string::npos) << "node " << i;
    EXPECT_NE(read_file(nd + "/kdrv.log").find("tq-kdrv listening on /dev/tqd/tqd-control"), std::string::npos);
    // The daemon lived through the whole run: it ended only when stopped.
    std::string ex = read_file(nd + "/tqd.exit");
    EXPECT_TRUE(ex.empty() || ex == "signal 15\n" || ex == "exit 0\n") << "node " << i << ": " << ex;
    // A daemon whose engine started says so; one whose start failed must not.
    const bool ready = cbs.find("callback node=" + std::to_string(i) + " method=BlockReady") != std::string::npos;
    if (inits[i] == 0) {
      EXPECT_TRUE(ready) << "node " << i << " started its engine but sent no ready callback\n" << cbs;
    } else {
      EXPECT_LT(inits[i], 0) << out;
      EXPECT_FALSE(ready) << "node " << i << " failed its start (" << inits[i] << ") yet reported ready";
    }
  }
  // The callback record is well formed: each line names a node of the cluster.
  std::istringstream lines(cbs);
  for (std::string l; std::getline(lines, l);)
    EXPECT_TRUE(std::regex_match(l, std::regex("callback node=[0-2] method=[A-Za-z]+ tag=\\d+.*"))) << l;
}

// While the cluster runs, each daemon sits in its own mount namespace with
// private tmpfs on the fixed paths and without CAP_SYS_NICE.
TEST_F(ClusterE2e, NodesAreIsolatedAndCannotRaiseTheirPriority) {
  ASSERT_EQ(run(cluster("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  std::string own_ns = read_file("/proc/self/mountinfo");
  std::vector<std::string> seen_ns;
  for (int i = 0; i < nodes_; ++i) {
    std::string log = read_file(dir_ + "/node" + std::to_string(i) + "/node.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("daemon pid (\\d+)"))) << log;
    const std::string proc = "/proc/" + m[1].str();
    char link[256] = {};
    ASSERT_GT(readlink((proc + "/ns/mnt").c_str(), link, sizeof(link) - 1), 0);
    char mine[256] = {};
    ASSERT_GT(readlink("/proc/self/ns/mnt", mine, sizeof(mine) - 1), 0);
    EXPECT_STRNE(link, mine) << "node " << i << " shares our mount namespace";
    for (const auto& other : seen_ns) EXPECT_NE(other, link) << "two nodes share a namespace";
    seen_ns.push_back(link);
    std::string status = read_file(proc + "/status");
    std::smatch cap;
    ASSERT_TRUE(std::regex_search(status, cap, std::regex("CapEff:\\s*([0-9a-f]+)")));
    EXPECT_EQ(std::stoull(cap[1].str(), nullptr, 16) & (1ull << 23), 0u) << "node " << i << " holds CAP_SYS_NICE";
    std::string mounts = read_file(proc + "/mountinfo");
    for (const char* d : {"/dev/shm", "/dev/tqd", "/var/run/exec", "/var/lib/olk/log"}) {
      // /var/run is usually a link to /run: the mount table names the target.
      char real[4096];
      ASSERT_NE(realpath(d, real), nullptr) << d;
      std::regex tmpfs_on(std::string(" ") + real + " [^\\n]* - tmpfs ");
      EXPECT_TRUE(std::regex_search(mounts, tmpfs_on)) << "node " << i << " lacks a private tmpfs on " << d;
    }
  }
  // The driver stand-ins' sockets live only inside the nodes.
  struct stat st;
  EXPECT_NE(lstat("/dev/tqd/tqd-control", &st) == 0 && S_ISSOCK(st.st_mode), true);
  ASSERT_EQ(run(cluster("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  for (int i = 0; i < nodes_; ++i)
    EXPECT_NE(read_file(dir_ + "/node" + std::to_string(i) + "/node.log").find("stopped"), std::string::npos);
}

}  // namespace

namespace {

// The launcher refuses bad arguments before it touches anything.
TEST(ClusterLauncher, RefusesBadArguments) {
  const std::string tmp = "/tmp/tq-launcher-args-" + std::to_string(getpid());
  struct tc {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"start"}, 2},                                                   // no run directory
      {{"start", "--run-dir", "relative/dir"}, 2},                      // not absolute
      {{"start", "--run-dir", "/tmp/../etc/tq"}, 2},                    // climbs out
      {{"start", "--run-dir", tmp, "--nodes", "0"}, 2},                 // no nodes
      {{"start", "--run-dir", tmp, "--nodes", "17"}, 2},                // too many
      {{"start", "--run-dir", tmp, "--base-port", "80"}, 2},            // privileged ports
      {{"start", "--run-dir", tmp, "--base-port", "65500"}, 2},         // runs past 65535
      {{"run", "--run-dir", tmp}, 2},                                   // run without a program
      {{"launch", "--run-dir", tmp}, 2},                                // unknown command
      {{"start", "--run-dir", tmp, "--pool-size", "536870912"}, 2},     // pool below 1 GiB
      {{"start", "--run-dir", tmp, "--pool-size", "73014444032"}, 2},   // pool above 64 GiB
      {{"start", "--run-dir", tmp, "--pool-size", "1207959553"}, 2},    // not whole 128 MiB
      {{"start", "--run-dir", tmp, "--pool-size", "6G"}, 2},            // not a number
      {{"start", "--run-dir", tmp, "--tqd", "/nonexistent/tqd"}, geteuid() == 0 ? 1 : 77},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TQ_CLUSTER_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run(argv, "/dev/null", 30000), c.rc) << joined;
  }
  // Nothing was started: no node directory exists.
  struct stat st;
  EXPECT_NE(stat((tmp + "/node0").c_str(), &st), 0);
  rmdir(tmp.c_str());
}

}  // namespace
