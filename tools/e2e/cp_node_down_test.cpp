// The control-plane stand-in's answer to node_down_notify, against fake
// daemons: warnings are only recorded; the first mark-down of a node marks
// it down with a new cluster version and sends NodeDown to every daemon
// still up, once; an external node (a test's own messenger) is described to
// the daemons but sent nothing. Driven through the stand-in's standard
// input. Needs no root. Every wait is bounded.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "callback/cppgo.grpc.pb.h"
#include "service/gocpp.grpc.pb.h"
#include "tools/e2e/e2e_util.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::driven_child;

class fake_daemon final : public service::GoCpp::Service {
 public:
  grpc::Status NodeDown(grpc::ServerContext*, const common::NodeRequest* r, common::Empty*) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back("down " + std::to_string(r->node()) + "@" + std::to_string(r->version()));
    cv.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status NodeUp(grpc::ServerContext*, const common::NodeRequestWithConfig* r, common::Empty*) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back("up " + std::to_string(r->node_id()) + " " + r->node().addr());
    ups.push_back({r->node_id(), r->version(), arrivals++});
    cv.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status BlockInit(grpc::ServerContext*, const common::BlockInitRequest* r, common::DiskError* rep) override {
    std::lock_guard<std::mutex> g(mu);
    init = *r;
    rep->set_disk_error(0);
    return grpc::Status::OK;
  }
  grpc::Status BlockStateNotifyFailed(grpc::ServerContext*, const common::Generic* r, common::Empty*) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back("failed " + std::to_string(r->num()));
    cv.notify_all();
    return grpc::Status::OK;
  }
  bool wait_for(const std::string& e) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  common::BlockInitRequest init;
  // Node events about a node coming up: about whom, the version, and when
  // (an order shared by every fake daemon).
  struct up_event {
    uint32_t about;
    uint64_t version;
    int arrival;
  };
  std::vector<up_event> ups;
  static inline std::atomic<int> arrivals{0};
};

// A port the system just handed out and took back.
int spare_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

class NodeDownNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-cp-down-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::vector<tools::node_entry> nodes;
    for (uint32_t i = 0; i < 2; ++i) {
      int port = 0;
      grpc::ServerBuilder b;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      b.RegisterService(&daemons_[i]);
      servers_[i] = b.BuildAndStart();
      ASSERT_TRUE(servers_[i] && port > 0);
      tools::node_entry n = tools::make_node(i, 20000, dir_ + "/node" + std::to_string(i));
      n.service_port = static_cast<uint16_t>(port);
      n.callback_port = static_cast<uint16_t>(spare_port());
      ASSERT_NE(n.callback_port, 0);
      nodes.push_back(n);
      auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(n.callback_port), grpc::InsecureChannelCredentials());
      callbacks_[i] = callback::CppGo::NewStub(ch);
    }
    { std::ofstream(dir_ + "/cluster.nodes") << tools::format_nodes(nodes); }
    external_port_ = spare_port();
    ASSERT_TRUE(cp_.start({TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--option", "rpc_timeout_sec=4",
                           "--external-node", std::to_string(external_port_)},
                          dir_ + "/cp.out"));
  }
  void TearDown() override {
    cp_.stop(20000);
    for (auto& s : servers_)
      if (s) s->Shutdown();
    if (!HasFailure()) {
      std::vector<std::string> rm = {"/bin/rm", "-rf", dir_};
      tq::e2e::run(rm, "/dev/null", 30000);
    }
  }
  // Runs one step line through the stand-in; its "step done" rc.
  int step(const std::string& line) {
    if (!cp_.send(line)) return -1;
    auto done = cp_.wait_line(std::regex("^step done: rc=(\\d) " + line + "$"), 30s, seen_, &seen_);
    if (!done) return -1;
    ++seen_;
    return (*done)[14] - '0';
  }
  void notify(uint32_t from, uint32_t about, common::NodeDownNotifyType type) {
    common::NodeDownNotifyRequest req;
    req.set_node(about);
    req.set_notify_type(type);
    common::Empty rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ctx.set_wait_for_ready(true);
    ASSERT_TRUE(callbacks_[from]->NodeDownNotify(&ctx, req, &rep).ok());
  }
  // A refused proposal: its BlockStateNotifyFailed reaches `from` after
  // every event queued before it.
  void fence(uint32_t from, uint64_t token) {
    common::BlockStateNotifyRequest req;
    req.mutable_block_state()->set_dev_id(999);
    req.set_token(token);
    common::Empty rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(callbacks_[from]->BlockStateNotify(&ctx, req, &rep).ok());
    ASSERT_TRUE(daemons_[from].wait_for("failed " + std::to_string(token))) << cp_.text();
  }

  std::string dir_;
  fake_daemon daemons_[2];
  std::unique_ptr<grpc::Server> servers_[2];
  std::unique_ptr<callback::CppGo::Stub> callbacks_[2];
  int external_port_ = 0;
  driven_child cp_;
  size_t seen_ = 0;
};

TEST_F(NodeDownNotify, MarkDownIsAppliedOnceAndSentToTheDaemonsStillUp) {
  ASSERT_EQ(step("init all"), 0) << cp_.text();
  {
    std::lock_guard<std::mutex> g(daemons_[0].mu);
    // The external node is the third node of the cluster, with its own
    // messaging address; the options travel with the init.
    ASSERT_EQ(daemons_[0].init.nodes_size(), 3);
    EXPECT_EQ(daemons_[0].init.nodes(2).addr(), "tcp://127.0.0.1:" + std::to_string(external_port_));
    EXPECT_EQ(daemons_[0].init.rt_conf().rt_options().at("rpc_timeout_sec"), 4u);
  }
  ASSERT_EQ(step("node_up all"), 0) << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> 0@v(\\d+) 1@v\\d+ 2@v(\\d+)"), 1s);
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("2@v(\\d+)")));
  const uint64_t v = std::stoull(m[1]);
  EXPECT_TRUE(daemons_[1].wait_for("up 2 tcp://127.0.0.1:" + std::to_string(external_port_)));

  // A warning is recorded and changes nothing.
  notify(0, 1, common::NODE_DOWN_NOTIFY_TYPE_WARN);
  ASSERT_TRUE(cp_.wait_line(std::regex("callback node=0 method=NodeDownNotify tag=0 about=1 type=warning$"), 20s))
      << cp_.text();
  // The first mark-down: node 1 goes down at v + 1; only node 0 is told.
  notify(0, 1, common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
  const std::string down = "down 1@" + std::to_string(v + 1);
  ASSERT_TRUE(daemons_[0].wait_for(down)) << cp_.text();
  EXPECT_TRUE(cp_.wait_line(std::regex("about=1 type=mark_down marked_down version=" + std::to_string(v + 1)), 1s));
  // Repeats (every tick of the reporter), an unknown node, and a mark-down
  // from the node that is down: recorded, nothing sent.
  notify(0, 1, common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
  notify(0, 7, common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
  notify(1, 0, common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
  EXPECT_TRUE(cp_.wait_line(std::regex("about=1 type=mark_down already_down"), 20s)) << cp_.text();
  EXPECT_TRUE(cp_.wait_line(std::regex("about=7 type=mark_down ignored \\(no such node\\)"), 20s)) << cp_.text();
  EXPECT_TRUE(cp_.wait_line(std::regex("node=1 .*about=0 type=mark_down ignored \\(reporter is down\\)"), 20s));
  fence(0, 41);
  auto seen = daemons_[0].snapshot();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.rfind("down", 0) == 0; }), 1)
      << ::testing::PrintToString(seen);
  for (const auto& e : daemons_[1].snapshot()) EXPECT_NE(e.rfind("down", 0), 0u) << e;

  // Node 1 stays down: a later bring-up leaves it out, and a new init
  // describes it as down at the new version.
  ASSERT_EQ(step("node_up 0"), 0) << cp_.text();
  EXPECT_TRUE(cp_.wait_line(std::regex("node 0 node_up -> 0@v\\d+ 1@down 2@v\\d+"), 1s)) << cp_.text();
  ASSERT_EQ(step("init 0"), 0) << cp_.text();
  {
    std::lock_guard<std::mutex> g(daemons_[0].mu);
    EXPECT_EQ(daemons_[0].init.nodes(1).state(), common::NODE_DOWN);
    EXPECT_EQ(daemons_[0].init.version(), v + 1);
  }
  // A bad line is refused and answered; the session goes on.
  EXPECT_EQ(step("init 5"), 1);
  EXPECT_EQ(step("init 0"), 0) << cp_.text();
  EXPECT_EQ(cp_.stop(20000), 1) << "a failed step makes the run fail";
}

// A node marked down comes back. Before its daemon's init, node_rejoin
// tells only the others (the node learns it from its init); after its init
// and ready, it reaches the node itself first, at the same version as the
// others, while the init described the node as still down.
class NodeRejoin : public NodeDownNotify, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeRejoin, ReachesTheNodeFirstOnceItsEngineRuns) {
  const bool after_init = GetParam();
  ASSERT_EQ(step("init all"), 0) << cp_.text();
  ASSERT_EQ(step("node_up all"), 0) << cp_.text();
  notify(0, 1, common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN);
  auto marked = cp_.wait_line(std::regex("^mark down: node 1 version \\d+"), 20s);
  ASSERT_TRUE(marked) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*marked, m, std::regex("version (\\d+)")));
  const uint64_t down = std::stoull(m[1]);
  ASSERT_TRUE(daemons_[0].wait_for("down 1@" + std::to_string(down))) << cp_.text();
  size_t before[2];
  for (int n = 0; n < 2; ++n) {
    std::lock_guard<std::mutex> g(daemons_[n].mu);
    before[n] = daemons_[n].ups.size();
  }
  if (after_init) {
    ASSERT_EQ(step("init 1"), 0) << cp_.text();
  }
  ASSERT_EQ(step("node_rejoin 1"), 0) << cp_.text();
  if (!after_init) {
    ASSERT_EQ(step("init 1"), 0) << cp_.text();
  }
  fence(0, 42);
  fence(1, 43);
  std::lock_guard<std::mutex> g0(daemons_[0].mu);
  std::lock_guard<std::mutex> g1(daemons_[1].mu);
  // The init describes node 1 as it stands in the database then.
  EXPECT_EQ(daemons_[1].init.nodes(1).state(), after_init ? common::NODE_DOWN : common::NODE_UP);
  EXPECT_EQ(daemons_[1].init.version(), after_init ? down : down + 1);
  // Node 0 learns it from the one change, at the version after the mark-down.
  ASSERT_EQ(daemons_[0].ups.size(), before[0] + 1);
  const fake_daemon::up_event other = daemons_[0].ups.back();
  EXPECT_EQ(other.about, 1u);
  EXPECT_EQ(other.version, down + 1);
  const std::vector<fake_daemon::up_event> own(daemons_[1].ups.begin() + std::ptrdiff_t(before[1]),
                                               daemons_[1].ups.end());
  if (!after_init) {
    EXPECT_TRUE(own.empty()) << own.size() << " node events reached node 1 before its init";
  } else {
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].about, 1u);
    EXPECT_EQ(own[0].version, down + 1);
    EXPECT_LT(own[0].arrival, other.arrival) << "node 0 learnt it before node 1 itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, NodeRejoin, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "AfterInit" : "BeforeInit");
                         });

}  // namespace
