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

  // Ends every daemon (node 0, the coordinator, last) and compares each
  // replica with image_: a native one by its pool's export, a file-system
  // one by its file.
  void expect_replicas_hold_image() {
    for (int n : {2, 1, 0})
      ASSERT_EQ(launch("kill", dir_ + "/kill" + std::to_string(n) + ".out", n), 0)
          << read_file(dir_ + "/kill" + std::to_string(n) + ".out");
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE("node " + std::to_string(n));
      if (native_node(n))
        EXPECT_EQ(native_replica_difference(n), image_.size());
      else
        EXPECT_EQ(tq::e2e::first_difference(replica_file(n), image_), image_.size());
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

INSTANTIATE_TEST_SUITE_P(Stores, NativeStoreE2e,
                         ::testing::Values(store_mode{"AllNative", "native"}, store_mode{"MixedNode1Native", "native:1"}),
                         [](const ::testing::TestParamInfo<store_mode>& i) { return std::string(i.param.name); });

}  // namespace
