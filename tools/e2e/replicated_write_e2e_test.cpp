// End-to-end: replicated writes of a volume. Three daemons under the cluster
// launcher, each on its own loop storage (write log device, ext4 pool),
// hold a three-replica volume mounted on node 0; patterns written through
// the driver stand-in's local interface (several offsets and sizes up to
// 1 MiB, a FUA write, an overwrite, a discard) are acknowledged with 0, and
// once the daemons' writeback has reached the pools every replica file,
// read by this process from outside the nodes' namespaces, holds the bytes.
// Rows: the write_proxy capability on (every node this build), off (one
// node announced at 2.0.9.0), and proxy writes asked for. Needs root, mount
// namespaces and loop devices; skips without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tools/e2e/e2e_util.h"
#include "tools/lib/cluster_nodes.h"
#include "tools/lib/kdrv_local.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t volume_size = 4 * MiB;
constexpr uint64_t volume = 5;

// Bytes no two (seed, offset) pairs share by accident: a block written to
// the wrong place, or an older write left in place, shows.
void stamp(uint8_t* p, uint64_t off, uint32_t len, uint32_t seed) {
  for (uint64_t i = 0; i < len; i += 8) {
    uint64_t x = (off + i) * 0x9e3779b97f4a7c15ull ^ (uint64_t(seed) << 40 | seed);
    x ^= x >> 29;
    std::memcpy(p + i, &x, 8);
  }
}

struct route {
  const char* name;
  std::vector<std::string> cp_args;  // added to tq-cp's command line
};

class ReplicatedWriteE2e : public ::testing::TestWithParam<route> {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    char tmpl[] = "/tmp/tq-e2e-repl-write-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(9, 19);
    ASSERT_NE(base_, 0);
    ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
    started_ = true;
    std::vector<std::string> argv = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks"};
    for (const std::string& o : tq::e2e::small_pool_options()) argv.push_back(o);
    for (const std::string& o : GetParam().cp_args) argv.push_back(o);
    ASSERT_TRUE(cp_.start(argv, dir_ + "/cp.out"));
    for (const std::string& s : std::vector<std::string>{"init_check all", "init all expect=0", "await_ready all 60000", "node_up all",
                                "volume_create all " + std::to_string(volume) + " " + std::to_string(volume_size) +
                                    " replicas=3 mount=0 expect=0"})
      ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
    ASSERT_EQ(local_.connect(dir_ + "/node0/kdrv.sock"), 0);
    std::vector<kdrv::local_device> l;
    ASSERT_EQ(local_.list(l), 0);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(l[0].dev_id, volume);
  }
  void TearDown() override {
    cp_.stop(20000);
    if (started_) run(tq::e2e::launcher_args("stop", dir_, 3, base_), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd) { return tq::e2e::launcher_args(cmd, dir_, 3, base_); }
  bool step(const std::string& line) { return tq::e2e::cp_step(cp_, seen_, line); }
  // Node i's replica file of the volume, in its pool (pool id = node id).
  std::string replica_file(const tools::node_entry& n) const {
    return n.base_dir + "/" + std::to_string(n.id) + "/" + std::to_string(volume) + "/tqdev";
  }
  // The first offset where `path` differs from `want` (want.size() when it
  // holds it all); the file may be shorter while it is being made.
  static uint64_t first_difference(const std::string& path, const std::vector<uint8_t>& want) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint8_t> got(want.size(), 0);
    ssize_t n = pread(fd, got.data(), got.size(), 0);
    close(fd);
    if (n < 0) return 0;
    for (uint64_t i = 0; i < want.size(); i += 4096)
      if (std::memcmp(got.data() + i, want.data() + i, 4096) != 0) return i;
    return want.size();
  }

  std::string dir_;
  int base_ = 0;
  bool started_ = false;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  kdrv::local_client local_;
};

TEST_P(ReplicatedWriteE2e, AcknowledgedWritesReachEveryReplicaFile) {
  // What the volume must read as: zeros where nothing was written.
  std::vector<uint8_t> image(volume_size, 0);
  struct io {
    const char* what;
    uint64_t off;
    uint32_t len;
    uint32_t flags;
    bool discard;
  };
  const io ios[] = {
      {"one block at the start", 0, 4 * KiB, 0, false},
      {"64 KiB, FUA", 128 * KiB, 64 * KiB, kdrv::local_fua, false},
      {"1 MiB", 1 * MiB, 1 * MiB, 0, false},
      {"12 KiB across a 64 KiB boundary", 2 * MiB - 8 * KiB, 12 * KiB, 0, false},
      {"an overwrite inside the 1 MiB", 1 * MiB + 256 * KiB, 8 * KiB, 0, false},
      {"a discard inside the 1 MiB", 1 * MiB + 512 * KiB, 128 * KiB, 0, true},
      {"the last block", volume_size - 4 * KiB, 4 * KiB, kdrv::local_fua, false},
  };
  uint32_t seed = 1;
  for (const io& w : ios) {
    SCOPED_TRACE(w.what);
    if (w.discard) {
      EXPECT_EQ(local_.discard(volume, w.off, w.len), 0);
      std::memset(image.data() + w.off, 0, w.len);
      continue;
    }
    std::vector<uint8_t> buf(w.len);
    stamp(buf.data(), w.off, w.len, seed++);
    EXPECT_EQ(local_.write(volume, w.off, buf.data(), w.len, w.flags), 0);
    std::memcpy(image.data() + w.off, buf.data(), w.len);
  }
  ASSERT_FALSE(HasFailure()) << read_file(dir_ + "/node0/tqd.log");

  // The daemons write back from their logs on their own: wait (bounded)
  // until every replica holds it all.
  std::vector<tools::node_entry> nodes;
  ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
  ASSERT_EQ(nodes.size(), 3u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const tools::node_entry& n : nodes) {
    SCOPED_TRACE("node " + std::to_string(n.id));
    const std::string path = replica_file(n);
    uint64_t at = first_difference(path, image);
    while (at != image.size() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      at = first_difference(path, image);
    }
    EXPECT_EQ(at, image.size()) << path << " differs at " << at << "\n"
                                << read_file(dir_ + "/node" + std::to_string(n.id) + "/tqd.log");
  }
  for (int i = 0; i < 3; ++i) {
    const std::string log = read_file(dir_ + "/node" + std::to_string(i) + "/tqd.log");
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
    EXPECT_EQ(log.find("no handler for"), std::string::npos) << log;
  }
  // Every request answered once, and the daemon lives.
  EXPECT_EQ(read_file(dir_ + "/node0/kdrv.log").find("not a request's"), std::string::npos);
  EXPECT_EQ(kill(std::stoi(read_file(dir_ + "/node0/tqd.pid")), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ReplicatedWriteE2e,
    ::testing::Values(route{"WriteProxyCapability", {}},
                      route{"NodeBelowWriteProxy", {"--sw-version", "2=2.0.9.0"}},
                      route{"ProxyWrites", {"--option", "proxy_writes=1"}}),
    [](const ::testing::TestParamInfo<route>& i) { return std::string(i.param.name); });

}  // namespace
