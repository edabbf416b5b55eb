// Peer slots on their own: construction and the slot reset by move.
#include "messaging/messenger/peer.h"

#include <gtest/gtest.h>

#include "messaging/messenger/messenger_test_util.h"
#include "runtime/thread_ids.h"

namespace {

using access = messenger_test_access;

const Peer::cos_def kCos{{sched::resync, 1}, {sched::user_io, 100}, {sched::repl_add, 2}};

TEST(PeerSlot, ConstructionByState) {
  tq::thread::init_ids(32);
  const struct {
    NodeState state;
    bool dead;
  } cases[] = {{NodeState::not_present, true}, {NodeState::add, false},  {NodeState::up, false},
               {NodeState::storage_down, false}, {NodeState::down, true}, {NodeState::remove, false}};
  for (const auto& t : cases) {
    Peer p(64ull << 20, net::node_id(1), net::node_id(2), dm::sw_version{1, 2, 3, 4, 5}, t.state, "tcp://1.2.3.4:5",
           kCos);
    EXPECT_EQ(p.is_dead(), t.dead) << int(t.state);
    EXPECT_EQ(p.credits(), (64u << 20) / 4096);
    EXPECT_EQ(p.send_seq(), p.ack_seq());
    EXPECT_EQ(p.recv_seq(), net::sequence(0));
    EXPECT_EQ(p.num_request_out(), 0);
    EXPECT_EQ(p.heartbeats_sent(), 0);
    EXPECT_EQ(p.pool().max_val(), Peer::pool_initial_max);
    EXPECT_EQ(p.bytes_sent(), 0u);
    EXPECT_EQ(p.retransmit_sm(), nullptr);
  }
  // This node's own slot has no credit limit; a default slot is dead, with
  // this program's own version.
  Peer self(0, net::node_id(3), net::node_id(3), dm::sw_version{}, NodeState::up, "", kCos);
  EXPECT_EQ(self.pool().max_val(), UINT64_MAX);
  Peer def;
  EXPECT_TRUE(def.is_dead());
  EXPECT_TRUE(def.addr().empty());
  EXPECT_EQ(def.sw_version(), dm::sw_version::current());
}

// The reset by move takes the new slot's numbers but keeps what belongs to
// the place: requests being served, the keep-alive mark, and the credit
// pool object, into which credits reserved before the reset still return.
TEST(PeerSlot, MoveResetKeepsThePlace) {
  tq::thread::init_ids(32);
  Peer dst(1 << 20, net::node_id(0), net::node_id(0), dm::sw_version{}, NodeState::up, "tcp://1.1.1.1:1", kCos);
  access::serving(dst).insert(net::sequence(77));
  access::set_need_keep_alive(dst, true);
  rm::reservation held;
  ASSERT_TRUE(dst.pool().try_acquire(5, held));

  Peer src(2 << 20, net::node_id(0), net::node_id(9), dm::sw_version{1, 1, 6, 0, 0}, NodeState::down,
           "tcp://2.2.2.2:2", kCos);
  access::set_num_request_out(src, 3);
  access::set_recv_seq(src, net::sequence(41));
  const net::sequence seq = src.send_seq();
  dst = std::move(src);

  EXPECT_EQ(dst.addr(), "tcp://2.2.2.2:2");
  EXPECT_EQ(dst.peer_identity(), net::node_id(9));
  EXPECT_EQ(dst.send_seq(), seq);
  EXPECT_EQ(dst.ack_seq(), seq);
  EXPECT_EQ(dst.recv_seq(), net::sequence(41));
  EXPECT_EQ(dst.num_request_out(), 3);
  EXPECT_EQ(dst.credits(), (2u << 20) / 4096);
  EXPECT_TRUE(dst.is_dead());
  EXPECT_EQ(dst.protocol_version(), rpc_header::v2);
  EXPECT_TRUE(access::serving(dst).contains(net::sequence(77)));
  EXPECT_TRUE(dst.need_keep_alive());
  // The maximum follows the new slot (another node: 259 above what is
  // still held) ...
  EXPECT_EQ(dst.pool().max_val(), Peer::pool_initial_max + 5);
  // ... and the credits reserved before the reset go back without a fault.
  dst.pool().release(held);
  EXPECT_EQ(held.reserved(), 0u);
}

}  // namespace
