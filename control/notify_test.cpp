/*
 * Checks how cluster changes travel from the block API through the Notifier to the engine parts. A
 * context is built around recording parts named M, C and T, which append one text line per call to
 * a shared log, and each test compares that log with the exact lines it expects. Node events go
 * out in a single pass that ends at the first refusal, while volume events are first checked by
 * the parts and delivered only when none refuses. The log outlives a single test, so each scenario
 * clears it before acting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/block_api.h"
#include "control/engine/notify.h"
#include "control/engine/repl_context.h"

namespace {

// One log for all parts and the cluster double, so that the order between them can be compared and
// not just each one's own calls. It has no lock: the events must arrive on the test's thread, as
// the synchronous fan-out ensures.
std::vector<std::string> seen;

// An engine part that accepts everything unless a test sets one of its two refusal codes. Each
// line starts with the part's name, which is how the expectations tell the receivers apart.
struct recording_part : repl::EnginePart {
  std::string name;
  explicit recording_part(std::string n) : name(std::move(n)) {}
  tq::Status refuse_nodes = tq::Status::ok;
  tq::Status refuse_volumes = tq::Status::ok;
  tq::Status check_block_state_change(cdb::version v, BlockUpdateType t, const cdb::block_state& b,
                                      block_update_flags) override {
    // The line is written before the answer is given, so a check that refuses still shows in the
    // log.
    seen.push_back(name + ":check v" + std::to_string(v) + " t" + std::to_string(static_cast<int>(t)) + " dev" +
                   std::to_string(b.dev_id));
    return refuse_volumes;
  }
  tq::Status node_state_change(const repl::NodeEvent& e) override {
    // The state is logged as its number, and of the pool list only the length, so "M:node 2 4 ''
    // pools 0" is M hearing that node 2 is in state 4, with no address and no pools.
    seen.push_back(name + ":node " + std::to_string(e.node_.val_) + " " + std::to_string(static_cast<int>(e.state_)) +
                   " '" + e.addr_ + "' pools " + std::to_string(e.pool_status_list_.size()));
    return refuse_nodes;
  }
  void version_change(cdb::version v) override { seen.push_back(name + ":version " + std::to_string(v)); }
  void block_state_change(cdb::version v, BlockUpdateType t, const cdb::block_state& b, cdb::op_id op, cdb::token tok,
                          block_update_flags f) override {
    // The flag leaves a trace only when it is set, so a missing " force" proves that the part was
    // called without it.
    seen.push_back(name + ":block v" + std::to_string(v) + " t" + std::to_string(static_cast<int>(t)) + " dev" +
                   std::to_string(b.dev_id) + " op" + std::to_string(op) + " tok" + std::to_string(tok) +
                   (f.test(block_update_flag::detach_force) ? " force" : ""));
  }
  void version_change_notify(dm::dev_id d, cdb::version v) override {
    seen.push_back(name + ":dev " + std::to_string(d) + " v" + std::to_string(v));
  }
  void domain_state_change(const repl::DomainEvent& e) override {
    seen.push_back(name + ":domain " + e.domain.id + " v" + std::to_string(e.version));
  }
  void runtime_config_change(const runtime_config& o) override {
    seen.push_back(name + ":options " + std::to_string(o.num_threads));
  }
};

// Drops everything except operation completions, which go to the shared log so that a test can see
// whether and when an operation was answered.
struct null_cluster : ClusterInterface {
  void node_down_notify(net::node_id, tq::NodeDownNotificationType) override {}
  void block_state_notify(cdb::block_state*, cdb::token) override {}
  void block_ready() override {}
  void raise_alert(tq::AlertType, void*) override {}
  void clear_alert(tq::AlertType, void*) override {}
  void block_state_op_complete(cdb::op_id op, tq::Status s) override {
    seen.push_back("complete op" + std::to_string(op) + " " + std::to_string(s.value()));
  }
  void block_state_clone_complete(cdb::op_id, tq::Status, const std::vector<net::node_id16>&) override {}
  void shutdown() override {}
};

// A context built directly (no runtime start) around three recording parts.
struct NotifyFixture : ::testing::Test {
  runtime_config options;
  cdb::ClusterState state;
  config::Storage storage;
  // These two stay reachable with their recording type so that tests can set refusals on them; the
  // third part is owned by the context and fetched back from it where needed.
  std::shared_ptr<recording_part> messenger = std::make_shared<recording_part>("M");
  std::shared_ptr<recording_part> coordinator = std::make_shared<recording_part>("C");
  std::unique_ptr<repl::Context> ctx;
  void SetUp() override {
    seen.clear();
    // The parts are given in the order messenger, coordinator, target; the remaining three slots
    // stay null because no event tested here needs them.
    ctx = std::make_unique<repl::Context>(
        net::node_id(0), options, state, storage, std::make_shared<null_cluster>(),
        repl::engine_parts{messenger, coordinator, std::make_shared<recording_part>("T"), nullptr, nullptr, nullptr});
  }
};

TEST_F(NotifyFixture, EachEventReachesThePartsInTheFixedOrder) {
  node_config rec;
  rec.addr = "10.0.0.2:7000";
  // Two empty entries are enough, since only the length of the list is logged; they make "pools 2"
  // appear where the record is carried.
  rec.pool_status_list.resize(2);
  cdb::block_state vol;
  vol.dev_id = 42;
  cdb::domain dom;
  dom.id = "rack1";
  runtime_config changed;
  changed.num_threads = 5;
  // Set for the volume add alone: C's line must end in " force" while T's line for the same event
  // must not.
  block_update_flags force{block_update_flag::detach_force};

  struct row {
    const char* name;
    std::function<void(repl::Context&)> call;
    std::vector<std::string> expect;
  };
  // Each row holds a call and the complete log it must leave. An extra, missing or reordered line
  // fails the row, so an empty list means that not even a check ran.
  const std::vector<row> rows = {
      {"node add carries the record", [&](repl::Context& c) { EXPECT_EQ(node_add(c, 3, net::node_id(2), &rec), 0); },
       {"M:node 2 1 '10.0.0.2:7000' pools 2", "C:node 2 1 '10.0.0.2:7000' pools 2",
        "T:node 2 1 '10.0.0.2:7000' pools 2"}},
      {"node up", [&](repl::Context& c) { EXPECT_EQ(node_up(c, 3, net::node_id(2), &rec), 0); },
       {"M:node 2 2 '10.0.0.2:7000' pools 2", "C:node 2 2 '10.0.0.2:7000' pools 2",
        "T:node 2 2 '10.0.0.2:7000' pools 2"}},
      {"node down carries no record", [&](repl::Context& c) { EXPECT_EQ(node_down(c, 4, net::node_id(2)), 0); },
       {"M:node 2 4 '' pools 0", "C:node 2 4 '' pools 0", "T:node 2 4 '' pools 0"}},
      {"node remove", [&](repl::Context& c) { EXPECT_EQ(node_remove(c, 4, net::node_id(1)), 0); },
       {"M:node 1 5 '' pools 0", "C:node 1 5 '' pools 0", "T:node 1 5 '' pools 0"}},
      {"a missing node record is not read",
       [&](repl::Context& c) { EXPECT_EQ(node_storage_down(c, 4, net::node_id(1), nullptr), 0); },
       {"M:node 1 3 '' pools 0", "C:node 1 3 '' pools 0", "T:node 1 3 '' pools 0"}},
      {"volume add: messenger version first, flags to the coordinator only",
       [&](repl::Context& c) { EXPECT_EQ(block_state_change(c, 9, BlockUpdateType::add, &vol, 77, 5, force), 0); },
       {"M:check v9 t0 dev42", "C:check v9 t0 dev42", "T:check v9 t0 dev42", "M:version 9",
        "C:block v9 t0 dev42 op77 tok5 force", "T:block v9 t0 dev42 op77 tok5"}},
      {"volume change", [&](repl::Context& c) { EXPECT_EQ(block_state_change(c, 10, BlockUpdateType::change, &vol, 0, 0, {}), 0); },
       {"M:check v10 t1 dev42", "C:check v10 t1 dev42", "T:check v10 t1 dev42", "M:version 10",
        "C:block v10 t1 dev42 op0 tok0", "T:block v10 t1 dev42 op0 tok0"}},
      {"volume remove", [&](repl::Context& c) { EXPECT_EQ(block_state_change(c, 11, BlockUpdateType::remove, &vol, 0, 0, {}), 0); },
       {"M:check v11 t2 dev42", "C:check v11 t2 dev42", "T:check v11 t2 dev42", "M:version 11",
        "C:block v11 t2 dev42 op0 tok0", "T:block v11 t2 dev42 op0 tok0"}},
      {"unknown update type reaches nobody",
       [&](repl::Context& c) {
         // The value 7 is outside add, change and remove. The call still returns 0, although
         // nothing was checked or delivered.
         EXPECT_EQ(block_state_change(c, 12, static_cast<BlockUpdateType>(7), &vol, 0, 0, {}), 0);
       },
       {}},
      {"no volume given reaches nobody",
       [&](repl::Context& c) {
         // The null volume is rejected before the first check, because the checks and deliveries
         // all take the volume by reference.
         EXPECT_EQ(block_state_change(c, 12, BlockUpdateType::add, nullptr, 0, 0, {}), tq::Status::invalid_value);
       },
       {}},
      {"domain change", [&](repl::Context& c) { domain_state_change(c, 13, dom, cdb::DomainPolicy::strict); },
       {"M:domain rack1 v13", "C:domain rack1 v13", "T:domain rack1 v13"}},
      {"runtime options skip the messenger", [&](repl::Context& c) { runtime_config_change(c, changed); },
       {"C:options 5", "T:options 5"}},
      {"volume version", [&](repl::Context& c) { repl::Notifier(c).notify_version(42, 14); },
       {"M:version 14", "C:dev 42 v14", "T:dev 42 v14"}},
  };
  // The rows share one context, which works because the parts keep no state between calls; only
  // the log has to be emptied.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    seen.clear();
    r.call(*ctx);
    EXPECT_EQ(seen, r.expect);
  }
}

// Only the coordinator exists here, so both events must pass over the two null parts and still
// succeed. The "options 8" line is the default num_threads, as the options are left unchanged.
TEST(NotifyAbsentParts, EventsSkipPartsThatDoNotExist) {
  seen.clear();
  runtime_config options;
  repl::engine_parts parts;
  parts.coordinator_ds = std::make_shared<recording_part>("C");
  repl::Context ctx(net::node_id(0), options, {}, {}, std::make_shared<null_cluster>(), std::move(parts));
  EXPECT_EQ(node_down(ctx, 1, net::node_id(0)), tq::Status::ok);
  runtime_config_change(ctx, options);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:node 0 4 '' pools 0", "C:options 8"}));
}

// A part that cannot take a node event stops the fan-out there, and its
// code comes back from the block API so that the control plane hears of it.
TEST_F(NotifyFixture, RefusedNodeEventStopsAtTheRefusingPart) {
  node_config rec;
  rec.addr = "short";
  // The refusal comes from this setting and not from the odd address, which is only passed through
  // to the log.
  messenger->refuse_nodes = tq::Status::invalid_value;
  EXPECT_EQ(node_up(*ctx, 3, net::node_id(2), &rec), tq::Status::invalid_value);
  EXPECT_EQ(seen, (std::vector<std::string>{"M:node 2 2 'short' pools 0"}));

  seen.clear();
  messenger->refuse_nodes = tq::Status::ok;
  // With the refusal moved to the second part, the messenger has already taken the event when the
  // fan-out stops; the log shows no call that takes it back, and T hears nothing.
  coordinator->refuse_nodes = tq::Status::invalid_value;
  EXPECT_EQ(node_down(*ctx, 4, net::node_id(2)), tq::Status::invalid_value);
  EXPECT_EQ(seen, (std::vector<std::string>{"M:node 2 4 '' pools 0", "C:node 2 4 '' pools 0"}));

  // Other events are not affected by a part's refusal of node events.
  seen.clear();
  // The coordinator is still set to refuse node events at this point, yet all three parts must log
  // the version.
  repl::Notifier(*ctx).notify_version(1, 2);
  EXPECT_EQ(seen.size(), 3u);
}

// A volume event that one part cannot carry out reaches no part at all (the
// messenger's version does not move either); an operation is completed with
// the refusal, and the code comes back to the caller.
TEST_F(NotifyFixture, RefusedVolumeEventReachesNoPart) {
  cdb::block_state vol;
  vol.dev_id = 42;
  // The unchecked cast is valid because SetUp created this part as a recording_part.
  std::shared_ptr<recording_part> target = std::static_pointer_cast<recording_part>(ctx->target_ds());
  // The target is the last to be checked, so the two parts before it have already agreed. The log
  // must nevertheless hold no "M:version 9" and no block line.
  target->refuse_volumes = tq::Status::no_space;
  EXPECT_EQ(block_state_change(*ctx, 9, BlockUpdateType::change, &vol, 77, 5, {}), tq::Status::no_space);
  EXPECT_EQ(seen, (std::vector<std::string>{"M:check v9 t1 dev42", "C:check v9 t1 dev42", "T:check v9 t1 dev42",
                                            "complete op77 -28"}));

  // The first refusal stops the checks; an event without an operation id
  // completes nothing.
  seen.clear();
  // The target's no_space refusal is still in place; getting stale back shows that the messenger's
  // answer wins and the others are not asked. Operation id 0 means that there is nothing to
  // complete.
  messenger->refuse_volumes = tq::Status::stale;
  EXPECT_EQ(block_state_change(*ctx, 9, BlockUpdateType::remove, &vol, 0, 0, {}), tq::Status::stale);
  EXPECT_EQ(seen, (std::vector<std::string>{"M:check v9 t2 dev42"}));
}

// A volume needs at least one replica set, and more than one only with an aggregation. The sets
// are left empty, so the rows differ just in their number and the aggregation type.
TEST_F(NotifyFixture, BlockCreateChecksTheSetsThenAddsTheVolume) {
  auto set = [] { return cdb::repl_set{}; };
  struct row {
    const char* name;
    int sets;
    AggregationType aggregation;
    int64_t code;
  };
  const std::vector<row> rows = {
      {"no set", 0, AggregationType::basic, -22},
      {"one set, no aggregation", 1, AggregationType::none, 0},
      {"two sets, no aggregation", 2, AggregationType::none, -22},
      {"two sets, aggregated", 2, AggregationType::basic, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    seen.clear();
    cdb::block_state vol;
    vol.dev_id = 8;
    // The caller passes no version to block_create, so the 21 in the expected lines can only come
    // from the volume itself.
    vol.version = 21;
    vol.aggregation_state.type_ = r.aggregation;
    for (int i = 0; i < r.sets; ++i) vol.repl_sets.push_back(set());
    EXPECT_EQ(block_create(*ctx, &vol), r.code);
    if (r.code == 0) {
      // Added like a volume-state change with the volume's own version, op
      // id 0 and token 0, no flags.
      EXPECT_EQ(seen, (std::vector<std::string>{"M:check v21 t0 dev8", "C:check v21 t0 dev8", "T:check v21 t0 dev8",
                                                "M:version 21", "C:block v21 t0 dev8 op0 tok0",
                                                "T:block v21 t0 dev8 op0 tok0"}));
    } else {
      // The log must lack even the check lines: the set rule is applied before any part is asked.
      EXPECT_TRUE(seen.empty()) << "a refused volume must change nothing";
    }
  }
  EXPECT_EQ(block_create(*ctx, nullptr), -22);
}

// Only up and storage_down have an event of their own; the other states map to node_down.
TEST(NodeStateToEvent, EveryStateMapsToTheMachineEvent) {
  EXPECT_EQ(repl::node_state_to_event(NodeState::up), sm::node_up);
  EXPECT_EQ(repl::node_state_to_event(NodeState::storage_down), sm::node_storage_down);
  EXPECT_EQ(repl::node_state_to_event(NodeState::down), sm::node_down);
  // A node being added or removed cannot serve a machine either.
  EXPECT_EQ(repl::node_state_to_event(NodeState::add), sm::node_down);
  EXPECT_EQ(repl::node_state_to_event(NodeState::remove), sm::node_down);
  EXPECT_EQ(repl::node_state_to_event(NodeState::not_present), sm::node_down);
  // A number outside the enumeration must also count as down rather than as a usable node.
  EXPECT_EQ(repl::node_state_to_event(static_cast<NodeState>(99)), sm::node_down);
}

}  // namespace
