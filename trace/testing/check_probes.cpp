// Probes of the test-only provider, in the probe test program alone.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE

#include "trace/testing/check_tp.h"
