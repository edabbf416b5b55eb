// The block API functions the target datastore answers, through a running
// engine whose target part is a test datastore wrapped by its journal.
#include <gtest/gtest.h>

#include "control/block_api.h"
#include "control/engine/engine_journal.h"
#include "control/monitor_test_util.h"
#include "control/system_monitor.h"
#include "target/target_test_util.h"

namespace {

std::shared_ptr<target_testing::datastore> made;

repl::engine_parts target_parts(net::node_id id, const runtime_config& conf, const cdb::ClusterState& state,
                                const config::Storage& storage, const std::shared_ptr<ClusterInterface>& cluster) {
  repl::engine_parts p;
  made = std::make_shared<target_testing::datastore>(
      cluster, nullptr, std::make_shared<target_testing::transport>(id), conf, state, storage,
      repl::target::DoneBatchers{std::make_shared<target_testing::batcher>(), std::make_shared<target_testing::batcher>()},
      std::make_shared<target_testing::repl_add_store>());
  p.target_ds = std::make_shared<repl::JournalPart>("target datastore", made);
  return p;
}

// Bytes used are the device's allocated 512-byte blocks; a volume with no
// device here is -2, and a failing usage passes its code on and leaves the
// count alone.
TEST(BlockTarget, BytesUsedComeFromTheDevicesUsage) {
  target_testing::rcu_registration rcu;
  tq::testing::temp_dir dir;
  SystemMonitor::instance()->init(dir.path);
  runtime_config options;
  options.num_threads = 2;
  options.shm_data_size = 2 << 20;
  options.shm_log_size = 1 << 20;
  repl::set_engine_parts_factory(&target_parts);
  auto [status, ctx] = block_init(net::node_id(target_testing::me), options, target_testing::cluster_state(),
                                  config::Storage{}, dir.path + "/pool", 0,
                                  std::make_shared<engine_testing::RecordingCluster>());
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(made);
  struct row {
    const char* name;
    dm::dev_id volume;
    tq::Status usage;
    uint64_t blocks;
    int64_t want;
    uint64_t want_bytes;
  } rows[] = {
      {"eight blocks", target_testing::vol, tq::Status::ok, 8, 0, 4096},
      {"none yet", target_testing::vol, tq::Status::ok, 0, 0, 0},
      {"no device here", 99, tq::Status::ok, 8, -2, 7},
      {"usage fails", target_testing::vol, tq::Status::io_error, 8, -5, 7},
  };
  for (const row& r : rows) {
    made->usage_answer = {r.usage, repl::target::device_stat{r.blocks}};
    uint64_t bytes = 7;
    EXPECT_EQ(block_bytes_used(*ctx, r.volume, &bytes), r.want) << r.name;
    EXPECT_EQ(bytes, r.want_bytes) << r.name;
  }
  made->unload_devices();
  ctx.reset();
  made.reset();
  repl::set_engine_parts_factory(nullptr);
}

}  // namespace
