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
      const size_t data = head + 4 * size_t(w.blocks);
      for (uint32_t j = 0; j < w.blocks && data + size_t(j) * 4096 < m.body.size(); ++j)
        w.first_bytes.push_back(m.body[data + size_t(j) * 4096]);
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
    if (!c.messages.empty()) EXPECT_EQ(f.ended(), nullptr) << "waits for the written nodes' flushes";
    std::vector<std::tuple<uint32_t, MsgId, uint64_t, uint32_t, std::vector<uint64_t>>> got;
    for (const auto& w : data_messages(f)) {
      std::vector<uint64_t> lens;
      for (const auto& tr : w.ranges) lens.push_back(tr.len.to_ulong() / 4096);
      got.emplace_back(w.node, w.id, w.block, w.blocks, lens);
      // Read from the first holder in node-list order: node 1.
      for (uint32_t j = 0; j < w.first_bytes.size(); ++j)
        EXPECT_EQ(w.first_bytes[j], resync_fx::pattern(1, w.block + j)) << "block " << w.block + j;
      if (w.id == MsgId::read_write_proxy) EXPECT_EQ(w.targets, std::vector<uint32_t>{3});
      if (w.id != MsgId::write) EXPECT_NE(w.ranges.front().ts.sm_id(), 0u) << "the range's id travels along";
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
