// A coordinator device without a data store: its snapshots under cluster
// events, what its active requests are told, its replication factor and
// its kernel device name. Deterministic: the engine is stepped by drain().
#include "coordinator/device.h"

#include <gtest/gtest.h>

#include <functional>

#include "coordinator/coordinator_test_util.h"
#include "coordinator/rset.h"
#include "messaging/cluster_snapshot.h"

namespace {

using coordinator_testing::cluster_view;
using coordinator_testing::record;
using coordinator_testing::test_device;
using coordinator_testing::volume;

struct device_fx {
  test_device d;
  sm::testing::Recorder* req = new sm::testing::Recorder();
  explicit device_fx(const cdb::block_state& b) : d(b) {
    req->send_start_event(sm::create, nullptr);
    sm::testing::drain();
    d.dev->add_active_request(*req);
  }
  ~device_fx() {
    d.dev->remove_active_request(*req);
    d.dev->shutdown();
    req->release();
    sm::testing::drain();
  }
  // What the active request was told since its start: (event, data).
  std::vector<std::pair<sm::Event, uintptr_t>> told() {
    sm::testing::drain();
    std::vector<std::pair<sm::Event, uintptr_t>> v;
    for (size_t i = 1; i < req->log.size(); ++i)
      v.emplace_back(req->log[i].event, reinterpret_cast<uintptr_t>(req->log[i].data));
    return v;
  }
};

// A node event replaces the snapshot's version, node and pool states but
// keeps its domains; nodes that cannot serve (down, not present, added,
// removed) are named to every active request.
TEST(CoordinatorDevice, NodeEventsReplaceTheViewsAndTellTheRequests) {
  struct Case {
    NodeState state;
    bool told;
  };
  for (const Case& c : {Case{NodeState::up, false}, Case{NodeState::storage_down, false}, Case{NodeState::down, true},
                        Case{NodeState::not_present, true}, Case{NodeState::add, true}, Case{NodeState::remove, true}}) {
    SCOPED_TRACE(int(c.state));
    device_fx f(volume({record({0, 1, 2}, {0, 1, 2})}));
    const auto before = f.d.state();
    auto states = std::make_shared<NodeStateList>(8, NodeState::up);
    (*states)[2] = c.state;
    auto pools = std::make_shared<node_pool_status_list>();
    auto domains = cdb::domain_info::make(cdb::DomainPolicy::strict, {}, {});
    f.d.dev->node_state_change(NodeEventState::make(
        NodeEvent(19, net::node_id(2), c.state, "", {}, dm::sw_version::current(), {}), states, pools, domains));
    const auto after = f.d.state();
    EXPECT_EQ(after->block_state().version, 19u);
    EXPECT_EQ(after->state_.node_states_, states);
    EXPECT_EQ(after->state_.pool_states_, pools);
    EXPECT_EQ(after->state_.domain_info_, before->state_.domain_info_);
    EXPECT_EQ(after->rsets_, before->rsets_);
    const auto told = f.told();
    if (c.told)
      EXPECT_EQ(told, (std::vector<std::pair<sm::Event, uintptr_t>>{{sm::node_down, 2}}));
    else
      EXPECT_TRUE(told.empty());
  }
}

// Requests join and leave in any order, by the thousand while writes wait
// for writeback: a device event reaches exactly those still in, and one
// added twice stays in until it has left twice.
TEST(CoordinatorDevice, ActiveRequestsAreToldUntilTheyLeaveAsOftenAsTheyJoined) {
  device_fx f(volume({record({0, 1, 2}, {0, 1, 2})}));
  std::vector<sm::testing::Recorder*> reqs;
  for (int i = 0; i < 600; ++i) {
    auto* r = new sm::testing::Recorder();
    r->send_start_event(sm::create, nullptr);
    reqs.push_back(r);
  }
  sm::testing::drain();
  for (auto* r : reqs) f.d.dev->add_active_request(*r);
  f.d.dev->add_active_request(*reqs[7]);
  // Every third leaves, from the back; then request 7 once.
  std::vector<bool> in(reqs.size(), true);
  for (size_t i = reqs.size(); i-- > 0;) {
    if (i % 3 != 0) continue;
    f.d.dev->remove_active_request(*reqs[i]);
    in[i] = false;
  }
  f.d.dev->remove_active_request(*reqs[7]);
  auto states = std::make_shared<NodeStateList>(8, NodeState::up);
  (*states)[1] = NodeState::down;
  f.d.dev->node_state_change(NodeEventState::make(
      NodeEvent(20, net::node_id(1), NodeState::down, "", {}, dm::sw_version::current(), {}), states,
      std::make_shared<node_pool_status_list>(),
      cdb::domain_info::make(cdb::DomainPolicy::strict, {}, {})));
  sm::testing::drain();
  for (size_t i = 0; i < reqs.size(); ++i) {
    size_t told = 0;
    for (size_t k = 1; k < reqs[i]->log.size(); ++k) told += reqs[i]->log[k].event == sm::node_down;
    EXPECT_EQ(told, in[i] ? 1u : 0u) << "request " << i;
  }
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (in[i]) f.d.dev->remove_active_request(*reqs[i]);
  }
  f.d.dev->remove_active_request(*reqs[7]);  // not in any more: nothing
  for (auto* r : reqs) r->release();
  sm::testing::drain();
}

// Version notices reach the snapshot also after the shut-down, which keeps
// no sets; the shut-down tells the requests that every set failed.
TEST(CoordinatorDevice, ShutdownDropsTheSetsAndVersionsStillAdvance) {
  device_fx f(volume({record({0, 1, 2}, {0, 1, 2})}));
  f.d.dev->version_change_notify(30);
  EXPECT_EQ(f.d.state()->block_state().version, 30u);
  f.d.dev->shutdown();
  EXPECT_TRUE(f.d.dev->is_shutdown());
  EXPECT_TRUE(f.d.dev->rsets().empty());
  EXPECT_EQ(f.told(), (std::vector<std::pair<sm::Event, uintptr_t>>{{sm::resync_failure, 0xFFFFFFFFu}}));
  f.d.dev->version_change_notify(31);
  EXPECT_EQ(f.d.state()->block_state().version, 31u);
  EXPECT_TRUE(f.d.state()->shutdown_);
  EXPECT_TRUE(f.d.state()->rsets_.empty());
  EXPECT_EQ(f.d.dev->replication_factor(), 0u);
}

// A set the device never started ends with the device's shutdown: it
// drains to its end, runs what was queued to it meanwhile (whose data it
// frees), gives up its instance, and nothing holds it any more once the
// instance goes; a start after that does nothing.
TEST(CoordinatorDevice, ShutdownEndsSetsNeverStarted) {
  struct Case {
    const char* name;
    std::function<void(test_device&)> before;  // events queued to the unstarted sets
  };
  const Case cases[] = {
      {"nothing queued", nullptr},
      {"version notices and a record queued",
       [](test_device& d) {
         d.dev->version_change_notify(30);
         d.set(0).block_state_change(d.state(), 0);
       }},
      {"a destroy of its own queued first", [](test_device& d) { d.set(0).send_event(sm::destroy, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_device d(volume({record({0, 1, 2}, {0, 1, 2}, 0), record({0, 1, 2}, {0, 1, 2}, 1)}));
    const std::vector<tq::intrusive_ptr<ReplicationSet>> sets = d.dev->rsets();
    if (c.before) c.before(d);
    sm::testing::drain();
    for (const auto& s : sets) EXPECT_EQ(s->state(), sm::start) << "held back until started";
    d.dev->shutdown();
    sm::testing::drain();
    for (const auto& s : sets) {
      EXPECT_EQ(s->state(), sm::end);
      EXPECT_FALSE(s->get_instance());
      s->start();
    }
    sm::testing::drain();
    // The instances are let go past the scan's grace periods; then only
    // this test's references are left.
    StateMachine::engine_.watchdog_run();
    StateMachine::engine_.watchdog_run();
    for (const auto& s : sets) {
      EXPECT_EQ(s->state(), sm::end);
      EXPECT_EQ(s->refs(), StateMachine::refcnt_start);
    }
  }
}

TEST(CoordinatorDevice, ReplicationFactorCountsNodesNowAndToCome) {
  auto moving = [](dm::rset_id id) {
    dm::node_list nodes, next;
    for (uint32_t n : {0, 1, 2}) nodes.push_back(net::node_id(n));
    for (uint32_t n : {0, 1, 2, 3}) next.push_back(net::node_id(n));
    return cdb::repl_set(id, nodes, nodes, next, {},
                         {coordinator_testing::pool_of(0), coordinator_testing::pool_of(1), coordinator_testing::pool_of(2)},
                         {coordinator_testing::pool_of(0), coordinator_testing::pool_of(1), coordinator_testing::pool_of(2),
                          coordinator_testing::pool_of(3)},
                         {});
  };
  struct Case {
    const char* name;
    std::vector<cdb::repl_set> sets;
    uint32_t factor;
  };
  const Case cases[] = {
      {"one set of two", {record({0, 1}, {0, 1})}, 2},
      {"three nodes moving to four", {moving(0)}, 4},
      {"the largest set wins", {record({0}, {0}, 0), record({1, 2, 3}, {1, 2, 3}, 1)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_fx f(volume(c.sets));
    EXPECT_EQ(f.d.dev->replication_factor(), c.factor);
  }
}

TEST(CoordinatorDevice, ReadsInStorageDownOnlyReadOnlyOrSingleNodeSets) {
  struct Case {
    std::vector<cdb::repl_set> sets;
    bool readonly;
    bool can;
  };
  const Case cases[] = {
      {{record({0, 1}, {0, 1})}, false, false},
      {{record({0, 1}, {0, 1})}, true, true},
      {{record({0}, {0}, 0), record({1}, {1}, 1)}, false, true},
      {{record({0}, {0}, 0), record({1, 2}, {1, 2}, 1)}, false, false},
  };
  for (const auto& c : cases) {
    device_fx f(volume(c.sets, c.readonly));
    EXPECT_EQ(f.d.dev->can_read_in_storage_down(), c.can);
  }
}

TEST(CoordinatorDevice, KernelDeviceNameFollowsTheMinor) {
  device_fx f(volume({record({0}, {0})}));
  EXPECT_EQ(f.d.dev->dev_name(), "");
  f.d.dev->set_minor(7);
  EXPECT_EQ(f.d.dev->minor(), dev_t(7));
  EXPECT_EQ(f.d.dev->dev_name(), "/dev/tqd/tqd42");
  f.d.dev->set_minor(0);
  EXPECT_EQ(f.d.dev->dev_name(), "");
  EXPECT_EQ(f.d.dev->queue_depth(), 128u) << "a record without a depth";
}

}  // namespace
