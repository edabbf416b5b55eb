/*
 * Turns software versions into feature flags and keeps the flags that the tracked nodes have in
 * common. One node's flags come from comparing its version with a table of minimums; the tracker
 * stores them by node id and intersects the stored sets again after a change to the map. Reading
 * the result is then a plain member read, and the cost falls on the node event.
 */
#include "control/engine/capabilities.h"

#include <map>
#include <tuple>

namespace cdb {
namespace {

const std::map<Capability, dm::sw_version>& minimum_versions() {
  static const std::map<Capability, dm::sw_version> table = {
      {Capability::sparse_block_notify, {1, 3, 6, 0, 0}},
      {Capability::write_proxy, {2, 1, 0, 0, 0}},
      {Capability::request_cancellation, {3, 0, 0, 0, 0}},
      {Capability::resume_repl_add, {2, 0, 0, 0, 0}},
  };
  return table;
}

// Touch the table at load time so that it is never built concurrently.
[[maybe_unused]] const auto& k_table_built = minimum_versions();

bool at_least(const dm::sw_version& v, const dm::sw_version& min) {
  return std::tie(v.major, v.minor, v.revision, v.patch) >= std::tie(min.major, min.minor, min.revision, min.patch);
}

}  // namespace

Capabilities supported_capabilities(const dm::sw_version& v) {
  Capabilities c;
  for (const auto& [cap, min] : minimum_versions())
    if (at_least(v, min)) c.set(cap);
  return c;
}

CapabilityTracker::CapabilityTracker(const std::vector<node_config>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].state == NodeState::up)
      support_map_[net::node_id(static_cast<uint32_t>(i))] = supported_capabilities(nodes[i].sw_ver);
  recalc_enabled();
}

void CapabilityTracker::node_state_change(net::node_id node, const dm::sw_version& version, NodeState state) {
  switch (state) {
    case NodeState::not_present:
    case NodeState::down:
      return;
    case NodeState::remove:
      support_map_.erase(node);
      break;
    case NodeState::add:
    case NodeState::up:
    case NodeState::storage_down:
      support_map_[node] = supported_capabilities(version);
      break;
    default:
      // Node states come from the converted control-plane message, which
      // maps every unknown value to not_present; nothing else reaches here.
      return;
  }
  recalc_enabled();
}

// Starts again from the full mask because a removed or upgraded node can give bits back, which
// intersecting with the old result could not do.
void CapabilityTracker::recalc_enabled() {
  Capabilities e = all_capabilities;
  for (const auto& [node, caps] : support_map_) e &= caps;
  enabled_ = e;
}

}  // namespace cdb
