// Provider log_wb: the write log and the write-back of data (log writes and
// reads, data writes, log replay, the fsync passes of the write-back lists,
// a full log and a forced log flush). The five checksum-carrying events and
// the five done events are separate declarations of two shapes; a count of
// zero records the sequence's length alone. pwrite_replay_done and
// pwrite_replay_discard_done are registered but never fired.
//
// Emit:  #include "trace/log_wb_tp.h"
//        tracepoint(log_wb, pwrite_log, gid, identity, size, offset, csums, n);
// Any thread; a disabled event costs one load and one branch and evaluates
// no argument.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// The preceding undef lets one unit read several provider headers in a row, as
// tq_storage_probes.cpp does with log_wb, tq_device_store and tq_ts. The name has to equal the
// first argument of the events declared below, because the tracing library checks the two against
// each other while it generates the probes. It is also the part before the colon in names such as
// log_wb:log_full, so renaming it means changing the event declarations, the claim and the rows in
// testing/catalogue.h together. Both lines stand outside the include guard so that they hold again
// on a repeated read.
#define LTTNG_UST_TRACEPOINT_PROVIDER log_wb

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// When probes are created, lttng/tracepoint-event.h includes this path again and again, each time
// with the event macros redefined, so that the one event list yields record layouts, size
// calculations and write code in turn. The path is resolved from the library's header, so it needs
// the trace/ prefix and has to follow the file if it moves. Those passes are why the guard below
// lets LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ through, why the shape macros are undefined before
// they are defined, and why the type headers have a guard of their own.
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/log_wb_tp.h"

#ifndef TQ_TRACE_LOG_WB_TYPES
#define TQ_TRACE_LOG_WB_TYPES
#include <cstddef>
#include <cstdint>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/io_types.h"
#include "trace/tp_values.h"
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_LOG_WB_CLAIMED)
#define TQ_TRACE_LOG_WB_CLAIMED
#include "trace/tp_claim.h"
// Expanded in a unit that defines LTTNG_UST_TRACEPOINT_CREATE_PROBES before the include, here
// tq_storage_probes.cpp; a unit that merely emits events skips it and does not take in tp_claim.h.
// TQ_TRACE_LOG_WB_CLAIMED is defined first, so a second read of the header in the same unit does
// not expand the claim twice. The argument has to stay the same token as the provider name above.
TQ_TRACE_CLAIM_PROVIDER(log_wb)
#endif

#if !defined(TQ_TRACE_LOG_WB_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_LOG_WB_TP_H

#include <lttng/tracepoint.h>

#undef TQ_LOG_WB_IO_EVENT
#define TQ_LOG_WB_IO_EVENT(name)                                                \
  LTTNG_UST_TRACEPOINT_EVENT(log_wb, name,                                      \
    LTTNG_UST_TP_ARGS(dm::dev_id, gid, net::node_id, identity, io::len32, size, io::off, offset, uint32_t *, chksum, size_t, chksum_count), \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer_hex(uint64_t, gid, tq::trace::raw(gid))           \
      lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))     \
      lttng_ust_field_integer(uint32_t, size, tq::trace::raw(size))             \
      lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))          \
      lttng_ust_field_sequence(uint32_t, chksum, chksum, uint64_t, chksum_count)))

#undef TQ_LOG_WB_IO_DONE_EVENT
#define TQ_LOG_WB_IO_DONE_EVENT(name)                                           \
  LTTNG_UST_TRACEPOINT_EVENT(log_wb, name,                                      \
    LTTNG_UST_TP_ARGS(dm::dev_id, gid, net::node_id, identity, io::len32, size, io::off, offset), \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer_hex(uint64_t, gid, tq::trace::raw(gid))           \
      lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))     \
      lttng_ust_field_integer(uint32_t, size, tq::trace::raw(size))             \
      lttng_ust_field_integer(int64_t, offset, tq::trace::raw(offset))))

LTTNG_UST_TRACEPOINT_EVENT(log_wb, log_full,
  LTTNG_UST_TP_ARGS(uint64_t, sm_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer_hex(uint64_t, sm, sm_id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(log_wb, log_full, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(log_wb, force_flush,
  LTTNG_UST_TP_ARGS(uint64_t, available, uint64_t, size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, available, available)
    lttng_ust_field_integer(uint64_t, size, size)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(log_wb, force_flush, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

TQ_LOG_WB_IO_EVENT(pwrite_log)
TQ_LOG_WB_IO_DONE_EVENT(pwrite_log_done)
TQ_LOG_WB_IO_EVENT(pread_log)
TQ_LOG_WB_IO_DONE_EVENT(pread_log_done)
TQ_LOG_WB_IO_EVENT(pwrite_data)
TQ_LOG_WB_IO_DONE_EVENT(pwrite_data_done)
TQ_LOG_WB_IO_EVENT(pwrite_replay)
TQ_LOG_WB_IO_DONE_EVENT(pwrite_replay_done)
TQ_LOG_WB_IO_EVENT(pwrite_replay_discard)
TQ_LOG_WB_IO_DONE_EVENT(pwrite_replay_discard_done)

LTTNG_UST_TRACEPOINT_EVENT(log_wb, fsync_data,
  LTTNG_UST_TP_ARGS(dm::pool_id, pool, net::node_id, identity, uint64_t, syncs, io::len, dirty_limit, io::len, dirty_bytes, int64_t, fq_size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, pool_id, tq::trace::raw(pool))
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, syncs, syncs)
    lttng_ust_field_integer(int64_t, dirty_limit, tq::trace::raw(dirty_limit))
    lttng_ust_field_integer(int64_t, dirty_bytes, tq::trace::raw(dirty_bytes))
    lttng_ust_field_integer(int64_t, fq_size, fq_size)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(log_wb, fsync_data, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(log_wb, fsync_data_done,
  LTTNG_UST_TP_ARGS(dm::pool_id, pool, net::node_id, identity, uint64_t, syncs, io::len, dirty_curr, io::len, dirty_next, uint64_t, suspend, uint64_t, duration, uint64_t, bandwidth, bool, b2b_sync),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, pool_id, tq::trace::raw(pool))
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, syncs, syncs)
    lttng_ust_field_integer(int64_t, dirty_curr, tq::trace::raw(dirty_curr))
    lttng_ust_field_integer(int64_t, dirty_next, tq::trace::raw(dirty_next))
    lttng_ust_field_integer(uint64_t, suspend, suspend)
    lttng_ust_field_integer(uint64_t, duration, duration)
    lttng_ust_field_integer(uint64_t, bandwidth, bandwidth)
    lttng_ust_field_integer(uint8_t, b2b_sync, b2b_sync)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(log_wb, fsync_data_done, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#endif  // TQ_TRACE_LOG_WB_TP_H

#include <lttng/tracepoint-event.h>
