// The write-log datastore before start-up: its message table, the
// timestamp query bounds, the storage head's table, and the replay's
// choice of which data records to skip.
#include "fsstore/fs_data_store.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fsstore/log_test_env.h"
#include "fsstore/replay_overlap.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;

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
                                                   repl::target::DoneBatchers{flush_done, writeback_done}, store);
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
  // Ids whose request classes are not built yet answer "not supported";
  // a moved snapshot is refused outright.
  struct row {
    MsgId id;
    tq::Status want;
  } rows[] = {{MsgId::write, tq::Status::not_supported},     {MsgId::discard, tq::Status::not_supported},
              {MsgId::write_done, tq::Status::not_supported}, {MsgId::read, tq::Status::not_supported},
              {MsgId::flush, tq::Status::not_supported},      {MsgId::clone, tq::Status::not_supported},
              {MsgId::get_vol_checksum, tq::Status::not_supported}, {MsgId::snap_move, tq::Status::invalid_value}};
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
