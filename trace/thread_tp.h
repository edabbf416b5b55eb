// Provider thread: four events named for the scheduling of worker threads
// (a pass of the worker loop, a worker going to sleep, a wake-up and the
// wake-up of one thread). They are registered and can be enabled; no code
// of the daemon fires them today, so a session never records them.
//
// Emit:  #include "trace/thread_tp.h"
//        tracepoint(thread, sleep, id);
// Any thread; a disabled event costs one load and one branch.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER thread

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/thread_tp.h"

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_THREAD_CLAIMED)
#define TQ_TRACE_THREAD_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(thread)
#endif

#if !defined(TQ_TRACE_THREAD_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_THREAD_TP_H

#include <stdint.h>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(thread, run,
  LTTNG_UST_TP_ARGS(uint64_t, pending, uint64_t, items_cpu, uint64_t, items_high, uint64_t, items_low, uint64_t, num_cpu, uint64_t, num_io, uint64_t, num_high, uint64_t, num_low),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, pending, pending)
    lttng_ust_field_integer(uint64_t, items_cpu, items_cpu)
    lttng_ust_field_integer(uint64_t, items_high, items_high)
    lttng_ust_field_integer(uint64_t, items_low, items_low)
    lttng_ust_field_integer(uint64_t, num_cpu, num_cpu)
    lttng_ust_field_integer(uint64_t, num_io, num_io)
    lttng_ust_field_integer(uint64_t, num_high, num_high)
    lttng_ust_field_integer(uint64_t, num_low, num_low)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(thread, run, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(thread, sleep,
  LTTNG_UST_TP_ARGS(uint64_t, id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, id, id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(thread, sleep, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(thread, wakeup,
  LTTNG_UST_TP_ARGS(uint64_t, items_low, uint64_t, items_high, uint64_t, items_cpu, uint64_t, active, uint64_t, num_wakeups),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, items_low, items_low)
    lttng_ust_field_integer(uint64_t, items_high, items_high)
    lttng_ust_field_integer(uint64_t, items_cpu, items_cpu)
    lttng_ust_field_integer(uint64_t, active, active)
    lttng_ust_field_integer(uint64_t, num_wakeups, num_wakeups)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(thread, wakeup, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(thread, wakeup_thread,
  LTTNG_UST_TP_ARGS(uint64_t, id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, id, id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(thread, wakeup_thread, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

#endif  // TQ_TRACE_THREAD_TP_H

#include <lttng/tracepoint-event.h>
