// A second copy of the tq_sm probes, built as a loadable module for the test
// that loading a provider twice into one process ends it.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES

#include "trace/tq_sm_tp.h"
