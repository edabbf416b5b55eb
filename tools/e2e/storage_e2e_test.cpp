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
  // with it), as a crash of the whole run would; waits until they are gone.
  void crash_nodes() {
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = static_cast<pid_t>(atoi(read_file(node_dir(i) + "/supervisor.pid").c_str()));
      ASSERT_GT(pid, 1);
      const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      ASSERT_GE(pfd, 0);
      ASSERT_EQ(syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0), 0);
      pollfd p{pfd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 10000), 1);
      close(pfd);
    }
  }

  std::string dir_;
  int base_ = 0;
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
  EXPECT_TRUE(no_loop_images_within(dir_, std::chrono::seconds(10)));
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
  EXPECT_EQ(loop_images_under(dir_).size(), 6u) << "the crashed run's devices are gone, the new ones attached";
  for (const auto& e : nodes()) {
    const std::string backing = read_file("/sys/block/" + e.journal_dev.substr(5) + "/loop/backing_file");
    EXPECT_NE(backing.find("/storage/log.img"), std::string::npos) << e.journal_dev << ": " << backing;
  }

  ASSERT_NO_FATAL_FAILURE(crash_nodes());
  ASSERT_EQ(run(launcher("stop"), dir_ + "/stop.out", 60000), 0) << read_file(dir_ + "/stop.out");
  EXPECT_TRUE(mounts_under(dir_).empty()) << read_file(dir_ + "/stop.out");
  EXPECT_TRUE(no_loop_images_within(dir_, std::chrono::seconds(10)));
}

// One well-formed write (one block of volume 5), read (one block) or flush
// from this process: reserves its credit, sends, and hands the reply's body
// to the waiting test; then ends itself.
class DataProbe : public StateMachine {
 public:
  enum State : uint32_t { reserve = sm::begin_user_states, wait_reply, num_states = wait_reply };
  struct result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<uint8_t>> body;
  };

  DataProbe(Messenger& m, net::node_id node, MsgId id, std::shared_ptr<result> out)
      : StateMachine(table()), messenger_(&m), node_(node), id_(id), out_(std::move(out)) {}
  ~DataProbe() override {
    if (res_.reserved()) messenger_->release_reservation(node_, res_);
  }
  void mark_owned() override { messenger_.mark(); }

  void reserve_action(sm::Event, void*) {
    messenger_->acquire_reservation(node_, 1, res_, *this, sched::user_io, sched::queue_parameters{0, 1},
                                    sm::reservation_done);
  }
  void send_action(sm::Event, void*) {
    rpc msg;
    const cdb::version v = messenger_->version();
    if (id_ == MsgId::flush) {
      msg.make_request<net::flush_req>(v, dm::dev_id(5), 0u);
    } else {
      const size_t data = id_ == MsgId::write ? 4 + net::block_size : 0;
      auto* r = msg.make_request_size<net::rdwr_req>(sizeof(net::rdwr_req) + data, id_, v, dm::dev_id(5), io::off(0),
                                                     io::len32(int32_t(net::block_size)), 0u, dm::rset_id(0),
                                                     net::Timestamp{});
      std::memset(reinterpret_cast<uint8_t*>(r) + sizeof(net::rdwr_req), 'w', data);
    }
    messenger_->send_to_node_sm(res_, node_, msg, *this);
    if (res_.reserved()) messenger_->release_reservation(node_, res_);
  }
  void reply_action(sm::Event, void* data) {
    rpc::uptr reply(static_cast<rpc*>(data));
    count_message_received();
    std::vector<uint8_t> body;
    if (reply && reply->has_body()) body.assign(reply->data(), reply->data() + reply->contig_size());
    {
      std::lock_guard<std::mutex> g(out_->mu);
      out_->body = std::move(body);
      out_->cv.notify_all();
    }
    release();
  }

  static sm::TransitionTable& table() {
    static sm::Transition cells[(num_states + 1) * sm::num_events];
    static const char* const names[num_states + 1] = {"DataProbe::invalid", "DataProbe::start", "DataProbe::end",
                                                      "DataProbe::reserve", "DataProbe::wait_reply"};
    static uint16_t watch[num_states + 1] = {};
    static sm::TransitionTable t{sm::num_events, num_states, cells, names, watch, 0, 0, 242};
    static bool built = [] {
      using sm::action;
      const sm::ActionFunc null = &StateMachine::null_action;
      sm::build_cells(t, {
                             {sm::start, sm::create, reserve, action(&DataProbe::reserve_action)},
                             {reserve, sm::reservation_done, wait_reply, action(&DataProbe::send_action)},
                             {wait_reply, sm::receive_reply, sm::end, action(&DataProbe::reply_action)},
                             {reserve, sm::cancel_local, reserve, null, true},
                             {wait_reply, sm::cancel_local, wait_reply, null, true},
                             {sm::end, sm::cancel_local, sm::end, null, true},
                             {sm::end, sm::cancel_remote, sm::end, null, true},
                         });
      return sm::register_table("DataProbe", t);
    }();
    (void)built;
    return t;
  }

 private:
  gc::ptr<Messenger> messenger_;
  const net::node_id node_;
  const MsgId id_;
  std::shared_ptr<result> out_;
  rm::reservation res_;
};

class StorageHeadE2e : public StorageE2e {
 protected:
  void SetUp() override {
    StorageE2e::SetUp();
    if (IsSkipped()) return;
    tq::thread::init_ids(32);
    workers_ = std::make_unique<sm::testing::worker_pool>(2);
    self_port_ = base_ + 9;
  }
  void TearDown() override {
    if (messenger_) {
      messenger_->shutdown();
      messenger_.reset();
    }
    if (workers_) {
      workers_.reset();
      StateMachine::engine_.watchdog_run();
      StateMachine::engine_.watchdog_run();
    }
    cp_.stop(20000);
    StorageE2e::TearDown();
  }
  bool step(const std::string& line) {
    if (!cp_.send(line)) return false;
    size_t at = 0;
    auto done = cp_.wait_line(std::regex("^step done: rc=(\\d) "), std::chrono::seconds(90), seen_, &at);
    if (!done) return false;
    seen_ = at + 1;
    return done->find("rc=0") != std::string::npos;
  }
  std::string address(uint32_t node) {
    return "tcp://127.0.0.1:" + std::to_string(node == 3 ? self_port_ : base_ + 3 * int(node) + 2);
  }
  // This process as node 3, every node up at `version`.
  void join(cdb::version version) {
    cdb::ClusterState state;
    state.version = version;
    for (uint32_t i = 0; i <= 3; ++i) {
      node_config c;
      c.state = NodeState::up;
      c.addr = address(i);
      c.sw_ver = dm::sw_version::current();
      state.nodes.push_back(c);
    }
    runtime_config conf = default_runtime_config();
    conf.rpc_timeout_sec = 60;
    messenger_ = Messenger::create(conf, net::node_id(3), state, cluster_);
    ASSERT_EQ(messenger_->init(), 0);
    for (uint32_t i = 0; i <= 3; ++i)
      ASSERT_TRUE(messenger_
                      ->node_state_change(repl::NodeEvent(version, net::node_id(i), NodeState::up, address(i), {},
                                                          dm::sw_version::current(), {}),
                                          nullptr)
                      .is_ok());
  }
  // The status the node answers a request of `id` with.
  std::optional<int32_t> ask(uint32_t node, MsgId id) {
    auto out = std::make_shared<DataProbe::result>();
    (new DataProbe(*messenger_, net::node_id(node), id, out))->send_start_event(sm::create, nullptr);
    std::unique_lock<std::mutex> l(out->mu);
    out->cv.wait_for(l, std::chrono::seconds(30), [&] { return out->body.has_value(); });
    if (!out->body || out->body->size() < 4) return std::nullopt;
    int32_t s = 0;
    std::memcpy(&s, out->body->data(), 4);
    return s;
  }

  int self_port_ = 0;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  std::shared_ptr<messenger_testing::RecordingCluster> cluster_ =
      std::make_shared<messenger_testing::RecordingCluster>();
  std::unique_ptr<sm::testing::worker_pool> workers_;
  std::shared_ptr<Messenger> messenger_;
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
