/*
 * Drives the replication set state machine inside a real device whose surroundings are doubles:
 * the transport, a control plane that records proposals, and resyncs that follow a script. A test
 * changes the volume or a node through the fixture, lets the engine drain, and then reads the
 * set's state, its published instance, the recorded proposals and the events sent to a waiting
 * request. Proposals take effect when the test applies or refuses them, so the steps between
 * proposal and answer can be examined. Later tests cover node removal, the membership rules,
 * lock-free readers and a run for the trace test.
 */
#include "coordinator/rset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/remove_node_request.h"
#include "coordinator/repair_requests.h"
#include "coordinator/transport_double.h"
#include "runtime/sm_engine.h"
#include "runtime/tq_rcu.h"

namespace {

using namespace coordinator_testing;
using ids = std::vector<uint32_t>;
using RS = ReplicationSet;

// `base` has to be the list the subset was built on, since the bits are slots; another list would
// turn them into other nodes.
ids ids_of(dm::node_subset s, const dm::node_list& base) {
  ids v;
  for (net::node_id16 n : s.unpack(base)) v.push_back(n.val_);
  return v;
}
ids ids_of(const dm::node_list& l) {
  ids v;
  for (net::node_id16 n : l) v.push_back(n.val_);
  return v;
}
dm::node_list list_of(const ids& v) {
  dm::node_list l;
  for (uint32_t n : v) l.push_back(net::node_id(n));
  return l;
}

// The injected clock of the sets.
RS::clock::time_point fake_now_value{std::chrono::hours(1)};
// Time moves only when a test adds to fake_now_value. The value is not reset between fixtures, so
// tests must advance it by a difference and not count on its start value.
RS::clock::time_point fake_now() { return fake_now_value; }

// One volume of one set on node 1 (this node), the transport double, the
// recording control plane, and one recorder standing for an active request.
struct fx {
  // Declared first because members are initialized in declaration order: the engine has to run
  // before the recorder and the other members below are created.
  const bool engine_started = (sm::testing::ensure_engine(), true);
  std::shared_ptr<transport_double> transport = std::make_shared<transport_double>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds =
      std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  // The fixture's picture of the cluster. node_event and update change `view` and `vol` first and
  // derive a new device state from both, so a later change builds on the earlier ones.
  cluster_view view;
  cdb::block_state vol;
  tq::intrusive_ptr<repl::coordinator::Device> dev;
  // A raw pointer that owns one reference, given back by release() in the destructor after the
  // device has dropped the request.
  sm::testing::Recorder* req = new sm::testing::Recorder();
  // Keeps the set alive past its end, so that tests can still ask an ended set for its state and
  // instance.
  tq::intrusive_ptr<ReplicationSet> keep;

  // The order matters. The clock is in place before the device creates its sets, the resync script
  // before the set starts, and the recorder has handled its own start event before it becomes an
  // active request, which lets told() drop exactly one event.
  fx(const cdb::block_state& v, const cluster_view& cv, std::optional<repl::coordinator::resync_script> s)
      : view(cv), vol(v) {
    sm::testing::ensure_engine();
    RS::now = &fake_now;
    dev = tq::intrusive_ptr<repl::coordinator::Device>(new repl::coordinator::Device(ds, view.device_state(vol)),
                                                       tq::ref_action::adopt);
    dev->script_resyncs(s);
    req->send_start_event(sm::create, nullptr);
    drain();
    dev->add_active_request(*req);
    keep = dev->rsets().at(0);
  }
  // Ends the set first, then the device, then the data store. The recorder leaves the device
  // before its reference is released, and `keep` goes after the check that reads the set.
  ~fx() {
    set().send_event(sm::destroy, nullptr);
    drain();
    dev->remove_active_request(*req);
    dev->shutdown();
    drain();
    // An EXPECT and not an ASSERT: ASSERT macros return from the function and cannot be used in a
    // destructor, and the clean-up below has to run in any case.
    EXPECT_TRUE(end_set(set())) << "the set has not ended: a child of it still runs";
    ds->shutdown();
    req->release();
    keep.reset();
    drain();
  }
  ReplicationSet& set() const { return *keep; }
  rset_instance_ref inst() const { return set().get_instance(); }
  // The set handles events on the engine, so a check made without draining first could still see
  // the state from before the event.
  void drain() const { sm::testing::drain(); }
  void start() {
    set().start();
    drain();
  }
  // The events the set had the active requests sent (set id as data). The
  // device's own notices on a resync start (resync_retry) and on versions
  // (version_change) are left out: the device's tests cover them.
  std::vector<sm::Event> told() const {
    std::vector<sm::Event> v = req->events();
    v.erase(v.begin());  // its start event
    std::erase_if(v, [](sm::Event e) { return e == sm::resync_retry || e == sm::version_change; });
    return v;
  }

  // The control plane applies a volume state (a new version) with a token.
  void update(cdb::block_state b, cdb::token token = 0) {
    // Makes the version rise even when the caller passes an old copy of the volume: with vol at 7
    // and b at 7 the result is 8. A higher version in b is kept, so b at 20 stays 20.
    b.version = ++vol.version > b.version ? vol.version : b.version;
    vol = b;
    auto next = repl::coordinator::DeviceState::make(*dev->state(), view.device_state(vol));
    // The device shows the new state before the set is told, so that whatever the set looks up
    // through the device while handling the change is already current.
    dev->publish(next);
    set().block_state_change(next, token);
    drain();
  }
  engine_testing::RecordingCluster::proposal last_proposal() const { return cluster->proposals().back(); }
  void apply_last() {
    // Taken as a copy, because the set may record further proposals while it handles this update.
    // The token is passed back so that the set can recognise the answer to its own proposal.
    auto p = last_proposal();
    update(p.state, p.token);
  }
  void refuse_last() {
    set().block_state_notify_failed(last_proposal().token);
    drain();
  }
  // Reports a node change without a new volume record: the version rises and the view changes, but
  // the membership in `vol` stays. Unless send_pools is set, the event carries the node's pools
  // from the view, including the state just set.
  void node_event(uint32_t node, NodeState s, std::optional<PoolState> pool = std::nullopt,
                  pool_state_list pools_sent = {}, bool send_pools = false) {
    view.states.at(node) = s;
    if (pool) view.set_pool(node, *pool);
    const repl::DeviceState d = view.device_state(vol);
    NodeEvent e(++vol.version, net::node_id(node), s, "", send_pools ? pools_sent : view.pools.at(node).pools_, {},
                {});
    auto ne = NodeEventState::make(e, d.node_states_, d.pool_states_, d.domain_info_);
    set().send_event(sm::node_state_change, const_cast<NodeEventState*>(ne.detach()));
    drain();
  }
  // Lets a held resync finish with its scripted result. A failed ASSERT leaves just this helper,
  // so the calling test goes on; the cast keeps a null pointer null, which makes the check valid
  // after it.
  void release_resync() {
    auto* r = static_cast<ResyncStandIn*>(set().resync_request());
    ASSERT_NE(r, nullptr);
    r->release();
    drain();
  }
};

struct expect_instance {
  ids curr, next, clean;
};
// Compares current, next and clean together, so a step that disturbs one of the other subsets is
// noticed as well. The ids come out in slot order.
void check(const fx& f, const expect_instance& e, const char* where) {
  SCOPED_TRACE(where);
  const rset_instance_ref i = f.inst();
  ASSERT_TRUE(i);
  EXPECT_EQ(ids_of(i->curr_nodes(), i->nodes()), e.curr);
  EXPECT_EQ(ids_of(i->next_nodes(), i->nodes()), e.next);
  EXPECT_EQ(ids_of(i->clean_nodes(), i->nodes()), e.clean);
}

// Mind the order: the parameters are hold, then propose, but the script's fields are status,
// propose, hold. A held resync waits for release_resync(); a proposing one asks the cluster to
// make the next nodes current and stays in progress until the answer.
repl::coordinator::resync_script ok_script(bool hold = false, bool propose = false) {
  return {tq::Status::ok, propose, hold};
}

struct scenario {
  const char* name;
  cdb::block_state vol;
  // Changes the cluster view before the fixture, and with it the set, is created. May be empty,
  // which leaves the defaults.
  std::function<void(cluster_view&)> view;
  // No value means a resync that does not finish by itself and ends when the set drains.
  std::optional<repl::coordinator::resync_script> script;
  std::function<void(fx&)> run;
};

const ids all3{1, 2, 3};

TEST(ReplicationSetMachine, Scenarios) {
  const scenario scenarios[] = {
      {"a node that does not mount the volume goes to clean with no resync",
       volume({record(all3, {1, 2})}, false, 7, 2), nullptr, ok_script(),
       [](fx& f) {
         // The volume is mounted on node 2 and this is node 1, so the set takes the current nodes
         // as clean and tells the waiting requests of a success although no resync ran. Node 3
         // does not join the next nodes.
         f.start();
         EXPECT_EQ(f.set().state(), RS::clean);
         EXPECT_EQ(f.set().resync_request(), nullptr);
         check(f, {{1, 2}, {1, 2}, {1, 2}}, "clean = current");
         EXPECT_TRUE(f.cluster->proposals().empty());
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_success});
         EXPECT_FALSE(f.set().mounted());
       }},
      {"a writable mounted set resyncs, then is clean and the requests get resync_success",
       volume({record(all3, all3)}, false, 7, 1), nullptr, ok_script(true),
       [](fx& f) {
         f.start();
         EXPECT_EQ(f.set().state(), RS::resync);
         EXPECT_NE(f.set().resync_request(), nullptr);
         EXPECT_EQ(f.set().runtime_state(), block_runtime_state::resync);
         check(f, {all3, all3, {}}, "no clean node before the first resync");
         EXPECT_TRUE(f.told().empty());
         f.release_resync();
         EXPECT_EQ(f.set().state(), RS::clean);
         check(f, {all3, all3, all3}, "clean after");
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_success});
         EXPECT_TRUE(f.dev->rset_up_to_date(0));
         EXPECT_FALSE(f.set().is_degraded());
       }},
      {"a success before the cluster made the next nodes current wakes the requests and resyncs again",
       volume({record(all3, {1, 2})}, false, 7, 1), nullptr, ok_script(true),
       [](fx& f) {
         f.start();
         ASSERT_EQ(f.set().state(), RS::resync);
         // The next resync proposes current := next and waits for the answer.
         f.dev->script_resyncs(ok_script(false, true));
         f.release_resync();
         EXPECT_EQ(f.set().state(), RS::resync);
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_success});
         check(f, {{1, 2}, all3, {1, 2}}, "node 3 joins the next nodes");
         ASSERT_EQ(f.cluster->proposals().size(), 1u);
         const auto p = f.last_proposal();
         EXPECT_EQ(p.token, f.set().resync_token());
         EXPECT_EQ(ids_of(p.state.repl_sets[0].curr_nodes, p.state.repl_sets[0].nodes), all3);
         f.apply_last();
         EXPECT_EQ(f.set().state(), RS::clean);
         check(f, {all3, all3, all3}, "clean once the cluster agrees");
         // One success for each of the two resyncs.
         EXPECT_EQ(f.told(), (std::vector<sm::Event>{sm::resync_success, sm::resync_success}));
       }},
      {"resync_failed with I/O state up: the waiting requests are not told",
       volume({record(all3, all3)}, false, 7, 1), nullptr,
       repl::coordinator::resync_script{tq::Status::io_error},
       [](fx& f) {
         // The resync failed but the nodes and pools are up, so another try can succeed and the
         // requests keep waiting.
         f.start();
         EXPECT_EQ(f.set().state(), RS::resync_failed);
         EXPECT_EQ(f.set().runtime_state(), block_runtime_state::resync_failed);
         EXPECT_TRUE(f.told().empty());
       }},
      {"resync_failed with I/O state full: the waiting requests fail",
       volume({record(all3, all3)}, false, 7, 1),
       [](cluster_view& v) {
         // With each pool full the I/O state is full, not up, and a waiting request is failed at
         // once instead of being left to wait.
         for (uint32_t n : all3) v.set_pool(n, PoolState::full);
       },
       repl::coordinator::resync_script{tq::Status::io_error},
       [](fx& f) {
         f.start();
         EXPECT_EQ(f.set().state(), RS::resync_failed);
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_failure});
       }},
      {"resync_failed with I/O state down_error: the waiting requests fail",
       volume({record(all3, all3)}, false, 7, 1),
       [](cluster_view& v) {
         for (uint32_t n : all3) v.set_pool(n, PoolState::down);
       },
       repl::coordinator::resync_script{tq::Status::io_error},
       [](fx& f) {
         f.start();
         EXPECT_EQ(f.set().state(), RS::resync_failed);
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_failure});
       }},
      {"resync_failed on a volume no longer attached here: the waiting requests fail",
       volume({record(all3, all3)}, false, 7, 1), nullptr,
       repl::coordinator::resync_script{tq::Status::io_error, false, true},
       [](fx& f) {
         f.start();
         ASSERT_EQ(f.set().state(), RS::resync);
         // Detached meanwhile: nobody here waits for another resync.
         cdb::block_state moved = f.vol;
         moved.mounted_on = net::node_id(2);
         // Published in the device without an event to the set. The held resync therefore goes on,
         // and the set finds out that the volume is attached elsewhere when the resync fails.
         f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(moved)));
         f.release_resync();
         EXPECT_EQ(f.set().state(), RS::resync_failed);
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_failure});
       }},
      {"resync_failed_timeout fails the requests only past abort_io_duration",
       volume({record(all3, all3)}, false, 7, 1), nullptr,
       repl::coordinator::resync_script{tq::Status::io_error},
       [](fx& f) {
         f.start();
         ASSERT_EQ(f.set().state(), RS::resync_failed);
         // Exactly at the limit the requests are still left waiting; the comparison is strict, and
         // one second more fails them.
         fake_now_value += RS::abort_io_duration;
         f.set().send_event(sm::resync_failed_timeout, nullptr);
         f.drain();
         EXPECT_TRUE(f.told().empty());
         fake_now_value += std::chrono::seconds(1);
         f.set().send_event(sm::resync_failed_timeout, nullptr);
         f.drain();
         EXPECT_EQ(f.told(), std::vector<sm::Event>{sm::resync_failure});
         EXPECT_EQ(f.set().state(), RS::resync_failed);
       }},
      {"a read-only set with next nodes skips the resync", volume({record(all3, {1})}, true, 7, 1), nullptr,
       ok_script(true),
       [](fx& f) {
         f.start();
         // The record lists node 1 alone as current. A read-only set takes no writes, so nothing
         // has to be copied and the three nodes become current, next and clean in one step.
         EXPECT_EQ(f.set().state(), RS::clean);
         EXPECT_EQ(f.set().resync_request(), nullptr);
         check(f, {all3, all3, all3}, "every qualifying node at once");
       }},
      {"destroy during a resync waits for the child", volume({record(all3, all3)}, false, 7, 1), nullptr,
       ok_script(true),
       [](fx& f) {
         f.start();
         ASSERT_EQ(f.set().state(), RS::resync);
         f.set().send_event(sm::destroy, nullptr);
         f.drain();
         EXPECT_EQ(f.set().state(), RS::drain_requests);
         // The script's result is a success, but a draining set neither reports it to the requests
         // nor goes back to clean.
         f.release_resync();
         EXPECT_EQ(f.set().state(), sm::end);
         EXPECT_FALSE(f.inst());
         EXPECT_TRUE(f.told().empty());
       }},
      {"the holding resync keeps the set in resync and ends when the set drains",
       volume({record(all3, all3)}, false, 7, 1), nullptr, std::nullopt,
       [](fx& f) {
         f.start();
         EXPECT_EQ(f.set().state(), RS::resync);
         ASSERT_NE(f.set().resync_request(), nullptr);
         EXPECT_FALSE(static_cast<ResyncStandIn*>(f.set().resync_request())->scripted());
         check(f, {all3, all3, {}}, "writes go to current and next nodes");
         EXPECT_TRUE(f.cluster->proposals().empty()) << "never current := next without copying data";
         // Unlike a held scripted resync, this one needs no release: destroy alone brings the set
         // to its end.
         f.set().send_event(sm::destroy, nullptr);
         f.drain();
         EXPECT_EQ(f.set().state(), sm::end);
       }},
      {"a pool of a clean set goes down: the two others are next and clean, and after the cluster agrees the set "
       "is clean and degraded",
       volume({record(all3, all3)}, false, 7, 1), nullptr, ok_script(),
       [](fx& f) {
         f.start();
         ASSERT_EQ(f.set().state(), RS::clean);
         f.dev->script_resyncs(ok_script(false, true));
         // Node 2 itself stays up; losing its pool is enough to drop it from the next nodes.
         // Current remains 1, 2, 3 until the cluster applies the proposal.
         f.node_event(2, NodeState::up, PoolState::down);
         EXPECT_EQ(f.set().state(), RS::resync);
         check(f, {all3, {1, 3}, {1, 3}}, "clean nodes that are not the current set win");
         EXPECT_EQ(f.inst()->version(), f.vol.version);
         f.apply_last();
         EXPECT_EQ(f.set().state(), RS::clean);
         check(f, {{1, 3}, {1, 3}, {1, 3}}, "two current nodes");
         EXPECT_TRUE(f.set().is_degraded());
         // Two current nodes out of three make the set degraded and not up to date, even though
         // both are clean.
         EXPECT_FALSE(f.dev->rset_up_to_date(0));
       }},
      {"a node event for a node in no list only raises the version", volume({record(all3, all3)}, false, 7, 1),
       nullptr, ok_script(),
       [](fx& f) {
         f.start();
         const cdb::version before = f.inst()->version();
         // Node 5 is in none of the set's lists, so the membership and state stay, but the
         // instance must still follow the volume's version.
         f.node_event(5, NodeState::down);
         EXPECT_EQ(f.set().state(), RS::clean);
         EXPECT_GT(f.inst()->version(), before);
         check(f, {all3, all3, all3}, "unchanged");
       }},
      {"version notices out of order: an older one changes nothing", volume({record(all3, all3)}, false, 7, 1),
       nullptr, ok_script(),
       [](fx& f) {
         f.start();
         f.set().version_change_notify(20);
         f.drain();
         EXPECT_EQ(f.inst()->version(), 20u);
         // Counting the device's updates shows that the late notice is dropped altogether and not
         // merely overruled by the higher version.
         const uint64_t advanced = f.dev->rset_versions_updated();
         f.set().version_change_notify(9);
         f.drain();
         EXPECT_EQ(f.inst()->version(), 20u);
         EXPECT_EQ(f.dev->rset_versions_updated(), advanced);
       }},
      {"a node that takes the volume over rebuilds the subsets with no clean node and resyncs",
       volume({record(all3, all3)}, false, 7, 2), nullptr, ok_script(true),
       [](fx& f) {
         f.start();
         ASSERT_EQ(f.set().state(), RS::clean);
         cdb::block_state b = f.vol;
         // Until now the clean nodes were taken from the record without a resync. A node that
         // starts to write cannot rely on that, so the clean list is emptied and the set has to
         // resync.
         b.mounted_on = 1;
         f.update(b);
         EXPECT_EQ(f.set().state(), RS::resync);
         check(f, {all3, all3, {}}, "no clean node");
         f.release_resync();
         EXPECT_EQ(f.set().state(), RS::clean);
       }},
      {"an update answering another token keeps the mounting node's current nodes; the set's own resync token "
       "takes them from the record",
       volume({record(all3, all3)}, false, 7, 1), nullptr, ok_script(),
       [](fx& f) {
         f.start();
         cdb::block_state b = f.vol;
         b.repl_sets[0].curr_nodes = dm::node_subset(b.repl_sets[0].nodes, list_of({1}));
         // 12345 cannot be one of the set's own tokens, since those carry the node in the bits
         // from 48 up. The mounting node keeps its own view of the current nodes, because the
         // record may lag behind it.
         f.update(b, 12345);
         check(f, {all3, all3, all3}, "kept");
         f.update(b, f.set().resync_token());
         EXPECT_EQ(ids_of(f.inst()->curr_nodes(), f.inst()->nodes()), ids{1});
       }},
      {"a replica add starts on new_rset_nodes and its stand-in is not retried",
       volume({record(all3, all3)}, false, 7, 1), nullptr, ok_script(),
       [](fx& f) {
         f.start();
         cdb::block_state b = f.vol;
         // The set's nodes to be: the current ones and node 4.
         b.repl_sets[0].new_rset_nodes = list_of({1, 2, 3, 4});
         b.repl_sets[0].new_rset_pool_ids = {pool_of(1), pool_of(2), pool_of(3), pool_of(4)};
         f.update(b);
         // Node 4 is just in new_rset_nodes, so the set's state and subsets are untouched while
         // has_node() already knows the node. The statistics are indexed by node id: ids 0 to 4
         // make five entries.
         EXPECT_EQ(f.set().state(), RS::clean);
         EXPECT_EQ(f.set().runtime_state(), block_runtime_state::clean) << "the add ended at once";
         EXPECT_TRUE(f.set().has_node(4));
         EXPECT_EQ(f.set().resync_stats().size(), 5u) << "entries up to the added node";
       }},
      {"add done with the node up in nodes joins the next nodes and resyncs; the switch flag clears",
       [] {
         cdb::repl_set r = record(all3, all3);
         r.new_rset_nodes = list_of({1, 2, 3, 4});
         r.new_rset_pool_ids = {pool_of(1), pool_of(2), pool_of(3), pool_of(4)};
         return volume({r}, false, 7, 1);
       }(),
       nullptr, ok_script(true),
       [](fx& f) {
         f.start();
         f.release_resync();
         ASSERT_EQ(f.set().state(), RS::clean);
         f.set().set_resync_switch(true);
         EXPECT_TRUE(f.inst()->flags().test(dm::rset_flag::resync_switch_in_progress));
         cdb::block_state b = f.vol;
         // Node 4 has moved into nodes and new_rset_nodes is empty, which is how the set sees that
         // the add is done. The clean nodes stay 1, 2, 3, since node 4 has yet to receive the
         // data.
         b.repl_sets[0] = record({1, 2, 3, 4}, all3);
         f.update(b);
         EXPECT_EQ(f.set().state(), RS::resync);
         check(f, {all3, {1, 2, 3, 4}, all3}, "node 4 is next");
         EXPECT_FALSE(f.inst()->flags().test(dm::rset_flag::resync_switch_in_progress));
         // Ends the held resync before the fixture goes: a set that is being destroyed waits for
         // this child.
         f.release_resync();
       }},
      {"add cancelled: the added node is not in nodes and does not join", [] {
         cdb::repl_set r = record(all3, all3);
         r.new_rset_nodes = list_of({1, 2, 3, 4});
         r.new_rset_pool_ids = {pool_of(1), pool_of(2), pool_of(3), pool_of(4)};
         return volume({r}, false, 7, 1);
       }(),
       nullptr, ok_script(true),
       [](fx& f) {
         f.start();
         f.release_resync();
         ASSERT_EQ(f.set().state(), RS::clean);
         cdb::block_state b = f.vol;
         // The add has gone from the record as before, but node 4 is missing from nodes too, so
         // this counts as a cancelled add and starts no resync.
         b.repl_sets[0] = record(all3, all3);
         f.update(b);
         EXPECT_EQ(f.set().state(), RS::clean);
         check(f, {all3, all3, all3}, "unchanged");
         EXPECT_FALSE(f.set().has_node(4));
       }},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    cluster_view v;
    if (s.view) s.view(v);
    // Each scenario gets its own cluster, device and set; just the injected clock carries on from
    // one to the next.
    fx f(s.vol, v, s.script);
    s.run(f);
  }
}

// The set named in a filter is the one to leave out: a filter with no set matches this one, a
// filter naming this one does not.
TEST(ReplicationSetMachine, FilterMatchesEveryOtherFormNeverThisSet) {
  fx f(volume({record(all3, all3)}, false, 7, 1), {}, ok_script());
  EXPECT_TRUE(f.set().match_filter(sm::Filter{sm::Filter::any, nullptr}));
  EXPECT_TRUE(f.set().match_filter(sm::Filter{sm::Filter::replication_set, nullptr}));
  EXPECT_FALSE(f.set().match_filter(sm::Filter{sm::Filter::replication_set, &f.set()}));
  EXPECT_FALSE(f.set().match_filter(sm::Filter{sm::Filter::coordinator_device, nullptr}));
  // The checks above need no running set; it is started here so that the fixture ends a set that
  // has run.
  f.start();
}

// The bits from 48 up hold the identity plus one, so tokens of different nodes differ there. The
// low bits count up in the order resync, add, remove, which the set draws when it is created.
TEST(ReplicationSetMachine, TokensCarryTheNodeAndAreDrawnInOrder) {
  fx f(volume({record(all3, all3)}, false, 7, 1), {}, ok_script());
  const cdb::token r = f.set().resync_token(), a = f.set().add_node_token(), m = f.set().remove_node_token();
  for (cdb::token t : {r, a, m}) EXPECT_EQ(t >> 48, 2u) << "(identity 1 + 1) << 48";
  EXPECT_EQ(a, r + 1);
  EXPECT_EQ(m, a + 1);
  f.start();
}

TEST(ReplicationSetMachine, FillStatusListsNodesAndStats) {
  fx f(volume({record(all3, {1, 2})}, false, 7, 1), {}, ok_script(true));
  f.start();
  block_status st;
  f.set().fill_status(st);
  EXPECT_EQ(st.state, block_runtime_state::resync);
  EXPECT_EQ(st.num_curr_nodes, 2u);
  // Read and next nodes follow the two current nodes, while the per-node blocks cover the three
  // nodes of the set, with node 3 among them. A block past the last node has all ones as its id.
  EXPECT_EQ(st.num_read_nodes, 2u);
  EXPECT_EQ(st.num_next_nodes, 2u);
  EXPECT_EQ(st.resync_blocks[0].node, net::node_id(1));
  EXPECT_EQ(st.resync_blocks[2].node, net::node_id(3));
  EXPECT_EQ(st.resync_blocks[3].node, net::node_id(~uint32_t(0)));
  f.release_resync();
}

// ---- node removal -------------------------------------------------------------

cluster_view pools_by_ten() {
  cluster_view v;
  // Entry n belongs to node n. Pool ids of ten times the node id let an expected list be read at a
  // glance: pool 30 is on node 3.
  for (uint32_t n = 0; n < v.pools.size(); ++n) v.pools[n].pools_[0].id_ = dm::pool_id(10 * n);
  return v;
}

// Uses the same numbering as pools_by_ten(), and the two have to be used together: the set looks
// for a record's pool ids in the view. Note that `remove` comes before `added` here but after it
// in the constructor below.
cdb::repl_set record_by_ten(ids nodes, ids curr, ids remove = {}, ids added = {}) {
  std::vector<dm::pool_id> pools, added_pools;
  for (uint32_t n : nodes) pools.push_back(dm::pool_id(10 * n));
  for (uint32_t n : added) added_pools.push_back(dm::pool_id(10 * n));
  return cdb::repl_set(0, list_of(nodes), list_of(curr), list_of(added), list_of(remove), pools, added_pools, {});
}

// The node has to go from each list of the record along with its pools. In the second row node 2
// takes pool 20 out of the added pools and leaves node 4 with 40, while node 5, which also waits
// for removal, stays in remove_nodes.
TEST(RemoveNode, RecordLosesTheNodeAndItsPools) {
  struct row {
    const char* name;
    cdb::repl_set rec;
    ids nodes, pools, curr, added, added_pools, remove;
  };
  const row rows[] = {
      {"removing node 2 of 1, 2, 3", record_by_ten(all3, {1, 3}, {2}), {1, 3}, {10, 30}, {1, 3}, {}, {}, {}},
      {"the removed node also leaves new_rset_nodes", record_by_ten(all3, {1, 3}, {2, 5}, {2, 4}), {1, 3}, {10, 30},
       {1, 3}, {4}, {40}, {5}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fx f(volume({r.rec}, false, 7, 1), pools_by_ten(), ok_script());
    const cdb::repl_set out = RemoveNodeRequest::record_without(*f.inst(), 2);
    EXPECT_EQ(ids_of(out.nodes), r.nodes);
    ids pools;
    for (dm::pool_id p : out.pool_ids) pools.push_back(p.val_);
    EXPECT_EQ(pools, r.pools);
    // Unpacked against the shortened list, so current bits that still referred to the old list
    // would show up as wrong nodes.
    EXPECT_EQ(ids_of(out.curr_nodes, out.nodes), r.curr);
    EXPECT_EQ(ids_of(out.new_rset_nodes), r.added);
    ids added_pools;
    for (dm::pool_id p : out.new_rset_pool_ids) added_pools.push_back(p.val_);
    EXPECT_EQ(added_pools, r.added_pools);
    EXPECT_EQ(ids_of(out.remove_nodes), r.remove);
  }
}

// Follows a removal through its two proposals. First a resync makes the set current without node
// 2, then a second proposal takes the node out of the record. Doing it the other way round would
// drop a node that still counts as current.
TEST(RemoveNode, SetResyncsWithoutTheNodeThenProposesItsRemovalAndRetriesARefusal) {
  fx f(volume({record_by_ten(all3, all3)}, false, 7, 1), pools_by_ten(), ok_script(false, true));
  f.start();
  f.apply_last();  // the first resync's current := next
  ASSERT_EQ(f.set().state(), RS::clean);
  check(f, {all3, all3, all3}, "clean");

  cdb::block_state b = f.vol;
  // The request to remove changes remove_nodes alone; node 2 is still in nodes and still current
  // at this point.
  b.repl_sets[0].remove_nodes = list_of({2});
  f.update(b);
  EXPECT_EQ(f.set().state(), RS::resync);
  EXPECT_TRUE(f.inst()->flags().test(dm::rset_flag::remove_started));
  check(f, {all3, {1, 3}, {1, 3}}, "node 2 leaves the next nodes first");
  f.apply_last();  // the resync's proposal: current 1, 3
  ASSERT_EQ(f.set().state(), RS::clean);

  // The set starts the removal by itself on becoming clean, so the last proposal is no longer the
  // resync's. `p` is a copy, which keeps `rs` valid while more proposals are recorded below.
  auto p = f.last_proposal();
  EXPECT_EQ(p.token, f.set().remove_node_token());
  const cdb::repl_set& rs = p.state.repl_sets[0];
  EXPECT_EQ(ids_of(rs.nodes), (ids{1, 3}));
  EXPECT_EQ(rs.pool_ids, (std::vector<dm::pool_id>{10, 30}));
  EXPECT_EQ(ids_of(rs.curr_nodes, rs.nodes), (ids{1, 3}));
  EXPECT_TRUE(rs.remove_nodes.empty());

  // One proposal more, not several, with the same record: the refusal leaves the removal wanted,
  // and the set tries again without a new update from outside.
  const size_t before = f.cluster->proposals().size();
  f.refuse_last();
  ASSERT_EQ(f.cluster->proposals().size(), before + 1) << "-116: the set starts a new removal";
  EXPECT_EQ(f.last_proposal().state.repl_sets[0], rs);
  EXPECT_EQ(f.last_proposal().token, f.set().remove_node_token());

  f.apply_last();
  EXPECT_FALSE(f.inst()->flags().test(dm::rset_flag::remove_started));
  EXPECT_EQ(ids_of(f.inst()->nodes()), (ids{1, 3}));
  // Fewer removes under the removal's token: the shrunk set resyncs.
  EXPECT_EQ(f.set().state(), RS::resync);
  // The resync's own proposal; until it is answered the set stays in resync.
  f.apply_last();
  EXPECT_EQ(f.set().state(), RS::clean);
}

// The answer to a removal proposal comes through the device's data store:
// once the volume has left it (removed, or the daemon stopping) none comes.
// The draining set cancels the removal rather than wait for ever, so the
// set ends and lets go of its instance and its device.
TEST(RemoveNode, ARemovalInFlightEndsWhenTheDeviceShutsDown) {
  fx f(volume({record_by_ten(all3, all3)}, false, 7, 1), pools_by_ten(), ok_script(false, true));
  f.start();
  f.apply_last();  // the first resync's current := next
  cdb::block_state b = f.vol;
  b.repl_sets[0].remove_nodes = list_of({2});
  f.update(b);
  f.apply_last();  // the resync without node 2: current 1, 3
  ASSERT_EQ(f.set().state(), RS::clean);
  ASSERT_EQ(f.last_proposal().token, f.set().remove_node_token()) << "the removal is proposed, not answered";

  // No answer is given to the removal on purpose, and no destroy is sent by the test: shutting the
  // device down has to be enough to end the set.
  f.dev->shutdown();
  f.drain();
  EXPECT_EQ(f.set().state(), sm::end);
  EXPECT_FALSE(f.set().get_instance()) << "the ended set holds no instance (and through it, itself)";
}

// Removing the one current node would leave no replica with the data, so the request is kept in
// the record but neither proposed nor marked as started.
TEST(RemoveNode, TheLastCurrentNodeIsNeverRemoved) {
  fx f(volume({record_by_ten({2}, {2})}, false, 7, 1), pools_by_ten(), ok_script());
  f.start();
  ASSERT_EQ(f.set().state(), RS::clean);
  const size_t before = f.cluster->proposals().size();
  cdb::block_state b = f.vol;
  b.repl_sets[0].remove_nodes = list_of({2});
  f.update(b);
  EXPECT_EQ(f.cluster->proposals().size(), before);
  EXPECT_FALSE(f.inst()->flags().test(dm::rset_flag::remove_started));
}

// ---- membership updates ----------------------------------------------------------

TEST(MembershipUpdates, UpdateNodes) {
  struct row {
    const char* name;
    // clean_in is the clean list handed to update_nodes, not the one the instance starts with. An
    // empty `curr` is meant: the single-node row shows the node becoming current from nothing.
    ids nodes, curr, clean_in;
    std::function<void(cluster_view&)> view;
    bool remove_started;
    expect_instance out;
  };
  const row rows[] = {
      {"clean three-node set, one pool down: clean nodes that are not current win", all3, all3, all3,
       [](cluster_view& v) { v.set_pool(2, PoolState::down); }, false, {all3, {1, 3}, {1, 3}}},
      {"no clean list: next is every qualifying node, nothing clean", all3, all3, {}, nullptr, false,
       {all3, all3, {}}},
      {"a node that is down does not qualify", all3, all3, {}, [](cluster_view& v) { v.states[3] = NodeState::down; },
       false, {all3, {1, 2}, {}}},
      {"a single-node set whose node qualifies: next, current and clean are that node", {1}, {}, {}, nullptr, false,
       {{1}, {1}, {1}}},
      {"a clean list missing a required domain is emptied", all3, all3, {1, 2},
       [](cluster_view& v) {
         // The clean nodes 1 and 2 are both in domain a, so the list lacks domain b. Next then
         // falls back to the qualifying nodes, and nothing counts as clean.
         v.policy = cdb::DomainPolicy::strict;
         v.domains = {{"a", cdb::DomainState::active}, {"b", cdb::DomainState::active}};
         v.node_domains = {{1, "a"}, {2, "a"}, {3, "b"}};
       },
       false, {all3, all3, {}}},
      {"a node being removed never qualifies", all3, all3, all3, nullptr, true, {all3, {1, 3}, {1, 3}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster_view v;
    if (r.view) r.view(v);
    fx f(volume({record(r.nodes, r.curr, 0, r.remove_started ? list_of({2}) : dm::node_list())}, false, 7, 1), v,
         ok_script());
    if (r.remove_started) {
      dm::rset_flags fl;
      fl.set(dm::rset_flag::remove_started, true);
      // A published instance is not changed in place; a copy with the flag is published instead.
      // The flag is needed besides remove_nodes, because it marks the removal as begun and keeps
      // node 2 from qualifying.
      f.set().set_instance(rset_instance_ref(new ReplicationSetInstance(*f.inst(), fl), tq::ref_action::adopt));
    }
    const repl::DeviceState d = v.device_state(f.vol);
    // The version of all ones means keep the old one, which the check for 7 below confirms.
    f.set().update_nodes(d.node_states_, d.pool_states_, list_of(r.clean_in), ~cdb::version(0));
    check(f, r.out, r.name);
    EXPECT_EQ(f.inst()->version(), 7u);
    f.set().send_event(sm::resync_success, nullptr);  // to clean, so the fixture ends it
    f.drain();
  }
}

// The node's state decides first: storage_down, down and remove give their result whatever the
// pool says. For an up node in nodes or new_rset_nodes the pool decides, with full reported as
// storage down. For a node in neither list the pool is ignored, so node 6 is up even with its pool
// down.
TEST(MembershipUpdates, NodeEventClassification) {
  struct row {
    const char* name;
    uint32_t node;
    NodeState state;
    std::optional<PoolState> pool;  // the node's own pool in the event; none: the event lists no pool
    sm::Event out;
  };
  const row rows[] = {
      {"storage_down", 1, NodeState::storage_down, PoolState::up, sm::node_storage_down},
      {"down", 1, NodeState::down, PoolState::up, sm::node_down},
      {"remove", 1, NodeState::remove, PoolState::up, sm::node_down},
      {"in nodes, pool up", 2, NodeState::up, PoolState::up, sm::node_up},
      {"in nodes, pool full", 2, NodeState::up, PoolState::full, sm::node_storage_down},
      {"in nodes, pool down", 2, NodeState::up, PoolState::down, sm::node_down},
      {"in nodes, the event lists no pool of the set's: down, not a crash", 2, NodeState::up, std::nullopt,
       sm::node_down},
      {"in new_rset_nodes, pool full", 4, NodeState::up, PoolState::full, sm::node_storage_down},
      {"in no list, up", 6, NodeState::up, PoolState::down, sm::node_up},
      {"in no list, storage_down", 6, NodeState::storage_down, PoolState::up, sm::node_storage_down},
      {"in no list, add", 6, NodeState::add, PoolState::up, sm::node_down},
  };
  cdb::repl_set r = record(all3, all3);
  r.new_rset_nodes = list_of({1, 2, 3, 4});
  r.new_rset_pool_ids = {pool_of(1), pool_of(2), pool_of(3), pool_of(4)};
  fx f(volume({r}, false, 7, 1), {}, ok_script());
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    pool_state_list pools;
    // No pool at all is a case of its own: the set finds no entry for its pool id and has to
    // answer node_down.
    if (c.pool) pools.push_back(pool_status{pool_of(c.node), *c.pool, false, Cos::none});
    NodeEvent e(8, net::node_id(c.node), c.state, "", pools, {}, {});
    // The views are null, so the classification may use just the event and the set's own lists.
    auto ne = NodeEventState::make(e, nullptr, nullptr, nullptr);
    EXPECT_EQ(f.set().node_state_change_event(*ne), c.out);
  }
  f.start();
}

}  // namespace

namespace {

// Readers on other threads take the published instance without a lock while
// the set replaces it and the scan frees the old ones.
TEST(ReplicationSetMachine, LockFreeReadersWhileInstancesArePublishedAndFreed) {
  // Mounted on node 2, so the set goes straight to clean and the publishing below is not mixed
  // with resyncs.
  fx f(volume({record(all3, all3)}, false, 7, 2), {}, ok_script());
  f.start();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      // A reader has to be registered before it takes the raw pointer: it holds no reference, and
      // the instance stays valid because reclamation waits for registered threads.
      tq::rcu::register_thread();
      cdb::version last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const ReplicationSetInstance* i = f.set().get_instance_ptr();
        if (i) {
          // Versions a reader sees never go back, and the membership is whole.
          if (i->version() < last || i->nodes().size() != 3) bad.fetch_add(1);
          last = i->version();
        }
        reads.fetch_add(1, std::memory_order_relaxed);
        // Announces that this thread no longer uses the pointer taken above. It must come after
        // the last use in the round; without it the old instances could not be freed.
        tq::rcu::quiescent_state();
      }
      // A thread that leaves without this would go on counting as a reader and hold up
      // reclamation.
      tq::rcu::unregister_thread();
    });
  // Each version from 8 to 599 replaces the published instance. The scan runs at 100, 200 and so
  // on up to 500, while the readers are at work, so that freeing and reading overlap.
  for (cdb::version v = 8; v < 600; ++v) {
    f.set().version_change_notify(v);
    f.drain();
    if (v % 100 == 0) StateMachine::engine_.watchdog_run();
  }
  // Makes sure that the readers did run; a count of zero bad reads would otherwise prove nothing.
  ASSERT_TRUE(sm::testing::wait_until([&] { return reads.load() > 1000; }));
  stop.store(true);
  for (auto& t : readers) t.join();
  StateMachine::engine_.watchdog_run();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(f.inst()->version(), 599u);
}

}  // namespace

namespace {

// One set's life as its trace events show it (rset_tp_test.cpp records this
// test's run under a tracing session and reads the events back): created,
// a pool of node 2 goes down at version 8, the cluster agrees, the version
// moves to 20, a replica add switches the set over and back. The set's
// address and resync token go to standard output for the reader.
TEST(ReplicationSetTrace, OneSetsLife) {
  fx f(volume({record(all3, all3)}, false, 7, 1), {}, ok_script());
  // The trace test finds this set among the recorded events by these two values, so the format is
  // shared with it. The flush sends the line out at once, even when standard output is a pipe.
  std::printf("rset_trace set 0x%lx token %lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&f.set())),
              static_cast<unsigned long>(f.set().resync_token()));
  std::fflush(stdout);
  f.start();
  ASSERT_EQ(f.set().state(), RS::clean);
  f.dev->script_resyncs(ok_script(false, true));
  f.node_event(2, NodeState::up, PoolState::down);
  // 7 + 1: the node event raises the version by one, and the trace test relies on 8.
  ASSERT_EQ(f.vol.version, 8u);
  check(f, {all3, {1, 3}, {1, 3}}, "node 2 left the next nodes");
  f.apply_last();
  ASSERT_EQ(f.set().state(), RS::clean);
  f.set().version_change_notify(20);
  f.drain();
  EXPECT_EQ(f.inst()->version(), 20u);
  // Set and cleared in turn so that the trace holds both changes of the flag.
  f.set().set_resync_switch(true);
  EXPECT_TRUE(f.inst()->flags().test(dm::rset_flag::resync_switch_in_progress));
  f.set().set_resync_switch(false);
  EXPECT_FALSE(f.inst()->flags().test(dm::rset_flag::resync_switch_in_progress));
}

}  // namespace
