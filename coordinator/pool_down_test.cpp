// The coordinator's memory of pools not up and the node-down-for-long check:
// sequences of node reports on a synthetic clock, the timeout formula, and
// the data store's 60 s check on a synthetic timer wheel (domains of nodes,
// resync_failed_timeout to every set).
#include "coordinator/pool_down_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/rset.h"
#include "coordinator/transport_double.h"
#include "runtime/sm_engine.h"
#include "runtime/sm_test_util.h"

namespace {

using namespace std::chrono_literals;
using coordinator_testing::transport_double;
using PDT = repl::coordinator::PoolDownTracker;

PDT::clock::time_point fake_now_value{std::chrono::hours(3)};
PDT::clock::time_point fake_now() { return fake_now_value; }

pool_status pool(uint32_t id, PoolState s, bool long_down = false) {
  return pool_status{dm::pool_id(id), s, long_down, Cos::none};
}

// One step of a sequence: a node report, the clock moving, or the check.
struct step {
  enum kind { report, advance, check } k;
  uint32_t node = 0;
  NodeState state = NodeState::up;
  pool_state_list pools;
  PDT::clock::duration by{};
  std::vector<uint32_t> expired;  // for check: the nodes it must name
};
step rep(uint32_t node, NodeState s, pool_state_list pools = {}) { return {step::report, node, s, std::move(pools)}; }
step adv(PDT::clock::duration d) { return {step::advance, 0, NodeState::up, {}, d}; }
step chk(std::vector<uint32_t> nodes) { return {step::check, 0, NodeState::up, {}, {}, std::move(nodes)}; }

struct tracked {
  uint32_t node, pool;
  int seconds_ago;  // since the pair was entered, at the end
};
struct flag {
  uint32_t node, pool;
  bool down_for_long;
};

TEST(PoolDownTracker, Sequences) {
  constexpr auto timeout = 100s;
  struct row {
    const char* name;
    node_pool_status_list start;  // the list before the first step
    std::vector<step> steps;
    std::vector<tracked> pairs;
    std::vector<flag> flags;
    bool absent3 = false;  // node 3 has no entry at the end
  };
  const row rows[] = {
      {"a down event without pools records every previous pool but one already down for long",
       {node_pool_status(3, {pool(1, PoolState::up), pool(2, PoolState::down, true), pool(4, PoolState::up)})},
       {adv(5s), rep(3, NodeState::down)},
       {{3, 1, 0}, {3, 4, 0}},
       {{3, 1, false}, {3, 2, true}, {3, 4, false}}},
      {"a full pool counts as down", {}, {rep(3, NodeState::up, {pool(1, PoolState::full)}), adv(7s)}, {{3, 1, 7}}, {}},
      {"a pool not present counts as down", {}, {rep(3, NodeState::up, {pool(1, PoolState::not_present)})}, {{3, 1, 0}},
       {}},
      {"a node down with its pools up counts", {}, {rep(3, NodeState::down, {pool(1, PoolState::up)})}, {{3, 1, 0}}, {}},
      {"up again before the timeout leaves no trace",
       {},
       {rep(3, NodeState::up, {pool(1, PoolState::down)}), adv(99s), rep(3, NodeState::up, {pool(1, PoolState::up)}),
        adv(200s), chk({})},
       {},
       {{3, 1, false}}},
      {"a pool up on a node that is down stays tracked",
       {},
       {rep(3, NodeState::up, {pool(1, PoolState::down)}), adv(3s), rep(3, NodeState::down, {pool(1, PoolState::up)})},
       {{3, 1, 3}},
       {}},
      {"expiry only past the timeout, strictly",
       {},
       {rep(3, NodeState::up, {pool(1, PoolState::down)}), adv(timeout), chk({}), adv(1s), chk({3}), chk({})},
       {},
       {{3, 1, true}}},
      {"one node named however many of its pools expired, nodes ascending",
       {},
       {rep(5, NodeState::up, {pool(9, PoolState::down)}), rep(3, NodeState::up, {pool(2, PoolState::down),
                                                                                 pool(1, PoolState::full)}),
        rep(4, NodeState::up, {pool(7, PoolState::down)}), adv(50s), rep(4, NodeState::up, {pool(7, PoolState::up)}),
        adv(51s), chk({3, 5})},
       {},
       {{3, 1, true}, {3, 2, true}, {5, 9, true}, {4, 7, false}}},
      {"only the pools past the timeout expire",
       {},
       {rep(3, NodeState::up, {pool(1, PoolState::down), pool(2, PoolState::up)}), adv(60s),
        rep(3, NodeState::up, {pool(1, PoolState::down), pool(2, PoolState::down)}), adv(41s), chk({3})},
       {{3, 2, 41}},
       {{3, 1, true}, {3, 2, false}}},
      {"a pool down for long reported down again keeps its flag and is not tracked",
       {},
       {rep(3, NodeState::up, {pool(1, PoolState::down)}), adv(101s), chk({3}),
        rep(3, NodeState::up, {pool(1, PoolState::down)}), adv(500s), chk({})},
       {},
       {{3, 1, true}}},
      {"remove forgets the node's pairs and entry",
       {},
       {rep(3, NodeState::up, {pool(1, PoolState::down)}), rep(3, NodeState::remove), adv(500s), chk({})},
       {},
       {},
       true},
      {"an empty report of a node never seen changes nothing", {}, {rep(3, NodeState::down)}, {}, {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    PDT t(timeout, &fake_now);
    pool_state_ref list = std::make_shared<node_pool_status_list>(r.start);
    testing::internal::CaptureStderr();
    for (const step& s : r.steps) {
      switch (s.k) {
        case step::report:
          list = t.update(list, net::node_id(s.node), s.state, s.pools);
          break;
        case step::advance:
          fake_now_value += s.by;
          break;
        case step::check: {
          PDT::expired e = t.check(list);
          list = e.list;
          std::vector<uint32_t> nodes;
          for (net::node_id n : e.nodes) nodes.push_back(n.val_);
          EXPECT_EQ(nodes, s.expired);
          break;
        }
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::map<PDT::key, PDT::clock::time_point> want;
    for (const tracked& p : r.pairs)
      want.emplace(PDT::key{net::node_id(p.node), dm::pool_id(p.pool)}, fake_now_value - std::chrono::seconds(p.seconds_ago));
    EXPECT_EQ(t.pools_down(), want);
    for (const flag& f : r.flags) {
      const pool_status* p = find_pool_state(*list, net::node_id(f.node), dm::pool_id(f.pool));
      ASSERT_NE(p, nullptr) << f.node << "/" << f.pool;
      EXPECT_EQ(p->down_for_long_, f.down_for_long) << f.node << "/" << f.pool;
      // The ERROR line comes once per pool that expired.
      const std::string line = "level=ERROR msg=\"Node " + std::to_string(f.node) + " and pool " +
                               std::to_string(f.pool) + " down for too long\"";
      const bool expired_here = f.down_for_long && err.find(line) != std::string::npos;
      if (f.down_for_long && !r.start.empty()) continue;  // flagged before the sequence
      EXPECT_EQ(expired_here, f.down_for_long) << err;
      if (expired_here) {
        EXPECT_EQ(err.find(line), err.rfind(line)) << "logged once";
      }
    }
    if (r.absent3) {
      EXPECT_TRUE(node_pools(*list, net::node_id(3)).empty());
    }
  }
}

TEST(PoolDownTracker, Timeout) {
  struct row {
    runtime_config::duration sm_abort, pool_down, want;
  };
  const row rows[] = {
      {0s, 20s, 20s},
      {30s, 20s, 15s},
      {30s, 15s, 15s},  // the half is not below: the pool timeout
      {60s, 20s, 20s},
      {31s, 600s, 15500ms},
  };
  for (const row& r : rows) {
    runtime_config c;
    c.sm_abort_timeout = r.sm_abort;
    c.pool_down_timeout = r.pool_down;
    EXPECT_EQ(repl::coordinator::node_down_timeout(c), r.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(r.sm_abort).count();
  }
}

// A machine that the check takes for a replication set.
class SetRecorder : public sm::testing::Recorder {
 public:
  bool match_filter(const sm::Filter& f) const override {
    return f.type == sm::Filter::any || (f.type == sm::Filter::replication_set && f.ptr == nullptr);
  }
  size_t timeouts() const {
    size_t n = 0;
    for (const auto& e : log) n += e.event == sm::resync_failed_timeout;
    return n;
  }
};

// A data store of nodes 0 to 5 (this node 1) with domains "a" and "b",
// its check on a synthetic wheel. The engine runs on a pool without workers
// that the test steps (run()): its machines and its high-priority work (the
// write-done handlers).
struct store_fx {
  const bool engine_started = (sm::testing::ensure_engine(), true);
  tq::thread_pool steps;
  tq::timer_list wheel{&fake_now};
  std::shared_ptr<transport_double> transport = std::make_shared<transport_double>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds;

  explicit store_fx(runtime_config conf = {}, std::vector<cdb::block_state> volumes = {}) {
    StateMachine::engine_.set_pool(&steps);
    wheel.init_without_thread();
    repl::coordinator::DataStore::check_timers = &wheel;
    repl::coordinator::DataStore::check_now = &fake_now;
    cdb::ClusterState cs;
    cs.version = 3;
    cs.domain_info.domains = {cdb::domain{"a", cdb::DomainState::active}, cdb::domain{"b", cdb::DomainState::active}};
    for (uint32_t n = 0; n < 6; ++n) {
      node_config c;
      c.state = NodeState::up;
      c.pool_status_list = {pool(100 + n, PoolState::up)};
      c.domain_id = n % 2 ? "a" : "b";
      cs.nodes.push_back(c);
    }
    cs.devices = std::move(volumes);
    ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster, conf, cs);
  }
  ~store_fx() {
    // The shutdown waits for a scan to find no machine of its devices: this
    // thread runs the engine meanwhile.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      ds->shutdown();
      stopped.store(true);
    });
    while (!stopped.load()) {
      StateMachine::engine_.watchdog_run();
      run();
    }
    stopper.join();
    ds.reset();
    run();
    // What the machines let go after a grace period (the write-done
    // handlers, the sets' instances) goes at the next scans.
    for (int i = 0; i < 3; ++i) {
      StateMachine::engine_.watchdog_run();
      run();
    }
    StateMachine::engine_.set_pool(&tq::thread_pool::instance());
    wheel.shutdown();
    repl::coordinator::DataStore::check_timers = &tq::timer_list::instance;
    repl::coordinator::DataStore::check_now = &PDT::clock::now;
  }
  // Runs the queued machines and high-priority items until none is left.
  void run() {
    do sm::testing::drain();
    while (steps.run_high_priority_work() != 0);
  }
  tq::Status event(uint32_t node, NodeState s, pool_state_list pools, cdb::domain_id domain) {
    return ds->node_state_change(repl::NodeEvent(4, net::node_id(node), s, "", std::move(pools), {}, std::move(domain)));
  }
  void pass(PDT::clock::duration by) {
    fake_now_value += by;
    wheel.advance(fake_now_value + 20ms);
    StateMachine::engine_.watchdog_run();  // the scan runs the check's for_each
    run();
  }
  std::string domain_of(uint32_t node) const { return ds->domain_info()->domain_for_node(net::node_id(node)).id; }
};

TEST(DataStoreViews, NodeDomains) {
  struct row {
    const char* name;
    NodeState state;
    cdb::domain_id domain;
    std::string want;
  };
  const row rows[] = {
      {"down keeps the old domain", NodeState::down, "b", "a"},
      {"up moves the node", NodeState::up, "b", "b"},
      {"storage_down moves the node", NodeState::storage_down, "b", "b"},
      {"an empty domain takes the node out", NodeState::up, "", ""},
      {"an unknown domain leaves the node where it was", NodeState::up, "zz", "a"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    store_fx f;
    ASSERT_EQ(f.domain_of(3), "a");
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.event(3, r.state, {}, r.domain), tq::Status::ok);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.domain_of(3), r.want);
  }
}

TEST(DataStoreViews, CheckEveryPeriodFromGoLive) {
  runtime_config conf;
  conf.sm_abort_timeout = 30s;
  conf.pool_down_timeout = 20s;  // the timeout is 15 s
  store_fx f(conf);
  std::vector<SetRecorder*> sets;
  for (int i = 0; i < 2; ++i) {
    sets.push_back(new SetRecorder());
    sets.back()->send_start_event(sm::create, nullptr);
  }
  sm::testing::drain();
  testing::internal::CaptureStderr();
  f.pass(120s);
  EXPECT_EQ(sets[0]->timeouts(), 0u) << "not armed before go-live";
  ASSERT_EQ(f.event(1, NodeState::up, {pool(101, PoolState::up)}, "a"), tq::Status::ok);  // go-live
  // Node 4's pool goes down 50 s into the first period: 10 s old at the
  // first check, 70 s at the second.
  f.pass(50s);
  ASSERT_EQ(f.event(4, NodeState::up, {pool(104, PoolState::down)}, "b"), tq::Status::ok);
  EXPECT_EQ(f.ds->pools_down().size(), 1u);
  f.pass(10s);
  for (auto* s : sets) EXPECT_EQ(s->timeouts(), 1u) << "every set, every period";
  EXPECT_EQ(f.ds->pools_down().size(), 1u) << "10 s is within the timeout";
  f.pass(60s);
  for (auto* s : sets) EXPECT_EQ(s->timeouts(), 2u);
  EXPECT_TRUE(f.ds->pools_down().empty());
  const pool_status* p = find_pool_state(*f.ds->pool_states(), net::node_id(4), dm::pool_id(104));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->down_for_long_);
  f.ds->shutdown();
  f.pass(120s);
  for (auto* s : sets) EXPECT_EQ(s->timeouts(), 2u) << "no check after shut-down";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Node 4 and pool 104 down for too long"), std::string::npos) << err;
  for (auto* s : sets) s->release();
}

// The check's verdict reaches the sets end to end: the node's event goes
// through the device to each set that has the node, whose instance then
// carries the pool as down for long; a set without the node hears nothing.
TEST(DataStoreViews, NodeDownForLongReachesTheSetsThatHaveTheNode) {
  runtime_config conf;
  conf.sm_abort_timeout = 30s;
  conf.pool_down_timeout = 20s;  // the timeout is 15 s
  // Volume 7, attached here: set 0 over nodes 1, 3 and 4, set 1 over 1, 2 and 3.
  cdb::block_state b = coordinator_testing::volume(
      {coordinator_testing::record({1, 3, 4}, {1, 3, 4}, 0), coordinator_testing::record({1, 2, 3}, {1, 2, 3}, 1)},
      false, 7, net::node_id(1));
  b.dev_id = 7;
  store_fx f(conf, {b});
  testing::internal::CaptureStderr();
  ASSERT_EQ(f.event(1, NodeState::up, {pool(101, PoolState::up)}, "a"), tq::Status::ok);  // go-live
  sm::testing::drain();
  const auto devices = f.ds->devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto sets = devices[0]->rsets();
  ASSERT_EQ(sets.size(), 2u);
  // Node 4's pool as each set's published instance shows it.
  auto node4_pool = [&](size_t k) -> std::optional<pool_status> {
    const rset_instance_ref i = sets[k]->get_instance();
    if (!i) return std::nullopt;
    const pool_status* p = find_pool_state(i->pool_states(), net::node_id(4), dm::pool_id(104));
    return p ? std::optional<pool_status>(*p) : std::nullopt;
  };
  f.pass(50s);
  ASSERT_EQ(f.event(4, NodeState::up, {pool(104, PoolState::down)}, "b"), tq::Status::ok);
  sm::testing::drain();
  ASSERT_TRUE(node4_pool(0).has_value());
  EXPECT_EQ(node4_pool(0)->state_, PoolState::down) << "the node's event reached the set";
  EXPECT_FALSE(node4_pool(0)->down_for_long_);
  f.pass(10s);  // the first check: 10 s down
  EXPECT_FALSE(node4_pool(0)->down_for_long_);
  const rset_instance_ref untouched = sets[1]->get_instance();
  f.pass(60s);  // the second: 70 s down
  ASSERT_TRUE(node4_pool(0).has_value());
  EXPECT_TRUE(node4_pool(0)->down_for_long_) << "set 0 has node 4";
  EXPECT_EQ(sets[1]->get_instance(), untouched) << "set 1 has no node 4";
  EXPECT_EQ(sets[0]->state(), ReplicationSet::resync) << "the set resyncs with what it was told";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Node 4 and pool 104 down for too long"), std::string::npos) << err;
}

}  // namespace
