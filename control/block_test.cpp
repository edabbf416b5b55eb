#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/block_api.h"
#include "control/monitor_test_util.h"
#include "control/engine/notify.h"
#include "control/engine/repl_context.h"
#include "control/system_monitor.h"
#include "coordinator/shm_pool.h"
#include "runtime/sm.h"
#include "runtime/timer.h"
#include "target/repl_add_target_request_base.h"

namespace {

// Everything the engine parts and the callback interface are told, in order.
struct journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};
journal events;

struct recording_part : repl::EnginePart {
  std::string name;
  tq::Status init_result;
  recording_part(std::string n, tq::Status r = tq::Status::ok) : name(std::move(n)), init_result(r) {}
  tq::Status init(const cdb::ClusterState&) override {
    events.add(name + ":init");
    return init_result;
  }
  void shutdown() override { events.add(name + ":shutdown"); }
  tq::Status node_state_change(const repl::NodeEvent& e) override {
    events.add(name + ":node " + std::to_string(e.node_.val_) + " state " +
               std::to_string(static_cast<int>(e.state_)) + " " + e.addr_);
    return tq::Status::ok;
  }
  void version_change(cdb::version v) override { events.add(name + ":version " + std::to_string(v)); }
  void block_state_change(cdb::version v, BlockUpdateType t, const cdb::block_state& b, cdb::op_id op, cdb::token,
                          block_update_flags f) override {
    events.add(name + ":block " + std::to_string(v) + " type " + std::to_string(static_cast<int>(t)) + " dev " +
               std::to_string(b.dev_id) + " op " + std::to_string(op) + " flags " + std::to_string(f.test(block_update_flag::detach_force)));
  }
  void version_change_notify(dm::dev_id d, cdb::version v) override {
    events.add(name + ":dev " + std::to_string(d) + " version " + std::to_string(v));
  }
  void domain_state_change(const repl::DomainEvent& e) override { events.add(name + ":domain " + e.domain.id); }
  void runtime_config_change(const runtime_config& o) override {
    events.add(name + ":options threads " + std::to_string(o.num_threads));
  }
};

struct recording_cluster : ClusterInterface {
  void node_down_notify(net::node_id, tq::NodeDownNotificationType) override {}
  void block_state_notify(cdb::block_state*, cdb::token) override {}
  void block_ready() override { events.add("cluster:block_ready"); }
  void raise_alert(tq::AlertType, void*) override {}
  void clear_alert(tq::AlertType, void*) override {}
  void block_state_op_complete(cdb::op_id, tq::Status) override {}
  void block_state_clone_complete(cdb::op_id, tq::Status, const std::vector<net::node_id16>&) override {}
  void shutdown() override { events.add("cluster:shutdown"); }
};

// Opens the control device the way the driver channel does: a path that is
// not there fails with the system's error.
struct recording_device_manager : repl::DeviceManagerPart {
  bool require_device;
  explicit recording_device_manager(bool require) : require_device(require) {}
  tq::Status init(const std::string& name, const runtime_config&) override {
    events.add("devices:init " + name);
    if (require_device && access(name.c_str(), R_OK | W_OK) != 0) return tq::Status(-errno);
    return tq::Status::ok;
  }
  void shutdown() override { events.add("devices:shutdown"); }
};

// What the next context is built with.
tq::Status messenger_init = tq::Status::ok;
tq::Status target_init = tq::Status::ok;
bool with_device_manager = false;
bool require_control_device = false;
repl::engine_parts recording_parts(net::node_id, const runtime_config&, const cdb::ClusterState&,
                                   const config::Storage&, const std::shared_ptr<ClusterInterface>&) {
  repl::engine_parts p;
  p.messenger = std::make_shared<recording_part>("messenger", messenger_init);
  p.coordinator_ds = std::make_shared<recording_part>("coordinator");
  p.target_ds = std::make_shared<recording_part>("target", target_init);
  if (with_device_manager) p.device_manager = std::make_unique<recording_device_manager>(require_control_device);
  return p;
}

cdb::block_state volume(dm::dev_id id, net::node_id mounted_on, bool no_device) {
  cdb::block_state b;
  b.dev_id = id;
  b.version = 1;
  b.mounted_on = mounted_on;
  b.no_device = no_device;
  return b;
}

struct BlockInitFixture : ::testing::Test {
  tq::testing::temp_dir dir;
  runtime_config options;
  cdb::ClusterState state;
  config::Storage storage;
  void SetUp() override {
    SystemMonitor::instance()->init(dir.path);
    options.num_threads = 2;
    // A small pool in the test's folder (the default one is 281 MB).
    options.shm_data_size = 2 << 20;
    options.shm_log_size = 1 << 20;
    state.version = 7;
    state.nodes.resize(3);
    messenger_init = tq::Status::ok;
    target_init = tq::Status::ok;
    with_device_manager = false;
    require_control_device = false;
    repl::set_engine_parts_factory(&recording_parts);
    events.take();
  }
  void TearDown() override { repl::set_engine_parts_factory(nullptr); }
  std::pair<int32_t, context_ptr> start(uint32_t context_id = 0) {
    return block_init(net::node_id(1), options, state, storage, dir.path + "/pool", context_id,
                      std::make_shared<recording_cluster>());
  }
};

const std::vector<std::string> shutdown_sequence = {"messenger:shutdown", "coordinator:shutdown", "target:shutdown",
                                                    "cluster:shutdown"};

TEST_F(BlockInitFixture, StartAnnouncesReadyAndASecondStartIsRefusedWithoutTouchingTheFirst) {
  auto [status, ctx] = start();
  ASSERT_EQ(status, 0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"target:init", "messenger:init", "cluster:block_ready"}));

  auto [again, none] = start();
  EXPECT_EQ(again, tq::Status::busy);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(events.take().empty()) << "the running engine was touched or a second one announced";

  // The running engine still serves events.
  repl::Notifier(*ctx).notify_version(4, 9);
  EXPECT_EQ(events.take().size(), 3u);

  ctx.reset();
  EXPECT_EQ(events.take(), shutdown_sequence);
  // With the engine gone a start is allowed again.
  auto [third, ctx3] = start();
  EXPECT_EQ(third, 0);
  EXPECT_NE(ctx3, nullptr);
}

TEST_F(BlockInitFixture, FailedStepLeavesNoEngineAndReturnsItsCode) {
  struct row {
    const char* name;
    tq::Status messenger, target;
    int32_t expect;
    std::vector<std::string> seen;
  };
  const std::vector<row> rows = {
      {"target datastore", tq::Status::ok, tq::Status::io_error, -5,
       {"target:init", "messenger:shutdown", "coordinator:shutdown", "target:shutdown", "cluster:shutdown"}},
      {"messenger", tq::Status::no_device, tq::Status::ok, -19,
       {"target:init", "messenger:init", "messenger:shutdown", "coordinator:shutdown", "target:shutdown",
        "cluster:shutdown"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    messenger_init = r.messenger;
    target_init = r.target;
    auto [status, ctx] = start();
    EXPECT_EQ(status, r.expect);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(events.take(), r.seen) << "no block_ready, whole stop sequence";
  }
  // A failed start does not block the next one.
  messenger_init = target_init = tq::Status::ok;
  auto [status, ctx] = start();
  EXPECT_EQ(status, 0);
}

TEST_F(BlockInitFixture, LocallyAttachedVolumeLimit) {
  struct row {
    const char* name;
    int on_self, self_no_device, on_other;
    int32_t expect;
  };
  const std::vector<row> rows = {
      {"512 attached start", 512, 0, 0, 0},
      {"513 attached refused", 513, 0, 0, -7},
      {"no-device volumes do not count", 512, 5, 0, 0},
      {"other nodes' volumes do not count", 512, 0, 5, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    state.devices.clear();
    dm::dev_id id = 1;
    for (int i = 0; i < r.on_self; ++i) state.devices.push_back(volume(id++, net::node_id(1), false));
    for (int i = 0; i < r.self_no_device; ++i) state.devices.push_back(volume(id++, net::node_id(1), true));
    for (int i = 0; i < r.on_other; ++i) state.devices.push_back(volume(id++, net::node_id(2), false));
    ::testing::internal::CaptureStderr();
    auto [status, ctx] = start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, r.expect);
    EXPECT_NE(log.find("Number of locally attached volumes: " + std::to_string(r.on_self)), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to start ve-zirevoz: Only 512 can be attached locally, found 513") != std::string::npos,
              r.expect != 0)
        << log;
    EXPECT_EQ(ctx != nullptr, r.expect == 0);
    std::vector<std::string> seen = events.take();
    bool ready = std::find(seen.begin(), seen.end(), "cluster:block_ready") != seen.end();
    EXPECT_EQ(ready, r.expect == 0);
  }
}

TEST_F(BlockInitFixture, BadIdentityOrDriverContextStartsNothing) {
  {
    auto [status, ctx] = block_init(net::node_id(3), options, state, storage, dir.path + "/pool", 0,
                                    std::make_shared<recording_cluster>());
    EXPECT_EQ(status, tq::Status::invalid_value);
    EXPECT_EQ(ctx, nullptr);
  }
  {
    auto [status, ctx] = start(11);
    EXPECT_EQ(status, tq::Status::invalid_value);
    EXPECT_EQ(ctx, nullptr);
  }
  for (const std::string& l : events.take()) EXPECT_NE(l, "cluster:block_ready");
  auto [status, ctx] = start(10);
  EXPECT_EQ(status, 0) << "refusals must release the engine claim";
}

// The write-log pool opens before the engine is built: a name that could
// reach any file, or a pool that cannot open, answers with its code and
// leaves no engine; a later start with a sound name goes ahead and keeps the
// pool it opened across engine restarts.
TEST_F(BlockInitFixture, PoolFailureStartsNothing) {
  shm::buf_pool::instance_.clear_and_unmap();
  const std::string link = dir.path + "/link";
  ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
  for (const std::string& name : {std::string("a/b"), std::string(dir.path + "/../x"), link}) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    auto [status, ctx] =
        block_init(net::node_id(1), options, state, storage, name, 0, std::make_shared<recording_cluster>());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, tq::Status::invalid_value);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.find("block_init: shared memory " + name + " failed to open: -22"), std::string::npos) << log;
    EXPECT_EQ(events.take(), std::vector<std::string>{});
  }
  {
    auto [status, ctx] = start();
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(shm::buf_pool::instance_.scan_done()) << "a new pool is usable at once";
  }
  // The engine is gone; its pool stays mapped for the next one.
  char* data = shm::buf_pool::instance_.data_area();
  auto [status, ctx] = start();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(shm::buf_pool::instance_.data_area(), data);
  ctx.reset();
  shm::buf_pool::instance_.clear_and_unmap();
}

TEST_F(BlockInitFixture, StartedRuntimeIgnoresSigquit) {
  auto [status, ctx] = start();
  ASSERT_EQ(status, 0);
  // Without the installed handler this would end the test process.
  ASSERT_EQ(raise(SIGQUIT), 0);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_handler, SIG_IGN);
}

TEST(ControlDeviceName, ByDriverContext) {
  EXPECT_EQ(repl::control_device_name(0), "/dev/tqd/tqd-control");
  EXPECT_EQ(repl::control_device_name(3), "/dev/tqd/tqd-control-3");
  EXPECT_EQ(repl::control_device_name(10), "/dev/tqd/tqd-control-10");
  EXPECT_EQ(repl::control_device_name(11), "");
  EXPECT_EQ(repl::control_device_name(0xFFFFFFFFu), "");
}

// The driver's control device is opened after both datastores and the
// messenger started; when it is missing the start fails with the system's
// code, the whole engine (device manager first) is stopped again and no
// ready callback goes out. A running engine is not touched by such a start.
TEST_F(BlockInitFixture, MissingControlDeviceFailsTheStartCleanly) {
  ASSERT_NE(access("/dev/tqd/tqd-control-7", F_OK), 0) << "this test needs the control device to be absent";
  with_device_manager = true;
  require_control_device = true;
  auto [status, ctx] = start(7);
  EXPECT_EQ(status, -ENOENT);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{"target:init", "messenger:init", "devices:init /dev/tqd/tqd-control-7",
                                      "devices:shutdown", "messenger:shutdown", "coordinator:shutdown",
                                      "target:shutdown", "cluster:shutdown"}));

  // A device that opens: the engine runs and is announced last.
  require_control_device = false;
  auto [ok, running] = start(0);
  ASSERT_EQ(ok, 0);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"target:init", "messenger:init",
                                                     "devices:init /dev/tqd/tqd-control", "cluster:block_ready"}));
  // A second start, even one that would fail, leaves the running engine be.
  require_control_device = true;
  auto [again, none] = start(7);
  EXPECT_EQ(again, tq::Status::busy);
  EXPECT_TRUE(events.take().empty());
  running.reset();
  EXPECT_EQ(events.take(), (std::vector<std::string>{"devices:shutdown", "messenger:shutdown", "coordinator:shutdown",
                                                     "target:shutdown", "cluster:shutdown"}));
}

// Every start applies the replica-add limit of its options.
TEST_F(BlockInitFixture, StartSetsTheReplicaAddLimit) {
  for (uint64_t limit : {17u, 2u}) {
    options.repl_add_outstanding = limit;
    auto [status, ctx] = start();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReplAddTargetRequestBase::max_outstanding_.load(), limit);
  }
}

// A start refused for its volume count has started the runtime all the
// same (worker pool, timer thread, state machines, system monitor): the
// control plane may start again at once. Checked in a fresh process, where
// no earlier test has started the runtime.
TEST_F(BlockInitFixture, RefusedStartLeavesTheRuntimeRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto refused_start = [&] {
    auto threads = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                           std::filesystem::directory_iterator());
    };
    if (StateMachine::init_done() || tq::timer_list::instance.initialized()) _exit(3);
    const auto before = threads();
    for (dm::dev_id id = 1; id <= 513; ++id) state.devices.push_back(volume(id, net::node_id(1), false));
    auto [status, ctx] = start();
    if (status != -7 || ctx) _exit(4);
    if (!StateMachine::init_done() || !tq::timer_list::instance.initialized()) _exit(5);
    // The workers (2 here), the timer thread and the monitor's recorder.
    if (threads() < before + options.num_threads + 2) _exit(6);
    _exit(0);
  };
  EXPECT_EXIT(refused_start(), ::testing::ExitedWithCode(0), "");
}

// A part that cannot be built (its constructor throws) fails the start with
// no_mem: the parts built before it are freed, the callback interface is
// told that no engine will use it, nothing is announced, and a later start
// is not blocked.
TEST_F(BlockInitFixture, PartThatCannotBeBuiltFailsTheStart) {
  repl::set_engine_parts_factory([](net::node_id, const runtime_config&, const cdb::ClusterState&,
                                    const config::Storage&, const std::shared_ptr<ClusterInterface>&) {
    repl::engine_parts p;
    p.messenger = std::make_shared<recording_part>("messenger");
    throw std::runtime_error("no room for the coordinator");
    return p;
  });
  auto [status, ctx] = start();
  EXPECT_EQ(status, -12);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"cluster:shutdown"}));
  repl::set_engine_parts_factory(&recording_parts);
  auto [again, running] = start();
  EXPECT_EQ(again, 0);
}

}  // namespace
