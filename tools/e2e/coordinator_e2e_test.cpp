// End-to-end: three daemons under the cluster launcher, brought up by the
// control-plane stand-in, with a volume of one set over the three nodes
// attached to node 0. Each daemon's coordinator goes live at its own up
// event; node 0 builds the volume's device and reports its sets; moving
// the volume away logs the unmount warning once, however many moves follow
// while it unmounts. This process also joins as a fourth node with a
// messenger of its own and asks each daemon for the volume's status with a
// device_status message (25). Needs root and mount namespaces; skips
// without.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "tools/e2e/e2e_util.h"
#include "tools/e2e/test_peer.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

size_t count(const std::string& text, const std::regex& re) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class CoordinatorE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-e2e-coord-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(9, 11);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    if (started_) run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd) { return tq::e2e::launcher_args(cmd, dir_, 3, base_, -1); }
  std::string log_of(int node) { return read_file(dir_ + "/node" + std::to_string(node) + "/tqd.log"); }
  // Runs the stand-in over the steps; its output.
  std::string cp(const std::vector<std::string>& steps, const std::string& name) {
    std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--record", dir_ + "/callbacks"};
    for (const auto& s : steps) {
      args.push_back("--step");
      args.push_back(s);
    }
    EXPECT_EQ(run(args, dir_ + "/" + name, 120000), 0) << read_file(dir_ + "/" + name);
    return read_file(dir_ + "/" + name);
  }

  std::string dir_;
  int base_ = 0;
  bool started_ = false;
};

TEST_F(CoordinatorE2e, GoLiveDeviceStatusAndMovesAway) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  started_ = true;
  const std::string out = cp({"init_check all", "init all expect=0", "await_ready all 20000", "node_up all",
                              "volume_create all 5 1048576 stripe=1048576 sets=1 replicas=3 mount=0 expect=0",
                              "device_status all 5", "device_status all 6", "volume_move 5 1", "volume_move 5 2",
                              "device_status 0 5"},
                             "cp.out");
  // Set records: one set from node 0, where the volume is; none elsewhere.
  EXPECT_NE(out.find("node 0 device_status -> code=0 dev_id=5 statuses=1 set0_curr=3"), std::string::npos) << out;
  for (int n : {1, 2})
    EXPECT_NE(out.find("node " + std::to_string(n) + " device_status -> code=-2 dev_id=5 statuses=0"),
              std::string::npos)
        << out;
  for (int n : {0, 1, 2})
    EXPECT_NE(out.find("node " + std::to_string(n) + " device_status -> code=-2 dev_id=6 statuses=0"),
              std::string::npos)
        << out;

  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::string log = log_of(n);
    // Live once, at the node's own up event: the devices are made right
    // after the coordinator's journal line of that event, with no other
    // coordinator event between (lines of other threads may come between).
    EXPECT_EQ(count(log, std::regex("Creating coordinator devices")), 1u) << log;
    const std::regex own_up("engine part coordinator datastore: node " + std::to_string(n) +
                            " up, version \\d+\"\n(?:(?![^\n]*engine part coordinator datastore)[^\n]*\n)*"
                            "[^\n]*Creating coordinator devices");
    EXPECT_TRUE(std::regex_search(log, own_up)) << log;
  }
  // The move away from node 0 unmounts there once; the second move, while
  // node 0 still unmounts, starts nothing there.
  const std::string log0 = log_of(0);
  EXPECT_EQ(count(log0, std::regex("0: unmounting device 5 without waiting for I/O to finish first")), 1u) << log0;
  // Node 1 had the volume between the moves and gave it up in turn.
  const std::string log1 = log_of(1);
  EXPECT_EQ(count(log1, std::regex("1: unmounting device 5 without waiting for I/O to finish first")), 1u) << log1;
  EXPECT_EQ(count(log_of(2), std::regex("unmounting device")), 0u);

  // Completions: every daemon reports each move once at most; the second
  // move is reported by node 0 at once with 0.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(volume_move 5 2 op_id (\d+))"))) << out;
  const std::string cbs = read_file(dir_ + "/callbacks");
  EXPECT_EQ(count(cbs, std::regex("callback node=0 method=BlockStateOpComplete tag=\\d+ op_id=" + m[1].str() +
                                  " status=0")),
            1u)
      << cbs;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(volume_move 5 1 op_id (\d+))"))) << out;
  for (int n = 0; n < 3; ++n)
    EXPECT_LE(count(cbs, std::regex("callback node=" + std::to_string(n) +
                                    " method=BlockStateOpComplete tag=\\d+ op_id=" + m[1].str() + " ")),
              1u)
        << cbs;
  ASSERT_EQ(run(launcher("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  started_ = false;
}

class DeviceStatusE2e : public CoordinatorE2e {
 protected:
  void SetUp() override {
    CoordinatorE2e::SetUp();
    if (IsSkipped()) return;
    base_ = tq::e2e::pick_ports(10, 13);
    ASSERT_NE(base_, 0);
    self_port_ = base_ + 9;
    peer_ = std::make_unique<tq::e2e::test_peer>(3, base_, self_port_);
  }
  void TearDown() override {
    peer_.reset();
    cp_.stop(20000);
    CoordinatorE2e::TearDown();
  }
  bool step(const std::string& line) { return tq::e2e::cp_step(cp_, seen_, line); }
  // This process as node 3, every node up at `version`.
  void join(cdb::version version) { peer_->join(version); }
  // The body of the node's answer to a device_status request for `dev`.
  std::optional<std::vector<uint8_t>> ask(uint32_t node, dm::dev_id dev) {
    const cdb::version v = peer_->messenger().version();
    return peer_->ask(node, [v, dev](rpc& m) { m.make_request<net::device_status_req>(v, dev); });
  }

  int self_port_ = 0;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  std::unique_ptr<tq::e2e::test_peer> peer_;
};

// One 320-byte record per set, mounted_ set, from node 0 only; the other
// nodes, and every node for an unknown volume, answer the 4-byte -2.
TEST_F(DeviceStatusE2e, DeviceStatusMessageFromAnotherNode) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
  started_ = true;
  ASSERT_TRUE(cp_.start({TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks",
                         "--external-node", std::to_string(self_port_)},
                        dir_ + "/cp.out"));
  for (const char* s : {"init_check all", "init all", "await_ready all 60000", "node_up all"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), std::chrono::seconds(1));
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
  ASSERT_TRUE(step("volume_create all 5 1048576 replicas=3 mount=0 expect=0")) << cp_.text();
  ASSERT_NO_FATAL_FAILURE(join(std::stoull(m[1])));
  auto status_of = [](const std::vector<uint8_t>& b) {
    int32_t s = 0;
    std::memcpy(&s, b.data(), 4);
    return s;
  };
  for (uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    auto body = ask(n, 5);
    ASSERT_TRUE(body);
    if (n == 0) {
      ASSERT_EQ(body->size(), net::device_status_resp::size(1));
      EXPECT_EQ(status_of(*body), 0);
      int32_t entries = 0;
      std::memcpy(&entries, body->data() + 4, 4);
      EXPECT_EQ(entries, 1);
      EXPECT_EQ((*body)[8], 1) << "mounted here";
      EXPECT_EQ(net::device_status_resp::entry_at(body->data(), 0).num_curr_nodes, 3u);
    } else {
      ASSERT_EQ(body->size(), 4u);
      EXPECT_EQ(status_of(*body), -2);
    }
    auto unknown = ask(n, 6);
    ASSERT_TRUE(unknown);
    ASSERT_EQ(unknown->size(), 4u);
    EXPECT_EQ(status_of(*unknown), -2);
  }
}

}  // namespace
