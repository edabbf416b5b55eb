/*
 * Builds the replication-set and volume records and answers which nodes a volume involves. Within
 * a set, the node list, the marks of current replicas and the pool ids are tied together by slot
 * position, so moving a node affects the other two. Removing a node carries the marks along but
 * not the pools, and the pool lookup allows for that state. The queries walk the sets in order and
 * stop at the first match.
 */
#include "control/engine/cluster_state.h"

#include <algorithm>
#include <utility>

namespace cdb {

repl_set::repl_set(dm::rset_id id_, const dm::node_list& nodes_, const dm::node_list& current,
                   const dm::node_list& new_nodes, const dm::node_list& removed,
                   std::vector<dm::pool_id> pools, std::vector<dm::pool_id> new_pools,
                   const dm::node_list& sources)
    : id(id_),
      nodes(nodes_),
      pool_ids(std::move(pools)),
      curr_nodes(nodes_, current),
      new_rset_nodes(new_nodes),
      new_rset_pool_ids(std::move(new_pools)),
      new_rset_source_nodes(sources),
      remove_nodes(removed) {
  // The checks read the members because the `pools` and `new_pools` parameters have been moved
  // from by this point.
  TQ_ASSERT(new_rset_pool_ids.size() == new_rset_nodes.size());
  TQ_ASSERT(nodes.size() == pool_ids.size());
}

void repl_set::remove_node(net::node_id node) {
  int pos = nodes.find(node);
  if (pos < 0) return;
  // Both layouts are needed at the end, since the marks are translated from old slots to new ones.
  // With nodes {1, 2, 3} and 2 and 3 current, removing 1 turns marks 1 and 2 into 0 and 1.
  dm::node_list old = nodes;
  dm::node_list packed;
  for (int i = 0; i < dm::node_list::max_nodes; ++i)
    if (i != pos && !old.slot_empty(i)) packed.push_back(old.at(i));
  nodes = packed;
  curr_nodes.rebase(old, nodes);
}

// `sets` must point to at least `num_sets` records, which are copied, so the caller's array may go
// away afterwards.
block_state::block_state(dm::dev_id dev_id_, cdb::version version_, ReplicationType replication_type_,
                         AggregationType aggregation, io::off size_, bool abort_on_failure_, bool readonly_,
                         net::node_id mounted_on_, bool no_device_, uint32_t num_sets, const repl_set* sets,
                         bool log_data_, bool async_io_, Cos cos_, FlushMode flush_mode_,
                         int32_t early_ack_threshold_, int32_t queue_depth_, uint64_t create_time_,
                         dm::dev_id parent_id_, Xattr xattr_)
    : version(version_),
      dev_id(dev_id_),
      replication_type(replication_type_),
      aggregation_state{io::len(default_stripe_size), aggregation},
      size(size_),
      mounted_on(mounted_on_),
      repl_sets(sets, sets + num_sets),
      no_device(no_device_),
      abort_on_failure(abort_on_failure_),
      readonly(readonly_),
      log_data(log_data_),
      async_io(async_io_),
      cos(cos_),
      flush_mode(flush_mode_),
      early_ack_threshold(early_ack_threshold_),
      queue_depth(queue_depth_),
      create_time(create_time_),
      parent_id(parent_id_),
      xattr(xattr_) {}

bool block_state::has_node(net::node_id node) const noexcept {
  return std::any_of(repl_sets.begin(), repl_sets.end(),
                     [&](const repl_set& rs) { return rs.nodes.find(node) >= 0; });
}

bool block_state::adding_node(net::node_id node) const noexcept {
  return std::any_of(repl_sets.begin(), repl_sets.end(),
                     [&](const repl_set& rs) { return rs.new_rset_nodes.find(node) >= 0; });
}

dm::pool_id block_state::get_pool_id(net::node_id node) const noexcept {
  for (const repl_set& rs : repl_sets) {
    int pos = rs.nodes.find(node);
    if (pos < 0) continue;
    // pool_ids follows slot positions; a set whose list has holes (after
    // remove_node, before the caller reset the pools) has no entry there.
    if (static_cast<size_t>(pos) < rs.pool_ids.size()) return rs.pool_ids[pos];
    // The search ends at the first set that holds the node even when its pool is missing, so the
    // pool of a later set is not returned in its place.
    return dm::invalid_pool_id;
  }
  return dm::invalid_pool_id;
}

}  // namespace cdb
