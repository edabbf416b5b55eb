// Per-node send barriers of one replicated write on one replication set: a
// write enters the send barrier of each node slot it sends to and leaves a
// slot when that node has answered, so that a flush of the set that waits on
// those barriers (wait_rset_send_barriers) proceeds only after every earlier
// write to the node was answered. Called by the write's own machine; the
// barriers synchronise themselves. Acquiring a held set is a broken
// invariant.
#pragma once

#include <array>

#include "coordinator/rset_instance.h"
#include "runtime/barrier.h"

// Send barriers of one write on one set: the slots it entered.
struct RSetSendBarriers {
  dm::node_subset acquired_mask;
  std::array<barrier_per_thread::acquired_instance, dm::max_repl_nodes> instances;
};

// Enters the send barrier of every slot of `nodes`, lowest first.
void acquire_rset_send_barriers(const ReplicationSetInstance& instance, RSetSendBarriers& sb, dm::node_subset nodes);
// Leaves one slot when held (status 0); nothing otherwise.
void leave_rset_send_barrier(const ReplicationSetInstance& instance, RSetSendBarriers& sb, int slot);
void leave_all_rset_send_barriers(const ReplicationSetInstance& instance, RSetSendBarriers& sb);
// The child enters every slot the parent holds, in the parent's generation.
void dup_rset_send_barriers(const ReplicationSetInstance& instance, const RSetSendBarriers& parent,
                            RSetSendBarriers& child);
