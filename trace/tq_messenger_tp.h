// Provider tq_messenger: the node-to-node messenger's events (peers and
// their links, node events and versions, the send path, replies, aborts,
// heartbeats and dispatch).
//
// Emit:  #include "trace/tq_messenger_tp.h"
//        tracepoint(tq_messenger, peer_status, peer_id, "up", addr.c_str());
// Node ids, message ids and sequences are passed as their own types; the
// fields record their numbers. Any thread; no lock of ours is taken; a full
// channel drops the record. The definitions live in the messenger's library,
// the probes in tq_trace_probes_messenger (linked whole by the daemon).
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// LTTng's macros paste this name into the symbols they generate, and it must equal the first
// argument of each event below; the probe build checks that they agree. The undefine before it
// lets one unit include several provider headers in a row, each setting its own name. The name is
// also half of what a session enables, as in tq_messenger:peer_status, so renaming it breaks emit
// sites and trace scripts alike. Log levels split the load: a session limited to NOTICE and more
// severe gets link, version and abort events but not receive_req (INFO) or send_to_node_sm
// (DEBUG).
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_messenger

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// In the probe build the closing lttng/tracepoint-event.h includes this path again and again, each
// time with the event macros redefined to generate another part of the probe. The path must
// therefore resolve through the compiler's include directories and follow the header if it is
// moved. The rereads are why the event section's guard also lets
// LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ through, while the types section is guarded plainly: its
// includes and declarations are needed once. The closing include stays outside both guards so that
// it is reached after the events are declared.
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_messenger_tp.h"

#ifndef TQ_TRACE_TQ_MESSENGER_TYPES
#define TQ_TRACE_TQ_MESSENGER_TYPES
#include <cstdint>

#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/node_id.h"
#include "messaging/rpc_header.h"
#include "trace/tp_values.h"
#include "messaging/node_event.h"
using node_id = net::node_id;
// The messenger's own records, read only by its probes
// (probes/tq_messenger_probes.cpp includes their headers first).
struct OutstandingRequest;
// A declaration is enough to emit receive_resp, because the argument is only a pointer; the probe
// calls msg->status() and so needs the full class. The caller must pass a live message and header,
// as the field expressions dereference both without a test. Only hdr->from_ may be null: the sm
// field is then 0, and otherwise it is from_->id(). The message number comes from the outstanding
// request, req.msg_id_, and not from the reply, while the peer comes from the header, so the
// header must already hold its final values when the event is emitted.
class rpc;
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_MESSENGER_CLAIMED)
#define TQ_TRACE_TQ_MESSENGER_CLAIMED
#include "trace/tp_claim.h"
// Expanded only in a unit that defines LTTNG_UST_TRACEPOINT_CREATE_PROBES, so units that merely
// emit events get nothing from it. The CLAIMED macro is set before the expansion, which keeps it
// to one per unit however often the header is included or reread. It stands at file scope, outside
// the event section, because that section is read several times with changing macro definitions
// and an ordinary declaration there would be repeated.
TQ_TRACE_CLAIM_PROVIDER(tq_messenger)
#endif

#if !defined(TQ_TRACE_TQ_MESSENGER_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_MESSENGER_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, abort_client_messages,
  LTTNG_UST_TP_ARGS(node_id, identity, node_id, peer_index, net::sequence, xid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_index, tq::trace::raw(peer_index))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, abort_client_messages, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, abort_or_retry,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, const char *, action, MsgId, msg_id, node_id, identity, node_id, peer_id,
                    net::sequence, xid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_string(action, action)
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, abort_or_retry, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, advance_version,
  LTTNG_UST_TP_ARGS(node_id, identity, cdb::version, from, cdb::version, to),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, from, from)
    lttng_ust_field_integer(uint64_t, to, to)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, advance_version, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, defer_version,
  LTTNG_UST_TP_ARGS(node_id, identity, cdb::version, my_version, cdb::version, peer_version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, my_version, my_version)
    lttng_ust_field_integer(uint64_t, peer_version, peer_version)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, defer_version, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, deferred_outbound_req,
  LTTNG_UST_TP_ARGS(node_id, identity, node_id, peer_identity),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_identity, tq::trace::raw(peer_identity))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, deferred_outbound_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, forward_client_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, uint32_t, msg_id, net::sequence, xid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, forward_client_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, node_event,
  LTTNG_UST_TP_ARGS(const NodeEvent &, event),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(event.node_))
    lttng_ust_field_integer(int32_t, state, tq::trace::raw(event.state_))
    lttng_ust_field_string(addr, event.addr_.c_str())))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, node_event, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, peer_connection,
  LTTNG_UST_TP_ARGS(const char *, event, int32_t, socket, const char *, address),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_string(event, event)
    lttng_ust_field_integer(int32_t, socket, socket)
    lttng_ust_field_string(address, address)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, peer_connection, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, peer_status,
  LTTNG_UST_TP_ARGS(node_id, peer_id, const char *, status, const char *, address),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_string(status, status)
    lttng_ust_field_string(address, address)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, peer_status, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, receive_req,
  LTTNG_UST_TP_ARGS(node_id, identity, node_id, peer_id, MsgId, msg_id, net::sequence, xid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, receive_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A reply handed to its machine: `hdr` is the header the reply now carries
// (its machine and peer), `req` the outstanding request it answers.
LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, receive_resp,
  LTTNG_UST_TP_ARGS(node_id, identity, OutstandingRequest &, req, netreq_hdr *, hdr, rpc *, msg),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, hdr->from_ ? hdr->from_->id() : 0)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(hdr->peer_id_))
    lttng_ust_field_integer(uint32_t, msg_id, req.msg_id_)
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(msg->status()))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, receive_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, response_mismatch,
  LTTNG_UST_TP_ARGS(node_id, peer_id, net::sequence, seq),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, node, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint32_t, sequence, tq::trace::raw(seq))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, response_mismatch, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, send_to_node_sm,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, MsgId, msg_id, node_id, identity, node_id, peer_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, send_to_node_sm, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_messenger, server_msg,
  LTTNG_UST_TP_ARGS(const char *, msg, node_id, from, node_id, identity, net::sequence, send_seq,
                    net::sequence, recv_seq),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_string(msg, msg)
    lttng_ust_field_integer(int32_t, from, tq::trace::raw(from))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint32_t, send_seq, tq::trace::raw(send_seq))
    lttng_ust_field_integer(uint32_t, recv_seq, tq::trace::raw(recv_seq))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_messenger, server_msg, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

#endif  // TQ_TRACE_TQ_MESSENGER_TP_H

#include <lttng/tracepoint-event.h>
