/*
 * Builds changed copies of a node status list and looks up pool records in one. The updating
 * functions copy the whole list, edit the copy and return it as a shared pointer to const. They
 * and node_pools scan linearly, while the two single-pool lookups search the nodes by bisection
 * and so depend on the ascending node order.
 */
#include "messaging/pool_status.h"

#include <algorithm>

#include "runtime/tq_assert.h"

pool_state_ref update_pool_status(const node_pool_status_list& list, net::node_id node,
                                  const pool_state_list& pools) {
  auto copy = std::make_shared<node_pool_status_list>(list);
  auto it = std::find_if(copy->begin(), copy->end(), [&](const node_pool_status& e) { return e.node_ == node; });
  if (it != copy->end()) {
    it->pools_ = pools;
  } else {
    copy->emplace_back(node, pools);
    // Only an appended node can break the order; replacing pools_ leaves the keys alone. 3, 9, 7
    // becomes 3, 7, 9.
    std::stable_sort(copy->begin(), copy->end());
  }
  return copy;
}

pool_state_ref remove_pool_status(const node_pool_status_list& list, net::node_id node) {
  auto copy = std::make_shared<node_pool_status_list>(list);
  auto it = std::find_if(copy->begin(), copy->end(), [&](const node_pool_status& e) { return e.node_ == node; });
  if (it != copy->end())
    copy->erase(std::remove_if(it, copy->end(), [&](const node_pool_status& e) { return e.node_ == node; }),
                copy->end());
  return copy;
}

pool_state_list node_pools(const node_pool_status_list& list, net::node_id node) {
  for (const auto& e : list)
    if (e.node_ == node) return e.pools_;
  return {};
}

const pool_status* find_pool_state(const node_pool_status_list& list, net::node_id node, dm::pool_id pool) {
  // Finds the first entry not below node, which may be a greater one: searching 7 in 3, 9 lands on
  // 9. Hence the second comparison.
  auto itr = std::lower_bound(list.begin(), list.end(), node,
                              [](const node_pool_status& e, net::node_id n) { return e.node_ < n; });
  if (itr == list.end() || itr->node_ != node) return nullptr;
  auto pool_itr = std::find_if(itr->pools_.begin(), itr->pools_.end(),
                               [&](const pool_status& p) { return p.id_ == pool; });
  if (pool_itr == itr->pools_.end()) return nullptr;
  // Points into the caller's list, so it is valid only while that list lives unchanged.
  return &*pool_itr;
}

pool_status pool_state(const node_pool_status_list& pool_states, net::node_id n, dm::pool_id pool) {
  auto itr = std::lower_bound(pool_states.begin(), pool_states.end(), n,
                              [](const node_pool_status& e, net::node_id x) { return e.node_ < x; });
  TQ_ASSERT(itr != pool_states.end() && itr->node_ == n);
  auto pool_itr = std::find_if(itr->pools_.begin(), itr->pools_.end(),
                               [&](const pool_status& p) { return p.id_ == pool; });
  TQ_ASSERT(pool_itr != itr->pools_.end());
  return *pool_itr;
}
