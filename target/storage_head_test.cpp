// A storage head between real messengers: every target message a peer
// sends it is answered -5.
#include <gtest/gtest.h>

#include <cstring>

#include "messaging/messenger/request_test_util.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "target/target_test_util.h"

namespace {

using namespace messenger_testing;

// Builds a request whose header is filled in and whose body is all zeros. `size` counts the whole
// message, header included, so it must be at least sizeof(msg_hdr); a smaller value would wrap the
// unsigned length given to memset.
rpc zero_body(MsgId id, size_t size) {
  rpc m;
  m.make_request_size<msg_hdr>(size, id, cdb::version(1));
  std::memset(m.data() + sizeof(msg_hdr), 0, size - sizeof(msg_hdr));
  return m;
}

// Node 1 gets the storage-down handlers before its messenger initializes; node 0 then sends it one
// message of each listed kind and checks every reply.
TEST(TargetStorageHead, AnswersEveryTargetMessageMinus5) {
  // Declared first, so it is destroyed last: this thread stays registered while the cluster and
  // datastore are torn down.
  target_testing::rcu_registration rcu;
  std::shared_ptr<target_testing::datastore> head;
  ClusterOptions o;
  o.nodes = 2;
  // Marks node 1's pool 101 down in the cluster's own state, matching the state built for the
  // datastore below.
  o.edit_state = [](cdb::ClusterState& s) {
    s.nodes[1].pool_status_list = {pool_status{dm::pool_id(101), PoolState::down, false, Cos::none}};
  };
  // Only node 1 gets a datastore; node 0 stays a plain caller.
  o.before_init = [&](size_t i, Messenger& m) {
    if (i != 1) return;
    // The datastore shares the messenger without owning it; the fixture
    // keeps the messenger alive past the datastore.
    std::shared_ptr<repl::NodeTransport> t(&m, [](repl::NodeTransport*) {});
    cdb::ClusterState s;
    s.version = 1;
    s.nodes.resize(2);
    s.nodes[1].pool_status_list = {pool_status{dm::pool_id(101), PoolState::down, false, Cos::none}};
    head = std::make_shared<target_testing::datastore>(
        std::make_shared<engine_testing::RecordingCluster>(), nullptr, t, runtime_config{}, s, config::Storage{},
        repl::target::DoneBatchers{std::make_shared<target_testing::batcher>(),
                                   std::make_shared<target_testing::batcher>()},
        nullptr);
    ASSERT_TRUE(head->is_storage_head());
    head->register_storage_down_handlers();
  };
  Cluster c(o);
  // Still null if the hook never ran for node 1, as nothing else sets it.
  ASSERT_TRUE(head);

  std::vector<rpc> msgs;
  {
    rpc r;
    r.make_request<net::rdwr_req>(MsgId::read, cdb::version(1), dm::dev_id(42), io::off(0), io::len32(4096), 0, 0,
                                  net::Timestamp{});
    msgs.push_back(std::move(r));
    rpc d;
    // The constant is a bit position, so it is shifted into a mask.
    d.make_request<net::rdwr_req>(MsgId::discard, cdb::version(1), dm::dev_id(42), io::off(0), io::len32(4096),
                                  1u << net::req_flag_discard_bit, 0, net::Timestamp{});
    msgs.push_back(std::move(d));
  }
  msgs.push_back(zero_body(MsgId::flush, sizeof(net::flush_req)));
  msgs.push_back(zero_body(MsgId::clone, sizeof(net::clone_req)));
  {
    rpc scan;
    scan.make_request<net::scan_req>(false);
    msgs.push_back(std::move(scan));
  }
  msgs.push_back(zero_body(MsgId::repl_add_rcv_status, sizeof(net::repl_add_rcv_status)));
  msgs.push_back(zero_body(MsgId::repl_add_new_transfer, sizeof(net::repl_add_snap_txfer)));
  msgs.push_back(zero_body(MsgId::remove_clone, sizeof(net::remove_clone_req)));
  msgs.push_back(zero_body(MsgId::get_vol_checksum, sizeof(net::get_vol_checksum_req)));
  // Outside the fifteen storage messages: left open before, now -5 too.
  msgs.push_back(zero_body(MsgId::device_cache_status, sizeof(net::device_cache_status_req)));
  // Shares clone's body type, so only the message id tells the two apart.
  msgs.push_back(zero_body(MsgId::clone_restore, sizeof(net::clone_req)));
  msgs.push_back(zero_body(MsgId::snap_move, sizeof(net::snapmove_req)));

  Caller caller(c[0]);
  const size_t n = msgs.size();
  for (rpc& m : msgs) caller.send(net::node_id(1), std::move(m));
  // Must come before the loop: with no replies collected, the loop would check nothing and pass.
  ASSERT_TRUE(caller.wait_replies(n));
  for (const Caller::reply& r : caller.replies()) {
    // Names the message kind on failure, so the checks need no particular reply order.
    SCOPED_TRACE(int(r.id));
    EXPECT_EQ(int32_t(r.status), -5);
    EXPECT_EQ(r.node.val_, 1u);
  }
}

}  // namespace
