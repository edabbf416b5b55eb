// The one unit that defines the tracepoints of the daemon's own providers and
// creates their probes. The library's constructors, generated here, register
// the probes and the tracepoints at program load and unregister them at
// exit; a refused registration prints the library's message and aborts.
//
// This object holds nothing that emit sites call directly, so a plain static
// library would let the linker drop it; trace/CMakeLists.txt links its
// library whole into every program instead. A provider added here needs its
// header below and nothing else.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE

#include "trace/log_wb_tp.h"
#include "trace/thread_tp.h"
#include "trace/tq_sm_tp.h"
#include "trace/tq_ts_tp.h"
