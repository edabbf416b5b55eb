// The one unit that defines the tracepoints of the runtime's own providers
// and creates their probes. The library's constructors, generated here,
// register the probes and the tracepoints at program load and unregister
// them at exit; a refused registration prints the library's message and
// aborts.
//
// This object holds nothing that emit sites call directly, so a plain static
// library would let the linker drop it; trace/CMakeLists.txt links its
// library whole into every program instead. Only providers that read the
// runtime's types (or none) belong here: the library is on the runtime's
// floor.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE

#include "trace/thread_tp.h"
#include "trace/tq_sm_tp.h"
