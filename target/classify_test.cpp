/*
 * Checks the origin, device tag and cost that the classifiers derive from a message, and the
 * replies of two kinds of handler. The classifier cases are rows that own their message and name
 * the function to call; one loop runs them all against a single fixture. The handler tests clear
 * the bodies recorded by the fixture's transport, run one handler and expect exactly one reply,
 * whose first four bytes are the status.
 */
#include "target/classify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;

rpc::uptr rdwr(MsgId id, dm::dev_id dev, uint32_t size, uint32_t flags) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::rdwr_req>(id, 7, dev, io::off(0), io::len32(int32_t(size)), flags, 0, net::Timestamp{});
  return m;
}

// cut is taken off the size computed for the target count, so that a message can name more targets
// than its body has room for.
rpc::uptr proxy(uint32_t targets, dm::dev_id dev, uint32_t size, uint32_t flags, size_t cut = 0) {
  std::vector<net::node_id> t;
  for (uint32_t i = 0; i < targets; ++i) t.push_back(net::node_id(2 + i));
  rpc::uptr m = rpc::make_heap();
  m->make_request_size<net::write_proxy_req>(net::write_proxy_req::head_size(targets) - cut, MsgId::write_proxy,
                                             cdb::version(7), net::node_id(2), t.begin(), t.end(), dev, io::off(0),
                                             io::len32(int32_t(size)), flags, dm::rset_id(0), net::Timestamp{});
  return m;
}

TEST(TargetClassify, Table) {
  fixture f;
  struct row {
    const char* name;
    rpc::uptr msg;
    sched::parameters (*fn)(repl::target::DataStoreInterface&, const rpc&);
    sched::io_origin origin;
    uint64_t tag;
    uint64_t cost;
  };
  std::vector<row> rows;
  rows.push_back({"write, no flags", rdwr(MsgId::write, vol, 8192, 0), repl::target::classify_read_write,
                  sched::net_io, vol, 8192});
  // 0xC00000 is 0x800000 | 0x400000, so both origins apply and the order of the tests decides.
  rows.push_back({"both flag bits: resync first", rdwr(MsgId::write, vol, 4096, 0xC00000),
                  repl::target::classify_read_write, sched::resync, vol, 4096});
  rows.push_back({"replica-add bit", rdwr(MsgId::read, vol, 4096, 0x400000), repl::target::classify_read_write,
                  sched::repl_add, vol, 4096});
  // Device 77 is unknown to the fixture. Only the tag falls back to 0; the cost still comes from
  // the body.
  rows.push_back({"no device: tag 0", rdwr(MsgId::read, 77, 4096, 0), repl::target::classify_read_write,
                  sched::net_io, 0, 4096});
  // The helper passes the size through int32_t, where 0x80000000 turns negative. Widened with its
  // sign it would cost 0xFFFFFFFF80000000 instead of 0x80000000.
  rows.push_back({"a size of 2^31 or more stays unsigned", rdwr(MsgId::write, vol, 0x80000000u, 0),
                  repl::target::classify_read_write, sched::net_io, vol, 0x80000000ull});
  rows.push_back({"proxy, 0 targets: body at 24", proxy(0, vol, 4096, 0x800000), repl::target::classify_write,
                  sched::resync, vol, 4096});
  rows.push_back({"proxy, 1 target: body at 28", proxy(1, vol, 12288, 0), repl::target::classify_write,
                  sched::net_io, vol, 12288});
  // The offset is 24 + 4 * 5 = 44. A classifier that ignored the count would take target ids for
  // the device and size.
  rows.push_back({"proxy, 5 targets: body at 44", proxy(5, vol, 16384, 0x400000), repl::target::classify_write,
                  sched::repl_add, vol, 16384});
  // The message carries the replica-add bit, yet net_io is expected: flags of a body that is too
  // short do not count.
  rows.push_back({"proxy too short for its count: cost 0, tag 0", proxy(5, vol, 16384, 0x400000, 30),
                  repl::target::classify_write, sched::net_io, 0, 0});
  {
    rpc::uptr huge = proxy(1, vol, 4096, 0);
    // Patched after building, since no real target list could be this long. In 32-bit arithmetic
    // 24 + 4 * 0xFFFFFFFF wraps to 20, an offset that would look as if it lay inside the body.
    wire::store(wire::at(huge->data(), 20), uint32_t(0xFFFFFFFFu));  // a count far past the body
    rows.push_back({"proxy naming 2^32-1 targets: cost 0, tag 0", std::move(huge), repl::target::classify_write,
                    sched::net_io, 0, 0});
  }
  {
    rpc::uptr fl = rpc::make_heap();
    fl->make_request<net::flush_req>(cdb::version(7), vol, 0u);
    rows.push_back({"flush costs 0", std::move(fl), repl::target::classify_flush, sched::net_io, vol, 0});
    rpc::uptr fl2 = rpc::make_heap();
    fl2->make_request<net::flush_req>(cdb::version(7), dm::dev_id(77), 0u);
    rows.push_back({"flush without a device: tag 0", std::move(fl2), repl::target::classify_flush, sched::net_io,
                    0, 0});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sched::parameters p = r.fn(*f.ds, *r.msg);
    EXPECT_EQ(p.origin, r.origin);
    EXPECT_EQ(p.device_queue.tag, r.tag);
    EXPECT_EQ(p.device_queue.weight, 1);
    EXPECT_EQ(p.cost, r.cost);
  }
}

TEST(TargetHandlers, StorageHeadAnswersEveryTargetMessageMinus5) {
  // Both ways to be a storage head: every pool down, and no pool at all.
  for (auto pools : {std::vector<PoolState>{PoolState::down, PoolState::down}, std::vector<PoolState>{}}) {
    fixture f(cluster_state(pools));
    ASSERT_TRUE(f.ds->is_storage_head());
    testing::internal::CaptureStderr();
    f.ds->register_storage_down_handlers();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Setting up storage-down handlers"), std::string::npos);
    const auto& ids = repl::target::DataStoreInterface::storage_down_ids();
    ASSERT_EQ(ids.size(), 22u);
    for (MsgId id : ids) {
      SCOPED_TRACE(int(id));
      auto h = f.t->handler(id);
      ASSERT_TRUE(h.run);
      // The same write, for an unknown device, serves for each id, so the handlers must answer
      // without relying on the body matching their id. Its 4096 bytes must not show up as cost
      // either.
      rpc::uptr m = rdwr(MsgId::write, 77, 4096, 0);
      const sched::parameters p = h.classify(*m);
      EXPECT_EQ(p.cost, 0u);
      EXPECT_EQ(p.device_queue.tag, 0u);
      f.t->clear_bodies();
      h.run(std::move(m));
      const auto bodies = f.t->bodies();
      ASSERT_EQ(bodies.size(), 1u);
      int32_t st;
      std::memcpy(&st, bodies[0].data(), 4);
      EXPECT_EQ(st, -5);
    }
    // The messenger's own and the coordinator's ids stay free.
    for (MsgId id : {MsgId::heartbeat, MsgId::flush_done, MsgId::ping, MsgId::writeback_done, MsgId::cancel})
      EXPECT_FALSE(f.t->handler(id).run);
  }
}

TEST(TargetHandlers, DeviceCacheStatus) {
  fixture f;
  struct row {
    dm::dev_id dev;
    size_t body;
    int32_t status;
  };
  // A known device gets a 16-byte body that starts with status 0; an unknown one gets the 4-byte
  // status alone.
  for (row r : {row{vol, 16, 0}, row{77, 4, -2}}) {
    rpc::uptr m = rpc::make_heap();
    m->make_request<net::device_cache_status_req>(cdb::version(7), r.dev);
    f.t->clear_bodies();
    f.ds->get_device_cache_status_handler(std::move(m));
    const auto bodies = f.t->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].size(), r.body);
    int32_t st;
    std::memcpy(&st, bodies[0].data(), 4);
    EXPECT_EQ(st, r.status);
  }
}

}  // namespace
