// Cluster-wide capabilities: features that change what nodes say to each
// other are used only when every tracked node's software supports them.
//
// A tracker has no lock: its holder (each datastore) changes it during the
// node-event fan-out on the RPC thread and orders reads of enabled() itself.
// The table of minimum versions is built once and only read afterwards.
#pragma once

#include <unordered_map>
#include <vector>

#include "control/engine/cluster_state.h"
#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/flagset.h"

namespace cdb {

enum class Capability : unsigned {
  sparse_block_notify = 0,   // from 1.3.6.0
  write_proxy = 1,           // from 2.1.0.0
  request_cancellation = 2,  // from 3.0.0.0
  resume_repl_add = 3,       // from 2.0.0.0
};

using Capabilities = flagset<Capability, unsigned int>;

// Every capability: the value an empty cluster enables.
inline constexpr Capabilities all_capabilities{0xFu};

// The capabilities a node running `v` supports (build takes no part).
Capabilities supported_capabilities(const dm::sw_version& v);

class CapabilityTracker {
 public:
  // `nodes` is indexed by node id; only nodes that are up are tracked.
  explicit CapabilityTracker(const std::vector<node_config>& nodes);

  // A node that goes down or is not present keeps its entry (its version
  // still counts until it is removed); remove erases it; add, up and
  // storage_down set it from `version`.
  void node_state_change(net::node_id node, const dm::sw_version& version, NodeState state);

  Capabilities enabled() const noexcept { return enabled_; }
  void recalc_enabled();

 private:
  std::unordered_map<net::node_id, Capabilities> support_map_;
  Capabilities enabled_ = all_capabilities;
};

}  // namespace cdb
