// End-to-end: a replica node that missed writes comes back and is resynced.
// Three daemons hold one three-replica volume mounted on node 0; node 1 is
// killed, a pattern of scattered blocks and of a run longer than one resync
// range is written through node 0's driver, node 1 is restarted and brought
// back through the control plane while client writes go on. The resync ends
// with the set clean on all three nodes, the control plane got the set's
// proposal, the three replica files (read from outside the nodes) hold the
// same bytes, no node keeps a timestamp record of a resynced block (asked by
// this process, joined to the cluster as one more node), and the set counts
// as many blocks resynced to node 1 as differed. Runs with proxy writes on
// and off, with a node of an older release in the cluster (no proxy
// forms), and with node 1 marked up again only once its engine runs.
// The same runs on the native volume store, all three nodes (proxy writes
// on and off) or node 1 alone among file-system nodes: a native replica is
// read from tq-vudck's export of its pool once its daemon has ended, node
// 1's right after its kill and every native one at the end, after a flush
// through node 0's driver, never through a daemon.
// Needs root, mount namespaces and loop devices; skips without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "tools/e2e/test_peer.h"
#include "tools/e2e/volume_e2e_util.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

struct mode {
  const char* name;
  bool proxy_writes;
  bool older_node;  // the joined node is announced with an older release
  // Node 1 is marked up again only once its engine runs (init, ready), the
  // one change reaching it first and then the others; otherwise the others
  // learn it before its init and it learns it from its own node_up.
  bool rejoin_after_ready;
  const char* store = "";  // the launcher's --store
};

class ResyncE2e : public tq::e2e::VolumeClusterE2e, public ::testing::WithParamInterface<mode> {
 protected:
  static constexpr uint32_t self = 3;  // this process, after the three daemons
  int self_port() const { return base_ + 9; }

  std::string store() const override { return GetParam().store; }

  // Waits for node n's replica file to hold image_ (see await_replica); a
  // native replica cannot be read while its node runs, and is compared at
  // the end (expect_native_replicas): its offset counts as the whole image.
  uint64_t await_file_replica(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return native_node(n) ? image_.size() : await_replica(n, limit);
  }
  // Every native replica, after a flush through node 0's driver made what
  // was acknowledged durable: the daemons end (node 0 last), and each pool's
  // export must hold image_.
  void expect_native_replicas() {
    ASSERT_EQ(local_.flush(volume), 0);
    for (int n : {2, 1, 0})
      ASSERT_EQ(launch("kill", dir_ + "/kill.end.out", n), 0) << read_file(dir_ + "/kill.end.out");
    for (int n = 0; n < 3; ++n)
      if (native_node(n)) {
        EXPECT_EQ(native_replica_difference(n), image_.size()) << "node " << n;
      }
  }

  std::vector<std::string> cp_args() const override {
    std::vector<std::string> a = {"--option", "shm_data_size=8388608", "--option",
                                  std::string("proxy_writes=") + (GetParam().proxy_writes ? "1" : "0"),
                                  "--external-node", std::to_string(self_port())};
    if (GetParam().older_node) a.insert(a.end(), {"--sw-version", "3=2.0.0.0"});
    return a;
  }


  // The first blocks of the records `node` still holds for the volume's
  // set, all of them (nothing when it did not answer 0).
  std::optional<std::set<uint64_t>> timestamp_blocks(tq::e2e::test_peer& peer, uint32_t node) {
    std::set<uint64_t> blocks;
    uint64_t from = 0;
    for (;;) {
      auto body = peer.ask(node, [from](rpc& m) {
        m.make_request<net::get_timestamps_req>(msg_hdr::any_version, dm::dev_id(volume), dm::rset_id(0),
                                                io::off(from), 10000u);
      });
      if (tq::e2e::test_peer::status_of(body) != 0 || body->size() < net::get_timestamps_resp::size(0))
        return std::nullopt;
      const auto head = wire::load<net::get_timestamps_resp>(body->data());
      if (body->size() < net::get_timestamps_resp::size(head.num_brec_)) return std::nullopt;
      for (uint32_t i = 0; i < head.num_brec_; ++i) {
        const net::TimestampRecord r = net::get_timestamps_resp::record_at(body->data(), i);
        blocks.insert(r.bl_.offset_.to_ulong() / 4096);
        from = r.bl_.offset_.to_ulong() + 1;
      }
      if (head.eof_ != 0 || head.num_brec_ == 0) return blocks;
    }
  }

  // The blocks among `among` (all when null) whose timestamp records `node`
  // still holds once none is left or `limit` has passed (records are
  // released in batches, after every replica wrote the block back);
  // nothing when the node did not answer.
  std::optional<std::vector<uint64_t>> records_left(tq::e2e::test_peer& peer, uint32_t node,
                                                    const std::set<uint64_t>* among,
                                                    std::chrono::milliseconds limit) {
    std::vector<uint64_t> left;
    for (const auto end = tq::e2e::clock_type::now() + limit;;) {
      const std::optional<std::set<uint64_t>> held = timestamp_blocks(peer, node);
      if (!held) return std::nullopt;
      left.clear();
      if (among) {
        std::set_intersection(held->begin(), held->end(), among->begin(), among->end(), std::back_inserter(left));
      } else {
        left.assign(held->begin(), held->end());
      }
      if (left.empty() || tq::e2e::clock_type::now() > end) return left;
      std::this_thread::sleep_for(200ms);
    }
  }

  // The control plane's callbacks so far, one line each.
  std::vector<std::string> callbacks() {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/callbacks");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

};

TEST_P(ResyncE2e, RestartedReplicaIsResyncedToIdenticalFiles) {
  tq::e2e::test_peer peer(self, base_, self_port());
  ASSERT_NO_FATAL_FAILURE(peer.join(cluster_version()));

  // Data every node holds before the kill.
  ASSERT_EQ(write(0, 1 * MiB), 0);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(await_file_replica(n), image_.size()) << "node " << n;
  // A native replica reports the write stable (and lets the coordinator
  // release its records) once its volume is synced: a flush does it now.
  if (GetParam().store[0]) ASSERT_EQ(local_.flush(volume), 0);
  // ... and knows every node holds: no record of it is left anywhere, and
  // node 1's releases are on its disk (a flush makes its write log durable
  // to its end). A block whose record node 1 still holds, or brings back
  // from its log after the kill, is resynced to it as well, and the count
  // below would be off.
  for (uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::optional<std::vector<uint64_t>> left = records_left(peer, n, nullptr, 60s);
    ASSERT_TRUE(left.has_value()) << "get_timestamps was not answered";
    ASSERT_TRUE(left->empty()) << left->size() << " blocks written before the kill keep a record, the first "
                               << left->front();
  }
  const auto flushed = peer.ask(1, [](rpc& m) {
    m.make_request<net::flush_req>(msg_hdr::any_version, dm::dev_id(volume), 0u);
  });
  ASSERT_EQ(tq::e2e::test_peer::status_of(flushed), 0) << "node 1 did not flush";

  // What node 1 misses: scattered single blocks (some over data it holds),
  // a run of 300 adjacent blocks (more than one range; two writes, as the
  // driver takes at most 1 MiB), and a short run that overwrites part of the
  // long one. The first pieces go out before the
  // mark-down (their requests to node 1 stay unanswered, which is how the
  // survivors find it gone), the rest after it.
  struct piece {
    uint64_t off;
    uint32_t len;
  };
  const piece before_mark_down[] = {{8 * KiB, 4 * KiB}, {200 * KiB, 4 * KiB}};
  const piece after_mark_down[] = {{520 * KiB, 4 * KiB},          {1 * MiB + 12 * KiB, 4 * KiB},
                                   {3 * MiB + 40 * KiB, 4 * KiB}, {4 * MiB - 4 * KiB, 4 * KiB},
                                   {1 * MiB + 512 * KiB, 1 * MiB},       {2 * MiB + 512 * KiB, 44 * 4 * KiB},
                                   {2 * MiB, 16 * KiB}};
  std::set<uint64_t> differing;
  const auto write_all = [&](const auto& pieces) {
    for (const piece& p : pieces) {
      SCOPED_TRACE(p.off);
      ASSERT_EQ(write(p.off, p.len), 0);
      for (uint64_t b = p.off / 4096; b < (p.off + p.len) / 4096; ++b) differing.insert(b);
    }
  };

  ASSERT_EQ(launch("kill", dir_ + "/kill.out", 1), 0) << read_file(dir_ + "/kill.out");
  // Flushed before the kill: node 1's pool holds the first write.
  if (native_node(1)) {
    ASSERT_EQ(native_replica_difference(1), image_.size());
  }
  ASSERT_NO_FATAL_FAILURE(write_all(before_mark_down));
  ASSERT_TRUE(cp_.wait_line(std::regex("^mark down: node 1 version \\d+"), 60s)) << cp_.text();
  for (const char* n : {"0", "2"})
    ASSERT_TRUE(cp_.wait_line(std::regex(std::string("^node ") + n + ": NodeDown about=1 version=\\d+ -> ok"), 30s))
        << cp_.text();
  // The set drops node 1 (a resync of nodes 0 and 2 and its proposal) before
  // the next writes.
  ASSERT_NE(await_set("0,2").find(" set0_state=clean set0_nodes=0,2 "), std::string::npos) << cp_.text();
  ASSERT_NO_FATAL_FAILURE(write_all(after_mark_down));
  for (int n : {0, 2}) ASSERT_EQ(await_file_replica(n), image_.size()) << "node " << n;
  if (native_node(1)) {
    ASSERT_NE(native_replica_difference(1), image_.size()) << "node 1 missed the writes";
  } else {
    ASSERT_NE(tq::e2e::first_difference(replica_file(1), image_), image_.size()) << "node 1 missed the writes";
  }

  const size_t callbacks_before = callbacks().size();
  ASSERT_EQ(launch("restart", dir_ + "/restart.out", 1), 0) << read_file(dir_ + "/restart.out");
  const std::vector<const char*> back =
      GetParam().rejoin_after_ready
          ? std::vector<const char*>{"init_check 1 expect=0", "init 1 expect=0", "await_ready 1 60000", "node_rejoin 1"}
          : std::vector<const char*>{"init_check 1 expect=0", "node_rejoin 1", "init 1 expect=0", "await_ready 1 60000",
                                     "node_up 1"};
  for (const char* s : back) ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  if (GetParam().rejoin_after_ready) {
    ASSERT_TRUE(cp_.wait_line(std::regex("^node 1: NodeUp version=\\d+ -> ok"), 30s)) << cp_.text();
  }
  // Client writes go on while the resync runs, on blocks nobody wrote yet
  // (they reach all three nodes; none of them is node 1's to catch up).
  for (uint64_t k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(write(3 * MiB + 256 * KiB + k * 16 * KiB, 8 * KiB), 0);
  }

  // The resync: node 1's file catches up, and the set is clean on all three.
  EXPECT_EQ(await_file_replica(1, 120s), image_.size()) << read_file(node_file(0, "tqd.log"));
  const std::string status = await_set("0,1,2");
  EXPECT_NE(status.find(" set0_state=clean set0_nodes=0,1,2 set0_next=0,1,2 "), std::string::npos) << status;

  // The proposal current := next came from node 0 and was applied.
  const auto lines = callbacks();
  const std::regex proposal("^callback node=0 method=BlockStateNotify tag=\\d+ dev_id=" + std::to_string(volume) +
                            " token=\\d+ applied version=\\d+");
  EXPECT_TRUE(std::any_of(lines.begin() + std::ptrdiff_t(std::min(callbacks_before, lines.size())), lines.end(),
                          [&](const std::string& l) { return std::regex_search(l, proposal); }))
      << read_file(dir_ + "/callbacks");

  // Every replica file holds the same bytes: the volume as written (the
  // writes made during the resync reach the files from the nodes' write
  // logs a little later: bounded wait).
  for (int n = 0; n < 3; ++n) EXPECT_EQ(await_file_replica(n), image_.size()) << "node " << n;

  // As many blocks resynced to node 1 as it missed. A native node 1 brings
  // back from its journal the records of the first write too (their
  // release is not made durable by the flush before the kill), and those
  // blocks are copied to it again: at least what it missed, at most that
  // and the first write's.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex(" set0_resynced=[^ ]*\\b1:(\\d+)"))) << status;
  if (native_node(1)) {
    EXPECT_GE(std::stoull(m[1]), differing.size()) << status;
    EXPECT_LE(std::stoull(m[1]), differing.size() + 1 * MiB / 4096) << status;
  } else {
    EXPECT_EQ(std::stoull(m[1]), differing.size()) << status;
  }

  // No node keeps a timestamp record of a resynced block (the releases go
  // out in batches: bounded wait).
  for (uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::optional<std::vector<uint64_t>> left = records_left(peer, n, &differing, 30s);
    ASSERT_TRUE(left.has_value()) << "get_timestamps was not answered";
    EXPECT_TRUE(left->empty()) << left->size() << " resynced blocks keep a record, the first " << left->front();
  }
  peer.stop();
  if (!GetParam().store[0]) {
    expect_clean_logs();
    return;
  }
  ASSERT_NO_FATAL_FAILURE(expect_native_replicas());
  expect_clean_logs();
}

INSTANTIATE_TEST_SUITE_P(Modes, ResyncE2e,
                         ::testing::Values(mode{"ProxyWritesOff", false, false, false},
                                           mode{"ProxyWritesOn", true, false, false},
                                           mode{"OlderNodeWithoutProxyForms", true, true, false},
                                           mode{"RejoinAfterReady", false, false, true},
                                           mode{"NativeProxyWritesOff", false, false, false, "native"},
                                           mode{"NativeProxyWritesOn", true, false, false, "native"},
                                           mode{"MixedNode1Native", false, false, false, "native:1"}),
                         [](const ::testing::TestParamInfo<mode>& i) { return std::string(i.param.name); });

}  // namespace
