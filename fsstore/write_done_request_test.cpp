// The write-done request on a started write-log datastore: each record of
// a batch is logged and applied in a transaction of its own, the batch is
// answered once, and a batch that does not hold together is answered -22
// with nothing of it applied, even past the transport's check.
#include "fsstore/write_done_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fsstore/write_test_util.h"
#include "messaging/net_types.h"

namespace {

using namespace write_testing;

static_assert(repl::target::WriteDoneRequest::record_bytes(0) == 56);
static_assert(repl::target::WriteDoneRequest::record_bytes(5) == 76);

struct record {
  uint64_t offset;
  uint32_t blocks;
  std::vector<uint32_t> nodes;
};

net::Timestamp stamp(uint64_t offset) {
  net::Timestamp ts;
  ts.version_ = 7;
  ts.time_ = 5000 + offset / 4096;
  ts.node_ = net::node_id(2);
  return ts;
}

// The records' bytes; `num_nodes` overrides the count written into the
// record at that index (its ids stay as given).
std::vector<uint8_t> records(const std::vector<record>& recs, int spoil_index = -1, uint32_t num_nodes = 0) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < recs.size(); ++i) {
    const record& r = recs[i];
    std::vector<uint8_t> b(net::write_done::size(r.nodes.size()));
    net::BlockLocator bl;
    bl.dev_id_ = plain_vol;
    bl.offset_ = io::off(r.offset);
    new (b.data()) net::write_done(r.blocks, bl, stamp(r.offset), r.nodes.begin(), r.nodes.end());
    if (int(i) == spoil_index) wire::store(wire::at(b.data(), net::write_done::off_num_nodes), num_nodes);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

rpc::uptr batch(const std::vector<uint8_t>& recs, int64_t data_len = -1) {
  return coordinator_testing::transport_double::make_batch(net::node_id(2), MsgId::write_done, recs, data_len);
}

// A batch of one record and one of three: every record's blocks carry the
// nodes that hold the write, each record is its own transaction, and the
// sender gets one answer per batch.
TEST(WriteDoneRequest, EachRecordIsAppliedAndTheBatchAnsweredOnce) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  struct row {
    const char* what;
    std::vector<record> recs;
  } rows[] = {
      {"one record", {{0, 2, {1, 2}}}},
      {"three records", {{1 << 20, 1, {1}}, {2 << 20, 3, {1, 2, 3, 4, 5}}, {3 << 20, 1, {2, 3}}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = f.t->responses().size();
    const uint64_t lsn0 = f.ds->log().lsn();
    f.t->handler(MsgId::write_done).run(batch(records(r.recs)));
    f.settle();
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    for (const record& rec : r.recs) {
      for (uint32_t b = 0; b < rec.blocks; ++b) {
        auto e = f.ds->timestamps().curr_entry(ts::BlockLocator(plain_vol, rec.offset + 4096 * b, 0));
        ASSERT_TRUE(e.has_value()) << rec.offset;
        EXPECT_EQ(e->ts_.time_, stamp(rec.offset).time_);
        ASSERT_EQ(e->num_nodes_, rec.nodes.size());
        for (size_t i = 0; i < rec.nodes.size(); ++i) EXPECT_EQ(e->stable_nodes_[i].val_, rec.nodes[i]);
      }
    }
    // One record and one commit per transaction: at least a record head
    // and a commit head (16 bytes each) for every record.
    EXPECT_GE(f.ds->log().lsn() - lsn0, r.recs.size() * (56 + 32));
  }
}

// Batches that do not hold together, handed to the handler directly (past
// the transport's check): the valid records before the bad one are not
// applied either, and each batch gets -22.
TEST(WriteDoneRequest, MalformedBatchesAreRefusedWithNothingApplied) {
  write_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  const std::vector<record> two{{0, 1, {1}}, {8192, 1, {1, 2}}};
  const std::vector<uint8_t> good = records(two);
  std::vector<uint8_t> cut = good;
  cut.resize(good.size() - 3);
  struct row {
    const char* what;
    rpc::uptr msg;
  };
  std::vector<row> rows;
  rows.push_back({"data_len longer than the body", batch(good, int64_t(good.size() + 56))});
  rows.push_back({"data_len shorter than the body", batch(good, int64_t(good.size() - 4))});
  rows.push_back({"six nodes in the second record", batch(records(two, 1, 6))});
  rows.push_back({"a node count far past the body", batch(records(two, 1, 0x40000000))});
  rows.push_back({"a batch that ends inside a record", batch(cut)});
  rows.push_back({"no record at all", batch({})});
  for (row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = f.t->responses().size();
    const uint64_t lsn0 = f.ds->log().lsn();
    f.t->handler(MsgId::write_done).run(std::move(r.msg));
    f.settle();
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::invalid_value);
    EXPECT_EQ(f.ds->log().lsn(), lsn0) << "something was logged";
    EXPECT_FALSE(f.ds->timestamps().curr_entry(ts::BlockLocator(plain_vol, 0, 0)).has_value());
  }
}

}  // namespace
