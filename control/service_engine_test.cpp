// The control-plane service of a real daemon with a running engine: the
// daemon is started as its own process with a callback server standing in
// for the control plane, BlockInit starts its engine (the real messenger and
// the journals in place of the datastores), and then every method gets bad
// and plain requests. Each answers with a code in its reply (or, for the
// operations whose outcome comes later, through the callback), and the
// daemon keeps serving. Extent I/O through an attached shared segment
// completes each extent through the callback with its request id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control/callback_test_server.h"
#include "control/monitor_test_util.h"
#include "control/test_ports.h"
#include "service/gocpp.grpc.pb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tq::testing::free_port;
constexpr int64_t einval = -22;
constexpr int64_t no_part = -95;  // an engine part this program does not have yet
constexpr int64_t no_device = -2;  // the coordinator has no device of the volume here

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits (bounded) until the file holds `text`, woken by each write to it.
bool wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  inotify_add_watch(fd, path.c_str(), IN_MODIFY);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!(found = read_file(path).find(text) != std::string::npos)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      (void)read(fd, buf, sizeof buf);
    }
  }
  close(fd);
  return found;
}

// One daemon with a running engine, its log in a file of its own.
struct EngineFixture : ::testing::Test {
  tq::testing::temp_dir dir;
  tq::testing::CallbackServer control_plane{free_port()};
  pid_t pid = -1;
  std::unique_ptr<service::GoCpp::Stub> stub;

  // This node's messaging address, kept for the life of the fixture.
  const std::string msg_addr = "tcp://127.0.0.1:" + std::to_string(free_port());

  void SetUp() override {
    spawn();
    if (HasFatalFailure()) return;
    common::DiskError rep;
    ASSERT_TRUE(call(&service::GoCpp::Stub::BlockInit, init_request(), rep).ok());
    ASSERT_EQ(rep.disk_error(), 0) << read_file(dir.path + "/tqd.log");
    ASSERT_NO_FATAL_FAILURE(expect_start_callbacks(control_plane.wait_for(start_calls, 20s)));
  }
  // A daemon outside a node's namespace has no kernel driver: its engine
  // start raises the driver-init alert, then announces itself ready.
  static constexpr size_t start_calls = 2;
  // The two may come in either order.
  static bool is_start_call(const tq::testing::received_call& c) {
    if (c.method == "BlockReady") return true;
    return c.method == "RaiseAlert" &&
           static_cast<common::Alert*>(c.request.get())->alert_type() == common::DRIVER_INIT_FAILED;
  }
  static void expect_start_callbacks(const std::vector<tq::testing::received_call>& calls) {
    ASSERT_EQ(calls.size(), start_calls);
    EXPECT_NE(calls[0].method, calls[1].method);
    for (const auto& c : calls) EXPECT_TRUE(is_start_call(c)) << c.method;
  }
  // The engine start of a node alone in its cluster.
  common::BlockInitRequest init_request() const {
    common::BlockInitRequest init;
    init.set_tag(1);
    init.set_version(3);
    init.set_identity(0);
    init.set_num_nodes(1);
    auto* self = init.add_nodes();
    self->set_state(common::NODE_UP);
    self->set_addr(msg_addr);
    init.set_base_dir(dir.path);
    // A small pool in the test's folder: the daemon locks its memory, and
    // parallel tests must not share one object.
    init.set_shm_name(dir.path + "/bufpool.shm");
    (*init.mutable_rt_conf()->mutable_rt_options())["shm_data_size"] = 2 << 20;
    (*init.mutable_rt_conf()->mutable_rt_options())["shm_log_size"] = 1 << 20;
    return init;
  }
  // Starts the daemon, its log in a file of its own, and connects to it.
  void spawn() {
    ASSERT_NE(control_plane.port(), 0) << "the callback server could not listen";
    const int port = free_port();
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p)
      if (strncmp(*p, "RUK_", 4) != 0) env.emplace_back(*p);
    env.push_back("RUK_C_GRPC_PORT=" + std::to_string(port));
    env.push_back("RUK_GO_GRPC_PORT=" + std::to_string(control_plane.port()));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir.path + "/tqd.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = TQD_BINARY;
    char* argv[] = {bin.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) << read_file(log);
    stub = service::GoCpp::NewStub(channel);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (HasFailure()) printf("daemon log:\n%s\n", read_file(dir.path + "/tqd.log").c_str());
  }
  template <class Fn, class Req, class Rep>
  grpc::Status call(Fn fn, const Req& req, Rep& rep) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    return ((*stub).*fn)(&c, req, &rep);
  }
  bool daemon_alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  using calls = std::vector<tq::testing::received_call>;
  // The callbacks after the start's, waiting (bounded) until they satisfy
  // `done`.
  calls callbacks_after_start(const std::function<bool(const calls&)>& done) {
    return after_start(control_plane.wait_until([&](const calls& all) { return done(after_start(all)); }, 20s));
  }
  // The same, until `want` of them came.
  calls callbacks_after_start(size_t want) {
    return callbacks_after_start([want](const calls& c) { return c.size() >= want; });
  }
  static calls after_start(const calls& all) {
    calls out;
    size_t skipped = 0;
    for (const auto& c : all) {
      if (skipped < start_calls && is_start_call(c)) {
        ++skipped;
        continue;
      }
      out.push_back(c);
    }
    return out;
  }
};

struct outcome {
  int64_t code;
  uint64_t tag;
};

int64_t text_code(const common::Empty& rep) { return rep.msg().empty() ? 0 : std::stol(rep.msg()); }

constexpr uint32_t none = common::AGGR_TYPE_NONE;
constexpr uint32_t basic = common::AGGR_TYPE_BASIC;

common::BlockState volume(uint64_t dev, uint32_t sets, uint32_t aggregation) {
  common::BlockState v;
  v.set_dev_id(dev);
  v.set_version(4);
  v.set_size(1 << 20);
  v.set_aggregation_type(aggregation);
  v.set_num_repl_sets(sets);
  for (uint32_t i = 0; i < sets; ++i) {
    auto* s = v.add_repl_sets();
    s->set_id(i);
    s->set_num_nodes(1);
    s->add_nodes(0);
    s->add_pool_ids(0);
  }
  return v;
}

#define ECALL(method, Req, Rep, setup, code_expr)                               \
  [](EngineFixture& f) {                                                        \
    common::Req req;                                                            \
    req.set_tag(777);                                                           \
    setup;                                                                      \
    common::Rep rep;                                                            \
    EXPECT_TRUE(f.call(&service::GoCpp::Stub::method, req, rep).ok()) << #method; \
    return outcome{code_expr, rep.tag()};                                       \
  }

// Every method, with bad input and plain input, on a running engine: the
// engine's code in the reply, the tag kept, and no crash.
TEST_F(EngineFixture, EveryMethodAnswersWithTheEnginesCode) {
  struct Case {
    const char* name;
    std::function<outcome(EngineFixture&)> run;
    int64_t code;
  };
  const Case cases[] = {
      {"BlockInitCheck relative", ECALL(BlockInitCheck, BlockInitCheckRequest, DiskError, req.set_base_dir("x"), rep.disk_error()), einval},
      {"BlockInit while running", ECALL(BlockInit, BlockInitRequest, DiskError,
           { req.set_num_nodes(1); req.add_nodes(); req.set_base_dir(f.dir.path); }, rep.disk_error()), -16},
      {"BlockInit count past list", ECALL(BlockInit, BlockInitRequest, DiskError, req.set_num_devices(9), rep.disk_error()), einval},
      {"BlockInit driver context", ECALL(BlockInit, BlockInitRequest, DiskError, req.set_context_id(11), rep.disk_error()), einval},
      {"BlockRepair dotdot", ECALL(BlockRepair, BlockInitRequest, DiskError, req.set_base_dir("/a/../b"), rep.disk_error()), einval},
      {"DefaultRuntimeConfig", ECALL(DefaultRuntimeConfig, Empty, RuntimeConfig, , rep.rt_options().empty() ? -1 : 0), 0},
      {"BlockConsistencyCheck", ECALL(BlockConsistencyCheck, Empty, DiskError, , rep.disk_error()), 0},
      {"BlockConsistencyCheckClear", ECALL(BlockConsistencyCheckClear, Empty, Empty, , text_code(rep)), 0},
      // The target datastore has no device of a volume not yet created.
      {"BlockBytesUsed", ECALL(BlockBytesUsed, BlockBytesUsedRequest, BlockBytesUsedResponse, req.set_dev_id(5), rep.disk_error()), -2},
      {"GetBlockActiveRequests", ECALL(GetBlockActiveRequests, BlockActiveRequest, BlockActiveResponse, ,
           rep.out_requests_size() == 1 ? rep.disk_error() : -1), 0},
      {"BlockCreate sets past list", ECALL(BlockCreate, BlockState, DiskError, req.set_num_repl_sets(3), rep.disk_error()), einval},
      {"BlockCreate no set", ECALL(BlockCreate, BlockState, DiskError, { req = volume(5, 0, basic); req.set_tag(777); }, rep.disk_error()), einval},
      {"BlockCreate two sets unaggregated", ECALL(BlockCreate, BlockState, DiskError, { req = volume(5, 2, none); req.set_tag(777); }, rep.disk_error()), einval},
      {"BlockCreate two sets aggregated", ECALL(BlockCreate, BlockState, DiskError, { req = volume(6, 2, basic); req.set_tag(777); }, rep.disk_error()), 0},
      {"BlockCreate aggregation type 2", ECALL(BlockCreate, BlockState, DiskError, { req = volume(7, 1, 2); req.set_tag(777); }, rep.disk_error()), einval},
      {"BlockCreate node past table", ECALL(BlockCreate, BlockState, DiskError,
           { req = volume(5, 1, none); req.set_tag(777); req.mutable_repl_sets(0)->set_nodes(0, 5000); }, rep.disk_error()), einval},
      {"BlockCreate", ECALL(BlockCreate, BlockState, DiskError, { req = volume(5, 1, none); req.set_tag(777); }, rep.disk_error()), 0},
      {"BlockMinor nodes past list", ECALL(BlockMinor, BlockOpRequest, BlockMinorResponse,
           { auto* b = req.mutable_block_state(); b->set_num_repl_sets(1); b->add_repl_sets()->set_num_nodes(9); },
           rep.disk_error()), einval},
      {"BlockMinor", ECALL(BlockMinor, BlockOpRequest, BlockMinorResponse, *req.mutable_block_state() = volume(5, 1, none),
           rep.disk_error()), no_part},
      {"BlockStateClone not mounted", ECALL(BlockStateClone, BlockStateCloneRequest, Empty,
           req.mutable_block_state()->set_mounted_on(0xFFFFFFFF), text_code(rep)), einval},
      {"BlockCanClone", ECALL(BlockCanClone, BlockCanClone, GenericBool, req.set_dev_id(5), rep.value()), 0},
      // A pass over a node without replicas starts and ends at once; then
      // nothing is recorded to stop.
      {"DeviceScanStart", ECALL(DeviceScanStart, ScanStart, DiskError, , rep.disk_error()), 0},
      {"DeviceScanStop", ECALL(DeviceScanStop, ScanStop, DiskError, , rep.disk_error()), -3},
      {"NodeDown id past table", ECALL(NodeDown, NodeRequest, Empty, req.set_node(3000), text_code(rep)), einval},
      {"NodeStorageDown short address", ECALL(NodeStorageDown, NodeRequestWithConfig, Empty,
           { req.set_node_id(2); req.mutable_node()->set_addr("tcp://1"); }, text_code(rep)), einval},
      {"NodeUp without address", ECALL(NodeUp, NodeRequestWithConfig, Empty, req.set_node_id(2), text_code(rep)), einval},
      {"NodeUp", ECALL(NodeUp, NodeRequestWithConfig, Empty,
           { req.set_version(5); req.set_node_id(2); req.mutable_node()->set_addr("tcp://127.0.0.1:1"); }, text_code(rep)), 0},
      {"NodeAdd", ECALL(NodeAdd, NodeRequestWithConfig, Empty,
           { req.set_version(6); req.set_node_id(3); req.mutable_node()->set_addr("tcp://127.0.0.1:2"); }, text_code(rep)), 0},
      {"NodeRemove", ECALL(NodeRemove, NodeRequest, Empty, { req.set_version(7); req.set_node(3); }, text_code(rep)), 0},
      {"BlockStateChange bad type", ECALL(BlockStateChange, BlockStateChangeRequest, Empty,
           req.set_update_type(static_cast<common::BlockUpdateType>(99)), text_code(rep)), einval},
      {"BlockStateChange sets past list", ECALL(BlockStateChange, BlockStateChangeRequest, Empty,
           req.mutable_block_state()->set_num_repl_sets(4), text_code(rep)), einval},
      {"BlockStateNotifyFailed", ECALL(BlockStateNotifyFailed, Generic, Empty, req.set_num(5), text_code(rep)), 0},
      {"ClusterStatsUpdate n past list", ECALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty, req.set_n(1u << 30), text_code(rep)), einval},
      {"ClusterStatsUpdate n at table size", ECALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty,
           { req.set_n(3000); for (int i = 0; i < 3000; ++i) req.add_node_load(); }, text_code(rep)), einval},
      {"ClusterStatsUpdate", ECALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty,
           { req.set_n(2); req.add_node_load(); req.add_node_load()->mutable_st()->set_pending_io(9); }, text_code(rep)), 0},
      {"StorageLoadGet", ECALL(StorageLoadGet, StorageLoad, StorageLoadResponse, req.set_pending_io(3),
           rep.pending_io() == 0 ? rep.ret() : -1), 0},
      {"DeviceStatusGet huge count", ECALL(DeviceStatusGet, DeviceStatusGetRequest, DeviceStatusGetResponse,
           req.set_num_statuses(1ull << 40), rep.max_repl_nodes() == 5 && rep.statuses_size() == 0 ? rep.disk_error() : 1), einval},
      {"DeviceStatusGet", ECALL(DeviceStatusGet, DeviceStatusGetRequest, DeviceStatusGetResponse,
           req.set_num_statuses(2), rep.statuses_size() == 0 ? rep.disk_error() : 1), no_device},
      {"NodeStatGet", ECALL(NodeStatGet, NodeStat, NodeStat, , rep.ret()), 0},
      {"UniqueBlocksSizeStatGet", ECALL(UniqueBlocksSizeStatGet, UniqueBlocksSizeStatsRequest, UniqueBlocksSizeStatsResponse, ,
           rep.volume_unique_blocks_size()), 0},
      // A node outside the table is taken and completed through the callback
      // (no node holds it: -2), like every other ping.
      {"Ping bad node", ECALL(Ping, PingRequest, GenericInt, { req.set_node_id(-1); req.set_op_id(43); }, rep.num()), 0},
      {"Ping node past table", ECALL(Ping, PingRequest, GenericInt, { req.set_node_id(3000); req.set_op_id(44); }, rep.num()), 0},
      {"Ping", ECALL(Ping, PingRequest, GenericInt, { req.set_node_id(0); req.set_op_id(41); }, rep.num()), 0},
      {"MigrateCloudSnap", ECALL(MigrateCloudSnap, CloudSnapRequest, GenericInt, , rep.num()), -19},
      // Taken; the unknown volume's restore completes -19.
      {"BlockRestore", ECALL(BlockRestore, BlockRestoreRequest, GenericInt, req.set_op_id(46), rep.num()), 0},
      {"BlockQuiesce dotdot path", ECALL(BlockQuiesce, BlockQuiesceRequest, GenericInt, req.set_mount_path("/mnt/../etc"), rep.num()), einval},
      {"BlockQuiesce timeout", ECALL(BlockQuiesce, BlockQuiesceRequest, GenericInt, req.set_timeout_sec(1ull << 40), rep.num()), einval},
      {"BlockUnquiesce", ECALL(BlockUnquiesce, BlockQuiesceRequest, GenericInt, , rep.num()), no_device},
      {"BlockDiffExtents too many", ECALL(BlockDiffExtents, ExtentGetRequest, ExtentGetResponse, req.set_max_extents(1ull << 40), rep.status()), einval},
      {"BlockDiffExtents", ECALL(BlockDiffExtents, ExtentGetRequest, ExtentGetResponse, req.set_max_extents(10),
           rep.num_extents() == 0 ? rep.status() : 1), -1},
      {"BlockFinishIORequest", ECALL(BlockFinishIORequest, BlockFinishIORequest, Empty, { req.set_dev_id(5); req.set_op_id(42); }, text_code(rep)), 0},
      {"DomainStateChange policy 7", ECALL(DomainStateChange, DomainStateChangeNotifyRequest, Empty,
           req.set_policy(static_cast<common::DomainPolicyType>(7)), text_code(rep)), 0},
      {"RuntimeConfigChange out of range", ECALL(RuntimeConfigChange, RuntimeConfigChangeRequest, Empty,
           (*req.mutable_rt_conf()->mutable_rt_options())["num_threads"] = 1ull << 60, text_code(rep)), 0},
      // Taken, and completed through the callback with -22: no segment holds it.
      {"ExtentReadWrite no segment", ECALL(ExtentReadWrite, ExtentRWRequest, GenericInt,
           { auto* e = req.add_extents(); e->set_bufoffset(0x1000); e->set_length(4096); e->set_requestid(45); },
           rep.num()), 0},
      {"ShmOpProcess unknown op", ECALL(ShmOpProcess, ShmOpRequest, ShmOpResponse, req.set_op_type(static_cast<common::ShmOpType>(5)), rep.status()), 0},
      {"ShmOpProcess detach of nothing", ECALL(ShmOpProcess, ShmOpRequest, ShmOpResponse,
           { req.set_op_type(common::SHM_DETACH); req.set_shm_addr(0x1000); }, rep.status()), 22},
      {"ClusterDbEventNotify", ECALL(ClusterDbEventNotify, ClusterDbEvent, Empty, req.set_event(static_cast<common::ClusterDbEventType>(9)), text_code(rep)), 0},
  };
  for (const auto& c : cases) {
    outcome o = c.run(*this);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.tag, 777u) << c.name;
    ASSERT_TRUE(daemon_alive()) << "the daemon ended on: " << c.name;
  }
  // Operations whose outcome comes later were each completed exactly once
  // through the callback: the refused snapshot, the pings (this node pings
  // itself: answered 0), the finish of a volume this node does not have,
  // the extent request no segment holds and the unknown volume's restore
  // (six completions in all).
  // Waits for every completion checked below and the scan's alert; the
  // alert comes from the engine's own pass, in any order with the others.
  auto complete = [](const calls& c) {
    size_t ops = 0, clones = 0, alerts = 0;
    for (const auto& cb : c) {
      ops += cb.method == "BlockStateOpComplete";
      clones += cb.method == "BlockStateCloneComplete";
      alerts += cb.method == "RaiseAlert";
    }
    return ops >= 6 && clones >= 1 && alerts >= 1;
  };
  std::map<std::string, std::vector<std::pair<uint64_t, int32_t>>> got;
  for (const auto& cb : callbacks_after_start(complete)) {
    if (cb.method == "BlockStateOpComplete") {
      auto* r = static_cast<common::BlockStateOpCompleteRequest*>(cb.request.get());
      got[cb.method].emplace_back(r->op_id(), r->status());
    } else if (cb.method == "BlockStateCloneComplete") {
      auto* r = static_cast<common::BlockCloneCompleteResponse*>(cb.request.get());
      got[cb.method].emplace_back(r->op_id(), r->status());
    } else {
      got[cb.method].emplace_back(0, 0);
    }
  }
  using v = std::vector<std::pair<uint64_t, int32_t>>;
  for (auto& [method, list] : got) std::sort(list.begin(), list.end());
  EXPECT_EQ(got["BlockStateCloneComplete"], (v{{0, -22}}));
  EXPECT_EQ(got["BlockStateOpComplete"], (v{{41, 0}, {42, -2}, {43, -2}, {44, -2}, {45, -22}, {46, -19}}));
  // The scan pass that ended raised its completion alert.
  EXPECT_FALSE(got["RaiseAlert"].empty());
  EXPECT_EQ(got.size(), 3u);

  // The engine still runs: a second start is still refused and the node
  // events still reach it.
  common::BlockInitRequest again;
  again.set_num_nodes(1);
  again.add_nodes();
  again.set_base_dir(dir.path);
  common::DiskError rep;
  ASSERT_TRUE(call(&service::GoCpp::Stub::BlockInit, again, rep).ok());
  EXPECT_EQ(rep.disk_error(), -16);
  const std::string log = read_file(dir.path + "/tqd.log");
  EXPECT_NE(log.find("engine part target datastore: node 2 up, version 5"), std::string::npos) << log;
}

// A daemon whose engine a test starts itself.
struct StartFixture : EngineFixture {
  void SetUp() override { spawn(); }
};

// A start that fails after the messenger bound this node's port (here at the
// link to a peer whose address cannot be used) gives the port back before it
// answers: a start retried at once binds it and runs.
TEST_F(StartFixture, FailedStartLeavesThePortFreeForAnImmediateRetry) {
  common::BlockInitRequest bad = init_request();
  bad.set_num_nodes(2);
  auto* peer = bad.add_nodes();
  peer->set_state(common::NODE_UP);
  peer->set_addr("tcp://nohost:1");
  common::DiskError rep;
  ASSERT_TRUE(call(&service::GoCpp::Stub::BlockInit, bad, rep).ok());
  EXPECT_EQ(rep.disk_error(), einval);
  ASSERT_TRUE(call(&service::GoCpp::Stub::BlockInit, init_request(), rep).ok());
  EXPECT_EQ(rep.disk_error(), 0) << "the retry found the port still bound";
  // The failed start ended before the kernel driver's turn: only the retry
  // reports.
  expect_start_callbacks(control_plane.wait_for(start_calls, 20s));
  EXPECT_TRUE(daemon_alive());
}

// Every storage path of BlockInit gets the test BlockInitCheck gives its base
// directory: an absolute path without "..", of a usable length, naming an
// existing entry of the expected kind (a directory, or a block device or
// regular file for a device) that is not on a kernel file system. A refused
// path answers -22; an accepted one reaches the engine start, which the
// running engine refuses with -16. An empty optional path means none.
TEST_F(EngineFixture, StoragePathsAreCheckedAlikeByInitCheckAndInit) {
  namespace fs = std::filesystem;
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  fs::create_directories(dir.path + "/d");
  fs::create_directories(dir.path + "/md");
  const struct {
    const char* name;
    std::string path;
    bool as_dir, as_device;  // passes where a directory / a device is expected
  } paths[] = {
      {"empty", "", false, false},
      {"/dev/null", "/dev/null", false, false},
      {"missing", dir.path + "/missing", false, false},
      {"/proc/self", "/proc/self", false, false},
      {"file on proc", "/proc/self/status", false, false},
      {"4 KiB name", "/" + std::string(4095, 'a'), false, false},
      {"relative", "relative/dir", false, false},
      {"dotdot", dir.path + "/d/../d", false, false},
      {"directory", dir.path, true, false},
      {"regular file", file, false, true},
  };
  enum kind { directory, device };
  using setter = void (*)(common::BlockInitRequest&, const std::string&);
  const struct {
    const char* name;
    kind k;
    bool required;
    setter set;  // null: BlockInitCheck's base_dir
  } fields[] = {
      {"BlockInitCheck base_dir", directory, true, nullptr},
      {"base_dir", directory, true, [](common::BlockInitRequest& m, const std::string& p) { m.set_base_dir(p); }},
      {"base_dir_md", directory, true, [](common::BlockInitRequest& m, const std::string& p) { m.set_base_dir_md(p); }},
      {"journal_dev", device, false, [](common::BlockInitRequest& m, const std::string& p) { m.set_journal_dev(p); }},
      {"pool base_dir", directory, false,
       [](common::BlockInitRequest& m, const std::string& p) { m.mutable_data_pool_info(0)->set_base_dir(p); }},
      {"pool data_pool path", device, false,
       [](common::BlockInitRequest& m, const std::string& p) {
         m.mutable_data_pool_info(0)->mutable_data_pool()->set_path(p);
       }},
      {"pool metadata path", device, false,
       [](common::BlockInitRequest& m, const std::string& p) {
         m.mutable_data_pool_info(0)->mutable_metadata()->set_path(p);
       }},
      {"pool journal path", device, false,
       [](common::BlockInitRequest& m, const std::string& p) {
         m.mutable_data_pool_info(0)->mutable_journal()->set_path(p);
       }},
  };
  for (const auto& f : fields) {
    for (const auto& p : paths) {
      const bool ok = p.path.empty() ? !f.required : (f.k == directory ? p.as_dir : p.as_device);
      if (!f.set) {
        common::BlockInitCheckRequest req;
        req.set_base_dir(p.path);
        common::DiskError rep;
        ASSERT_TRUE(call(&service::GoCpp::Stub::BlockInitCheck, req, rep).ok());
        EXPECT_EQ(rep.disk_error(), ok ? 0 : einval) << f.name << ": " << p.name;
        continue;
      }
      // A node that stores data: its metadata directory is required.
      common::BlockInitRequest req;
      req.set_num_nodes(1);
      req.add_nodes()->set_state(common::NODE_UP);
      req.set_base_dir(dir.path);
      req.set_base_dir_md(dir.path + "/md");
      req.set_num_data_pools(1);
      req.add_data_pool_info()->set_base_dir(dir.path);
      f.set(req, p.path);
      common::DiskError rep;
      ASSERT_TRUE(call(&service::GoCpp::Stub::BlockInit, req, rep).ok());
      EXPECT_EQ(rep.disk_error(), ok ? -16 : einval) << f.name << ": " << p.name;
    }
  }
  const std::string log = read_file(dir.path + "/tqd.log");
  for (const char* field : {"base_dir_md '/proc/self' lies on a kernel file system", "journal_dev '/dev/null' is not",
                            "pool 0 data_pool path '/proc/self/status' lies on", "pool 0 base_dir of 4096 bytes"})
    EXPECT_NE(log.find(field), std::string::npos) << field;
  ASSERT_TRUE(daemon_alive());
}

// The methods whose reply has no code field report every refusal alike: the
// code as the reply's text and an ERROR line that names the method.
TEST_F(EngineFixture, RefusalsOfMethodsWithoutACodeFieldAreReportedAlike) {
  struct Case {
    const char* method;
    std::function<outcome(EngineFixture&)> run;
  };
  const Case cases[] = {
      {"NodeDown", ECALL(NodeDown, NodeRequest, Empty, req.set_node(3000), text_code(rep))},
      {"NodeRemove", ECALL(NodeRemove, NodeRequest, Empty, req.set_node(70000), text_code(rep))},
      {"NodeAdd", ECALL(NodeAdd, NodeRequestWithConfig, Empty, req.set_node_id(3000), text_code(rep))},
      {"NodeUp", ECALL(NodeUp, NodeRequestWithConfig, Empty, req.set_node_id(2), text_code(rep))},
      {"NodeStorageDown", ECALL(NodeStorageDown, NodeRequestWithConfig, Empty,
           { req.set_node_id(2); req.mutable_node()->set_addr("tcp://1"); }, text_code(rep))},
      {"BlockStateChange", ECALL(BlockStateChange, BlockStateChangeRequest, Empty,
           req.set_update_type(static_cast<common::BlockUpdateType>(99)), text_code(rep))},
      {"BlockStateChange", ECALL(BlockStateChange, BlockStateChangeRequest, Empty,
           req.mutable_block_state()->set_num_repl_sets(4), text_code(rep))},
      {"ClusterStatsUpdate", ECALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty,
           { req.set_n(3); req.add_node_load(); }, text_code(rep))},
      {"ClusterStatsUpdate", ECALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty,
           { req.set_n(3000); for (int i = 0; i < 3000; ++i) req.add_node_load(); }, text_code(rep))},
      {"BlockStateClone", ECALL(BlockStateClone, BlockStateCloneRequest, Empty,
           { req.mutable_block_state()->set_mounted_on(1); req.set_mount_path("/mnt/../etc"); }, text_code(rep))},
  };
  const std::string log_path = dir.path + "/tqd.log";
  for (const auto& c : cases) {
    const size_t logged_before = read_file(log_path).size();
    outcome o = c.run(*this);
    EXPECT_EQ(o.code, einval) << c.method;
    EXPECT_EQ(o.tag, 777u) << c.method;
    // The daemon writes its line before it replies.
    const std::string added = read_file(log_path).substr(logged_before);
    const std::regex line(std::string("level=ERROR msg=\"") + c.method + ": [^\"]*refused[^\"]*: -22\"");
    EXPECT_TRUE(std::regex_search(added, line)) << c.method << " logged:\n" << added;
  }
  ASSERT_TRUE(daemon_alive());
}

// Extents through an attached shared segment, handled in order: each
// completes exactly once through the callback with its own request id (the
// data path is not part of this program yet, so a taken one with -95), a
// refused one at once with -22, and the reply is 0 whatever the list held,
// so that no taken extent is left without its completion.
TEST_F(EngineFixture, ExtentIoThroughTheSharedSegment) {
  constexpr size_t len = 1 << 20;
  const int id = shmget(IPC_PRIVATE, len, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  struct remove_segment {
    int id;
    ~remove_segment() { shmctl(id, IPC_RMID, nullptr); }
  } remove{id};

  common::ShmOpRequest attach;
  attach.set_op_type(common::SHM_ATTACH);
  attach.set_shm_id(static_cast<uint64_t>(id));
  attach.set_shm_len(len);
  attach.set_tag(9);
  common::ShmOpResponse attached;
  ASSERT_TRUE(call(&service::GoCpp::Stub::ShmOpProcess, attach, attached).ok());
  ASSERT_EQ(attached.status(), 0);
  const uint64_t base = attached.shm_addr();
  ASSERT_NE(base, 0u);

  auto extents = [&](common::ExtentOpType op, std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> list) {
    common::ExtentRWRequest req;
    req.set_volume(5);
    req.set_op_type(op);
    req.set_tag(10);
    for (auto [buf, length, offset, id] : list) {
      auto* e = req.add_extents();
      e->set_bufoffset(buf);
      e->set_length(length);
      e->set_offset(offset);
      e->set_requestid(id);
    }
    common::GenericInt rep;
    EXPECT_TRUE(call(&service::GoCpp::Stub::ExtentReadWrite, req, rep).ok());
    EXPECT_EQ(rep.tag(), 10u);
    return rep.num();
  };
  EXPECT_EQ(extents(common::WRITE, {{base, 8192, 4096, 101}, {base + 8192, 100, 8192, 102}}), 0);
  EXPECT_EQ(extents(common::READ, {{base + 4096, len - 4097, 0, 103}}), 0) << "ends one byte before the end";
  EXPECT_EQ(extents(common::READ, {{base, len, 0, 104}}), 0) << "ends exactly at the segment's end";
  EXPECT_EQ(extents(common::READ, {{base + len - 1, UINT64_MAX, 0, 105}}), 0) << "wraps around";
  EXPECT_EQ(extents(common::FSYNC, {{0, 0, 4096, 106}, {0, 0, 512, 107}}), 0);
  // A valid extent with a bad one behind it: both complete, each with its own code.
  EXPECT_EQ(extents(common::READ, {{base, 4096, 0, 108}, {base, len, 0, 109}, {base + 4096, 4096, 4096, 110}}), 0);
  // A flush names no range: its length is not checked.
  EXPECT_EQ(extents(common::FSYNC, {{0, UINT64_MAX, 0, 111}}), 0);
  // A volume offset whose end passes 2^63 is refused.
  EXPECT_EQ(extents(common::WRITE, {{base, 4096, uint64_t(INT64_MAX) - 4095, 112}}), 0);

  common::ShmOpRequest detach;
  detach.set_op_type(common::SHM_DETACH);
  detach.set_shm_addr(base);
  common::ShmOpResponse detached;
  ASSERT_TRUE(call(&service::GoCpp::Stub::ShmOpProcess, detach, detached).ok());
  EXPECT_EQ(detached.status(), 0);
  // Extents sent after the detach never reach the unmapped range.
  EXPECT_EQ(extents(common::WRITE, {{base, 4096, 0, 113}}), 0);

  std::map<uint64_t, int32_t> done;
  for (const auto& cb : callbacks_after_start(13)) {
    ASSERT_EQ(cb.method, "BlockStateOpComplete");
    auto* r = static_cast<common::BlockStateOpCompleteRequest*>(cb.request.get());
    EXPECT_TRUE(done.emplace(r->op_id(), r->status()).second) << "completed twice: " << r->op_id();
  }
  // Volume 5 has no coordinator device on this node: every well-formed
  // extent reaches the coordinator and is refused there with -19, as the
  // kernel driver answers for a volume not served here.
  constexpr int32_t not_here = -19;
  EXPECT_EQ(done, (std::map<uint64_t, int32_t>{{101, not_here}, {102, not_here}, {103, not_here}, {104, einval},
                                               {105, einval}, {106, not_here}, {107, einval}, {108, not_here},
                                               {109, einval}, {110, not_here}, {111, not_here}, {112, einval},
                                               {113, einval}}));
  EXPECT_TRUE(daemon_alive());
}

// After its start the daemon ignores SIGQUIT and answers SIGUSR1 with a
// stack dump on standard error; either way it goes on serving.
TEST_F(EngineFixture, SignalsAfterTheStartLeaveTheDaemonServing) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer holds an asynchronous signal until the receiving
  // thread runs instrumented code again, which a thread parked in the RPC
  // library may never do within the test's time.
  GTEST_SKIP() << "signal delivery is deferred under the thread sanitizer";
#endif
  const std::string log = dir.path + "/tqd.log";
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(wait_for_text(log, "tqd(", 20s)) << "no stack dump";
  ASSERT_EQ(kill(pid, SIGQUIT), 0);
  for (int i = 0; i < 2; ++i) {
    common::NodeStat req, rep;
    req.set_tag(60 + i);
    ASSERT_TRUE(call(&service::GoCpp::Stub::NodeStatGet, req, rep).ok());
    EXPECT_EQ(rep.tag(), 60u + i);
  }
  EXPECT_TRUE(daemon_alive());
}

}  // namespace
