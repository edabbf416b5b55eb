// Tracepoint definitions of the replication sets' provider, apart from its
// probes (which only some programs take in): emit sites in this library pull
// this unit in; without the probes the events are simply not offered.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE

#include "trace/tq_device_tp.h"
