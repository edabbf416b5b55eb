// The native-volume datastore's handlers of the timestamp services and of
// the snapshot difference, reached as a peer reaches them: replies checked
// as bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "vud/vud_request_test_util.h"

namespace {

using namespace vud_request_testing;

rpc::uptr write_done_message(const std::vector<uint8_t>& records) {
  rpc::uptr m = rpc::make_heap();
  m->make_request_size<net::write_done_req>(sizeof(net::write_done_req) + records.size(), MsgId::write_done,
                                            cdb::version(7), uint32_t(records.size()));
  if (!records.empty()) std::memcpy(m->data() + sizeof(net::write_done_req), records.data(), records.size());
  return m;
}

// Each handler answers on the receiving thread with the reply of its
// service; the sizes are the layouts' (24 + 72 n, 8 + 24 n), bounded
// whatever the peer asks for.
TEST(VudTimestampHandlers, RepliesAsBytes) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  struct reply_case {
    const char* name;
    std::function<rpc::uptr()> make;
    size_t size;
    int32_t status;
  };
  const std::vector<reply_case> cases = {
      {"get_timestamps of a volume never written: no record, eof",
       [] { return message(net::get_timestamps_req(7, 42, 0, io::off(0), 50000)); }, 24, 0},
      {"find_timestamps of 8 blocks: one zero timestamp each",
       [] {
         return message(net::get_timestamps_req(7, 42, 0, io::off(8192), 8, MsgId::find_timestamps));
       },
       8 + 24 * 8, 0},
      {"get_timestamps of a volume not here: answered as no block",
       [] { return message(net::get_timestamps_req(7, 44, 0, io::off(0), 10)); }, 24, 0},
      {"an empty write_done body", [] { return write_done_message({}); }, 4, 0},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n.answers();
    n.deliver(c.make());
    ASSERT_EQ(n.answers(), before + 1) << "answered on the receiving thread";
    const std::vector<uint8_t> body = n.last_body();
    ASSERT_EQ(body.size(), c.size);
    EXPECT_EQ(wire::load<int32_t>(body.data()), c.status);
  }
  // get_timestamps' head: no record, eof set, total 0.
  n.deliver(message(net::get_timestamps_req(7, 42, 0, io::off(0), 50000)));
  const std::vector<uint8_t> head = n.last_body();
  EXPECT_EQ(wire::load<uint32_t>(head.data() + 4), 0u);
  EXPECT_EQ(wire::load<uint32_t>(head.data() + 8), 1u);
}

// The difference of a snapshot against nothing, asked for with more extents
// than any sender asks for (an array of that many would be made up front):
// served with the count cut, the end reached.
TEST(VudTimestampHandlers, SnapshotDifferenceWithAnOversizedCount) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  ASSERT_EQ(n.ds->clone(42, 1000, true), tq::Status::ok);
  n.deliver(message(net::get_diff_extents_req(7, 42, 1000, dm::dev_id(~0ull), io::off(0), 1000000)));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == 1; }));
  const std::vector<uint8_t> body = n.last_body();
  ASSERT_EQ(body.size(), 24u);
  EXPECT_EQ(wire::load<int32_t>(body.data()), 0);
  EXPECT_EQ(wire::load<uint32_t>(body.data() + 4), 0u) << "an empty volume differs nowhere";
  EXPECT_EQ(wire::load<uint32_t>(body.data() + 8), 1u);
  // A snapshot the pool does not hold: a failed batch.
  n.deliver(message(net::get_diff_extents_req(7, 42, 1001, dm::dev_id(~0ull), io::off(0), 16)));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == 2; }));
  EXPECT_NE(wire::load<int32_t>(n.last_body().data()), 0);
}

}  // namespace
