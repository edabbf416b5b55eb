/*
 * Checks that snapshots keep the cluster views they were made with and release them with the last
 * reference. The first test replaces the caller's views afterwards, the second drops references
 * from several threads and watches the pool list through a weak pointer. The last covers
 * basic_block_state, which must hold its own reference on a device state.
 */
#include "messaging/cluster_snapshot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Views {
  node_state_ref states = std::make_shared<const NodeStateList>(NodeStateList{NodeState::up, NodeState::down});
  pool_state_ref pools = update_pool_status({}, 1, {pool_status{dm::pool_id(5), PoolState::up}});
  cdb::domain_info_ref domains =
      cdb::domain_info::make(cdb::DomainPolicy::strict, {{"a", cdb::DomainState::active}}, {{1, "a"}});
};

TEST(ClusterSnapshot, KeepsTheViewsOfItsMoment) {
  Views v;
  NodeEvent e(12, 1, NodeState::up, "10.0.0.1:5555", {pool_status{dm::pool_id(5), PoolState::up}},
              dm::sw_version{1, 2, 3, 4, 5}, "a");
  auto snap = NodeEventState::make(e, v.states, v.pools, v.domains);
  // The data store moves on: new views replace the ones it published.
  v.pools = update_pool_status(*v.pools, 1, {pool_status{dm::pool_id(5), PoolState::down}});
  v.states = std::make_shared<const NodeStateList>(NodeStateList{NodeState::down, NodeState::down});
  // Changes the caller's event after make, to prove that the snapshot copied the event's fields.
  e.addr_ = "changed";
  EXPECT_EQ(pool_state(*snap->pool_states_, 1, dm::pool_id(5)).state_, PoolState::up);
  EXPECT_EQ((*snap->states_)[0], NodeState::up);
  EXPECT_EQ(snap->addr_, "10.0.0.1:5555");  // copied, not shared
  EXPECT_EQ(snap->version_, 12u);
  EXPECT_EQ(snap->sw_version_, (dm::sw_version{1, 2, 3, 4, 5}));
  EXPECT_EQ(snap->domain_info_->domain_for_node(1).id, "a");
}

TEST(ClusterSnapshot, LastReferenceDropsTheViewsOnce) {
  // Repeated so that the threads get many chances to drop their references in different orders.
  for (int round = 0; round < 50; ++round) {
    Views v;
    // Observes the pool list without keeping it alive. Once v.pools is reset below, only the two
    // snapshots hold it.
    std::weak_ptr<const node_pool_status_list> pools = v.pools;
    auto down = NodeDownForLongEvent::make(3, v.states, v.pools, v.domains);
    auto dom = DomainEventState::make(77, v.states, v.pools, v.domains);
    EXPECT_EQ(down->node_, net::node_id(3));
    EXPECT_EQ(dom->version_, 77u);
    v.pools.reset();
    // One reference per receiving machine, dropped on different workers.
    std::vector<tq::intrusive_ptr<const NodeDownForLongEvent>> refs(4, down);
    // Leaves exactly the four references in the vector, so whichever thread drops last deletes the
    // snapshot.
    down.reset();
    std::vector<std::thread> ts;
    for (auto& r : refs) ts.emplace_back([&r] { r.reset(); });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(pools.expired());  // the domain snapshot still holds them
    dom.reset();
    EXPECT_TRUE(pools.expired());
  }
}

}  // namespace

#include "messaging/block_state_event.h"

namespace {

// Starts at 1, the reference `mine` adopts. The hooks only count and do not delete, so the object
// can live on the stack and be inspected after the last release.
struct FakeDeviceState {
  int refs = 1;
};
void intrusive_ptr_add_ref(FakeDeviceState* p) { ++p->refs; }
void intrusive_ptr_release(FakeDeviceState* p) { --p->refs; }

TEST(ClusterSnapshot, BlockStateHoldsItsOwnReference) {
  FakeDeviceState ds;
  tq::intrusive_ptr<FakeDeviceState> mine(&ds, tq::ref_action::adopt);
  auto* bs = new basic_block_state<FakeDeviceState>(mine, 0xABCD);
  EXPECT_EQ(ds.refs, 2);
  EXPECT_EQ(bs->token, 0xABCDu);
  mine.reset();  // the sender lets go; the event data keeps the state alive
  EXPECT_EQ(ds.refs, 1);
  delete bs;  // the receiving action frees it
  EXPECT_EQ(ds.refs, 0);
}

}  // namespace
