// Probes of the providers that read the control plane's records (tq,
// tq_node), built into tq_trace_probes_control against tq_control and
// linked whole into the daemon.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES

#include "trace/tq_node_tp.h"
#include "trace/tq_tp.h"
