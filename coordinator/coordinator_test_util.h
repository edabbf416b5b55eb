// Test fixtures for coordinator code: a cluster view (node states, pools,
// failure domains) and a coordinator device built from one volume record,
// with its replication-set machines, on the engine of sm_test_util.h.
// One test thread builds and reads them; nothing here is shared.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/device.h"
#include "coordinator/device_state.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "coordinator/rset_instance.h"
#include "runtime/sm_test_util.h"

namespace coordinator_testing {

// Node n has pool 100 + n unless a test says otherwise.
inline dm::pool_id pool_of(uint32_t node) { return dm::pool_id(100 + node); }

// The views a device is built from; every node listed is up with its pool up.
struct cluster_view {
  NodeStateList states = NodeStateList(8, NodeState::up);
  node_pool_status_list pools;
  cdb::DomainPolicy policy = cdb::DomainPolicy::eventual;
  std::vector<cdb::domain> domains;
  std::vector<std::pair<net::node_id, cdb::domain_id>> node_domains;

  cluster_view() {
    for (uint32_t n = 0; n < states.size(); ++n)
      pools.push_back(node_pool_status(n, {pool_status{pool_of(n), PoolState::up, false, Cos::none}}));
  }
  void set_pool(uint32_t node, PoolState s, bool down_for_long = false) {
    pools.at(node).pools_.at(0).state_ = s;
    pools.at(node).pools_.at(0).down_for_long_ = down_for_long;
  }
  repl::DeviceState device_state(const cdb::block_state& b) const {
    return repl::DeviceState(std::make_shared<cdb::block_state>(b), std::make_shared<NodeStateList>(states),
                             std::make_shared<node_pool_status_list>(pools),
                             cdb::domain_info::make(policy, domains, node_domains));
  }
};

// A replication-set record over `nodes` (in the given slot order), with the
// listed current nodes and the default pools.
inline cdb::repl_set record(std::vector<uint32_t> nodes, std::vector<uint32_t> current, dm::rset_id id = 0,
                            dm::node_list remove = {}) {
  dm::node_list list, curr;
  std::vector<dm::pool_id> pools;
  for (uint32_t n : nodes) {
    list.push_back(n);
    pools.push_back(pool_of(n));
  }
  for (uint32_t n : current) curr.push_back(n);
  return cdb::repl_set(id, list, curr, {}, remove, pools, {}, {});
}

inline cdb::block_state volume(std::vector<cdb::repl_set> sets, bool readonly = false, cdb::version version = 7,
                               net::node_id mounted_on = 0) {
  cdb::block_state b;
  b.version = version;
  b.dev_id = 42;
  b.size = io::off(uint64_t(1) << 30);
  b.mounted_on = mounted_on;
  b.readonly = readonly;
  b.aggregation_state = {io::len(cdb::block_state::default_stripe_size),
                         sets.size() > 1 ? AggregationType::basic : AggregationType::none};
  b.repl_sets = std::move(sets);
  return b;
}

// A coordinator device without a data store, its sets and their first
// instances built from the volume.
struct test_device {
  tq::intrusive_ptr<repl::coordinator::Device> dev;

  test_device(const cdb::block_state& b, const cluster_view& view = {}) {
    sm::testing::ensure_engine();
    dev = tq::intrusive_ptr<repl::coordinator::Device>(new repl::coordinator::Device(nullptr, view.device_state(b)),
                                                       tq::ref_action::adopt);
  }
  // The sets hold the device: the shut-down snapshot, which has none, lets
  // it go. Sets never started are started to their end by the shutdown:
  // their events run here unless workers take them.
  ~test_device() {
    if (!dev) return;
    dev->shutdown();
    sm::testing::drain();
  }
  test_device(const test_device&) = delete;
  test_device& operator=(const test_device&) = delete;
  repl::coordinator::DeviceState::ref state() const { return dev->state(); }
  ReplicationSet& set(dm::rset_id i = 0) const { return *dev->rsets().at(i); }
  rset_instance_ref instance(dm::rset_id i = 0) const { return set(i).get_instance(); }
};

// Lets a set whose device was shut down reach its end; returns whether it
// did. A held scripted resync ends only when released, never when its set
// drains: one a test left running (or one started again after the test's
// last release) keeps the set draining, and the set its instance and its
// device, for the rest of the process.
inline bool end_set(ReplicationSet& set) {
  for (int i = 0; i < 4; ++i) {
    LinkedRequest* r = set.resync_request();
    if (!r || r->type_tag() != sm::type_id::ResyncStandIn || !static_cast<ResyncStandIn*>(r)->scripted()) break;
    static_cast<ResyncStandIn*>(r)->release();
    sm::testing::drain();
  }
  return set.state() == sm::end;
}

// The table of a probe machine built on a request base: in every state any
// event runs M::on_event and moves to `run`. `names` are the four state names
// (invalid, start, end, run), `type` a test-only machine type id.
struct probe_table {
  static constexpr uint32_t run = sm::begin_user_states;
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((run + 1) * sm::num_events);
  const char* names[run + 1];
  uint16_t watch[run + 1] = {};
  sm::TransitionTable table;
  template <class M>
  probe_table(M*, const std::array<const char*, run + 1>& state_names, uint8_t type) {
    std::copy(state_names.begin(), state_names.end(), names);
    table.num_states_ = run;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.type_ = type;
    const sm::ActionFunc a = sm::action(&M::on_event);
    sm::build_cells(table, {{sm::start, sm::any_event, run, a}, {run, sm::any_event, run, a}});
  }
  probe_table(const probe_table&) = delete;  // the table points into itself
};

}  // namespace coordinator_testing
