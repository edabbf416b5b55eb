// End-to-end: a replica added to a set, on the node that receives it.
// Three daemons on btrfs pools hold volume 5 on nodes 0 and 1 (mounted on
// node 0); tq-cp adds node 2 to the set, and this process, joined as node 3,
// plays the coordinator of the add (node 0 runs none of its own): it has
// the sources take snapshots (clone messages) and sends node 2 the
// transfers, as a table of cases run in order on the one cluster. Each case
// checks the replies and reads node 2's new replica file directly. The
// daemons ask their sources for two extents per query
// (TQD_TEST_REPL_ADD_EXTENTS), so a difference of a few extents takes
// several batches. Needs root, mount namespaces, loop devices and btrfs;
// skips without. Every wait is bounded. The add as node 0 runs it is in
// repl_add_e2e_test.cpp.
#include <signal.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "control/repl_add_status.h"
#include "control/system_monitor.h"
#include "tools/e2e/snapshot_queries.h"
#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::extents;
using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

// A transfer reply as the receiver sent it: its length and its fields.
struct reply {
  size_t size = 0;
  net::repl_add_status st{0};
  std::vector<uint8_t> body;
};

std::optional<reply> parse(const std::optional<std::vector<uint8_t>>& b) {
  if (!b || b->size() < sizeof(net::v2::repl_add_rcv_status_resp)) return std::nullopt;
  reply r;
  r.size = b->size();
  r.body = *b;
  std::memcpy(static_cast<void*>(&r.st), b->data(), std::min(b->size(), sizeof(r.st)));
  return r;
}

uint64_t bytes_of(const extents& e, uint64_t from = 0) {
  uint64_t n = 0;
  for (auto [s, end] : e)
    if (end > from) n += end - std::max(s, from);
  return n;
}

class ReplAddReceiverE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  static constexpr uint32_t self = 3, target = 2;
  static constexpr uint64_t pool = 2;  // node 2's pool
  int self_port() const { return base_ + 9; }
  std::vector<std::string> cp_args() const override {
    std::vector<std::string> a = {"--pool-type", "btrfs", "--external-node", std::to_string(self_port())};
    a.insert(a.end(), extra_cp_args_.begin(), extra_cp_args_.end());
    return a;
  }
  std::string volume_settings() const override { return "replicas=2"; }  // nodes 0 and 1
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    std::vector<std::string> argv = launcher(cmd, node);
    if (cmd == "start") argv.insert(argv.end(), {"--pool-fs", "btrfs"});
    return tq::e2e::run(argv, out, 120000);
  }
  void SetUp() override {
    // The launcher hands its environment to the daemons. Node 0, the
    // volume's coordinator, runs no replica add of its own: its snapshots
    // and transfers would meet this process's on node 2.
    setenv("TQD_TEST_REPL_ADD_EXTENTS", "2", 1);
    setenv("TQD_TEST_REPL_ADD_FROM_PEER", "1", 1);
    VolumeClusterE2e::SetUp();
    unsetenv("TQD_TEST_REPL_ADD_EXTENTS");
    unsetenv("TQD_TEST_REPL_ADD_FROM_PEER");
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = std::make_unique<tq::e2e::test_peer>(self, base_, self_port());
    ASSERT_NO_FATAL_FAILURE(peer_->join(cluster_version()));
    ASSERT_TRUE(step("volume_add_node 5 2")) << cp_.text();
    EXPECT_NE(cp_.text().find("volume_add_node 5 2 set 0 pool 2"), std::string::npos) << cp_.text();
  }
  void TearDown() override {
    if (peer_) peer_->stop();
    VolumeClusterE2e::TearDown();
  }

  // The transfer message of the add (volume 5 into node 2's pool, set 0).
  std::function<void(rpc&)> txfer(uint64_t clone, uint64_t prev, uint64_t from, bool existing = false,
                                  uint64_t version = 0) {
    if (version == 0) version = cluster_version();
    // The messenger holds a message of a newer version than it knows.
    peer_->messenger().version_change(version);
    return [=](rpc& m) {
      net::Timestamp ts;
      ts.version_ = version;
      ts.time_ = clone;
      m.make_request<net::repl_add_snap_txfer>(cdb::version(version), dm::dev_id(volume), dm::dev_id(volume), clone,
                                               prev, dm::pool_id(pool), dm::rset_id(0), io::off(from), false,
                                               existing, ts);
    };
  }
  std::optional<reply> transfer(uint64_t clone, uint64_t prev, uint64_t from = 0, bool existing = false) {
    return parse(peer_->ask(target, txfer(clone, prev, from, existing)));
  }
  // The receiver's answer to a status query of the add.
  std::optional<reply> status() {
    return parse(peer_->ask(target, [&](rpc& m) {
      m.make_request<net::repl_add_rcv_status>(msg_hdr::any_version, dm::dev_id(volume), dm::rset_id(0));
    }));
  }
  // Waits until node 2 reports a transfer of `clone` running.
  bool await_running(uint64_t clone) {
    for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(30); tq::e2e::clock_type::now() < end;) {
      const std::optional<reply> r = status();
      if (r && r->st.done_ == 0 && r->st.clone_id_ == clone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Snapshot `snap` of volume 5 on each of `nodes` (clone messages).
  bool snapshot_on(std::vector<uint32_t> nodes, uint64_t snap) {
    bool ok = true;
    for (uint32_t n : nodes) {
      const int32_t st = tq::e2e::clone_on(*peer_, n, volume, snap);
      EXPECT_EQ(st, 0) << "snapshot " << snap << " on node " << n;
      ok = ok && st == 0;
    }
    return ok;
  }
  // Writes and waits until both sources hold them.
  void write_and_settle(const std::vector<std::pair<uint64_t, uint32_t>>& writes) {
    for (auto [off, len] : writes)
      for (uint64_t at = off; at < off + len; at += MiB)
        ASSERT_EQ(write(at, static_cast<uint32_t>(std::min<uint64_t>(MiB, off + len - at))), 0) << at;
    for (int n : {0, 1}) ASSERT_EQ(await_replica(n), image_.size()) << "node " << n;
  }
  uint64_t replica_matches(const std::vector<uint8_t>& want) const {
    return tq::e2e::first_difference(replica_file(target), want);
  }
  // Node 2's stored replica-add records, read from its status file.
  ReplAddStatDb::list stored_records() {
    ReplAddStatDb db;
    db.init(node_file(target, "data"), SystemMonitor::repladdfile, SystemMonitor::repladdfile_v2);
    return db.target_list();
  }
  pid_t daemon_pid(int node) { return static_cast<pid_t>(atoi(read_file(node_file(node, "tqd.pid")).c_str())); }

  std::vector<std::string> extra_cp_args_;
  std::unique_ptr<tq::e2e::test_peer> peer_;
};

void expect_done(const std::optional<reply>& r, int32_t status, uint64_t clone, uint64_t prev,
                 std::optional<uint64_t> bytes = std::nullopt) {
  ASSERT_TRUE(r.has_value()) << "no reply";
  EXPECT_EQ(r->size, 88u) << "the cluster resumes replica adds: the reply carries the timestamp";
  EXPECT_EQ(r->st.status_.value(), status);
  EXPECT_EQ(r->st.done_, 1u);
  EXPECT_EQ(r->st.dest_id_, 5u);
  EXPECT_EQ(r->st.clone_id_, clone);
  EXPECT_EQ(r->st.prev_clone_id_, prev);
  EXPECT_EQ(r->st.ts_.time_, clone) << "the transfer's own timestamp comes back";
  if (bytes) {
    EXPECT_EQ(uint64_t(r->st.bytes_done_.to_ulong()), *bytes) << "bytes done: every batch counted";
  }
}

TEST_F(ReplAddReceiverE2e, TransfersBuildTheNewReplicaByteForByte) {
  std::vector<uint8_t> a500, a501, a503;
  // Several extents, one of them 2.5 MiB (copied in three pieces).
  ASSERT_NO_FATAL_FAILURE(write_and_settle({{0, 256 * KiB}, {MiB, 64 * KiB}, {1536 * KiB, 2560 * KiB}}));
  struct row {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<row> rows = {
      {"a first transfer copies the whole snapshot",
       [&] {
         a500 = image_;
         ASSERT_TRUE(snapshot_on({0, 1}, 500));
         const std::optional<extents> d = tq::e2e::difference(*peer_, 0, volume, 500, 0);
         ASSERT_TRUE(d.has_value());
         expect_done(transfer(500, 0), 0, 500, 0, bytes_of(*d));
         EXPECT_EQ(replica_matches(a500), a500.size());
       }},
      {"a later transfer copies only the difference, over several batches; the stored offset resumes it",
       [&] {
         ASSERT_NO_FATAL_FAILURE(write_and_settle({{64 * KiB, 64 * KiB}, {768 * KiB, 8 * KiB}, {3 * MiB, 4 * KiB}}));
         a501 = image_;
         ASSERT_TRUE(snapshot_on({0, 1}, 501));
         const std::optional<extents> d = tq::e2e::difference(*peer_, 1, volume, 501, 500);
         ASSERT_TRUE(d.has_value());
         EXPECT_GE(d->size(), 3u) << "more extents than one query asks for";
         expect_done(transfer(501, 500), 0, 501, 500, bytes_of(*d));
         EXPECT_EQ(replica_matches(a501), a501.size());
         // A coordinator that lost its add asks with existing_ set: the
         // finished transfer's record, with the offset it reached.
         const std::optional<reply> known = transfer(501, 500, 0, true);
         ASSERT_TRUE(known.has_value());
         EXPECT_EQ(known->st.done_, 1u);
         EXPECT_EQ(known->st.clone_id_, 501u);
         const uint64_t from = known->st.start_offset_.to_ulong();
         EXPECT_EQ(from, d->back().first) << "the last extent's start";
         expect_done(transfer(501, 500, from), 0, 501, 500, bytes_of(*d, from));
         EXPECT_EQ(replica_matches(a501), a501.size());
       }},
      {"a batch of no extents with the end mark ends the transfer with nothing copied",
       [&] {
         // Resumed past the last extent: the source's first batch is empty
         // and marked the last.
         expect_done(transfer(501, 500, volume_size), 0, 501, 500, 0);
         EXPECT_EQ(replica_matches(a501), a501.size());
       }},
      {"a second message for the running transfer is answered with the same reply at its end",
       [&] {
         ASSERT_NO_FATAL_FAILURE(write_and_settle({{2 * MiB, 128 * KiB}}));
         a503 = image_;
         ASSERT_TRUE(snapshot_on({0, 1}, 503));
         // A newer cluster version than node 2 knows holds the transfer
         // until the next cluster change.
         const uint64_t v = cluster_version() + 1;
         auto first = peer_->send(target, txfer(503, 501, 0, false, v));
         ASSERT_TRUE(await_running(503));
         auto second = peer_->send(target, txfer(503, 501, 0, true, v));
         ASSERT_TRUE(await_running(503)) << "the status query follows the second message";
         ASSERT_TRUE(step("domain rack-b active")) << cp_.text();
         const std::optional<reply> a = parse(peer_->wait(*first)), b = parse(peer_->wait(*second));
         expect_done(a, 0, 503, 501);
         ASSERT_TRUE(b.has_value());
         EXPECT_EQ(a->body, b->body);
         EXPECT_EQ(replica_matches(a503), a503.size());
       }},
      {"a cancel from the sending coordinator ends the transfer -5, every message answered",
       [&] {
         const uint64_t v = cluster_version() + 1;
         auto first = peer_->send(target, txfer(503, 501, 0, false, v));
         ASSERT_TRUE(await_running(503));
         auto second = peer_->send(target, txfer(503, 501, 0, true, v));
         ASSERT_TRUE(await_running(503));
         peer_->cancel(*first);
         ASSERT_TRUE(step("domain rack-c active")) << cp_.text();
         const std::optional<reply> a = parse(peer_->wait(*first)), b = parse(peer_->wait(*second));
         expect_done(a, -5, 503, 501);
         expect_done(b, -5, 503, 501);
         const std::string log = read_file(node_file(target, "tqd.log"));
         EXPECT_NE(log.find("cancel target repl add request from 3"), std::string::npos);
         // Nothing finished stays on record for a failed transfer.
         for (const repl_add_status& r : stored_records()) EXPECT_NE(r.dev_id, volume) << r.clone_id;
       }},
      {"a source without the snapshot hands the query and the reads to the next",
       [&] {
         ASSERT_NO_FATAL_FAILURE(write_and_settle({{3 * MiB + 512 * KiB, 64 * KiB}}));
         const std::vector<uint8_t> a505 = image_;
         ASSERT_TRUE(snapshot_on({1}, 505));
         expect_done(transfer(505, 0), 0, 505, 0, volume_size);
         EXPECT_EQ(replica_matches(a505), a505.size());
         const std::string log = read_file(node_file(0, "tqd.log"));
         EXPECT_NE(log.find("diff extents dev: 5, prev: 0, clone: 505 sending 0 extents, status: -2"), std::string::npos)
             << "node 0 was asked first";
         EXPECT_NE(log.find("snapshot read of 5: snapshot 505 cannot be opened"), std::string::npos);
       }},
      {"no source holding the snapshot ends the transfer with the last source's -2, nothing of it on record",
       [&] {
         expect_done(transfer(599, 0), -2, 599, 0);
         for (int n : {0, 1}) {
           const std::string log = read_file(node_file(n, "tqd.log"));
           EXPECT_NE(log.find("diff extents dev: 5, prev: 0, clone: 599 sending 0 extents, status: -2"),
                     std::string::npos)
               << "node " << n << " was asked";
         }
         for (const repl_add_status& r : stored_records()) EXPECT_NE(r.clone_id, 599u);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.run();
    if (HasFatalFailure()) break;
  }
  expect_clean_logs();
}

// The receiving daemon ends while a transfer runs (it waits for a source
// that stopped answering): nothing of that transfer is on record as done,
// and once the node is back the add runs to its end.
TEST_F(ReplAddReceiverE2e, ReceiverKilledDuringAnAddReportsNothingUnfinishedAsDone) {
  ASSERT_NO_FATAL_FAILURE(write_and_settle({{0, 2 * MiB}}));
  const std::vector<uint8_t> a500 = image_;
  ASSERT_TRUE(snapshot_on({0, 1}, 500));
  expect_done(transfer(500, 0), 0, 500, 0);
  ASSERT_EQ(replica_matches(a500), a500.size());
  ASSERT_NO_FATAL_FAILURE(write_and_settle({{2 * MiB, 2 * MiB}}));
  const std::vector<uint8_t> a501 = image_;
  ASSERT_TRUE(snapshot_on({0, 1}, 501));

  // The first source stops answering: the transfer waits for its first
  // batch (until the source would be marked down, seconds later).
  const pid_t source = daemon_pid(0);
  ASSERT_GT(source, 1);
  ASSERT_EQ(kill(source, SIGSTOP), 0);
  auto pending = peer_->send(target, txfer(501, 500, 0));
  bool running = false;
  const std::string started = "Starting target repl-add transfer for volume: 5, current snapshot: 501";
  for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(20);
       !running && tq::e2e::clock_type::now() < end;) {
    running = read_file(node_file(target, "tqd.log")).find(started) != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int killed = tq::e2e::run(launcher("kill", int(target)), dir_ + "/kill.out", 30000);
  kill(source, SIGCONT);
  ASSERT_TRUE(running) << "the transfer did not start";
  ASSERT_EQ(killed, 0) << read_file(dir_ + "/kill.out");
  for (const repl_add_status& r : stored_records()) {
    if (r.dev_id != volume) continue;
    EXPECT_EQ(r.clone_id, 500u) << "only the finished transfer is on record";
    EXPECT_EQ(r.finished, 1u);
  }

  ASSERT_EQ(tq::e2e::run(launcher("restart", int(target)), dir_ + "/restart.out", 60000), 0)
      << read_file(dir_ + "/restart.out");
  ASSERT_TRUE(step("node_restart 2")) << cp_.text();
  // The coordinator's transfer reaches the new daemon again, or is sent
  // anew; either way it ends with the whole snapshot.
  std::optional<reply> r = parse(peer_->wait(*pending, std::chrono::seconds(60)));
  if (!r) r = transfer(501, 500);
  expect_done(r, 0, 501, 500);
  EXPECT_EQ(replica_matches(a501), a501.size());
}

// Both sources are gone (killed, and marked down by the cluster once node
// 2 missed their heartbeats): the query fails on each in turn with -112,
// and the transfer ends with it, nothing of it on record.
TEST_F(ReplAddReceiverE2e, EverySourceDownEndsTheTransferHostDown) {
  ASSERT_NO_FATAL_FAILURE(write_and_settle({{0, 256 * KiB}}));
  ASSERT_TRUE(snapshot_on({0, 1}, 500));
  for (int n : {0, 1}) {
    ASSERT_EQ(tq::e2e::run(launcher("kill", n), dir_ + "/kill.out", 30000), 0) << read_file(dir_ + "/kill.out");
    // Node 2's ping keeps a request open toward it, so that its heartbeats
    // go unanswered.
    (void)step("ping 2 " + std::to_string(n));
    ASSERT_TRUE(cp_.wait_line(std::regex("^mark down: node " + std::to_string(n) + " version \\d+"),
                              std::chrono::seconds(60)))
        << cp_.text();
  }
  expect_done(transfer(500, 0), -112, 500, 0, 0);
  for (const repl_add_status& r : stored_records()) EXPECT_NE(r.dev_id, volume) << r.clone_id;
  const std::string log = read_file(node_file(target, "tqd.log"));
  EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
}

// A node announced below 2.0 turns the resuming of replica adds off for
// the cluster: the receiver answers in the older 64-byte form, without the
// timestamp.
class ReplAddReceiverOlderNodeE2e : public ReplAddReceiverE2e {
 protected:
  ReplAddReceiverOlderNodeE2e() { extra_cp_args_ = {"--sw-version", "3=1.9.0.0"}; }
};

TEST_F(ReplAddReceiverOlderNodeE2e, RepliesInTheOlderFormWithoutTheTimestamp) {
  ASSERT_NO_FATAL_FAILURE(write_and_settle({{0, 256 * KiB}, {MiB, 64 * KiB}}));
  const std::vector<uint8_t> a500 = image_;
  ASSERT_TRUE(snapshot_on({0, 1}, 500));
  const std::optional<reply> r = transfer(500, 0);
  ASSERT_TRUE(r.has_value()) << "no reply";
  EXPECT_EQ(r->size, 64u);
  EXPECT_EQ(r->st.status_.value(), 0);
  EXPECT_EQ(r->st.done_, 1u);
  EXPECT_EQ(r->st.clone_id_, 500u);
  EXPECT_EQ(replica_matches(a500), a500.size());
}

}  // namespace
