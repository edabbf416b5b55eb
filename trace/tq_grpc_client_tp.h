// Provider tq_grpc_client: the callback client's calls to the control plane.
// `request_tag` is the client's call counter value taken for the call;
// `rpc_op` its operation code. No event declares a log level.
//
// Emit:  #include "trace/tq_grpc_client_tp.h"
//        tracepoint(tq_grpc_client, raise_alert, type, tag);
// `AlertType` is the schema's `common::AlertType`, declared here opaquely and
// named without its namespace as the event signatures spell it; its fixed
// underlying type (int) is the one protoc gives every enum. Any thread; a
// disabled event costs one load and one branch.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_grpc_client

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_grpc_client_tp.h"

#ifndef TQ_TRACE_TQ_GRPC_CLIENT_TYPES
#define TQ_TRACE_TQ_GRPC_CLIENT_TYPES
#include <cstdint>

#include "trace/tp_values.h"

namespace common {
enum AlertType : int;
}  // namespace common
using AlertType = common::AlertType;
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_GRPC_CLIENT_CLAIMED)
#define TQ_TRACE_TQ_GRPC_CLIENT_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq_grpc_client)
#endif

#if !defined(TQ_TRACE_TQ_GRPC_CLIENT_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_GRPC_CLIENT_TP_H

#include <lttng/tracepoint.h>

#undef TQ_GRPC_CLIENT_ALERT_EVENT
#define TQ_GRPC_CLIENT_ALERT_EVENT(name)                                        \
  LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, name,                              \
    LTTNG_UST_TP_ARGS(AlertType, alert_type, uint64_t, request_tag),            \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(int32_t, alert_type, tq::trace::raw(alert_type))  \
      lttng_ust_field_integer(uint64_t, request_tag, request_tag)))

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, block_ready,
  LTTNG_UST_TP_ARGS(int, rpc_op, uint64_t, request_tag),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, rpc_op, rpc_op)
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)))

TQ_GRPC_CLIENT_ALERT_EVENT(clear_alert)
TQ_GRPC_CLIENT_ALERT_EVENT(raise_alert)

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, node_down_notify,
  LTTNG_UST_TP_ARGS(int32_t, node_id, uint64_t, request_tag),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, node_id, node_id)
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)))

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, block_state_notify,
  LTTNG_UST_TP_ARGS(uint64_t, token, uint64_t, dev_id, uint64_t, request_tag),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, token, token)
    lttng_ust_field_integer(uint64_t, dev_id, dev_id)
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)))

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, block_state_op_complete,
  LTTNG_UST_TP_ARGS(uint64_t, op_id, int, status, uint64_t, request_tag),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, op_id, op_id)
    lttng_ust_field_integer(int32_t, status, status)
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)))

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, signal_events_handler,
  LTTNG_UST_TP_ARGS(uint64_t, request_tag, int, rpc_op, const char *, rpc_op_str),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, request_tag, request_tag)
    lttng_ust_field_integer(int32_t, rpc_op, rpc_op)
    lttng_ust_field_string(rpc_op_str, rpc_op_str)))

LTTNG_UST_TRACEPOINT_EVENT(tq_grpc_client, grpc_events_handler,
  LTTNG_UST_TP_ARGS(uint64_t, recv_tag, int, next_status, int, error_code),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, recv_tag, recv_tag)
    lttng_ust_field_integer(int32_t, next_status, next_status)
    lttng_ust_field_integer(int32_t, error_code, error_code)))

#endif  // TQ_TRACE_TQ_GRPC_CLIENT_TP_H

#include <lttng/tracepoint-event.h>
