// End-to-end: a damaged block of a stored replica is found by a device scan
// and rewritten from the other replicas. Three daemons on btrfs pools hold
// one three-replica volume mounted on node 0; data is written through node
// 0's driver, then one block of node 2's replica is overwritten on the
// device under its file system. A scan started through the control plane
// has node 2 ask node 0 for a client read with resync of that block: the
// replica files (read from outside the nodes) agree again, node 2's status
// file counts one corrected block, and the healthy replicas of nodes 0 and
// 1 complete with everything scanned. Needs root, mount namespaces, loop
// devices and btrfs; skips without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "tools/e2e/volume_e2e_util.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::KiB;
using tq::e2e::MiB;
using tq::e2e::read_file;

class DeviceScanE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  std::vector<std::string> cp_args() const override { return {"--pool-type", "btrfs"}; }
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    std::vector<std::string> argv = launcher(cmd, node);
    if (cmd == "start") argv.insert(argv.end(), {"--pool-fs", "btrfs"});
    return tq::e2e::run(argv, out, 120000);
  }

  // The last finished scan pass of `node` as tq-cp's scan_status shows it
  // (the status file's lines joined by '|'), once it is there; "" when it
  // does not come within the limit.
  std::string await_last_scan(int node) {
    for (const auto end = tq::e2e::clock_type::now() + 60s; tq::e2e::clock_type::now() < end;) {
      const size_t mark = cp_.text().size();
      if (!step("scan_status " + std::to_string(node))) return "";
      std::smatch m;
      const std::string text = cp_.text().substr(mark);
      if (std::regex_search(text, m, std::regex(" last=(\\S[^\\n]*) running=")) && m[1].str() != "none")
        return m[1].str();
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }
};

TEST_F(DeviceScanE2e, DamagedBlockIsRewrittenFromTheOtherReplicas) {
  ASSERT_EQ(write(0, 1 * MiB), 0);
  ASSERT_EQ(write(2 * MiB, 256 * KiB), 0);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(await_replica(n), image_.size()) << "node " << n;

  // One block of node 2's replica goes bad under its file system.
  const uint64_t bad = 256 * KiB;
  {
    const int fd = ::open(replica_file(2).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << replica_file(2);
    const uint64_t physical =
        tq::testing::damage_block(node_file(2, "data/2"), node_file(2, "storage/pool.img"), fd, bad);
    std::vector<char> block(4096);
    const ssize_t n = ::pread(fd, block.data(), block.size(), off_t(bad));
    const int e = errno;
    ::close(fd);
    ASSERT_NE(physical, ~0ull);
    ASSERT_EQ(n, -1) << "the block still reads";
    ASSERT_EQ(e, EIO);
  }

  ASSERT_TRUE(step("scan_start all expect=0")) << cp_.text();
  const std::string scanned = "total: " + std::to_string(volume_size) + "|  scanned: " + std::to_string(volume_size);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::string last = await_last_scan(n);
    ASSERT_NE(last, "") << cp_.text();
    EXPECT_NE(last.find("device: " + std::to_string(volume)), std::string::npos) << last;
    EXPECT_NE(last.find("status: completed"), std::string::npos) << last;
    EXPECT_NE(last.find(scanned), std::string::npos) << last;
    EXPECT_NE(last.find(n == 2 ? "corrected: 1|" : "corrected: 0|"), std::string::npos) << last;
    EXPECT_NE(last.find("uncorrectable: 0"), std::string::npos) << last;
  }
  // Node 2 sent the block to node 0, where the volume is attached.
  EXPECT_NE(read_file(node_file(2, "tqd.log"))
                .find("DeviceScanRequest(node 0, id " + std::to_string(volume) + "): corrected block @ " +
                      std::to_string(bad) + " status 0"),
            std::string::npos)
      << read_file(node_file(2, "tqd.log"));
  // The block was rewritten: all three replicas hold the volume again.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(await_replica(n, 10s), image_.size()) << "node " << n;
  int status = 0;
  EXPECT_EQ(read_back(&status), int64_t(image_.size())) << status;
  expect_clean_logs();
}

}  // namespace
