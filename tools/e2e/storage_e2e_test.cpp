// End-to-end: the storage the launcher gives each node, and the write-log
// datastore the daemons run on it. Each node's write log is a loop device
// of its own (named in cluster.nodes), its metadata directory a tmpfs and
// its pool an ext4 loop file system mounted where the daemon looks for it,
// all visible from this process; stopping the cluster removes every mount
// and loop device, also after the launcher and its nodes died. Needs root,
// mount namespaces and loop devices; skips without.
// A node whose pools are all reported down starts as a storage head: this
// process joins the cluster as a fourth node with a messenger of its own
// and finds every data request it sends there answered -5.
#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <poll.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "tools/e2e/e2e_util.h"
#include "tools/e2e/test_peer.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

// Mount points and loop-device images under `dir`, as this process sees them.
std::vector<std::string> mounts_under(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ws(line);
    std::string f[5];
    for (auto& w : f) ws >> w;
    if (f[4].rfind(dir + "/", 0) == 0) out.push_back(f[4]);
  }
  return out;
}

std::vector<std::string> loop_images_under(const std::string& dir) {
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    std::ifstream in("/sys/block/loop" + std::to_string(i) + "/loop/backing_file");
    std::string backing;
    if (std::getline(in, backing) && backing.rfind(dir + "/", 0) == 0) out.push_back(backing);
  }
  return out;
}

// Loop devices detached while still open go when their last user closes
// them: waits (bounded) until none is left under `dir`.
bool no_loop_images_within(const std::string& dir, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!loop_images_under(dir).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The processes whose mount namespace still shows a mount under `dir`
// (pid, name and program), one line each: who pins its loop devices.
std::string holders_of(const std::string& dir) {
  std::string out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string p = std::string("/proc/") + e->d_name;
    if (read_file(p + "/mountinfo").find(" " + dir + "/") == std::string::npos) continue;
    char exe[512] = {};
    const ssize_t n = readlink((p + "/exe").c_str(), exe, sizeof(exe) - 1);
    std::string name = read_file(p + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += std::string(e->d_name) + " " + name + " " + (n > 0 ? exe : "?") + "\n";
  }
  closedir(proc);
  return out;
}

long fs_type(const std::string& path) {
  struct statfs s {};
  return ::statfs(path.c_str(), &s) == 0 ? long(s.f_type) : -1;
}

class StorageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    char tmpl[] = "/tmp/tq-e2e-storage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(10, 17);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    if (!other_.empty()) run(tq::e2e::launcher_args("stop", other_, 3, 0), other_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(other_, HasFailure());
    if (!dir_.empty()) run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd) { return tq::e2e::launcher_args(cmd, dir_, 3, base_, -1); }
  std::string node_dir(int i) const { return dir_ + "/node" + std::to_string(i); }
  std::vector<tools::node_entry> nodes() {
    std::vector<tools::node_entry> n;
    EXPECT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), n), "");
    return n;
  }
  // Kills every node's supervisor (its daemon and driver stand-in die
  // with it), as a crash of the whole run would; waits until all three
  // processes of each node are gone: the last of them holds the node's
  // namespace and with it the copies of the run's mounts.
  void crash_nodes() {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("node " + std::to_string(i));
      const std::string log = read_file(node_dir(i) + "/node.log");
      // The driver stand-in the node's latest supervisor started.
      const std::regex started("driver stand-in pid (\\d+)");
      pid_t kdrv = 0;
      for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) kdrv = std::stoi((*it)[1]);
      std::vector<int> fds;
      for (const pid_t pid : {kdrv, pid_t(atoi(read_file(node_dir(i) + "/tqd.pid").c_str())),
                              pid_t(atoi(read_file(node_dir(i) + "/supervisor.pid").c_str()))}) {
        ASSERT_GT(pid, 1);
        fds.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        ASSERT_GE(fds.back(), 0) << "process " << pid << " of the node is gone before the crash";
      }
      ASSERT_EQ(syscall(SYS_pidfd_send_signal, fds.back(), SIGKILL, nullptr, 0), 0);
      for (const int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 30000), 1) << "a process of the node outlives its supervisor";
        close(fd);
      }
    }
  }
  // The mounts node `i`'s supervisor sees in its namespace.
  std::string node_mounts(int i) {
    return read_file("/proc/" + std::to_string(atoi(read_file(node_dir(i) + "/supervisor.pid").c_str())) + "/mountinfo");
  }

  std::string dir_;
  int base_ = 0;
  std::string other_;  // a second run's directory, when a test starts one
};

// Each node's log device, metadata tmpfs and ext4 pool are there and seen
// from outside; the daemons start the write-log datastore on them (the log
// opened on the node's own device, replayed); stop removes it all.
TEST_F(StorageE2e, DaemonsRunTheWriteLogDatastoreOnTheirOwnLoopStorage) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  const auto n = nodes();
  ASSERT_EQ(n.size(), 3u);
  std::vector<std::string> devs;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(n[i].journal_dev.c_str(), &st), 0) << n[i].journal_dev;
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    const std::string backing = read_file("/sys/block/" + n[i].journal_dev.substr(5) + "/loop/backing_file");
    EXPECT_EQ(backing.rfind(node_dir(i) + "/", 0), 0u) << backing;
    for (const std::string& d : devs) EXPECT_NE(d, n[i].journal_dev) << "two nodes share a log device";
    devs.push_back(n[i].journal_dev);
    EXPECT_EQ(fs_type(n[i].base_dir + "/" + std::to_string(i)), long(EXT4_SUPER_MAGIC));
    EXPECT_EQ(fs_type(n[i].base_dir_md), long(TMPFS_MAGIC));
  }
  std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--record", dir_ + "/callbacks"};
  for (const std::string& o : tq::e2e::small_pool_options()) args.push_back(o);
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all",
                        "volume_create all 5 1048576 replicas=3 mount=0 expect=0", "stats all expect=0"}) {
    args.push_back("--step");
    args.push_back(s);
  }
  ASSERT_EQ(run(args, dir_ + "/cp.out", 180000), 0) << read_file(dir_ + "/cp.out");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string log = read_file(node_dir(i) + "/tqd.log");
    EXPECT_NE(log.find("init: Using Log: " + n[i].journal_dev + " size: "), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Replaying the logs[^]*Datastore ready"))) << log;
    EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  }

  ASSERT_EQ(run(launcher("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  EXPECT_TRUE(mounts_under(dir_).empty());
  EXPECT_TRUE(no_loop_images_within(dir_, std::chrono::seconds(10))) << "held by:\n" << holders_of(dir_);
}

// A run whose launcher and nodes died leaves its mounts and loop devices:
// the next start in the directory removes them before it makes its own,
// and stop after another crash removes everything.
TEST_F(StorageE2e, StorageOfACrashedRunIsRemoved) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  EXPECT_EQ(loop_images_under(dir_).size(), 6u);
  ASSERT_NO_FATAL_FAILURE(crash_nodes());
  EXPECT_EQ(mounts_under(dir_).size(), 6u) << "the launcher's own mounts outlive the nodes";

  ASSERT_EQ(run(launcher("start"), dir_ + "/start2.out", 120000), 0) << read_file(dir_ + "/start2.out");
  EXPECT_EQ(mounts_under(dir_).size(), 6u) << "each mount point holds one mount";
  // The crashed run's devices go once the kernel has let go of its nodes'
  // namespaces; the new run's six stay.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loop_images_under(dir_).size() > 6u && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(loop_images_under(dir_).size(), 6u) << "the crashed run's devices are gone, the new ones attached; "
                                                << "mounts under the run held by:\n" << holders_of(dir_);
  for (const auto& e : nodes()) {
    const std::string backing = read_file("/sys/block/" + e.journal_dev.substr(5) + "/loop/backing_file");
    EXPECT_NE(backing.find("/storage/log.img"), std::string::npos) << e.journal_dev << ": " << backing;
  }

  ASSERT_NO_FATAL_FAILURE(crash_nodes());
  ASSERT_EQ(run(launcher("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  EXPECT_TRUE(mounts_under(dir_).empty()) << read_file(dir_ + "/stop.out");
  EXPECT_TRUE(no_loop_images_within(dir_, std::chrono::seconds(10))) << "held by:\n" << holders_of(dir_);
}

// A node's namespace begins as a copy of every mount of the machine; it
// keeps none of another node's or another run's storage, so that stopping
// a run frees its loop devices at once while a run started after it (whose
// namespaces were made while that storage was mounted) still runs.
TEST_F(StorageE2e, ANodeHoldsNoStorageButItsOwn) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  char tmpl[] = "/tmp/tq-e2e-storage-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  other_ = tmpl;
  const int other_base = tq::e2e::pick_ports(10, 18);
  ASSERT_NE(other_base, 0);
  ASSERT_EQ(run(tq::e2e::launcher_args("start", other_, 3, other_base), other_ + "/start.out", 120000), 0)
      << read_file(other_ + "/start.out");

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string seen = node_mounts(i);
    EXPECT_NE(seen.find(" " + node_dir(i) + "/data/" + std::to_string(i) + " "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" " + node_dir(i) + "/md "), std::string::npos) << seen;
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      EXPECT_EQ(seen.find(" " + node_dir(j) + "/"), std::string::npos) << "node " << j << "'s mounts\n" << seen;
    }
    const std::string later = read_file("/proc/" + std::to_string(atoi(read_file(other_ + "/node" + std::to_string(i) +
                                                                                 "/supervisor.pid").c_str())) +
                                        "/mountinfo");
    EXPECT_EQ(later.find(" " + dir_ + "/"), std::string::npos) << "the later run holds the first one's mounts\n"
                                                               << later;
  }

  ASSERT_EQ(run(launcher("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  EXPECT_TRUE(no_loop_images_within(dir_, std::chrono::seconds(10)))
      << "the first run's devices are held by:\n" << holders_of(dir_);
  EXPECT_EQ(loop_images_under(other_).size(), 6u);
}

// One well-formed write (one block of volume 5, its checksum not matching
// its data), read (one block) or flush from this process.
std::function<void(rpc&)> data_request(MsgId id, cdb::version v) {
  return [id, v](rpc& msg) {
    if (id == MsgId::flush) {
      msg.make_request<net::flush_req>(v, dm::dev_id(5), 0u);
      return;
    }
    const size_t data = id == MsgId::write ? 4 + net::block_size : 0;
    auto* r = msg.make_request_size<net::rdwr_req>(sizeof(net::rdwr_req) + data, id, v, dm::dev_id(5), io::off(0),
                                                   io::len32(int32_t(net::block_size)), 0u, dm::rset_id(0),
                                                   net::Timestamp{});
    std::memset(reinterpret_cast<uint8_t*>(r) + sizeof(net::rdwr_req), 'w', data);
  };
}

class StorageHeadE2e : public StorageE2e {
 protected:
  void SetUp() override {
    StorageE2e::SetUp();
    if (IsSkipped()) return;
    self_port_ = base_ + 9;
    peer_ = std::make_unique<tq::e2e::test_peer>(3, base_, self_port_);
  }
  void TearDown() override {
    peer_.reset();
    cp_.stop(20000);
    StorageE2e::TearDown();
  }
  bool step(const std::string& line) { return tq::e2e::cp_step(cp_, seen_, line); }
  // This process as node 3, every node up at `version`.
  void join(cdb::version version) { peer_->join(version); }
  // The status the node answers a request of `id` with.
  std::optional<int32_t> ask(uint32_t node, MsgId id) {
    auto body = peer_->ask(node, data_request(id, peer_->messenger().version()));
    if (!body || body->size() < 4) return std::nullopt;
    return tq::e2e::test_peer::status_of(body);
  }

  int self_port_ = 0;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  std::unique_ptr<tq::e2e::test_peer> peer_;
};

// Node 2's pools are reported down: it opens no write log and answers
// writes, reads and flushes with -5, while node 0, which has storage,
// serves them: the read and the flush find no replica of the probe's
// volume; the write is served by the write path, which finds the probe's
// checksum does not match its data (-5).
TEST_F(StorageHeadE2e, NodeWithItsPoolsDownAnswersDataRequestsWithIoError) {
  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks",
                                   "--external-node", std::to_string(self_port_), "--pools-down", "2"};
  for (const std::string& o : tq::e2e::small_pool_options()) args.push_back(o);
  ASSERT_TRUE(cp_.start(args, dir_ + "/cp.out"));
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), std::chrono::seconds(1));
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
  ASSERT_NO_FATAL_FAILURE(join(std::stoull(m[1])));
  for (MsgId id : {MsgId::write, MsgId::read, MsgId::flush}) {
    SCOPED_TRACE("message " + std::to_string(int(id)));
    EXPECT_EQ(ask(2, id), std::optional<int32_t>(-5));
    const std::optional<int32_t> served = ask(0, id);
    EXPECT_NE(served, std::optional<int32_t>(-95));
    if (id != MsgId::write) {
      // Volume 5 has no replica there: answered, and not as a storage head.
      EXPECT_TRUE(served.has_value());
      EXPECT_NE(served, std::optional<int32_t>(-5));
    }
  }
  const std::string head = read_file(node_dir(2) + "/tqd.log");
  EXPECT_EQ(head.find("Using Log"), std::string::npos) << "a storage head opens no write log\n" << head;
  EXPECT_NE(read_file(node_dir(0) + "/tqd.log").find("Using Log"), std::string::npos);
}

}  // namespace
