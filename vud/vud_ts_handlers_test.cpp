// The native-volume datastore's handlers of the timestamp services and of
// the snapshot difference, reached as a peer reaches them: replies checked
// as bytes; version releases reaching the journal device at once.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "vud/power_loss_test_util.h"
#include "vud/vud_datastore_test_util.h"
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

// Blocks of volume 42 written before cluster version 8 whose versions are
// not released, as get_timestamps lists them.
uint32_t versioned_blocks(node& n) {
  n.deliver(message(net::get_timestamps_req(8, 42, 0, io::off(0), 100)));
  const std::vector<uint8_t> b = n.last_body();
  return b.size() >= 24 && wire::load<int32_t>(b.data()) == 0 ? wire::load<uint32_t>(b.data() + 4) : ~0u;
}

// A write_done batch's releases go to the journal device as soon as the
// store has applied them, not with the next sync or idle flush (put off
// here): what the device holds then (all that a kill of the process keeps)
// starts again without the versions, and the data stays.
TEST(VudTimestampHandlers, ReleasedVersionsReachTheJournalDeviceAtOnce) {
  namespace fs = std::filesystem;
  node_files f;
  const std::string pool = f.dir + "/pools/101/data";
  std::ofstream(pool).close();
  fs::resize_file(pool, kGiB);  // all zeros: formatted at the first start
  runtime_config conf = vud_conf();
  conf.vud_flusher_interval = 3600;
  const std::vector<uint8_t> data = pattern(10, 4, 3);
  std::vector<tw_test::power_loss::image> kept;
  {
    tw_test::power_loss layer;
    layer.add_file(f.journal());
    layer.add_file(pool);
    node n;
    n.start(f, volumes(), conf);
    ASSERT_EQ(n.init_status, tq::Status::ok);
    ASSERT_TRUE(write_durable(*n.ds, 42, 10 * bs, data, 50, 7));
    ASSERT_EQ(versioned_blocks(n), 4u);
    std::vector<uint8_t> rec(net::write_done::size(0));
    const std::vector<uint32_t> none;
    net::Timestamp ts;
    ts.version_ = 7;
    ts.time_ = 50;
    ts.node_ = net::node_id(1);
    new (rec.data()) net::write_done(4, net::BlockLocator{42, io::off(10 * bs), 0, 0}, ts, none.begin(), none.end());
    n.deliver(write_done_message(rec));
    ASSERT_EQ(wire::load<int32_t>(n.last_body().data()), 0);
    const tqv::FileHandle fh = n.ds->get_device_fh(42);
    {
      tq::blocking_guard g;
      tw_processUpdates(fh);
    }
    ASSERT_EQ(versioned_blocks(n), 0u) << "the store did not apply the release";
    EXPECT_TRUE(n.settle_until([&] { return vud_testing::journal_written_through(n.ds->vud_cookie(), fh); }))
        << "the release stays in memory until the next sync";
    kept = layer.cut_all(0, "nn");
    n.stop();
  }
  for (const std::string& p : {f.journal(), pool}) {
    fs::resize_file(p, 0);
    fs::resize_file(p, kGiB);
  }
  for (int dev = 0; dev < 2; ++dev) {
    const int fd = ::open(dev == 0 ? f.journal().c_str() : pool.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tw_test::power_loss::apply(fd, kept[size_t(dev)]);
    ::close(fd);
  }
  node n;
  n.start(f, volumes(), conf);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  EXPECT_EQ(versioned_blocks(n), 0u) << "released versions set again after the restart";
  block_bytes got(std::vector<uint8_t>(data.size()));
  ASSERT_EQ(n.ds->read(n.ds->get_device_fh(42), got.iov().iov_base, data.size(), off_t(10 * bs), nullptr, nullptr,
                       false, nullptr),
            ssize_t(data.size()));
  EXPECT_EQ(std::memcmp(got.iov().iov_base, data.data(), data.size()), 0);
}

}  // namespace
