// Probes of the replication sets' provider, built as a probe library of its
// own (tq_trace_probes_device, on the coordinator's library, whose records
// its fields read) and taken in whole by the daemon and by the programs that
// read the sets' events.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES

#include "trace/tq_device_tp.h"
