// The device's mapping of requests onto its sets: start events, split
// requests, quiesce admission, the snapshot check, version notices and
// repair starts, on real set machines driven into the states each case needs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/device_request.h"
#include "coordinator/range_repl_request.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "coordinator/transport_double.h"

namespace {

using namespace coordinator_testing;
using RS = ReplicationSet;
using ids = std::vector<uint32_t>;

// A machine of a request base that records what it is sent.
template <class Base>
class Probe : public Base {
 public:
  template <class... A>
  explicit Probe(A&&... a) : Base(table(), std::forward<A>(a)...) {}
  // A function-local static in a class template: each Base gets a table of its own, built on first
  // use and shared by its probes.
  static sm::TransitionTable& table() {
    static coordinator_testing::probe_table t(static_cast<Probe*>(nullptr),
                                             {"MapProbe::invalid", "MapProbe::start", "MapProbe::end", "MapProbe::run"}, 247);
    return t.table;
  }
  void run() override {}
  void on_event(sm::Event e, void*) { log.push_back(e); }
  std::vector<sm::Event> log;
};
using RangeProbe = Probe<RangeReplRequest>;
using DeviceProbe = Probe<DeviceRequest>;

enum class want { clean, resync, failed };

// A volume mounted on node 1 (this node) with its sets, the transport
// double, the recording control plane and one active request.
struct fx {
  // Must stay the first member: members are initialised in declaration order, so the engine is up
  // before the data store and the machines below are made.
  const bool engine_started = (sm::testing::ensure_engine(), true);
  // The volumes name this same node 1 as mounted_on; otherwise attached_here would be false and a
  // failed set would give resync_failure in every row.
  std::shared_ptr<transport_double> transport = std::make_shared<transport_double>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  cluster_view view;
  cdb::block_state vol;
  tq::intrusive_ptr<repl::coordinator::Device> dev;
  std::vector<tq::intrusive_ptr<RS>> sets;
  sm::testing::Recorder* req = new sm::testing::Recorder();

  // Node states go to the transport before the device is built, so its sets find them from the
  // start. The view is copied: a test must change its cluster_view before it makes the fixture.
  fx(const cdb::block_state& v, const cluster_view& cv) : view(cv), vol(v) {
    for (uint32_t n = 0; n < view.states.size(); ++n) transport->set_node_state(net::node_id(n), view.states[n]);
    dev = tq::intrusive_ptr<repl::coordinator::Device>(new repl::coordinator::Device(ds, view.device_state(vol)),
                                                       tq::ref_action::adopt);
    // Every resync holds until the test lets it end successfully.
    dev->script_resyncs(repl::coordinator::resync_script{tq::Status::ok, false, true});
    // Started and drained before it joins the device, so its own start event is the first one
    // recorded, the one told() drops.
    req->send_start_event(sm::create, nullptr);
    drain();
    dev->add_active_request(*req);
    sets = dev->rsets();
  }
  // The order matters: the sets get destroy while the device is open, the request leaves before
  // the shutdown, and each drain runs the queued events before the next step. Whether a set has
  // ended is asked while sets still refers to it, so those references are dropped near the end.
  ~fx() {
    for (auto& s : sets) s->send_event(sm::destroy, nullptr);
    drain();
    dev->remove_active_request(*req);
    dev->shutdown();
    drain();
    for (auto& s : sets) EXPECT_TRUE(end_set(*s)) << "set " << s->repl_set_id() << " has not ended";
    ds->shutdown();
    req->release();
    sets.clear();
    drain();
  }
  static void drain() { sm::testing::drain(); }
  RS& set(size_t k) const { return *sets.at(k); }
  rset_instance_ref inst(size_t k) const { return set(k).get_instance(); }

  // Starts set k and leaves it in the wanted state.
  void drive(size_t k, want w) {
    set(k).start();
    drain();
    // The scripted resync holds, so a set that needs one is now waiting in resync; one that needs
    // none may be clean already.
    if (w == want::resync) {
      ASSERT_EQ(set(k).state(), RS::resync);
      return;
    }
    if (w == want::clean) {
      if (set(k).state() == RS::resync) {
        ASSERT_NE(set(k).resync_request(), nullptr);
        static_cast<ResyncStandIn*>(set(k).resync_request())->release();
        drain();
      }
      ASSERT_EQ(set(k).state(), RS::clean);
      return;
    }
    // A set whose pools or nodes are unusable can have failed by itself; only one still in resync
    // is sent the failure, with -5 carried in the data pointer.
    if (set(k).state() == RS::resync) {
      set(k).send_event(sm::resync_failure, reinterpret_cast<void*>(intptr_t(-5)));
      drain();
    }
    ASSERT_EQ(set(k).state(), RS::resync_failed);
  }
  // The device's record replaced without telling the sets.
  void republish(const cdb::block_state& b, bool unmounting = false) {
    // Builds the new snapshot from the current one and the given record. The sets get no event, so
    // they keep the state drive() left while the device already answers by the new record.
    dev->publish(repl::coordinator::DeviceState::make(*dev->state(), view.device_state(b), unmounting));
  }
  std::vector<sm::Event> told() const {
    std::vector<sm::Event> v = req->events();
    if (!v.empty()) v.erase(v.begin());
    return v;
  }
  size_t told_count(sm::Event e) const {
    size_t n = 0;
    for (sm::Event x : told()) n += x == e;
    return n;
  }
};

const ids all3{1, 2, 3};

void set_pools(cluster_view& v, const ids& nodes, PoolState s) {
  for (uint32_t n : nodes) v.set_pool(n, s);
}

TEST(DeviceMapping, StartEventOfOneSet) {
  struct row {
    const char* name;
    ids nodes;                                 // the one set's nodes
    std::function<void(cluster_view&)> view;   // before the device is built
    bool readonly, abort_on_failure;
    want state;
    bool move_away;                            // the record then names node 2 as mount node
    sm::Event in, out;
  };
  const auto pools = [](PoolState s) { return [s](cluster_view& v) { set_pools(v, all3, s); }; };
  // Takes the nodes down but leaves the pools alone, which gives the I/O state down;
  // pools(PoolState::down) gives down_error.
  const auto nodes_down = [](cluster_view& v) {
    for (uint32_t n : all3) v.states.at(n) = NodeState::down;
  };
  // With full pools the node count decides: three nodes make can_read_in_storage_down() false and
  // give resync_failure, the single node makes it true and gives storage_full. In the last two
  // rows the input event decides: resync_failure returns at once, while storage_full is worked out
  // anew and, with I/O up, becomes need_resync.
  const row rows[] = {
      {"clean: the event is kept", all3, nullptr, false, false, want::clean, false, sm::create, sm::create},
      {"resyncing is not failed: kept", all3, nullptr, false, false, want::resync, false, sm::create, sm::create},
      {"failed, I/O up: need_resync", all3, nullptr, false, false, want::failed, false, sm::create, sm::need_resync},
      {"failed, I/O down: need_resync", all3, nodes_down, false, false, want::failed, false, sm::create,
       sm::need_resync},
      {"failed, I/O down_error: resync_failure", all3, pools(PoolState::down), false, false, want::failed, false,
       sm::create, sm::resync_failure},
      {"failed, I/O full, three nodes: resync_failure", all3, pools(PoolState::full), false, false, want::failed,
       false, sm::create, sm::resync_failure},
      {"failed, I/O full, single node: storage_full", {1}, pools(PoolState::full), false, false, want::failed, false,
       sm::create, sm::storage_full},
      {"failed, abort_on_failure: resync_failure", all3, nullptr, false, true, want::failed, false, sm::create,
       sm::resync_failure},
      {"failed, attached elsewhere: resync_failure", all3, nullptr, false, false, want::failed, true, sm::create,
       sm::resync_failure},
      {"failed, a resync_failure decided before is kept", all3, nullptr, false, false, want::failed, false,
       sm::resync_failure, sm::resync_failure},
      {"failed, a storage_full decided before is replaced", all3, nullptr, false, false, want::failed, false,
       sm::storage_full, sm::need_resync},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster_view v;
    // Before the fixture, which copies the view and builds the sets from it; a null function
    // leaves the default cluster.
    if (r.view) r.view(v);
    cdb::block_state b = volume({record(r.nodes, r.nodes)}, r.readonly, 7, 1);
    b.abort_on_failure = r.abort_on_failure;
    fx f(b, v);
    f.drive(0, r.state);
    // Moved only after the set has failed: attached_here then turns false, and the need_resync
    // this row would otherwise get becomes resync_failure.
    if (r.move_away) {
      b.mounted_on = 2;
      f.republish(b);
    }
    EXPECT_EQ(repl::coordinator::calc_start_event(*f.dev, *f.inst(0), r.in), r.out);
  }
}

// Both fixtures have the same three-node set, so only the read-only flag can make the difference:
// it returns true before the node counts are looked at.
TEST(DeviceMapping, ReadOnlyVolumeReadsInStorageDown) {
  cluster_view v;
  fx f(volume({record(all3, all3)}, true, 7, 1), v);
  EXPECT_TRUE(f.dev->can_read_in_storage_down());
  fx g(volume({record(all3, all3)}, false, 7, 1), v);
  EXPECT_FALSE(g.dev->can_read_in_storage_down());
}

// Three sets of two nodes each, striped; children one stripe apart. With
// `degraded`, node 4 is down and the second set has node 3 alone current.
cdb::block_state three_sets(bool degraded = false) {
  // Only the current nodes shrink here; a caller that passes true must also take node 4 down in
  // its cluster_view.
  const ids second_curr = degraded ? ids{3} : ids{3, 4};
  return volume({record({1, 2}, {1, 2}, 0), record({3, 4}, second_curr, 1), record({5, 6}, {5, 6}, 2)}, false, 7,
                1);
}

// Makes n started writes of 4096 bytes, child k at offset k times the stripe size, so children 0,
// 1 and 2 fall into sets 0, 1 and 2.
struct split {
  fx& f;
  repl::coordinator::Device::range_children children;
  explicit split(fx& fx_, int n = 3) : f(fx_) {
    const uint64_t stripe = f.vol.aggregation_state.stripe_size_.to_ulong();
    for (int k = 0; k < n; ++k) {
      gc::ptr<repl::coordinator::Device> d(f.dev.get());
      auto* p = new RangeProbe(*f.ds, d, tq::brlock_type::write, io::range(io::off(k * stripe), io::len(4096)),
                               req::flags(), req::no_kernel_id, nullptr, nullptr);
      p->send_start_event(sm::create, nullptr);
      children.emplace_back(p);
    }
    f.drain();
  }
};

TEST(DeviceMapping, SplitRequests) {
  struct row {
    const char* name;
    std::function<void(cluster_view&)> view;
    want s0, s1, s2;
    sm::Event out;
  };
  // Nodes 3 and 4 belong to the second set alone, so the other two sets keep their I/O up.
  const auto second_down_error = [](cluster_view& v) { set_pools(v, {3, 4}, PoolState::down); };
  // In the second row the event runs create, resync_failure, resync_failure: child 1 meets
  // down_error and child 2's clean set passes the event on. In the third, set 2 alone would give
  // need_resync, but the earlier resync_failure stays. In the fourth, child 0 gives need_resync
  // and the clean sets leave it.
  const row rows[] = {
      {"every set clean: create", nullptr, want::clean, want::clean, want::clean, sm::create},
      {"second set down_error wins over a clean third", second_down_error, want::clean, want::failed, want::clean,
       sm::resync_failure},
      {"second set down_error wins over a third that needs a resync", second_down_error, want::clean, want::failed,
       want::failed, sm::resync_failure},
      {"a later clean set leaves need_resync", nullptr, want::failed, want::clean, want::clean, sm::need_resync},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster_view v;
    if (r.view) r.view(v);
    fx f(three_sets(), v);
    f.drive(0, r.s0);
    f.drive(1, r.s1);
    f.drive(2, r.s2);
    split s(f);
    EXPECT_EQ(f.dev->map_range(s.children), r.out);
    // A failure decided at one child does not end the loop in map_range: the children after it
    // must have their set too.
    for (size_t k = 0; k < 3; ++k) {
      ASSERT_NE(s.children[k]->rset(), nullptr);
      EXPECT_EQ(s.children[k]->rset()->repl_set_id(), dm::rset_id(k)) << "child " << k;
    }
  }
}

TEST(DeviceMapping, ClosedDeviceOrNoChildren) {
  cluster_view v;
  {
    fx f(three_sets(), v);
    // With every set failed, any child would turn the event into need_resync; create shows that no
    // set was looked at.
    for (size_t k = 0; k < 3; ++k) f.drive(k, want::failed);
    split none(f, 0);
    EXPECT_EQ(f.dev->map_range(none.children), sm::create);
    split s(f);
    f.republish(f.vol, true);
    EXPECT_EQ(f.dev->map_range(s.children), sm::destroy) << "unmounting";
    EXPECT_EQ(s.children[0]->rset(), nullptr) << "no set given";
  }
  {
    fx f(three_sets(), v);
    split s(f);
    f.dev->shutdown();
    EXPECT_EQ(f.dev->map_range(s.children), sm::destroy) << "shut down";
  }
}

TEST(DeviceMapping, DeviceWideAdmissionChainsTheSets) {
  cluster_view v;
  set_pools(v, {3, 4}, PoolState::down);
  fx f(three_sets(), v);
  f.drive(0, want::failed);  // need_resync
  f.drive(1, want::failed);  // down_error: resync_failure
  f.drive(2, want::clean);
  gc::ptr<repl::coordinator::Device> d(f.dev.get());
  auto* p = new DeviceProbe(*f.ds, d, req::flags(), req::no_kernel_id, nullptr);
  p->send_start_event(sm::create, nullptr);
  f.drain();
  // A value that neither call should return, so the checks show that map_device wrote its own.
  sm::Event e = sm::destroy;
  EXPECT_EQ(f.dev->map_device(*p, e, true).size(), 3u);
  EXPECT_EQ(e, sm::resync_failure);
  // Here e still holds resync_failure from the first call, so create also shows that the event is
  // not carried over.
  EXPECT_EQ(f.dev->map_device(*p, e, false).size(), 3u);
  EXPECT_EQ(e, sm::create) << "without the check the sets' states do not count";
  p->release();
}

TEST(DeviceMapping, QuiesceAdmission) {
  struct row {
    const char* name;
    want s0, s1;
    dm::rset_id rset;
    bool other_quiesce, unmounting, shut_down;
    sm::Event out;
    size_t instances;
  };
  // The instance count follows from where quiesce returns: a closed device gives up before
  // collecting any, while every later outcome, admitted or refused, returns all three, even when
  // rset names one set.
  const row rows[] = {
      {"clean sets: admitted", want::clean, want::clean, dm::rset_id(-1), false, false, false, sm::create, 3},
      {"a second quiesce while one holds the barrier", want::clean, want::clean, dm::rset_id(-1), true, false, false,
       sm::quiesce_in_progress, 3},
      {"a set not clean: resync_failure", want::clean, want::failed, dm::rset_id(-1), false, false, false,
       sm::resync_failure, 3},
      {"the set not clean is not the one asked for", want::clean, want::failed, dm::rset_id(0), false, false, false,
       sm::create, 3},
      {"a resyncing set counts as not clean", want::resync, want::clean, dm::rset_id(0), false, false, false,
       sm::resync_failure, 3},
      {"in progress is told before a set not clean", want::clean, want::failed, dm::rset_id(-1), true, false, false,
       sm::quiesce_in_progress, 3},
      {"unmounting: destroy", want::clean, want::clean, dm::rset_id(-1), false, true, false, sm::destroy, 0},
      {"shut down: destroy", want::clean, want::clean, dm::rset_id(-1), false, false, true, sm::destroy, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster_view v;
    fx f(three_sets(), v);
    f.drive(0, r.s0);
    f.drive(1, r.s1);
    f.drive(2, want::clean);
    gc::ptr<repl::coordinator::Device> d(f.dev.get());
    // Two requests are needed: other stands for the quiesce that may already hold the barrier, q
    // is the one asking.
    auto* other = new DeviceProbe(*f.ds, d, req::flags(), req::no_kernel_id, nullptr);
    gc::ptr<repl::coordinator::Device> d2(f.dev.get());
    auto* q = new DeviceProbe(*f.ds, d2, req::flags(), req::no_kernel_id, nullptr);
    other->send_start_event(sm::create, nullptr);
    q->send_start_event(sm::create, nullptr);
    f.drain();
    exclusive_barrier_per_thread::acquired_instance held;
    if (r.other_quiesce) held = f.dev->quiesce_barrier_.enter_exclusive(*other, sm::success);
    if (r.unmounting) f.republish(f.vol, true);
    if (r.shut_down) f.dev->shutdown();
    sm::Event e = sm::create;
    EXPECT_EQ(f.dev->quiesce(*q, e, r.rset).size(), r.instances);
    EXPECT_EQ(e, r.out);
    // Tested because only rows with other_quiesce fill it; the barrier is left before its holder
    // is released.
    if (held) f.dev->quiesce_barrier_.leave(held);
    other->release();
    q->release();
  }
}

TEST(DeviceMapping, CanClone) {
  struct row {
    const char* name;
    bool degraded;  // the second set is clean with one current node of two
    want s0;
    dm::rset_id rset;
    CloneSetType type;
    std::function<void(fx&)> then;
    bool out;
  };
  const bool degraded = true;
  const auto unmounting = [](fx& f) { f.republish(f.vol, true); };
  const auto moved = [](fx& f) {
    cdb::block_state b = f.vol;
    b.mounted_on = 2;
    f.republish(b);
  };
  const auto shut = [](fx& f) { f.dev->shutdown(); };
  const dm::rset_id all = dm::rset_id(-1);
  // In the degraded rows set 1 is clean with node 3 current out of 3 and 4: curr_set passes the
  // clean test and is done, node_set goes on to is_degraded() and refuses, and asking for set 0
  // skips set 1 altogether. The last three rows have clean sets, so the refusal can only come from
  // the device's own state.
  const row rows[] = {
      {"all clean, current set", false, want::clean, all, CloneSetType::curr_set, nullptr, true},
      {"all clean, node set", false, want::clean, all, CloneSetType::node_set, nullptr, true},
      {"degraded set, current set does not look", degraded, want::clean, all, CloneSetType::curr_set, nullptr, true},
      {"degraded set, node set refuses", degraded, want::clean, all, CloneSetType::node_set, nullptr, false},
      {"degraded set not the one asked for", degraded, want::clean, dm::rset_id(0), CloneSetType::node_set, nullptr,
       true},
      {"a set not clean", false, want::failed, all, CloneSetType::curr_set, nullptr, false},
      {"a set not clean, another asked for", false, want::failed, dm::rset_id(2), CloneSetType::curr_set, nullptr,
       true},
      {"unmounting", false, want::clean, all, CloneSetType::curr_set, unmounting, false},
      {"attached elsewhere", false, want::clean, all, CloneSetType::curr_set, moved, false},
      {"shut down", false, want::clean, all, CloneSetType::curr_set, shut, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster_view v;
    if (r.degraded) v.states.at(4) = NodeState::down;
    fx f(three_sets(r.degraded), v);
    f.drive(0, r.s0);
    f.drive(1, want::clean);
    f.drive(2, want::clean);
    // Checks the row's premise, so a wrong answer below cannot come from a set that is degraded
    // when it should not be, or the reverse.
    ASSERT_EQ(f.set(1).is_degraded(), r.degraded);
    if (r.then) r.then(f);
    EXPECT_EQ(f.dev->can_clone(r.rset, r.type), r.out);
  }
}

TEST(DeviceMapping, VersionNoticeOnlyWhenAllSetsAgree) {
  cluster_view v;
  fx f(three_sets(), v);
  for (size_t k = 0; k < 3; ++k) f.drive(k, want::clean);
  // Counted from here, as driving the sets clean may have sent notices already.
  const size_t before = f.told_count(sm::version_change);
  f.dev->rset_version_updated(0);
  f.drain();
  EXPECT_EQ(f.told_count(sm::version_change), before + 1) << "all sets at one version";
  // Set 0 moves ahead alone: nothing until the others follow.
  f.set(0).set_instance(rset_instance_ref(new ReplicationSetInstance(*f.inst(0), f.inst(0)->version() + 1),
                                          tq::ref_action::adopt));
  f.drain();
  EXPECT_EQ(f.told_count(sm::version_change), before + 1);
  // With v the common version, the sets stand at v+1, v, v before the loop and at v+1, v+1, v
  // after k = 1: still no notice. After k = 2 all are at v+1 and one follows. set_instance brings
  // it about by itself; the test makes no call for it here.
  for (size_t k = 1; k < 3; ++k) {
    f.set(k).set_instance(rset_instance_ref(new ReplicationSetInstance(*f.inst(k), f.inst(k)->version() + 1),
                                            tq::ref_action::adopt));
    f.drain();
    EXPECT_EQ(f.told_count(sm::version_change), before + (k == 2 ? 2 : 1)) << "after set " << k;
  }
  f.dev->shutdown();
  f.dev->rset_version_updated(0);
  f.drain();
  EXPECT_EQ(f.told_count(sm::version_change), before + 3) << "a shut-down device tells at once";
}

TEST(DeviceMapping, ResyncStart) {
  struct row {
    const char* name;
    std::function<void(fx&)> close;
    bool started;
    int32_t why;  // the reason the set is told when nothing is started
  };
  const row rows[] = {
      {"open device: resync started, requests told resync_retry", nullptr, true, 0},
      {"shut down: the set fails (-108), nothing created", [](fx& f) { f.dev->shutdown(); }, false,
       tq::Status::shutdown},
      {"unmounting: the set fails (-2)", [](fx& f) { f.republish(f.vol, true); }, false, tq::Status::no_entry},
      {"attached elsewhere: the set fails (-2)",
       [](fx& f) {
         cdb::block_state b = f.vol;
         b.mounted_on = 2;
         f.republish(b);
       },
       false, tq::Status::no_entry},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster_view v;
    fx f(volume({record(all3, all3)}, false, 7, 1), v);
    // The set asks for a resync from its resync state.
    f.drive(0, r.started ? want::clean : want::resync);
    if (r.close) {
      // Closed after the set has reached its state, then drained, so that no older event stands
      // ahead of the refusal looked at below.
      r.close(f);
      f.drain();
    }
    // Taken after the closing, since a shutdown has already moved the set on.
    const uint16_t before = f.set(0).state();
    const rset_instance_ref i = f.inst(0);
    ASSERT_TRUE(i);
    const size_t retries = f.told_count(sm::resync_retry);
    LinkedRequest* started = f.dev->start_resync(i);
    EXPECT_EQ(started != nullptr, r.started);
    if (!r.started) {
      // Nothing else is queued to the set: the refusal is the next event
      // it runs, with the reason as its data.
      StateMachine::event next;
      // Has to be read before the drain below, which runs the queued event.
      ASSERT_TRUE(f.set(0).next_event(next));
      EXPECT_EQ(next.event_, sm::resync_failure);
      // The reason is the pointer's value itself, not something it points to: cast back through
      // intptr_t it gives -108 or -2.
      EXPECT_EQ(int32_t(reinterpret_cast<intptr_t>(next.data_)), r.why);
    }
    f.drain();
    EXPECT_EQ(f.told_count(sm::resync_retry), retries + (r.started ? 1 : 0));
    if (r.started) {
      started->release();  // the held stand-in ends successfully
      f.drain();
      EXPECT_EQ(f.set(0).state(), RS::clean);
    } else {
      // A set still in resync fails; a shut-down device has destroyed its
      // sets already and they stay where the destroy left them.
      if (before == RS::resync)
        EXPECT_EQ(f.set(0).state(), RS::resync_failed);
      else
        EXPECT_EQ(f.set(0).state(), before);
      // start_repl_add_v2 is refused on a closed device as well; this runs for each row whose
      // resync was not started.
      EXPECT_EQ(f.dev->start_repl_add_v2(i), nullptr);
    }
  }
}

}  // namespace
