// End-to-end: three real daemons under the cluster launcher, brought up by
// the control-plane stand-in, serving the test request handler
// (TQD_TEST_MSG_ID). This process joins the cluster as a fourth node with a
// messenger of its own and drives requests through the daemons:
//  - links and pings between every pair of daemons, and requests served;
//  - a daemon killed while requests to it are outstanding at a peer: the
//    peer warns the control plane after half the allowed heartbeats, asks
//    for the mark-down after all of them, and the requests end with -112
//    once the node is reported down (a kept copy changes nothing); nobody
//    else reports anything, and a daemon killed while nothing waits on it
//    is reported by nobody;
//  - a daemon restarted (same address, no down event) while requests to it
//    are outstanding: the one without a copy ends with -116, the one with a
//    copy is sent again and answered by the new process.
// Needs root and mount namespaces; skips without. Every wait is bounded.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "control/engine/repl_context.h"
#include "control/engine/runtime_config.h"
#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/test_handler.h"
#include "runtime/sm.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "tools/e2e/e2e_util.h"
#include "tools/e2e/test_peer.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::clock_type;
using tq::e2e::driven_child;
using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;
using net::test::test_op;

// The id the daemons serve tests on: one whose request and reply sizes the
// wire checks accept as they are (24 and 16 bytes).
constexpr MsgId test_id = MsgId::device_cache_status;
constexpr int daemons = 3;
constexpr uint32_t self_node = daemons;

// One reply, delivered on a worker, awaited by the test thread. The state
// is shared with the completion, so a reply that comes after a failed test
// gave up waiting lands safely.
struct reply_box {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<int32_t, uint64_t>> got;
    clock_type::time_point at;
  };
  std::shared_ptr<state> st = std::make_shared<state>();
  std::function<void(int32_t, uint64_t)> sink() {
    return [st = st](int32_t s, uint64_t v) {
      std::lock_guard<std::mutex> g(st->mu);
      st->got.emplace(s, v);
      st->at = clock_type::now();
      st->cv.notify_all();
    };
  }
  std::optional<std::pair<int32_t, uint64_t>> wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(st->mu);
    st->cv.wait_for(l, limit, [&] { return st->got.has_value(); });
    return st->got;
  }
  clock_type::time_point at() {
    std::lock_guard<std::mutex> g(st->mu);
    return st->at;
  }
};

// Polls a file until `re` matches its text at least `times` times or the
// limit passes.
bool wait_file(const std::string& path, const std::regex& re, std::chrono::milliseconds limit, size_t times = 1) {
  const auto deadline = clock_type::now() + limit;
  for (;;) {
    const std::string text = read_file(path);
    auto n = static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
    if (n >= times) return true;
    if (clock_type::now() > deadline) return false;
    poll(nullptr, 0, 20);
  }
}

class MessengerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-msg-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(3 * daemons + 1, 11);
    ASSERT_NE(base_, 0);
    self_port_ = base_ + 3 * daemons;
    peer_ = std::make_unique<tq::e2e::test_peer>(self_node, base_, self_port_);
  }
  void TearDown() override {
    peer_.reset();
    if (dir_.empty()) return;
    cp_.stop(20000);
    run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }

  std::vector<std::string> launcher(const std::string& cmd, int node = -1) {
    return tq::e2e::launcher_args(cmd, dir_, daemons, base_, node);
  }
  std::string node_file(int node, const char* name) { return dir_ + "/node" + std::to_string(node) + "/" + name; }
  uint64_t daemon_pid(int node) { return std::strtoull(read_file(node_file(node, "tqd.pid")).c_str(), nullptr, 10); }

  // Runs one step line through the stand-in; true when it held.
  bool step(const std::string& line, std::chrono::milliseconds limit = 90s) {
    return tq::e2e::cp_step(cp_, seen_, line, limit);
  }

  // Starts the daemons (serving the test handler), brings them up through
  // the stand-in with `rpc_timeout` and joins this process as node 3.
  void bring_up(int rpc_timeout) {
    setenv(net::test::env_name, std::to_string(unsigned(test_id)).c_str(), 1);
    ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
    unsetenv(net::test::env_name);
    ASSERT_TRUE(cp_.start({TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks", "--option",
                           "rpc_timeout_sec=" + std::to_string(rpc_timeout), "--external-node",
                           std::to_string(self_port_), "--option", "shm_data_size=2097152", "--option",
                           "shm_log_size=1048576"},
                          dir_ + "/cp.out"));
    ASSERT_TRUE(step("init_check all")) << cp_.text();
    ASSERT_TRUE(step("init all")) << cp_.text();
    ASSERT_TRUE(step("await_ready all 60000")) << cp_.text();
    // Every daemon started its engine with the test handler.
    for (int i = 0; i < daemons; ++i)
      ASSERT_TRUE(wait_file(node_file(i, "tqd.log"), std::regex("test request handler serves message id 26"), 1s))
          << "node " << i << "\n" << read_file(node_file(i, "tqd.log"));
    ASSERT_TRUE(step("node_up all")) << cp_.text();
    auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), 1s);
    ASSERT_TRUE(up) << cp_.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
    version_ = std::stoull(m[1]);
    join();
  }

  // This process as node 3: every node up at the stand-in's version.
  void join() { peer_->join(version_); }

  // Sends one test request from this node to `node`.
  void send(reply_box& box, uint32_t node, test_op op, uint8_t flags = 0, uint16_t target = 0,
            uint32_t hold_pid = 0) {
    net::test::send_test_request(peer_->messenger(), test_id, net::node_id(node), op, flags, target, hold_pid, false,
                                 box.sink());
  }

  std::string dir_;
  int base_ = 0;
  int self_port_ = 0;
  cdb::version version_ = 0;
  driven_child cp_;
  size_t seen_ = 0;
  // This process as node 3; its callbacks must never have anything to report.
  std::unique_ptr<tq::e2e::test_peer> peer_;
};

TEST_F(MessengerE2e, DaemonsLinkPingAndServeEachOther) {
  ASSERT_NO_FATAL_FAILURE(bring_up(15));
  // Every daemon's server accepted both links of each node: itself, the
  // two other daemons and this process.
  for (int i = 0; i < daemons; ++i)
    EXPECT_TRUE(wait_file(node_file(i, "tqd.log"), std::regex("connection event open from 127\\.0\\.0\\.1"), 30s,
                          2 * (daemons + 1)))
        << "node " << i << "\n" << read_file(node_file(i, "tqd.log"));
  // Pings at the up events: every daemon sent to and heard from each of the
  // others (their pings count as requests received).
  ASSERT_TRUE(step("stats all")) << cp_.text();
  for (int i = 0; i < daemons; ++i) {
    auto line = cp_.wait_line(std::regex("node " + std::to_string(i) + " stats -> code=0 .*"), 1s);
    ASSERT_TRUE(line) << cp_.text();
    for (int j = 0; j < daemons; ++j) {
      if (j == i) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(*line, m, std::regex(" net" + std::to_string(j) + "=(\\d+)/(\\d+)"))) << *line;
      EXPECT_GE(std::stoull(m[1]), 16u) << "node " << i << " sent no ping to node " << j << ": " << *line;
      EXPECT_GE(std::stoull(m[2]), 16u) << "node " << i << " heard nothing from node " << j << ": " << *line;
    }
  }
  // Each daemon answers an echo with its own pid.
  for (int i = 0; i < daemons; ++i) {
    reply_box box;
    send(box, i, test_op::echo);
    auto r = box.wait(30s);
    ASSERT_TRUE(r) << "node " << i;
    EXPECT_EQ(r->first, 0);
    EXPECT_EQ(r->second, daemon_pid(i));
  }
  // Daemon 0 relays to each of the others: the reply is theirs.
  for (int j = 1; j < daemons; ++j) {
    reply_box box;
    send(box, 0, test_op::relay, uint8_t(test_op::echo), uint16_t(j));
    auto r = box.wait(30s);
    ASSERT_TRUE(r) << "relay to " << j;
    EXPECT_EQ(r->first, 0);
    EXPECT_EQ(r->second, daemon_pid(j));
  }
  // A malformed body (a relay of a relay) is refused, and the daemon lives.
  reply_box bad;
  send(bad, 1, test_op::relay, uint8_t(test_op::relay), 2);
  auto r = bad.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, -22);
  EXPECT_TRUE(wait_file(node_file(1, "tqd.log"), std::regex("invalid test request from node 3"), 1s));
  reply_box after;
  send(after, 1, test_op::echo);
  ASSERT_TRUE(after.wait(30s));
  // Nobody had a reason to report a node.
  EXPECT_EQ(read_file(dir_ + "/callbacks").find("NodeDownNotify"), std::string::npos);
}

// The thread stacks of a process as /proc/PID/smaps shows them: a private
// anonymous read-write mapping right above a one-page guard. resident_kib is
// what the thread ever touched where the memory is not locked.
struct stack_map {
  size_t size_kib = 0, resident_kib = 0, locked_kib = 0;
};
std::vector<stack_map> thread_stacks(uint64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<stack_map> stacks;
  std::string line;
  uint64_t prev_end = 0, prev_guard_end = 0;
  bool in_stack = false;
  const std::regex head("^([0-9a-f]+)-([0-9a-f]+) (\\S+) \\S+ \\S+ (\\d+)\\s*(.*)$");
  while (std::getline(f, line)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      const uint64_t lo = std::stoull(m[1], nullptr, 16), hi = std::stoull(m[2], nullptr, 16);
      const bool anon = m[4] == "0" && m[5].length() == 0;
      in_stack = anon && m[3] == "rw-p" && prev_guard_end == lo && lo == prev_end;
      prev_guard_end = anon && m[3] == "---p" && hi - lo == 4096 ? hi : 0;
      prev_end = hi;
      if (in_stack) stacks.push_back({size_t((hi - lo) / 1024), 0, 0});
      continue;
    }
    if (!in_stack) continue;
    if (line.rfind("Rss:", 0) == 0) stacks.back().resident_kib = std::stoull(line.substr(4));
    if (line.rfind("Locked:", 0) == 0) stacks.back().locked_kib = std::stoull(line.substr(7));
  }
  return stacks;
}

std::vector<std::string> thread_names(uint64_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    if (std::getline(f, n)) names.push_back(n);
  }
  return names;
}

// Every thread a daemon starts is named for its role, and its threads run
// on the daemon's small default stack, not glibc's 8 MiB: only the threads
// the tracing library starts before main keep that. Where the daemon's
// memory is not locked (the address sanitizer's build, whose mlockall locks
// nothing) a stack's resident pages are those it ever used: after the
// deepest paths known (the engine's start and the RPC handlers of the
// bring-up, requests served, pinged and relayed by the messenger), no
// thread has used half of its stack.
TEST_F(MessengerE2e, DaemonThreadsAreNamedAndTheirStacksSmall) {
  ASSERT_NO_FATAL_FAILURE(bring_up(15));
  ASSERT_TRUE(step("stats all")) << cp_.text();
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < daemons; ++i) {
      reply_box echo, relay;
      send(echo, i, test_op::echo);
      send(relay, i, test_op::relay, uint8_t(test_op::echo), uint16_t((i + 1) % daemons));
      ASSERT_TRUE(echo.wait(30s)) << "node " << i;
      ASSERT_TRUE(relay.wait(30s)) << "node " << i;
    }
  ASSERT_TRUE(step("stats all")) << cp_.text();
  for (int i = 0; i < daemons; ++i) {
    const uint64_t pid = daemon_pid(i);
    const auto names = thread_names(pid);
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    for (const char* role : {"timer", "worker-0", "messenger", "zmtp-io-0", "cb-events", "scan-recorder", "rcu-defer"})
      EXPECT_TRUE(has(role)) << "node " << i << " has no thread named " << role;
#ifdef __SANITIZE_THREAD__
    // The thread sanitizer cannot start threads once a default stack size is
    // set, so its daemons keep glibc's stacks: only the names are checked.
    continue;
#endif
    const size_t early = std::count(names.begin(), names.end(), "tqd-ust");
    size_t large = 0, deepest = 0, smallest = SIZE_MAX;
    bool locked = false;
    const auto stacks = thread_stacks(pid);
    for (const auto& s : stacks) {
      locked = locked || s.locked_kib > 0;
      if (s.size_kib > 1024) {
        ++large;
        continue;
      }
      smallest = std::min(smallest, s.size_kib);
      deepest = std::max(deepest, s.resident_kib);
    }
    EXPECT_GE(stacks.size() + 1, names.size()) << "node " << i;  // every thread but main has one
    EXPECT_LE(large, early) << "node " << i << ": stacks of more than 1 MiB";
    if (!locked) {
      EXPECT_LE(deepest, smallest / 2) << "node " << i;
      std::printf("node %d: %zu thread stacks of %zu KiB, the deepest used %zu KiB\n", i, stacks.size() - large,
                  smallest, deepest);
    }
  }
}

TEST_F(MessengerE2e, KilledPeerIsReportedAndItsRequestEndsHostDown) {
  ASSERT_NO_FATAL_FAILURE(bring_up(4));
  // Daemon 0 holds two requests at daemon 2 (relayed for us), one of them
  // with a copy kept for retransmission.
  reply_box relayed, copied;
  send(relayed, 0, test_op::relay, uint8_t(test_op::hold), 2);
  send(copied, 0, test_op::relay, uint8_t(test_op::hold) | net::test::relay_keep_copy, 2);
  ASSERT_TRUE(wait_file(node_file(2, "tqd.log"), std::regex("holding test request from node 0"), 30s, 2))
      << read_file(node_file(2, "tqd.log"));
  const size_t before = cp_.line_count();
  const auto killed = clock_type::now();
  ASSERT_EQ(run(launcher("kill", 2), dir_ + "/kill.out", 30000), 0) << read_file(dir_ + "/kill.out");

  // With 4 heartbeats allowed: the warning after 2 unanswered, the
  // mark-down request from the 4th on.
  size_t warn_at = 0, mark_at = 0;
  ASSERT_TRUE(cp_.wait_line(std::regex("callback node=0 method=NodeDownNotify tag=\\d+ about=2 type=warning"), 30s,
                            before, &warn_at))
      << cp_.text();
  ASSERT_TRUE(cp_.wait_line(std::regex("callback node=0 method=NodeDownNotify tag=\\d+ about=2 type=mark_down "
                                       "marked_down version=\\d+"),
                            30s, before, &mark_at))
      << cp_.text();
  EXPECT_LT(warn_at, mark_at);
  // The reporter counted: the warning at 2 unanswered heartbeats, the
  // mark-down at 4 (each heartbeat a second after the last).
  const std::string log0 = read_file(node_file(0, "tqd.log"));
  EXPECT_NE(log0.find("node 2 has not responded to heartbeats sent: 2"), std::string::npos) << log0;
  EXPECT_NE(log0.find("Marking node 2 down, heartbeats sent: 4"), std::string::npos) << log0;
  EXPECT_EQ(log0.find("node 2 has not responded to heartbeats sent: 3"), std::string::npos) << "warned twice";
  // And in time (the callbacks travel asynchronously, so only loosely).
  const auto warn_after = cp_.arrival(warn_at) - killed, mark_after = cp_.arrival(mark_at) - killed;
  EXPECT_GE(warn_after, 1s) << "warned before two heartbeats could go unanswered";
  EXPECT_GE(cp_.arrival(mark_at) - cp_.arrival(warn_at), 1s) << "marked down too soon after the warning";
  EXPECT_LE(mark_after, 20s);
  ASSERT_TRUE(cp_.wait_line(std::regex("node 0: NodeDown about=2 version=\\d+ -> ok"), 30s, before)) << cp_.text();

  // Both relayed requests end with -112 once the node was reported down;
  // the copy of the second is not sent anywhere. A line's arrival is when
  // this test read it, which on a loaded machine may lag the stand-in's
  // output by a scheduling delay; a request ended at the loss of the
  // connection would come seconds before the mark-down (4 heartbeats, one a
  // second), far outside that slack.
  constexpr auto read_lag = 500ms;
  for (auto* box : {&relayed, &copied}) {
    auto r = box->wait(30s);
    ASSERT_TRUE(r) << cp_.text();
    EXPECT_EQ(r->first, -112);
    EXPECT_GE(box->at(), cp_.arrival(mark_at) - read_lag);
  }

  // Node 1 and this node had nothing outstanding at node 2: no report.
  const std::string cbs = read_file(dir_ + "/callbacks");
  EXPECT_EQ(cbs.find("callback node=1 method=NodeDownNotify"), std::string::npos) << cbs;
  EXPECT_TRUE(peer_->cluster().notifies().empty());
  // The survivors still serve.
  reply_box echo;
  send(echo, 0, test_op::relay, uint8_t(test_op::echo), 1);
  auto e = echo.wait(30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, 0);
  EXPECT_EQ(e->second, daemon_pid(1));

  // Killed with nothing outstanding at it: nobody heartbeats it, so nobody
  // reports it, for well past the time a report would have taken.
  const size_t quiet_from = cp_.line_count();
  ASSERT_EQ(run(launcher("kill", 1), dir_ + "/kill1.out", 30000), 0) << read_file(dir_ + "/kill1.out");
  EXPECT_FALSE(cp_.wait_line(std::regex("method=NodeDownNotify"), 8s, quiet_from)) << cp_.text();
}

TEST_F(MessengerE2e, RestartedPeerIsReconnectedAndLostRequestsEndOrAreRetried) {
  ASSERT_NO_FATAL_FAILURE(bring_up(30));
  const uint32_t old_pid = static_cast<uint32_t>(daemon_pid(2));
  // Two requests held by daemon 2's current process: one sent without a
  // copy, one with a copy kept for retransmission.
  reply_box lost, kept;
  send(lost, 0, test_op::relay, uint8_t(test_op::hold), 2, old_pid);
  send(kept, 0, test_op::relay, uint8_t(test_op::hold) | net::test::relay_keep_copy, 2, old_pid);
  ASSERT_TRUE(wait_file(node_file(2, "tqd.log"),
                        std::regex("holding test request from node 0[^]*holding test request from node 0"), 30s))
      << read_file(node_file(2, "tqd.log"));

  // Same node, same address, new process; the control plane hears nothing.
  const std::regex opened("connection event open from 127\\.0\\.0\\.1");
  const std::string log0 = read_file(node_file(0, "tqd.log"));
  const auto opened_before = static_cast<size_t>(
      std::distance(std::sregex_iterator(log0.begin(), log0.end(), opened), std::sregex_iterator()));
  ASSERT_EQ(run(launcher("restart", 2), dir_ + "/restart.out", 30000), 0) << read_file(dir_ + "/restart.out");
  const uint32_t new_pid = static_cast<uint32_t>(daemon_pid(2));
  ASSERT_NE(new_pid, old_pid);
  ASSERT_TRUE(step("init_check 2")) << cp_.text();
  ASSERT_TRUE(step("init 2")) << cp_.text();
  ASSERT_TRUE(step("await_ready 2 60000")) << cp_.text();
  ASSERT_TRUE(step("node_up 2")) << cp_.text();
  // The new process linked to daemon 0 again: both of its links.
  EXPECT_TRUE(wait_file(node_file(0, "tqd.log"), opened, 30s, opened_before + 2));

  // Daemon 0's heartbeats reach the new process, which holds neither
  // request: the one without a copy ends -116, the other is sent again and
  // answered by the new process (which does not hold it).
  auto l = lost.wait(60s);
  ASSERT_TRUE(l) << read_file(node_file(0, "tqd.log"));
  EXPECT_EQ(l->first, -116);
  auto k = kept.wait(60s);
  ASSERT_TRUE(k) << read_file(node_file(0, "tqd.log"));
  EXPECT_EQ(k->first, 0);
  EXPECT_EQ(k->second, new_pid);
  EXPECT_TRUE(std::regex_search(read_file(node_file(0, "tqd.log")), std::regex("missing requests on peer 2")));
  // Nothing was marked down.
  EXPECT_EQ(read_file(dir_ + "/callbacks").find("type=mark_down"), std::string::npos);
}

}  // namespace
