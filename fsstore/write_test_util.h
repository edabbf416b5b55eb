// A write-log datastore started for the write path's tests: one pool in a
// temp dir (or on an ext4 loop file system when the test can mount one),
// a fresh write log, two volumes held here (42 without logged data, 43
// with), the in-process transport and recording batchers; the engine, the
// writeback list and the log writes run on the test's thread when it
// settles. Also the builders of write_proxy messages and write-done
// batches. Test-only.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/fs_data_store.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/writeback_test_util.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "runtime/checksum.h"
#include "runtime/loop_fs_test_util.h"
#include "target/target_test_util.h"

namespace write_testing {

using namespace target_testing;

inline constexpr dm::dev_id plain_vol = 42;   // the replica does not log its data
inline constexpr dm::dev_id logged_vol = 43;  // the replica logs its data
inline constexpr uint32_t source_node = 2;

// Flag bits of a write.
inline constexpr uint32_t f_fua = 1u << 1, f_multi = 1u << 16, f_discard = 1u << 21;

inline cdb::block_state held_volume(dm::dev_id id, bool log_data) {
  cdb::block_state b = volume(id);
  dm::node_list list{1, 2, 3};
  b.repl_sets.clear();
  b.repl_sets.push_back(cdb::repl_set(0, list, list, {}, {}, {dm::pool_id(1), dm::pool_id(2), dm::pool_id(3)}, {}, {}));
  b.log_data = log_data;
  return b;
}

// A write_proxy message from `source` with the given targets and
// timestamp; an empty `data` makes a discard of `size` bytes. Checksums
// match the data.
inline rpc::uptr write_message(dm::dev_id vol, uint32_t source, const std::vector<uint32_t>& targets, uint64_t off,
                               const std::string& data, uint32_t size, uint32_t flags, const net::Timestamp& ts) {
  const bool discard = data.empty();
  if (discard) flags |= f_discard;
  const uint32_t blocks = size / 4096;
  const size_t head = net::write_proxy_req::head_size(targets.size());
  const size_t sums = discard ? 0 : 4 * size_t(blocks);
  rpc::uptr m = rpc::make_heap();
  m->make_aligned_request_size<net::write_proxy_req>(head + sums, discard ? 0 : size, MsgId::write_proxy,
                                                     cdb::version(7), net::node_id(source), targets.begin(),
                                                     targets.end(), vol, io::off(off), io::len32(int32_t(size)), flags,
                                                     dm::rset_id(0), ts);
  if (!discard) {
    m->data_added(size);
    zmq::msg_t& z = m->msg();
    for (uint32_t b = 0; b < blocks; ++b) std::memcpy(z.iov()[1 + b].iov_base, data.data() + size_t(b) * 4096, 4096);
    std::vector<BlockChecksum> s(blocks);
    (void)Checksum::instance()->calculate_block(s.data(), &z.iov()[1], int32_t(blocks), size, false);
    std::memcpy(m->data() + head, s.data(), sums);
  }
  return m;
}

// The same, stamped version 7, time 1000 plus the offset's block number.
inline rpc::uptr write_message(dm::dev_id vol, uint32_t source, const std::vector<uint32_t>& targets, uint64_t off,
                               const std::string& data, uint32_t size, uint32_t flags) {
  net::Timestamp ts;
  ts.version_ = 7;
  ts.time_ = 1000 + off / 4096;
  ts.node_ = net::node_id(source);
  return write_message(vol, source, targets, off, data, size, flags, ts);
}

using target_testing::shutdown_with_engine;

struct write_fixture {
  static constexpr uint64_t log_pages = 1024;
  rcu_registration rcu;
  tq::testing::loop_fs loop;
  log_test::temp_dir tmp, md;
  std::string data_dir;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  // The node's load table, which the target requests count their I/O in.
  std::shared_ptr<ClusterStats> stats = std::make_shared<ClusterStats>(net::node_id(me));
  std::shared_ptr<repl::target::DataStore> ds;
  runtime_config conf;
  // Further volumes held here, set before start.
  std::vector<cdb::block_state> extra_volumes;

  // Starts the datastore; false (with the reason in `why`) when it cannot.
  bool start(std::string* why) {
    sm::testing::ensure_engine();
    if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
    data_dir = loop.path().empty() ? tmp.path : loop.path();
    log_test::stream s(4096, 8, 0);
    s.record(log_test::t_fsync_done, std::string(), 1, true);
    s.close_page();
    auto pages = s.placed();
    if (!log_test::write_log_file(md.path + "/log", log_test::file_header(8, log_pages * 4096), log_pages * 4096,
                                  pages)) {
      *why = "cannot write the log";
      return false;
    }
    std::vector<cdb::block_state> vols{held_volume(plain_vol, false), held_volume(logged_vol, true)};
    vols.insert(vols.end(), extra_volumes.begin(), extra_volumes.end());
    cdb::ClusterState cs = cluster_state({PoolState::up}, vols);
    cs.nodes[me].pool_status_list = {pool_status{dm::pool_id(1), PoolState::up, false, Cos::low}};
    io::writeback_list::instance_.init_conf(conf, cs.nodes[me].pool_status_list);
    config::Storage storage;
    storage.base_dir = data_dir;
    // md is under /tmp (ext4), which cannot hold level files.
    storage.base_dir_md = md.path;
    storage.pool_type = config::PoolType::ext4;
    ds = std::make_shared<repl::target::DataStore>(cluster, stats, t, conf, cs, storage,
                                                   repl::target::DoneBatchers{flush_done, writeback_done}, store,
                                                   repl::target::TimestampStore::memory);
    if (tq::Status st = ds->init(cs); !st.is_ok()) {
      *why = "init: " + std::to_string(st.value());
      return false;
    }
    return true;
  }
  ~write_fixture() {
    if (ds) {
      settle();
      shutdown_with_engine(*ds);
      ds.reset();
    }
    sm::testing::drain();
    // Unloaded devices (and their open replica files) go with the scans
    // after a grace period; the pool's file system is unmounted after.
    for (int i = 0; i < 10 || (i < 2000 && files_open_under(loop.path())); ++i) {
      tq::rcu::synchronize();
      sm::testing::drain();
      StateMachine::engine_.watchdog_run();
      if (i >= 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Whether this process still holds a file under `dir` open (a replica
  // whose device has not been freed yet keeps the file system busy).
  static bool files_open_under(const std::string& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
      if (!lec && target.compare(0, dir.size() + 1, dir + "/") == 0) return true;
    }
    return false;
  }
  // Runs machines, writeback data and syncs, and log writes until quiet.
  void settle() {
    auto& wb = io::writeback_list::instance_;
    for (int round = 0; round < 4; ++round) {
      sm::testing::drain();
      wb_test::settle(wb);
      // The log flush tick's work: the open page goes to the disk.
      ds->log().schedule_write();
      log_test::write_all();
      sm::testing::drain();
    }
  }
  std::string replica_bytes(dm::dev_id vol, uint64_t off, size_t len) {
    std::string out(len, '\0');
    auto dev = ds->get_fs_device(vol);
    if (!dev || dev->fd() < 0) return "no replica";
    const ssize_t n = ::pread(dev->fd(), out.data(), len, off_t(off));
    if (n != ssize_t(len)) return "short read";
    return out;
  }
};

}  // namespace write_testing
