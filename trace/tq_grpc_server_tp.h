// Provider tq_grpc_server: one event per traced method of the daemon's
// control-plane service, fired by the method's handler once per call, first
// thing, before the requested operation. `request_tag` is always the
// request's `tag`. BlockInit, BlockMinor, BlockBytesUsed, DeviceStatusGet,
// NodeStatGet, StorageLoadGet and ClusterStatsUpdate are registered but their
// handlers do not trace. Events sharing a shape are separate declarations.
//
// Emit:  #include "trace/tq_grpc_server_tp.h"
//        tracepoint(tq_grpc_server, NodeAdd, req->tag(), req->node_id());
// Any RPC thread; a disabled event costs one load and one branch.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// The provider name is a bare token, not a string, because the tracing library pastes it into the
// names of the symbols it generates. It has to match the first argument of every event and
// log-level declaration below, and the first argument of `tracepoint()` where an event is emitted.
// The definition sits outside the include guard, after an `#undef`, so it is set again on each
// inclusion: a unit that has already included another provider's header, say tq_device, would
// otherwise still carry that name when the last line of this header pulls in the probe generator.
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_grpc_server

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// The path by which <lttng/tracepoint-event.h>, included at the very end, finds this header again.
// In the unit that creates probes it includes this path several times with
// LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ defined, giving the event macros a different meaning on
// each pass, which is why the guard below lets the declarations through again and why each shape
// macro is undefined before it is defined. The quoted path must resolve through the include
// directories, so it has to change together with the file's location. Left at another provider's
// path, the passes would read that provider's events instead of these.
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_grpc_server_tp.h"

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_GRPC_SERVER_CLAIMED)
#define TQ_TRACE_TQ_GRPC_SERVER_CLAIMED
#include "trace/tp_claim.h"
// Expands to the counter `tq_trace_provider_claims_tq_grpc_server`, with C linkage, and a static
// object whose constructor increments it. The counter is constant-initialized to 0, so it is ready
// before any static constructor runs. The first claim finds 0 and passes; a second one on the same
// counter finds 1, prints the provider's name and aborts. The destructor takes the count back
// down. Write the name out here: the macro applies # and ## to its argument, so passing
// LTTNG_UST_TRACEPOINT_PROVIDER would paste that word unexpanded. The CLAIMED guard keeps a
// repeated inclusion in one unit from defining both objects twice.
TQ_TRACE_CLAIM_PROVIDER(tq_grpc_server)
#endif

#if !defined(TQ_TRACE_TQ_GRPC_SERVER_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_GRPC_SERVER_TP_H

#include <stddef.h>
#include <stdint.h>

#include <lttng/tracepoint.h>

// Shapes used by several methods; each use is its own declaration.
#undef TQ_GRPC_SERVER_TAG_EVENT
#define TQ_GRPC_SERVER_TAG_EVENT(name, level)                                   \
  LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, name,                              \
    LTTNG_UST_TP_ARGS(uint64_t, request_tag),                                   \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(uint64_t, request_tag, request_tag)))             \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, name, level)

#undef TQ_GRPC_SERVER_DEV_EVENT
#define TQ_GRPC_SERVER_DEV_EVENT(name, level)                                   \
  LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, name,                              \
    LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, dev_id),                 \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(uint64_t, request_tag, request_tag)               \
      lttng_ust_field_integer(uint64_t, dev_id, dev_id)))                       \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, name, level)

#undef TQ_GRPC_SERVER_NODE_EVENT
#define TQ_GRPC_SERVER_NODE_EVENT(name)                                         \
  LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, name,                              \
    LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint32_t, node),                   \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(uint64_t, request_tag, request_tag)               \
      lttng_ust_field_integer(uint32_t, node, node)))                           \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, name, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

#undef TQ_GRPC_SERVER_FLAG_EVENT
#define TQ_GRPC_SERVER_FLAG_EVENT(name, flag)                                   \
  LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, name,                              \
    LTTNG_UST_TP_ARGS(uint64_t, request_tag, bool, flag),                       \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(uint64_t, request_tag, request_tag)               \
      lttng_ust_field_integer(uint8_t, flag, flag)))                            \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, name, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, BlockInitCheck,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, version, uint64_t, identity, const char *, base_dir),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint64_t, identity, identity)
    lttng_ust_field_string(base_dir, base_dir)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, BlockInitCheck, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, BlockInit,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, version, uint64_t, identity, uint64_t, num_nodes, size_t, num_pool_ids, const uint32_t *, data_pool_ids),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint64_t, identity, identity)
    lttng_ust_field_integer(uint64_t, num_nodes, num_nodes)
    lttng_ust_field_sequence(uint32_t, data_pool_ids, data_pool_ids, uint64_t, num_pool_ids)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, BlockInit, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

TQ_GRPC_SERVER_TAG_EVENT(DefaultRuntimeConfig, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_TAG_EVENT(BlockConsistencyCheck, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_TAG_EVENT(BlockConsistencyCheckClear, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_TAG_EVENT(BlockCreate, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_TAG_EVENT(GetBlockActiveRequests, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_TAG_EVENT(DeviceScanStatus, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_TAG_EVENT(NodeStatGet, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)
TQ_GRPC_SERVER_TAG_EVENT(StorageLoadGet, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

TQ_GRPC_SERVER_DEV_EVENT(BlockStateChange, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_DEV_EVENT(BlockMinor, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
TQ_GRPC_SERVER_DEV_EVENT(BlockBytesUsed, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, BlockStateClone,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, global_id, uint64_t, op_id, const char *, mount_path),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, global_id, global_id)
    lttng_ust_field_integer(uint64_t, op_id, op_id)
    lttng_ust_field_string(mount_path, mount_path)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, BlockStateClone, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, BlockStateNotifyFailed,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, token),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, token, token)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, BlockStateNotifyFailed, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

TQ_GRPC_SERVER_FLAG_EVENT(BlockUninit, shutdown)
TQ_GRPC_SERVER_FLAG_EVENT(DeviceScanStart, resume)
TQ_GRPC_SERVER_FLAG_EVENT(DeviceScanStop, pause)

TQ_GRPC_SERVER_NODE_EVENT(NodeAdd)
TQ_GRPC_SERVER_NODE_EVENT(NodeUp)
TQ_GRPC_SERVER_NODE_EVENT(NodeStorageDown)
TQ_GRPC_SERVER_NODE_EVENT(NodeDown)
TQ_GRPC_SERVER_NODE_EVENT(NodeRemove)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, Ping,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint32_t, node_id, uint64_t, op_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint32_t, node_id, node_id)
    lttng_ust_field_integer(uint64_t, op_id, op_id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, Ping, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, MigrateCloudSnap,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, source, uint64_t, destination),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, source, source)
    lttng_ust_field_integer(uint64_t, destination, destination)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, MigrateCloudSnap, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, DeviceStatusGet,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, id, uint64_t, num_statuses),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, id, id)
    lttng_ust_field_integer(uint64_t, num_statuses, num_statuses)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, DeviceStatusGet, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_server, ClusterStatsUpdate,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, uint64_t, num_node_loads),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(uint64_t, num_node_loads, num_node_loads)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_grpc_server, ClusterStatsUpdate, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#endif  // TQ_TRACE_TQ_GRPC_SERVER_TP_H

#include <lttng/tracepoint-event.h>
