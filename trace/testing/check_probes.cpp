// Probes of the test-only provider, built as a probe library of its own
// (tq_trace_probe_library) and taken in whole by the probe test program.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES

#include "trace/testing/check_tp.h"
