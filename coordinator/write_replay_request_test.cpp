// The replay of the write log at go-live on the write road's rig: writes
// that a previous run of the daemon logged in the shared-memory pool are
// handed over by the pool's replay, enter the volume's cache (newer data
// winning) and are sent to the replicas again with their logged version and
// time; a write whose pages were released comes back from the replicas, a
// discard goes as a discard, a write of a volume not attached here is
// declined. The checks look at what the replicas received and at what is
// left in the pool, the cache and the sets afterwards.
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/read_replicas.h"
#include "coordinator/write_replay_request.h"
#include "coordinator/write_road_test_util.h"
#include "runtime/checksum.h"

namespace {

using namespace coordinator_testing;
using rr = read_replicas;
constexpr uint64_t B = 4096;
constexpr cdb::version V = 3;

enum class kind { write, freed, discard };

struct replay_rig : write_fx {
  read_replicas replicas{*transport};
  explicit replay_rig(const road_options& o = {}) : write_fx(o) { ds->adopt_device(dev); }
  // The store lets the device go without waiting for its machines (which
  // the rig's own end drains).
  ~replay_rig() { ds->remove_device_from_map(dev->id()); }

  // A write the previous run logged and had not finished: its pages hold
  // seeds seed, seed + 1, ... (a freed write gave its pages back; a
  // discard has none). Handed to the store at once when `hand_over`, as
  // the pool's replay would; else left in the log.
  void logged(kind k, dm::dev_id volume, uint64_t offset, uint32_t blocks, uint64_t time, uint32_t seed,
              bool hand_over = false) {
    net::Timestamp ts = rr::ts(V, time);
    ts.node_ = net::node_id(1);
    rm::reservation res;
    ASSERT_TRUE(pool.log_try_reserve(res));
    shm::buf_pool::log_ref_instance rec;
    std::vector<iovec> iov;
    std::vector<BlockChecksum> sums;
    if (k == kind::discard) {
      rec = pool.log_write(res, ts, volume, io::off(offset), nullptr, int(blocks), nullptr);
    } else {
      iov.resize(blocks);
      ASSERT_TRUE(pool.try_alloc(iov.data(), blocks));
      for (uint32_t b = 0; b < blocks; ++b) std::memcpy(iov[b].iov_base, rr::pattern(seed + b).data(), B);
      sums.resize(blocks);
      Checksum::instance()->calculate_block(sums.data(), iov.data(), int(blocks), blocks * B, false);
      rec = pool.log_write(res, ts, volume, io::off(offset), iov.data(), int(blocks), sums.data());
      if (k == kind::freed) {
        pool.mark_data_freed(*rec);
        pool.free(iov.data(), int(blocks));
        iov.clear();
        sums.clear();
      }
    }
    if (hand_over) {
      ASSERT_TRUE(ds->async_writes_replay_handler(std::move(rec), iov, sums));
      return;
    }
    // The daemon ended here: the record stays in the log.
    (void)rec.release();
  }
  // What go-live does with the log.
  void replay() {
    pool.log_replay(net::node_id(1), [this](shm::buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                           const std::vector<BlockChecksum>& sums) {
      return ds->async_writes_replay_handler(std::move(r), iov, sums);
    });
    ds->make_write_replay_reqs();
    drain();
  }
  // The bytes of a data message (after its head and checksums).
  std::vector<uint8_t> payload(const td::sent& m) const {
    const net::rdwr_req_body b = body(m);
    const size_t head = body_at(m) + b.size() + 4 * size_t(b.size_.to_int() / int32_t(B));
    return std::vector<uint8_t>(m.whole.begin() + long(head), m.whole.begin() + long(head) + b.size_.to_int());
  }
  const std::string& pool_file() const { return own_pool.file; }
  const shm::testing::geom& pool_geom() const { return own_pool.g; }
  uint32_t replays_running() const { return sets[0]->async_replay_in_progress_.load(); }
};

std::vector<uint8_t> seeds(uint32_t first, uint32_t n) {
  std::vector<uint8_t> out;
  for (uint32_t s = first; s < first + n; ++s) {
    const auto b = rr::pattern(s);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// One go-live over a log holding every kind of record: each cached piece
// reaches every replica once with the logged version and time, the newer
// of two overlapping writes winning; the replays count on their set until
// they end; afterwards the pool has every page and record back.
TEST(WriteReplay, GoLiveReplaysTheLogOncePerCachedPiece) {
  replay_rig f;
  ASSERT_TRUE(f.ok);
  ASSERT_FALSE(f.pool.replayed());
  const uint64_t pages = f.pool.allocated_unsafe();
  // Oldest first: blocks 0-3, then a newer write over blocks 2-5.
  f.logged(kind::write, 42, 0, 4, 1001, 10);
  f.logged(kind::write, 42, 2 * B, 4, 1002, 20);
  f.logged(kind::freed, 42, 16 * B, 2, 1003, 30);
  f.logged(kind::discard, 42, 32 * B, 4, 1004, 0);
  f.logged(kind::write, 99, 0, 1, 1005, 40);  // a volume attached elsewhere now
  // The freed write's data as its replicas wrote it back.
  for (uint32_t n : {1u, 2u, 3u})
    for (uint32_t b = 0; b < 2; ++b) f.replicas.put(n, (16 + b) * B, rr::pattern(30 + b), rr::ts(V, 1003));

  f.replay();
  struct want {
    uint64_t offset;
    uint32_t blocks;
    uint64_t time;
    MsgId id;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> first = seeds(10, 2);  // what is left of the older write
  const want wants[] = {
      {0, 2, 1001, MsgId::write, first},
      {2 * B, 4, 1002, MsgId::write, seeds(20, 4)},
      {16 * B, 2, 1003, MsgId::write, seeds(30, 2)},
      {32 * B, 4, 1004, MsgId::discard, {}},
  };
  std::map<uint64_t, std::set<uint32_t>> nodes_by_offset;
  for (const auto& m : f.writes()) {
    const net::rdwr_req_body b = f.body(m);
    SCOPED_TRACE(b.offset_.to_ulong());
    EXPECT_EQ(b.dev_id_, dm::dev_id(42));
    const want* w = nullptr;
    for (const want& x : wants)
      if (x.offset == b.offset_.to_ulong()) w = &x;
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(nodes_by_offset[w->offset].insert(m.node.val_).second) << "sent twice to node " << m.node.val_;
    EXPECT_EQ(m.id, w->id);
    EXPECT_EQ(uint64_t(b.size_.to_int()), w->blocks * B);
    EXPECT_EQ(b.ts_.version_, V);
    EXPECT_EQ(b.ts_.time_, w->time);
    if (w->id == MsgId::write) {
      EXPECT_EQ(f.payload(m), w->bytes);
    }
  }
  for (const want& w : wants) EXPECT_EQ(nodes_by_offset[w.offset], (std::set<uint32_t>{1, 2, 3})) << w.offset;
  // Only the freed write read its data back.
  std::set<uint64_t> read_at;
  for (const auto& m : f.transport->sent_messages())
    if (m.id == MsgId::read) read_at.insert(f.body(m).offset_.to_ulong());
  EXPECT_EQ(read_at, (std::set<uint64_t>{16 * B}));

  // Answered by the replicas, waiting for their flush: the cache holds the
  // replays, and the set counts them (a resync holds back meanwhile).
  EXPECT_EQ(f.dev->mounted_cache_.size(), 4u);
  EXPECT_EQ(f.replays_running(), 4u);
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.replays_running(), 0u);
  EXPECT_TRUE(f.dev->mounted_cache_.empty());
  EXPECT_EQ(f.locks_held(), 0u);
  EXPECT_EQ(f.pool.allocated_unsafe(), pages) << "the overwritten blocks' pages too";
  EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);
  EXPECT_EQ(f.pool.free_records_unsafe(), f.pool.num_records());
}

// Replays that cannot be sent end without sending and let go of what they
// held: a released write whose replicas hold only older copies (the
// recovery read fails), and a write whose device goes away before its
// replay runs.
TEST(WriteReplay, ReplaysThatCannotBeSentLetGo) {
  struct row {
    const char* name;
    kind k;
    bool device_going;
    bool reads;
  };
  const row rows[] = {
      {"released write, only older copies", kind::freed, false, true},
      {"device going away", kind::write, true, false},
      {"device going away, released write", kind::freed, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    replay_rig f;
    ASSERT_TRUE(f.ok);
    const uint64_t pages = f.pool.allocated_unsafe();
    for (uint32_t n : {1u, 2u, 3u})
      for (uint32_t b = 0; b < 2; ++b) f.replicas.put(n, (8 + b) * B, rr::pattern(50 + b), rr::ts(V, 999));
    f.logged(r.k, 42, 8 * B, 2, 1000, 50, true);
    ASSERT_EQ(f.dev->mounted_cache_.size(), 1u);
    if (r.device_going)
      f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(f.vol), true));
    ::testing::internal::CaptureStderr();
    f.ds->make_write_replay_reqs();
    f.drain();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.writes().empty());
    size_t reads = 0;
    for (const auto& m : f.transport->sent_messages()) reads += m.id == MsgId::read;
    EXPECT_EQ(reads > 0, r.reads);
    if (r.reads) {
      EXPECT_NE(log.find("Failed to recover async write data dev 42"), std::string::npos) << log;
    }
    EXPECT_EQ(f.replays_running(), 0u);
    EXPECT_TRUE(f.dev->mounted_cache_.empty());
    EXPECT_EQ(f.locks_held(), 0u);
    EXPECT_EQ(f.pool.allocated_unsafe(), pages);
    EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 0u);
  }
}

// Newer logged writes cut an older one into three replayed pieces. The
// first piece ends while the others still wait for their flush; the pool
// then hands out every free page to a new logged write. The older record
// still says `write`, so none of its pages may be among them: a daemon
// killed now (the pool's object reopened as it stands) must pass the
// start's log check and replay every acknowledged block.
TEST(WriteReplay, PiecesKeepTheRecordsPagesUntilItIsReleased) {
  replay_rig f;
  ASSERT_TRUE(f.ok);
  ASSERT_FALSE(f.pool_file().empty());
  f.logged(kind::write, 42, 0, 5, 1001, 10);   // blocks 0-4
  f.logged(kind::write, 42, 1 * B, 1, 1002, 20);
  f.logged(kind::write, 42, 3 * B, 1, 1003, 30);
  f.replay();
  std::set<uint64_t> first_piece;
  for (const auto& m : f.writes())
    if (f.body(m).offset_.to_ulong() == 0) first_piece.insert(f.body(m).ts_.sm_id());
  ASSERT_EQ(first_piece.size(), 1u);
  for (uint32_t n : {1u, 2u, 3u})
    (void)StateMachine::send_to_sm_id_if_accepted(*first_piece.begin(), sm::flush_complete,
                                                 reinterpret_cast<void*>(uintptr_t(n)));
  f.drain();
  ASSERT_EQ(f.replays_running(), 4u) << "the first piece ended, the rest wait";

  // A new write takes every page that is free now.
  std::vector<iovec> taken;
  for (iovec v{}; f.pool.try_alloc(&v, 1);) taken.push_back(v);
  ASSERT_FALSE(taken.empty());
  std::vector<BlockChecksum> sums(taken.size());
  for (iovec& v : taken) std::memcpy(v.iov_base, rr::pattern(90).data(), B);
  rm::reservation res;
  ASSERT_TRUE(f.pool.log_try_reserve(res));
  net::Timestamp ts = rr::ts(V, 2000);
  ts.node_ = net::node_id(1);
  auto fresh = f.pool.log_write(res, ts, 43, io::off(0), taken.data(), int(taken.size()), sums.data());

  // kill -9 here: the object as it stands, opened by a new pool.
  shm::testing::temp_dir d;
  const std::string copy = d.file("pool");
  std::filesystem::copy_file(f.pool_file(), copy);
  shm::buf_pool reopened;
  ASSERT_EQ(reopened.init(shm::buf_pool::version_, shm::testing::conf_for(f.pool_geom()), copy.c_str(), false, false),
            0)
      << "the log check refused the pool";
  std::map<uint64_t, std::vector<uint8_t>> blocks;  // volume 42, newest write winning
  reopened.log_replay(net::node_id(1), [&](shm::buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                          const std::vector<BlockChecksum>&) {
    if (r->dev == 42)
      for (size_t b = 0; b < iov.size(); ++b) {
        const auto* p = static_cast<const uint8_t*>(iov[b].iov_base);
        blocks[r->offset.to_ulong() + b * B].assign(p, p + B);
      }
    (void)r.release();
    return false;
  });
  const std::pair<uint64_t, uint32_t> want[] = {{0, 10}, {1 * B, 20}, {2 * B, 12}, {3 * B, 30}, {4 * B, 14}};
  for (const auto& [off, seed] : want) {
    SCOPED_TRACE(off);
    ASSERT_EQ(blocks.count(off), 1u);
    EXPECT_EQ(blocks[off], rr::pattern(seed));
  }
  reopened.clear_and_unmap();

  f.pool.log_release(res, std::move(fresh));
  f.pool.free(taken.data(), int(taken.size()));
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.replays_running(), 0u);
  EXPECT_EQ(f.pool.free_records_unsafe(), f.pool.num_records());
}

}  // namespace
