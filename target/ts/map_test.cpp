/*
 * Drives a map through writes, write-done notices, stable reports and flushes, and checks what
 * lookups, listings, statistics and alerts answer. The map runs on fakes: a log that counts
 * references, a host that records calls, and level files whose contents the tests fill in through
 * a shared structure. Small tables cover the merge rules, a random run compares lookups with a
 * simple model, and another checks after every step that the log references match the entries. A
 * flush is played by hand: begin it, report the old data stable or copy the entries into level 1,
 * then end it.
 */
#include "target/ts/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "messaging/response_bodies.h"
#include "target/target_test_util.h"
#include "target/ts/ts_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;
constexpr int TSM_L0 = TimestampMap::TSM_L0, TSM_L1 = TimestampMap::TSM_L1;

constexpr dm::dev_id vol = 42;
constexpr dm::rset_id rset = 0;

BlockLocator block(uint64_t i, dm::dev_id dev = vol) { return {dev, i * block_size, rset}; }

// A write-done notice in its wire form.
struct Notice {
  // Room for eight nodes, more than the five the map accepts, so a test can build a notice that
  // breaks the limit. The alignment is needed to construct the message in place.
  alignas(8) uint8_t buf[net::write_done::size(8)] = {};
  Notice(const BlockLocator& bl, uint32_t n, const Timestamp& ts, const std::vector<uint32_t>& nodes) {
    new (buf) net::write_done(n, bl.to_net(), ts.to_net(), nodes.begin(), nodes.end());
  }
  // The reference points into this object, so the notice has to outlive the call that uses it.
  const net::write_done& wd() const { return *reinterpret_cast<const net::write_done*>(buf); }
};

class TimestampMapTest : public ::testing::Test {
 protected:
  TimestampMapTest() { remake(small_config()); }

  // The old map is destroyed before the new one is built, so two maps never share the log and
  // host. What was put in levels_ survives, and so do the log's records; tests that want empty
  // levels clear them first.
  void remake(const runtime_config& conf) {
    map_.reset();
    map_ = std::make_unique<TimestampMap>(conf, "/nonexistent", log_, &host_, std::make_unique<FakeLevels>(levels_));
  }
  // Returns the LSN of the logged record. With csum set, the write counts as waiting for its data
  // until stable is called with that LSN. The checksum value itself is arbitrary.
  lsn_t insert(const BlockLocator& bl, uint32_t n, const Timestamp& ts, bool csum = false) {
    std::vector<BlockChecksum> c(n, 0x1234);
    return map_->insert(tx_, bl, n, ts, csum ? c.data() : nullptr);
  }
  void done(const BlockLocator& bl, uint32_t n, const Timestamp& ts, const std::vector<uint32_t>& nodes) {
    Notice notice(bl, n, ts, nodes);
    map_->write_done(tx_, notice.wd());
  }
  // A default timestamp is passed, so what the tests expect rests on the block range and the LSN
  // alone.
  void stable(const BlockLocator& bl, uint32_t n, lsn_t lsn) {
    map_->data_stable(bl.dev_id_, bl.offset_, n, bl.repl_set_id_, net::Timestamp(), lsn);
  }
  Timestamp find(const BlockLocator& bl) {
    net::Timestamp t;
    map_->find(bl, 1, &t);
    return Timestamp(t.version_, t.time_, t.node_);
  }
  // Makes the level claim records of the volume without adding any. That claim decides whether a
  // notice without nodes leaves a tombstone or erases the entry.
  void level_holds(int level, dm::dev_id dev = vol) {
    std::lock_guard g(levels_->lock);
    levels_->devs.insert(std::make_tuple(level, dev, rset));
  }
  // Counts the current map alone; after a flush begins, entries that moved to the previous map are
  // no longer in it.
  uint64_t count(dm::dev_id dev = vol) { return TimestampMap::num_records(map_->curr_stats(), dev, rset); }

  FakeLog log_;
  FakeHost host_;
  // Shared with the fake levels each map owns, so a test can change the contents while a map uses
  // them and keep them across remake.
  std::shared_ptr<FakeLevels::Shared> levels_ = std::make_shared<FakeLevels::Shared>();
  Tx tx_{nullptr};
  std::unique_ptr<TimestampMap> map_;
};

// ---- merge rules

enum class State { absent, pending, partial, tombstone };

// Pending means that no node has reported the write yet, partial that some have. The tombstone
// test comes first, since a tombstone without nodes would otherwise pass for pending.
State state_of(const std::optional<TimestampLSN>& e) {
  if (!e) return State::absent;
  if (e->ts_.tombstone()) return State::tombstone;
  return e->num_nodes_ == 0 ? State::pending : State::partial;
}

// One step on the test block. A notice with an empty node list stands for a write that every
// replica has.
struct Op {
  enum Kind { write, write_csum, notice, stable_of, flush } kind;
  uint64_t version = 0, time = 0;
  std::vector<uint32_t> nodes = {};
  int of = -1;  // stable_of: the op whose record became stable
};

// The state and the count describe the current map, while the find columns describe the answer
// over both maps and the levels. This is why an absent entry can still be found after a flush.
struct MergeCase {
  const char* name;
  bool level_holds_volume;
  std::vector<Op> ops;
  State state;
  uint64_t find_version, find_time;
  uint64_t count;
  // An index into ops, not an LSN; -1 leaves the LSN unchecked.
  int lsn_of = -1;  // the op whose record the entry keeps, when checked
};

// Each case plays its steps on a single block of a new map. For example, a write at (2, 5) and a
// notice for it without nodes, with a level holding the set, give a tombstone: version 2, time 0,
// and no counted record.
TEST_F(TimestampMapTest, MergeRules) {
  const MergeCase cases[] = {
      {"older write-done notice is ignored",
       false, {{Op::write, 2, 5}, {Op::notice, 2, 4, {1, 2}}}, State::pending, 2, 5, 1, 0},
      {"older version loses even with a larger time",
       false, {{Op::write, 3, 1}, {Op::notice, 2, 9, {1}}}, State::pending, 3, 1, 1, 0},
      {"equal notice applies",
       false, {{Op::write, 2, 5}, {Op::notice, 2, 5, {1, 2}}}, State::partial, 2, 5, 1, 1},
      {"empty node list erases when no level holds the set",
       false, {{Op::write, 2, 5}, {Op::notice, 2, 5, {}}}, State::absent, 0, 0, 0},
      {"empty node list leaves a tombstone when a level holds the set",
       true, {{Op::write, 2, 5}, {Op::notice, 2, 5, {}}}, State::tombstone, 2, 0, 0, 1},
      {"empty node list for a block never written erases nothing",
       false, {{Op::notice, 2, 5, {}}}, State::absent, 0, 0, 0},
      {"notice for a block never written records its nodes",
       false, {{Op::notice, 2, 5, {3}}}, State::partial, 2, 5, 1, 0},
      {"notice older than the previous map's entry is ignored",
       false, {{Op::write, 2, 5}, {Op::flush}, {Op::notice, 2, 4, {1}}}, State::absent, 2, 5, 0},
      {"notice newer than the previous map's entry leaves a tombstone",
       false, {{Op::write, 2, 5}, {Op::flush}, {Op::notice, 2, 6, {}}}, State::tombstone, 2, 0, 0, 2},
      {"new write turns a tombstone pending and counts it again",
       true, {{Op::write, 2, 5}, {Op::notice, 2, 5, {}}, {Op::write, 2, 6}}, State::pending, 2, 6, 1, 2},
      {"new write turns a partial entry pending",
       false, {{Op::write, 2, 5}, {Op::notice, 2, 5, {1}}, {Op::write, 2, 6}}, State::pending, 2, 6, 1, 2},
      {"write with checksums keeps the old record until stable",
       false, {{Op::write, 2, 5}, {Op::write_csum, 2, 6}}, State::pending, 2, 6, 1, 0},
      {"stable moves the entry to the checksummed record",
       false, {{Op::write, 2, 5}, {Op::write_csum, 2, 6}, {Op::stable_of, 0, 0, {}, 1}}, State::pending, 2, 6, 1, 1},
      {"write without checksums moves the entry at once",
       false, {{Op::write, 2, 5}, {Op::write, 2, 6}}, State::pending, 2, 6, 1, 1},
      {"first write with checksums takes its own record",
       false, {{Op::write_csum, 2, 5}}, State::pending, 2, 5, 1, 0},
      {"stable after the entry completed leaves it",
       true, {{Op::write_csum, 2, 5}, {Op::notice, 2, 5, {}}, {Op::stable_of, 0, 0, {}, 0}}, State::tombstone, 2, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The level contents outlive the map, so the claim made by an earlier case has to be removed.
    levels_->devs.clear();
    remake(small_config());
    if (c.level_holds_volume) level_holds(TSM_L0);
    std::vector<lsn_t> lsns;
    for (const Op& op : c.ops) {
      // Steps that log nothing still fill a slot, which keeps the LSN list in step with the
      // indexes used by the table.
      lsn_t lsn = invalid_lsn;
      switch (op.kind) {
        case Op::write:
        case Op::write_csum:
          lsn = insert(block(1), 1, Timestamp(op.version, op.time, net::node_id(4)), op.kind == Op::write_csum);
          break;
        case Op::notice:
          done(block(1), 1, Timestamp(op.version, op.time, net::node_id(4)), op.nodes);
          // The notice helper returns no LSN, so it is taken from the newest log record.
          lsn = log_.records().back().lsn;
          break;
        case Op::stable_of:
          // A forgotten index of -1 turns into a huge unsigned value, and at throws instead of
          // reading outside the list.
          stable(block(1), 1, lsns.at(op.of));
          break;
        case Op::flush:
          map_->begin_flush_to_l1();
          break;
      }
      lsns.push_back(lsn);
    }
    const auto e = map_->curr_entry(block(1));
    EXPECT_EQ(state_of(e), c.state);
    const Timestamp f = find(block(1));
    EXPECT_EQ(f.version_, c.find_version);
    EXPECT_EQ(f.time_, c.find_time);
    EXPECT_EQ(count(), c.count);
    if (c.lsn_of >= 0 && e) {
      EXPECT_EQ(e->lsn_, lsns.at(c.lsn_of));
    }
    // This relies on the table: each case that ends partial has the deciding notice as its last
    // step.
    if (e && c.state == State::partial) {
      EXPECT_EQ(e->num_nodes_, c.ops.back().nodes.size());
    }
  }
}

// Time 0 (a forgotten block or a tombstone) is answered for a block only
// when no write of it was logged, or once a write no older than the newest
// logged one was reported done on every replica (a notice without nodes);
// until then the newest logged write is answered, whatever older or partial
// notices arrive, and through the hand-over of the map to the level files.
// Random runs over a few blocks against that model.
TEST_F(TimestampMapTest, TimeZeroOnlyForASettledBlock) {
  // Few blocks and many steps, so that writes, stale notices and flushes meet on the same block
  // often.
  constexpr uint64_t blocks = 4;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    levels_->devs.clear();
    for (auto& l : levels_->records) l.clear();
    remake(small_config());
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t n) { return uint64_t(rng() % n); };
    std::vector<Timestamp> logged[blocks];          // per block, in the order logged
    // Stays empty until the first notice without nodes for the block.
    std::optional<Timestamp> settled[blocks];       // the newest write reported done everywhere
    uint64_t version = 2, time = 10;
    bool in_flush = false;
    for (int op = 0; op < 300; ++op) {
      const uint64_t b = pick(blocks);
      // Out of ten draws, 0 to 3 write, 4 and 5 report some nodes, 6 and 7 report every node, and
      // 8 and 9 start or end a flush.
      const uint64_t k = pick(10);
      std::string what;
      // A block without writes gets one whatever was drawn, so the notice branches never pick from
      // an empty list, which would be a division by zero.
      if (k < 4 || logged[b].empty()) {
        // A newer write: a new version now and then, its time starting low.
        if (pick(8) == 0) {
          ++version;
          // The time falls while the version rises, as from (2, 50) to (3, 3), so an order that
          // looked at time first would fail. Versions never fall, so the last logged write of a
          // block is its newest.
          time = pick(5);
        }
        const Timestamp ts(version, ++time, net::node_id(4));
        insert(block(b), 1, ts);
        logged[b].push_back(ts);
        what = "write";
      } else if (k < 6) {
        // Any earlier write may be chosen, so many notices are stale and must not disturb the
        // newer one.
        const Timestamp ts = logged[b][pick(logged[b].size())];
        done(block(b), 1, ts, pick(2) ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, 2});
        what = "notice for some nodes";
      } else if (k < 8) {
        const Timestamp ts = logged[b][pick(logged[b].size())];
        done(block(b), 1, ts, {});
        // Notices arrive in any order, so a late one for an old write must not lower the mark.
        if (!settled[b] || *settled[b] < ts) settled[b] = ts;
        what = "notice for every node";
      } else if (!in_flush) {
        map_->begin_flush_to_l1();
        in_flush = true;
        what = "flush starts";
      } else {
        // The previous map goes into level 1 (the newer record of a block
        // wins, tombstones kept), then the map lets it go.
        for (uint64_t i = 0; i < blocks; ++i) {
          const auto e = map_->prev_entry(block(i));
          if (!e) continue;
          std::lock_guard g(levels_->lock);
          auto& l1 = levels_->records[TSM_L1];
          auto it = std::find_if(l1.begin(), l1.end(), [&](const disk::TimestampRecord& r) { return r.bl_ == block(i); });
          // The level already has something newer, so copying the entry would bring back an older
          // timestamp.
          if (it != l1.end() && e->ts_ < it->ts_) continue;
          if (it == l1.end()) it = l1.insert(l1.end(), disk::TimestampRecord{});
          it->bl_ = block(i);
          it->ts_ = e->ts_;
        }
        // Without this claim a later notice for every node would erase the entry, and the older
        // record in the level would answer again.
        level_holds(TSM_L1);
        map_->end_flush_to_l1();
        in_flush = false;
        what = "flush ends";
      }
      // Every block is checked after each step, since a flush changes where the answers for all of
      // them come from.
      for (uint64_t i = 0; i < blocks; ++i) {
        const Timestamp got = find(block(i));
        if (logged[i].empty()) {
          EXPECT_EQ(got.time_, 0u) << "op " << op << " (" << what << "), block " << i;
          continue;
        }
        const Timestamp newest = logged[i].back();
        // Settled means that the reported write is at least as new as the newest logged one. A
        // write after that makes the block unsettled again.
        const bool is_settled = settled[i] && !(*settled[i] < newest);
        if (got.time_ == 0)
          EXPECT_TRUE(is_settled) << "op " << op << " (" << what << "), block " << i << ": time 0 for a write in flight";
        // A settled block may answer with time 0 or with a timestamp, so nothing more is asked of
        // it.
        if (!is_settled) {
          EXPECT_EQ(got.version_, newest.version_) << "op " << op << " (" << what << "), block " << i;
          EXPECT_EQ(got.time_, newest.time_) << "op " << op << " (" << what << "), block " << i;
        }
      }
      // Stops at the first bad step, because the later ones would repeat the same failure.
      if (HasFailure()) return;
    }
  }
}

// Four blocks are written and a notice covers the middle two. No level holds the set, so those
// entries vanish and the outer two stay pending.
TEST_F(TimestampMapTest, WriteDoneCoversEveryBlockOfTheNotice) {
  insert(block(0), 4, Timestamp(2, 5, net::node_id(4)));
  EXPECT_EQ(count(), 4u);
  done(block(1), 2, Timestamp(2, 5, net::node_id(4)), {});
  EXPECT_EQ(map_->curr_size(), 2u);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(state_of(map_->curr_entry(block(0))), State::pending);
  EXPECT_EQ(state_of(map_->curr_entry(block(3))), State::pending);
  const auto recs = log_.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type, LogRecord::timestamp);
  // A record takes one reference per block it covers: four for the write, two for the notice.
  EXPECT_EQ(recs[0].num_refs, 4u);
  EXPECT_FALSE(recs[0].add_commit);
  EXPECT_EQ(recs[1].type, LogRecord::timestamp_done);
  EXPECT_EQ(recs[1].num_refs, 2u);
  EXPECT_TRUE(recs[1].add_commit);
  EXPECT_EQ(map_->last_lsn(), log_.lsn());
}

TEST_F(TimestampMapTest, StableBelowFlushLsnCountsDownThePreviousPeriod) {
  const lsn_t old = insert(block(1), 1, Timestamp(2, 5, net::node_id(4)), true);
  // The flush turns the current count of writes waiting for their data into the previous one, so
  // the next write starts a new count.
  map_->begin_flush_to_l1();
  const lsn_t fresh = insert(block(2), 1, Timestamp(2, 6, net::node_id(4)), true);
  EXPECT_EQ(map_->prev_buf_refs(), 1u);
  EXPECT_EQ(map_->curr_buf_refs(), 1u);

  // The waiter may reach its wait before or after the stable call; either way it must return once
  // the previous count is zero.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    map_->wait_bufs_flushed();
    woke = true;
  });
  // This LSN lies below the flush LSN, so it lowers the previous count and leaves the current one
  // at 1.
  stable(block(1), 1, old);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(map_->prev_buf_refs(), 0u);
  EXPECT_EQ(map_->curr_buf_refs(), 1u);
  // The previous map's entry is not touched.
  EXPECT_EQ(map_->prev_entry(block(1))->lsn_, old);
  stable(block(2), 1, fresh);
  EXPECT_EQ(map_->curr_buf_refs(), 0u);
  // The host hears of both LSNs, including the one whose entry had already left the current map.
  EXPECT_EQ(host_.stable(), (std::vector<lsn_t>{old, fresh}));
}

// ---- find

TEST_F(TimestampMapTest, FindPrefersTheNewestAndMemoryOnTies) {
  // Puts a record straight into a level, without a write or a log record.
  auto level_record = [&](int level, uint64_t blk, const Timestamp& ts) {
    disk::TimestampRecord r;
    r.bl_ = block(blk);
    r.ts_ = ts;
    levels_->records[level].push_back(r);
  };
  // Block 0 never written; 1 a tombstone; 2 a tie of memory and level 0;
  // 3 a newer level record; 4 a tie of the current and previous maps.
  level_holds(TSM_L0);
  insert(block(1), 1, Timestamp(3, 7, net::node_id(4)));
  done(block(1), 1, Timestamp(3, 7, net::node_id(4)), {});
  level_record(TSM_L0, 2, Timestamp(2, 5, net::node_id(9)));
  insert(block(2), 1, Timestamp(2, 5, net::node_id(3)));
  level_record(TSM_L1, 3, Timestamp(3, 1, net::node_id(9)));
  insert(block(3), 1, Timestamp(2, 9, net::node_id(3)));
  insert(block(4), 1, Timestamp(2, 5, net::node_id(4)));
  map_->begin_flush_to_l1();
  // The same version and time as in the previous map but another node, so the node shows which map
  // answered.
  insert(block(4), 1, Timestamp(2, 5, net::node_id(6)));

  struct Want {
    uint64_t version, time;
    // The node reveals the source: 9 was put in a level, 3 and 6 come from the current map. Block
    // 1 keeps version and node but has time 0, as a tombstone does.
    uint32_t node;
  } want[] = {{0, 0, 0}, {3, 0, 4}, {2, 5, 3}, {3, 1, 9}, {2, 5, 6}};
  net::Timestamp out[5];
  // Filled with a nonzero value first, so the later check proves that the lookup writes this
  // field.
  for (auto& o : out) o.error_ = 0xAB;
  map_->find(block(0), 5, out);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].version_, want[i].version);
    EXPECT_EQ(out[i].time_, want[i].time);
    EXPECT_EQ(out[i].node_.val_, want[i].node);
    EXPECT_EQ(out[i].error_, 0u);
  }
  const Timestamp one = map_->find(block(3));
  EXPECT_EQ(one.version_, 3u);
  EXPECT_EQ(one.invalid_, 0u);
  // Lookups are counted per call, not per block: the call for five blocks and the one for a single
  // block make 2.
  EXPECT_EQ(map_->num_lookups(), 2u);
}

// ---- list

struct Listed {
  tq::Status status;
  uint32_t n, eof;
  uint64_t total;
  size_t size;
  std::vector<net::TimestampRecord> recs;
};

// Runs one listing and unpacks the reply into plain fields.
Listed run_list(TimestampMap& m, cdb::version v, uint64_t offset, uint32_t buf_size, dm::dev_id dev = vol) {
  rpc reply;
  m.list(reply, v, dev, rset, offset, buf_size);
  Listed l;
  const auto* head = reinterpret_cast<const net::get_timestamps_resp*>(reply.data());
  l.status = head->status_;
  l.n = head->num_brec_;
  l.eof = head->eof_;
  l.total = head->total_recs_;
  l.size = reply.size();
  // The reply size bounds the loop as well as the count, so a reply shorter than it claims gives
  // fewer records instead of a read past its end.
  for (uint32_t i = 0; i < l.n && l.size >= net::get_timestamps_resp::size(i + 1); ++i)
    l.recs.push_back(net::get_timestamps_resp::record_at(reply.data(), i));
  return l;
}

TEST_F(TimestampMapTest, ListJudgesEachBlockOnItsNewestRecord) {
  // Needed for block 1: its notice must leave a tombstone, because an erased entry would let the
  // older level record be listed.
  level_holds(TSM_L0);
  auto level_record = [&](int level, uint64_t blk, const Timestamp& ts) {
    disk::TimestampRecord r;
    r.bl_ = block(blk);
    r.ts_ = ts;
    levels_->records[level].push_back(r);
  };
  // 0: memory only; 1: a tombstone over an older level record; 2: too new
  // in memory over an older level record; 3: level only; 4: partially
  // replicated; 5: another volume; 6: previous map only.
  insert(block(0), 1, Timestamp(2, 1, net::node_id(4)));
  insert(block(6), 1, Timestamp(2, 2, net::node_id(4)));
  map_->begin_flush_to_l1();
  insert(block(1), 1, Timestamp(3, 1, net::node_id(4)));
  done(block(1), 1, Timestamp(3, 1, net::node_id(4)), {});
  level_record(TSM_L0, 1, Timestamp(2, 9, net::node_id(4)));
  // Version 9 is too new for the listing at version 5, yet it still hides the older level record,
  // so the block is missing from the answer.
  insert(block(2), 1, Timestamp(9, 1, net::node_id(4)));
  level_record(TSM_L1, 2, Timestamp(2, 9, net::node_id(4)));
  level_record(2, 3, Timestamp(4, 4, net::node_id(7)));
  insert(block(4), 1, Timestamp(2, 3, net::node_id(4)));
  done(block(4), 1, Timestamp(2, 3, net::node_id(4)), {2, 3});
  insert(block(5, 43), 1, Timestamp(2, 1, net::node_id(4)));

  const Listed all = run_list(*map_, 5, 0, 100);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.eof, 1u);
  ASSERT_EQ(all.n, 4u);
  // The header takes 24 bytes and each record 72, so four records make 312.
  EXPECT_EQ(all.size, 24u + 72u * 4);
  const uint64_t want_blocks[] = {0, 3, 4, 6};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all.recs[i].bl_.offset_.to_ulong(), want_blocks[i] * block_size);
  EXPECT_EQ(all.recs[1].ts_.version_, 4u);
  EXPECT_EQ(all.recs[1].ts_.node_.val_, 7u);
  EXPECT_EQ(all.recs[2].num_nodes_, 2u);
  EXPECT_EQ(all.recs[2].stable_nodes_[0].val_, 2u);
  EXPECT_EQ(all.recs[2].stable_nodes_[1].val_, 3u);
  EXPECT_EQ(all.recs[0].num_nodes_, 0u);
  // Per source: blocks 2 and 4 in the current map (the tombstone is not
  // counted), 0 and 6 in the previous one, 3 records in the levels.
  EXPECT_EQ(all.total, 2u + 2u + 3u);

  // The blocks column holds block numbers; offsets are derived from them. An end flag of 0 means
  // that sources still had records when the limit was reached, as when two of the four blocks are
  // asked for.
  struct Case {
    const char* name;
    cdb::version version;
    uint64_t offset;
    uint32_t buf_size;
    std::vector<uint64_t> blocks;
    uint32_t eof;
  } cases[] = {
      {"stopped by buf_size", 5, 0, 2, {0, 3}, 0},
      {"stopped by buf_size on the last block", 5, 0, 4, {0, 3, 4, 6}, 1},
      {"from an offset", 5, 4 * block_size, 100, {4, 6}, 1},
      {"version filter", 3, 0, 100, {0, 4, 6}, 1},
      {"version filter leaves no block", 2, 0, 100, {}, 1},
      {"nothing asked", 5, 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Listed l = run_list(*map_, c.version, c.offset, c.buf_size);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.eof, c.eof);
    EXPECT_EQ(l.size, net::get_timestamps_resp::size(c.blocks.size()));
    ASSERT_EQ(l.recs.size(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) EXPECT_EQ(l.recs[i].bl_.offset_.to_ulong(), c.blocks[i] * block_size);
  }
}

// The cap itself is allowed and one more is refused. A refused listing is a bare header of 24
// bytes with status -22.
TEST_F(TimestampMapTest, ListRefusesMoreRecordsThanItsCap) {
  insert(block(0), 1, Timestamp(2, 1, net::node_id(4)));
  const Listed at_cap = run_list(*map_, 5, 0, TimestampMap::max_list_records);
  EXPECT_EQ(at_cap.status, 0);
  EXPECT_EQ(at_cap.n, 1u);
  const Listed above = run_list(*map_, 5, 0, TimestampMap::max_list_records + 1);
  EXPECT_EQ(above.status, -22);
  EXPECT_EQ(above.n, 0u);
  EXPECT_EQ(above.size, 24u);
  const Listed huge = run_list(*map_, 5, 0, 0xFFFFFFFFu);
  EXPECT_EQ(huge.status, -22);
}

// ---- the log-reference ledger

// Every entry holds exactly one reference on its record while no
// checkpoint runs; a flush gives back the previous map's references.
TEST_F(TimestampMapTest, EveryLogReferenceIsGivenBackExactlyOnce) {
  std::mt19937 rng(29);
  struct Unstable {
    BlockLocator bl;
    uint32_t n;
    lsn_t lsn;
  };
  // Writes with checksums whose data has not been reported stable yet. Each must be reported
  // exactly once, or the map's count goes wrong.
  std::vector<Unstable> unstable;
  uint64_t time = 0;
  // A whole flush. Writes below the new flush LSN belong to the previous map, and their data is
  // reported stable before the flush ends; newer ones stay in the list.
  auto flush = [&] {
    map_->begin_flush_to_l1();
    const lsn_t fl = map_->flush_lsn();
    for (auto it = unstable.begin(); it != unstable.end();) {
      if (it->lsn < fl) {
        stable(it->bl, it->n, it->lsn);
        it = unstable.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(map_->prev_buf_refs(), 0u);
    map_->end_flush_to_l1();
  };
  for (int step = 0; step < 3000; ++step) {
    // Ranges of one to three blocks among the first few, so they overlap and an entry is often
    // replaced in part of a record.
    const uint32_t first = rng() % 12, n = 1 + rng() % 3;
    const int what = int(rng() % 100);
    // Of 100 draws 40 write, 35 send a notice, 17 report data stable, 4 flush and 4 switch the
    // level's claim.
    if (what < 40) {
      const bool csum = rng() % 2 == 0;
      const lsn_t lsn = insert(block(first), n, Timestamp(2, ++time, net::node_id(4)), csum);
      if (csum) unstable.push_back({block(first), n, lsn});
    } else if (what < 75) {
      // A notice for a recent write, sometimes an older one.
      const uint64_t t = time > 3 ? time - rng() % 3 : time;
      std::vector<uint32_t> nodes;
      // Counts down to build the list: 2 gives nodes 3 and 2, and 0 gives the empty list that
      // settles the blocks.
      for (uint32_t k = rng() % 3; k > 0; --k) nodes.push_back(k + 1);
      done(block(first), n, Timestamp(2, t, net::node_id(4)), nodes);
    } else if (what < 92) {
      if (!unstable.empty()) {
        // Picked at random, so data becomes stable in another order than it was logged.
        const size_t i = rng() % unstable.size();
        stable(unstable[i].bl, unstable[i].n, unstable[i].lsn);
        unstable.erase(unstable.begin() + long(i));
      }
    } else if (what < 96) {
      flush();
    } else {
      // A level starts or stops holding the volume: tombstones or erases.
      std::lock_guard g(levels_->lock);
      if (levels_->devs.empty())
        levels_->devs.insert(std::make_tuple(TSM_L0, vol, rset));
      else
        levels_->devs.clear();
    }
    // Holds after every step because a flush step runs to its end, so no previous map keeps
    // references of its own.
    ASSERT_EQ(log_.outstanding(), map_->curr_size()) << "step " << step;
  }
  // Everything stable, then two flushes empty both maps.
  for (const auto& u : unstable)
    if (u.lsn >= map_->flush_lsn()) stable(u.bl, u.n, u.lsn);
  // These were just reported, so they must leave the list before the flushes below, which would
  // report them a second time.
  unstable.erase(std::remove_if(unstable.begin(), unstable.end(),
                                [&](const Unstable& u) { return u.lsn >= map_->flush_lsn(); }),
                 unstable.end());
  flush();
  flush();
  EXPECT_EQ(map_->curr_size(), 0u);
  EXPECT_EQ(log_.outstanding(), 0u);
  // Guards against a run that balances only because no reference was ever taken.
  EXPECT_GT(log_.taken(), 0u);
}

// ---- statistics, alert, valid volumes

TEST_F(TimestampMapTest, UsageAlertFollowsTheTwoMarks) {
  // The default limits apply here, unlike the small configuration of the other tests.
  runtime_config conf;  // 32 GiB and 16 GiB
  remake(conf);
  constexpr uint64_t GiB = 1ull << 30;
  struct Step {
    uint64_t size;
    bool alarm_on;
    // The alert turns on above 32 GiB and off below 16 GiB, both strictly. In between it keeps its
    // state, so 20 GiB appears twice with different results. While on, every update raises it
    // again with the current size.
    std::vector<std::pair<bool, uint64_t>> calls;  // (raised, sz)
  } steps[] = {
      {10 * GiB, false, {}},
      {32 * GiB, false, {}},
      {33 * GiB, true, {{true, 33 * GiB}}},
      {20 * GiB, true, {{true, 20 * GiB}}},
      {16 * GiB, true, {{true, 16 * GiB}}},
      {16 * GiB - 1, false, {{false, 16 * GiB - 1}}},
      {20 * GiB, false, {}},
  };
  // The host keeps all alerts, so each step looks only at those added since the one before.
  size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.size);
    {
      // Spread over the three levels: the alert sums them.
      std::lock_guard g(levels_->lock);
      levels_->file_size[0] = s.size / 2;
      levels_->file_size[1] = s.size / 4;
      // The last level takes the rounding remainder, so the sum stays exact for 16 GiB - 1, which
      // does not divide by four.
      levels_->file_size[2] = s.size - s.size / 2 - s.size / 4;
    }
    map_->update_alert();
    EXPECT_EQ(map_->alarm_on(), s.alarm_on);
    const auto alerts = host_.cluster_.alerts();
    ASSERT_EQ(alerts.size(), seen + s.calls.size());
    for (size_t i = 0; i < s.calls.size(); ++i) {
      EXPECT_EQ(alerts[seen + i].type, tq::AlertType::ts_high_usage);
      EXPECT_EQ(alerts[seen + i].raised, s.calls[i].first);
      EXPECT_EQ(alerts[seen + i].words, std::vector<uint64_t>{s.calls[i].second});
    }
    seen = alerts.size();
  }
}

TEST_F(TimestampMapTest, StatisticsAddUpTheLevels) {
  // Builds the statistics of one set from pairs of node and record count; the pair's position
  // becomes the slot.
  auto stat = [](uint64_t n, std::vector<std::pair<uint32_t, uint64_t>> per_node) {
    stats::device d(n);
    d.num_nodes_ = uint32_t(per_node.size());
    for (size_t i = 0; i < per_node.size(); ++i) {
      d.nodes_[i] = net::node_id(per_node[i].first);
      d.records_per_node_[i] = per_node[i].second;
    }
    return d;
  };
  levels_->dev_stats[TSM_L0][{vol, rset}] = stat(10, {{1, 4}, {2, 6}});
  levels_->dev_stats[TSM_L1][{vol, rset}] = stat(3, {{1, 1}, {2, 2}});
  levels_->dev_stats[TSM_L1][{vol, 1}] = stat(5, {{3, 5}});
  levels_->dev_stats[2][{vol, rset}] = stat(100, {{1, 100}});  // above the levels counted per set

  uint64_t n = 99, per_node[5];
  // Filled with 99 so that slots without a node must be written to zero, not merely left alone.
  std::fill(std::begin(per_node), std::end(per_node), 99);
  map_->fill_stats(vol, rset, &n, per_node);
  // 10 from level 0 and 3 from level 1. The 100 in level 2 stay out, and per node the sums are 4 +
  // 1 and 6 + 2.
  EXPECT_EQ(n, 13u);
  EXPECT_EQ(std::vector<uint64_t>(per_node, per_node + 5), (std::vector<uint64_t>{5, 8, 0, 0, 0}));
  map_->fill_stats(77, rset, &n, per_node);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::vector<uint64_t>(per_node, per_node + 5), std::vector<uint64_t>(5, 0));

  std::shared_ptr<const TimestampMap::record_stats_type> before, after;
  map_->fill_stats(before);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  map_->update_record_stats();
  map_->fill_stats(after);
  // One entry per set found in levels 0 and 1: set 0, which both hold, and set 1.
  ASSERT_EQ(after->size(), 2u);
  EXPECT_TRUE(before->empty());  // a reader's copy is never changed
  // The order of the two sets is not fixed, so the wanted one is looked for.
  const target_vol_stat& s0 = after->at(0).repl_set_id_ == rset ? after->at(0) : after->at(1);
  EXPECT_EQ(s0.num_timestamp_records, 13u);
  // Here the per-node numbers are not added up: level 1's pairs come first, then level 0's, so a
  // node can appear twice.
  EXPECT_EQ(s0.num_timestamp_records_per_node,
            (std::vector<node_value_pair>{{net::node_id(1), 1}, {net::node_id(2), 2}, {net::node_id(1), 4},
                                          {net::node_id(2), 6}}));
}

TEST_F(TimestampMapTest, InitFailureRaisesItsAlert) {
  map_->alert_ts_init_failed();
  const auto alerts = host_.cluster_.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].type, tq::AlertType::ts_init_failed);
  EXPECT_TRUE(alerts[0].raised);
}

TEST(TimestampMapValidDevs, NodesAndNewNodesOfASetCount) {
  using target_testing::volume;
  FakeHost host;  // this node is 1
  host.add_volume(volume(10, {1, 2, 3}));
  host.add_volume(volume(11, {2, 3}, 7, {1}));  // a replica being added here
  host.add_volume(volume(12, {2, 3}));
  host.add_volume(volume(13, {2, 3}, 7, {4}));
  // Volume 10 lists node 1 among its nodes and 11 among its new nodes. Volume 12 has it in
  // neither, and the new node of 13 is another one.
  EXPECT_EQ(get_valid_devs(&host), (std::unordered_set<dm::dev_id>{10, 11}));
  EXPECT_TRUE(get_valid_devs(nullptr).empty());
}

// ---- broken invariants

using TimestampMapDeathTest = TimestampMapTest;

// Six nodes are one over the limit. The statement runs in a child process, so the fixture's map
// survives, and the pattern must match the text of the failed check.
TEST_F(TimestampMapDeathTest, MoreThanFiveNodesIsABrokenInvariant) {
  insert(block(1), 1, Timestamp(2, 5, net::node_id(4)));
  EXPECT_DEATH(done(block(1), 1, Timestamp(2, 5, net::node_id(4)), {1, 2, 3, 4, 5, 6}), "num_nodes <= max_stable_nodes");
}

// A write without checksums adds nothing to the count of writes waiting for their data, so
// reporting it stable would take that count below zero.
TEST_F(TimestampMapDeathTest, StableWithoutAChecksummedWriteIsABrokenInvariant) {
  const lsn_t lsn = insert(block(1), 1, Timestamp(2, 5, net::node_id(4)));
  EXPECT_DEATH(stable(block(1), 1, lsn), "curr_buf_refs_");
}

}  // namespace
}  // namespace ts
