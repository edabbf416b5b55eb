// End-to-end snapshot and restore: three daemons under the launcher on
// btrfs pools, volume 5 with three replicas mounted on node 0. Content A is
// written, snapshot 500 taken (with a freeze of a mount path), content B
// written over part of it: every replica's snapshot file holds A byte for
// byte, every replica file B. Then, with the volume attached nowhere,
// restore from 500: every replica holds A again, and after mounting it
// again node 0's driver reads A. A snapshot inside a running quiesce of
// the same id neither freezes nor flushes on its own. Needs root, mount
// namespaces and loop devices; skips without. Every wait is bounded.
#include <sstream>

#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

class SnapshotE2e : public tq::e2e::VolumeClusterE2e {
 protected:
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
};

TEST_F(SnapshotE2e, SnapshotThenRestoreByteForByte) {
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
    EXPECT_EQ(tq::e2e::first_difference(snapshot_file(n, 500), a), a.size()) << "node " << n << "'s snapshot";
    EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  }
  // The same quiesce id inside a running quiesce: no freeze of its own.
  ASSERT_TRUE(step("quiesce 0 5 600 id=q1 expect=0")) << cp_.text();
  ASSERT_TRUE(step("snapshot 0 5 501 path=/mnt/v5 freeze=1 id=q1 expect=0")) << cp_.text();
  EXPECT_EQ(freeze_ops(0).size(), 2u) << "the snapshot inside the quiesce froze nothing";
  ASSERT_TRUE(step("unquiesce 0 5 expect=0")) << cp_.text();
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(tq::e2e::first_difference(snapshot_file(n, 501), image_), image_.size()) << "node " << n;
  // The snapshot becomes a volume the daemons know; the volume is attached
  // nowhere while it is restored.
  ASSERT_TRUE(step("volume_create all 500 " + std::to_string(volume_size) + " expect=0")) << cp_.text();
  ASSERT_TRUE(step("volume_move 5 none")) << cp_.text();
  ASSERT_TRUE(step("restore 0 5 500 expect=0")) << cp_.text();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(tq::e2e::first_difference(replica_file(n), a), a.size()) << "node " << n;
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
}

}  // namespace
