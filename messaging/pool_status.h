// Pool status lists: the state of every pool of every node, kept by the
// coordinator as one immutable list sorted by node id and replaced as a whole
// (pool_state_ref). The operations only read their input and build a new
// list, so a published list is read by any thread without a lock. Looking up
// a node or pool that is not there with pool_state is a broken invariant;
// find_pool_state answers null instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"

enum class PoolState : uint32_t { not_present = 0, up = 1, down = 2, full = 3 };
enum class Cos : uint32_t { none = 0, low = 1, high = 2 };

struct pool_status {
  dm::pool_id id_;
  PoolState state_ = PoolState::not_present;
  bool down_for_long_ = false;  // set by the coordinator's down-for-long check
  Cos cos_ = Cos::none;

  friend bool operator<(const pool_status& a, const pool_status& b) noexcept { return a.id_ < b.id_; }
  friend bool operator==(const pool_status&, const pool_status&) = default;
};

using pool_state_list = std::vector<pool_status>;  // in the control plane's order

struct node_pool_status {
  net::node_id node_;
  pool_state_list pools_;

  node_pool_status() = default;
  explicit node_pool_status(net::node_id node) : node_(node) {}
  node_pool_status(net::node_id node, const pool_state_list& pools) : node_(node), pools_(pools) {}

  friend bool operator<(const node_pool_status& a, const node_pool_status& b) noexcept {
    return a.node_ < b.node_;
  }
  friend bool operator==(const node_pool_status&, const node_pool_status&) = default;
};

// Sorted by node id ascending, at most one entry per node.
using node_pool_status_list = std::vector<node_pool_status>;
using pool_state_ref = std::shared_ptr<const node_pool_status_list>;

// A new list with the node's pools set (appended and sorted when new).
pool_state_ref update_pool_status(const node_pool_status_list& list, net::node_id node,
                                  const pool_state_list& pools);
// A new list without the node (an unchanged copy when it has no entry).
pool_state_ref remove_pool_status(const node_pool_status_list& list, net::node_id node);
// A copy of the node's pools; empty when the node has no entry.
pool_state_list node_pools(const node_pool_status_list& list, net::node_id node);
// The pool's record; the node and the pool must be present.
pool_status pool_state(const node_pool_status_list& list, net::node_id node, dm::pool_id pool);
// The pool's record, or null when the node or the pool is unknown.
const pool_status* find_pool_state(const node_pool_status_list& list, net::node_id node, dm::pool_id pool);
