// The tracepoints of the providers that read the control plane's records
// (tq, tq_node). Their probes are in the probe library
// tq_trace_probes_control, which only the daemon takes in; without it the
// events are simply not offered, so nothing here refers to the probes.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE

#include "trace/tq_node_tp.h"
#include "trace/tq_tp.h"
