#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/block_api.h"
#include "control/engine/repl_context.h"

namespace {

struct counting_cluster : ClusterInterface {
  std::atomic<int> shutdowns{0};
  void node_down_notify(net::node_id, tq::NodeDownNotificationType) override {}
  void block_state_notify(cdb::block_state*, cdb::token) override {}
  void block_ready() override {}
  void raise_alert(tq::AlertType, void*) override {}
  void clear_alert(tq::AlertType, void*) override {}
  void block_state_op_complete(cdb::op_id, tq::Status) override {}
  void block_state_clone_complete(cdb::op_id, tq::Status, const std::vector<net::node_id16>&) override {}
  void shutdown() override { ++shutdowns; }
};

// A messenger with `peers` peers, peer i having sent i bytes.
struct peers_part : repl::EnginePart {
  size_t peers;
  explicit peers_part(size_t n) : peers(n) {}
  std::vector<net_stat> get_net_stats() const override {
    std::vector<net_stat> v(peers);
    for (size_t i = 0; i < peers; ++i) v[i].bytes_sent = i;
    return v;
  }
};

struct StatsFixture : ::testing::Test {
  std::shared_ptr<counting_cluster> cluster = std::make_shared<counting_cluster>();
  std::unique_ptr<repl::Context> context(std::shared_ptr<repl::EnginePart> messenger) {
    repl::engine_parts parts;
    parts.messenger = std::move(messenger);
    return std::make_unique<repl::Context>(net::node_id(1), runtime_config{}, cdb::ClusterState{},
                                           config::Storage{}, cluster, std::move(parts));
  }
};

// The control plane's loads land in the table, this node's own pending I/O
// stays what this node counts.
TEST_F(StatsFixture, LoadUpdateAndStorageLoad) {
  auto ctx = context(nullptr);
  std::vector<node_load> loads(3);
  loads[0].st_.pending_io_ = 7;
  loads[1].st_.pending_io_ = 99;  // this node's entry: kept
  cluster_stats_update(*ctx, loads.data(), 3);
  ctx->cluster_stats().op_started(4096);
  storage_load load(55);
  EXPECT_EQ(storage_load_get(*ctx, &load), 0);
  EXPECT_EQ(load.pending_io_.load(), 4096u) << "pending I/O is counted in bytes, the update keeps it";
}

// Each RPC thread reads its own result arrays: a call on another thread
// does not replace what this one is converting.
TEST_F(StatsFixture, NodeStatsArePerCallingThread) {
  auto ctx = context(std::make_shared<peers_part>(3));
  node_stat mine;
  node_stats_get(*ctx, &mine);
  ASSERT_EQ(mine.num_nodes, 3u);
  ASSERT_NE(mine.net_stats, nullptr);
  EXPECT_EQ(mine.num_vols, 0u);
  auto other_ctx = context(std::make_shared<peers_part>(200));
  std::thread([&] {
    node_stat theirs;
    node_stats_get(*other_ctx, &theirs);
    EXPECT_EQ(theirs.num_nodes, 200u);
  }).join();
  EXPECT_EQ(mine.net_stats[2].bytes_sent, 2u);

  auto no_messenger = context(nullptr);
  node_stat none;
  node_stats_get(*no_messenger, &none);
  EXPECT_EQ(none.num_nodes, 0u);
}

TEST_F(StatsFixture, UninitTellsTheCallbackInterface) {
  auto ctx = context(nullptr);
  block_uninit(*ctx);
  EXPECT_EQ(cluster->shutdowns.load(), 1);
  ctx.reset();  // the stop sequence tells it again; a second notice is harmless
  EXPECT_EQ(cluster->shutdowns.load(), 2);
}

}  // namespace
