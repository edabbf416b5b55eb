// End-to-end: the coordinator's daemon killed with SIGKILL under client
// writes loses no write it acknowledged. Three daemons hold one
// three-replica volume mounted on node 0 with early acknowledgement on (a
// write is answered once staged in the node's shared-memory pool, before
// the replicas have it). The driver stand-in's load generator writes
// stamped blocks (each 4 KiB block names its offset and generation) at
// queue depth 16 and logs every acknowledged write; at a random moment node
// 0's daemon is killed, while its namespace, its "/dev/shm" pool and its
// driver stand-in stay up (the stand-in fails what was in flight back to
// the generator). The daemon is restarted and brought back through the
// control plane; at go-live it sends the writes staged in its pool again,
// with the timestamps they were first sent with. Once the set is clean,
// every block read through the driver and from each replica file directly
// holds one whole generation, none older than the last acknowledged one.
// Two rounds by default; TQ_COORD_CRASH_ROUNDS=N runs N. Needs root, mount
// namespaces and loop devices; skips without.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tools/e2e/volume_e2e_util.h"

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

  // The newest cluster version tq-cp printed so far.
  uint64_t cluster_version() {
    uint64_t v = 0;
    const std::string text = cp_.text();
    const std::regex re("version[= ](\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      v = std::max<uint64_t>(v, std::stoull((*it)[1]));
    return v;
  }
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
};

TEST_F(CoordinatorCrashE2e, KilledCoordinatorLosesNoAcknowledgedWrite) {
  int rounds = 2;
  if (const char* r = getenv("TQ_COORD_CRASH_ROUNDS")) rounds = std::max(1, atoi(r));
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::string all = dir_ + "/acknowledged";  // every round's log, in order
  uint64_t replayed = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = dir_ + "/writes." + std::to_string(round);
    const std::string gen_out = dir_ + "/load." + std::to_string(round);
    int gen_rc = -3;
    std::thread gen([&] {
      gen_rc = run(load_args({"--local", node_file(0, "kdrv.sock"), "--qd", "16", "--bs", "8192", "--rw", "rand",
                              "--seconds", "60", "--seed", std::to_string(seed + round), "--first-generation",
                              std::to_string((round + 1) * generations_per_round), "--log-writes", log,
                              "--stop-on-error"}),
                   gen_out, 120000);
    });
    // Killed somewhere between 0.2 and 1.5 s after the first hundred
    // acknowledged writes of the round.
    for (const auto end = tq::e2e::clock_type::now() + 30s; tq::e2e::clock_type::now() < end;) {
      const std::string so_far = read_file(log);
      if (std::count(so_far.begin(), so_far.end(), '\n') >= 100) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1300));
    const uint64_t version_before = cluster_version();
    const size_t log_mark = file_size(node_file(0, "tqd.log"));
    const int killed = launch("kill", dir_ + "/kill.out", 0);
    gen.join();
    ASSERT_EQ(killed, 0) << read_file(dir_ + "/kill.out");
    // The generator ran clean up to the kill, which failed what it had in
    // flight.
    const std::string load = read_file(gen_out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(load, m, std::regex(R"(load: ios=\d+ reads=0 writes=(\d+) errors=(\d+) verify_failures=0 )")))
        << load;
    const unsigned long acked = std::stoul(m[1]), failed = std::stoul(m[2]);
    EXPECT_EQ(gen_rc, 0) << load;
    EXPECT_GE(acked, 100u) << load;
    EXPECT_GT(failed, 0u) << "nothing was in flight at the kill\n" << load;
    { std::ofstream(all, std::ios::app) << read_file(log); }

    ASSERT_EQ(launch("restart", dir_ + "/restart.out", 0), 0) << read_file(dir_ + "/restart.out");
    std::vector<std::string> steps = {"init_check 0 expect=0"};
    if (cp_.text().find("mark down: node 0 ") != std::string::npos) steps.push_back("node_rejoin 0");
    for (const char* s : {"init 0 expect=0", "await_ready 0 60000", "node_up 0"}) steps.push_back(s);
    for (const std::string& s : steps) ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
    const std::string status = await_set("0,1,2");
    ASSERT_NE(status.find(" set0_state=clean set0_nodes=0,1,2 "), std::string::npos)
        << status << "\n" << read_file(node_file(0, "tqd.log")).substr(log_mark);

    // What the daemon sent again at go-live carries the timestamps of the
    // run it crashed in: no version newer than the cluster had then, and
    // the times that run handed out (one per write, from 2 up). The new
    // run's counter would give the replayed writes 2 up to their count
    // plus one; the crashed run gave its newest writes, those still
    // staged, times near the number of writes it took.
    const std::string after = read_file(node_file(0, "tqd.log")).substr(log_mark);
    if (std::regex_search(after, m,
                          std::regex(R"(replay: dev 5: (\d+) logged writes sent again \(\d+ discards, \d+ without data\), )"
                                     R"(versions (\d+)\.\.(\d+), times (\d+)\.\.(\d+))"))) {
      const uint64_t count = std::stoull(m[1]);
      replayed += count;
      EXPECT_GE(std::stoull(m[2]), 1u) << m[0];
      EXPECT_LE(std::stoull(m[3]), version_before) << m[0];
      EXPECT_GE(std::stoull(m[4]), 2u) << m[0];
      if (count < acked) {
        EXPECT_GT(std::stoull(m[5]), count + 1) << m[0] << ": times of the new run";
      }
    }

    const std::string fault = check_all(all);
    ASSERT_EQ(fault, "") << after;
    printf("round %d: %lu writes acknowledged before the kill, %lu failed back; %lu replayed so far\n", round, acked,
           failed, static_cast<unsigned long>(replayed));
  }
  // The replay had something to do in at least one round: the load never
  // lets the pool drain.
  EXPECT_GT(replayed, 0u) << read_file(node_file(0, "tqd.log"));
  expect_clean_logs();
}

}  // namespace
