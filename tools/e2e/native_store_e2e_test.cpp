// End-to-end on the native volume store: three daemons under the launcher
// (tq-cluster --store), all of them keeping their replicas in the native
// store, or node 1 alone among file-system nodes; one three-replica volume
// mounted on node 0, driven through tq-cp and node 0's driver stand-in. A
// native replica is read only through tq-vudck's export of the node's pool
// once its daemon has ended (never through a daemon); a file-system replica
// is its file. Needs root, mount namespaces and loop devices; skips
// without.
#include <gtest/gtest.h>

#include <string>

#include "tools/e2e/volume_e2e_util.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using tq::e2e::read_file;

struct store_mode {
  const char* name;
  const char* store;  // the launcher's --store
};

class NativeStoreE2e : public tq::e2e::VolumeClusterE2e, public ::testing::WithParamInterface<store_mode> {
 protected:
  std::string store() const override { return GetParam().store; }

  // Compares each replica with image_: a file-system one by its file once
  // its node wrote it back from its log, then, with every daemon ended
  // (node 0, the coordinator, last), a native one by its pool's export.
  void expect_replicas_hold_image() {
    for (int n = 0; n < 3; ++n)
      if (!native_node(n)) {
        EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
      }
    for (int n : {2, 1, 0})
      ASSERT_EQ(launch("kill", dir_ + "/kill" + std::to_string(n) + ".out", n), 0)
          << read_file(dir_ + "/kill" + std::to_string(n) + ".out");
    for (int n = 0; n < 3; ++n)
      if (native_node(n)) {
        EXPECT_EQ(native_replica_difference(n), image_.size()) << "node " << n;
      }
  }
};

// The daemons start on their native pools (the store formats the zeroed
// journal device and pool file) and make the volume's replica; node 1,
// killed with SIGKILL, leaves a pool tq-vudck finds sound with its journal
// replayed, and comes back on it: its store replays the journal, its engine
// starts and is ready again.
TEST_P(NativeStoreE2e, NodesStartOnTheirPoolsAndComeBackAfterAKill) {
  for (int n = 0; n < 3; ++n) {
    const std::string log = read_file(node_file(n, "tqd.log"));
    EXPECT_EQ(log.find("vud journal device: ") != std::string::npos, native_node(n)) << "node " << n << "\n" << log;
  }
  ASSERT_TRUE(native_node(1));
  ASSERT_EQ(launch("kill", dir_ + "/kill.out", 1), 0) << read_file(dir_ + "/kill.out");
  std::vector<tools::node_entry> nodes;
  ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
  const int rc = tq::e2e::run({TQ_VUDCK_BINARY, "--pool", dir_ + "/node1/data/1/data", "--journal", nodes[1].journal_dev},
                              dir_ + "/vudck.out", 60000);
  EXPECT_EQ(rc, 0) << read_file(dir_ + "/vudck.out");
  ASSERT_EQ(launch("restart", dir_ + "/restart.out", 1), 0) << read_file(dir_ + "/restart.out");
  ASSERT_TRUE(step("node_restart 1")) << cp_.text();
  EXPECT_NE(read_file(node_file(1, "tqd.log")).find("Replaying the journal"), std::string::npos);
  expect_clean_logs();
}

// Writes of one block to 1 MiB (plain and FUA, over each other), discards
// and flushes through node 0's driver: the volume reads back as written
// through the driver, and after a last flush every replica holds it (native
// ones in their pools' exports, with the daemons ended).
TEST_P(NativeStoreE2e, WritesReadsFlushesAndDiscardsReachEveryReplica) {
  using tq::e2e::KiB;
  using tq::e2e::MiB;
  constexpr uint32_t fua = 1u << 1;
  struct op {
    char kind;  // w write, f FUA write, d discard, s flush
    uint64_t off;
    uint32_t len;
  };
  const op ops[] = {
      {'w', 0, 1 * MiB},          {'w', 1 * MiB + 4 * KiB, 4 * KiB}, {'f', 2 * MiB, 64 * KiB},
      {'w', 512 * KiB, 8 * KiB},  {'s', 0, 0},                       {'d', 64 * KiB, 128 * KiB},
      {'w', 96 * KiB, 4 * KiB},   {'f', 3 * MiB - 4 * KiB, 8 * KiB}, {'d', 2 * MiB + 16 * KiB, 4 * KiB},
      {'w', 3 * MiB + 512 * KiB, 256 * KiB},
  };
  int status = 0;
  for (const op& o : ops) {
    SCOPED_TRACE(std::string(1, o.kind) + " at " + std::to_string(o.off));
    switch (o.kind) {
      case 'w': ASSERT_EQ(write(o.off, o.len), 0); break;
      case 'f': ASSERT_EQ(write(o.off, o.len, fua), 0); break;
      case 'd': ASSERT_EQ(discard(o.off, o.len), 0); break;
      case 's': ASSERT_EQ(local_.flush(volume), 0); break;
    }
    // Reads see every write and discard answered before them.
    ASSERT_EQ(read_back(&status), int64_t(image_.size())) << "read status " << status;
  }
  ASSERT_EQ(local_.flush(volume), 0);
  ASSERT_NO_FATAL_FAILURE(expect_replicas_hold_image());
  expect_clean_logs();
}

INSTANTIATE_TEST_SUITE_P(Stores, NativeStoreE2e,
                         ::testing::Values(store_mode{"AllNative", "native"}, store_mode{"MixedNode1Native", "native:1"}),
                         [](const ::testing::TestParamInfo<store_mode>& i) { return std::string(i.param.name); });

}  // namespace
