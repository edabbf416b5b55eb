// The write-log datastore before start-up: its message table, the
// timestamp query bounds, the storage head's table, and the replay's
// choice of which data records to skip.
#include "fsstore/fs_data_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/writeback_test_util.h"
#include "fsstore/replay_overlap.h"
#include "target/ts/records.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/checksum.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/sm_test_util.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;

// Shutdown waits for the request machines to drain; with no workers or
// scan timer in a test process a thread of the test runs the engine and
// its scan meanwhile. The caller stays RCU-online, as the daemon's
// control-plane thread is: shutdown must not hold back the grace periods
// the engine waits for, and leaves the caller online as it found it.
void shutdown_with_engine(repl::target::DataStore& ds) {
  std::atomic<bool> done{false};
  std::thread engine([&] {
    while (!done.load()) {
      sm::testing::drain();
      StateMachine::engine_.watchdog_run();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool online = tq::rcu::is_online();
  ds.shutdown();
  EXPECT_EQ(tq::rcu::is_online(), online);
  // The engine thread may be in a grace period: an online caller waiting
  // for it would hold that grace period back for ever.
  done = true;
  if (online) tq::rcu::thread_offline();
  engine.join();
  // What the engine thread's last scan freed may have deferred callbacks on
  // that thread's own list (a device's state retired through RCU): further
  // scans run them, or the ended thread's list outlives the test.
  sm::testing::settle(2);
  if (online) tq::rcu::thread_online();
}

struct fs_fixture {
  rcu_registration rcu;
  log_test::temp_dir data, md;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  std::shared_ptr<repl::target::DataStore> ds;

  explicit fs_fixture(std::vector<PoolState> pools = {PoolState::up}) {
    sm::testing::ensure_engine();
    config::Storage storage;
    storage.base_dir = data.path;
    storage.base_dir_md = md.path;
    storage.pool_type = config::PoolType::ext4;
    runtime_config conf;
    ds = std::make_shared<repl::target::DataStore>(cluster, nullptr, t, conf, cluster_state(pools), storage,
                                                   repl::target::DoneBatchers{flush_done, writeback_done}, store,
                                                   repl::target::TimestampStore::memory);
  }
  ~fs_fixture() { sm::testing::drain(); }

  tq::Status call(MsgId id, rpc::uptr m) {
    t->clear_bodies();
    const size_t before = t->responses().size();
    t->handler(id).run(std::move(m));
    auto r = t->responses();
    return r.size() > before ? r.back() : tq::Status(1);
  }
};

rpc::uptr timestamps_query(MsgId id, uint32_t blocks) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::get_timestamps_req>(cdb::version(7), vol, dm::rset_id(0), io::off(8192), blocks, id);
  return m;
}

TEST(FsDataStore, HandlerTableServesTheTargetIdsAndLeavesTheRestFree) {
  fs_fixture f;
  const auto& ids = repl::target::DataStore::handler_ids();
  ASSERT_EQ(ids.size(), 22u);
  for (MsgId id : ids) EXPECT_TRUE(bool(f.t->handler(id).run)) << int(id);
  for (int free_id : {1, 6, 8, 9, 12, 16, 23, 25, 31})
    EXPECT_FALSE(bool(f.t->handler(MsgId(free_id)).run)) << free_id;
  // A moved snapshot is refused outright, and so are writes, write-done
  // batches, reads, flushes, snapshot work and replica-add queries
  // without a body.
  struct row {
    MsgId id;
    tq::Status want;
  } rows[] = {{MsgId::write, tq::Status::invalid_value},     {MsgId::discard, tq::Status::invalid_value},
              {MsgId::write_done, tq::Status::invalid_value}, {MsgId::write_proxy, tq::Status::invalid_value},
              {MsgId::read, tq::Status::invalid_value},       {MsgId::read_clone, tq::Status::invalid_value},
              {MsgId::read_write_proxy, tq::Status::invalid_value},
              {MsgId::flush, tq::Status::invalid_value},      {MsgId::clone, tq::Status::invalid_value},
              {MsgId::remove_clone, tq::Status::invalid_value}, {MsgId::clone_restore, tq::Status::invalid_value},
              {MsgId::get_vol_checksum, tq::Status::invalid_value}, {MsgId::get_diff_extents, tq::Status::invalid_value},
              {MsgId::snap_move, tq::Status::invalid_value}};
  for (const row& r : rows) {
    rpc::uptr m = rpc::make_heap();
    m->make_request<msg_hdr>(r.id, cdb::version(7));
    EXPECT_EQ(f.call(r.id, std::move(m)), r.want) << int(r.id);
  }
}

TEST(FsDataStore, StorageHeadAnswersEveryTargetIdWithIoError) {
  fs_fixture f({PoolState::down});
  ASSERT_TRUE(f.ds->is_storage_head());
  for (MsgId id : {MsgId::write, MsgId::read, MsgId::flush, MsgId::find_timestamps, MsgId::write_done}) {
    rpc::uptr m = rpc::make_heap();
    m->make_request<msg_hdr>(id, cdb::version(7));
    EXPECT_EQ(f.call(id, std::move(m)), tq::Status::io_error) << int(id);
  }
  EXPECT_EQ(f.ds->usage(dm::pool_id(101), vol).first, tq::Status::no_entry);
}

TEST(FsDataStore, FindTimestampsAnswersOneEntryPerBlockUpToItsBound) {
  fs_fixture f;
  struct row {
    uint32_t blocks;
    tq::Status want;
    size_t body;
  } rows[] = {{3, tq::Status::ok, 80},
              {0, tq::Status::ok, 8},
              {repl::target::DataStore::max_find_timestamps, tq::Status::ok, 8 + 24 * 65536ull},
              {repl::target::DataStore::max_find_timestamps + 1, tq::Status::invalid_value, 4},
              {~0u, tq::Status::invalid_value, 4}};
  for (const row& r : rows) {
    EXPECT_EQ(f.call(MsgId::find_timestamps, timestamps_query(MsgId::find_timestamps, r.blocks)), r.want) << r.blocks;
    auto bodies = f.t->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].size(), r.body) << r.blocks;
    if (r.want == tq::Status::ok) {
      uint32_t pad = 1;
      std::memcpy(&pad, bodies[0].data() + 4, 4);
      EXPECT_EQ(pad, 0u);
    }
  }
  // A body too short for the query is refused, not read past its end.
  rpc::uptr m = rpc::make_heap();
  m->make_request<msg_hdr>(MsgId::find_timestamps, cdb::version(7));
  EXPECT_EQ(f.call(MsgId::find_timestamps, std::move(m)), tq::Status::invalid_value);
}

TEST(FsDataStore, FsyncDoneRecordOfOddLengthStopsTheReplay) {
  fs_fixture f;
  uint64_t ids[3] = {7, 8, 9};
  struct row {
    uint32_t len;
    int want;
  } rows[] = {{12, -90}, {16, 0}, {0, 0}, {20, -90}, {24, 0}};
  for (const row& r : rows) {
    Log::Record rec(Log::RecordType::fsync_done, r.len, 1, false, true, false);
    EXPECT_EQ(int(f.ds->fsync_done_replay_handler(4096 * 3, rec, ids)), r.want) << r.len;
  }
}

// A listed (already durable) record is skipped only when no older record
// of the same blocks was replayed before it: skipping it then would leave
// the older data over an acknowledged newer write.
TEST(ReplayOverlap, ListedRecordIsReplayedWhenAnOlderOverlappingOneWas) {
  struct rec {
    dm::dev_id dev;
    uint64_t start, end;
    bool listed;
    bool replayed;
  };
  struct row {
    const char* name;
    std::vector<rec> log;  // in log order
  } rows[] = {
      {"listed alone is skipped", {{1, 0, 8192, true, false}}},
      {"unlisted alone is replayed", {{1, 0, 8192, false, true}}},
      {"older unlisted then newer listed: both replayed", {{1, 0, 8192, false, true}, {1, 4096, 12288, true, true}}},
      {"older listed then newer unlisted: only the newer", {{1, 0, 8192, true, false}, {1, 0, 8192, false, true}}},
      {"other volume does not count", {{1, 0, 8192, false, true}, {2, 0, 8192, true, false}}},
      {"touching ranges do not overlap", {{1, 0, 4096, false, true}, {1, 4096, 8192, true, false}}},
      {"chain through a replayed listed record",
       {{1, 0, 4096, false, true}, {1, 0, 8192, true, true}, {1, 4096, 12288, true, true}}},
      {"merged ranges still seen", {{1, 0, 4096, false, true}, {1, 8192, 12288, false, true},
                                    {1, 4096, 8192, false, true}, {1, 2048, 10240, true, true}}},
  };
  for (const row& r : rows) {
    fsstore::ReplayOverlap o;
    for (size_t i = 0; i < r.log.size(); ++i) {
      const rec& x = r.log[i];
      EXPECT_EQ(o.should_replay(x.dev, x.start, x.end, x.listed), x.replayed) << r.name << " record " << i;
    }
  }
  fsstore::ReplayOverlap o;
  o.add(1, 0, 4096);
  o.add(1, 8192, 12288);
  o.add(1, 4096, 8192);
  EXPECT_EQ(o.num_ranges(1), 1u);
}

}  // namespace

namespace {

// A node with one pool (id 1) in a temp dir, its write log a file built by
// the test log builder before the datastore starts.
struct replay_fixture {
  static constexpr uint64_t log_pages = 256;
  rcu_registration rcu;
  log_test::temp_dir data, md;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  std::shared_ptr<repl::target::DataStore> ds;
  runtime_config conf;

  static cdb::block_state held_volume() {
    cdb::block_state b = volume();
    dm::node_list list{1, 2, 3};
    b.repl_sets.clear();
    b.repl_sets.push_back(cdb::repl_set(0, list, list, {}, {}, {dm::pool_id(1), dm::pool_id(2), dm::pool_id(3)}, {}, {}));
    return b;
  }

  // The metadata directory is under /tmp (ext4), which cannot hold level
  // files, unless a test names another and keeps the timestamps there.
  std::string md_dir;
  repl::target::TimestampStore timestamp_store = repl::target::TimestampStore::memory;

  void start(log_test::stream& s) {
    sm::testing::ensure_engine();
    if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
    if (md_dir.empty()) md_dir = md.path;
    auto pages = s.placed();
    ASSERT_TRUE(log_test::write_log_file(md_dir + "/log", log_test::file_header(8, log_pages * 4096),
                                         log_pages * 4096, pages));
    cdb::ClusterState cs = cluster_state({PoolState::up}, {held_volume()});
    cs.nodes[me].pool_status_list = {pool_status{dm::pool_id(1), PoolState::up, false, Cos::low}};
    io::writeback_list::instance_.init_conf(conf, cs.nodes[me].pool_status_list);
    config::Storage storage;
    storage.base_dir = data.path;
    storage.base_dir_md = md_dir;
    storage.pool_type = config::PoolType::ext4;
    ds = std::make_shared<repl::target::DataStore>(cluster, nullptr, t, conf, cs, storage,
                                                   repl::target::DoneBatchers{flush_done, writeback_done}, store,
                                                   timestamp_store);
  }
  ~replay_fixture() {
    if (ds) {
      wb_settle();
      shutdown_with_engine(*ds);
    }
    sm::testing::drain();
  }
  // Runs the writeback list's data, sync and log items until none is left.
  static void wb_settle() {
    auto& wb = io::writeback_list::instance_;
    for (int round = 0; round < 3; ++round) {
      wb_test::settle(wb);
      log_test::write_all();
      sm::testing::drain();
    }
  }
  std::string replica_bytes(uint64_t off, size_t len) {
    std::string out(len, '\0');
    auto dev = ds->get_fs_device(vol);
    if (!dev || dev->fd() < 0) return "no replica";
    const ssize_t n = ::pread(dev->fd(), out.data(), len, off_t(off));
    if (n != ssize_t(len)) return "short read";
    return out;
  }
};

// The payload of a user_data (or, with no data, discard) record.
std::string data_record(dm::dev_id dev, uint64_t off, const std::string& data, uint32_t discard_len = 0) {
  const uint32_t len = discard_len != 0 ? discard_len : uint32_t(data.size());
  std::string p(24, '\0');
  log_test::put64(reinterpret_cast<uint8_t*>(&p[0]), dev);
  log_test::put32(reinterpret_cast<uint8_t*>(&p[8]), len);
  log_test::put32(reinterpret_cast<uint8_t*>(&p[12]), uint32_t(Checksum::instance()->type()));
  log_test::put64(reinterpret_cast<uint8_t*>(&p[16]), off);
  if (discard_len != 0) return p;
  std::vector<BlockChecksum> sums(data.size() / 4096);
  iovec v{const_cast<char*>(data.data()), data.size()};
  (void)Checksum::instance()->calculate_block(sums.data(), &v, 1, data.size(), false);
  p.append(reinterpret_cast<const char*>(sums.data()), sums.size() * sizeof(BlockChecksum));
  return p + data;
}

std::string fsync_done_record(std::initializer_list<uint64_t> txids) {
  std::string p;
  for (uint64_t id : txids) {
    char b[8];
    log_test::put64(reinterpret_cast<uint8_t*>(b), id);
    p.append(b, 8);
  }
  return p;
}

bool is_hole(int fd, off_t off, off_t len) {
  const off_t h = ::lseek(fd, off, SEEK_HOLE);
  if (h != off) return false;
  const off_t d = ::lseek(fd, off, SEEK_DATA);
  return d == -1 || d >= off + len;
}

// After init the replica holds what the log says it must: unlisted writes
// and writes over replayed older data are applied, a listed write with no
// older replayed data under it is not (it is already in the file), records
// of volumes the node does not hold are passed over, and a discard leaves
// a hole. The flush timer is armed only after the replay.
TEST(FsDataStoreInit, ReplayPutsTheLoggedWritesIntoTheReplica) {
  replay_fixture f;
  const std::string a(8192, 'a'), b(4096, 'b'), c(4096, 'c'), d(8192, 'd'), e(4096, 'e');
  log_test::stream s(4096, 8, 0);
  s.record(log_test::t_user_data, data_record(vol, 0, a), 10, true);            // unlisted
  s.record(log_test::t_user_data, data_record(vol, 4096, b), 11, true);         // listed, over 10
  s.record(log_test::t_user_data, data_record(vol, 65536, c), 12, true);        // listed, alone
  s.record(log_test::t_user_data, data_record(99, 0, e), 13, true);             // not held here
  s.record(log_test::t_user_data, data_record(vol, 131072, d), 14, true);       // unlisted
  s.record(log_test::t_discard, data_record(vol, 131072, "", 8192), 15, true);  // over 14
  s.record(log_test::t_fsync_done, fsync_done_record({11, 12}), 16, true);
  s.close_page();
  f.start(s);
  ASSERT_FALSE(f.ds->log_flush_armed());
  ASSERT_EQ(f.ds->init(cluster_state()), tq::Status::ok);
  EXPECT_TRUE(f.ds->log_flush_armed());
  f.wb_settle();
  EXPECT_TRUE(f.replica_bytes(0, 8192) == std::string(4096, 'a') + b) << "the newer listed write was lost";
  EXPECT_EQ(f.replica_bytes(65536, 4096), std::string(4096, '\0')) << "a listed write alone is already stored";
  auto dev = f.ds->get_fs_device(vol);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(is_hole(dev->fd(), 131072, 8192));
  EXPECT_FALSE(f.ds->get_fs_device(99));
}

// A replica whose writes log their data while flushes come and not
// otherwise holds both kinds of records in one log: a write without logged
// data (its timestamp record carries its blocks' checksums, its data went
// to the file after its commit) and a write with logged data (a timestamp
// record without checksums and a user_data record). Replayed in log order,
// each block ends with the newest write that may count: logged data over
// older unlogged data whether or not that was written back, and unlogged
// data over older logged data once the switch listed that one as written
// back (the order the switch keeps), or the logged data when the newer
// write never reached the file. The timestamp map agrees with the data.
TEST(FsDataStoreInit, ReplayOfAReplicaWithLoggedAndUnloggedWrites) {
  const std::string a(4096, 'a'), b(4096, 'b'), c(4096, 'c');
  const ts::BlockLocator blk(vol, 0, 0);
  const ts::Timestamp ta(7, 100, net::node_id(2)), tb(7, 200, net::node_id(2)), tc(7, 300, net::node_id(2));
  auto sums = [](const std::string& d) {
    BlockChecksum s = 0;
    iovec v{const_cast<char*>(d.data()), d.size()};
    (void)Checksum::instance()->calculate_block(&s, &v, 1, d.size(), false);
    return s;
  };
  auto str = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  const uint32_t ctype = uint32_t(Checksum::instance()->type());
  // The records of one write, committed: without logged data, the
  // timestamp with the data's checksum; with it, the timestamp alone and
  // the data.
  auto unlogged = [&](log_test::stream& s, const ts::Timestamp& t, const std::string& d, uint64_t txid) {
    const BlockChecksum cs = sums(d);
    s.record(log_test::t_timestamp, str(ts::encode_timestamp(blk, 1, t, &cs, ctype)), txid, true);
  };
  auto logged = [&](log_test::stream& s, const ts::Timestamp& t, const std::string& d, uint64_t txid) {
    s.record(log_test::t_timestamp, str(ts::encode_timestamp(blk, 1, t, nullptr, ctype)), txid);
    s.record(log_test::t_user_data, data_record(vol, 0, d), txid, true);
  };
  struct row {
    const char* name;
    std::function<void(log_test::stream&)> records;
    std::string file;  // the block in the replica file at the crash
    std::string want;
    ts::Timestamp want_ts;
  };
  const row rows[] = {
      {"logged over unlogged, not yet written back",
       [&](log_test::stream& s) { unlogged(s, ta, a, 10);
         logged(s, tb, b, 11); }, a, b, tb},
      {"logged over unlogged, written back, not yet listed",
       [&](log_test::stream& s) { unlogged(s, ta, a, 10);
         logged(s, tb, b, 11); }, b, b, tb},
      {"logged over unlogged, listed",
       [&](log_test::stream& s) {
         unlogged(s, ta, a, 10);
         logged(s, tb, b, 11);
         s.record(log_test::t_fsync_done, fsync_done_record({11}), 12, true);
       },
       b, b, tb},
      {"logged over unlogged that never reached the file",
       [&](log_test::stream& s) { unlogged(s, ta, a, 10);
         logged(s, tb, b, 11); }, std::string(4096, '\0'), b, tb},
      {"unlogged after the switch listed the logged one",
       [&](log_test::stream& s) {
         logged(s, tb, b, 11);
         s.record(log_test::t_fsync_done, fsync_done_record({11}), 12, true);
         unlogged(s, tc, c, 13);
       },
       c, c, tc},
      {"unlogged after the switch, its data not yet in the file",
       [&](log_test::stream& s) {
         logged(s, tb, b, 11);
         s.record(log_test::t_fsync_done, fsync_done_record({11}), 12, true);
         unlogged(s, tc, c, 13);
       },
       b, b, tb},
      {"unlogged, logged, unlogged again",
       [&](log_test::stream& s) {
         unlogged(s, ta, a, 10);
         logged(s, tb, b, 11);
         s.record(log_test::t_fsync_done, fsync_done_record({11}), 12, true);
         unlogged(s, tc, c, 13);
       },
       c, c, tc},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    replay_fixture f;
    log_test::stream s(4096, 8, 0);
    r.records(s);
    s.close_page();
    {
      // The replica as the crash left it, before the replay reads it.
      const std::string dir = f.data.path + "/1/" + std::to_string(vol);
      std::filesystem::create_directories(dir);
      unique_fd file(::open((dir + "/tqdev").c_str(), O_CREAT | O_RDWR, 0600));
      ASSERT_TRUE(file.valid());
      ASSERT_EQ(::pwrite(file.get(), r.file.data(), r.file.size(), 0), ssize_t(r.file.size()));
    }
    f.start(s);
    ASSERT_EQ(f.ds->init(cluster_state()), tq::Status::ok);
    f.wb_settle();
    EXPECT_EQ(f.replica_bytes(0, 4096), r.want);
    const ts::Timestamp got = f.ds->timestamps().find(blk);
    EXPECT_EQ(got.time_, r.want_ts.time_) << "the timestamp does not name the data's write";
    EXPECT_EQ(got.version_, r.want_ts.version_);
  }
}

// A replica whose volume does not log its data may find its own logged
// data in the log at start (logged for its flushes, or in a mode its
// volume has left since), not yet listed as written back: the replay puts
// it back into the cache. Its writes (and flushes) wait at the barrier
// until that data is written back, synced and listed in a fsync_done
// record, so that no write whose data goes straight to the file can be
// written over by a later replay of the older logged data.
TEST(FsDataStoreInit, AReplicaWithoutLoggedDataTakesWritesOnceItsReplayedDataIsListed) {
  using repl::target::EventSet;
  using repl::target::EventType;
  const EventSet write_kinds{EventType::request, EventType::write, EventType::flush};
  replay_fixture f;
  log_test::stream s(4096, 8, 0);
  s.record(log_test::t_user_data, data_record(vol, 0, std::string(4096, 'a')), 10, true);  // not listed
  s.close_page();
  f.start(s);
  ASSERT_EQ(f.ds->init(cluster_state()), tq::Status::ok);
  auto dev = f.ds->get_fs_device(vol);
  ASSERT_TRUE(dev);
  ASSERT_FALSE(dev->log_data());
  sm::testing::drain();
  {
    auto early = dev->barrier.try_enter(write_kinds);
    EXPECT_FALSE(early) << "a write went on before the replayed data was listed";
    if (early) dev->barrier.complete(early, write_kinds);
  }
  const uint64_t batches0 = f.ds->fsync_done_accumulator()->batches();
  f.wb_settle();
  EXPECT_EQ(f.replica_bytes(0, 4096), std::string(4096, 'a'));
  EXPECT_GT(f.ds->fsync_done_accumulator()->batches(), batches0);
  EXPECT_EQ(f.ds->fsync_done_accumulator()->pending_values(), 0u) << "the replayed write is not listed";
  auto later = dev->barrier.try_enter(write_kinds);
  EXPECT_TRUE(later) << "writes are still held";
  if (later) dev->barrier.complete(later, write_kinds);
  EXPECT_FALSE(dev->log_data());
}

// Replayed buffers are charged to the writeback budget, which only their
// writeback frees: with workers writing meanwhile, a log holding far more
// data than the budget replays to the end, and a discard far longer than
// the budget is charged its buffer only.
TEST(FsDataStoreInit, ReplayBeyondTheWritebackBudgetEnds) {
  replay_fixture f;
  f.conf.writeback_cache_mem = 64 << 10;
  log_test::stream s(4096, 8, 0);
  std::vector<std::string> blocks;
  for (uint64_t i = 0; i < 24; ++i) {
    blocks.push_back(std::string(16384, char('A' + i)));
    s.record(log_test::t_user_data, data_record(vol, i * 16384, blocks.back()), 100 + i, true);
  }
  s.record(log_test::t_discard, data_record(vol, uint64_t(1) << 24, "", 512u << 20), 200, true);
  s.close_page();
  f.start(s);
  // The workers of a daemon: the list's data, sync and log items and the
  // engine's machines, on a thread of their own.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      wb_test::run_all(io::writeback_list::instance_);
      log_test::write_all();
      sm::testing::drain();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const tq::Status st = f.ds->init(cluster_state());
  done = true;
  worker.join();
  ASSERT_EQ(st, tq::Status::ok);
  f.wb_settle();
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_TRUE(f.replica_bytes(i * 16384, 16384) == blocks[i]) << "record " << i;
  auto dev = f.ds->get_fs_device(vol);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(is_hole(dev->fd(), off_t(1) << 24, off_t(1) << 20));
}

// A replay that fails fails init and leaves the log flush tick unarmed;
// a storage head replays nothing, opens no log and arms no log flush.
TEST(FsDataStoreInit, FailedReplayAndStorageHead) {
  {
    replay_fixture f;
    log_test::stream s(4096, 8, 0);
    s.record(log_test::t_user_data, data_record(vol, 0, std::string(4096, 'a')), 10, true);
    const uint64_t bad = s.record(log_test::t_fsync_done, std::string(12, '\0'), 11, true);
    s.close_page();
    f.start(s);
    testing::internal::CaptureStderr();
    const tq::Status st = f.ds->init(cluster_state());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, tq::Status(-90));
    EXPECT_FALSE(f.ds->log_flush_armed());
    EXPECT_NE(out.find("invalid length of fsync done record at " + std::to_string(bad)), std::string::npos) << out;
  }
  {
    fs_fixture f({PoolState::down});
    if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
    ASSERT_TRUE(f.ds->is_storage_head());
    EXPECT_EQ(f.ds->init(cluster_state({PoolState::down})), tq::Status::ok);
    EXPECT_FALSE(f.ds->log_flush_armed());
    EXPECT_FALSE(std::filesystem::exists(f.md.path + "/log"));
    shutdown_with_engine(*f.ds);
  }
}

// A logged write's data is checked by its block checksums, not the page's:
// a sector of data on the log's last page that never reached the disk (a
// torn write) ends the valid range before that page, and the write, never
// synced, is dropped; the same damage on a page that a whole one follows
// refuses the start.
TEST(FsDataStoreInit, DataTornOnTheLastLogPageIsDroppedDamageBeforeIsRefused) {
  struct row {
    const char* name;
    bool on_last_page;
  } rows[] = {{"a sector of data on the last page", true}, {"data on a page before the last", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    replay_fixture f;
    const std::string kept(4096, 'k'), torn(16384, 't');
    log_test::stream s(4096, 8, 0);
    const std::string first = data_record(vol, 65536, kept);
    s.record(log_test::t_user_data, first, 10, true, uint32_t(first.size() - kept.size()));
    s.close_page();
    const std::string rec = data_record(vol, 0, torn);
    s.record(log_test::t_user_data, rec, 11, true, uint32_t(rec.size() - torn.size()));
    // The record ends on the open page, the last one written.
    // The first record spans pages 0 and 1, the second pages 2 to 6.
    auto& pages = s.pages();
    ASSERT_EQ(pages.size(), 7u);
    log_test::page& hit = r.on_last_page ? pages.back() : pages[4];
    // One sector's worth of the record's data, as the place held before.
    const uint32_t at = hit.payload_offset(0) + 8;
    memset(hit.data() + at, 0, std::min<uint32_t>(512, 4096 - at));
    f.start(s);
    log_test::report_recorder reports;
    testing::internal::CaptureStderr();
    const tq::Status st = f.ds->init(cluster_state());
    const std::string out = testing::internal::GetCapturedStderr();
    if (!r.on_last_page) {
      EXPECT_EQ(st, tq::Status::io_error) << out;
      EXPECT_EQ(reports.reports().size(), 1u);
      EXPECT_NE(out.find("is damaged before the end of the valid range"), std::string::npos) << out;
      continue;
    }
    ASSERT_EQ(st, tq::Status::ok) << out;
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_NE(out.find("damaged on the last page of the valid range"), std::string::npos) << out;
    f.wb_settle();
    EXPECT_EQ(f.replica_bytes(65536, 4096), kept) << "the earlier write was lost";
    EXPECT_EQ(f.replica_bytes(0, 4096), std::string(4096, '\0')) << "the torn write was replayed";
  }
}

// The timestamps go to level files in the metadata directory: a directory
// that refuses a write at 2^48 (ext4) stops the start with -27 and the
// ts_init_failed alert before the log opens; one that takes it (btrfs)
// starts with the three level files in place.
TEST(FsDataStoreInit, TimestampLevelFilesNeedTheirFileSystem) {
  struct row {
    tq::testing::fs_type fs;
    tq::Status want;
  } rows[] = {{tq::testing::fs_type::ext4, tq::Status(-27)}, {tq::testing::fs_type::btrfs, tq::Status::ok}};
  for (const row& r : rows) {
    tq::testing::loop_fs fs(tq::testing::loop_fs_options{r.fs, 0, 0});
    if (fs.path().empty()) GTEST_SKIP() << fs.why();
    SCOPED_TRACE(r.fs == tq::testing::fs_type::ext4 ? "ext4" : "btrfs");
    replay_fixture f;
    f.md_dir = fs.path();
    f.timestamp_store = repl::target::TimestampStore::level_files;
    log_test::stream s(4096, 8, 0);
    f.start(s);
    testing::internal::CaptureStderr();
    const tq::Status st = f.ds->init(cluster_state());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, r.want) << out;
    bool alert = false;
    for (const auto& a : f.cluster->alerts()) alert = alert || (a.type == tq::AlertType::ts_init_failed && a.raised);
    EXPECT_EQ(alert, !r.want.is_ok());
    for (const char* name : {"timestamps", "timestamps.l1", "timestamps.l2"})
      EXPECT_EQ(std::filesystem::exists(fs.path() + "/" + name), r.want.is_ok()) << name;
    if (!r.want.is_ok()) {
      EXPECT_NE(out.find("refuses a write at offset 281474976710656"), std::string::npos) << out;
      EXPECT_NE(out.find("timestamps init failed: -27"), std::string::npos) << out;
    }
  }
}

// ---- devices

size_t files_in(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

off_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// A started datastore on an empty log, holding volume 42 in pool 1.
struct started_fixture : replay_fixture {
  started_fixture() {
    log_test::stream s(4096, 8, 0);
    start(s);
    EXPECT_EQ(ds->init(cluster_state()), tq::Status::ok);
  }
  std::string pool_dir() const { return data.path + "/1"; }
};

cdb::block_state changed(std::vector<uint32_t> nodes, uint64_t size, std::vector<uint32_t> adding = {}) {
  cdb::block_state b = replay_fixture::held_volume();
  b.version = 8;
  b.size = io::off(size);
  dm::node_list list, add;
  std::vector<dm::pool_id> pools, add_pools;
  for (uint32_t n : nodes) {
    list.push_back(n);
    pools.push_back(dm::pool_id(n));
  }
  for (uint32_t n : adding) {
    add.push_back(n);
    add_pools.push_back(dm::pool_id(n));
  }
  b.repl_sets.clear();
  b.repl_sets.push_back(cdb::repl_set(0, list, list, add, {}, pools, add_pools, {}));
  return b;
}

TEST(FsDevice, BlockStateChanges) {
  const uint64_t gib = uint64_t(1) << 30;
  struct row {
    const char* name;
    bool shut_down_first;
    cdb::block_state next;
    off_t want_size;        // of the replica file, -1: released
    const char* want_line;  // a log line the change writes, or null
  } rows[] = {
      {"a shut-down device changes nothing", true, changed({2, 3, 4}, 2 * gib), off_t(gib), nullptr},
      {"dropped from every set: storage released once drained", false, changed({2, 3, 4}, gib), -1,
       "Removing device 42 storage on 1."},
      {"larger while in the set's nodes: resized", false, changed({1, 2, 3}, 2 * gib), off_t(2 * gib), nullptr},
      {"larger while only being added: not resized", false, changed({2, 3}, 2 * gib, {1}), off_t(gib), nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    started_fixture f;
    auto dev = f.ds->get_fs_device(vol);
    ASSERT_TRUE(dev);
    const int fd = ::dup(dev->fd());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_size(fd), off_t(gib));
    if (r.shut_down_first) dev->shutdown();
    testing::internal::CaptureStderr();
    f.ds->block_state_change(cdb::version(8), BlockUpdateType::change, r.next, cdb::op_id(0), cdb::token(0), {});
    const std::string out = testing::internal::GetCapturedStderr();
    if (r.want_line != nullptr) {
      EXPECT_NE(out.find(r.want_line), std::string::npos) << out;
    }
    if (r.want_size < 0) {
      // The release runs on a worker after the drain, never inside the
      // change (which holds the datastore mutex).
      EXPECT_EQ(files_in(f.pool_dir()), 1u) << "the replica was deleted under the datastore mutex";
      sm::testing::drain();
      EXPECT_EQ(files_in(f.pool_dir()), 0u) << "the replica file is gone";
      EXPECT_LT(dev->fd(), 0);
    } else {
      EXPECT_EQ(files_in(f.pool_dir()), 1u);
      EXPECT_EQ(file_size(fd), r.want_size);
    }
    ::close(fd);
  }
}

// A volume added with a replica here gets its replica file at the add,
// before any request reaches it; one held elsewhere gets none.
TEST(FsDevice, AnAddedVolumeHeldHereHasItsReplicaFileAtOnce) {
  started_fixture f;
  const std::string pool_dir = f.pool_dir();
  const size_t before = files_in(pool_dir);
  cdb::block_state held = changed({1, 2, 3}, uint64_t(1) << 30);
  held.dev_id = 77;
  cdb::block_state elsewhere = changed({2, 3, 4}, uint64_t(1) << 30);
  elsewhere.dev_id = 78;
  testing::internal::CaptureStderr();
  f.ds->block_state_change(cdb::version(8), BlockUpdateType::add, elsewhere, cdb::op_id(0), cdb::token(0), {});
  EXPECT_EQ(files_in(pool_dir), before);
  f.ds->block_state_change(cdb::version(9), BlockUpdateType::add, held, cdb::op_id(0), cdb::token(0), {});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(files_in(pool_dir), before + 1);
  auto dev = f.ds->get_fs_device(77);
  ASSERT_TRUE(dev);
  EXPECT_GE(dev->fd(), 0);
  EXPECT_EQ(file_size(dev->fd()), off_t(1) << 30);
}

// A node dropped from every set while a logged write still waits in the
// cache for its writeback: the write goes into the replica (not into a
// file opened meanwhile that got the descriptor's number), and the replica
// goes only after that, with the cache empty and the requests drained.
TEST(FsDevice, RemovalReleasesTheReplicaOnlyAfterItsCachedWritesAndRequests) {
  replay_fixture f;
  const std::string a(8192, 'a');
  log_test::stream s(4096, 8, 0);
  s.record(log_test::t_user_data, data_record(vol, 0, a), 10, true);  // unlisted: replayed into the cache
  s.close_page();
  f.start(s);
  ASSERT_EQ(f.ds->init(cluster_state()), tq::Status::ok);
  auto dev = f.ds->get_fs_device(vol);
  ASSERT_TRUE(dev);
  ASSERT_FALSE(dev->local_cache().empty()) << "the replayed write is not cached";
  auto request = dev->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
  ASSERT_TRUE(request);
  const int replica_fd = dev->fd();
  const std::string pool_dir = f.data.path + "/1";
  testing::internal::CaptureStderr();
  f.ds->block_state_change(cdb::version(8), BlockUpdateType::change, changed({2, 3, 4}, uint64_t(1) << 30),
                           cdb::op_id(0), cdb::token(0), {});
  sm::testing::drain();
  // A file opened now takes the lowest free number: the replica's, had the
  // removal closed it.
  const std::string other_path = f.md.path + "/other";
  unique_fd other(::open(other_path.c_str(), O_CREAT | O_RDWR, 0600));
  ASSERT_GE(other.get(), 0);
  EXPECT_NE(other.get(), replica_fd) << "the replica's descriptor was closed under a cached write";
  EXPECT_EQ(dev->fd(), replica_fd);
  EXPECT_EQ(files_in(pool_dir), 1u);

  f.wb_settle();
  EXPECT_TRUE(dev->local_cache().empty());
  EXPECT_EQ(f.replica_bytes(0, 8192), a) << "the cached write did not reach the replica";
  EXPECT_EQ(files_in(pool_dir), 1u) << "released under a running request";

  dev->barrier.complete(request, repl::target::EventSet{repl::target::EventType::request});
  sm::testing::drain();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(files_in(pool_dir), 0u) << out;
  EXPECT_LT(dev->fd(), 0);
  EXPECT_EQ(file_size(other.get()), 0) << "another file was written";
}

// A descriptor per open snapshot: the same snapshot reuses its own, another
// gets another. Releasing the storage closes them and removes the replica
// and both of its replica-add snapshots.
TEST(FsDevice, CloneDescriptorsAndStorageRelease) {
  started_fixture f;
  auto dev = f.ds->get_fs_device(vol);
  ASSERT_TRUE(dev);
  const dm::dev_id snap_a = vol | repl::target::Device::repl_add_snap_bit_a;
  const dm::dev_id snap_b = vol | repl::target::Device::repl_add_snap_bit_b;
  // The replica-add snapshots, as the replica add makes them.
  for (dm::dev_id snap : {snap_a, snap_b}) {
    const int fd = f.ds->open_volume(dm::pool_id(1), snap, dev->size(), O_CREAT | O_RDWR, Xattr::none);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Each snapshot holds its own bytes, as the replica add wrote them.
  for (dm::dev_id snap : {snap_a, snap_b}) {
    const int fd = f.ds->open_volume(dm::pool_id(1), snap, dev->size(), O_RDWR, Xattr::none);
    ASSERT_GE(fd, 0);
    const std::string bytes(4096, snap == snap_a ? 'a' : 'b');
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
  }
  const auto read_first = [](int fd) {
    std::string out(4096, '\0');
    return ::pread(fd, out.data(), out.size(), 0) == ssize_t(out.size()) ? out : std::string("read failed");
  };
  // Two snapshot reads interleaved: the second snapshot's open leaves the
  // first one's descriptor, which a read still in progress holds, alone.
  const int a1 = dev->open_clone(snap_a);
  ASSERT_GE(a1, 0);
  EXPECT_EQ(dev->open_clone(snap_a), a1) << "the same snapshot reuses its descriptor";
  const int b1 = dev->open_clone(snap_b);
  ASSERT_GE(b1, 0);
  EXPECT_NE(b1, a1);
  EXPECT_EQ(read_first(a1), std::string(4096, 'a')) << "the first snapshot's descriptor was closed or reused";
  EXPECT_EQ(read_first(b1), std::string(4096, 'b'));
  EXPECT_EQ(dev->open_clone(snap_a), a1);
  EXPECT_TRUE(dev->clone_open(snap_a) && dev->clone_open(snap_b));
  // Removing one snapshot closes only its own descriptor.
  dev->remove_clone(snap_a);
  EXPECT_FALSE(dev->clone_open(snap_a));
  EXPECT_EQ(read_first(b1), std::string(4096, 'b'));
  EXPECT_EQ(files_in(f.pool_dir()), 2u);
  dev->release_storage();
  EXPECT_EQ(files_in(f.pool_dir()), 0u);
  EXPECT_LT(dev->fd(), 0);
  EXPECT_FALSE(dev->clone_open(snap_b));
}

// The write quiesce and the log_data switch work at a quiet point: they
// wait for the requests that entered the device's barrier before them,
// flushes arriving meanwhile wait until they are done, and the switch
// changes the mode only after the fsync-done ids pushed before it are in
// the log. A change for a node outside the volume applies at once.
TEST(FsDevice, BarrierMachinesWaitForEarlierRequestsAndHoldFlushesBack) {
  using repl::target::EventSet;
  using repl::target::EventType;
  struct row {
    const char* name;
    bool switch_mode;
  } rows[] = {{"write quiesce", false}, {"log_data switch", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    started_fixture f;
    auto dev = f.ds->get_fs_device(vol);
    ASSERT_TRUE(dev);
    const bool before = dev->log_data();
    // A request running before the machine starts, and an acknowledged
    // write whose id still waits for its fsync-done record.
    auto early = dev->barrier.try_enter(EventSet{EventType::request});
    ASSERT_TRUE(early);
    f.ds->fsync_done_accumulator()->push(77);
    bool mode_at_batch = !before;
    f.ds->fsync_done_accumulator()->after_swap = [&] { mode_at_batch = dev->log_data(); };
    const uint64_t batches = f.ds->fsync_done_accumulator()->batches();
    if (r.switch_mode) {
      cdb::block_state next = replay_fixture::held_volume();
      next.version = 8;
      next.log_data = !before;
      f.ds->block_state_change(cdb::version(8), BlockUpdateType::change, next, cdb::op_id(0), cdb::token(0), {});
    } else {
      dev->start_write_quiesce();
    }
    sm::testing::drain();
    auto* flush = new sm::testing::Recorder();
    flush->run_start_event(sm::create, nullptr);
    auto flush_entry = dev->barrier.enter(*flush, EventSet{EventType::flush}, sm::flush_complete);
    sm::testing::drain();
    const auto flush_went = [&] {
      for (sm::Event e : flush->events())
        if (e == sm::flush_complete) return true;
      return false;
    };
    EXPECT_FALSE(flush_went()) << "a flush went on before the earlier request ended";
    EXPECT_EQ(dev->log_data(), before);

    dev->barrier.complete(early, EventSet{EventType::request});
    for (int round = 0; round < 3; ++round) {
      sm::testing::drain();
      log_test::write_all();
    }
    EXPECT_TRUE(flush_went()) << "the held flush was not let go";
    if (r.switch_mode) {
      EXPECT_EQ(dev->log_data(), !before) << "the new mode was not applied";
      EXPECT_GT(f.ds->fsync_done_accumulator()->batches(), batches);
      EXPECT_EQ(f.ds->fsync_done_accumulator()->pending_values(), 0u);
      EXPECT_EQ(mode_at_batch, before) << "the mode changed before the fsync-done ids were logged";
    } else {
      EXPECT_EQ(dev->log_data(), before);
    }
    f.ds->fsync_done_accumulator()->after_swap = nullptr;
    dev->barrier.complete(flush_entry, EventSet{EventType::flush});
    sm::testing::drain();
    EXPECT_TRUE(dev->barrier.empty());
    flush->release();
  }
  // Outside the volume the mode follows the change at once.
  started_fixture f;
  auto dev = f.ds->get_fs_device(vol);
  ASSERT_TRUE(dev);
  cdb::block_state gone = changed({2, 3, 4}, uint64_t(1) << 30);
  gone.log_data = !dev->log_data();
  f.ds->block_state_change(cdb::version(8), BlockUpdateType::change, gone, cdb::op_id(0), cdb::token(0), {});
  EXPECT_EQ(dev->log_data(), gone.log_data);
}

}  // namespace
