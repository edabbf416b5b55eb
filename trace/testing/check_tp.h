// Provider tq_trace_check: exists only in the probe test program. Its one
// event carries the value conversions that the daemon's providers rely on
// (a field narrower than its source, a signed length widened, an unsigned id
// widened, a bool), so that the conversion rules are checked in real records
// before every provider that needs them exists.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_trace_check

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/testing/check_tp.h"

#ifndef TQ_TRACE_CHECK_TYPES
#define TQ_TRACE_CHECK_TYPES
#include <cstdint>

#include "messaging/cluster_types.h"
#include "runtime/io_types.h"
#include "trace/tp_values.h"
#endif

#if !defined(TQ_TRACE_CHECK_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_CHECK_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(tq_trace_check, convert,
  LTTNG_UST_TP_ARGS(uint64_t, gid, io::len, size, int64_t, delta, io::len32, len32, dm::pool_id, pool, bool, flag),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, gid, gid)
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint8_t, low, delta)
    lttng_ust_field_integer(int64_t, len32, tq::trace::raw(len32))
    lttng_ust_field_integer(uint64_t, pool, tq::trace::raw(pool))
    lttng_ust_field_integer(uint8_t, flag, flag)))

#endif  // TQ_TRACE_CHECK_TP_H

#include <lttng/tracepoint-event.h>
