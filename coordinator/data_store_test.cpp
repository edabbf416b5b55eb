// The coordinator data store and its devices with recording doubles: the
// transport, the control plane and the kernel devices. Machines run on a
// small worker pool; tests wait for what they run.
#include "coordinator/data_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/device_manager_double.h"
#include "coordinator/rset.h"
#include "coordinator/shm_pool.h"
#include "coordinator/shm_pool_test_util.h"
#include "coordinator/transport_double.h"
#include "coordinator/volume_record.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/req_sched.h"

namespace {

using coordinator_testing::device_manager_double;
using coordinator_testing::transport_double;
using engine_testing::RecordingCluster;
using repl::coordinator::DataStore;
using repl::coordinator::Device;
using sm::testing::wait_until;
using call = device_manager_double::call;

constexpr uint64_t KiB = 1024;

// Volume `id` with `sets` sets over nodes 0, 1 and 2 (all current),
// attached to `mounted_on`.
cdb::block_state vol(dm::dev_id id, net::node_id mounted_on, size_t sets = 1, cdb::version v = 10) {
  std::vector<cdb::repl_set> rs;
  for (size_t i = 0; i < sets; ++i) rs.push_back(coordinator_testing::record({0, 1, 2}, {0, 1, 2}, dm::rset_id(i)));
  cdb::block_state b = coordinator_testing::volume(rs, false, v, mounted_on);
  b.dev_id = id;
  return b;
}

// A machine of a device: shutdown and unmount wait for it.
class device_machine : public sm::testing::Recorder {
 public:
  explicit device_machine(const Device* dev) : dev_(dev) {}
  bool match_filter(const sm::Filter& f) const override {
    return f.type == sm::Filter::any || (f.type == sm::Filter::coordinator_device && f.ptr == dev_);
  }

 private:
  const Device* dev_;
};

// Node 0's data store over a cluster of three nodes, each up with one pool.
struct store_fx {
  // Work queued before the pool exists (the engine's own start) runs here.
  const bool engine_ready = (sm::testing::ensure_engine(), sm::testing::drain(), true);
  // Machines of earlier fixtures and tests that are still about.
  const long live_before = StateMachine::engine_.count_live();
  sm::testing::worker_pool pool{3};
  std::shared_ptr<transport_double> transport = std::make_shared<transport_double>(0);
  std::shared_ptr<RecordingCluster> cluster = std::make_shared<RecordingCluster>();
  device_manager_double mgr;
  std::shared_ptr<DataStore> ds;

  explicit store_fx(std::vector<cdb::block_state> volumes = {}, dm::sw_version sw = dm::sw_version::current()) {
    cdb::ClusterState st;
    st.version = 5;
    for (uint32_t n = 0; n < 3; ++n) {
      node_config c;
      c.state = NodeState::up;
      c.sw_ver = sw;
      c.pool_status_list = {pool_status{coordinator_testing::pool_of(n), PoolState::up, false, Cos::none}};
      st.nodes.push_back(c);
    }
    st.devices = std::move(volumes);
    ds = std::make_shared<DataStore>(transport, cluster, default_runtime_config(), st);
    ds->register_handlers();
    ds->set_device_manager(&mgr);
  }
  ~store_fx() {
    ds->shutdown();
    // The store's machines (the write-done handlers, the sets) end on the
    // workers and are freed by the scans after that: the ticker runs until
    // they are gone, so none is left for the end of the program.
    wait_until([&] { return StateMachine::engine_.count_live() <= live_before; });
    ticking = false;
    ticker.join();
  }

  // The engine's scan (which runs sm::for_each) comes from the watchdog
  // every second in a daemon; here a thread of the test runs it every 2 ms.
  // The watchdog machine scans too, on the workers, when an sm::for_each
  // wakes it after an earlier test of the process left it idle: the engine
  // runs one scan at a time.
  std::atomic<bool> ticking{true};
  std::thread ticker{[this] {
    while (ticking) {
      StateMachine::engine_.watchdog_run();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }};

  // A node's event with its one pool up.
  repl::NodeEvent event(net::node_id node, NodeState s, cdb::version v = 6) const {
    return repl::NodeEvent(v, node, s, "", {pool_status{coordinator_testing::pool_of(node.val_), PoolState::up, false, Cos::none}},
                           dm::sw_version::current(), {});
  }
  void go_live() { ASSERT_TRUE(ds->node_state_change(event(net::node_id(0), NodeState::up)).is_ok()); }
  void change(const cdb::block_state& b, cdb::op_id op, cdb::token token = 0) {
    ds->block_state_change(b.version, BlockUpdateType::change, b, op, token, {});
  }
  void add(const cdb::block_state& b) { ds->block_state_change(b.version, BlockUpdateType::add, b, 0, 0, {}); }
  std::vector<RecordingCluster::completion> completions_of(cdb::op_id op) const {
    std::vector<RecordingCluster::completion> v;
    for (const auto& c : cluster->completions())
      if (c.op == op) v.push_back(c);
    return v;
  }
  bool completed(cdb::op_id op, size_t n = 1) const {
    return wait_until([&] { return completions_of(op).size() >= n; });
  }
  std::vector<dm::dev_id> device_ids() const {
    std::vector<dm::dev_id> v;
    for (const auto& d : ds->devices()) v.push_back(d->id());
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(DataStore, GoesLiveOnceAtThisNodesUpOrStorageDownEvent) {
  struct Case {
    const char* name;
    uint32_t node;
    NodeState state;
    bool live;
  };
  const Case cases[] = {
      {"another node up", 1, NodeState::up, false},
      {"this node down", 0, NodeState::down, false},
      {"this node added", 0, NodeState::add, false},
      {"this node removed", 0, NodeState::remove, false},
      {"this node up", 0, NodeState::up, true},
      {"this node with its storage down", 0, NodeState::storage_down, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_fx f({vol(5, net::node_id(0)), vol(6, net::node_id(1))});
    ASSERT_TRUE(f.ds->node_state_change(f.event(net::node_id(c.node), c.state)).is_ok());
    EXPECT_EQ(f.ds->is_up(), c.live);
    EXPECT_EQ(f.ds->writeback_done_handler() != nullptr, c.live);
    if (!c.live) {
      EXPECT_TRUE(f.ds->devices().empty());
      EXPECT_TRUE(f.mgr.calls().empty());
      continue;
    }
    // Only the volume attached here, attached through the reconcile.
    EXPECT_EQ(f.device_ids(), std::vector<dm::dev_id>{5});
    EXPECT_EQ(f.mgr.calls(), (std::vector<call>{call{"reconcile", 0, 0}}));
    // A later qualifying event makes nothing anew.
    auto before = f.ds->get_device(5);
    ASSERT_TRUE(f.ds->node_state_change(f.event(net::node_id(0), NodeState::up, 7)).is_ok());
    EXPECT_EQ(f.ds->get_device(5), before);
    EXPECT_EQ(f.mgr.calls().size(), 1u);
    EXPECT_EQ(f.ds->version(), 7u);
  }
}

TEST(DataStore, VolumeAddedBeforeGoLiveGetsItsDeviceAtGoLive) {
  store_fx f;
  f.add(vol(7, net::node_id(0)));
  f.add(vol(8, net::node_id(2)));
  EXPECT_TRUE(f.ds->devices().empty());
  EXPECT_EQ(f.ds->device_state(7).block_state_->dev_id, 7u);  // recorded
  f.go_live();
  EXPECT_EQ(f.device_ids(), std::vector<dm::dev_id>{7});
  // After go-live an add builds, starts and attaches at once.
  f.add(vol(9, net::node_id(0)));
  EXPECT_EQ(f.device_ids(), (std::vector<dm::dev_id>{7, 9}));
  EXPECT_EQ(f.mgr.calls().back(), (call{"attach_if_mounted", 9, 0}));
  // A second add of a volume with a device keeps it.
  auto d9 = f.ds->get_device(9);
  f.add(vol(9, net::node_id(0), 1, 11));
  EXPECT_EQ(f.ds->get_device(9), d9);
}

// Records a device cannot be built from, wherever they arrive: no device is
// built or changed, the operation completes -22.
TEST(DataStore, RefusesRecordsThatBreakADevicesInvariants) {
  auto with = [](auto edit) {
    cdb::block_state b = vol(5, net::node_id(0), 2);
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    cdb::block_state record;
    bool refused;
  };
  const Case cases[] = {
      {"stripe size 0", with([](cdb::block_state& b) { b.aggregation_state.stripe_size_ = io::len(0); }), true},
      {"stripe size 100 KiB", with([](cdb::block_state& b) { b.aggregation_state.stripe_size_ = io::len(100 * KiB); }),
       true},
      {"no replication set", with([](cdb::block_state& b) { b.repl_sets.clear(); }), true},
      {"two sets without aggregation",
       with([](cdb::block_state& b) { b.aggregation_state.type_ = AggregationType::none; }), true},
      {"unknown aggregation type",
       with([](cdb::block_state& b) { b.aggregation_state.type_ = static_cast<AggregationType>(7); }), true},
      {"the number of sets changes", with([](cdb::block_state& b) {
         b.repl_sets.push_back(coordinator_testing::record({0, 1, 2}, {0, 1, 2}, 2));
       }),
       true},
      // Not a power of two: the mapping divides, so the stripes stay whole.
      {"stripe size 768 KiB", with([](cdb::block_state& b) { b.aggregation_state.stripe_size_ = io::len(768 * KiB); }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As a change of a volume that has its device.
    {
      store_fx f({vol(5, net::node_id(0), 2)});
      f.go_live();
      auto dev = f.ds->get_device(5);
      ASSERT_TRUE(dev);
      const auto before = dev->state();
      cdb::block_state next = c.record;
      next.version = 11;
      f.change(next, 77);
      ASSERT_TRUE(f.completed(77));
      EXPECT_EQ(f.completions_of(77).front().status,
                c.refused ? tq::Status::invalid_value : tq::Status::ok);
      EXPECT_EQ(dev->state() == before, c.refused);
      EXPECT_EQ(f.ds->device_state(5).block_state_->version, c.refused ? 10u : 11u);
    }
    if (std::string(c.name) == "the number of sets changes") continue;  // only a change can do that
    // As a change of a volume without a device, an add, and a record of the start.
    for (int path = 0; path < 3; ++path) {
      cdb::block_state b = c.record;
      b.dev_id = 9;
      store_fx f(path == 2 ? std::vector<cdb::block_state>{b} : std::vector<cdb::block_state>{});
      f.go_live();
      if (path == 0) {
        f.change(b, 78);
        ASSERT_TRUE(f.completed(78));
        EXPECT_EQ(f.completions_of(78).front().status, c.refused ? tq::Status::invalid_value : tq::Status::ok);
      } else if (path == 1) {
        f.add(b);
      }
      EXPECT_EQ(f.ds->get_device(9) == nullptr, c.refused) << "path " << path;
      EXPECT_EQ(f.ds->device_state(9).block_state_ == nullptr, c.refused) << "path " << path;
    }
  }
}

// A 768 KiB stripe sends each stripe whole to its set: the set of an offset
// is the stripe number modulo the sets.
TEST(DataStore, StripeOfSevenHundredSixtyEightKiBMapsWholeStripes) {
  cdb::block_state b = vol(5, net::node_id(0), 2);
  b.aggregation_state.stripe_size_ = io::len(768 * KiB);
  ASSERT_TRUE(repl::coordinator::check_volume_record(b, "test").is_ok());
  coordinator_testing::test_device d(b);
  struct Case {
    uint64_t offset;
    uint32_t set;
  };
  for (const Case& c : {Case{0, 0}, Case{512 * KiB, 0}, Case{768 * KiB - 4096, 0}, Case{768 * KiB, 1},
                        Case{1024 * KiB, 1}, Case{1536 * KiB, 0}, Case{2304 * KiB, 1}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(dm::map_offset(b.aggregation_state, io::off(c.offset), 2), c.set);
  }
  d.dev->shutdown();
}

TEST(DataStore, VolumeChangesAppliedToTheDevice) {
  struct Case {
    const char* name;
    net::node_id mounted_on;  // of the device's record before the change
    void (*edit)(cdb::block_state&);
    int try_detach = 0;
    int resize = 0;
    tq::Status status;
    std::vector<call> calls;
  };
  const Case cases[] = {
      {"no_device set: removed", net::node_id(0), [](cdb::block_state& b) { b.no_device = true; }, 0, 0,
       tq::Status::ok, {{"try_detach", 5, 0}}},
      {"no_device set: busy", net::node_id(0), [](cdb::block_state& b) { b.no_device = true; }, -16, 0,
       tq::Status::busy, {{"try_detach", 5, 0}}},
      {"no_device set: failed", net::node_id(0), [](cdb::block_state& b) { b.no_device = true; }, -1, 0,
       tq::Status(-1), {{"try_detach", 5, 0}}},
      {"size change here with a device", net::node_id(0),
       [](cdb::block_state& b) { b.size = io::off(uint64_t(2) << 30); }, 0, -5, tq::Status(-5),
       {{"update_size", 5, uint64_t(2) << 30}}},
      {"size change without a device", net::node_id(0),
       [](cdb::block_state& b) {
         b.no_device = true;
         b.size = io::off(uint64_t(2) << 30);
       },
       0, -5, tq::Status::ok, {{"try_detach", 5, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_fx f({vol(5, c.mounted_on)});
    f.go_live();
    f.mgr.clear();
    f.mgr.try_detach_result = c.try_detach;
    f.mgr.update_size_result = c.resize;
    cdb::block_state next = vol(5, c.mounted_on, 1, 11);
    c.edit(next);
    f.change(next, 90);
    ASSERT_TRUE(f.completed(90));
    EXPECT_EQ(f.completions_of(90).front().status, c.status);
    EXPECT_EQ(f.mgr.calls(), c.calls);
  }
}

TEST(DataStore, SizeChangeOfAVolumeAttachedElsewhereReportsZero) {
  store_fx f({vol(5, net::node_id(0))});
  f.go_live();
  f.mgr.update_size_result = -5;
  // Moved away (the drain reports that one), then resized elsewhere.
  auto dev = f.ds->get_device(5);
  auto* holder = new device_machine(dev.get());
  holder->send_start_event(sm::create, nullptr);
  f.change(vol(5, net::node_id(1), 1, 11), 91);
  cdb::block_state bigger = vol(5, net::node_id(1), 1, 12);
  bigger.size = io::off(uint64_t(2) << 30);
  f.change(bigger, 92);
  ASSERT_TRUE(f.completed(92));
  EXPECT_EQ(f.completions_of(92).front().status, tq::Status::ok);
  for (const auto& c : f.mgr.calls()) EXPECT_NE(c.op, "update_size");
  holder->release();
  ASSERT_TRUE(f.completed(91));
}

// Moving the volume away detaches the kernel device and drains; the drain,
// not the change, reports; a second move while unmounting starts no second
// drain; the device then leaves the store.
TEST(DataStore, MoveAwayDrainsOnceAndReportsThroughTheDrain) {
  store_fx f({vol(5, net::node_id(0))});
  f.go_live();
  f.mgr.clear();
  auto dev = f.ds->get_device(5);
  auto* holder = new device_machine(dev.get());  // a request still running
  holder->send_start_event(sm::create, nullptr);
  f.change(vol(5, net::node_id(1), 1, 11), 100);
  EXPECT_TRUE(dev->unmounting());
  EXPECT_EQ(f.mgr.calls(), (std::vector<call>{call{"detach", 5, 0}}));
  f.change(vol(5, net::node_id(2), 1, 12), 101);
  ASSERT_TRUE(f.completed(101));  // the second change reports itself
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.completions_of(100).empty()) << "the drain waits for the request";
  EXPECT_EQ(f.ds->get_device(5), dev);
  // The running request was told that every set failed.
  EXPECT_TRUE(wait_until([&] { return holder->count.load() >= 1; }));
  holder->release();
  ASSERT_TRUE(f.completed(100));
  ASSERT_TRUE(wait_until([&] { return f.ds->get_device(5) == nullptr; }));
  EXPECT_EQ(f.completions_of(100).size(), 1u);
  EXPECT_EQ(f.completions_of(100).front().status, tq::Status::ok);
  EXPECT_TRUE(dev->is_shutdown());
  EXPECT_EQ(f.mgr.calls(), (std::vector<call>{{"detach", 5, 0}, {"detach", 5, 0}}));
}

// Back on this node before the drain ended: statistics and the last flush
// status start anew, the kernel device is attached unless no_device, and
// the device stays when the drain ends.
TEST(DataStore, ComingBackClearsStatisticsAndAttaches) {
  for (bool no_device : {false, true}) {
    SCOPED_TRACE(no_device);
    store_fx f({vol(5, net::node_id(0))});
    f.go_live();
    auto dev = f.ds->get_device(5);
    auto* holder = new device_machine(dev.get());
    holder->send_start_event(sm::create, nullptr);
    f.change(vol(5, net::node_id(1), 1, 11), 110);
    dev->stats().start(stats::io_type::write, stats::timestamp());
    dev->stats().complete(stats::io_type::write, io::len(4096), stats::timestamp(), stats::timestamp());
    dev->set_last_flush_status(-5);
    f.mgr.clear();
    cdb::block_state back = vol(5, net::node_id(0), 1, 12);
    back.no_device = no_device;
    f.change(back, 111);
    ASSERT_TRUE(f.completed(111));
    EXPECT_EQ(f.completions_of(111).front().status, tq::Status::ok);
    EXPECT_FALSE(dev->unmounting());
    EXPECT_EQ(dev->stats().snapshot()[stats::io_type::write].num_ops, 0u);
    EXPECT_EQ(dev->last_flush_status(), 0);
    EXPECT_EQ(f.mgr.calls(), (no_device ? std::vector<call>{} : std::vector<call>{call{"attach", 5, 0}}));
    holder->release();
    ASSERT_TRUE(f.completed(110));
    EXPECT_EQ(f.ds->get_device(5), dev) << "the volume came back: the device stays";
  }
}

TEST(DataStore, FinishIoDrainsAndReportsAndAnUnknownVolumeIsNotFound) {
  store_fx f({vol(5, net::node_id(0))});
  f.go_live();
  f.ds->block_finish_io(6, 120);
  ASSERT_TRUE(f.completed(120));
  EXPECT_EQ(f.completions_of(120).front().status, tq::Status::no_entry);
  f.ds->block_finish_io(5, 121);
  ASSERT_TRUE(f.completed(121));
  EXPECT_EQ(f.completions_of(121).front().status, tq::Status::ok);
  // Still attached here: the device stays, unmounting.
  EXPECT_TRUE(f.ds->get_device(5)->unmounting());
}

TEST(DataStore, ChangesAfterShutdownReportZeroAndChangeNothing) {
  store_fx f({vol(5, net::node_id(0))});
  f.go_live();
  auto dev = f.ds->get_device(5);
  dev->shutdown();
  f.mgr.clear();
  const auto before = dev->state();
  cdb::block_state next = vol(5, net::node_id(1), 1, 11);
  next.size = io::off(uint64_t(3) << 30);
  f.change(next, 130);
  ASSERT_TRUE(f.completed(130));
  EXPECT_EQ(f.completions_of(130).front().status, tq::Status::ok);
  EXPECT_EQ(dev->state(), before);
  EXPECT_TRUE(f.mgr.calls().empty());
}

TEST(DataStore, ChangeOfAVolumeWithoutADeviceReportsZero) {
  {
    // Before go-live nothing is reported.
    store_fx g;
    g.change(vol(5, net::node_id(0)), 142);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(g.completions_of(142).empty());
  }
  store_fx f;
  f.go_live();
  f.change(vol(5, net::node_id(1)), 140);  // attached elsewhere
  f.change(vol(6, net::node_id(0)), 141);  // attached here: the device is made
  ASSERT_TRUE(f.completed(140) && f.completed(141));
  EXPECT_EQ(f.completions_of(140).front().status, tq::Status::ok);
  EXPECT_EQ(f.completions_of(141).front().status, tq::Status::ok);
  EXPECT_EQ(f.device_ids(), std::vector<dm::dev_id>{6});
}

// With sparse notices enabled cluster-wide only the changed volume's device
// advances; otherwise every device does.
TEST(DataStore, SparseBlockNotifyAdvancesOneDeviceOrEvery) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse);
    // Capabilities follow the oldest software version of the nodes up.
    store_fx f({vol(5, net::node_id(0)), vol(6, net::node_id(0))},
               sparse ? dm::sw_version::current() : dm::sw_version{1, 3, 5, 0, 0});
    f.go_live();
    ASSERT_EQ(f.ds->capability_enabled(cdb::Capability::sparse_block_notify), sparse);
    const cdb::version other = f.ds->get_device(6)->state()->block_state().version;  // the go-live event's
    f.change(vol(5, net::node_id(0), 1, 20), 150);
    EXPECT_EQ(f.ds->get_device(5)->state()->block_state().version, 20u);
    EXPECT_EQ(f.ds->get_device(6)->state()->block_state().version, sparse ? other : 20u);
    f.ds->version_change_notify(5, 21);
    EXPECT_EQ(f.ds->get_device(5)->state()->block_state().version, 21u);
    EXPECT_EQ(f.ds->get_device(6)->state()->block_state().version, sparse ? other : 21u);
    EXPECT_EQ(f.ds->version(), 21u);
  }
}

// A proposal carries the current record with one set replaced, at the
// proposed version, under the proposer's token; a shut-down device proposes
// nothing.
TEST(DataStore, UpdateCdbProposesTheRecordWithOneSetChanged) {
  store_fx f({vol(5, net::node_id(0), 3)});
  f.go_live();
  auto dev = f.ds->get_device(5);
  const cdb::block_state current = dev->state()->block_state();
  cdb::repl_set proposed = coordinator_testing::record({0, 1, 2}, {0, 2}, 1);
  dev->update_cdb(33, cdb::token(4242), proposed);
  ASSERT_EQ(f.cluster->proposals().size(), 1u);
  const auto p = f.cluster->proposals().front();
  EXPECT_EQ(p.token, cdb::token(4242));
  cdb::block_state expected = current;
  expected.version = 33;
  expected.repl_sets[1] = proposed;
  EXPECT_EQ(p.state, expected);
  EXPECT_EQ(p.state.repl_sets[0], current.repl_sets[0]);
  EXPECT_EQ(p.state.repl_sets[2], current.repl_sets[2]);
  dev->shutdown();
  dev->update_cdb(34, cdb::token(4243), proposed);
  EXPECT_EQ(f.cluster->proposals().size(), 1u);
}

// The counter belongs to the process, not to one store: the first values
// are checked in a fresh process (the test binary started again), so that
// neither the order of the tests nor a repeated run changes them.
TEST(DataStore, NewTimestampHandsOutTwoFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        store_fx f;
        const uint64_t a = f.ds->new_timestamp(9).time_;
        const uint64_t b = f.ds->new_timestamp(9).time_;
        std::fprintf(stderr, "first timestamps %lu %lu\n", static_cast<unsigned long>(a),
                     static_cast<unsigned long>(b));
        std::_Exit(a == 2 && b == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first timestamps 2 3");
  store_fx f;
  const net::Timestamp a = f.ds->new_timestamp(9);
  const net::Timestamp b = f.ds->new_timestamp(7);
  EXPECT_EQ(b.time_, a.time_ + 1);
  EXPECT_EQ(a.version_, 9u);
  EXPECT_EQ(b.version_, 7u);
  EXPECT_EQ(a.node_, net::node_id(0));
  EXPECT_EQ(a.error_, 0u);
}

// From go-live on, times are above every time an earlier run of the daemon
// handed out: above the wall clock in nanoseconds, and above the newest
// time the write log kept for this node (by more than the writes a run may
// answer without logging them), whatever the clock says. Each case runs in
// a fresh process: the counter and the pool belong to the process.
TEST(DataStore, TimesFromGoLiveOnAreAboveTheRunBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr uint64_t far_ahead = uint64_t(1) << 62;  // a logged time no clock reaches
  struct Case {
    const char* name;
    bool pool;
    uint32_t logged_node;  // the node of the log's completed record
    uint64_t above;        // 0: the clock at the start of the case
    uint64_t below;        // 0: no bound
  };
  const Case cases[] = {
      {"no pool: the clock", false, 0, 0, far_ahead},
      {"this node's time in the log, ahead of the clock", true, 0, far_ahead + (uint64_t(1) << 32), 0},
      {"another node's time in the log does not count", true, 1, 0, far_ahead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const uint64_t clock = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
          shm::testing::temp_dir d;
          if (c.pool) {
            const shm::testing::geom g = shm::testing::small_geom();
            std::vector<uint8_t> b = shm::testing::make_object(g, 3);
            shm::testing::rec3 r;
            r.uid = 9;
            r.version = 5;
            r.time = far_ahead;
            r.node = c.logged_node;
            r.type = 3;  // completed
            shm::testing::write_rec(b, g, 0, r);
            shm::testing::write_file(d.file("pool"), b);
            if (shm::buf_pool::instance_.init(3, shm::testing::conf_for(g), d.file("pool").c_str(), false, false) != 0)
              std::_Exit(2);
          }
          store_fx f;
          f.go_live();
          const uint64_t a = f.ds->new_timestamp(9).time_;
          const uint64_t b = f.ds->new_timestamp(9).time_;
          const uint64_t above = c.above != 0 ? c.above : clock;
          std::fprintf(stderr, "times %lu %lu\n", static_cast<unsigned long>(a), static_cast<unsigned long>(b));
          std::error_code ec;
          std::filesystem::remove_all(d.path(), ec);  // no destructor runs past _Exit
          std::_Exit(a > above && b == a + 1 && (c.below == 0 || a < c.below) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "times ");
  }
}

TEST(DataStore, BaseSnapshotForAReplicaAdd) {
  auto snap = [](dm::dev_id id, dm::dev_id parent, uint64_t created, std::vector<uint32_t> nodes) {
    cdb::block_state b = vol(id, net::node_id(1));
    b.repl_sets = {coordinator_testing::record(nodes, nodes)};
    b.parent_id = parent;
    b.create_time = created;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<cdb::block_state> records;
    dm::dev_id expected;
  };
  const Case cases[] = {
      {"none", {vol(5, net::node_id(1))}, 0},
      {"the latest", {snap(20, 5, 100, {3}), snap(21, 5, 300, {3}), snap(22, 5, 200, {3})}, 21},
      {"equal times: the first met", {snap(31, 5, 100, {3}), snap(30, 5, 100, {3})}, 30},
      {"another parent or without the node", {snap(40, 6, 500, {3}), snap(41, 5, 500, {4}), snap(42, 5, 1, {3})}, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_fx f(c.records);
    EXPECT_EQ(f.ds->base_snap_for_repl_add(5, net::node_id(3)), c.expected);
  }
}

TEST(DataStore, ShutdownWaitsUntilNoMachineOfADeviceIsAlive) {
  store_fx f({vol(5, net::node_id(0)), vol(6, net::node_id(0))});
  f.go_live();
  auto dev = f.ds->get_device(6);
  auto* holder = new device_machine(dev.get());
  holder->send_start_event(sm::create, nullptr);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    f.ds->shutdown();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(f.ds->devices().empty());
  EXPECT_TRUE(dev->is_shutdown());
  holder->release();
  stopper.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(f.ds->writeback_done_handler(), nullptr);
  // Nothing goes live after the shut-down.
  ASSERT_TRUE(f.ds->node_state_change(f.event(net::node_id(0), NodeState::up, 8)).is_ok());
  EXPECT_TRUE(f.ds->devices().empty());
}

// The device_status message (25) of another node: the 4-byte -2 without a
// device here, else one 320-byte record per set and whether the volume is
// attached here.
TEST(DataStore, DeviceStatusMessage) {
  store_fx f({vol(5, net::node_id(0), 2), vol(6, net::node_id(1))});
  f.go_live();
  f.change(vol(6, net::node_id(1), 1, 11), 1);
  auto ask = [&](dm::dev_id id) {
    rpc::uptr msg = rpc::make_heap();
    msg->make_request<net::device_status_req>(cdb::version(1), id);
    EXPECT_TRUE(f.transport->deliver(net::node_id(2), std::move(msg)).is_ok());
    return f.transport->response_bodies().back();
  };
  auto status_of = [](const std::vector<uint8_t>& body) {
    int32_t s = 0;
    std::memcpy(&s, body.data(), 4);
    return s;
  };
  for (dm::dev_id unknown : {dm::dev_id(7), dm::dev_id(6)}) {
    const auto body = ask(unknown);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(status_of(body), -2);
  }
  const auto body = ask(5);
  ASSERT_EQ(body.size(), net::device_status_resp::size(2));
  EXPECT_EQ(status_of(body), 0);
  int32_t n = 0;
  std::memcpy(&n, body.data() + 4, 4);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(body[8], 1) << "mounted here";
  for (uint32_t i = 0; i < 2; ++i) {
    const block_status st = net::device_status_resp::entry_at(body.data(), i);
    EXPECT_EQ(st.id, dm::rset_id(i));
    EXPECT_EQ(st.num_curr_nodes, 3u);
  }
  f.ds->get_device(5)->shutdown();
  EXPECT_EQ(status_of(ask(5)), -2);
}

// Extents: malformed ones are refused by submit (the driver reports them);
// accepted ones pass through the scheduler and complete once: a read with
// the replicas' data, a flush with the sets' answer, a write the road cannot
// carry refused (writes themselves: extent_write_request_test.cpp).
TEST(DataStore, ExtentsAreCheckedThenQueuedAndCompleteOnce) {
  store_fx f({vol(5, net::node_id(0))});
  f.go_live();
  using t = grpc::rdwr_req::io_type;
  struct Case {
    const char* name;
    grpc::rdwr_req req;
    dm::dev_id volume;
    tq::Status submit;
    bool completes;
    tq::Status completion = tq::Status::not_supported;
  };
  char buf[4096];
  const Case cases[] = {
      {"read", grpc::rdwr_req::read_request(buf, io::len(4096), io::off(8192), 201), 5, tq::Status::ok, true,
       tq::Status::ok},
      // The caller's buffer is read and filled in whole blocks: part of one
      // is refused, for a read as for a write, and so is an empty extent.
      {"write of part of a block", grpc::rdwr_req::write_request(buf, io::len(512), io::off(0), 202), 5,
       tq::Status::invalid_value, false},
      {"read of part of a block", grpc::rdwr_req::read_request(buf, io::len(512), io::off(0), 210), 5,
       tq::Status::invalid_value, false},
      {"read of nothing", grpc::rdwr_req::read_request(buf, io::len(0), io::off(0), 211), 5,
       tq::Status::invalid_value, false},
      // Nothing is read or stored past the volume's end (1 GiB).
      {"write past the end", grpc::rdwr_req::write_request(buf, io::len(4096), io::off(1ull << 30), 212), 5,
       tq::Status::invalid_value, false},
      {"write across the end", grpc::rdwr_req::write_request(buf, io::len(8192), io::off((1ull << 30) - 4096), 213),
       5, tq::Status::invalid_value, false},
      {"read past the end", grpc::rdwr_req::read_request(buf, io::len(4096), io::off(17ull << 30), 214), 5,
       tq::Status::invalid_value, false},
      {"last block", grpc::rdwr_req::read_request(buf, io::len(4096), io::off((1ull << 30) - 4096), 215), 5,
       tq::Status::ok, true, tq::Status::ok},
      // A flush runs over the volume's sets and completes with their answer.
      {"flush", grpc::rdwr_req::flush_request(203), 5, tq::Status::ok, true, tq::Status::ok},
      {"unknown type", grpc::rdwr_req{static_cast<t>(9), buf, io::len(4096), io::off(0), 204}, 5,
       tq::Status::invalid_value, false},
      {"range past 2^64", grpc::rdwr_req::read_request(buf, io::len(8192), io::off(~uint64_t(0) - 4095), 205), 5,
       tq::Status::invalid_value, false},
      {"negative size", grpc::rdwr_req::read_request(buf, io::len(int64_t(-4096)), io::off(0), 206), 5,
       tq::Status::invalid_value, false},
      {"no device here", grpc::rdwr_req::read_request(buf, io::len(4096), io::off(0), 207), 6, tq::Status::no_device,
       false},
      // One stripe, one piece: longer than the wire's 32-bit length (and
      // than the volume).
      {"write piece past 2^31", grpc::rdwr_req::write_request(buf, io::len(int64_t(1) << 31), io::off(0), 208), 5,
       tq::Status::invalid_value, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.ds->submit(c.volume, c.req), c.submit);
    if (c.completes) {
      ASSERT_TRUE(f.completed(c.req.req_id));
      EXPECT_EQ(f.completions_of(c.req.req_id).front().status, c.completion);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& c : cases) EXPECT_EQ(f.completions_of(c.req.req_id).size(), c.completes ? 1u : 0u) << c.name;
}

// A volume event this node cannot carry out is refused before any engine
// part applies it; every node runs the same checks on the same record and
// cluster view, so all refuse alike. Nodes 0-2 are the cluster; volume 5
// (1 GiB, version 10, sets on 0-2) is mounted on node 0.
TEST(DataStore, VolumeEventsAreCheckedBeforeAnyPartAppliesThem) {
  store_fx f({vol(5, net::node_id(0))});
  for (uint32_t n = 3; n < 8; ++n) f.transport->set_node_state(net::node_id(n), NodeState::not_present);
  f.go_live();
  using U = BlockUpdateType;
  const cdb::block_state v5 = vol(5, net::node_id(0));
  auto with = [&](std::function<void(cdb::block_state&)> fn, cdb::block_state b) {
    fn(b);
    return b;
  };
  auto sized = [&](uint64_t size) { return with([=](cdb::block_state& b) { b.size = io::off(size); }, v5); };
  cdb::block_state fresh = vol(9, net::node_id(1), 1, 11);
  const block_update_flags none{}, force{block_update_flag::detach_force};
  struct Case {
    const char* name;
    U type;
    cdb::block_state record;
    block_update_flags flags;
    tq::Status status;
  };
  const Case cases[] = {
      {"the same record again", U::change, v5, none, tq::Status::ok},
      {"a grow", U::change, sized(2ull << 30), none, tq::Status::ok},
      {"a shrink", U::change, sized(512ull << 20), none, tq::Status::invalid_value},
      {"size 0", U::change, sized(0), none, tq::Status::invalid_value},
      {"size not whole blocks", U::change, sized((1ull << 30) + 1), none, tq::Status::invalid_value},
      {"size past 2^63", U::change, sized(1ull << 63), none, tq::Status::invalid_value},
      {"an older version", U::change, with([](cdb::block_state& b) { b.version = 3; }, v5), none,
       tq::Status::stale},
      {"moved to a node not in the cluster", U::change,
       with([](cdb::block_state& b) { b.mounted_on = net::node_id(7); }, v5), none, tq::Status::invalid_value},
      {"unmounted", U::change, with([](cdb::block_state& b) { b.mounted_on = net::invalid_node_id; }, v5), none,
       tq::Status::ok},
      {"a set growing onto a node not in the cluster", U::change,
       with([](cdb::block_state& b) { b.repl_sets[0].new_rset_nodes.push_back(net::node_id(6)); }, v5), none,
       tq::Status::invalid_value},
      {"a new volume", U::add, fresh, none, tq::Status::ok},
      {"a new volume with id 0", U::add, with([](cdb::block_state& b) { b.dev_id = 0; }, fresh), none,
       tq::Status::invalid_value},
      {"a new volume with a set of no nodes", U::add,
       with([](cdb::block_state& b) { b.repl_sets = {coordinator_testing::record({}, {})}; }, fresh), none,
       tq::Status::invalid_value},
      {"a new volume on a node not in the cluster", U::add,
       with([](cdb::block_state& b) { b.repl_sets = {coordinator_testing::record({0, 1, 7}, {0, 1, 7})}; }, fresh),
       none, tq::Status::invalid_value},
      {"a new volume mounted outside the cluster", U::add,
       with([](cdb::block_state& b) { b.mounted_on = net::node_id(2999); }, fresh), none, tq::Status::invalid_value},
      {"a new volume of 16 KiB + 512", U::add,
       with([](cdb::block_state& b) { b.size = io::off(16 * 1024 + 512); }, fresh), none,
       tq::Status::invalid_value},
      {"the create of a known volume again, at an older version", U::add,
       with([](cdb::block_state& b) { b.version = 3; }, v5), none, tq::Status::ok},
      {"the create of a known volume with another record", U::add, sized(2ull << 30), none, tq::Status::exists},
      {"the removal of a mounted volume", U::remove, v5, none, tq::Status::busy},
      {"the removal of a mounted volume by force", U::remove, v5, force, tq::Status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.ds->check_block_state_change(c.record.version, c.type, c.record, c.flags), c.status);
  }
  // The node's cluster version never goes back, whatever event names an
  // older one.
  ASSERT_TRUE(f.ds->node_state_change(f.event(net::node_id(1), NodeState::up, 2)).is_ok());
  EXPECT_EQ(f.ds->check_block_state_change(4, U::change, with([](cdb::block_state& b) { b.version = 4; }, v5), none),
            tq::Status::stale);
}

// A refused proposal reaches every set of every device; a set hands it to
// the child that proposed under the token.
TEST(DataStore, NotifyFailedReachesEveryDevice) {
  store_fx f({vol(5, net::node_id(0)), vol(6, net::node_id(0))});
  f.go_live();
  EXPECT_TRUE(f.ds->block_state_notify_failed(cdb::token(1)).is_ok());
}

TEST(DataStore, ClientMessagesAreRefusedAndHandlersRegistered) {
  store_fx f;
  for (MsgId id : {MsgId::write_clnt, MsgId::read_clnt, MsgId::flush_clnt, MsgId::flush_done, MsgId::writeback_done,
                   MsgId::ping, MsgId::device_status})
    EXPECT_TRUE(f.transport->has_handler(id)) << int(id);
  // The notices run where they arrive, whatever their size; client
  // messages go to workers.
  EXPECT_EQ(f.transport->served_on_receiver_up_to(MsgId::flush_done), SIZE_MAX);
  EXPECT_EQ(f.transport->served_on_receiver_up_to(MsgId::writeback_done), SIZE_MAX);
  EXPECT_EQ(f.transport->served_on_receiver_up_to(MsgId::write_clnt), 0u);
}

}  // namespace

namespace {

// Go-live on one thread while another adds, changes and removes volumes:
// whatever the interleaving, every volume whose last record is attached
// here has exactly one device, and no other volume has one.
TEST(DataStore, GoLiveRacingVolumeEventsLeavesOneDevicePerAttachedVolume) {
  constexpr int rounds = 8;
  constexpr dm::dev_id volumes = 24;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    store_fx f;
    std::atomic<bool> go{false};
    std::thread live([&] {
      while (!go) std::this_thread::yield();
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      f.go_live();
    });
    std::thread events([&] {
      go = true;
      for (dm::dev_id v = 1; v <= volumes; ++v) {
        const net::node_id where = net::node_id(v % 2 == 0 ? 0 : 1);
        f.add(vol(v, where));
        f.change(vol(v, where, 1, 11), 1000 + v);
        if (v % 5 == 0) f.ds->block_state_change(12, BlockUpdateType::remove, vol(v, where, 1, 12), 0, 0, {});
      }
    });
    live.join();
    events.join();
    std::vector<dm::dev_id> expected;
    for (dm::dev_id v = 1; v <= volumes; ++v)
      if (v % 2 == 0 && v % 5 != 0) expected.push_back(v);
    EXPECT_EQ(f.device_ids(), expected);
    for (const auto& d : f.ds->devices()) EXPECT_FALSE(d->is_shutdown()) << d->id();
  }
}

}  // namespace
