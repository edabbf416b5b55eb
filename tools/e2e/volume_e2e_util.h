// A three-node cluster under the launcher holding one three-replica volume
// mounted on node 0, for end-to-end tests of the data path: the fixture
// starts the daemons (each on its own loop storage), drives the
// control-plane stand-in line by line, connects to node 0's driver
// stand-in and reads the replica files from outside the nodes. One test
// thread uses it; every wait is bounded. Needs root, mount namespaces and
// loop devices: SetUp skips without them.
// A test may put some nodes (or all) on the native volume store (store()):
// their replica is no file but a volume in the pool's data file, read
// through tq-vudck's export once the node's daemon has ended
// (native_replica_difference).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tools/e2e/e2e_util.h"
#include "tools/lib/cluster_nodes.h"
#include "tools/lib/kdrv_local.h"

namespace tq::e2e {

inline constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// Bytes no two (seed, offset) pairs share by accident: a block written to
// the wrong place, or an older write left in place, shows.
inline void stamp(uint8_t* p, uint64_t off, uint32_t len, uint32_t seed) {
  for (uint64_t i = 0; i < len; i += 8) {
    uint64_t x = (off + i) * 0x9e3779b97f4a7c15ull ^ (uint64_t(seed) << 40 | seed);
    x ^= x >> 29;
    std::memcpy(p + i, &x, 8);
  }
}

// The first 4 KiB block at which the file at `path` differs from `want`
// (want.size() when it holds it all); a missing or short file differs.
inline uint64_t first_difference(const std::string& path, const std::vector<uint8_t>& want) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<uint8_t> got(want.size(), 0);
  const ssize_t n = pread(fd, got.data(), got.size(), 0);
  close(fd);
  if (n < 0) return 0;
  for (uint64_t i = 0; i < want.size(); i += 4096)
    if (std::memcmp(got.data() + i, want.data() + i, std::min<uint64_t>(4096, want.size() - i)) != 0) return i;
  return want.size();
}

class VolumeClusterE2e : public ::testing::Test {
 protected:
  static constexpr uint64_t volume = 5;
  static constexpr uint64_t volume_size = 4 * MiB;

  // What a test adds to tq-cp's command line and to the volume_create step.
  virtual std::vector<std::string> cp_args() const { return {}; }
  // The launcher's --store value ("native", "native:1", ...); empty: every
  // node keeps the file-system store.
  virtual std::string store() const { return ""; }
  virtual std::string volume_settings() const { return ""; }
  // Runs the launcher's `cmd` (on one node, or all) to its end, its output
  // into `out`; the exit status.
  virtual int launch(const std::string& cmd, const std::string& out, int node = -1) {
    return run(launcher(cmd, node), out, 120000);
  }

  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    char tmpl[] = "/tmp/tq-e2e-volume-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = pick_ports(9, 23);
    ASSERT_NE(base_, 0);
    ASSERT_EQ(launch("start", dir_ + "/start.out"), 0) << read_file(dir_ + "/start.out");
    started_ = true;
    // A node is marked down after 4 unanswered heartbeats.
    std::vector<std::string> argv = {TQ_CP_BINARY, "--cluster",          dir_, "--stdin", "--record",
                                     dir_ + "/callbacks", "--option", "rpc_timeout_sec=4"};
    for (const std::string& o : small_pool_options()) argv.push_back(o);
    for (const std::string& o : cp_args()) argv.push_back(o);
    ASSERT_TRUE(cp_.start(argv, dir_ + "/cp.out"));
    for (const std::string& s : {std::string("init_check all"), std::string("init all expect=0"),
                                 std::string("await_ready all 60000"), std::string("node_up all"),
                                 "volume_create all " + std::to_string(volume) + " " + std::to_string(volume_size) +
                                     " replicas=3 mount=0 " + volume_settings() + " expect=0"})
      ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
    ASSERT_EQ(local_.connect(node_file(0, "kdrv.sock")), 0);
    // A request never answered fails its test instead of hanging it.
    ASSERT_EQ(local_.set_timeout(60000), 0);
    // The device is added once the coordinator attached the volume.
    std::vector<kdrv::local_device> l;
    const auto end = clock_type::now() + std::chrono::seconds(30);
    while (local_.list(l) == 0 && l.empty() && clock_type::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(l[0].dev_id, volume);
    image_.assign(volume_size, 0);
  }
  void TearDown() override {
    cp_.stop(20000);
    if (started_) launch("stop", dir_ + "/stop.out");
    drop_run_dir(dir_, HasFailure());
  }

  std::vector<std::string> launcher(const std::string& cmd, int node = -1) {
    std::vector<std::string> a = launcher_args(cmd, dir_, 3, base_, node);
    if (cmd == "start" && !store().empty()) a.insert(a.end(), {"--store", store()});
    return a;
  }
  // Whether node i keeps the native store (as cluster.nodes says).
  bool native_node(int node) const {
    std::vector<tools::node_entry> nodes;
    return tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes).empty() && size_t(node) < nodes.size() &&
           nodes[size_t(node)].native;
  }
#ifdef TQ_VUDCK_BINARY
  // Native node i's volume as its pool holds it (the node's daemon must have
  // ended: the store locks its devices), exported by tq-vudck with the
  // journal replayed into the view as the next start would; compared with
  // image_: the first differing offset (image_.size() when none), or 0 with
  // a failure when the export failed.
  uint64_t native_replica_difference(int node) { return native_volume_difference(node, volume, image_); }
  // The same for any volume `id` of the node's pool (a snapshot is one),
  // compared with `want`.
  uint64_t native_volume_difference(int node, uint64_t id, const std::vector<uint8_t>& want) {
    std::vector<tools::node_entry> nodes;
    EXPECT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
    if (size_t(node) >= nodes.size()) return 0;
    const std::string name = id == volume ? std::string("export") : "export." + std::to_string(id);
    const std::string out = node_file(node, name), log = node_file(node, name + ".out");
    const std::string data = dir_ + "/node" + std::to_string(node) + "/data/" + std::to_string(node) + "/data";
    const int rc = run({TQ_VUDCK_BINARY, "--export", std::to_string(id), out, data, "--journal",
                        nodes[size_t(node)].journal_dev},
                       log, 60000);
    EXPECT_EQ(rc, 0) << "node " << node << " volume " << id << ": " << read_file(log);
    if (rc != 0) return 0;
    EXPECT_EQ(std::filesystem::file_size(out), want.size()) << "node " << node << " volume " << id;
    return first_difference(out, want);
  }
  // tq-vudck's export of volume `vol` of native node i's pool into `out`
  // (its output in the node's export.out): its status (3 when the pool
  // holds no active volume of that id); -1 without the node's entry.
  int native_export(int node, uint64_t vol, const std::string& out) {
    std::vector<tools::node_entry> nodes;
    EXPECT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
    if (size_t(node) >= nodes.size()) return -1;
    const std::string data = dir_ + "/node" + std::to_string(node) + "/data/" + std::to_string(node) + "/data";
    return run({TQ_VUDCK_BINARY, "--export", std::to_string(vol), out, data, "--journal",
                nodes[size_t(node)].journal_dev},
               node_file(node, "export.out"), 60000);
  }
#endif
  std::string node_file(int node, const std::string& name) const {
    return dir_ + "/node" + std::to_string(node) + "/" + name;
  }
  // One tq-cp step; true when it answered rc=0.
  bool step(const std::string& line) {
    if (!cp_.send(line)) return false;
    size_t at = 0;
    auto done = cp_.wait_line(std::regex("^step done: rc=(\\d) "), std::chrono::seconds(90), seen_, &at);
    if (!done) return false;
    seen_ = at + 1;
    return done->find("rc=0") != std::string::npos;
  }
  // The newest cluster version tq-cp printed so far.
  uint64_t cluster_version() {
    uint64_t v = 0;
    const std::string text = cp_.text();
    const std::regex re("version[= ](\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      v = std::max<uint64_t>(v, std::stoull((*it)[1]));
    return v;
  }
  // tq-cp's device_status of the volume on node 0 (the step's line).
  std::string device_status() {
    const size_t mark = cp_.text().size();
    if (!step("device_status 0 " + std::to_string(volume) + " expect=0")) return "";
    const std::string text = cp_.text().substr(mark);
    std::smatch m;
    return std::regex_search(text, m, std::regex("node 0 device_status -> [^\\n]*")) ? m[0].str() : "";
  }
  // Waits (bounded) until set 0 is clean with `nodes` current; the last
  // device_status line.
  std::string await_set(const std::string& nodes) {
    std::string status;
    for (const auto end = tq::e2e::clock_type::now() + std::chrono::seconds(60); tq::e2e::clock_type::now() < end;) {
      status = device_status();
      if (status.find(" set0_state=clean set0_nodes=" + nodes + " ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return status;
  }
  // Node i's replica file of the volume, in its pool (pool id = node id).
  std::string replica_file(int node) const {
    return dir_ + "/node" + std::to_string(node) + "/data/" + std::to_string(node) + "/" + std::to_string(volume) +
           "/tqdev";
  }

  // Writes a stamped pattern through node 0's driver and into image_; the
  // driver's status.
  int write(uint64_t off, uint32_t len, uint32_t flags = 0) {
    std::vector<uint8_t> buf(len);
    stamp(buf.data(), off, len, ++seed_);
    const int rc = local_.write(volume, off, buf.data(), len, flags);
    if (rc == 0) std::memcpy(image_.data() + off, buf.data(), len);
    return rc;
  }
  int discard(uint64_t off, uint32_t len) {
    const int rc = local_.discard(volume, off, len);
    if (rc == 0) std::memset(image_.data() + off, 0, len);
    return rc;
  }
  // Reads the whole volume through node 0's driver (1 MiB at a time) and
  // returns the first 4 KiB block that differs from image_ (its size when
  // none does), or -1 on a failed read (its status in *status).
  int64_t read_back(int* status) {
    std::vector<uint8_t> got(kdrv::local_max_len);
    for (uint64_t off = 0; off < image_.size(); off += got.size()) {
      *status = local_.read(volume, off, got.data(), static_cast<uint32_t>(got.size()));
      if (*status != 0) return -1;
      for (uint64_t i = 0; i < got.size(); i += 4096)
        if (std::memcmp(got.data() + i, image_.data() + off + i, 4096) != 0) return static_cast<int64_t>(off + i);
    }
    return static_cast<int64_t>(image_.size());
  }
  // Waits (bounded) until node i's replica file holds image_; the first
  // differing offset at the end.
  uint64_t await_replica(int node, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = clock_type::now() + limit;
    uint64_t at = first_difference(replica_file(node), image_);
    while (at != image_.size() && clock_type::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      at = first_difference(replica_file(node), image_);
    }
    return at;
  }
  // No daemon hit an assertion or lacked a handler.
  void expect_clean_logs() {
    for (int i = 0; i < 3; ++i) {
      const std::string log = read_file(node_file(i, "tqd.log"));
      EXPECT_EQ(log.find("Assertion"), std::string::npos) << "node " << i << "\n" << log;
      EXPECT_EQ(log.find("no handler for"), std::string::npos) << "node " << i << "\n" << log;
    }
  }

  std::string dir_;
  int base_ = 0;
  bool started_ = false;
  driven_child cp_;
  size_t seen_ = 0;
  kdrv::local_client local_;
  std::vector<uint8_t> image_;  // what the volume must read as
  uint32_t seed_ = 0;
};

}  // namespace tq::e2e
