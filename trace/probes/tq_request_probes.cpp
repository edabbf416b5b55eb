// Probes of the requests' provider, built as a probe library of its own
// (tq_trace_probes_request, on the coordinator's library, whose requests its
// fields read) and taken in whole by the daemon and by the programs that
// read the requests' events.
#include "trace/tq_request_records.h"

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES

#include "trace/tq_request_tp.h"
