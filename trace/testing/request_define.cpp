// Tracepoint definitions of the requests' provider for the trace tests' own
// programs, which hold the daemon's providers without the coordinator (whose
// library defines them in the daemon).
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE

#include "trace/tq_request_tp.h"
