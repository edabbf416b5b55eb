#include "control/engine/io_driver.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "control/block_api.h"
#include "control/engine/repl_context.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/transport_double.h"

namespace {

using T = grpc::rdwr_req::io_type;

// Completions as the control plane would receive them.
struct recording_cluster : ClusterInterface {
  std::mutex m;
  std::vector<std::pair<cdb::op_id, int>> done;
  void node_down_notify(net::node_id, tq::NodeDownNotificationType) override {}
  void block_state_notify(cdb::block_state*, cdb::token) override {}
  void block_ready() override {}
  void raise_alert(tq::AlertType, void*) override {}
  void clear_alert(tq::AlertType, void*) override {}
  void block_state_op_complete(cdb::op_id id, tq::Status status) override {
    std::lock_guard<std::mutex> l(m);
    done.emplace_back(id, status.value());
  }
  void block_state_clone_complete(cdb::op_id, tq::Status, const std::vector<net::node_id16>&) override {}
  void shutdown() override {}
};

// Stands in for the coordinator: keeps what it accepted and, on finish(),
// serves it against the buffers and completes it through the cluster.
struct recording_path : grpc::ExtentPath {
  std::shared_ptr<ClusterInterface> cluster;
  tq::Status answer = tq::Status::ok;
  std::vector<std::pair<dm::dev_id, grpc::rdwr_req>> taken;
  tq::Status submit(dm::dev_id volume, const grpc::rdwr_req& req) override {
    if (!answer.is_ok()) return answer;
    taken.emplace_back(volume, req);
    return tq::Status::ok;
  }
  void finish(char fill) {
    for (auto& [v, r] : taken) {
      if (r.type == T::read) std::memset(r.buf, fill, r.size.to_ulong());
      cluster->block_state_op_complete(r.req_id, tq::Status::ok);
    }
    taken.clear();
  }
};

// A System V segment attached for the test's life.
struct segment {
  static constexpr size_t len = 1 << 20;
  int id = shmget(IPC_PRIVATE, len, IPC_CREAT | 0600);
  char* base = static_cast<char*>(id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1));
  ~segment() {
    if (base != reinterpret_cast<char*>(-1)) shmdt(base);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
};

struct IoDriverFixture : ::testing::Test {
  segment seg;
  std::shared_ptr<recording_cluster> cluster = std::make_shared<recording_cluster>();
  std::shared_ptr<recording_path> path = std::make_shared<recording_path>();
  void SetUp() override {
    ASSERT_GE(seg.id, 0);
    ASSERT_NE(seg.base, reinterpret_cast<char*>(-1));
    path->cluster = cluster;
  }
  std::unique_ptr<repl::Context> context(std::shared_ptr<grpc::ExtentPath> p) {
    repl::engine_parts parts;
    parts.extent_path = std::move(p);
    return std::make_unique<repl::Context>(1, runtime_config{}, cdb::ClusterState{}, config::Storage{}, cluster,
                                           std::move(parts));
  }
};

// Write, read and flush each complete once, later, with their own id; read
// data lands in the segment and written data is taken from it.
TEST_F(IoDriverFixture, ExtentsCompleteThroughTheCallbackWithTheirIds) {
  auto ctx = context(path);
  std::memset(seg.base, 'w', 8192);
  block_io(*ctx, 5, grpc::rdwr_req::write_request(seg.base, io::len(8192), io::off(4096), 11));
  block_io(*ctx, 5, grpc::rdwr_req::read_request(seg.base + 8192, io::len(4096), io::off(0), 12));
  block_io(*ctx, 5, grpc::rdwr_req::flush_request(13));
  EXPECT_TRUE(cluster->done.empty()) << "queued work completes later, not inside the call";
  ASSERT_EQ(path->taken.size(), 3u);
  EXPECT_EQ(path->taken[0].first, 5u);
  EXPECT_EQ(path->taken[0].second.buf, seg.base);
  EXPECT_EQ(path->taken[0].second.type, T::write);
  EXPECT_EQ(path->taken[1].second.type, T::read);
  EXPECT_EQ(path->taken[2].second.type, T::flush);
  path->finish('r');
  EXPECT_EQ(seg.base[8192], 'r');
  EXPECT_EQ(seg.base[8191], 'w') << "a read must not write past its own buffer";
  EXPECT_EQ(seg.base[12288], 0);
  const std::vector<std::pair<cdb::op_id, int>> want{{11, 0}, {12, 0}, {13, 0}};
  EXPECT_EQ(cluster->done, want);
}

// Refusals complete the extent at once, exactly once, and never reach the
// data path.
TEST_F(IoDriverFixture, RefusedExtentsCompleteAtOnce) {
  const struct {
    const char* name;
    grpc::rdwr_req req;
    tq::Status path_answer;
    int status;  // 0: accepted by the data path
  } cases[] = {
      {"flush at 512", {T::flush, nullptr, io::len(0), io::off(512), 21}, tq::Status::ok, -22},
      {"flush aligned", {T::flush, nullptr, io::len(0), io::off(8192), 22}, tq::Status::ok, 0},
      {"read at 1", {T::read, nullptr, io::len(4096), io::off(1), 23}, tq::Status::ok, -22},
      {"write of 100 bytes", {T::write, nullptr, io::len(100), io::off(4096), 24}, tq::Status::ok, 0},
      {"not mounted here", {T::read, nullptr, io::len(4096), io::off(0), 25}, tq::Status::no_device, -19},
      {"read-only volume", {T::flush, nullptr, io::len(0), io::off(0), 26}, tq::Status::read_only_fs, -30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster->done.clear();
    path->taken.clear();
    path->answer = c.path_answer;
    grpc::rdwr_req r = c.req;
    if (r.type != T::flush) r.buf = seg.base;
    auto ctx = context(path);
    block_io(*ctx, 7, r);
    if (c.status == 0) {
      EXPECT_TRUE(cluster->done.empty());
      EXPECT_EQ(path->taken.size(), 1u);
    } else {
      EXPECT_TRUE(path->taken.empty());
      const std::vector<std::pair<cdb::op_id, int>> want{{c.req.req_id, c.status}};
      EXPECT_EQ(cluster->done, want);
    }
  }
}

// Without a data path every extent is still answered, with not_supported;
// a misaligned one keeps its own error.
TEST_F(IoDriverFixture, NoDataPathAnswersEveryExtent) {
  auto ctx = context(nullptr);
  block_io(*ctx, 1, grpc::rdwr_req::write_request(seg.base, io::len(4096), io::off(0), 31));
  block_io(*ctx, 1, grpc::rdwr_req::read_request(seg.base, io::len(4096), io::off(4096), 32));
  block_io(*ctx, 1, grpc::rdwr_req::flush_request(33));
  block_io(*ctx, 1, {T::flush, nullptr, io::len(0), io::off(512), 34});
  const std::vector<std::pair<cdb::op_id, int>> want{{31, -95}, {32, -95}, {33, -95}, {34, -22}};
  EXPECT_EQ(cluster->done, want);
}

}  // namespace

namespace {

// Through the real coordinator of the node: a volume attached here passes
// each extent through the request scheduler to a worker, which completes it
// once; a malformed extent is refused by the coordinator and completed once
// by the driver.
TEST_F(IoDriverFixture, ExtentsThroughTheCoordinatorCompleteOnce) {
  sm::testing::ensure_engine();
  sm::testing::drain();
  sm::testing::worker_pool workers(2);
  auto transport = std::make_shared<coordinator_testing::transport_double>(1);
  cdb::ClusterState state;
  cdb::block_state v = coordinator_testing::volume({coordinator_testing::record({1}, {1})}, false, 3, net::node_id(1));
  v.dev_id = 5;
  state.devices.push_back(v);
  auto ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster, default_runtime_config(), state);
  ASSERT_TRUE(ds->node_state_change(repl::NodeEvent(4, net::node_id(1), NodeState::up, "", {}, dm::sw_version::current(), {}))
                  .is_ok());
  ASSERT_TRUE(ds->get_device(5));
  auto ctx = context(ds);
  auto done_of = [&](cdb::op_id id) {
    std::lock_guard<std::mutex> l(cluster->m);
    std::vector<int> v;
    for (auto& [op, s] : cluster->done)
      if (op == id) v.push_back(s);
    return v;
  };
  const struct {
    const char* name;
    grpc::rdwr_req req;
    int status;
  } cases[] = {
      // Reads, writes and flushes run as requests; this data store never went
      // live, so its set has no view to send on and each ends -5.
      {"read", grpc::rdwr_req::read_request(seg.base, io::len(4096), io::off(0), 41), -5},
      {"write", grpc::rdwr_req::write_request(seg.base, io::len(8192), io::off(4096), 42), -5},
      {"flush", grpc::rdwr_req::flush_request(43), -5},
      {"unknown type", {static_cast<T>(5), seg.base, io::len(4096), io::off(0), 44}, -22},
      {"offset and size past 2^64",
       grpc::rdwr_req::read_request(seg.base, io::len(8192), io::off(~uint64_t(0) - 4095), 45), -22},
      {"volume without a device here", grpc::rdwr_req::read_request(seg.base, io::len(4096), io::off(0), 46), -19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    block_io(*ctx, c.req.req_id == 46 ? 6 : 5, c.req);
    EXPECT_TRUE(sm::testing::wait_until([&] { return !done_of(c.req.req_id).empty(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& c : cases) EXPECT_EQ(done_of(c.req.req_id), std::vector<int>{c.status}) << c.name;
  ctx.reset();
  std::atomic<bool> stopping{true};
  std::thread scans([&] {  // the engine's scan, which the data store's stop waits on
    while (stopping) {
      StateMachine::engine_.watchdog_run();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ds->shutdown();
  stopping = false;
  scans.join();
  // The scanning thread's and the ended workers' own lists may still hold
  // what the last scans deferred: further scans run and free them.
  sm::testing::settle(2);
}

}  // namespace
