/*
 * Turns node reports into a map of when each node and pool pair was first seen not up, and turns
 * entries that grow too old into a flag in the pool list. update() adds and drops map entries as
 * reports arrive; check() moves the expired ones from the map to the flag.
 */
#include "coordinator/pool_down_tracker.h"

#include <algorithm>

#include "runtime/dprintf.h"

namespace repl::coordinator {

std::chrono::steady_clock::duration node_down_timeout(const runtime_config& conf) {
  const auto half = conf.sm_abort_timeout / 2;
  // With 30 s and 20 s the half is 15 s and wins; with 60 s and 20 s the half is 30 s, so 20 s
  // stays.
  if (conf.sm_abort_timeout.count() > 0 && half < conf.pool_down_timeout) return half;
  return conf.pool_down_timeout;
}

pool_state_ref PoolDownTracker::update(const pool_state_ref& list, net::node_id node, NodeState node_state,
                                       const pool_state_list& pools) {
  if (node_state == NodeState::remove) {
    std::erase_if(pools_down_, [node](const auto& p) { return p.first.first == node; });
    return remove_pool_status(*list, node);
  }
  const pool_state_list previous = node_pools(*list, node);
  // A report without pools stands for the pools already known, so a bare down event starts the
  // clock for each of them.
  pool_state_list next = pools.empty() ? previous : pools;
  if (next.empty()) return list;
  const clock::time_point now = now_();
  const bool node_down = node_state == NodeState::down;
  for (pool_status& p : next) {
    const key k{node, p.id_};
    const bool down = node_down || p.state_ != PoolState::up;
    // A tracked pair keeps its first time, so repeated down reports do not restart the clock.
    if (auto it = pools_down_.find(k); it != pools_down_.end()) {
      if (!down) pools_down_.erase(it);
      continue;
    }
    if (!down) continue;
    // A pool already down for long keeps its flag and is not tracked again.
    auto prev = std::find_if(previous.begin(), previous.end(), [&](const pool_status& q) { return q.id_ == p.id_; });
    if (prev != previous.end()) p.down_for_long_ = prev->down_for_long_;
    if (!p.down_for_long_) pools_down_.emplace(k, now);
  }
  return update_pool_status(*list, node, next);
}

PoolDownTracker::expired PoolDownTracker::check(const pool_state_ref& list) {
  const clock::time_point now = now_();
  std::map<net::node_id, std::vector<dm::pool_id>> by_node;
  for (auto it = pools_down_.begin(); it != pools_down_.end();) {
    if (now - it->second > timeout_) {
      LOG_ERROR("Node %u and pool %u down for too long", unsigned(it->first.first.val_), unsigned(it->first.second.val_));
      by_node[it->first.first].push_back(it->first.second);
      // Erasing the pair means a later check does not log or name it again.
      it = pools_down_.erase(it);
    } else {
      ++it;
    }
  }
  expired out{list, {}};
  for (auto& [node, ids] : by_node) {
    std::sort(ids.begin(), ids.end());
    // Reading from out.list, not the caller's list, keeps the flags set for earlier nodes.
    pool_state_list pools = node_pools(*out.list, node);
    for (pool_status& p : pools)
      if (std::binary_search(ids.begin(), ids.end(), p.id_)) p.down_for_long_ = true;
    // A node whose entry went meanwhile (removed) has nothing to flag.
    if (!pools.empty()) out.list = update_pool_status(*out.list, node, pools);
    out.nodes.push_back(node);
  }
  return out;
}

}  // namespace repl::coordinator
