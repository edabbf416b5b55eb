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
// A third test brings the killed daemon back at the cluster version it
// crashed in and makes a replica stale under the new run's writes (see
// the test), on the file-system store and on the native volume store.
// Two rounds by default; TQ_COORD_CRASH_ROUNDS=N runs N. Needs root, mount
// namespaces and loop devices; skips without.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "callback/cppgo.grpc.pb.h"
#include "tools/e2e/test_peer.h"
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
  // Node `from` asks the cluster to mark node `about` down, as its messenger
  // would, through its own callback port. (A peer asks only while it has
  // requests at the node: its heartbeats go with them.)
  void report_down(uint32_t from, uint32_t about) {
    std::vector<tools::node_entry> nodes;
    ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
    ASSERT_GT(nodes.size(), size_t(from));
    auto stub = callback::CppGo::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(nodes[from].callback_port), grpc::InsecureChannelCredentials()));
    common::NodeDownNotifyRequest req;
    req.set_node(about);
    req.set_notify_type(common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
    common::Empty rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(stub->NodeDownNotify(&ctx, req, &rep).ok());
  }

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
      report_down(1, 0);
      // Until both others applied the mark-down.
      const bool down = cp_.wait_line(std::regex("^node 1: NodeDown about=0 .* -> ok"), 60s, seen_) &&
                        cp_.wait_line(std::regex("^node 2: NodeDown about=0 .* -> ok"), 60s, seen_);
      ASSERT_EQ(kill(pid, SIGCONT), 0);
      ASSERT_TRUE(down) << cp_.text();
    });
  }
  expect_clean_logs();
}

// The coordinator's daemon killed under writes six times, each time
// brought back before any mark-down, so that it goes on at the cluster
// version it crashed in. A replica's timestamp map keeps for a block the
// newest (version, time) of the records it holds, in memory or in its
// level files (a map of 256 entries here, so that records reach level 1),
// and a resync copies a block to a node whose record differs from the
// newest. Node 2 is then stopped while the last run writes again blocks of
// the runs before (those that nodes 1 and 2 still keep records of at that
// version, and a sample), marked down (the writes end on nodes 0 and 1),
// killed and brought back: after its resync every replica file and the
// driver read back what the last run wrote. A run whose times start again
// below those of the run before leaves node 2 with the older copies.
class CoordinatorRestartTimesE2e : public CoordinatorCrashE2e {
 protected:
  static constexpr uint32_t self = 3;
  std::vector<std::string> cp_args() const override {
    return {"--option", "rpc_timeout_sec=60", "--option", "timestamp_mem=" + std::to_string(256 * 160),
            "--external-node", std::to_string(peer_port())};
  }
  std::string volume_settings() const override { return ""; }
  // Past the nine ports of the three daemons, in this process's block.
  int peer_port() const { return base_ + 12; }
  void TearDown() override {
    peer_.reset();
    // A test that failed with node 2 stopped lets it go on, so that the
    // cluster's stop does not wait on it.
    if (stopped_ > 1) kill(stopped_, SIGCONT);
    CoordinatorCrashE2e::TearDown();
  }

  // "" when every tracked block of node n's replica file holds image_
  // (bounded wait: the node may still be writing back), else the first
  // block that does not.
  std::string replica_holds(int n, const std::set<uint64_t>& blocks) {
    std::string why;
    for (const auto end = tq::e2e::clock_type::now() + 60s;;) {
      const std::string f = read_file(replica_file(n));
      why.clear();
      for (uint64_t off : blocks)
        if (f.size() < off + 4096 || std::memcmp(f.data() + off, image_.data() + off, 4096) != 0) {
          why = "node " + std::to_string(n) + "'s replica differs at byte " + std::to_string(off);
          break;
        }
      if (why.empty() || tq::e2e::clock_type::now() > end) return why;
      std::this_thread::sleep_for(500ms);
    }
  }

  // One run of node 0's daemon killed under random 4 KiB writes to the
  // first `region` bytes at queue depth 16 (after 3000 of them), restarted
  // and brought back before any mark-down; the set clean again.
  void crash_under_writes(int attempt, uint64_t region) {
    const std::string a = std::to_string(attempt);
    const std::string log = dir_ + "/writes." + a, gen_out = dir_ + "/load." + a, stop = dir_ + "/stop." + a;
    int gen_rc = -3;
    std::thread gen([&] {
      gen_rc = run(load_args({"--local", node_file(0, "kdrv.sock"), "--qd", "16", "--bs", "4096", "--rw", "rand",
                              "--size", std::to_string(region), "--seconds", "600", "--stop-file", stop,
                              "--log-writes", log, "--stop-on-error", "--seed", a}),
                   gen_out, 700000);
    });
    const bool started = await_lines(log, 3000, 120s);
    const int killed = started ? launch("kill", dir_ + "/kill.out", 0) : -1;
    { std::ofstream(stop) << "stop\n"; }
    const int restarted = killed == 0 ? launch("restart", dir_ + "/restart.out", 0) : -1;
    const bool back = restarted == 0 && step("node_restart 0");
    gen.join();
    ASSERT_TRUE(started) << read_file(gen_out);
    ASSERT_EQ(killed, 0) << read_file(dir_ + "/kill.out");
    ASSERT_EQ(restarted, 0) << read_file(dir_ + "/restart.out");
    ASSERT_TRUE(back) << cp_.text();
    EXPECT_EQ(gen_rc, 0) << read_file(gen_out);
    const std::string status = await_set("0,1,2");
    ASSERT_NE(status.find(" set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << status;
  }
  // The blocks of the first `region` bytes (at most 96) of which node 1 or
  // node 2 holds a record at `version` waiting for its write-done notice;
  // `listed` says what was found.
  void left_records(uint64_t region, uint64_t version, std::vector<uint64_t>& stale, std::string& listed) {
    std::set<uint64_t> found;
    uint64_t newest = 0;
    for (uint32_t node : {1u, 2u}) {
      std::string why;
      const auto on = peer_->list_timestamps(node, volume, why);
      ASSERT_TRUE(on) << "node " << node << ": " << why;
      size_t left = 0;
      for (const auto& [off, r] : *on) {
        if (off >= region || r.num_nodes_ != 0 || r.ts_.time_ == 0 || r.ts_.version_ != version) continue;
        ++left;
        newest = std::max<uint64_t>(newest, r.ts_.time_);
        if (found.size() < 96) found.insert(off);
      }
      listed += "node " + std::to_string(node) + ": " + std::to_string(on->size()) + " records, " +
                std::to_string(left) + " of them left in the first half; ";
    }
    listed += "newest time " + std::to_string(newest);
    stale.assign(found.begin(), found.end());
  }

  // Every replica holds image_ in the blocks `tracked`, and the three are
  // identical.
  virtual void check_replicas(const std::set<uint64_t>& tracked) {
    for (int n = 0; n < 3; ++n) EXPECT_EQ(replica_holds(n, tracked), "");
    EXPECT_EQ(replicas_identical(), "");
  }
  void stale_replica_after_restarts();

  std::unique_ptr<tq::e2e::test_peer> peer_;
  pid_t stopped_ = 0;  // node 2's daemon while stopped
};

void CoordinatorRestartTimesE2e::stale_replica_after_restarts() {
  {
    auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), 1s);
    ASSERT_TRUE(up) << cp_.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
    peer_ = std::make_unique<tq::e2e::test_peer>(self, base_, peer_port());
    ASSERT_NO_FATAL_FAILURE(peer_->join(std::stoull(m[1])));
  }
  // Six runs write the first half of the volume, each killed under the
  // writes and brought back at the same cluster version.
  constexpr uint64_t half = volume_size / 2;
  const uint64_t version = cluster_version();
  for (int attempt = 0; attempt < 6; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(crash_under_writes(attempt, half));
    ASSERT_EQ(cluster_version(), version) << "the restart was to keep the cluster version\n" << cp_.text();
  }
  // The last run writes the second half: more blocks than a map holds, so
  // that every map moves what it holds into its level files.
  std::set<uint64_t> tracked;
  for (uint64_t off = half; off < volume_size; off += 4096) {
    ASSERT_EQ(write(off, 4096), 0) << "write at " << off;
    tracked.insert(off);
  }
  // The blocks of the first half that nodes 1 and 2 still keep records of
  // at that version, and every sixteenth block: the last run writes them
  // again while node 2 is away.
  std::vector<uint64_t> stale;
  std::string listed;
  ASSERT_NO_FATAL_FAILURE(left_records(half, version, stale, listed));
  printf("records kept on nodes 1 and 2: %s\n", listed.c_str());
  std::set<uint64_t> again(stale.begin(), stale.end());
  for (uint64_t off = 0; off < half; off += 16 * 4096) again.insert(off);
  stale.assign(again.begin(), again.end());

  // Node 2 stopped; the last run writes those blocks, and the writes end
  // once node 2 is marked down.
  const pid_t pid2 = daemon_pid(2);
  ASSERT_GT(pid2, 1);
  ASSERT_EQ(kill(pid2, SIGSTOP), 0);
  stopped_ = pid2;
  std::map<uint64_t, std::pair<uint64_t, std::vector<uint8_t>>> sent;  // by tag: offset, data
  for (size_t i = 0; i < stale.size(); ++i) {
    std::vector<uint8_t> buf(4096);
    tq::e2e::stamp(buf.data(), stale[i], 4096, 1000 + uint32_t(i));
    const uint64_t tag = 1000000 + i;
    const kdrv::local_request r{uint32_t(kdrv::local_op::write), 0, tag, volume, stale[i], 4096, 0};
    ASSERT_EQ(local_.send(r, buf.data()), 0);
    sent[tag] = {stale[i], std::move(buf)};
  }
  const uint64_t version_before_down = cluster_version();
  ASSERT_NO_FATAL_FAILURE(report_down(1, 2));
  const bool down = cp_.wait_line(std::regex("^node 0: NodeDown about=2 .* -> ok"), 60s, seen_) &&
                    cp_.wait_line(std::regex("^node 1: NodeDown about=2 .* -> ok"), 60s, seen_);
  ASSERT_TRUE(down) << cp_.text();
  EXPECT_GT(cluster_version(), version_before_down);
  for (size_t i = 0; i < stale.size(); ++i) {
    kdrv::local_answer a{};
    std::vector<uint8_t> back;
    ASSERT_EQ(local_.receive(a, back), 0);
    auto it = sent.find(a.tag);
    ASSERT_NE(it, sent.end()) << "tag " << a.tag;
    ASSERT_EQ(a.status, 0) << "write at " << it->second.first;
    std::memcpy(image_.data() + it->second.first, it->second.second.data(), 4096);
    tracked.insert(it->second.first);
  }

  // Node 2 killed and brought back: the resync brings it up to date.
  ASSERT_EQ(launch("kill", dir_ + "/kill2.out", 2), 0) << read_file(dir_ + "/kill2.out");
  stopped_ = 0;
  ASSERT_EQ(launch("restart", dir_ + "/restart2.out", 2), 0) << read_file(dir_ + "/restart2.out");
  ASSERT_TRUE(step("node_restart 2")) << cp_.text();
  const std::string status = await_set("0,1,2");
  ASSERT_NE(status.find(" set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << status;

  std::vector<uint8_t> got(4096);
  for (uint64_t off : stale) {
    ASSERT_EQ(local_.read(volume, off, got.data(), 4096), 0) << off;
    EXPECT_EQ(std::memcmp(got.data(), image_.data() + off, 4096), 0) << "read back at " << off;
  }
  expect_clean_logs();
  check_replicas(tracked);
}

TEST_F(CoordinatorRestartTimesE2e, StaleReplicaGetsTheLastRunsWritesAfterRestartsAtTheSameVersion) {
  stale_replica_after_restarts();
}

// The same on the native volume store. A native replica keeps one version
// pair per block, the last write's, where a file-system replica's map keeps
// the newest (version, time) of its records; only the release of a block's
// version by a write-done notice goes by time (a release at or above the
// stored time clears it), so lower times after a restart would let a late
// notice of the run before release a newer write that the stale node
// lacks. Native replicas are read from tq-vudck's export of each pool once
// the daemons have ended.
class NativeRestartTimesE2e : public CoordinatorRestartTimesE2e {
 protected:
  std::string store() const override { return "native"; }
  void check_replicas(const std::set<uint64_t>& tracked) override {
    ASSERT_EQ(local_.flush(volume), 0);
    for (int n : {2, 1, 0})
      ASSERT_EQ(launch("kill", dir_ + "/kill.end.out", n), 0) << read_file(dir_ + "/kill.end.out");
    std::string first;
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(native_node(n)) << n;
      const std::string out = node_file(n, "export");
      ASSERT_EQ(native_export(n, volume, out), 0) << "node " << n << ": " << read_file(node_file(n, "export.out"));
      const std::string f = read_file(out);
      ASSERT_EQ(f.size(), volume_size) << "node " << n;
      for (uint64_t off : tracked)
        ASSERT_EQ(std::memcmp(f.data() + off, image_.data() + off, 4096), 0)
            << "node " << n << "'s replica differs at byte " << off;
      if (n == 0) first = f;
      else EXPECT_TRUE(f == first) << "the replicas of nodes 0 and " << n << " differ";
    }
  }
};

TEST_F(NativeRestartTimesE2e, StaleReplicaGetsTheLastRunsWritesAfterRestartsAtTheSameVersion) {
  stale_replica_after_restarts();
}

}  // namespace
