// Provider tq_request: the data-path requests' events (kernel requests
// queued by the scheduler, the coordinator's writes, reads and flushes and
// their version checks, the target's requests as peer messages start them,
// the native volume store's completions, resyncs, replica adds, snapshots
// and the scans of stored replicas).
//
// Emit:  #include "trace/tq_request_tp.h"
//        tracepoint(tq_request, wr_id_req, this);
//        tracepoint(tq_request, version_mismatch, id(), version_required_, v);
// Pass exactly the arguments of the event's signature. A coordinator
// request is passed whole (its class is only declared here) and the probe
// reads its fields; node ids, volume ids, lengths and events go as their
// own types. Any thread; no lock of ours is taken; a full channel drops the
// record. The definitions live in tq_trace_define_request (linked by the
// coordinator and the target), the probes in tq_trace_probes_request, on
// the coordinator's library, whose records they read
// (probes/tq_request_probes.cpp includes trace/tq_request_records.h first).
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// The name has to match the first argument of each event in this header, and it prefixes the
// events in a session, as in tq_request:wr_id_req. It is set again here because another provider
// header included earlier in the same unit leaves its own name behind. Nearly all the events are
// at INFO; rr_bad_chksum, wrr_bad_chksum and ts_mismatch are at NOTICE, so a session limited to
// NOTICE and more severe still catches checksum and timestamp disagreements without recording the
// flow of ordinary requests.
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_request

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// LTTng reopens the header through this path for each generation pass, so it must stay in step
// with the header's place under the include root. When extending an event, note that LTTng accepts
// at most ten arguments, each a type and name pair. Several events are already full: wrr_msg_id
// passes sm_id, type, identity, peer_id, gid, msg_id, xid, offset, size and flags, which is ten.
// One more value there needs an argument that carries several, as ts_mismatch does by taking two
// net::Timestamp values and recording eight fields from them.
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
#include "runtime/flagset.h"
#include "runtime/io_types.h"
#include "runtime/sm_event.h"
#include "runtime/status.h"
#include "trace/tp_values.h"
// The coordinator's requests, as the events name them.
class ReplRequest;
// The static type of the argument selects the request_*() overload in the probe, so the pointer's
// type changes what is recorded. For a WriteRequest the offset and size come from whole_range(),
// and the parent comes from parent() without looking at aggr_req(). If whole_range() is 163840
// bytes long and the request's own len() is 65536, wr_id_req records 163840, whereas the same
// object passed as a WriteReplRequest to wr_repl_id_req would record 65536. The pointer must be
// non-null and the request alive, also for wr_id_req_done and wr_reply, since the probe calls its
// methods.
class WriteRequest;
// Its parent is aggr_req()'s id when that is set, else parent()'s, else 0. In wr_repl_id_req the
// checksum sequence is read straight from the request: blocks_checksum() gives the start and
// checksum_blocks() the count, so a count of 3 reads 12 bytes and a count of 0 records an empty
// sequence. The two wr_repl_id_req_csum events take the caller's csum and csum_len instead, and
// csum must hold that many 32-bit entries until the call returns. The tracer copies them during
// the call, so the array may be reused afterwards.
class WriteReplRequest;
// As with client writes, rr_id_req records whole_range() and not the first piece's own range,
// because the overloads for this exact class win over the ones for its base. rr_id_req and
// rr_id_req_done both record sm, unique_id and gid, which lets a reader of the trace pair the
// start of a client read with its end and status. The done event must be emitted while the request
// still exists, since those three values are read from it in the probe.
class ReadRequest;
// The parent lookup tests for a recovery read first: if the object is a RecoverDataReplRequest,
// its requester()'s id is recorded even when aggr_req() is set as well, and requester() must not
// be null. Any other piece records aggr_req()'s id, else parent()'s, else 0. That test is a
// dynamic_cast, so the probe needs the full classes. The matching rr_repl_id_req_done takes the
// ReplRequest base and records only identity, gid and status; it carries no sm, so it cannot be
// tied to one particular rr_repl_id_req by machine id.
class ReadReplRequest;
// A flush has its own request_parent() overload because its starter is held by parent_request();
// without it the call would fall to the general one and read parent(), a different link. A null
// parent_request() records 0. fl_id_req and fr_reply take the object and share sm, unique_id and
// gid, so a flush can be followed from start to reply. fl_on_detach_id_req and frd_reply take
// plain numbers, so they can be emitted where no FlushRequest is at hand.
class FlushRequest;
// A request's flag word (its bits are the coordinator's).
namespace req {
// The fixed underlying type makes this a complete type without its enumerators, so flagset can be
// formed over it and passed by value in events such as wrr_msg_id and rrr_msg_id. The enum's full
// definition must name the same underlying type, or a unit that sees both fails to compile. Traces
// hold the bare number, not flag names. The coordinator events store it in a signed 32-bit field,
// so a word of 0x80000001 is shown as -2147483647; read it as unsigned before testing bits.
enum class flag : unsigned;
using flags = flagset<flag, unsigned int>;
}  // namespace req
// The kernel driver's request record, as the enqueued event names it.
using rdwr_in = tqd::rdwr_in;
using node_id = net::node_id;
// A control-plane operation's id, as the engine names it (the same alias
// again: the engine's header stands a floor higher).
namespace cdb {
using op_id = uint64_t;
}  // namespace cdb
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_REQUEST_CLAIMED)
#define TQ_TRACE_TQ_REQUEST_CLAIMED
#include "trace/tp_claim.h"
// Reached only in the probe build and, through the CLAIMED macro, once per unit. The field
// expressions further down call tq::trace::request_*(), which this header neither declares nor
// includes, so the unit that creates the probes must include trace/tq_request_records.h before it.
// An emitting unit needs none of that: there the field lists are not expanded, and the class
// declarations above are enough.
TQ_TRACE_CLAIM_PROVIDER(tq_request)
#endif

#if !defined(TQ_TRACE_TQ_REQUEST_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_REQUEST_TP_H

#include <lttng/tracepoint.h>

// ---- the coordinator's requests: kernel requests queued, client writes
// and their pieces (a replicated write on one set), reads and their pieces,
// flushes, and the version checks of the request bases. A request argument
// is recorded through tq::trace::request_*() (trace/tq_request_records.h):
// its machine id, its parent's (0 for none), type tag, node, volume, kernel
// id, set id (4294967295 for none), byte range, flags and block checksums.

LTTNG_UST_TRACEPOINT_EVENT(tq_request, enqueued,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, const rdwr_in*, rdwr),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(int32_t, opcode, rdwr->in.opcode)
    lttng_ust_field_integer(uint64_t, offset, rdwr->rdwr.offset)
    lttng_ust_field_integer(uint64_t, size, rdwr->rdwr.size)
    lttng_ust_field_integer(uint64_t, unique_id, rdwr->in.unique)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, enqueued, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_id_req,
  LTTNG_UST_TP_ARGS(WriteRequest *, req),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(uint32_t, type, tq::trace::request_type(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))
    lttng_ust_field_integer(int32_t, flags, tq::trace::request_flags(req))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req,
  LTTNG_UST_TP_ARGS(WriteReplRequest *, req),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(uint32_t, type, tq::trace::request_type(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(uint64_t, repl_set_id, tq::trace::request_rset(req))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))
    lttng_ust_field_integer(int32_t, flags, tq::trace::request_flags(req))
    lttng_ust_field_sequence(uint32_t, chksum, tq::trace::request_checksums(req),
                             uint32_t, tq::trace::request_checksum_count(req))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req_csum,
  LTTNG_UST_TP_ARGS(WriteReplRequest *, req, uint32_t *, csum, uint32_t, csum_len, uint32_t, proxy_node, uint64_t,
                    credits_reserved),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(uint32_t, type, tq::trace::request_type(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(uint64_t, repl_set_id, tq::trace::request_rset(req))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))
    lttng_ust_field_integer(int32_t, flags, tq::trace::request_flags(req))
    lttng_ust_field_integer(uint32_t, proxy_node, tq::trace::raw(proxy_node))
    lttng_ust_field_integer(uint64_t, credits_reserved, tq::trace::raw(credits_reserved))
    lttng_ust_field_sequence(uint32_t, chksum, reinterpret_cast<const uint32_t*>(csum), uint32_t, csum_len)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req_csum, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req_csum_rr,
  LTTNG_UST_TP_ARGS(WriteReplRequest *, req, uint32_t *, csum, uint32_t, csum_len, uint32_t, proxy_node, uint64_t,
                    credits_reserved),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(uint32_t, type, tq::trace::request_type(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(uint64_t, repl_set_id, tq::trace::request_rset(req))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))
    lttng_ust_field_integer(int32_t, flags, tq::trace::request_flags(req))
    lttng_ust_field_integer(uint32_t, proxy_node, tq::trace::raw(proxy_node))
    lttng_ust_field_integer(uint64_t, credits_reserved, tq::trace::raw(credits_reserved))
    lttng_ust_field_sequence(uint32_t, chksum, reinterpret_cast<const uint32_t*>(csum), uint32_t, csum_len)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req_csum_rr, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_msg_read,
  LTTNG_UST_TP_ARGS(WriteReplRequest *, req, int, partial_blocks),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, partial_blocks, tq::trace::raw(partial_blocks))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_msg_read, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_id_req_done,
  LTTNG_UST_TP_ARGS(ReplRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_id_req_done,
  LTTNG_UST_TP_ARGS(WriteRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_repl_reply,
  LTTNG_UST_TP_ARGS(WriteReplRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_repl_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_reply,
  LTTNG_UST_TP_ARGS(WriteRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wr_process_ts_response,
  LTTNG_UST_TP_ARGS(const char *, msg, node_id, peer, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_string(msg, msg)
    lttng_ust_field_integer(int32_t, peer, tq::trace::raw(peer))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wr_process_ts_response, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, write_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, sm::Event, event),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, write_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_id_req,
  LTTNG_UST_TP_ARGS(ReadRequest *, req),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(uint32_t, type, tq::trace::request_type(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))
    lttng_ust_field_integer(int32_t, flags, tq::trace::request_flags(req))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_repl_id_req,
  LTTNG_UST_TP_ARGS(ReadReplRequest *, req),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(uint32_t, type, tq::trace::request_type(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int64_t, offset, tq::trace::request_offset(req))
    lttng_ust_field_integer(uint64_t, repl_set_id, tq::trace::request_rset(req))
    lttng_ust_field_integer(int32_t, size, tq::trace::request_size(req))
    lttng_ust_field_integer(int32_t, flags, tq::trace::request_flags(req))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_repl_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_send_read_sm,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer, tq::trace::raw(peer))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_send_read_sm, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_id_req_done,
  LTTNG_UST_TP_ARGS(ReadRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_repl_id_req_done,
  LTTNG_UST_TP_ARGS(ReplRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_repl_id_req_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_bad_chksum,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, dm::dev_id, gid, io::off, offset, io::len32,
                    size, int64_t, want_chksum, int64_t, got_chksum),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(int64_t, want_chksum, tq::trace::raw(want_chksum))
    lttng_ust_field_integer(int64_t, got_chksum, tq::trace::raw(got_chksum))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_bad_chksum, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, ts_mismatch,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, net::Timestamp, node_ts, net::Timestamp, expected_ts),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, node_ts_version, tq::trace::raw(node_ts.version_))
    lttng_ust_field_integer(uint64_t, expected_ts_version, tq::trace::raw(expected_ts.version_))
    lttng_ust_field_integer(uint64_t, node_ts_time, tq::trace::raw(node_ts.time_))
    lttng_ust_field_integer(uint64_t, expected_ts_time, tq::trace::raw(expected_ts.time_))
    lttng_ust_field_integer(uint64_t, node_ts_node, tq::trace::raw(node_ts.node_))
    lttng_ust_field_integer(uint64_t, expected_ts_node, tq::trace::raw(expected_ts.node_))
    lttng_ust_field_integer(uint64_t, node_ts_error, tq::trace::raw(node_ts.error_))
    lttng_ust_field_integer(uint64_t, expected_ts_error, tq::trace::raw(expected_ts.error_))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, ts_mismatch, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fl_id_req,
  LTTNG_UST_TP_ARGS(FlushRequest *, req),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::request_parent(req))
    lttng_ust_field_integer(int32_t, identity, tq::trace::request_identity(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fl_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fl_on_detach_id_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fl_on_detach_id_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_reply,
  LTTNG_UST_TP_ARGS(FlushRequest *, req, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::request_sm(req))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::request_unique_id(req))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::request_gid(req))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, frd_reply,
  LTTNG_UST_TP_ARGS(uint64_t, gid, uint64_t, uid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, unique_id, tq::trace::raw(uid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, frd_reply, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, version_mismatch,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version_required, cdb::version, version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version_required, tq::trace::raw(version_required))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, version_mismatch, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, version_update,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, sm::Event, event, cdb::version, old_version, cdb::version, new_version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, old_version, tq::trace::raw(old_version))
    lttng_ust_field_integer(uint64_t, new_version, tq::trace::raw(new_version))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, version_update, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, aggr_version_update,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, sm::Event, event, const uint64_t *, node_versions, uint32_t, num_node_version,
                    cdb::version, new_version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, event, tq::trace::raw(event))
    lttng_ust_field_sequence(uint64_t, old_version, reinterpret_cast<const uint64_t*>(node_versions),
                             uint32_t, num_node_version)
    lttng_ust_field_integer(uint64_t, new_version, tq::trace::raw(new_version))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, aggr_version_update, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)


// ---- the target's requests, as peer messages start them: writes, reads
// (of a replica, of a snapshot), flushes and timestamp queries, with the
// version checks of their base.

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId,
                    msg_id, uint64_t, xid, io::off, offset, io::len, size, req::flags, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint64_t, xid, tq::trace::raw(xid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, flags, tq::trace::raw(flags))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_reply_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId,
                    msg_id, uint64_t, xid, io::off, offset, io::len, size, req::flags, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint64_t, xid, tq::trace::raw(xid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, flags, tq::trace::raw(flags))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_reply_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_ts_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, uint64_t, ts, cdb::version, version, uint64_t,
                    buf),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, ts, tq::trace::raw(ts))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, buf, tq::trace::raw(buf))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_ts_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_txid,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, io::len, size, uint64_t,
                    txid, uint32_t, num_proxy_targets),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, txid, tq::trace::raw(txid))
    lttng_ust_field_integer(uint32_t, num_proxy_targets, tq::trace::raw(num_proxy_targets))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_txid, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_flush_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_flush_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_get_device,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, io::len32, size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_get_device, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, wrr_bad_chksum,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId, msg_id, uint32_t,
                    xid, io::off, offset, io::len32, size, int64_t, want_chksum, int64_t, got_chksum),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(int64_t, want_chksum, tq::trace::raw(want_chksum))
    lttng_ust_field_integer(int64_t, got_chksum, tq::trace::raw(got_chksum))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, wrr_bad_chksum, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId,
                    msg_id, uint64_t, xid, io::off, offset, io::len, size, req::flags, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint64_t, xid, tq::trace::raw(xid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, flags, tq::trace::raw(flags))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_fill_ts,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, dm::dev_id, gid, io::off, offset, io::len, size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_fill_ts, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_read_ts,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, dm::dev_id, gid, io::off, offset, io::len, size, net::Timestamp *, ts),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, ts_version, (ts ? tq::trace::raw(ts->version_) : 0))
    lttng_ust_field_integer(uint64_t, ts_time, (ts ? tq::trace::raw(ts->time_) : 0))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_read_ts, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_chksum,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, uint32_t, num_blocks, const uint32_t *,
                    chksum),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_sequence(uint32_t, chksum, reinterpret_cast<const uint32_t*>(chksum), uint32_t, num_blocks)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_chksum, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rrr_get_device,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, io::len32, size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rrr_get_device, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rr_get_device,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, const char *, msg, node_id, identity, cdb::version, version, cdb::version,
                    remote_version),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_string(msg, msg)
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, remote_version, tq::trace::raw(remote_version))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rr_get_device, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, rcr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId,
                    msg_id, uint64_t, xid, io::off, offset, io::len, size, req::flags, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint64_t, xid, tq::trace::raw(xid))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, flags, tq::trace::raw(flags))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, rcr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, flush_rr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId, msg_id, uint32_t,
                    xid),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, flush_rr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, get_timestamps,
  LTTNG_UST_TP_ARGS(dm::dev_id, gid, dm::rset_id, repl_set_id, cdb::version, version, node_id, identity, node_id,
                    peer_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, repl_set_id, tq::trace::raw(repl_set_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, get_timestamps, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)


// ---- the native volume store's side of the target: write buffers through
// the store's completions, its reads, checksums, callbacks and version
// resets.

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_add_writebuf,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, seq_no, uint64_t, read_emap),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, seq_no, tq::trace::raw(seq_no))
    lttng_ust_field_integer_hex(uint64_t, read_emap, tq::trace::raw(read_emap))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_add_writebuf, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_read_using_cookie,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, seq_no, uint64_t, read_emap),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, seq_no, tq::trace::raw(seq_no))
    lttng_ust_field_integer_hex(uint64_t, read_emap, tq::trace::raw(read_emap))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_read_using_cookie, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_release_emap,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, seq_no, uint64_t, read_emap),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, seq_no, tq::trace::raw(seq_no))
    lttng_ust_field_integer_hex(uint64_t, read_emap, tq::trace::raw(read_emap))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_release_emap, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_write_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, seq_no),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, seq_no, tq::trace::raw(seq_no))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_write_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_stable_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, seq_no),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, seq_no, tq::trace::raw(seq_no))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_stable_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_flush_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, seq_no),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, seq_no, tq::trace::raw(seq_no))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_flush_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, vud_wrr_chksum,
  LTTNG_UST_TP_ARGS(node_id, identity, uint64_t, vid, uint64_t, offset, uint64_t, size, uint64_t, ts, uint64_t,
                    version, uint32_t, num_blocks, const uint32_t *, chksum),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, vid, tq::trace::raw(vid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint64_t, ts, tq::trace::raw(ts))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_sequence(uint32_t, chksum, reinterpret_cast<const uint32_t*>(chksum), uint32_t, num_blocks)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, vud_wrr_chksum, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, pending_callbacks_size,
  LTTNG_UST_TP_ARGS(uint64_t, pending_req_callbacks, uint64_t, new_req_callbacks, dm::dev_id, gid, int, cb_type,
                    uint64_t, seq),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, pending_req_callbacks, tq::trace::raw(pending_req_callbacks))
    lttng_ust_field_integer(uint64_t, new_req_callbacks, tq::trace::raw(new_req_callbacks))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, cb_type, tq::trace::raw(cb_type))
    lttng_ust_field_integer(uint64_t, seq, tq::trace::raw(seq))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, pending_callbacks_size, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, reset_ts,
  LTTNG_UST_TP_ARGS(dm::dev_id, gid, node_id, identity, uint64_t, vid, uint64_t, offset, uint64_t, count, uint64_t,
                    ts, uint64_t, version, bool, last),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, vid, tq::trace::raw(vid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, count, tq::trace::raw(count))
    lttng_ust_field_integer(uint64_t, ts, tq::trace::raw(ts))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint8_t, last, tq::trace::raw(last))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, reset_ts, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)


// ---- the resync of a replication set (the request with its node sets,
// each timestamp reply of its scan, its ranges and their reads, the
// write-done records that release settled timestamps: reason 2 every node
// agreed, 3 a range's blocks after their writes, 4 a release under the
// block's lock; the ends of ranges and requests) and the replica add (the
// coordinator's request, the target's, each extent transfer).

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_request_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(curr_nodes))
    lttng_ust_field_sequence(uint16_t, nodes, reinterpret_cast<const uint16_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_integer_hex(uint64_t, next_nodes, tq::trace::raw(next_nodes))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_request_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_timestamp_msg,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, node_id, peer_id, int,
                    recs, int, eof, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, recs, tq::trace::raw(recs))
    lttng_ust_field_integer(uint64_t, eof, tq::trace::raw(eof))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_timestamp_msg, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_range,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm_id, node_id, identity, dm::dev_id, gid, io::off, offset,
                    uint16_t, begin_block, uint16_t, end_block, net::Timestamp*, max_ts),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::raw(parent_sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint16_t, begin_block, tq::trace::raw(begin_block))
    lttng_ust_field_integer(uint16_t, end_block, tq::trace::raw(end_block))
    lttng_ust_field_integer(uint64_t, max_ts_version, (max_ts ? tq::trace::raw(max_ts->version_) : 0))
    lttng_ust_field_integer(uint64_t, max_ts_time, (max_ts ? tq::trace::raw(max_ts->time_) : 0))))

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_range_read,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint64_t, parent_sm_id, node_id, identity, dm::dev_id, gid, io::off, offset,
                    uint16_t, num_blocks),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer_hex(uint64_t, parent_sm, tq::trace::raw(parent_sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint16_t, num_blocks, tq::trace::raw(num_blocks))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_range_read, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_write_done,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, io::len, size, int, reason),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(int32_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(int32_t, reason, tq::trace::raw(reason))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_write_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_range_complete,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes,
                    tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(curr_nodes))
    lttng_ust_field_sequence(uint16_t, nodes, reinterpret_cast<const uint16_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_integer_hex(uint64_t, next_nodes, tq::trace::raw(next_nodes))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_range_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, resync_complete,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset,
                    curr_nodes, const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes,
                    tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(curr_nodes))
    lttng_ust_field_sequence(uint16_t, nodes, reinterpret_cast<const uint16_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_integer_hex(uint64_t, next_nodes, tq::trace::raw(next_nodes))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, resync_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, full_resync_request_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, const node_id *,
                    nodes, uint32_t, num_nodes, const node_id *, new_rset_nodes, uint32_t, num_nr_nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_sequence(uint32_t, nodes, reinterpret_cast<const uint32_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_sequence(uint32_t, new_rset_nodes, reinterpret_cast<const uint32_t*>(new_rset_nodes),
                             uint32_t, num_nr_nodes)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, full_resync_request_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, full_resync_complete,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, const node_id *,
                    nodes, uint32_t, num_nodes, const node_id *, new_rset_nodes, uint32_t, num_nr_nodes, tq::Status,
                    status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_sequence(uint32_t, nodes, reinterpret_cast<const uint32_t*>(nodes), uint32_t, num_nodes)
    lttng_ust_field_sequence(uint32_t, new_rset_nodes, reinterpret_cast<const uint32_t*>(new_rset_nodes),
                             uint32_t, num_nr_nodes)
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, full_resync_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, repl_add_request,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, dm::dev_id, gid, node_id, rcv_node,
                    dm::pool_id, rcv_pool_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(int32_t, rcv_node, tq::trace::raw(rcv_node))
    lttng_ust_field_integer(int32_t, rcv_pool_id, tq::trace::raw(rcv_pool_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, repl_add_request, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, repl_add_target_req,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, net::node_id, identity, dm::dev_id, gid, dm::rset_id, rset_id,
                    dm::dev_id, clone_id, dm::dev_id, prev_clone_id, io::off, offset),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, rset_id, tq::trace::raw(rset_id))
    lttng_ust_field_integer(uint64_t, clone_id, tq::trace::raw(clone_id))
    lttng_ust_field_integer(uint64_t, prev_clone_id, tq::trace::raw(prev_clone_id))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, repl_add_target_req, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, txfr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, uint32_t, type, node_id, identity, dm::dev_id, gid, dm::dev_id, clone_id,
                    io::off, offset, io::len, size, int, flush, uintptr_t, wb, uintptr_t, db),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint32_t, type, tq::trace::raw(type))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, clone_id, tq::trace::raw(clone_id))
    lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(int32_t, flush, tq::trace::raw(flush))
    lttng_ust_field_integer_hex(uint64_t, wb, tq::trace::raw(wb))
    lttng_ust_field_integer_hex(uint64_t, db, tq::trace::raw(db))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, txfr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)


// ---- snapshots: the coordinator's snapshot request, each replica's
// answer, the replica's clone request; the cloud snapshot transfers are
// registered for the tools that enable them by name and emitted by no code.

LTTNG_UST_TRACEPOINT_EVENT(tq_request, clone_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, dm::dev_id, gid, dm::dev_id, clone_id, bool, readonly,
                    cdb::op_id, op_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, clone_id, tq::trace::raw(clone_id))
    lttng_ust_field_integer(uint8_t, readonly, tq::trace::raw(readonly))
    lttng_ust_field_integer(uint64_t, op_id, tq::trace::raw(op_id))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, clone_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, clone_resp,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, peer_id, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, clone_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, clone_rr_msg_id,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId, msg_id, uint32_t,
                    xid, dm::dev_id, clone_id, bool, readonly),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, tq::trace::raw(sm_id))
    lttng_ust_field_integer(int32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(int32_t, peer_id, tq::trace::raw(peer_id))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint32_t, msg_id, tq::trace::raw(msg_id))
    lttng_ust_field_integer(uint32_t, xid, tq::trace::raw(xid))
    lttng_ust_field_integer(uint64_t, clone_id, tq::trace::raw(clone_id))
    lttng_ust_field_integer(uint8_t, readonly, tq::trace::raw(readonly))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, clone_rr_msg_id, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_create,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, base_id, uint64_t, incr_id,
                    uint64_t, offset, uint64_t, size, uint32_t, checksum, uint32_t, node),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, base_id, tq::trace::raw(base_id))
    lttng_ust_field_integer(uint64_t, incr_id, tq::trace::raw(incr_id))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_create, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_create_resp,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, offset, uint64_t, size,
                    uint32_t, checksum, uint32_t, node, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_create_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_move,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, base_id, uint64_t, incr_id,
                    uint64_t, offset, uint64_t, size, uint32_t, checksum, uint32_t, node),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, base_id, tq::trace::raw(base_id))
    lttng_ust_field_integer(uint64_t, incr_id, tq::trace::raw(incr_id))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_move, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_move_resp,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, offset, uint64_t, size,
                    uint32_t, checksum, uint32_t, node, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_move_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_recv,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, base_id, uint64_t, incr_id,
                    uint64_t, offset, uint64_t, size, uint32_t, checksum, uint32_t, node),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, base_id, tq::trace::raw(base_id))
    lttng_ust_field_integer(uint64_t, incr_id, tq::trace::raw(incr_id))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_recv, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_recv_resp,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, offset, uint64_t, size,
                    uint32_t, checksum, uint32_t, node, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_recv_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_send,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, base_id, uint64_t, incr_id,
                    uint64_t, offset, uint64_t, size, uint32_t, checksum, uint32_t, node),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, base_id, tq::trace::raw(base_id))
    lttng_ust_field_integer(uint64_t, incr_id, tq::trace::raw(incr_id))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_send, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, fr_snap_send_resp,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id, cdb::version, version, dm::dev_id, gid, uint64_t, offset, uint64_t, size,
                    uint32_t, checksum, uint32_t, node, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, sm_id, tq::trace::raw(sm_id))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, gid, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(size))
    lttng_ust_field_integer(uint32_t, checksum, tq::trace::raw(checksum))
    lttng_ust_field_integer(int32_t, node, tq::trace::raw(node))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, fr_snap_send_resp, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)


// ---- a scan of a stored replica for damaged blocks (DeviceScanRequest):
// each entry of the bad-block list taken (or the replica found gone), the
// end of the list, a step without a damaged block, a repair read's answer
// (redo: the block is sent again), and the scan's end.

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_process_block,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, logical, uint64_t, physical, uint64_t, length),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, logical, tq::trace::raw(logical))
    lttng_ust_field_integer(uint64_t, physical, tq::trace::raw(physical))
    lttng_ust_field_integer(uint64_t, length, tq::trace::raw(length))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_process_block, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_device_moved,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, logical, uint64_t, physical, uint64_t, length),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, logical, tq::trace::raw(logical))
    lttng_ust_field_integer(uint64_t, physical, tq::trace::raw(physical))
    lttng_ust_field_integer(uint64_t, length, tq::trace::raw(length))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_device_moved, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_process_block_end,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_process_block_end, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_iterator_pause,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, uint64_t, scanned, uint64_t, total),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(uint64_t, scanned, tq::trace::raw(scanned))
    lttng_ust_field_integer(uint64_t, total, tq::trace::raw(total))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_iterator_pause, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_process_response,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event, tq::Status, status, bool, redo),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))
    lttng_ust_field_integer(uint8_t, redo, tq::trace::raw(redo))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_process_response, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_request, scan_finish,
  LTTNG_UST_TP_ARGS(dm::dev_id, dev_id, sm::Event, event),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint32_t, event, tq::trace::raw(event))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_request, scan_finish, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#endif  // TQ_TRACE_TQ_REQUEST_TP_H

#include <lttng/tracepoint-event.h>
