// End-to-end quiesce of a volume's I/O: three daemons under the launcher,
// each with its freeze-service stand-in; the control-plane stand-in asks
// node 0 (the volume's mount node) to quiesce volume 5 with a freeze of a
// mount path. The completion comes once every replica flushed, a write
// issued during the hold completes only after the control plane lifts it,
// node 0's freeze service saw one freeze and then one thaw, and the
// replicas hold what was written. A refused freeze still thaws and the
// quiesce ends -5. Needs root, mount namespaces and loop devices; skips
// without. Every wait is bounded.
#include <atomic>
#include <thread>

#include "tools/e2e/volume_e2e_util.h"

namespace {

using tq::e2e::read_file;

class QuiesceE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  // The operations node i's freeze service logged, in order.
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

TEST_F(QuiesceE2e, WritesWaitOutTheHoldBetweenFreezeAndThaw) {
  ASSERT_EQ(write(0, 64 * 1024), 0);
  // The set's first resync may still be switching it to clean; a quiesce
  // then finds no node to flush and fails.
  ASSERT_NE(await_set("0,1,2").find("set0_state=clean"), std::string::npos);
  ASSERT_TRUE(step("quiesce 0 5 600 path=/mnt/v5 id=q1 expect=0")) << cp_.text();
  EXPECT_EQ(freeze_ops(0), (std::vector<std::string>{"freeze"})) << "frozen, not yet thawed";
  EXPECT_TRUE(freeze_ops(1).empty());
  // A write in the window waits for the lift.
  std::atomic<int> rc{1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    rc = write(128 * 1024, 4096);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done.load()) << "a write went through during the hold";
  ASSERT_TRUE(step("unquiesce 0 5 expect=0")) << cp_.text();
  writer.join();
  EXPECT_EQ(rc.load(), 0);
  const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(20);
  while (freeze_ops(0).size() < 2 && tq::e2e::clock_type::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(freeze_ops(0), (std::vector<std::string>{"freeze", "thaw"}));
  for (int n = 0; n < 3; ++n) EXPECT_EQ(await_replica(n), image_.size()) << "node " << n;
  // A refused freeze is thawed all the same and the quiesce fails -5.
  std::ofstream(node_file(0, "freeze.mode")) << "refuse-freeze\n";
  ASSERT_TRUE(step("quiesce 0 5 0 path=/mnt/v5 id=q2 expect=-5")) << cp_.text();
  EXPECT_EQ(freeze_ops(0), (std::vector<std::string>{"freeze", "thaw", "freeze", "thaw"}));
  EXPECT_EQ(write(256 * 1024, 4096), 0) << "no hold left behind";
  // A mount path that would change the freeze command sends nothing.
  std::ofstream(node_file(0, "freeze.mode")) << "ok\n";
  ASSERT_TRUE(step("quiesce 0 5 0 path=/mnt/v5\",\"--u\",\"/ id=q3 expect=-5")) << cp_.text();
  EXPECT_EQ(freeze_ops(0).size(), 4u);
  ASSERT_TRUE(step("unquiesce 0 99 expect=-2")) << cp_.text();
  expect_clean_logs();
}

}  // namespace
