// Provider tq_node: the control plane's node events as the block API
// receives them, on entry, before the engine parts are told: node_add,
// node_up (with the node record: its state, as a one-number sequence),
// node_storage_down, node_down, node_remove, and pool_status once per pool
// of the record of an add, up or storage-down event.
//
// The fields read the control plane's records: the probes live in
// tq_trace_probes_control, the tracepoints are defined in tq_control (see
// trace/tq_tp.h).
//
// Emit:  #include "trace/tq_node_tp.h"
//        tracepoint(tq_node, node_up, version, node, config);
// Any RPC thread; a disabled event evaluates no argument.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_node

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_node_tp.h"

#ifndef TQ_TRACE_TQ_NODE_TYPES
#define TQ_TRACE_TQ_NODE_TYPES
#include <cstdint>

#include "control/engine/cluster_state.h"
#include "trace/tp_records.h"
using node_id = net::node_id;
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_NODE_CLAIMED)
#define TQ_TRACE_TQ_NODE_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq_node)
#endif

#if !defined(TQ_TRACE_TQ_NODE_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_NODE_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq_node, record_class,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity, const struct node_config *, nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_sequence(uint32_t, nodes, tq::trace::node_state(nodes), uint64_t, 1)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_node, record_class, tq_node, node_add,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity, const struct node_config *, nodes))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_node, node_add, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_node, record_class, tq_node, node_up,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity, const struct node_config *, nodes))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_node, node_up, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_node, node_storage_down,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_node, node_storage_down, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq_node, bare_class,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_node, bare_class, tq_node, node_down,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_node, node_down, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_node, bare_class, tq_node, node_remove,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_node, node_remove, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_node, pool_status,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity, const struct pool_status *, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint32_t, pool_id, tq::trace::raw(status->id_))
    lttng_ust_field_integer(int32_t, state, tq::trace::raw(status->state_))))

#endif  // TQ_TRACE_TQ_NODE_TP_H

#include <lttng/tracepoint-event.h>
