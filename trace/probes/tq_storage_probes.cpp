// Definitions and probes of the timestamp-store and write-log writeback
// providers (tq_ts, log_wb). Their fields read the messaging layer's value
// types, so they form a probe library of their own on the messaging floor,
// tq_trace_probes_storage, which a program that emits or reads these events
// links whole (the daemon does). Registration as for tq_probes.cpp.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE

#include "trace/log_wb_tp.h"
#include "trace/tq_device_store_tp.h"
#include "trace/tq_ts_tp.h"
