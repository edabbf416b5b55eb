// Definitions and probes of the two control-plane RPC providers, kept in a
// unit of their own apart from the daemon's other providers. Registration
// and linking as for tq_probes.cpp.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE

#include "trace/tq_grpc_client_tp.h"
#include "trace/tq_grpc_server_tp.h"
