// Provider tq_device: the replication sets of a volume on its coordinator
// (a set's creation with its resync token, the versions it applies, and the
// membership it publishes after recomputing its nodes or switching a
// replica add over).
//
// Emit:  #include "trace/tq_device_tp.h"
//        tracepoint(tq_device, rset, uintptr_t(this), i->version(), v);
// A set is named by its address (the same for its lifetime); an instance is
// passed whole and the fields read its volume, nodes and pools. Any thread;
// no lock of ours is taken; a full channel drops the record. The
// definitions live in the coordinator's library, the probes in
// tq_trace_probes_device (linked whole by the daemon).
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_device

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_device_tp.h"

#ifndef TQ_TRACE_TQ_DEVICE_TYPES
#define TQ_TRACE_TQ_DEVICE_TYPES
#include <cstdint>

#include "coordinator/rset.h"
#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "trace/tp_values.h"
using node_id = net::node_id;

namespace tq::trace {
// The volume and local node of an instance's set (none for an instance
// without a set, which no set publishes).
inline uint64_t rset_dev_id(const ReplicationSetInstance& i) { return i.parent() ? i.parent()->dev_id() : 0; }
inline int32_t rset_identity(const ReplicationSetInstance& i) {
  return i.parent() ? int32_t(raw(i.parent()->identity())) : -1;
}
// A pool-id list as the record's u32 elements.
inline const uint32_t* pool_words(const dm::pool_list& l) { return reinterpret_cast<const uint32_t*>(l.data()); }
static_assert(sizeof(dm::pool_id) == sizeof(uint32_t));
}  // namespace tq::trace
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_DEVICE_CLAIMED)
#define TQ_TRACE_TQ_DEVICE_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq_device)
#endif

#if !defined(TQ_TRACE_TQ_DEVICE_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_DEVICE_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(tq_device, rset_id,
  LTTNG_UST_TP_ARGS(uintptr_t, rset, dm::dev_id, gid, node_id, identity, cdb::token, token),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, rset, rset)
    lttng_ust_field_integer(uint64_t, gid, gid)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, token, token)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device, rset_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_device, rset,
  LTTNG_UST_TP_ARGS(uintptr_t, rset, cdb::version, version_old, cdb::version, version_new),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, rset, rset)
    lttng_ust_field_integer(uint64_t, version_old, version_old)
    lttng_ust_field_integer(uint64_t, version_new, version_new)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device, rset, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

// The published instance of a set; rset_update_nodes and rset_resync_switch
// are two declarations with these same arguments and fields.
#define TQ_TRACE_RSET_INSTANCE_FIELDS                                                                     \
  LTTNG_UST_TP_FIELDS(                                                                                    \
    lttng_ust_field_integer_hex(uint64_t, dev_id, tq::trace::rset_dev_id(rset))                          \
    lttng_ust_field_integer(int32_t, identity, tq::trace::rset_identity(rset))                           \
    lttng_ust_field_integer(int32_t, mounted_on, tq::trace::raw(rset.mounted_on()))                      \
    lttng_ust_field_integer(uint64_t, version, rset.version())                                           \
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(rset.curr_nodes()))                 \
    lttng_ust_field_integer_hex(uint64_t, next_nodes, tq::trace::raw(rset.next_nodes()))                 \
    lttng_ust_field_sequence(uint32_t, pool_ids, tq::trace::pool_words(rset.pool_ids()), uint32_t,       \
                             rset.pool_ids().size())                                                      \
    lttng_ust_field_sequence(uint32_t, new_pool_ids, tq::trace::pool_words(rset.new_rset_pool_ids()),    \
                             uint32_t, rset.new_rset_pool_ids().size())                                   \
    lttng_ust_field_integer(int32_t, need_resync, need_resync ? 1 : 0))

LTTNG_UST_TRACEPOINT_EVENT(tq_device, rset_update_nodes,
  LTTNG_UST_TP_ARGS(const ReplicationSetInstance &, rset, bool, need_resync),
  TQ_TRACE_RSET_INSTANCE_FIELDS)
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device, rset_update_nodes, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_device, rset_resync_switch,
  LTTNG_UST_TP_ARGS(const ReplicationSetInstance &, rset, bool, need_resync),
  TQ_TRACE_RSET_INSTANCE_FIELDS)
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device, rset_resync_switch, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

#undef TQ_TRACE_RSET_INSTANCE_FIELDS

#endif  // TQ_TRACE_TQ_DEVICE_TP_H

#include <lttng/tracepoint-event.h>
