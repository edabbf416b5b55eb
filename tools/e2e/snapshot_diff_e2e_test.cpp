// End-to-end: the queries a node receiving a new replica sends its
// sources, answered by real daemons. Three daemons hold one three-replica
// volume mounted on node 0, on btrfs pools, on native pools, or with node 1
// alone on a native pool among btrfs nodes; this process joins as node 3
// and, between writes through node 0's driver, has every replica take
// snapshots (clone messages). Each node's difference of the two
// snapshots, walked in batches of one extent, holds the blocks written
// between them (a native node's, exactly those); the digests of one snapshot agree on every replica of one
// store kind and differ from the other's; a query that does not fit (no
// extents asked, a checksum kind not served) is refused. Needs root, mount
// namespaces, loop devices and btrfs; skips without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/e2e/snapshot_queries.h"
#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::KiB;
using tq::e2e::MiB;

struct store_mode {
  const char* name;
  const char* store;  // the launcher's --store
};

class SnapshotDiffE2e : public tq::e2e::VolumeClusterE2e, public ::testing::WithParamInterface<store_mode> {
 protected:
  std::string store() const override { return GetParam().store; }
  static constexpr uint32_t self = 3;
  int self_port() const { return base_ + 9; }
  std::vector<std::string> cp_args() const override {
    return {"--pool-type", "btrfs", "--external-node", std::to_string(self_port())};
  }
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    std::vector<std::string> argv = launcher(cmd, node);
    if (cmd == "start") argv.insert(argv.end(), {"--pool-fs", "btrfs"});
    return tq::e2e::run(argv, out, 120000);
  }
};

using tq::e2e::extents;

std::optional<extents> difference(tq::e2e::test_peer& peer, uint32_t node, uint64_t clone, uint64_t prev) {
  return tq::e2e::difference(peer, node, 5, clone, prev);
}

std::string digest(tq::e2e::test_peer& peer, uint32_t node, uint64_t clone,
                   net::repl_add_checksum_type type = net::repl_add_checksum_type::md5) {
  return tq::e2e::digest(peer, node, 5, clone, type);
}

int32_t clone(tq::e2e::test_peer& peer, uint32_t node, uint64_t snap) { return tq::e2e::clone_on(peer, node, 5, snap); }

TEST_P(SnapshotDiffE2e, DifferencesAndDigestsOfSnapshotsOnEveryReplica) {
  tq::e2e::test_peer peer(self, base_, self_port());
  ASSERT_NO_FATAL_FAILURE(peer.join(cluster_version()));
  // A btrfs replica's file is awaited; a native replica's writes are drained
  // by the snapshot itself.
  ASSERT_EQ(write(0, 256 * KiB), 0);
  for (int n = 0; n < 3; ++n)
    if (!native_node(n)) ASSERT_EQ(await_replica(n), image_.size()) << "node " << n;
  for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(clone(peer, n, 500), 0) << n;
  ASSERT_EQ(write(1 * MiB, 64 * KiB), 0);
  ASSERT_EQ(write(3 * MiB, 4 * KiB), 0);
  for (int n = 0; n < 3; ++n)
    if (!native_node(n)) ASSERT_EQ(await_replica(n), image_.size()) << "node " << n;
  for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(clone(peer, n, 501), 0) << n;

  // The first digests seen of each store kind (native, btrfs).
  std::string first_500[2], first_501[2];
  for (uint32_t n = 0; n < 3; ++n) {
    const int kind = native_node(int(n)) ? 0 : 1;
    SCOPED_TRACE("node " + std::to_string(n));
    const std::optional<extents> d = difference(peer, n, 501, 500);
    ASSERT_TRUE(d.has_value());
    for (uint64_t written : {uint64_t(1 * MiB), uint64_t(1 * MiB + 60 * KiB), uint64_t(3 * MiB)}) {
      bool in = false;
      for (auto [s, e] : *d) in = in || (s <= written && written + 4096 <= e);
      EXPECT_TRUE(in) << written;
    }
    // A native replica answers exactly the blocks written (a replica add's
    // pass moves no more); a btrfs replica may answer more (the file's
    // growth past its earlier end).
    if (kind == 0) EXPECT_EQ(*d, (extents{{1 * MiB, 1 * MiB + 64 * KiB}, {3 * MiB, 3 * MiB + 4 * KiB}}));
    const std::string a = digest(peer, n, 500), b = digest(peer, n, 501);
    EXPECT_GE(a.size(), 16u) << a;
    EXPECT_LE(a.size(), 32u) << a;
    EXPECT_NE(a, b);
    if (first_500[kind].empty()) {
      first_500[kind] = a;
      first_501[kind] = b;
    }
    EXPECT_EQ(a, first_500[kind]) << "a snapshot's digest is the same on every replica";
    EXPECT_EQ(b, first_501[kind]);
    // A native replica also digests the data itself; btrfs does not.
    const std::string data = digest(peer, n, 500, net::repl_add_checksum_type::md5_data);
    if (kind == 0) {
      EXPECT_GE(data.size(), 16u) << data;
      EXPECT_NE(data, a);
    } else {
      EXPECT_EQ(data, "status -95");
    }
    EXPECT_EQ(tq::e2e::test_peer::status_of(peer.ask(n, [](rpc& m) {
                m.make_request<net::get_diff_extents_req>(msg_hdr::any_version, dm::dev_id(5), 501, 500, io::off(0),
                                                          0u);
              })),
              -22);
  }
  expect_clean_logs();
}

INSTANTIATE_TEST_SUITE_P(Stores, SnapshotDiffE2e,
                         ::testing::Values(store_mode{"BtrfsPools", ""}, store_mode{"AllNative", "native"},
                                           store_mode{"MixedNode1Native", "native:1"}),
                         [](const ::testing::TestParamInfo<store_mode>& i) { return std::string(i.param.name); });

}  // namespace
