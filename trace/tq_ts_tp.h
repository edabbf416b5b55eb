// Provider tq_ts: the per-block timestamp map of the replication target
// (updates and completions, checksum calculation, flushes and checkpoints of
// its on-disk levels, page reads and writes of its files). Every field is an
// argument; `dev` is the `gid` argument under another name. The eleven
// events shaped like read_buf record `offset` before `size`, the reverse of
// their argument order. update_cmap_1 is registered but never fired.
//
// Emit:  #include "trace/tq_ts_tp.h"
//        tracepoint(tq_ts, read_buf, size, offset);
// `node_id` is the cluster's net::node_id, named at file scope as the event
// signatures spell it. Any thread; a disabled event costs one load and one
// branch and evaluates no argument.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// Every event, class, instance and log level below passes the bare token tq_ts, and it must stay
// the same as this definition, because LTTng pastes the token into the symbols it generates and
// turns it into the text before the colon in names such as tq_ts:flush_l0. Renaming the provider
// therefore means changing this line, those arguments, the two helper macros that carry the token
// and the claim together. The #undef ahead of it is needed because one source file may include
// several provider headers, each setting this same macro; the last one read wins, so the
// definition stands outside the include guard and is renewed on each read.
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_ts

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// When probes are being created, lttng/tracepoint-event.h, included at the bottom, uses this path
// to read the header again several times, giving the event macros a new meaning on each pass. The
// path must therefore follow the file if it moves, and the directory holding trace/ must be on the
// include path. The event section lets those passes through by testing
// LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ, so helper uses such as TQ_TS_READ_BUF_EVENT(flush)
// expand anew each time. The block of type includes has a plain guard instead, so its headers and
// the node_id alias are taken once, before the first pass.
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_ts_tp.h"

#ifndef TQ_TRACE_TQ_TS_TYPES
#define TQ_TRACE_TQ_TS_TYPES
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/io_types.h"
#include "trace/tp_values.h"

using node_id = net::node_id;
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_TS_CLAIMED)
#define TQ_TRACE_TQ_TS_CLAIMED
#include "trace/tp_claim.h"
// This line takes effect just in a source file that defines LTTNG_UST_TRACEPOINT_CREATE_PROBES
// before including the header; a file that merely emits events skips it. TQ_TRACE_TQ_TS_CLAIMED
// limits it to one expansion per source file, however often the header is read. That guard is
// separate from the one on the events, so the claim still happens if the header was first included
// without the probe macro and then again with it. It also has to come ahead of the include at the
// bottom, which starts the repeated passes, and its argument must be the same token as the
// provider defined above.
TQ_TRACE_CLAIM_PROVIDER(tq_ts)
#endif

#if !defined(TQ_TRACE_TQ_TS_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_TS_TP_H

#include <lttng/tracepoint.h>

// Shapes shared by several events; each use is its own declaration.
#undef TQ_TS_CALC_CHKSUM_EVENT
#define TQ_TS_CALC_CHKSUM_EVENT(name)                                           \
  LTTNG_UST_TRACEPOINT_EVENT(tq_ts, name,                                       \
    LTTNG_UST_TP_ARGS(dm::dev_id, gid, io::off, offset, size_t, size, cdb::version, version, uint64_t, time), \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))               \
      lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))         \
      lttng_ust_field_integer(uint64_t, size, size)                             \
      lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))       \
      lttng_ust_field_integer(uint64_t, time, time)))                           \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, name, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#undef TQ_TS_IDENTITY_EVENT
#define TQ_TS_IDENTITY_EVENT(name)                                              \
  LTTNG_UST_TRACEPOINT_EVENT(tq_ts, name,                                       \
    LTTNG_UST_TP_ARGS(node_id, identity),                                       \
    LTTNG_UST_TP_FIELDS(                                                        \
      lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))))   \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, name, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, update,
  LTTNG_UST_TP_ARGS(node_id, identity, dm::dev_id, gid, io::off, offset, uint64_t, count, cdb::version, version, uint64_t, time),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, count, count)
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, time, time)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, update, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, done,
  LTTNG_UST_TP_ARGS(node_id, identity, dm::dev_id, gid, io::off, offset, uint64_t, count, cdb::version, version, uint64_t, time, int32_t, num_nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, count, count)
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, time, time)
    lttng_ust_field_integer(int32_t, num_nodes, num_nodes)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, done, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, update_cmap_1,
  LTTNG_UST_TP_ARGS(dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time, cdb::version, curr_version, uint64_t, curr_time, cdb::version, prev_version, uint64_t, prev_time, int32_t, num_nodes),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, time, time)
    lttng_ust_field_integer(uint64_t, curr_version, tq::trace::raw(curr_version))
    lttng_ust_field_integer(uint64_t, curr_time, curr_time)
    lttng_ust_field_integer(uint64_t, prev_version, tq::trace::raw(prev_version))
    lttng_ust_field_integer(uint64_t, prev_time, prev_time)
    lttng_ust_field_integer(int32_t, num_nodes, num_nodes)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, update_cmap_1, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, update_cmap_2,
  LTTNG_UST_TP_ARGS(dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time, cdb::version, prev_version, uint64_t, prev_time),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, time, time)
    lttng_ust_field_integer(uint64_t, prev_version, tq::trace::raw(prev_version))
    lttng_ust_field_integer(uint64_t, prev_time, prev_time)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, update_cmap_2, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, erase_cmap,
  LTTNG_UST_TP_ARGS(dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, time, time)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, erase_cmap, LTTNG_UST_TRACEPOINT_LOGLEVEL_DEBUG)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, replay_csum_mismatch,
  LTTNG_UST_TP_ARGS(dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time, uint32_t, ts_csum, uint32_t, disk_csum),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, dev, tq::trace::raw(gid))
    lttng_ust_field_integer(uint64_t, offset, tq::trace::raw(offset))
    lttng_ust_field_integer(uint64_t, version, tq::trace::raw(version))
    lttng_ust_field_integer(uint64_t, time, time)
    lttng_ust_field_integer(uint32_t, ts_csum, ts_csum)
    lttng_ust_field_integer(uint32_t, disk_csum, disk_csum)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, replay_csum_mismatch, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

TQ_TS_CALC_CHKSUM_EVENT(calc_chksum)
TQ_TS_CALC_CHKSUM_EVENT(calc_chksum_read_done)
TQ_TS_CALC_CHKSUM_EVENT(calc_chksum_done)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, start_flush,
  LTTNG_UST_TP_ARGS(node_id, identity, uint64_t, size, uint64_t, log_lsn, uint64_t, flush_lsn),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, size, size)
    lttng_ust_field_integer(uint64_t, log_lsn, log_lsn)
    lttng_ust_field_integer(uint64_t, flush_lsn, flush_lsn)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, start_flush, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, flush_l0,
  LTTNG_UST_TP_ARGS(node_id, identity, uint64_t, l0_size, uint64_t, l1_size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, l0_size, l0_size)
    lttng_ust_field_integer(uint64_t, l1_size, l1_size)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, flush_l0, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, flush_l1,
  LTTNG_UST_TP_ARGS(node_id, identity, uint64_t, curr_size, uint64_t, prev_size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, curr_size, curr_size)
    lttng_ust_field_integer(uint64_t, prev_size, prev_size)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, flush_l1, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_ts, checkpoint_start,
  LTTNG_UST_TP_ARGS(node_id, identity, uint64_t, lsn, uint64_t, curr_size),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_integer(uint64_t, lsn, lsn)
    lttng_ust_field_integer(uint64_t, curr_size, curr_size)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, checkpoint_start, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

TQ_TS_IDENTITY_EVENT(checkpoint_scan_done)
TQ_TS_IDENTITY_EVENT(checkpoint_done)

// One class for the page reads and writes of the timestamp files: `offset`
// (signed, a position in the file) first, then `size` (bytes moved).
LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq_ts, read_buf,
  LTTNG_UST_TP_ARGS(size_t, size, off_t, offset),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int64_t, offset, offset)
    lttng_ust_field_integer(uint64_t, size, size)))

#undef TQ_TS_READ_BUF_EVENT
#define TQ_TS_READ_BUF_EVENT(name)                                              \
  LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq_ts, read_buf, tq_ts, name,             \
    LTTNG_UST_TP_ARGS(size_t, size, off_t, offset))                             \
  LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_ts, name, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

TQ_TS_READ_BUF_EVENT(read_buf)
TQ_TS_READ_BUF_EVENT(read_dev_st)
TQ_TS_READ_BUF_EVENT(read_pg_lvl)
TQ_TS_READ_BUF_EVENT(find_page)
TQ_TS_READ_BUF_EVENT(find_disk_int)
TQ_TS_READ_BUF_EVENT(read_nxt_lvl)
TQ_TS_READ_BUF_EVENT(wr_nxt_lvl)
TQ_TS_READ_BUF_EVENT(wr_nxt_lvl_f)
TQ_TS_READ_BUF_EVENT(flush)
TQ_TS_READ_BUF_EVENT(flush_extra)
TQ_TS_READ_BUF_EVENT(finalize)

#endif  // TQ_TRACE_TQ_TS_TP_H

#include <lttng/tracepoint-event.h>
