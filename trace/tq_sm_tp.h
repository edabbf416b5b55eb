// Provider tq_sm: the state-machine engine's one event, run_event_start,
// fired for each transition whose table cell carries the trace flag, after
// the cell is found and before the action runs.
//
// Emit:  #include "trace/tq_sm_tp.h"
//        tracepoint(tq_sm, run_event_start, id, type_tag, state, event, next);
// A disabled event costs one load and one branch and evaluates no argument.
// Any thread; no lock of ours is taken; a full channel drops the record.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_sm

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_sm_tp.h"

#ifndef TQ_TRACE_TQ_SM_TYPES
#define TQ_TRACE_TQ_SM_TYPES
#include <cstdint>

#include "runtime/sm_event.h"
#include "trace/tp_values.h"
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_SM_CLAIMED)
#define TQ_TRACE_TQ_SM_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq_sm)
#endif

#if !defined(TQ_TRACE_TQ_SM_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_SM_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(tq_sm, run_event_start,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, uint32_t, state, sm::Event, event, uint32_t, next_state),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(uint32_t, state, state)
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint32_t, next_state, next_state)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_sm, run_event_start, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

#endif  // TQ_TRACE_TQ_SM_TP_H

#include <lttng/tracepoint-event.h>
