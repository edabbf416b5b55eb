// End-to-end snapshot and restore: three daemons under the launcher, volume
// 5 with three replicas mounted on node 0, on btrfs pools, on native pools,
// or with node 1 alone on a native pool among btrfs nodes. Content A is
// written, snapshot 500 taken (with a freeze of a mount path), content B
// written over part of it: every replica's snapshot holds A byte for
// byte, every replica B. Then, with the volume attached nowhere, restore
// from 500: every replica holds A again, and after mounting it again node
// 0's driver reads A. A snapshot inside a running quiesce of the same id
// neither freezes nor flushes on its own. A btrfs replica and its
// snapshots are files read while the daemons run; a native node's volumes
// (its replica and each snapshot) are read at the end through tq-vudck's
// export of its pool, once every daemon has ended. Needs root, mount
// namespaces and loop devices; skips without. Every wait is bounded.
#include <map>
#include <sstream>

#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

struct store_mode {
  const char* name;
  const char* store;  // the launcher's --store
};

class SnapshotE2e : public tq::e2e::VolumeClusterE2e, public ::testing::WithParamInterface<store_mode> {
 protected:
  std::string store() const override { return GetParam().store; }
  std::vector<std::string> cp_args() const override { return {"--pool-type", "btrfs"}; }
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    std::vector<std::string> argv = launcher(cmd, node);
    if (cmd == "start") argv.insert(argv.end(), {"--pool-fs", "btrfs"});
    return tq::e2e::run(argv, out, 120000);
  }
  std::string snapshot_file(int node, uint64_t snap) const {
    return dir_ + "/node" + std::to_string(node) + "/data/" + std::to_string(node) + "/" + std::to_string(snap) +
           "/tqdev";
  }
  std::vector<std::string> freeze_ops(int node) {
    std::vector<std::string> ops;
    std::istringstream in(read_file(node_file(node, "freeze.log")));
    for (std::string l; std::getline(in, l);) {
      const size_t p = l.find("\"op\":\"");
      if (p != std::string::npos) ops.push_back(l.substr(p + 6, l.find('"', p + 6) - p - 6));
    }
    return ops;
  }
  // Volume `id` (the replica or one of its snapshots) on node n holds
  // `want`: a btrfs node's file at once; a native node's is noted and
  // compared by expect_native_volumes.
  void expect_volume(int n, uint64_t id, const std::vector<uint8_t>& want) {
    if (native_node(n)) {
      native_want_[id] = want;
      return;
    }
    const std::string file = id == volume ? replica_file(n) : snapshot_file(n, id);
    EXPECT_EQ(tq::e2e::first_difference(file, want), want.size()) << "node " << n << " volume " << id;
  }
  // Every daemon ended (node 0, the coordinator, last), each native node's
  // pool exported volume by volume and compared with what was noted.
  void expect_native_volumes() {
    if (native_want_.empty()) return;
    for (int n : {2, 1, 0})
      ASSERT_EQ(launch("kill", dir_ + "/kill" + std::to_string(n) + ".out", n), 0)
          << read_file(dir_ + "/kill" + std::to_string(n) + ".out");
    for (int n = 0; n < 3; ++n)
      if (native_node(n))
        for (const auto& [id, want] : native_want_)
          EXPECT_EQ(native_volume_difference(n, id, want), want.size()) << "node " << n << " volume " << id;
  }
  std::map<uint64_t, std::vector<uint8_t>> native_want_;
};

TEST_P(SnapshotE2e, SnapshotThenRestoreByteForByte) {
  // A: the whole volume.
  for (uint64_t off = 0; off < volume_size; off += 256 * KiB) ASSERT_EQ(write(off, 256 * KiB), 0);
  const std::vector<uint8_t> a = image_;
  // Every replica current and clean first, so that each makes its copy.
  ASSERT_NE(await_set("0,1,2").find("set0_state=clean"), std::string::npos);
  ASSERT_TRUE(step("snapshot 0 5 500 path=/mnt/v5 freeze=1 expect=0")) << cp_.text();
  EXPECT_NE(cp_.text().find("method=BlockStateCloneComplete"), std::string::npos);
  EXPECT_NE(cp_.text().find("nodes=0,1,2"), std::string::npos) << "every replica made its copy";
  EXPECT_EQ(freeze_ops(0), (std::vector<std::string>{"freeze", "thaw"}));
  // B: every other 64 KiB of the first MiB, and a run at the end.
  for (uint64_t off = 0; off < MiB; off += 128 * KiB) ASSERT_EQ(write(off, 64 * KiB), 0);
  ASSERT_EQ(write(volume_size - 256 * KiB, 256 * KiB), 0);
  for (int n = 0; n < 3; ++n) {
    expect_volume(n, 500, a);
    if (!native_node(n)) EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  }
  // The same quiesce id inside a running quiesce: no freeze of its own.
  ASSERT_TRUE(step("quiesce 0 5 600 id=q1 expect=0")) << cp_.text();
  ASSERT_TRUE(step("snapshot 0 5 501 path=/mnt/v5 freeze=1 id=q1 expect=0")) << cp_.text();
  EXPECT_EQ(freeze_ops(0).size(), 2u) << "the snapshot inside the quiesce froze nothing";
  ASSERT_TRUE(step("unquiesce 0 5 expect=0")) << cp_.text();
  for (int n = 0; n < 3; ++n) expect_volume(n, 501, image_);
  // The snapshot becomes a volume the daemons know; the volume is attached
  // nowhere while it is restored.
  ASSERT_TRUE(step("volume_create all 500 " + std::to_string(volume_size) + " expect=0")) << cp_.text();
  ASSERT_TRUE(step("volume_move 5 none")) << cp_.text();
  ASSERT_TRUE(step("restore 0 5 500 expect=0")) << cp_.text();
  for (int n = 0; n < 3; ++n) expect_volume(n, volume, a);
  ASSERT_TRUE(step("restore 0 5 777 expect=-19")) << "an unknown snapshot\n" << cp_.text();
  // Mounted again, the volume reads A.
  ASSERT_TRUE(step("volume_move 5 0")) << cp_.text();
  image_ = a;
  int status = 0;
  const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(30);
  int64_t at = -1;
  do {
    at = read_back(&status);
    if (at == int64_t(image_.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (tq::e2e::clock_type::now() < end);
  EXPECT_EQ(at, int64_t(image_.size())) << "status " << status;
  // A snapshot asked of a node where the volume is not attached: -11.
  ASSERT_TRUE(step("snapshot 1 5 502 expect=-11")) << cp_.text();
  expect_clean_logs();
  ASSERT_NO_FATAL_FAILURE(expect_native_volumes());
}

INSTANTIATE_TEST_SUITE_P(Stores, SnapshotE2e,
                         ::testing::Values(store_mode{"BtrfsPools", ""}, store_mode{"AllNative", "native"},
                                           store_mode{"MixedNode1Native", "native:1"}),
                         [](const ::testing::TestParamInfo<store_mode>& i) { return std::string(i.param.name); });

}  // namespace
