// Provider tq_request: the data-path requests' events (kernel requests
// queued by the scheduler, stale answers and version waits of the request
// bases, write-done deliveries, and the start, reply and done events of the
// coordinator's writes, reads and flushes, of the target's writes, reads
// and flushes, of snapshots, of resyncs and of the scans of stored
// replicas).
//
// Emit:  #include "trace/tq_request_tp.h"
//        tracepoint(tq_request, version_mismatch, id(), version_required_, v);
// Machine ids are passed as uint64_t, node ids and events as their own
// types; the fields record their numbers. Any thread; no lock of ours is
// taken; a full channel drops the record. The definitions live in
// tq_trace_define_request (linked by the coordinator and the target), the
// probes in tq_trace_probes_request (linked whole by the daemon).
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_request

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_request_tp.h"

#ifndef TQ_TRACE_TQ_REQUEST_TYPES
#define TQ_TRACE_TQ_REQUEST_TYPES
#include <cstdint>

#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/net_types.h"
#include "messaging/node_id.h"
#include "messaging/node_list.h"
#include "messaging/tqd_proto.h"
#include "runtime/io_types.h"
#include "runtime/status.h"
#include "runtime/sm_event.h"
#include "trace/tp_values.h"
// The kernel driver's request record, as the enqueued event names it.
using rdwr_in = tqd::rdwr_in;
using node_id = net::node_id;
// A control-plane operation's id, as the engine names it (the same alias
// again: the engine's header stands a floor higher).
namespace cdb {
using op_id = uint64_t;
}  // namespace cdb
namespace tq::trace {
// One piece of a client write as its events record it (more fields than a
// tracepoint takes arguments).
struct wr_piece {
  uint64_t sm;
  uint64_t parent_sm;
  uint32_t type;
  int32_t identity;
  uint64_t gid;
  uint64_t repl_set_id;
  int64_t offset;
  int32_t size;
  int32_t flags;
  uint32_t proxy_node;
  uint64_t credits_reserved;
};
}  // namespace tq::trace
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_REQUEST_CLAIMED)
#define TQ_TRACE_TQ_REQUEST_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq_request)
#endif

#if !defined(TQ_TRACE_TQ_REQUEST_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_REQUEST_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(tq_request, version_mismatch,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version_required, cdb::version, version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, version_required, version_required)
    lttng_ust_field_integer(uint64_t, version, version)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, version_mismatch, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, version_update,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, sm::Event, event, cdb::version, old_version, cdb::version, new_version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, old_version, old_version)
    lttng_ust_field_integer(uint64_t, new_version, new_version)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, version_update, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_get_device,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, const char *, msg, net::node_id, identity, cdb::version, version, cdb::version,
                    remote_version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_string(msg, msg)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint64_t, remote_version, remote_version)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_get_device, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, write_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::node_id, identity, net::node_id, peer_id, sm::Event, event),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, write_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, frd_reply,
  LTTNG_UST_TP_ARGS(uint32_t, gid, uint64_t, unique_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, gid, gid)
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, frd_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A kernel request queued by the request scheduler (under its mutex).
LTTNG_UST_TRACEPOINT_EVENT(tq_request, enqueued,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, const rdwr_in*, rdwr),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(int32_t, opcode, static_cast<int32_t>(rdwr->in.opcode))
    lttng_ust_field_integer(uint64_t, offset, rdwr->rdwr.offset)
    lttng_ust_field_integer(uint64_t, size, rdwr->rdwr.size)
    lttng_ust_field_integer(uint64_t, unique_id, rdwr->in.unique)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, enqueued, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// ---- the coordinator's write road: a client write, each of its pieces
// (a replicated write on one set), and their answers. `type` is the
// machine's table type; `flags` the request's flags.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_id_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm, uint32_t, type, net::node_id, identity, dm::dev_id, gid,
                    uint64_t, unique_id, int64_t, offset, int32_t, size, int32_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer_hex(uint64_t, parent_sm, parent_sm)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(int32_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_id_req_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, status, status)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#undef TQ_TRACE_WR_PIECE_FIELDS
#define TQ_TRACE_WR_PIECE_FIELDS                                                \
    lttng_ust_field_integer_hex(uint64_t, sm, w->sm)                          \
    lttng_ust_field_integer_hex(uint64_t, parent_sm, w->parent_sm)            \
    lttng_ust_field_integer(uint32_t, type, w->type)                          \
    lttng_ust_field_integer(int32_t, identity, w->identity)                   \
    lttng_ust_field_integer(uint64_t, gid, w->gid)                            \
    lttng_ust_field_integer(uint64_t, repl_set_id, w->repl_set_id)            \
    lttng_ust_field_integer(int64_t, offset, w->offset)                       \
    lttng_ust_field_integer(int32_t, size, w->size)                           \
    lttng_ust_field_integer(int32_t, flags, w->flags)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req,
  LTTNG_UST_TP_ARGS(const tq::trace::wr_piece*, w, const uint32_t*, chksum, uint32_t, chksum_count),
  LTTNG_UST_TP_FIELDS(
    TQ_TRACE_WR_PIECE_FIELDS
    lttng_ust_field_sequence(uint32_t, chksum, chksum, uint32_t, chksum_count)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req_csum,
  LTTNG_UST_TP_ARGS(const tq::trace::wr_piece*, w, const uint32_t*, chksum, uint32_t, chksum_count),
  LTTNG_UST_TP_FIELDS(
    TQ_TRACE_WR_PIECE_FIELDS
    lttng_ust_field_integer(uint32_t, proxy_node, w->proxy_node)
    lttng_ust_field_integer(uint64_t, credits_reserved, w->credits_reserved)
    lttng_ust_field_sequence(uint32_t, chksum, chksum, uint32_t, chksum_count)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req_csum, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// The same piece sent again with data read back from the replicas.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req_csum_rr,
  LTTNG_UST_TP_ARGS(const tq::trace::wr_piece*, w, const uint32_t*, chksum, uint32_t, chksum_count),
  LTTNG_UST_TP_FIELDS(
    TQ_TRACE_WR_PIECE_FIELDS
    lttng_ust_field_integer(uint32_t, proxy_node, w->proxy_node)
    lttng_ust_field_integer(uint64_t, credits_reserved, w->credits_reserved)
    lttng_ust_field_sequence(uint32_t, chksum, chksum, uint32_t, chksum_count)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req_csum_rr, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req_done,
  LTTNG_UST_TP_ARGS(net::node_id, identity, dm::dev_id, gid, int32_t, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, status, status)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_reply,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, dm::dev_id, gid, int32_t, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, status, status)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_reply,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, status, status)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// ---- the coordinator's read road: a client read, each of its pieces (a
// replicated read on one set), the reads sent to replicas, the checksums
// of the answers it verified, and the read's answer to its origin.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_id_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm, uint32_t, type, net::node_id, identity, dm::dev_id, gid,
                    uint64_t, unique_id, int64_t, offset, int32_t, size, int32_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer_hex(uint64_t, parent_sm, parent_sm)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(int32_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_id_req_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, status, status)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_repl_id_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm, uint32_t, type, net::node_id, identity, dm::dev_id, gid,
                    int64_t, offset, dm::rset_id, repl_set_id, int32_t, size, int32_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer_hex(uint64_t, parent_sm, parent_sm)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(uint64_t, repl_set_id, tq::trace::raw(repl_set_id))
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(int32_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_repl_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_send_read_sm,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::node_id, identity, net::node_id, peer),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer, tq::trace::raw(peer))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_send_read_sm, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// The block checksums a read answer carried (the coordinator verifies them).
LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_chksum,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::node_id, identity, net::node_id, peer_id, const uint32_t*, chksum, uint32_t,
                    chksum_count),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_sequence(uint32_t, chksum, chksum, uint32_t, chksum_count)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_chksum, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A recovery read refused a copy older than the write it recovers: the
// copy's timestamp and the write's.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, ts_mismatch,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, const net::Timestamp*, node_ts, const net::Timestamp*, expected_ts),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, node_ts_version, node_ts->version_)
    lttng_ust_field_integer(uint64_t, expected_ts_version, expected_ts->version_)
    lttng_ust_field_integer(uint64_t, node_ts_time, node_ts->time_)
    lttng_ust_field_integer(uint64_t, expected_ts_time, expected_ts->time_)
    lttng_ust_field_integer(uint64_t, node_ts_node, tq::trace::raw(node_ts->node_))
    lttng_ust_field_integer(uint64_t, expected_ts_node, tq::trace::raw(expected_ts->node_))
    lttng_ust_field_integer(uint64_t, node_ts_error, node_ts->error_)
    lttng_ust_field_integer(uint64_t, expected_ts_error, expected_ts->error_)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, ts_mismatch, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

// ---- the coordinator's flushes: a volume flush (its parent request or
// kernel id) and its answer, and the flush of a volume's timer.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, fl_id_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm, net::node_id, identity, uint64_t, unique_id, dm::dev_id,
                    gid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer_hex(uint64_t, parent_sm, parent_sm)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fl_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fl_on_detach_id_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::node_id, identity, dm::dev_id, gid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fl_on_detach_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_reply,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, unique_id, unique_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, status, status)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// ---- the target's write request: received, its log transaction, and the
// notice that its data is stable.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid,
                    uint32_t, msg_id, uint64_t, xid, int64_t, offset, int32_t, size, uint64_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, msg_id)
    lttng_ust_field_integer(uint64_t, xid, xid)
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(uint64_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_txid,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::node_id, identity, dm::dev_id, gid, int64_t, offset, int32_t, size,
                    uint64_t, txid, uint32_t, num_proxy_targets),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(uint64_t, txid, txid)
    lttng_ust_field_integer(uint32_t, num_proxy_targets, num_proxy_targets)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_txid, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_flush_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_flush_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// ---- the target's reads (of a replica, of a snapshot) and flushes:
// received, and the timestamps a read looked up or cleared.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid,
                    uint32_t, msg_id, uint64_t, xid, int64_t, offset, int32_t, size, uint64_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, msg_id)
    lttng_ust_field_integer(uint64_t, xid, xid)
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(uint64_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rcr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid,
                    uint32_t, msg_id, uint64_t, xid, int64_t, offset, int32_t, size, uint64_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, msg_id)
    lttng_ust_field_integer(uint64_t, xid, xid)
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(uint64_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rcr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_fill_ts,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, dm::dev_id, gid, io::off, offset, int32_t, size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, size)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_fill_ts, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// `ts_version` and `ts_time`: the timestamp found for the range's first block.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_read_ts,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, dm::dev_id, gid, io::off, offset, int32_t, size, cdb::version, ts_version,
                    uint64_t, ts_time),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, size)
    lttng_ust_field_integer(uint64_t, ts_version, ts_version)
    lttng_ust_field_integer(uint64_t, ts_time, ts_time)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_read_ts, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, flush_rr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid, uint32_t, msg_id,
                    uint32_t, xid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, msg_id)
    lttng_ust_field_integer(uint32_t, xid, xid)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, flush_rr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)
// ---- snapshots: the coordinator's snapshot request with what it asks for,
// each replica's answer to its clone message, and the replica's clone
// request as a message starts it.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, clone_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, dm::dev_id, clone_id, bool, readonly,
                    cdb::op_id, op_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, clone_id, tq::trace::raw(clone_id))
    lttng_ust_field_integer(uint8_t, readonly, readonly)
    lttng_ust_field_integer(uint64_t, op_id, tq::trace::raw(op_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, clone_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, clone_resp,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, peer_id, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, clone_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, clone_rr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId, msg_id, uint32_t,
                    xid, dm::dev_id, clone_id, bool, readonly),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint32_t, xid, xid)
    lttng_ust_field_integer(uint64_t, clone_id, tq::trace::raw(clone_id))
    lttng_ust_field_integer(uint8_t, readonly, readonly)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, clone_rr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// ---- the replica add of a replication set, on the volume's coordinator: the
// request with the receiver and its pool.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, repl_add_request,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, dm::dev_id, gid, node_id, rcv_node,
                    dm::pool_id, rcv_pool_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(uint32_t, type, type)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, rcv_node, tq::trace::raw(rcv_node))
    lttng_ust_field_integer(int32_t, rcv_pool_id, tq::trace::raw(rcv_pool_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, repl_add_request, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// ---- the resync of a replication set: the request with its node sets, each
// timestamp reply of its scan, its ranges and their reads, the write-done
// records that release settled timestamps (reason 2: every node agreed, 3: a
// range's blocks after their writes, 4: a release under the block's lock),
// and the ends of ranges and requests. `nodes` is the set's whole slot list
// (num_nodes slots), so that the node subsets' bits index it.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_request_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(curr_nodes))
    lttng_ust_field_sequence(uint16_t, nodes, reinterpret_cast<const uint16_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_integer_hex(uint64_t, next_nodes, tq::trace::raw(next_nodes))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_request_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_timestamp_msg,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, node_id, peer_id,
                    int, recs, int, eof, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, recs, recs)
    lttng_ust_field_integer(uint64_t, eof, eof)
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_timestamp_msg, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A subrange as its main range builds it, with the newest timestamp of its
// first block (declared without a log level).
LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_range,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm_id, node_id, identity, dm::dev_id, gid, io::off, offset,
                    uint16_t, begin_block, uint16_t, end_block, net::Timestamp*, max_ts),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer_hex(uint64_t, parent_sm, parent_sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint16_t, begin_block, begin_block)
    lttng_ust_field_integer(uint16_t, end_block, end_block)
    lttng_ust_field_integer(uint64_t, max_ts_version, tq::trace::raw(max_ts->version_))
    lttng_ust_field_integer(uint64_t, max_ts_time, max_ts->time_)))

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_range_read,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm_id, node_id, identity, dm::dev_id, gid, io::off, offset,
                    uint16_t, num_blocks),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer_hex(uint64_t, parent_sm, parent_sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint16_t, num_blocks, num_blocks)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_range_read, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_write_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, io::len, size, int,
                    reason),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(int32_t, reason, reason)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_write_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// The end of a range (resync_range_complete) or of the whole resync
// (resync_complete), with the set's node sets and the status.
LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq_request, resync_end_class,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes,
                    tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(curr_nodes))
    lttng_ust_field_sequence(uint16_t, nodes, reinterpret_cast<const uint16_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_integer_hex(uint64_t, next_nodes, tq::trace::raw(next_nodes))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_request, resync_end_class, tq_request, resync_range_complete,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes,
                    tq::Status, status))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_range_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_request, resync_end_class, tq_request, resync_complete,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes,
                    tq::Status, status))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A full resync's start and end: registered for the tools that enable them
// by name; this daemon runs no full resync, so nothing emits them.
LTTNG_UST_TRACEPOINT_EVENT(tq_request, full_resync_request_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, const node_id *,
                    nodes, uint32_t, num_nodes, const node_id *, new_rset_nodes, uint32_t, num_nr_nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_sequence(uint32_t, nodes, reinterpret_cast<const uint32_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_sequence(uint32_t, new_rset_nodes, reinterpret_cast<const uint32_t*>(new_rset_nodes), uint32_t,
                             num_nr_nodes)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, full_resync_request_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, full_resync_complete,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, const node_id *,
                    nodes, uint32_t, num_nodes, const node_id *, new_rset_nodes, uint32_t, num_nr_nodes, tq::Status,
                    status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_sequence(uint32_t, nodes, reinterpret_cast<const uint32_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_sequence(uint32_t, new_rset_nodes, reinterpret_cast<const uint32_t*>(new_rset_nodes), uint32_t,
                             num_nr_nodes)
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, full_resync_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A scan of a stored replica for damaged blocks (DeviceScanRequest): each
// entry of the bad-block list taken (or the replica found gone), the end of
// the list, a step without a damaged block, a repair read's answer (redo:
// the block is sent again), and the scan's end.
LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq_request, scan_block_class,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, logical, uint64_t, physical, uint64_t, length),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, logical, logical)
    lttng_ust_field_integer(uint64_t, physical, physical)
    lttng_ust_field_integer(uint64_t, length, length)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_request, scan_block_class, tq_request, scan_process_block,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, logical, uint64_t, physical, uint64_t, length))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_process_block, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_request, scan_block_class, tq_request, scan_device_moved,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, logical, uint64_t, physical, uint64_t, length))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_device_moved, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq_request, scan_event_class,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_request, scan_event_class, tq_request, scan_process_block_end,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_process_block_end, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_request, scan_event_class, tq_request, scan_finish,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_finish, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_iterator_pause,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, scanned, uint64_t, total),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, scanned, scanned)
    lttng_ust_field_integer(uint64_t, total, total)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_iterator_pause, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_process_response,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, tq::Status, status, bool, redo),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))
    lttng_ust_field_integer(uint8_t, redo, redo)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_process_response, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A version reset of a native-store replica's blocks queued by its device
// (byte offset, blocks, the version pair given, whether the store's updater
// is woken).
LTTNG_UST_TRACEPOINT_EVENT(tq_request, reset_ts,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, net::node_id, identity, uint64_t, vid, uint64_t, off, uint64_t, count,
                    uint64_t, version, uint64_t, cversion, bool, last),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer_hex(uint64_t, vid, vid)
    lttng_ust_field_integer(uint64_t, off, off)
    lttng_ust_field_integer(uint64_t, count, count)
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint64_t, cversion, cversion)
    lttng_ust_field_integer(uint8_t, last, last)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, reset_ts, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#endif  // TQ_TRACE_TQ_REQUEST_TP_H

#include <lttng/tracepoint-event.h>
