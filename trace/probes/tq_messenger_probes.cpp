// Probes of the messenger's provider, built as a probe library of its own
// (tq_trace_probes_messenger) and taken in whole by the daemon and by the
// programs that read the messenger's events.
#include "messaging/messenger/messenger.h"
#include "messaging/rpc.h"
#include "runtime/sm.h"

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES

#include "trace/tq_messenger_tp.h"
