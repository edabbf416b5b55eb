// Tracepoint definitions of the requests' provider, apart from its probes
// (which only some programs take in). Both sides of the data path emit its
// events (the coordinator's and the target's requests), so the definitions
// live once, in tq_trace_define_request, which both libraries link; without
// the probes the events are simply not offered.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE

#include "trace/tq_request_tp.h"
