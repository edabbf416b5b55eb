// End-to-end replica add: three daemons under the launcher on btrfs pools,
// volume 5 with two replicas (nodes 0 and 1) mounted on node 0. Node 2 is
// added to set 0 through tq-cp while a writer keeps writing through node
// 0's driver; once the set is clean on nodes 0, 1 and 2, node 2's replica
// (read from outside the node) is byte-identical to what was written and
// to the other two, every acknowledged write reads back, and no snapshot
// of the add is left on any node. The adds under writes (also with a node
// of the older protocol), the receiver restarted in mid-add, the receiver
// whose pool is down and the add that starts from an earlier snapshot run
// with every store kind as a table: btrfs pools only, node 2 alone on the
// native store (sources on btrfs), and every node native; a native replica
// (or snapshot) is read through tq-vudck's export of its node's pool once
// the daemons have ended, never through a daemon. The adds whose outcome
// the control plane and the coordinator decide alone (no current source, a
// queued add cancelled) run on btrfs pools. Needs root, mount namespaces and
// loop devices; skips without. Every wait is bounded. The receiver driven
// by a test node in the coordinator's place is in
// repl_add_receiver_e2e_test.cpp.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "control/repl_add_status.h"
#include "control/system_monitor.h"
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

  // Volume 7 of big_size bytes, two replicas (nodes 0 and 1), mounted on
  // node 0, written whole with a pattern (img) that both replicas hold: an
  // add of it takes seconds.
  static constexpr uint64_t big = 7, big_size = 128 * MiB;
  std::string big_replica(int n) const {
    return dir_ + "/node" + std::to_string(n) + "/data/" + std::to_string(n) + "/7/tqdev";
  }
  void make_big_volume(std::vector<uint8_t>& img) {
    ASSERT_TRUE(step("volume_create all 7 " + std::to_string(big_size) + " replicas=2 mount=0 expect=0"))
        << cp_.text();
    img.assign(big_size, 0);
    for (uint64_t off = 0; off < big_size; off += MiB) tq::e2e::stamp(img.data() + off, off, MiB, 77);
    int rc = -1;
    for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(30);
         rc != 0 && tq::e2e::clock_type::now() < end;) {
      rc = local_.write(big, 0, img.data(), MiB, 0);
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(rc, 0) << "volume 7 never took a write";
    for (uint64_t off = MiB; off < big_size; off += MiB)
      ASSERT_EQ(local_.write(big, off, img.data() + off, MiB, 0), 0);
    for (int n : {0, 1}) {
      // A native replica is not read while its daemon runs: the writes
      // were answered by every replica.
      if (native_node(n)) continue;
      uint64_t at = 0;
      for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(60);
           (at = tq::e2e::first_difference(big_replica(n), img)) != big_size && tq::e2e::clock_type::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(at, big_size) << "node " << n;
    }
  }
  // Waits (bounded) until set 0 of `vol` is clean with `nodes`.
  bool await_set_of(uint64_t vol, const std::string& nodes, std::chrono::seconds limit = std::chrono::seconds(120)) {
    for (const auto end = tq::e2e::clock_type::now() + limit; tq::e2e::clock_type::now() < end;) {
      const size_t mark = cp_.text().size();
      if (step("device_status 0 " + std::to_string(vol) + " expect=0") &&
          cp_.text().find(" set0_state=clean set0_nodes=" + nodes + " ", mark) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }
  void add_under_writes(bool long_form);

  bool any_native() const { return native_node(0) || native_node(1) || native_node(2); }
  // Ends every daemon (node 0, the coordinator, last), once: a native
  // node's pool can be exported only then.
  void end_daemons() {
    if (ended_) return;
    ended_ = true;
    for (int n : {2, 1, 0})
      ASSERT_EQ(launch("kill", dir_ + "/kill" + std::to_string(n) + ".out", n), 0)
          << read_file(dir_ + "/kill" + std::to_string(n) + ".out");
  }
  // Whether node n still holds snapshot `snap`: a file-system node's
  // directory, a native node's volume in its pool (its daemon ended).
  bool snapshot_left(int n, uint64_t snap) {
    if (!native_node(n)) return exists(snapshot_dir(n, snap));
    const int rc = native_export(n, snap, node_file(n, "snapshot.export"));
    EXPECT_TRUE(rc == 0 || rc == 3) << "node " << n << ": " << read_file(node_file(n, "export.out"));
    return rc == 0;
  }
  // Every replica of `vol` holds `want`: a file-system one in its file
  // (waited for, bounded), then, after a flush through node 0's driver
  // (a native node answers a plain write before it is durable) and with
  // the daemons ended, a native one in its pool's export.
  void expect_replicas_hold(uint64_t vol, const std::vector<uint8_t>& want,
                            const std::function<std::string(int)>& file) {
    for (int n = 0; n < 3; ++n) {
      if (native_node(n)) continue;
      uint64_t same = 0;
      for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(60);
           (same = tq::e2e::first_difference(file(n), want)) != want.size() && tq::e2e::clock_type::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(same, want.size()) << "node " << n;
    }
    if (!any_native()) return;
    ASSERT_EQ(local_.flush(vol), 0);
    ASSERT_NO_FATAL_FAILURE(end_daemons());
    for (int n = 0; n < 3; ++n)
      if (native_node(n)) EXPECT_EQ(native_volume_difference(n, vol, want), want.size()) << "node " << n;
  }

  std::vector<std::string> extra_cp_args_;
  bool ended_ = false;
};

// The store kinds of the adds' table: the launcher's --store.
struct store_mode {
  const char* name;
  const char* store;
};

class ReplAddStoresE2e : public ReplAddE2e, public ::testing::WithParamInterface<store_mode> {
 protected:
  std::string store() const override { return GetParam().store; }
};

// The rows every store-dependent add runs with: btrfs pools only, node 2
// alone on the native store (sources on btrfs), every node native.
const auto store_rows = ::testing::Values(store_mode{"Btrfs", ""}, store_mode{"NativeReceiver", "native:2"},
                                          store_mode{"AllNative", "native"});
std::string store_row_name(const ::testing::TestParamInfo<store_mode>& i) { return i.param.name; }

// Adds node 2 to set 0 while a writer writes through node 0's driver, and
// checks the outcome; `long_form`: the transfers carry the snapshot's
// timestamp (every node resumes adds), else the older form without it.
void ReplAddE2e::add_under_writes(bool long_form) {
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
  int st = 0;
  EXPECT_EQ(read_back(&st), static_cast<int64_t>(image_.size())) << "status " << st;
  const std::string log0 = read_file(node_file(0, "tqd.log"));
  EXPECT_NE(log0.find("proposing node 2 as a member of set 0 (nodes 0 1 2)"), std::string::npos) << log0;
  EXPECT_NE(log0.find(", final"), std::string::npos) << "a final transfer with finalize 1";
  size_t transfers = 0;
  for (size_t at = log0.find("to node 2: transfer of snapshot"); at != std::string::npos;
       at = log0.find("to node 2: transfer of snapshot", at + 1), ++transfers) {
    const std::string line = log0.substr(at, log0.find('\n', at) - at);
    EXPECT_EQ(line.find(", without timestamp") == std::string::npos, long_form) << line;
  }
  EXPECT_GE(transfers, 3u) << "a first transfer, a pass, the final one";
  // The switch proposal (set unchanged), the membership, then the resync
  // of node 2: each applied as a new version.
  EXPECT_GE(count(cp_.text(), "method=BlockStateNotify"), 3u) << cp_.text();
  ASSERT_NO_FATAL_FAILURE(expect_replicas_hold(volume, image_, [this](int n) { return replica_file(n); }));
  for (int n = 0; n < 3; ++n)
    for (uint64_t snap : {T1, T2}) EXPECT_FALSE(snapshot_left(n, snap)) << "node " << n << " " << snap;
  expect_clean_logs();
}

TEST_P(ReplAddStoresE2e, AddsANodeUnderClientWrites) { add_under_writes(true); }

// Node 1 announced below 2.0 turns the resuming of adds off for the
// cluster: the transfers go in the older 80-byte form and node 2's status
// replies in the 64-byte one, without a timestamp.
class ReplAddOlderNodeE2e : public ReplAddStoresE2e {
 protected:
  void SetUp() override {
    extra_cp_args_ = {"--sw-version", "1=1.9.0.0"};
    ReplAddStoresE2e::SetUp();
  }
};

TEST_P(ReplAddOlderNodeE2e, AddsANodeWithTheOlderTransferForm) { add_under_writes(false); }

INSTANTIATE_TEST_SUITE_P(Stores, ReplAddOlderNodeE2e, store_rows, store_row_name);

class ReplAddPoolDownE2e : public ReplAddStoresE2e {
 protected:
  void SetUp() override {
    extra_cp_args_ = {"--pools-down", "2"};
    ReplAddStoresE2e::SetUp();
  }
};

TEST_P(ReplAddPoolDownE2e, EndsWithoutRetryWhenTheReceiversPoolIsDown) {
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

INSTANTIATE_TEST_SUITE_P(Stores, ReplAddPoolDownE2e, store_rows, store_row_name);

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

// Writes go on into a 128 MiB volume while node 2 is added; node 2's
// daemon is stopped as soon as it has finished the add's first transfer
// (the next pass runs), then killed and restarted through the launcher.
// Node 0's add fails on the lost receiver, keeping the snapshot node 2
// took whole; the next one asks node 2, which reports the transfer it
// finished, and resumes it (existing set, at the offset node 2 reported);
// its next pass moves the difference against that snapshot, so the whole
// volume is copied once. Then node 2 is a clean member, every acknowledged
// write is on all three, and no snapshot of the add is left.
TEST_P(ReplAddStoresE2e, ReceiverRestartedMidAddIsResumed) {
  const uint64_t t1 = big | 0x1000000000000000ull, t2 = big | 0x2000000000000000ull;
  std::vector<uint8_t> img;
  ASSERT_NO_FATAL_FAILURE(make_big_volume(img));
  const auto replica7 = [&](int n) { return big_replica(n); };

  // Writes go on through the add, so that each pass after the first has
  // a difference to move; img holds every acknowledged one.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    std::vector<uint8_t> buf(16 * KiB);
    for (uint32_t i = 0; !stop.load(); ++i) {
      const uint64_t off = (uint64_t(i) * 97 * 16 * KiB) % big_size;
      tq::e2e::stamp(buf.data(), off, uint32_t(buf.size()), 1000 + i);
      if (local_.write(big, off, buf.data(), uint32_t(buf.size()), 0) == 0)
        std::memcpy(img.data() + off, buf.data(), buf.size());
      else
        failed.fetch_add(1);
    }
  });
  struct joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join_writer{stop, writer};
  ASSERT_TRUE(step("volume_add_node 7 2")) << cp_.text();
  // Node 2 keeps a record of each transfer it finished; it is stopped at
  // once when the first one shows, while the next pass runs.
  const auto unfinished = [&]() -> std::optional<repl_add_status> {
    ReplAddStatDb db;
    db.init(node_file(2, "data"), SystemMonitor::repladdfile, SystemMonitor::repladdfile_v2);
    for (const repl_add_status& r : db.target_list())
      if (r.dev_id == big && r.clone_id == t1 && r.finished != 0) return r;
    return std::nullopt;
  };
  std::optional<repl_add_status> at;
  for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(60);
       !at && tq::e2e::clock_type::now() < end;) {
    at = unfinished();
    if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(at.has_value()) << read_file(node_file(2, "tqd.log"));
  // Node 0 took the answer too: node 2 holds the snapshot whole.
  ASSERT_TRUE(await_log(0, "snapshot " + std::to_string(t1) + " transferred,", std::chrono::seconds(30)));
  {
    const pid_t pid = static_cast<pid_t>(atoi(read_file(node_file(2, "tqd.pid")).c_str()));
    ASSERT_GT(pid, 1);
    kill(pid, SIGSTOP);
  }
  ASSERT_NO_FATAL_FAILURE(kill_node(2));
  ASSERT_NO_FATAL_FAILURE(restart_node(2));

  EXPECT_TRUE(await_set_of(big, "0,1,2")) << cp_.text();
  stop = true;
  writer.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string log0 = read_file(node_file(0, "tqd.log"));
  EXPECT_NE(log0.find("repl-add of dev 7: resuming the transfer of snapshot " + std::to_string(t1) +
                      " (previous 0) at " + std::to_string(at->last_offset) + " on node 2"),
            std::string::npos)
      << "the offset node 2 recorded, " << at->last_offset << "\n" << log0;
  EXPECT_NE(log0.find("transfer of snapshot " + std::to_string(t1) + " (previous 0) from " +
                      std::to_string(at->last_offset) + ", resumed"),
            std::string::npos);
  EXPECT_NE(log0.find("repl-add of dev 7: proposing node 2 as a member of set 0 (nodes 0 1 2)"), std::string::npos);
  EXPECT_EQ(count(log0, "to node 2: transfer of snapshot " + std::to_string(t1) + " (previous 0) from 0\""), 1u)
      << "the whole volume is copied once\n" << log0;
  const size_t resumed = log0.find("(previous 0) from " + std::to_string(at->last_offset) + ", resumed");
  EXPECT_NE(log0.find("transfer of snapshot " + std::to_string(t2) + " (previous " + std::to_string(t1) + ")", resumed),
            std::string::npos)
      << "the pass after the resume moves the difference against the kept snapshot";
  ASSERT_NO_FATAL_FAILURE(expect_replicas_hold(big, img, replica7));
  for (int n = 0; n < 3; ++n)
    for (uint64_t snap : {t1, t2}) EXPECT_FALSE(snapshot_left(n, snap)) << "node " << n << " " << snap;
  expect_clean_logs();
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplAddStoresE2e, store_rows, store_row_name);

// Volume 5 on all three nodes; snapshot 900, taken through tq-cp, is
// published to the daemons as a volume whose record lists nodes 0, 1 and 2.
// Node 2 then leaves the set (its replica is released) and, after more
// writes, is added again. The earlier snapshot lists node 2, so the add
// starts from it: node 2 holds it and restores its replica from its own
// copy without asking any source for extents, the passes after it move
// what changed since, and the snapshot survives the add on every node
// while the add's own are gone.
class ReplAddFromSnapshotE2e : public ReplAddStoresE2e {
 protected:
  std::string volume_settings() const override { return "replicas=3"; }
};

TEST_P(ReplAddFromSnapshotE2e, AnEarlierSnapshotListingTheReceiverIsItsFirstTransferAndSurvives) {
  constexpr uint64_t snap = 900;
  for (uint64_t off = 0; off < volume_size; off += 256 * KiB) ASSERT_EQ(write(off, 256 * KiB), 0);
  ASSERT_NE(await_set("0,1,2").find("set0_state=clean"), std::string::npos);
  // A native replica is read from its pool only once the daemons ended.
  for (int n = 0; n < 3; ++n)
    if (!native_node(n)) ASSERT_EQ(await_replica(n), image_.size()) << "node " << n;
  const std::vector<uint8_t> at_snap = image_;
  size_t mark = cp_.text().size();
  ASSERT_TRUE(step("snapshot 0 5 900 expect=0")) << cp_.text();
  const std::string published = cp_.text().substr(mark);
  EXPECT_NE(published.find(" recorded version="), std::string::npos) << published;
  EXPECT_NE(published.find(" nodes=0,1,2"), std::string::npos) << published;
  for (int n = 0; n < 3; ++n)
    EXPECT_NE(published.find("node " + std::to_string(n) + ": BlockCreate dev_id=900 version="), std::string::npos)
        << published;

  ASSERT_EQ(write(MiB, 128 * KiB), 0);
  ASSERT_TRUE(step("volume_remove_node 5 2")) << cp_.text();
  ASSERT_NE(await_set("0,1").find("set0_state=clean set0_nodes=0,1 "), std::string::npos) << cp_.text();
  ASSERT_TRUE(await_log(2, "Removing backing storage for device 5 ")) << read_file(node_file(2, "tqd.log"));
  ASSERT_EQ(write(3 * MiB, 64 * KiB), 0);
  ASSERT_EQ(write(0, 16 * KiB), 0);

  ASSERT_TRUE(step("volume_add_node 5 2")) << cp_.text();
  const std::string status = await_set("0,1,2");
  EXPECT_NE(status.find("set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << status << "\n" << cp_.text();
  int st = 0;
  EXPECT_EQ(read_back(&st), static_cast<int64_t>(image_.size())) << "status " << st;

  const std::string log0 = read_file(node_file(0, "tqd.log")), log2 = read_file(node_file(2, "tqd.log"));
  EXPECT_NE(log0.find("repl-add of dev 5 to node 2: transfer of snapshot 900 (previous 0) from 0"), std::string::npos)
      << log0;
  EXPECT_NE(log0.find("transfer of snapshot " + std::to_string(T1) + " (previous 900)"), std::string::npos)
      << "the next pass moves what changed since the snapshot\n" << log0;
  EXPECT_NE(log2.find("Repl-add for device 5 has local snapshot copy 900, restoring from it"), std::string::npos)
      << log2;
  EXPECT_EQ(log2.find("Failed to restore from local snapshot"), std::string::npos) << log2;
  for (int n : {0, 1}) {
    // The file-system store logs the difference walks it serves.
    if (native_node(n)) continue;
    const std::string log = read_file(node_file(n, "tqd.log"));
    EXPECT_EQ(log.find("starting diff extents for dev: 5, prev: 0, clone: 900"), std::string::npos)
        << "node " << n << " was asked for the snapshot's extents";
    EXPECT_EQ(log.find("diff extents dev: 5, prev: 0, clone: 900"), std::string::npos) << "node " << n;
  }
  ASSERT_NO_FATAL_FAILURE(expect_replicas_hold(volume, image_, [this](int n) { return replica_file(n); }));
  for (int n = 0; n < 3; ++n) {
    if (native_node(n))
      EXPECT_EQ(native_volume_difference(n, snap, at_snap), at_snap.size()) << "snapshot 900 survives whole on node "
                                                                            << n;
    else
      EXPECT_EQ(tq::e2e::first_difference(snapshot_dir(n, snap) + "/tqdev", at_snap), at_snap.size())
          << "snapshot 900 survives whole on node " << n;
    for (uint64_t t : {T1, T2}) EXPECT_FALSE(snapshot_left(n, t)) << "node " << n << " " << t;
  }
  expect_clean_logs();
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplAddFromSnapshotE2e, store_rows, store_row_name);

// An add waiting for node 0's one replica-add unit toward node 2 (another
// add holds it) is cancelled by the control plane: it ends -5 without
// having asked node 2 anything, and leaves the queue, so that the unit
// serves a later add of the same volume once the first add is done.
TEST_F(ReplAddE2e, AddCancelledWhileQueuedLeavesTheQueue) {
  ASSERT_EQ(write(0, 256 * KiB), 0);
  std::vector<uint8_t> img;
  ASSERT_NO_FATAL_FAILURE(make_big_volume(img));
  ASSERT_TRUE(step("volume_add_node 7 2")) << cp_.text();
  ASSERT_TRUE(await_log(2, "Starting target repl-add transfer for volume: 7,")) << read_file(node_file(2, "tqd.log"));
  ASSERT_TRUE(step("volume_add_node 5 2")) << cp_.text();
  ASSERT_TRUE(await_log(0, "Starting repl-add for dev: 5 rset: 0"));
  ASSERT_TRUE(step("volume_cancel_add 5 0")) << cp_.text();
  const std::string ended = "repl-add of dev 5 rset 0 to node 2 ended: -5";
  ASSERT_TRUE(await_log(0, ended)) << read_file(node_file(0, "tqd.log"));
  std::string log0 = read_file(node_file(0, "tqd.log"));
  const size_t big_done = log0.find("repl-add of dev 7: proposing node 2 as a member of set 0");
  EXPECT_TRUE(big_done == std::string::npos || big_done > log0.find(ended))
      << "volume 7's add still held the unit when volume 5's was cancelled";
  ASSERT_TRUE(await_set_of(big, "0,1,2")) << cp_.text();
  log0 = read_file(node_file(0, "tqd.log"));
  EXPECT_EQ(log0.find("repl-add of dev 5: resuming"), std::string::npos);
  EXPECT_EQ(log0.find("repl-add of dev 5 to node 2: transfer"), std::string::npos);
  EXPECT_EQ(read_file(node_file(2, "tqd.log")).find("repl-add transfer for volume: 5,"), std::string::npos);
  EXPECT_NE(await_set("0,1").find("set0_state=clean set0_nodes=0,1 "), std::string::npos);
  // The unit is free: volume 5's next add runs to its end.
  ASSERT_TRUE(step("volume_add_node 5 2")) << cp_.text();
  EXPECT_NE(await_set("0,1,2").find("set0_state=clean set0_nodes=0,1,2 "), std::string::npos) << cp_.text();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  for (int n = 0; n < 3; ++n) EXPECT_EQ(tq::e2e::first_difference(big_replica(n), img), big_size) << "node " << n;
  expect_clean_logs();
}

}  // namespace
