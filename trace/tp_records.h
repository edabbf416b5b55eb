// What the record-reading providers (tq, tq_node) record of the control
// plane's records where a field is a sequence of 32-bit numbers: node
// records as their states, node lists as their occupied slots in order, a
// set's pools as their ids.
//
// Used only by field expressions, which run in the probe when an event is
// recorded; each helper returns a pointer into a per-thread buffer that
// stays valid until the same helper runs again on that thread (an event's
// fields are all read before the next event starts).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "control/engine/cluster_state.h"
#include "trace/tp_values.h"

namespace tq::trace {

inline const uint32_t* node_states(const std::vector<node_config>& nodes) {
  thread_local std::vector<uint32_t> out;
  out.clear();
  for (const node_config& n : nodes) out.push_back(raw(n.state));
  return out.data();
}

inline const uint32_t* node_states(const node_config* nodes, size_t n) {
  thread_local std::vector<uint32_t> out;
  out.clear();
  for (size_t i = 0; i < n; ++i) out.push_back(raw(nodes[i].state));
  return out.data();
}

// One record's state; the state `not_present` when no record was given.
inline const uint32_t* node_state(const node_config* config) {
  thread_local uint32_t out;
  out = config ? raw(config->state) : raw(NodeState::not_present);
  return &out;
}

// `buffer` (0 to 2) keeps the lists of one set apart within one event.
inline const uint32_t* slots(const dm::node_list& list, int buffer) {
  thread_local std::array<std::array<uint32_t, dm::node_list::max_nodes>, 3> out;
  auto& o = out[static_cast<size_t>(buffer) % out.size()];
  size_t i = 0;
  for (net::node_id16 n : list) {
    if (i == o.size()) break;
    o[i++] = n.val_;
  }
  return o.data();
}

inline const uint32_t* pool_ids(const std::vector<dm::pool_id>& pools) {
  static_assert(sizeof(dm::pool_id) == sizeof(uint32_t));
  thread_local std::vector<uint32_t> out;
  out.clear();
  for (dm::pool_id p : pools) out.push_back(raw(p));
  return out.data();
}

}  // namespace tq::trace
