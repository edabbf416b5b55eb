// The native-volume replica reads as a peer sees them, over a started
// datastore on sparse files: replies checked as bytes (status, block count,
// checksums, timestamps, data), with synchronous and asynchronous store
// reads split into many store reads.
#include "vud/vud_read_request.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "vud/vud_request_checks.h"
#include "vud/vud_request_test_util.h"

namespace {

using namespace vud_request_testing;

constexpr uint32_t f_read_clean = 1u << 19;
constexpr uint64_t t_store = 1000, t_cached = 2000;

rpc::uptr read_message(dm::dev_id vol, uint64_t off, uint32_t blocks, uint32_t flags = 0, cdb::version v = 7) {
  return message(net::rdwr_req(MsgId::read, v, vol, io::off(off), io::len32(int32_t(blocks * bs)), flags, 0,
                               net::Timestamp{}));
}

rpc::uptr read_clone_message(dm::dev_id vol, dm::dev_id clone, uint64_t off, uint32_t blocks) {
  return message(net::read_clone_req(7, vol, clone, io::off(off), io::len32(int32_t(blocks * bs)), net::Timestamp{}));
}

// A read answer taken apart.
struct answer {
  int32_t status = 0;
  uint32_t blocks = 0;
  std::vector<uint32_t> crcs;
  std::vector<net::Timestamp> ts;
  std::vector<uint8_t> data;
};

answer parse(const std::vector<uint8_t>& b, bool with_ts) {
  answer a;
  a.status = wire::load<int32_t>(b.data());
  if (b.size() < 8) return a;
  a.blocks = wire::load<uint32_t>(b.data() + 4);
  const size_t head = 8 + size_t(a.blocks) * (with_ts ? 28 : 4);
  EXPECT_EQ(b.size(), head + size_t(a.blocks) * bs);
  if (b.size() != head + size_t(a.blocks) * bs) return a;
  for (uint32_t i = 0; i < a.blocks; ++i) a.crcs.push_back(net::read_resp::checksum_at(b.data(), i));
  if (with_ts)
    for (uint32_t i = 0; i < a.blocks; ++i) a.ts.push_back(net::read_resp::get_timestamp_at(b.data(), i));
  a.data.assign(b.begin() + ptrdiff_t(head), b.end());
  return a;
}

net::Timestamp store_ts(uint64_t time) { return tqv::tw_version_to_timestamp(tw_version{7, time}); }

// A node whose store reads are at most two blocks, so that a 16-block read
// is eight store reads.
struct read_node : node {
  explicit read_node(const node_files& f, bool async) {
    runtime_config c = vud_conf(async);
    c.vud_max_read_size = 2 * bs;
    start(f, volumes(), c);
  }
};

// 16 blocks of which blocks 6-9 are a write the store has not committed:
// one answer with the write's data, checksums and timestamp for those 4
// and the store's for the rest; zero timestamps under read_clean. A write
// that lends its bytes gets them back; one whose bytes are gone and that
// left no extent map of the store (written while extent maps were off) is
// read from the store, which first applies its queued block-map updates.
TEST(VudReadRemoteRequest, CachedWriteAmidStoreBlocks) {
  struct read_case {
    const char* name;
    bool async;
    bool clean;
    bool has_data;
  };
  const read_case cases[] = {
      {"sync, the write's bytes", false, false, true},
      {"async, the write's bytes", true, false, true},
      {"async, read_clean", true, true, true},
      {"sync, the write's bytes gone without an extent map", false, false, false},
      {"async, the write's bytes gone without an extent map", true, false, false},
  };
  const std::vector<uint8_t> old_data = pattern(0, 16, 1);
  const std::vector<uint8_t> new_data = pattern(6, 4, 99);
  const net::Timestamp cached_ts{7, t_cached, net::node_id(peer), 0};
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    node_files f;
    read_node n(f, c.async);
    ASSERT_EQ(n.init_status, tq::Status::ok);
    ASSERT_TRUE(write_durable(*n.ds, 42, 0, old_data, t_store, 7));
    // Where the bytes are gone the store holds the write.
    if (!c.has_data) ASSERT_TRUE(write_durable(*n.ds, 42, 6 * bs, new_data, t_cached, 7));
    tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(42);
    io::data_buf::ref w(new cached_write(6 * bs, new_data, cached_ts, c.has_data), tq::ref_action::adopt);
    d->local_cache().add(*w);
    n.deliver(read_message(42, 0, 16, c.clean ? f_read_clean : 0));
    ASSERT_TRUE(n.settle_until([&] { return n.answers() == 1; }));
    w->remove_from_cache();
    const answer a = parse(n.last_body(), true);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.blocks, 16u);
    std::vector<uint8_t> want = old_data;
    std::copy(new_data.begin(), new_data.end(), want.begin() + 6 * bs);
    EXPECT_TRUE(a.data == want) << "the write's blocks amid the store's";
    EXPECT_EQ(a.crcs, crcs_of(want));
    for (uint32_t i = 0; i < 16; ++i) {
      SCOPED_TRACE(i);
      const bool cached = i >= 6 && i < 10;
      net::Timestamp want_ts = cached ? (c.has_data ? cached_ts : store_ts(t_cached)) : store_ts(t_store);
      if (c.clean) want_ts = net::Timestamp{};
      EXPECT_EQ(a.ts[i], want_ts);
    }
    auto& cw = static_cast<cached_write&>(*w);
    EXPECT_EQ(cw.lent.load(), c.has_data ? 1 : 0);
    EXPECT_EQ(cw.returned.load(), cw.lent.load()) << "every borrowed share given back";
  }
}

// A discarded range still cached reads as zeros with the zero-block
// checksum; a snapshot read has checksums and data, no timestamps, the
// data right after the checksums.
TEST(VudReadRemoteRequest, DiscardAndSnapshotRead) {
  node_files f;
  read_node n(f, true);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  const std::vector<uint8_t> data = pattern(0, 8, 3);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, data, t_store, 7));
  ASSERT_EQ(n.ds->clone(42, 1000, true), tq::Status::ok);

  // A discard: a cached write without checksums whose bytes are zeros.
  tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(42);
  io::data_buf::ref w(new cached_write(2 * bs, std::vector<uint8_t>(2 * bs, 0), net::Timestamp{7, 5, net::node_id(2), 0},
                                       true),
                      tq::ref_action::adopt);
  static_cast<cached_write&>(*w).chksum_.reset();
  d->local_cache().add(*w);
  n.deliver(read_message(42, 0, 4));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == 1; }));
  w->remove_from_cache();
  answer a = parse(n.last_body(), true);
  ASSERT_EQ(a.status, 0);
  const uint32_t zero = Checksum::instance()->zero_checksum();
  EXPECT_EQ(a.crcs[2], zero);
  EXPECT_EQ(a.crcs[3], zero);
  EXPECT_TRUE(std::vector<uint8_t>(a.data.begin() + 2 * bs, a.data.end()) == std::vector<uint8_t>(2 * bs, 0));
  EXPECT_TRUE(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 2 * bs) ==
              std::vector<uint8_t>(data.begin(), data.begin() + 2 * bs));

  // The snapshot keeps what the volume held when it was made.
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, pattern(0, 8, 50), t_store + 1, 7));
  n.deliver(read_clone_message(42, 1000, 0, 8));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == 2; }));
  a = parse(n.last_body(), false);
  ASSERT_EQ(a.status, 0);
  EXPECT_TRUE(a.data == data);
  EXPECT_EQ(a.crcs, crcs_of(data));
}

// What is refused, as bytes: the status alone (a stale sender learns this
// node's version).
TEST(VudReadRemoteRequest, RefusedReads) {
  node_files f;
  read_node n(f, false);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  struct refused {
    const char* name;
    std::function<rpc::uptr()> make;
    int32_t status;
  };
  const std::vector<refused> cases = {
      {"no replica here", [] { return read_message(44, 0, 1); }, -2},
      {"a sender behind this node's version", [] { return read_message(42, 0, 1, 0, 5); }, -116},
      {"a snapshot that is not there", [] { return read_clone_message(42, 1001, 0, 1); }, -19},
      {"a snapshot of a volume not here", [] { return read_clone_message(44, 1001, 0, 1); }, -2},
      {"a snapshot id naming another volume stored here", [] { return read_clone_message(42, 43, 0, 1); }, -19},
      {"a snapshot id naming the volume itself", [] { return read_clone_message(42, 42, 0, 1); }, -19},
      {"more blocks than any sender reads", [] { return read_message(42, 0, tqv::max_read_blocks + 1); }, -22},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n.answers();
    n.deliver(c.make());
    ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 1; }));
    EXPECT_EQ(wire::load<int32_t>(n.last_body().data()), c.status);
  }
}

}  // namespace
