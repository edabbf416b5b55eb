// Test fixture of the write-log datastore on btrfs: a node (id 1) with
// pool 1 (up) and pool 2 (down) under a directory of a btrfs loop file
// system, holding volume 42 (1 GiB, attached to node 5) in pool 1; volume
// 43 lives on other nodes only. The datastore starts on an empty write log
// in a metadata directory of its own and is shut down, and waited for
// until nothing of it holds the file system open, when the fixture goes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fsstore/fs_data_store.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/writeback.h"
#include "fsstore/writeback_test_util.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/sm_test_util.h"
#include "target/target_test_util.h"

namespace target_testing {

struct storage_fixture {
  static constexpr uint64_t log_pages = 256;
  rcu_registration rcu;
  tq::testing::loop_fs& fs;
  std::string data;
  log_test::temp_dir md;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  std::shared_ptr<repl::target::DataStore> ds;

  static cdb::block_state held(dm::dev_id id) {
    cdb::block_state b = volume(id);
    dm::node_list list{1, 2, 3};
    b.repl_sets.clear();
    b.repl_sets.push_back(cdb::repl_set(0, list, list, {}, {}, {dm::pool_id(1), dm::pool_id(2), dm::pool_id(3)}, {}, {}));
    return b;
  }

  storage_fixture(tq::testing::loop_fs& f, const std::string& name) : fs(f), data(f.path() + "/" + name) {
    sm::testing::ensure_engine();
    if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
    log_test::stream s(4096, 8, 0);
    auto pages = s.placed();
    EXPECT_TRUE(log_test::write_log_file(md.path + "/log", log_test::file_header(8, log_pages * 4096),
                                         log_pages * 4096, pages));
    cdb::ClusterState cs = cluster_state({PoolState::up}, {held(vol), volume(43, {2, 3, 4})});
    cs.nodes[me].pool_status_list = {pool_status{dm::pool_id(1), PoolState::up, false, Cos::low},
                                     pool_status{dm::pool_id(2), PoolState::down, false, Cos::low}};
    runtime_config conf;
    io::writeback_list::instance_.init_conf(conf, cs.nodes[me].pool_status_list);
    config::Storage storage;
    storage.base_dir = data;
    storage.base_dir_md = md.path;
    storage.pool_type = config::PoolType::btrfs;
    ds = std::make_shared<repl::target::DataStore>(cluster, nullptr, t, conf, cs, storage,
                                                   repl::target::DoneBatchers{flush_done, writeback_done}, store,
                                                   repl::target::TimestampStore::memory);
    EXPECT_EQ(ds->init(cs), tq::Status::ok);
  }
  // Shuts the datastore down with the engine running beside it (its
  // machines end on the engine's threads) and drops it; with `until`, the
  // engine runs on after the shut-down until it holds (two seconds at most).
  void shutdown(const std::function<bool()>& until = nullptr) {
    std::atomic<bool> done{false};
    std::thread engine([&] {
      while (!done.load()) {
        sm::testing::drain();
        StateMachine::engine_.watchdog_run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ds->shutdown();
    for (int i = 0; until && i < 2000 && !until(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    const bool online = tq::rcu::is_online();
    if (online) tq::rcu::thread_offline();
    engine.join();
    if (online) tq::rcu::thread_online();
    ds.reset();
  }
  ~storage_fixture() {
    if (ds) {
      for (int round = 0; round < 3; ++round) {
        wb_test::settle(io::writeback_list::instance_);
        log_test::write_all();
        sm::testing::drain();
      }
      shutdown();
    }
    // The last references go in deferred callbacks, some of them queued by
    // the engine thread above, which has ended: they run only in a scan of
    // the engine, which the loop below may not need for the files. Then
    // wait until nothing of the node holds the file system open (its tests
    // unmount it).
    sm::testing::settle();
    for (int i = 0; i < 500 && holds_open(data); ++i) {
      sm::testing::drain();
      StateMachine::engine_.watchdog_run();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(holds_open(data));
  }
  static bool holds_open(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().rfind(dir, 0) == 0) return true;
    }
    return false;
  }
  std::string vol_dir(dm::dev_id d) const { return data + "/1/" + std::to_string(d); }
  std::string file(dm::dev_id d) const { return vol_dir(d) + "/tqdev"; }
  tq::intrusive_ptr<repl::target::Device> dev() { return ds->get_fs_device(vol); }
};

}  // namespace target_testing
