/*
 * Keeps load counters per node and uses them to pick a node for an I/O. Reported pending bytes
 * come from peers' reports and from operations started and ended here; a separate charge is taken
 * when a node is selected or reserved and given back when its I/O finishes. The counters are
 * atomics changed without a lock.
 */
#include "control/engine/cluster_stats.h"

#include "runtime/tq_assert.h"

ClusterStats::ClusterStats(net::node_id self_id) : self_id_(self_id) {}

NodeLoad& ClusterStats::entry(net::node_id node) {
  TQ_ASSERT(node.val_ < node_load_.size());
  return node_load_[node.val_];
}

const NodeLoad& ClusterStats::load(net::node_id node) const {
  TQ_ASSERT(node.val_ < node_load_.size());
  return node_load_[node.val_];
}

// Entry i of `loads` belongs to node i. The own entry is skipped so that a report does not
// overwrite the local count, which fill_node_stats hands out.
void ClusterStats::update_stats(const node_load* loads, uint32_t n) {
  TQ_ASSERT(n < node_load_.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (i == self_id_.val_) continue;
    node_load_[i].reported_load_ = loads[i];
  }
}

void ClusterStats::fill_node_stats(storage_load* out) const {
  out->pending_io_.store(load(self_id_).reported_load_.st_.pending_io_.load());
}

void ClusterStats::op_started(net::node_id node, uint64_t size) {
  // The 32-bit counter wraps on overflow, as the wire field is 32 bits.
  entry(node).reported_load_.st_.pending_io_.fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
}

// A plain subtraction could wrap below zero, so the new value is computed first and then swapped
// in. With 4096 pending, ending 8192 leaves 0. A failed swap reloads `cur`, and the loop computes
// again.
void ClusterStats::op_ended(net::node_id node, uint64_t size) {
  auto& c = entry(node).reported_load_.st_.pending_io_;
  uint32_t cur = c.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    // Compared on 64 bits: a size past the counter (or past 32 bits) ends at 0.
    next = size > cur ? 0 : static_cast<uint32_t>(cur - size);
  } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void ClusterStats::charge(NodeLoad& nl, uint64_t size) {
  nl.num_pending_.fetch_add(1, std::memory_order_relaxed);
  nl.new_load_.fetch_add(size, std::memory_order_relaxed);
}

// The strict comparison keeps the earlier node on a tie: loads 30, 10, 10 pick the second. The
// chosen node is charged, so the caller owes one finished_node_io with the same size.
net::node_id ClusterStats::select_node_for_io(const dm::node_list& nodes, uint64_t size) {
  TQ_ASSERT(!nodes.empty());
  auto it = nodes.begin();
  net::node_id best(*it);
  uint64_t best_load = entry(best).current_load();
  for (++it; it != nodes.end(); ++it) {
    net::node_id cand(*it);
    uint64_t l = entry(cand).current_load();
    if (l < best_load) {
      best = cand;
      best_load = l;
    }
  }
  charge(entry(best), size);
  return best;
}

// The full size is charged to each listed node, not divided among them, so each needs its own
// finished_node_io.
void ClusterStats::reserve_nodes_for_io(const dm::node_list& nodes, uint64_t size) {
  for (net::node_id16 n : nodes) charge(entry(net::node_id(n)), size);
}

// The checks come before the subtractions because an unsigned counter taken below zero would wrap
// to a huge load.
void ClusterStats::finished_node_io(net::node_id node, uint64_t size) {
  NodeLoad& nl = entry(node);
  TQ_ASSERT(nl.num_pending_.load(std::memory_order_relaxed) > 0);
  TQ_ASSERT(nl.new_load_.load(std::memory_order_relaxed) >= size);
  nl.num_pending_.fetch_sub(1, std::memory_order_relaxed);
  nl.new_load_.fetch_sub(size, std::memory_order_relaxed);
}
