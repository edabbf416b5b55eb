// Small value types of cluster membership shared by the messenger, the
// coordinator and the control-plane conversion: node states, software
// versions and the scalar ids of volumes, replication sets and clusters.
// Plain values, no behaviour beyond comparison; any thread may use them.
#pragma once

#include <cstdint>
#include <vector>

namespace cdb {
using version = uint64_t;  // cluster version of a state; grows with every change
using token = uint64_t;    // change token of a proposed volume state
}  // namespace cdb

namespace dm {

using dev_id = uint64_t;   // volume or snapshot id
using rset_id = uint32_t;  // index of a replication set in its volume

// A storage-pool id.
struct pool_id {
  uint32_t val_ = 0;

  constexpr pool_id() noexcept = default;
  constexpr pool_id(uint32_t v) noexcept : val_(v) {}  // NOLINT: ids are numbers

  friend constexpr bool operator==(pool_id, pool_id) = default;
  friend constexpr auto operator<=>(pool_id, pool_id) = default;
};
static_assert(sizeof(pool_id) == 4);

// Software version a node runs. Versions order by major, minor, revision and
// patch; `build` takes no part in comparisons of capability.
struct sw_version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t revision = 0;
  uint8_t patch = 0;
  uint32_t build = 0;

  // This daemon's own version: newer than every released one, so that a node
  // event without a node record never disables a capability.
  static constexpr sw_version current() noexcept { return {255, 255, 255, 0, 0}; }

  friend constexpr bool operator==(const sw_version&, const sw_version&) = default;
};

}  // namespace dm

// State of a node as the cluster database reports it.
enum class NodeState : uint32_t {
  not_present = 0,
  add = 1,
  up = 2,
  storage_down = 3,
  down = 4,
  remove = 5,
};

// The state of every node, indexed by node id.
using NodeStateList = std::vector<NodeState>;
