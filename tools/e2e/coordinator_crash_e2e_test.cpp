// End-to-end: the coordinator's daemon killed with SIGKILL under client
// writes loses no write and fails none. Three daemons hold one
// three-replica volume mounted on node 0 with early acknowledgement on (a
// write is answered once staged in the node's shared-memory pool, before
// the replicas have it). The driver stand-in's load generator writes
// stamped blocks (each 4 KiB block names its offset and generation) at
// queue depth 16 without a pause and logs every acknowledged write; at a
// random moment node 0's daemon is killed, while its namespace, its
// "/dev/shm" pool and its driver stand-in stay up (the stand-in keeps what
// was in flight). The daemon is restarted at once and brought back with
// tq-cp's one step (node_restart); at go-live it sends the writes logged
// in its pool again, with the timestamps they were first sent with, and
// the driver's pending requests are served. The generator sees a pause,
// never an error. Once the set is clean, every block read through the
// driver and from each replica file directly holds one whole generation,
// none older than the last acknowledged one, and the three replica files
// are byte-identical.
// A second test stops the daemon (SIGSTOP) until the cluster has marked it
// down and then lets it go on: it catches up with the cluster, and the
// same checks hold.
// Two rounds by default; TQ_COORD_CRASH_ROUNDS=N runs N. Needs root, mount
// namespaces and loop devices; skips without.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "callback/cppgo.grpc.pb.h"
#include "tools/e2e/volume_e2e_util.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::read_file;
using tq::e2e::run;

// Generations of round r start above r times this.
constexpr uint64_t generations_per_round = 1000000000ull;

class CoordinatorCrashE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  std::string volume_settings() const override { return "early_ack=50"; }
  // The replicas' nodes may have requests of the killed daemon in hand:
  // they ask to mark it down only after a minute of silence, longer than a
  // restart takes (even under a sanitizer), so that the node comes back
  // the same way every time.
  std::vector<std::string> cp_args() const override { return {"--option", "rpc_timeout_sec=60"}; }

  // The generator's command line: --check-log runs add what to read.
  std::vector<std::string> load_args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {TQ_KDRV_BINARY, "load", "--volume", std::to_string(volume)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Checks every block of the volume, read through node 0's driver and
  // from each replica file, against the log of acknowledged writes; "" or
  // the first fault with the checker's words. A replica file gets a bounded
  // wait: its node may still be writing back what its write log holds.
  std::string check_all(const std::string& log) {
    const std::string out = dir_ + "/check.out";
    if (run(load_args({"--local", node_file(0, "kdrv.sock"), "--check-log", log}), out, 120000) != 0)
      return "through the driver: " + checker_says(read_file(out));
    for (int n = 0; n < 3; ++n) {
      const auto end = tq::e2e::clock_type::now() + 60s;
      for (;;) {
        if (run(load_args({"--file", replica_file(n), "--size", std::to_string(volume_size), "--check-log", log}),
                out, 120000) == 0)
          break;
        if (tq::e2e::clock_type::now() > end)
          return "replica file of node " + std::to_string(n) + ": " + checker_says(read_file(out));
        std::this_thread::sleep_for(500ms);
      }
    }
    return "";
  }
  // The checker's words, cut to their first lines and its summary.
  static std::string checker_says(const std::string& text) {
    if (text.size() <= 2000) return text;
    const size_t last = text.rfind("check: ");
    return text.substr(0, 2000) + "\n...\n" + (last == std::string::npos ? "" : text.substr(last));
  }
  size_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  static size_t lines(const std::string& path) {
    const std::string t = read_file(path);
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  // Waits (bounded) until the log of acknowledged writes has `n` lines.
  static bool await_lines(const std::string& log, size_t n, std::chrono::seconds limit) {
    for (const auto end = tq::e2e::clock_type::now() + limit; tq::e2e::clock_type::now() < end;) {
      if (lines(log) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // "" when the three replica files hold the same bytes (bounded wait: a
  // node may still be writing back), else the first difference.
  std::string replicas_identical() {
    std::string why;
    for (const auto end = tq::e2e::clock_type::now() + 60s;;) {
      const std::string a = read_file(replica_file(0));
      why.clear();
      for (int n = 1; n < 3 && why.empty(); ++n) {
        const std::string b = read_file(replica_file(n));
        if (a == b) continue;
        size_t at = 0;
        while (at < std::min(a.size(), b.size()) && a[at] == b[at]) ++at;
        size_t blocks = 0;
        for (size_t o = 0; o < std::max(a.size(), b.size()); o += 4096)
          if (a.compare(std::min(o, a.size()), 4096, b, std::min(o, b.size()), 4096) != 0) ++blocks;
        why = "replica files of nodes 0 and " + std::to_string(n) + " differ in " + std::to_string(blocks) +
              " blocks, the first at byte " + std::to_string(at);
      }
      if (why.empty() || tq::e2e::clock_type::now() > end) return why;
      std::this_thread::sleep_for(500ms);
    }
  }
  pid_t daemon_pid(int node) { return static_cast<pid_t>(atoi(read_file(node_file(node, "tqd.pid")).c_str())); }

  // One round: the generator writes without a pause while `disturb` takes
  // node 0's daemon away and brings it back; then every check. `log_mark`
  // is where node 0's log stood before.
  void round(int r, uint64_t seed, std::mt19937_64& rng, const std::string& all, uint64_t& replayed,
             const std::function<void()>& disturb);
};

TEST_F(CoordinatorCrashE2e, KilledCoordinatorLosesNoAcknowledgedWrite) {
  int rounds = 2;
  if (const char* r = getenv("TQ_COORD_CRASH_ROUNDS")) rounds = std::max(1, atoi(r));
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::string all = dir_ + "/acknowledged";  // every round's log, in order
  uint64_t replayed = 0;
  for (int r = 0; r < rounds && !HasFatalFailure(); ++r) {
    round(r, seed, rng, all, replayed, [&] {
      ASSERT_EQ(launch("kill", dir_ + "/kill.out", 0), 0) << read_file(dir_ + "/kill.out");
      ASSERT_EQ(launch("restart", dir_ + "/restart.out", 0), 0) << read_file(dir_ + "/restart.out");
      ASSERT_TRUE(step("node_restart 0")) << cp_.text();
    });
  }
  // The replay had something to do in at least one round: the load never
  // lets the pool drain.
  EXPECT_GT(replayed, 0u) << read_file(node_file(0, "tqd.log"));
  expect_clean_logs();
}

void CoordinatorCrashE2e::round(int r, uint64_t seed, std::mt19937_64& rng, const std::string& all,
                                uint64_t& replayed, const std::function<void()>& disturb) {
  SCOPED_TRACE("round " + std::to_string(r));
  const std::string log = dir_ + "/writes." + std::to_string(r);
  const std::string gen_out = dir_ + "/load." + std::to_string(r);
  const std::string stop = dir_ + "/stop." + std::to_string(r);
  int gen_rc = -3;
  // No pause and no end of its own: the generator writes until told to stop.
  std::thread gen([&] {
    gen_rc = run(load_args({"--local", node_file(0, "kdrv.sock"), "--qd", "16", "--bs", "8192", "--rw", "rand",
                            "--seconds", "600", "--stop-file", stop, "--seed", std::to_string(seed + r),
                            "--first-generation", std::to_string((r + 1) * generations_per_round), "--log-writes",
                            log, "--stop-on-error"}),
                 gen_out, 700000);
  });
  // Taken away after a random number of acknowledged writes (10 to 400)
  // and a random time (0 to 1.5 s) beyond.
  const bool started = await_lines(log, 10 + rng() % 391, 60s);
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
  const uint64_t version_before = cluster_version();
  const size_t log_mark = file_size(node_file(0, "tqd.log"));
  const size_t before = lines(log);
  if (started) disturb();
  // The writers go on after the return: a hundred more acknowledged.
  const bool went_on = !HasFatalFailure() && await_lines(log, lines(log) + 100, 120s);
  { std::ofstream(stop) << "stop\n"; }
  gen.join();
  ASSERT_TRUE(started) << read_file(gen_out);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(went_on) << "the writes stopped after the daemon came back\n" << read_file(gen_out);
  const std::string load = read_file(gen_out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(load, m, std::regex(R"(load: ios=\d+ reads=0 writes=(\d+) errors=(\d+) verify_failures=0 )")))
      << load;
  const unsigned long acked = std::stoul(m[1]), failed = std::stoul(m[2]);
  // Nothing in flight at the crash is failed back: the driver kept it for
  // the next daemon.
  EXPECT_EQ(gen_rc, 0) << load;
  EXPECT_EQ(failed, 0u) << load;
  { std::ofstream(all, std::ios::app) << read_file(log); }

  const std::string status = await_set("0,1,2");
  const std::string after = read_file(node_file(0, "tqd.log")).substr(log_mark);
  ASSERT_NE(status.find(" set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << status << "\n" << after;

  // What the daemon sent again at go-live carries the timestamps of the
  // run it crashed in: no version newer than the cluster had then, and
  // the times that run handed out (one per write, from 2 up). The new
  // run's counter would give the replayed writes 2 up to their count
  // plus one; the crashed run gave its newest writes, those still
  // staged, times near the number of writes it took.
  if (std::regex_search(after, m,
                        std::regex(R"(replay: dev 5: (\d+) logged writes sent again \(\d+ discards, \d+ without data\), )"
                                   R"(versions (\d+)\.\.(\d+), times (\d+)\.\.(\d+))"))) {
    const uint64_t count = std::stoull(m[1]);
    replayed += count;
    EXPECT_GE(std::stoull(m[2]), 1u) << m[0];
    EXPECT_LE(std::stoull(m[3]), version_before) << m[0];
    EXPECT_GE(std::stoull(m[4]), 2u) << m[0];
    if (count < before) {
      EXPECT_GT(std::stoull(m[5]), count + 1) << m[0] << ": times of the new run";
    }
  }

  const std::string fault = check_all(all);
  ASSERT_EQ(fault, "") << after;
  const std::string differ = replicas_identical();
  ASSERT_EQ(differ, "") << status << "\n" << after;
  printf("round %d: %lu writes acknowledged, %zu before the daemon went away, none failed; %lu replayed so far\n", r,
         acked, before, static_cast<unsigned long>(replayed));
}

// The daemon stopped until the cluster marks it down: it missed the
// mark-down, runs on at the old cluster version once continued, and must
// catch up with the cluster rather than wait or end.
class CoordinatorStopE2e : public CoordinatorCrashE2e {
 protected:
  std::vector<std::string> cp_args() const override { return {}; }  // marked down after 4 heartbeats
  // A peer asks for node 0's mark-down only while it has requests at node
  // 0 (its heartbeats go with them): node 1 asks here as its messenger
  // would, through its own callback port.
  void report_down_from_node_1() {
    std::vector<tools::node_entry> nodes;
    ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
    ASSERT_GE(nodes.size(), 2u);
    auto stub = callback::CppGo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(nodes[1].callback_port),
                                                             grpc::InsecureChannelCredentials()));
    common::NodeDownNotifyRequest req;
    req.set_node(0);
    req.set_notify_type(common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
    common::Empty rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(stub->NodeDownNotify(&ctx, req, &rep).ok());
  }
};

TEST_F(CoordinatorStopE2e, StoppedCoordinatorCatchesUp) {
  int rounds = 1;
  if (const char* r = getenv("TQ_COORD_CRASH_ROUNDS")) rounds = std::max(1, atoi(r) / 5);
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::string all = dir_ + "/acknowledged";
  uint64_t replayed = 0;
  for (int r = 0; r < rounds && !HasFatalFailure(); ++r) {
    round(r, seed, rng, all, replayed, [&] {
      const pid_t pid = daemon_pid(0);
      ASSERT_GT(pid, 1);
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      report_down_from_node_1();
      // Until both others applied the mark-down.
      const bool down = cp_.wait_line(std::regex("^node 1: NodeDown about=0 .* -> ok"), 60s, seen_) &&
                        cp_.wait_line(std::regex("^node 2: NodeDown about=0 .* -> ok"), 60s, seen_);
      ASSERT_EQ(kill(pid, SIGCONT), 0);
      ASSERT_TRUE(down) << cp_.text();
    });
  }
  expect_clean_logs();
}

}  // namespace
