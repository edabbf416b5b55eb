// The retransmit machine against a messenger that was never started: what
// the machine hands the send path is held there (nothing is sent before
// this node's own up event), so a test can read every copy it sent, in
// order, with its local header. The engine is stepped on the test thread.
#include "messaging/messenger/retransmit_sm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/wire.h"
#include "runtime/sm_test_util.h"

namespace {

constexpr net::node_id peer_node{1};

// Counts the bodies released, to see that copies dropped by the machine are
// freed.
std::atomic<int> bodies_freed{0};
void free_body(void*, void* hint) {
  delete[] static_cast<uint8_t*>(hint);
  bodies_freed.fetch_add(1);
}

// A saved request copy as the outstanding table keeps it: a write body
// whose second word is `tag`, `pages` data pages worth of credits, and its
// local send header.
rpc::uptr make_copy(uint32_t tag, size_t pages = 0) {
  auto* body = new uint8_t[sizeof(msg_hdr) + 8]();
  wire::store(body, msg_hdr(MsgId::write, 0));
  wire::store(body + sizeof(msg_hdr), tag);
  rpc::uptr m = rpc::make_heap();
  m->set_req(body, sizeof(msg_hdr) + 8, free_body, body);
  m->data_added(pages * rpc::page_size);
  m->add_local_header(MsgId::write, peer_node, m->credits(), 0, nullptr);
  m->set_needs_retransmit(true);
  return m;
}

uint32_t tag_of(const rpc& m) { return wire::load<uint32_t>(m.data() + sizeof(msg_hdr)); }

struct Tracked : net::RetransmitSm {
  Tracked(Messenger* m, std::atomic<bool>* gone) : RetransmitSm(gc::ptr<Messenger>(m), peer_node), gone_(gone) {}
  ~Tracked() override { gone_->store(true); }
  std::atomic<bool>* gone_;
};

class RetransmitSmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq::thread::init_ids(32);
    sm::testing::ensure_engine();
    cdb::ClusterState s;
    s.version = 1;
    for (int i = 0; i < 2; ++i) {
      node_config n;
      n.state = NodeState::up;
      n.addr = "tcp://127.0.0.1:" + std::to_string(40000 + i);
      n.sw_ver = dm::sw_version::current();
      s.nodes.push_back(n);
    }
    m_ = new Messenger(default_runtime_config(), net::node_id(0), s, nullptr);
    bodies_freed = 0;
  }
  void TearDown() override {
    sm::testing::drain();
    messenger_test_access::run_as_owner(*m_, [&] { messenger_test_access::deferred_outbound_list(*m_).clear(); });
    if (hold_.reserved()) m_->release_reservation(peer_node, hold_);
    m_->shutdown();
    intrusive_ptr_release(m_);
    StateMachine::engine_.watchdog_run();
    StateMachine::engine_.watchdog_run();
    sm::testing::drain();
  }

  Peer::credit_pool& pool() { return m_->peer(peer_node).pool(); }
  std::vector<rpc>& sent() { return messenger_test_access::deferred_outbound_list(*m_); }
  // Leaves only `left` credits of the peer's pool free.
  void hold_all_but(uint64_t left) {
    ASSERT_TRUE(m_->try_acquire_reservation(peer_node, Peer::pool_initial_max - left, hold_));
  }
  netreq_hdr header(const rpc& m) { return wire::load<netreq_hdr>(m.header()); }

  Messenger* m_ = nullptr;
  rm::reservation hold_;
};

TEST_F(RetransmitSmTest, CopiesGoOutInOrderEachWithItsOwnCredits) {
  std::atomic<bool> gone{false};
  auto* sm = new Tracked(m_, &gone);
  sm->retransmit(make_copy(1));
  sm->retransmit(make_copy(2, 2));
  sm->retransmit(make_copy(3));
  sm::testing::drain();
  ASSERT_EQ(sent().size(), 3u);
  const uint32_t credits[] = {1, 3, 1};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tag_of(sent()[i]), i + 1);
    EXPECT_EQ(header(sent()[i]).reserv_, credits[i]) << i;
    EXPECT_EQ(header(sent()[i]).peer_id_, net::node_id16(peer_node));
  }
  EXPECT_EQ(sm->state(), net::RetransmitSm::run);
  EXPECT_EQ(sm->queued(), 0u);
  // The credits travel with the copies: they are spent, not returned.
  EXPECT_GE(pool().allocated(), 5u);
  sm->send_event(sm::destroy, nullptr);
  sm::testing::drain();
  EXPECT_TRUE(gone.load());
  EXPECT_EQ(bodies_freed.load(), 0);  // the messenger still holds the three
}

TEST_F(RetransmitSmTest, ACopyWaitsForAllOfItsCredits) {
  hold_all_but(2);
  std::atomic<bool> gone{false};
  auto* sm = new Tracked(m_, &gone);
  sm->retransmit(make_copy(7, 2));  // 3 credits
  sm::testing::drain();
  EXPECT_EQ(sm->state(), net::RetransmitSm::reserve);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pool().stats().waits, 1u);
  pool().release(hold_, 1);
  sm::testing::drain();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(tag_of(sent()[0]), 7u);
  EXPECT_EQ(header(sent()[0]).reserv_, 3u);
  EXPECT_EQ(header(sent()[0]).credits_, 3u);
  EXPECT_EQ(sm->state(), net::RetransmitSm::run);
  sm->send_event(sm::destroy, nullptr);
  sm::testing::drain();
  EXPECT_TRUE(gone.load());
}

TEST_F(RetransmitSmTest, DestroyWhileReservingWaitsForTheGrantAndReturnsIt) {
  hold_all_but(0);
  const uint64_t allocated = pool().allocated();
  std::atomic<bool> gone{false};
  auto* sm = new Tracked(m_, &gone);
  sm->retransmit(make_copy(1));
  sm->retransmit(make_copy(2));
  sm::testing::drain();
  ASSERT_EQ(sm->state(), net::RetransmitSm::reserve);
  sm->send_event(sm::destroy, nullptr);
  sm::testing::drain();
  EXPECT_EQ(sm->state(), net::RetransmitSm::drain_requests);
  EXPECT_FALSE(gone.load());
  // The grant comes when credits come back; the machine returns them at
  // once and ends, sending nothing and freeing both copies.
  pool().release(hold_, 1);
  sm::testing::drain();
  EXPECT_TRUE(gone.load());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(bodies_freed.load(), 2);
  EXPECT_EQ(pool().allocated(), allocated - 1);
}

TEST_F(RetransmitSmTest, CancelsChangeNothingInAnyState) {
  hold_all_but(0);
  std::atomic<bool> gone{false};
  auto* sm = new Tracked(m_, &gone);
  sm->add_ref();  // kept past its end to see the end state too
  auto cancels = [&](uint16_t want) {
    for (sm::Event e : {sm::cancel_local, sm::cancel_remote}) {
      sm->send_event(e, nullptr);
      sm::testing::drain();
      EXPECT_EQ(sm->state(), want) << sm::event_name(e);
    }
  };
  sm::testing::drain();
  cancels(net::RetransmitSm::run);
  sm->retransmit(make_copy(1));
  sm::testing::drain();
  cancels(net::RetransmitSm::reserve);
  sm->send_event(sm::destroy, nullptr);
  sm::testing::drain();
  cancels(net::RetransmitSm::drain_requests);
  pool().release(hold_, 1);
  sm::testing::drain();
  cancels(sm::end);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(gone.load());
  sm->release();
  sm::testing::drain();
  EXPECT_TRUE(gone.load());
}

}  // namespace
