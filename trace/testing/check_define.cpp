// Tracepoint definitions of the test-only provider, apart from its probes:
// the layout a provider whose probes read a later subsystem's records uses.
// The emitting library holds this unit (its emit sites pull it in); the
// probes come from a probe library that only some programs take in, hence no
// link-time reference from the tracepoints to the probes.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE

#include "trace/testing/check_tp.h"
