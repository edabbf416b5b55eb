#include "repair/resync_range.h"

#include <gtest/gtest.h>

#include "repair/resync_test_util.h"

namespace {

using namespace resync_testing;

dm::node_list all3() { return dm::node_list{net::node_id(1), net::node_id(2), net::node_id(3)}; }

// A data message as a target got it: first block, block count, timestamp
// ranges, the data's first byte per block.
struct write_seen {
  uint32_t node;
  MsgId id;
  uint64_t block;
  uint32_t blocks;
  std::vector<net::TimestampRange> ranges;
  std::vector<uint8_t> first_bytes;
  std::vector<uint32_t> targets;
};

std::vector<write_seen> data_messages(resync_fx& f) {
  std::vector<write_seen> out;
  for (auto& m : f.transport->sent_messages()) {
    if (m.id != MsgId::write && m.id != MsgId::write_proxy && m.id != MsgId::read_write_proxy) continue;
    write_seen w{m.node.val_, m.id, 0, 0, {}, {}, {}};
    const uint8_t* p = m.body.data();
    net::rdwr_req_body b;
    size_t head;
    if (m.id == MsgId::write) {
      b = wire::load<net::rdwr_req>(p).body_;
      w.ranges.push_back(net::TimestampRange{b.ts_, io::len(b.size_.to_int())});
      head = sizeof(net::rdwr_req);
    } else {
      for (uint32_t i = 0; i < net::write_proxy_req::num_targets(p); ++i)
        w.targets.push_back(net::write_proxy_req::target(p, i).val_);
      b = net::write_proxy_req::body(p);
      for (uint32_t i = 0; i < b.num_timestamps_; ++i)
        w.ranges.push_back(net::rdwr_req_body::range_at(net::write_proxy_req::body_ptr(p), i));
      head = net::write_proxy_req::head_size_of(p);
    }
    w.block = b.offset_.to_ulong() / 4096;
    w.blocks = uint32_t(b.size_.to_int()) / 4096;
    if (m.id != MsgId::read_write_proxy) {
      // The data follows the checksums, in pages of its own.
      const std::vector<uint8_t>& all = m.whole.empty() ? m.body : m.whole;
      const size_t data = head + 4 * size_t(w.blocks);
      // Not in the head's buffer: a write to this node's own target reaches
      // it as built, and a store with direct I/O takes aligned blocks only.
      EXPECT_EQ(m.body.size(), data) << "the data of a write to node " << w.node << " in pages of its own";
      for (uint32_t j = 0; j < w.blocks && data + size_t(j) * 4096 < all.size(); ++j)
        w.first_bytes.push_back(all[data + size_t(j) * 4096]);
    }
    out.push_back(w);
  }
  return out;
}

struct split_case {
  const char* name;
  bool proxy_volume;
  std::map<uint32_t, node_records> records;
  // Expected: per data message (target or holder), first block, blocks,
  // timestamp range lengths in blocks.
  std::vector<std::tuple<uint32_t, MsgId, uint64_t, uint32_t, std::vector<uint64_t>>> messages;
  std::vector<uint64_t> released;  // blocks whose timestamps every next node is told done
};

TEST(ResyncRangeSplit, SubrangesTimestampRangesAndWrites) {
  const net::Timestamp a = ts(5, 100), b = ts(5, 200);
  const std::vector<split_case> cases = {
      {"without proxy writes two newest timestamps give two subranges", false,
       {{1, {{0, a}, {1, b}}}, {2, {{0, a}, {1, b}}}},
       {{3, MsgId::write_proxy, 0, 1, {1}}, {3, MsgId::write_proxy, 1, 1, {1}}},
       {0, 1}},
      {"with proxy writes one subrange carries two timestamp ranges", true,
       {{1, {{0, a}, {1, b}}}, {2, {{0, a}, {1, b}}}},
       {{1, MsgId::read_write_proxy, 0, 2, {1, 1}}},
       {0, 1}},
      {"holders differing by block give one subrange per holder set", false,
       {{1, {{0, a}, {1, a}}}, {2, {{0, a}}}, {3, {}}},
       {{3, MsgId::write_proxy, 0, 1, {1}}, {2, MsgId::write_proxy, 1, 1, {1}}, {3, MsgId::write_proxy, 1, 1, {1}}},
       {0, 1}},
      {"blocks every next node holds are not written, only released", false,
       {{1, {{0, a}}}, {2, {{0, a}}}, {3, {{0, a}}}},
       {},
       {0}},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    resync_fx f(c.proxy_volume);
    f.records = c.records;
    // The scan sees node 3 without records: every block differs; the
    // refresh sees what the nodes hold now.
    f.merge_records = c.records;
    f.merge_records[3] = {};
    auto* r = f.start(f.instance(all3(), all3(), {}), true);
    if (!c.messages.empty()) {
      EXPECT_EQ(f.ended(), nullptr) << "waits for the written nodes' flushes";
    }
    std::vector<std::tuple<uint32_t, MsgId, uint64_t, uint32_t, std::vector<uint64_t>>> got;
    for (const auto& w : data_messages(f)) {
      std::vector<uint64_t> lens;
      for (const auto& tr : w.ranges) lens.push_back(tr.len.to_ulong() / 4096);
      got.emplace_back(w.node, w.id, w.block, w.blocks, lens);
      // Read from the first holder in node-list order: node 1.
      for (uint32_t j = 0; j < w.first_bytes.size(); ++j)
        EXPECT_EQ(w.first_bytes[j], resync_fx::pattern(1, w.block + j)) << "block " << w.block + j;
      if (w.id == MsgId::read_write_proxy) {
        EXPECT_EQ(w.targets, std::vector<uint32_t>{3});
      }
      if (w.id != MsgId::write) {
        EXPECT_NE(w.ranges.front().ts.sm_id(), 0u) << "the range's id travels along";
      }
    }
    std::sort(got.begin(), got.end());
    auto want = c.messages;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    f.flushed({1, 2, 3});
    ASSERT_EQ(f.ended(), r) << r->table().state_names_[r->state()];
    EXPECT_EQ(r->status(), tq::Status::ok);
    std::set<uint64_t> released;
    for (const auto& w : f.write_dones()) released.insert(w.offset);
    EXPECT_EQ(std::vector<uint64_t>(released.begin(), released.end()), c.released);
    r->release();
  }
}

}  // namespace

namespace {

// The reads of a subrange, its faults and its proxy fall-back, each ending
// with the status the resync reports.
struct fault_case {
  const char* name;
  bool proxy_volume;
  bool proxy_capability;
  std::vector<uint32_t> curr;                 // current nodes (next: 1 2 3)
  std::map<uint32_t, std::set<uint64_t>> bad; // blocks read back with error_ set
  bool short_read;                            // the first holder answers one block short
  tq::Status proxy_status;
  // Expected: the nodes read from, in order; the data message kinds sent;
  // the first byte's source node per written block; the status.
  std::vector<uint32_t> reads;
  std::vector<MsgId> data_kinds;
  std::vector<uint32_t> sources;
  tq::Status status;
};

TEST(ResyncRangeFaults, ReadFallbackProxyFallbackAndBadReplies) {
  const net::Timestamp a = ts(5, 100);
  const std::map<uint32_t, node_records> held = {{1, {{0, a}, {1, a}}}, {2, {{0, a}, {1, a}}}, {3, {}}};
  const std::vector<fault_case> cases = {
      {"blocks read in error are read again from the next holder", false, true, {1, 2, 3}, {{1, {1}}}, false,
       tq::Status::ok, {1, 2}, {MsgId::write_proxy}, {1, 2}, tq::Status::ok},
      {"no holder left for a block: -5", false, true, {1, 2, 3}, {{1, {1}}, {2, {1}}}, false, tq::Status::ok, {1, 2},
       {}, {}, tq::Status::io_error},
      {"a read answer with fewer blocks than asked is that node's -5", false, true, {1, 2, 3}, {}, true,
       tq::Status::ok, {1}, {}, {}, tq::Status::io_error},
      {"older nodes take the single-timestamp write", false, false, {1, 2, 3}, {}, false, tq::Status::ok, {1},
       {MsgId::write}, {1, 1}, tq::Status::ok},
      {"a proxy holder answering -5 makes the range read and write itself", true, true, {1, 2, 3}, {}, false,
       tq::Status::io_error, {1}, {MsgId::read_write_proxy, MsgId::write_proxy}, {1, 1}, tq::Status::ok},
      {"no node both current and next: the range ends at once with -11", false, true, {4}, {}, false, tq::Status::ok,
       {}, {}, {}, tq::Status::needs_retry},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    resync_fx f(c.proxy_volume, c.proxy_capability);
    f.records = held;
    f.merge_records = held;
    f.bad_blocks = c.bad;
    f.proxy_status = c.proxy_status;
    if (c.short_read) f.short_reads.insert(1);
    dm::node_list curr;
    for (uint32_t n : c.curr) curr.push_back(net::node_id(n));
    auto* r = f.start(f.instance(curr, all3(), {}), true);
    EXPECT_GE(f.sent(MsgId::get_timestamps).size(), 3u) << "the scan ran; the range decided";
    std::vector<uint32_t> reads;
    for (auto& m : f.sent(MsgId::read)) reads.push_back(m.node.val_);
    EXPECT_EQ(reads, c.reads);
    std::vector<MsgId> kinds;
    std::vector<uint32_t> sources;
    for (const auto& w : data_messages(f)) {
      kinds.push_back(w.id);
      for (uint32_t j = 0; j < w.first_bytes.size(); ++j)
        for (uint32_t n : {1u, 2u})
          if (w.first_bytes[j] == resync_fx::pattern(n, w.block + j)) sources.push_back(n);
    }
    EXPECT_EQ(kinds, c.data_kinds);
    EXPECT_EQ(sources, c.sources);
    f.flushed({3});
    ASSERT_EQ(f.ended(), r) << r->table().state_names_[r->state()];
    EXPECT_EQ(r->status(), c.status);
    if (c.status.is_ok()) {
      EXPECT_EQ(f.stat(3, 2), 2u) << "both blocks resynced on node 3";
    }
    EXPECT_EQ(f.env.budgets->read_mem.allocated(), 0u);
    size_t locks = 0;
    f.dev->lock_map_.for_each_entry([&](const tq::brlock&) { ++locks; });
    EXPECT_EQ(locks, 0u) << "the range's lock is released";
    r->release();
  }
}

// The older nodes' listing answers a range's refresh from its offset on:
// with a block of the range released meanwhile and a block far past it
// written, the answer holds a record past the range's end, which belongs to
// later ranges and is no malformed answer.
TEST(ResyncRangeFaults, ARefreshAnswerRunningPastTheRangeIsSound) {
  const net::Timestamp a = ts(5, 100);
  resync_fx f(false, false);
  f.merge_records = {{1, {{0, a}, {1, a}}}, {2, {{0, a}, {1, a}}}, {3, {}}};
  f.records = {{1, {{0, a}, {1, a}}}, {2, {{1, a}, {100000, a}}}, {3, {}}};
  auto* r = f.start(f.instance(all3(), all3(), {}), true);
  f.flushed({1, 2, 3});
  ASSERT_EQ(f.ended(), r) << r->table().state_names_[r->state()];
  EXPECT_EQ(r->status(), tq::Status::ok);
  EXPECT_EQ(f.stat(3, 2), 2u) << "both blocks resynced on node 3";
  r->release();
}

// A next node going down while a subrange waits for its flush fails the
// range with -112; a flush notice arriving after that is ignored.
TEST(ResyncRangeFaults, NodeDownWhileWaitingForTheFlush) {
  const net::Timestamp a = ts(5, 100);
  resync_fx f;
  f.records = {{1, {{0, a}}}, {2, {{0, a}}}, {3, {}}};
  auto* r = f.start(f.instance(all3(), all3(), {}), true);
  ASSERT_EQ(data_messages(f).size(), 1u);
  ASSERT_EQ(f.ended(), nullptr);
  r->send_event(sm::node_down, reinterpret_cast<void*>(uintptr_t(3)));
  f.drain();
  f.flushed({3});
  ASSERT_EQ(f.ended(), r) << r->table().state_names_[r->state()];
  EXPECT_EQ(r->status(), tq::Status::host_down);
  EXPECT_TRUE(f.write_dones().empty()) << "a failed range releases nothing";
  EXPECT_TRUE(f.cluster->proposals().empty());
  r->release();
}

}  // namespace

namespace {

// Ranges are admitted by the request scheduler (origin resync, the volume's
// queue, the main range's bytes as cost), each main range and each subrange
// separately: nothing of a range runs before its turn.
TEST(ResyncRangeAdmission, MainRangesAndSubrangesWaitTheirTurn) {
  const net::Timestamp a = ts(5, 100);
  resync_fx f;
  // 257 adjacent blocks that node 3 lacks: a range of 256 and one of 1.
  node_records held;
  for (uint64_t b = 0; b < 257; ++b) held[b] = a;
  f.records = {{1, held}, {2, held}, {3, {}}};
  resync_fx::hold = true;
  auto* r = f.start(f.instance(all3(), all3(), {}), true);
  const uint64_t big = 256 * 4096, small = 4096;
  EXPECT_EQ(resync_fx::waiting(sched::resync, 42), (std::vector<uint64_t>{big, small}));
  EXPECT_TRUE(f.sent(MsgId::find_timestamps).empty()) << "no range ran before its turn";

  // Each main range, started in turn, refreshes and queues its subrange.
  ASSERT_TRUE(resync_fx::step());
  ASSERT_TRUE(resync_fx::step());
  EXPECT_EQ(f.sent(MsgId::find_timestamps).size(), 6u) << "both ranges ask every current next node";
  EXPECT_EQ(resync_fx::waiting(sched::resync, 42), (std::vector<uint64_t>{big, small}));
  EXPECT_TRUE(data_messages(f).empty()) << "no subrange read or wrote before its turn";

  resync_fx::hold = false;
  f.drain();
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  for (const auto& w : data_messages(f)) writes.emplace_back(w.block, w.blocks);
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 256}, {256, 1}}));
  f.flushed({3});
  ASSERT_EQ(f.ended(), r) << r->table().state_names_[r->state()];
  EXPECT_EQ(r->status(), tq::Status::ok);
  EXPECT_TRUE(resync_fx::waiting(sched::resync, 42).empty());
  r->release();
}

}  // namespace
