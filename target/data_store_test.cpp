/*
 * Drives a target datastore and its devices with lookups, cluster events, idle ticks and storage
 * calls, then checks the versions, loaded devices, pools and counters that result. Nearly every
 * test starts from a fresh fixture whose cluster is at version 7, so an event at 8 or above is
 * newer and one at 6 or 7 is not. Hooks set on the datastore, such as on_make, run inside the call
 * under test and let a test place an event at an exact point. Threads that look devices up
 * register with tq::rcu first and unregister before they end.
 */
#include "target/data_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "target/target_test_util.h"

namespace {

using namespace target_testing;

// An empty pool list, the default, means that the event says nothing about pools; the event table
// checks that the datastore then keeps the list it has.
repl::NodeEvent node_event(cdb::version v, uint32_t node, NodeState s, std::vector<pool_status> pools = {}) {
  return repl::NodeEvent(v, net::node_id(node), s, "", std::move(pools), dm::sw_version::current(), {});
}

TEST(TargetDataStoreLookup, TwoMissesPublishOneDevice) {
  fixture f;
  // Both threads are held inside their build until the other has arrived, so neither can publish
  // before both have missed. If lookups came to build one at a time, the first builder would wait
  // here for ever and the test would hang, not fail.
  std::barrier both(2);
  // Each builder waits until the other one builds too.
  f.ds->on_make = [&](const cdb::block_state&) { both.arrive_and_wait(); };
  tq::intrusive_ptr<repl::target::DeviceInterface> got[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      tq::rcu::register_thread();
      got[i] = f.ds->get_device(vol);
      tq::rcu::unregister_thread();
    });
  for (auto& t : threads) t.join();
  // Two devices were built but one was published: the builder that came second gives up its own
  // device and returns the published one, so both callers hold the same pointer.
  EXPECT_EQ(f.ds->made.load(), 2);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0].get(), got[1].get());
  EXPECT_EQ(f.ds->devices_int().size(), 1u);
  EXPECT_EQ(f.ds->get_device_ptr(vol), got[0].get());
}

TEST(TargetDataStoreLookup, VersionChangeWhileBuildingRebuilds) {
  fixture f;
  int calls = 0;
  // The race point: the first build sees a domain event move the version.
  f.ds->on_make = [&](const cdb::block_state& st) {
    // Only the first build raises the event. It runs inside get_device, so the build must not hold
    // a lock that domain_state_change needs. The device made from the version 7 state is then out
    // of date and is built again from version 8, which gives two builds and a result at version 8.
    if (calls++ == 0) {
      EXPECT_EQ(st.version, 7u);
      f.ds->domain_state_change(repl::DomainEvent{8, {}, {}});
    }
  };
  auto d = f.ds->get_device(vol);
  ASSERT_TRUE(d);
  EXPECT_EQ(f.ds->made.load(), 2);
  EXPECT_EQ(d->version(), 8u);
}

TEST(TargetDataStoreLookup, MissesThatFindNothing) {
  fixture f;
  EXPECT_EQ(f.ds->get_device_ptr(77), nullptr);  // no state here
  f.ds->shutdown();
  // The volume's state is known, so it is the shutdown alone that makes this lookup return null,
  // and it does so before any build: the count of built devices stays 0.
  EXPECT_EQ(f.ds->get_device(vol), nullptr);  // known, but shut down
  EXPECT_EQ(f.ds->made.load(), 0);
}

// Cluster events in, states, versions, devices and budgets out.
TEST(TargetDataStoreEvents, Table) {
  // One case: a fixture is made from start, volume 42 is loaded if asked, the events run and the
  // check reads the outcome. A null events function means that the starting state itself is what
  // is tested.
  struct row {
    const char* name;
    cdb::ClusterState start;
    bool load;  // load volume 42 before the events
    std::function<void(fixture&)> events;
    std::function<void(fixture&)> check;
  };
  const auto pools_of = [](fixture& f) {
    std::vector<uint32_t> v;
    for (const pool_status& p : f.ds->my_pools()) v.push_back(p.id_.val_);
    return v;
  };
  const std::vector<row> rows = {
      {"all pools down: storage head", cluster_state({PoolState::down, PoolState::down}), false, nullptr,
       [](fixture& f) { EXPECT_TRUE(f.ds->is_storage_head()); }},
      {"no pool: storage head", cluster_state({}), false, nullptr,
       [](fixture& f) { EXPECT_TRUE(f.ds->is_storage_head()); }},
      {"one pool up: stores", cluster_state({PoolState::down, PoolState::up}), false, nullptr,
       [](fixture& f) { EXPECT_FALSE(f.ds->is_storage_head()); }},
      {"this node's event with pools replaces them", cluster_state(), false,
       [](fixture& f) {
         // The event is for this node, is newer than 7 and carries a list, so the list takes the
         // place of the starting pool 101 as a whole and is not merged with it.
         ASSERT_TRUE(f.ds->node_state_change(node_event(8, me, NodeState::up,
                                                        {pool_status{dm::pool_id(201), PoolState::up, false, Cos::none}}))
                         .is_ok());
       },
       [&](fixture& f) { EXPECT_EQ(pools_of(f), std::vector<uint32_t>{201}); }},
      {"this node's event without pools keeps them", cluster_state(), false,
       [](fixture& f) { ASSERT_TRUE(f.ds->node_state_change(node_event(8, me, NodeState::up)).is_ok()); },
       [&](fixture& f) { EXPECT_EQ(pools_of(f), std::vector<uint32_t>{101}); }},
      {"another node's event with pools keeps them", cluster_state(), false,
       [](fixture& f) {
         ASSERT_TRUE(f.ds->node_state_change(node_event(8, 2, NodeState::up,
                                                        {pool_status{dm::pool_id(201), PoolState::up, false, Cos::none}}))
                         .is_ok());
       },
       [&](fixture& f) {
         // The list belongs to node 2, so this node still has pool 101. The version is the
         // cluster's, so the datastore and the state of volume 42 both move from 7 to 8.
         EXPECT_EQ(pools_of(f), std::vector<uint32_t>{101});
         EXPECT_EQ(f.ds->version(), 8u);
         EXPECT_EQ(f.ds->devices_states().at(vol)->version, 8u);
       }},
      {"volume add with a replica here: state kept, version moves", cluster_state(), false,
       [](fixture& f) { f.ds->block_state_change(9, BlockUpdateType::add, volume(43, {1, 2}, 9), 0, {}, {}); },
       [](fixture& f) {
         EXPECT_EQ(f.ds->devices_states().count(43), 1u);
         EXPECT_EQ(f.ds->version(), 9u);
         // The add stores a state; the device itself is built by this first lookup.
         EXPECT_TRUE(f.ds->get_device(43));
       }},
      {"volume add elsewhere: no state", cluster_state(), false,
       [](fixture& f) { f.ds->block_state_change(9, BlockUpdateType::add, volume(43, {2, 3}, 9), 0, {}, {}); },
       [](fixture& f) {
         EXPECT_EQ(f.ds->devices_states().count(43), 0u);
         EXPECT_FALSE(f.ds->get_device(43));
       }},
      {"volume change of a loaded device: device told; with sparse notices the others keep their version", cluster_state({PoolState::up},
                                                                                      {volume(), volume(43)}),
       true,
       [](fixture& f) {
         // The row's load flag covers volume 42 only, so 43 is loaded here to have a second device
         // that the change must leave alone.
         ASSERT_TRUE(f.ds->get_device(43));
         f.ds->block_state_change(9, BlockUpdateType::change, volume(vol, {1, 2}, 9), 0, {}, {});
       },
       [](fixture& f) {
         auto d = f.ds->get_device(vol);
         // The fixture's own device type counts the change calls, hence the cast from the
         // interface.
         EXPECT_EQ(static_cast<device*>(d.get())->changes.load(), 1);
         EXPECT_EQ(d->version(), 9u);
         // The change named volume 42 alone, so 42 is at 9 while 43 stays at its starting 7.
         EXPECT_EQ(f.ds->get_device(43)->version(), 7u);
       }},
      {"volume change that moves the replica away erases the state", cluster_state(), true,
       [](fixture& f) { f.ds->block_state_change(9, BlockUpdateType::change, volume(vol, {2, 3}, 9), 0, {}, {}); },
       [](fixture& f) { EXPECT_EQ(f.ds->devices_states().count(vol), 0u); }},
      {"volume remove of a loaded device: released and shut down", cluster_state(), true,
       [](fixture& f) { f.ds->block_state_change(9, BlockUpdateType::remove, volume(vol, {1, 2, 3}, 9), 0, {}, {}); },
       [](fixture& f) {
         ASSERT_EQ(f.ds->freed.size(), 1u);
         EXPECT_TRUE(f.ds->freed[0]->is_shutdown());
         EXPECT_FALSE(f.ds->get_device(vol));
       }},
      {"volume remove of a never-loaded device: loaded, released, shut down", cluster_state(), false,
       [](fixture& f) { f.ds->block_state_change(9, BlockUpdateType::remove, volume(vol, {1, 2, 3}, 9), 0, {}, {}); },
       [](fixture& f) {
         // Nothing had loaded the device, so the one build counted here was made by the removal
         // itself, which needs a device to release.
         EXPECT_EQ(f.ds->made.load(), 1);
         ASSERT_EQ(f.ds->freed.size(), 1u);
         EXPECT_TRUE(f.ds->freed[0]->is_shutdown());
         EXPECT_EQ(f.ds->devices_states().count(vol), 0u);
       }},
      {"volume remove without a state here: versions only", cluster_state(), false,
       [](fixture& f) { f.ds->block_state_change(9, BlockUpdateType::remove, volume(43, {2, 3}, 9), 0, {}, {}); },
       [](fixture& f) {
         EXPECT_TRUE(f.ds->freed.empty());
         EXPECT_EQ(f.ds->version(), 9u);
         EXPECT_EQ(f.ds->devices_states().at(vol)->version, 7u);  // sparse notices: only 43's
       }},
      {"node event older than the cluster's: the node's state applies, no version goes back", cluster_state(), true,
       [](fixture& f) {
         // The transport's view of the node is set before the event is delivered, so that both
         // agree by the time the devices are told.
         f.t->set_node_state(net::node_id(me), NodeState::storage_down);
         ASSERT_TRUE(f.ds->node_state_change(node_event(6, me, NodeState::storage_down)).is_ok());
       },
       [](fixture& f) {
         EXPECT_EQ(f.ds->this_node_state(), NodeState::storage_down);
         EXPECT_EQ(f.ds->version(), 7u);
         EXPECT_EQ(f.ds->devices_states().at(vol)->version, 7u);
         auto d = f.ds->get_device(vol);
         // The device takes the larger of its own version and the event's, max(7, 6) = 7, yet
         // still publishes a new snapshot, which is how the state below changes without a newer
         // version.
         EXPECT_EQ(d->version(), 7u);
         EXPECT_EQ(d->device_state()->this_node_state(), NodeState::storage_down);
       }},
      {"domain event older than the cluster's changes no version", cluster_state(), true,
       [](fixture& f) { f.ds->domain_state_change(repl::DomainEvent{6, {}, {}}); },
       [](fixture& f) {
         EXPECT_EQ(f.ds->version(), 7u);
         EXPECT_EQ(f.ds->devices_states().at(vol)->version, 7u);
         EXPECT_EQ(f.ds->get_device(vol)->version(), 7u);
       }},
      {"version not newer changes nothing", cluster_state(), true,
       [](fixture& f) { f.ds->version_change_notify(vol, 7); },
       [](fixture& f) {
         // Version 7 equals the current one, and a device returns early for a version that is
         // equal or lower.
         EXPECT_EQ(f.ds->version(), 7u);
         EXPECT_EQ(f.ds->get_device(vol)->version(), 7u);
       }},
      {"runtime configuration: only writeback and read budgets move", cluster_state(), false,
       [](fixture& f) {
         // All four values differ from the defaults, so a budget that wrongly followed the new
         // configuration would show up. The first two must be taken over, the last two ignored.
         runtime_config c;
         c.writeback_cache_mem = 1 << 20;
         c.remote_read_mem = 2 << 20;
         c.resync_mem = 1 << 10;
         c.num_repl_add = 9;
         f.ds->runtime_config_change(c);
       },
       [](fixture& f) {
         EXPECT_EQ(f.ds->writeback_pool().pending_max_val(), 1u << 20);
         EXPECT_EQ(f.ds->read_memory_pool().pending_max_val(), 2u << 20);
         // The expected value comes from a default configuration, not from c: the resync budget is
         // half of resync_mem as it was at the start.
         EXPECT_EQ(f.ds->resync_pool().pending_max_val(), runtime_config{}.resync_mem / 2);
         EXPECT_EQ(f.ds->repl_add_req_pool().max_val(), runtime_config{}.num_repl_add);
         // The new writeback size is passed on exactly once, as 1 << 20 = 1048576 bytes.
         EXPECT_EQ(f.ds->wb_configs, std::vector<uint64_t>{1 << 20});
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f(r.start);
    if (r.load) {
      ASSERT_TRUE(f.ds->get_device(vol));
    }
    // A failed ASSERT in a row's function leaves only that function, so the check still runs and
    // the rows after it are still tried.
    if (r.events) r.events(f);
    r.check(f);
  }
}

// Runs the same two notices with the capability on and off. With it on, a notice moves only the
// volume it names; with it off, it moves every loaded device.
TEST(TargetDataStoreEvents, SparseBlockNotify) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse);
    cdb::ClusterState cs = cluster_state({PoolState::up}, {volume(), volume(43)});
    if (!sparse)  // a node older than 1.3.6 switches it off cluster-wide
      cs.nodes[3].sw_ver = dm::sw_version{1, 2, 0, 0, 0};
    fixture f(cs);
    EXPECT_EQ(f.ds->capability(cdb::Capability::sparse_block_notify), sparse);
    auto a = f.ds->get_device(vol), b = f.ds->get_device(43);
    f.ds->block_state_change(9, BlockUpdateType::change, volume(vol, {1, 2, 3}, 9), 0, {}, {});
    EXPECT_EQ(a->version(), 9u);
    // The change named volume 42, so 43 moves to 9 only when notices are not sparse.
    EXPECT_EQ(b->version(), sparse ? 7u : 9u);
    f.ds->version_change_notify(43, 10);
    // Now 43 is the one named: 42 stays at 9 with sparse notices and follows to 10 without them.
    EXPECT_EQ(a->version(), sparse ? 9u : 10u);
    EXPECT_EQ(b->version(), 10u);
  }
}

// A device starts a write quiesce only when the node that went down holds or is gaining a replica,
// or has the volume mounted. Any node event gives a live device a new snapshot at the event's
// version, while a device that is shut down returns before either step and so stays at 7.
TEST(TargetDevices, NodeDownQuiesce) {
  struct row {
    const char* name;
    uint32_t node;
    NodeState state;
    bool shut;
    int quiesces;
    cdb::version version;
  };
  const row rows[] = {
      {"a replica goes down", 2, NodeState::down, false, 1, 8},
      {"the mount node goes down", 5, NodeState::down, false, 1, 8},
      {"another node goes down: snapshot only", 4, NodeState::down, false, 0, 8},
      {"a replica comes up: snapshot only", 2, NodeState::up, false, 0, 8},
      {"a shut-down device ignores it", 2, NodeState::down, true, 0, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    auto d = f.ds->get_device(vol);
    if (r.shut) d->shutdown();
    // The transport learns the node's state before the event is delivered, the same order as in
    // the event table.
    f.t->set_node_state(net::node_id(r.node), r.state);
    ASSERT_TRUE(f.ds->node_state_change(node_event(8, r.node, r.state)).is_ok());
    EXPECT_EQ(static_cast<device*>(d.get())->quiesces.load(), r.quiesces);
    EXPECT_EQ(d->version(), r.version);
  }
}

// The target's read checksum may be switched off only while the coordinator's is off as well. The
// one refused combination, target off and coordinator on, leaves the old value in place and logs a
// warning; the third row shows it with true before and true after.
TEST(TargetDevices, ReadChecksumRules) {
  struct row {
    bool target, coordinator, before, after, warn;
  };
  const row rows[] = {
      {true, true, false, true, false},  {false, false, true, false, false},
      {false, true, true, true, true},   {true, false, false, true, false},
  };
  for (const row& r : rows) {
    runtime_config c;
    c.read_chksum_target = r.before;
    // The flag is static and outlives each row, so it is seeded first. With the coordinator's
    // checksum off, either seed value is accepted.
    c.read_chksum_coordinator = false;
    repl::target::DeviceInterface::set_device_runtime_config(c);
    ASSERT_EQ(repl::target::DeviceInterface::read_checksumed(), r.before);
    c.read_chksum_target = r.target;
    c.read_chksum_coordinator = r.coordinator;
    // Capture starts after the seeding call, so the text holds only what the call under test
    // writes.
    testing::internal::CaptureStderr();
    repl::target::DeviceInterface::set_device_runtime_config(c);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(repl::target::DeviceInterface::read_checksumed(), r.after);
    EXPECT_EQ(err.find("set_device_runtime_config: cannot disable target read checksum, coordinator read checksum is on") !=
                  std::string::npos,
              r.warn);
  }
}

// One shutdown must destroy the flush-done and writeback-done objects, and each of them once only.
TEST(TargetDataStoreEvents, FlushDoneTimerAndShutdown) {
  fixture f;
  f.ds->shutdown();
  EXPECT_EQ(f.flush_done->destroyed.load(), 1);
  EXPECT_EQ(f.writeback_done->destroyed.load(), 1);
}

}  // namespace

namespace {

// Builders read volume states without the datastore mutex while events
// renew versions: the events replace the copies, never write into them
// (a data race the thread sanitizer reports otherwise).
TEST(TargetDataStoreLookup, BuildsRaceWithVersionEvents) {
  std::vector<cdb::block_state> vols;
  for (int i = 0; i < 64; ++i) vols.push_back(volume(dm::dev_id(1000 + i)));
  fixture f(cluster_state({PoolState::up}, vols));
  std::atomic<bool> stop{false};
  std::thread events([&] {
    tq::rcu::register_thread();
    // The versions start at 8, just above the fixture's 7, so each round renews the states. The
    // node event repeats the version that the domain event has just set.
    for (cdb::version v = 8; !stop.load(); ++v) {
      f.ds->domain_state_change(repl::DomainEvent{v, {}, {}});
      ASSERT_TRUE(f.ds->node_state_change(node_event(v, 2, NodeState::up)).is_ok());
    }
    tq::rcu::unregister_thread();
  });
  // Adding up the versions makes this thread really read each state while the other one renews it.
  // The total has no expected value beyond being above zero.
  uint64_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    auto d = f.ds->get_device(dm::dev_id(1000 + i));
    ASSERT_TRUE(d);
    sum += d->version();
    for (const auto& [id, st] : f.ds->devices_states()) sum += st->version;
  }
  // The event loop ends only when it sees this flag, so it must be set before the join.
  stop = true;
  events.join();
  EXPECT_GT(sum, 0u);
  EXPECT_EQ(f.ds->devices_int().size(), 64u);
}

}  // namespace

namespace {

// Blocks held only by each volume's replica in a pool: the volumes of that
// pool go to the kind's counter; a storage head, a pool not here or down,
// or a counter that fails gives no answer rather than zeros.
TEST(TargetDataStoreStorage, UniqueBlocksSize) {
  using counts = std::map<dm::dev_id, uint64_t>;
  // Volume 43 keeps its replica on this node's second pool (102).
  cdb::block_state on_102 = volume(43);
  // Pools are numbered from 101 in the order given, so 102 is the second pool in the cluster
  // states below. Volume 42 keeps its replica in 101, which leaves one volume for each pool.
  on_102.repl_sets[0].pool_ids[0] = dm::pool_id(102);
  const cdb::ClusterState two_pools = cluster_state({PoolState::up, PoolState::down}, {volume(), on_102});
  const cdb::ClusterState both_up = cluster_state({PoolState::up, PoolState::full}, {volume(), on_102});
  struct row {
    const char* name;
    cdb::ClusterState start;
    uint32_t pool;
    std::function<tq::Status(dm::pool_id, counts&)> counter;  // null: the base's
    counts want;
    std::vector<counts> asked;  // what the counter was handed
  };
  // Seven times the volume id makes each count traceable to its volume: 7 * 42 = 294 and 7 * 43 =
  // 301. It fills only the entries it is handed, so the result also shows which volumes were
  // picked.
  auto count_7 = [](dm::pool_id, counts& c) {
    for (auto& [id, n] : c) n = 7 * id;
    return tq::Status(tq::Status::ok);
  };
  const row rows[] = {
      {"the volumes of the pool, counted", two_pools, 101, count_7, {{42, 294}}, {{{42, 0}}}},
      {"a full pool is counted too", both_up, 102, count_7, {{43, 301}}, {{{43, 0}}}},
      {"a pool that is down: nothing asked", two_pools, 102, count_7, {}, {}},
      {"a pool of another node: nothing asked", two_pools, 105, count_7, {}, {}},
      {"a storage head: nothing asked", cluster_state({PoolState::down}, {volume()}), 101, count_7, {}, {}},
      {"the counter fails: no counts", two_pools, 101,
       [](dm::pool_id, counts&) { return tq::Status(tq::Status::io_error); }, {}, {{{42, 0}}}},
      {"a kind that cannot count: no counts", two_pools, 101, nullptr, {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f(r.start);
    std::vector<counts> asked;
    // Without a counter the hook stays unset, so the base's own answer is what gets tested.
    if (r.counter)
      f.ds->on_unique_blocks = [&](dm::pool_id p, counts& c) {
        EXPECT_EQ(p.val_, r.pool);
        // The copy is taken before the counter writes to the map, which is why the expected
        // entries hold 0.
        asked.push_back(c);
        return r.counter(p, c);
      };
    EXPECT_EQ(f.ds->unique_blocks_size(dm::pool_id(r.pool)), r.want);
    EXPECT_EQ(asked, r.asked);
  }
}

TEST(TargetDataStoreStorage, PoolStatsOnePerPoolOfThisNode) {
  fixture f(cluster_state({PoolState::up, PoolState::down, PoolState::full}));
  // The hook works from pool_id, so the datastore must have filled that in before it calls: pool
  // 101 gives 10 * 101 = 1010.
  f.ds->on_pool_io_stats = [](pool_stat& s) { s.bytes_flushed = 10 * s.pool_id.val_; };
  node_stat ns;
  f.ds->fill_node_stats(&ns);
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (const pool_stat& p : ns.pool_stats) got.emplace_back(p.pool_id.val_, p.bytes_flushed);
  // The pool that is down and the full one are reported like the one that is up, in the order of
  // the node's list.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{{101, 1010}, {102, 1020}, {103, 1030}}));
  // A node event for this node with a new pool list is what the next call sees.
  ASSERT_TRUE(f.ds->node_state_change(node_event(8, me, NodeState::up,
                                                  {pool_status{dm::pool_id(104), PoolState::up, false, Cos::none}}))
                  .is_ok());
  ASSERT_EQ(f.ds->pool_stats().size(), 1u);
  EXPECT_EQ(f.ds->pool_stats()[0].pool_id.val_, 104u);
}

// What the base answers for the storage operations a kind has not built:
// -19 where the operation names a volume with no device here,
// otherwise -95; a diff walk ends at once.
TEST(TargetDataStoreStorage, OperationsOfTheBase) {
  // Volume 42 is here and 77 is not. For clone the first argument decides between the two answers,
  // for migrate the last one: migrating from 42 to 77 gives no_device although 42 is here.
  fixture f;
  struct row {
    const char* name;
    std::function<tq::Status(repl::target::DataStoreInterface&)> op;
    tq::Status want;
  };
  const row rows[] = {
      {"clone of a volume with no device here", [](auto& d) { return d.clone(77, 78, true); }, tq::Status::no_device},
      {"clone of a volume here", [](auto& d) { return d.clone(vol, 78, true); }, tq::Status::not_supported},
      {"migrate to a volume with no device here", [](auto& d) { return d.migrate(101, vol, 77); },
       tq::Status::no_device},
      {"migrate to a volume here", [](auto& d) { return d.migrate(101, 77, vol); }, tq::Status::not_supported},
      {"modify", [](auto& d) { return d.modify(vol, true); }, tq::Status::not_supported},
      {"move", [](auto& d) { return d.move(vol, 1, 2); }, tq::Status::not_supported},
      {"resize", [](auto& d) { return d.resize(101, vol, io::off(1 << 20)); }, tq::Status::not_supported},
      {"release_storage", [](auto& d) { return d.release_storage(101, vol); }, tq::Status::not_supported},
      {"usage", [](auto& d) { return d.usage(101, vol).first; }, tq::Status::not_supported},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.op(*f.ds), r.want);
  }
  const repl::target::diff_extents d = f.ds->block_diff_extents(101, vol, 2, 1, io::off(0), 16, nullptr);
  EXPECT_EQ(d.status, tq::Status::not_supported);
  // The end flag comes with the error, so a caller that walks until eof stops after this one call.
  EXPECT_TRUE(d.eof);
  EXPECT_TRUE(d.extents.empty());
}

// The idle-device timer's tick: a device with an empty barrier is marked on
// one tick and unloaded on the next unless a lookup used it in between; a
// device with work in its barrier stays. An unloaded device is shut down and
// the next lookup builds it again.
TEST(TargetDataStoreIdle, TicksUnloadOnlyDevicesIdleForAWholePeriod) {
  struct row {
    const char* name;
    std::function<void(fixture&, repl::target::DeviceInterface&)> between;  // between the ticks
    bool unloaded;
  };
  const row rows[] = {
      {"idle for two ticks: unloaded", nullptr, true},
      {"a lock-free lookup between the ticks keeps it",
       [](fixture& f, repl::target::DeviceInterface&) { EXPECT_NE(f.ds->get_device_ptr(vol), nullptr); }, false},
      {"a counted lookup between the ticks keeps it",
       [](fixture& f, repl::target::DeviceInterface&) { EXPECT_TRUE(f.ds->get_device(vol)); }, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    // This reference is held through both ticks. It keeps the unloaded device's memory from being
    // reused, so comparing its address with the later lookup's really tells an old device from a
    // new one.
    tq::intrusive_ptr<repl::target::DeviceInterface> d = f.ds->get_device(vol);
    ASSERT_TRUE(d);
    f.ds->unload_idle_devices();
    // The first tick has only marked the device; it is still loaded, and a lookup from here on
    // clears the mark.
    EXPECT_TRUE(d->check_idle());
    if (r.between) r.between(f, *d);
    f.ds->unload_idle_devices();
    EXPECT_EQ(f.ds->devices_int().empty(), r.unloaded);
    EXPECT_EQ(d->is_shutdown(), r.unloaded);
    auto again = f.ds->get_device(vol);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get() != d.get(), r.unloaded);
    // An unloaded device costs a second build on the next lookup; one that stayed loaded is found
    // again.
    EXPECT_EQ(f.ds->made.load(), r.unloaded ? 2 : 1);
  }

  // Work in the barrier: never marked, never unloaded.
  fixture f;
  auto d = f.ds->get_device(vol);
  ASSERT_TRUE(d);
  // An entered request keeps the barrier from being empty until complete is called with the same
  // event set.
  auto held = d->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
  // Three ticks are one more than an idle device survives.
  for (int i = 0; i < 3; ++i) f.ds->unload_idle_devices();
  EXPECT_FALSE(d->check_idle());
  EXPECT_FALSE(d->is_shutdown());
  EXPECT_EQ(f.ds->devices_int().size(), 1u);
  d->barrier.complete(held, repl::target::EventSet{repl::target::EventType::request});
  // The device was not marked while it was busy, so it takes two more ticks: one to mark it and
  // one to unload it.
  f.ds->unload_idle_devices();
  f.ds->unload_idle_devices();
  EXPECT_TRUE(d->is_shutdown());
}

// Armed with a short period, the timer unloads an unused device by itself,
// and the datastore's shutdown takes the timer off.
TEST(TargetDataStoreIdle, TheArmedTimerUnloadsAnUnusedDevice) {
#if defined(__SANITIZE_ADDRESS__)
  // The timer's thread retires snapshots through the engine, whose list for
  // that thread lives until the thread ends at the program's exit, after the
  // last scan: the leak checker reports it. The ticks are tested above.
  GTEST_SKIP() << "the timer thread's engine list outlives the last scan";
#endif
  // The timer list is shared by the whole process, so it is initialised only if no earlier test
  // has done so.
  if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
  runtime_config conf;
  conf.target_device_idle_timeout = std::chrono::milliseconds(5);
  fixture f(cluster_state(), conf);
  // The reference keeps the device valid, so that the wait below can still ask it after the timer
  // has unloaded it.
  auto d = f.ds->get_device(vol);
  ASSERT_TRUE(d);
  f.ds->arm_device_idle_timer();
  // One tick marks the device and a later one unloads it, so the test polls for the result and
  // does not count on a fixed delay.
  EXPECT_TRUE(sm::testing::wait_until([&] { return d->is_shutdown(); }));
  EXPECT_TRUE(f.ds->devices_int().empty());
  f.ds->shutdown();  // takes the re-armed timer off before the datastore goes
  // What the timer's thread retired is freed by the engine's scans.
  for (int i = 0; i < 3; ++i) {
    StateMachine::engine_.watchdog_run();
    sm::testing::drain();
    tq::rcu::quiescent_state();
  }
}

}  // namespace

namespace {

// The lock-free lookup follows every change of the loaded devices: loads,
// removals, idle unloads and the unload at shutdown, over enough volumes
// that its table grows several times.
TEST(TargetDataStoreLookup, LockFreeLookupFollowsLoadsAndUnloads) {
  constexpr int n = 100;
  std::vector<cdb::block_state> vols;
  for (int i = 0; i < n; ++i) vols.push_back(volume(dm::dev_id(1000 + i)));
  fixture f(cluster_state({PoolState::up}, vols));
  // These raw pointers hold no reference. They are compared with later results, and must not be
  // followed once their device may have been unloaded.
  std::vector<repl::target::DeviceInterface*> first(n);
  for (int i = 0; i < n; ++i) {
    first[i] = f.ds->get_device_ptr(dm::dev_id(1000 + i));
    ASSERT_NE(first[i], nullptr);
    EXPECT_EQ(first[i]->id(), dm::dev_id(1000 + i));
  }
  // A second pass after all loads shows that entries placed early are still found after the table
  // has grown. The build count below stays at 100, so none was built again.
  for (int i = 0; i < n; ++i) EXPECT_EQ(f.ds->get_device_ptr(dm::dev_id(1000 + i)), first[i]) << i;
  EXPECT_EQ(f.ds->get_device_ptr(999), nullptr);
  EXPECT_EQ(f.ds->made.load(), n);

  // Every third volume is removed: gone from the lookup, the others stay.
  for (int i = 0; i < n; i += 3)
    f.ds->block_state_change(8, BlockUpdateType::remove, vols[i], 0, 0, {});
  // Indexes 0, 3, up to 99 were removed, 34 volumes in all; the other 66 must still give the same
  // pointers.
  for (int i = 0; i < n; ++i) {
    repl::target::DeviceInterface* d = f.ds->get_device_ptr(dm::dev_id(1000 + i));
    if (i % 3 == 0)
      EXPECT_EQ(d, nullptr) << i;
    else
      EXPECT_EQ(d, first[i]) << i;
  }

  // Two idle ticks unload the rest; the next lookups build new devices.
  f.ds->unload_idle_devices();
  f.ds->unload_idle_devices();
  EXPECT_TRUE(f.ds->devices_int().empty());
  // Starting at 1 in steps of 3 picks only volumes that were not removed. The new addresses are
  // not compared with the old ones, since freed memory may be used again.
  for (int i = 1; i < n; i += 3) {
    repl::target::DeviceInterface* d = f.ds->get_device_ptr(dm::dev_id(1000 + i));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->is_shutdown());
    EXPECT_EQ(d->id(), dm::dev_id(1000 + i));
  }
  // This unloads every device at once, with no marking tick before it.
  f.ds->unload_devices();
  EXPECT_TRUE(f.ds->devices_int().empty());
}

// Readers on several threads look devices up while another thread loads
// and unloads them: a reader gets the device of the volume it asked for or
// a new one, never another volume's, and never one freed under it (the
// address and thread sanitizers watch this one).
TEST(TargetDataStoreLookup, ReadersWhileDevicesComeAndGo) {
  constexpr int n = 16;
  std::vector<cdb::block_state> vols;
  for (int i = 0; i < n; ++i) vols.push_back(volume(dm::dev_id(1000 + i)));
  fixture f(cluster_state({PoolState::up}, vols));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      tq::rcu::register_thread();
      // Each reader starts at its own number, so the three begin on different volumes and then go
      // round all 16.
      for (uint64_t k = t; !stop.load(std::memory_order_relaxed); ++k) {
        const dm::dev_id id = 1000 + k % n;
        repl::target::DeviceInterface* d = f.ds->get_device_ptr(id);
        // Null counts as wrong too: the volumes stay known throughout, so a lookup that finds its
        // device unloaded must build a new one.
        if (d == nullptr || d->id() != id) wrong.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
        // The raw pointer from the lookup is valid only until this call, which tells the engine
        // that the thread holds none; the id must be read before it.
        tq::rcu::quiescent_state();
      }
      tq::rcu::unregister_thread();
    });
  for (int round = 0; round < 200; ++round) {
    f.ds->unload_idle_devices();
    // Readers keep clearing the idle marks, so every tenth round, 20 of the 200, unloads all
    // devices whatever their marks.
    if (round % 10 == 0) f.ds->unload_devices();
    tq::rcu::quiescent_state();
  }
  // The rounds above may finish before the readers have done much, so the test waits for over
  // 10000 lookups before it stops them.
  ASSERT_TRUE(sm::testing::wait_until([&] { return reads.load() > 10000; }));
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0u);
  // What the readers retired is freed by the engine's scans, with their lists.
  for (int i = 0; i < 3; ++i) {
    StateMachine::engine_.watchdog_run();
    sm::testing::drain();
    tq::rcu::quiescent_state();
  }
}

}  // namespace
