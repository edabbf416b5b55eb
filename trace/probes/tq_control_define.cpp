// Tracepoint definitions of the providers that read the engine's cluster
// records (tq, tq_node), apart from their probes (tq_trace_probes_control,
// which only the daemon takes in). The block API emits them, and so does
// the snapshot request of the repair library beneath it, so the
// definitions live once, in tq_trace_define_control, which both libraries
// link; without the probes the events are simply not offered.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE

#include "trace/tq_node_tp.h"
#include "trace/tq_tp.h"
