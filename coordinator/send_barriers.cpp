/*
 * Tracks in a bit mask which node slots' send barriers a write has entered, so that an entry is
 * given back once, whether slots are left singly or together. A duplicate gets its own entries and
 * mask and is left separately.
 */
#include "coordinator/send_barriers.h"

#include "coordinator/rset.h"

void acquire_rset_send_barriers(const ReplicationSetInstance& instance, RSetSendBarriers& sb, dm::node_subset nodes) {
  // Overwriting a mask that still has bits set would lose entries that must be left.
  TQ_ASSERT(sb.acquired_mask.none());
  sb.acquired_mask = nodes;
  ReplicationSet& set = *instance.parent();
  for (auto it = nodes.index_begin(); it != nodes.index_end(); ++it)
    sb.instances[*it] = set.send_barriers[*it].enter();
}

void leave_rset_send_barrier(const ReplicationSetInstance& instance, RSetSendBarriers& sb, int slot) {
  if (!sb.acquired_mask[slot]) return;
  instance.parent()->send_barriers[slot].leave(sb.instances[slot], tq::Status());
  sb.acquired_mask.remove(slot);
}

void leave_all_rset_send_barriers(const ReplicationSetInstance& instance, RSetSendBarriers& sb) {
  // Works on a copy, because leaving a slot clears its bit in the mask being walked.
  const dm::node_subset held = sb.acquired_mask;
  for (auto it = held.index_begin(); it != held.index_end(); ++it) leave_rset_send_barrier(instance, sb, *it);
  sb.acquired_mask.reset();
}

void dup_rset_send_barriers(const ReplicationSetInstance& instance, const RSetSendBarriers& parent,
                            RSetSendBarriers& child) {
  ReplicationSet& set = *instance.parent();
  const dm::node_subset held = parent.acquired_mask;
  for (auto it = held.index_begin(); it != held.index_end(); ++it) {
    // The child joins the generation the parent entered.
    set.send_barriers[*it].enter(parent.instances[*it]);
    barrier_per_thread::instance* joined = parent.instances[*it].get();
    child.instances[*it] = barrier_per_thread::acquired_instance(joined);
  }
  // Without the mask, leaving the child would skip its slots and its entries would stay open.
  child.acquired_mask = parent.acquired_mask;
}
