// Test fixtures for the native-volume datastore over sparse files: a node's
// files in a fresh directory, the runtime options tests run the store with,
// a node (one datastore over the target's test doubles, its start and stop
// log kept) and reads of what a volume holds. Test-only; one thread drives
// each node.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/dprintf.h"
#include "runtime/timer.h"
#include "target/target_test_util.h"
#include "runtime/sm_test_util.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore.h"

namespace vud_testing {

namespace tqv = repl::target::tqv;
namespace fs = std::filesystem;
using target_testing::batcher;
using target_testing::cluster_state;
using target_testing::rcu_registration;
using target_testing::repl_add_store;
using target_testing::shutdown_with_engine;
using target_testing::transport;
using target_testing::volume;
using target_testing::me;

inline constexpr uint64_t kGiB = 1ull << 30;

// A node's files in a fresh directory: a sparse journal, one directory per
// pool (the store makes the data file), a metadata directory.
struct node_files {
  std::string dir;
  explicit node_files(std::vector<uint32_t> pools = {101}) {
    const char* e = getenv("TQ_TEST_DIR");
    std::string t = std::string(e && *e ? e : ".") + "/vudds_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = fs::absolute(t).string();
    std::ofstream(journal()).close();
    fs::resize_file(journal(), kGiB);
    for (uint32_t p : pools) fs::create_directories(this->pools() + "/" + std::to_string(p));
    fs::create_directories(md());
  }
  ~node_files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string journal() const { return dir + "/journal"; }
  std::string pools() const { return dir + "/pools"; }
  std::string md() const { return dir + "/md"; }
  std::string pool_file(uint32_t p) const { return pools() + "/" + std::to_string(p) + "/data"; }
  config::Storage storage(size_t npools = 1) const {
    config::Storage s;
    s.base_dir = pools();
    s.base_dir_md = md();
    s.journal_device = journal();
    s.pool_type = config::PoolType::btrfs;
    s.target_ds_type = config::TargetDataStoreType::vud;
    for (size_t i = 0; i < npools; ++i) {
      config::pool_info p;
      p.data_pool.size = kGiB;
      s.pool_info.push_back(p);
    }
    return s;
  }
};

inline runtime_config vud_conf() {
  runtime_config c;
  c.vud_log_size = kGiB;
  // Test directories may not take O_DIRECT.
  c.vud_disable_direct_io = true;
  c.vud_direct_io = false;
  c.vud_meta_direct_io = false;
  c.vud_journal_direct_io = false;
  return c;
}

// Volumes of the fixtures (this node is 1, its pool 101): 42 on nodes 1, 2,
// 3; 43 on this node alone, mounted elsewhere; 44 on other nodes only.
inline cdb::ClusterState three_volumes(std::vector<PoolState> pools = {PoolState::up}) {
  return cluster_state(std::move(pools), {volume(42), volume(43, {1}), volume(44, {2, 3})});
}

// One datastore over the given files; the standard error of its start and
// stop is kept.
struct node {
  rcu_registration rcu;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  std::shared_ptr<tqv::DataStore> ds;
  tq::Status init_status = tq::Status::ok;
  std::string log;

  void start(const cdb::ClusterState& cs, const config::Storage& st, runtime_config conf = vud_conf(),
             tqv::DataStore::start_options o = {}) {
    sm::testing::ensure_engine();
    if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
    const unsigned level = tq::curr_log_level.load();
    tq::set_log_level(tq::LOG_DEBUG);
    testing::internal::CaptureStderr();
    ds = std::make_shared<tqv::DataStore>(cluster, nullptr, t, conf, cs, st,
                                          repl::target::DoneBatchers{flush_done, writeback_done}, store, o);
    init_status = ds->init(cs);
    log = testing::internal::GetCapturedStderr();
    tq::set_log_level(level);
  }
  // Runs `fn` with standard error captured into `log`.
  template <class F>
  void logged(F&& fn) {
    testing::internal::CaptureStderr();
    fn();
    log = testing::internal::GetCapturedStderr();
  }
  // Runs the engine and the store's completions (tests have no workers to
  // run the callback handler) until every write handed to the store has
  // had its flush completion, or 60 s passed.
  static bool drain_writes() {
    tqv::CallbackHandler* h = tqv::CallbackHandler::instance();
    if (h == nullptr) return true;
    return tq::testing::wait_until(
        [&] {
          while (h->queued() != 0) h->do_work();
          sm::testing::drain();
          return h->pending_writes_.load() == 0 && h->queued() == 0;
        },
        std::chrono::milliseconds(60000));
  }
  // Lets the writes in flight finish (their requests end with their
  // completions), then shuts the datastore down.
  void stop() {
    if (!ds) return;
    EXPECT_TRUE(drain_writes()) << "writes still in flight at the stop";
    logged([&] { shutdown_with_engine(*ds); });
    ds.reset();
    sm::testing::drain();
  }
  ~node() { stop(); }
};


// Block-aligned memory (the store may read with direct I/O).
struct aligned {
  void* p = nullptr;
  explicit aligned(size_t len) {
    if (posix_memalign(&p, 4096, len) != 0) abort();
  }
  ~aligned() { free(p); }
  aligned(const aligned&) = delete;
  aligned& operator=(const aligned&) = delete;
};

// What the volume holds at `off`, read as the target's reads do (with
// timestamps and checksums into `ts` and `csum` when given).
inline std::vector<uint8_t> read_back(tqv::DataStore& ds, tqv::FileHandle fh, uint64_t off, size_t len,
                               net::Timestamp* ts = nullptr, uint32_t* csum = nullptr, bool read_clean = false) {
  aligned b(len);
  if (ds.read(fh, b.p, len, off_t(off), ts, csum, read_clean, nullptr) != ssize_t(len)) return {};
  const auto* p = static_cast<const uint8_t*>(b.p);
  return std::vector<uint8_t>(p, p + len);
}


}  // namespace vud_testing
