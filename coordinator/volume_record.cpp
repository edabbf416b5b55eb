/*
 * Screens volume records in three layers, each calling the one before it and passing its refusal
 * on unchanged. The innermost looks at one record alone, the next compares it with its
 * predecessor, and the outermost adds the volume id, size and node membership. The first fault
 * found ends the check with one log line and invalid_value, so a caller need not log again.
 * Nothing is modified or kept between calls.
 */
#include "coordinator/volume_record.h"

#include "runtime/dprintf.h"

namespace repl::coordinator {

namespace {

tq::Status refused(const cdb::block_state& b, const char* where, const char* what) {
  LOG_ERROR("%s: volume %lu refused: %s", where, static_cast<unsigned long>(b.dev_id), what);
  return tq::Status::invalid_value;
}

// Searches both node lists of every set, so a node counts as known whichever set or list held it.
bool names_node(const cdb::block_state& b, net::node_id n) {
  for (const cdb::repl_set& s : b.repl_sets)
    if (s.nodes.find(n) >= 0 || s.new_rset_nodes.find(n) >= 0) return true;
  return false;
}

}  // namespace

tq::Status check_volume_record(const cdb::block_state& b, const char* where) {
  const uint64_t stripe = b.aggregation_state.stripe_size_.to_ulong();
  const auto type = b.aggregation_state.type_;
  const char* what = nullptr;
  // The first fault in this chain is the one reported. Zero needs its own test because 0 % 262144
  // is 0 and would pass as a multiple; 393216 (384 KiB) leaves 131072 and is refused.
  if (stripe == 0 || stripe % stripe_size_multiple != 0)
    what = "stripe size is not a multiple of 256 KiB";
  else if (b.repl_sets.empty())
    what = "no replication set";
  else if (type != AggregationType::none && type != AggregationType::basic)
    what = "unknown aggregation type";
  else if (type == AggregationType::none && b.repl_sets.size() > 1)
    what = "several replication sets without aggregation";
  // Runs even after a fault above, but the test of what keeps the earlier message.
  for (const cdb::repl_set& s : b.repl_sets)
    if (!what && s.nodes.size() == 0) what = "a replication set without nodes";
  if (!what) return tq::Status::ok;
  LOG_ERROR("%s: volume %lu refused: %s (stripe size %lu, aggregation %u, %lu sets)", where,
            static_cast<unsigned long>(b.dev_id), what, static_cast<unsigned long>(stripe),
            static_cast<unsigned>(type), static_cast<unsigned long>(b.repl_sets.size()));
  return tq::Status::invalid_value;
}

tq::Status check_volume_change(const cdb::block_state& prev, const cdb::block_state& next, const char* where) {
  // Only next is validated; prev supplies nothing but its set count.
  if (tq::Status s = check_volume_record(next, where); !s.is_ok()) return s;
  if (prev.repl_sets.size() == next.repl_sets.size()) return tq::Status::ok;
  LOG_ERROR("%s: volume %lu refused: the number of replication sets changes from %lu to %lu", where,
            static_cast<unsigned long>(next.dev_id), static_cast<unsigned long>(prev.repl_sets.size()),
            static_cast<unsigned long>(next.repl_sets.size()));
  return tq::Status::invalid_value;
}

tq::Status check_volume_request(const cdb::block_state& b, const cdb::block_state* prev,
                                const node_in_cluster& in_cluster, const char* where) {
  if (b.dev_id == 0) return refused(b, where, "volume id 0");
  const uint64_t size = b.size.to_ulong();
  // The largest size accepted is 2^63 - 4096; the next whole block, 2^63, is refused.
  if (size == 0 || size % volume_block != 0 || size > max_volume_size) {
    LOG_ERROR("%s: volume %lu refused: size %lu is not a whole number of 4096-byte blocks between 4096 and %lu",
              where, static_cast<unsigned long>(b.dev_id), static_cast<unsigned long>(size),
              static_cast<unsigned long>(max_volume_size));
    return tq::Status::invalid_value;
  }
  // Either branch runs the record's own checks, so past this point every set has a node.
  if (tq::Status s = prev ? check_volume_change(*prev, b, where) : check_volume_record(b, where); !s.is_ok())
    return s;
  // An equal size passes, so a change may leave the size alone.
  if (prev && size < prev->size.to_ulong()) {
    LOG_ERROR("%s: volume %lu refused: size %lu is below its size %lu, and a volume never shrinks", where,
              static_cast<unsigned long>(b.dev_id), static_cast<unsigned long>(size),
              static_cast<unsigned long>(prev->size.to_ulong()));
    return tq::Status::invalid_value;
  }
  // An unmounted volume skips this test. Unlike the sets below, a mount node gets no exemption for
  // being in prev.
  if (b.mounted_on != net::invalid_node_id && !in_cluster(b.mounted_on)) {
    LOG_ERROR("%s: volume %lu refused: mounted on node %u, which is not in the cluster", where,
              static_cast<unsigned long>(b.dev_id), b.mounted_on.val_);
    return tq::Status::invalid_value;
  }
  // A node leaving the cluster may stay in a set until the control plane
  // moves the set off it: only nodes the record brings in are checked.
  for (const cdb::repl_set& s : b.repl_sets) {
    for (const dm::node_list* list : {&s.nodes, &s.new_rset_nodes}) {
      for (int i = 0; i < dm::node_list::max_nodes; ++i) {
        if (list->slot_empty(i)) continue;
        const net::node_id n = list->at(i);
        // With node 3 gone from the cluster and prev holding {1,2,3}, a record with {1,2,3} still
        // passes, while {1,2,4} is refused if 4 is outside too. Without prev, every node must be
        // in the cluster.
        if (in_cluster(n) || (prev && names_node(*prev, n))) continue;
        LOG_ERROR("%s: volume %lu refused: replication set %u names node %u, which is not in the cluster", where,
                  static_cast<unsigned long>(b.dev_id), static_cast<unsigned>(s.id), n.val_);
        return tq::Status::invalid_value;
      }
    }
  }
  return tq::Status::ok;
}

}  // namespace repl::coordinator
