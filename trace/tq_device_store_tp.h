// Provider tq_device_store: the file-system device store's calls into its
// file system: a btrfs key iterator's tree searches (start and end of each
// ioctl, with the search key's object id and offset), the information
// ioctls that bracket a look-up of the file system and its devices, and the
// extent maps and damaged extents of a bad-block scan.
//
// Emit:  #include "trace/tq_device_store_tp.h"
//        tracepoint(tq_device_store, btrfs_tree_search_start, pool_id_, dev_id_, key().min_objectid,
//                   key().min_offset);
// Any thread; no lock of ours is taken; a full channel drops the record.
// The definitions and probes live in tq_trace_probes_storage (the messaging
// layer's value types), linked whole by the programs that emit them.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq_device_store

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_device_store_tp.h"

#ifndef TQ_TRACE_TQ_DEVICE_STORE_TYPES
#define TQ_TRACE_TQ_DEVICE_STORE_TYPES
#include <sys/types.h>

#include <cstdint>

#include "messaging/cluster_types.h"
#include "trace/tp_values.h"
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_DEVICE_STORE_CLAIMED)
#define TQ_TRACE_TQ_DEVICE_STORE_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq_device_store)
#endif

#if !defined(TQ_TRACE_TQ_DEVICE_STORE_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_DEVICE_STORE_TP_H

#include <lttng/tracepoint.h>

// One FS_IOC_FIEMAP call on `path`: its start and length asked for, the
// extents it returned and its flags.
LTTNG_UST_TRACEPOINT_EVENT(tq_device_store, read_extent_map,
  LTTNG_UST_TP_ARGS(const char *, path, uint64_t, start, uint64_t, length, uint32_t, nextent, uint32_t, flags),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_string(path, path)
    lttng_ust_field_integer(uint64_t, start, start)
    lttng_ust_field_integer(uint64_t, length, length)
    lttng_ust_field_integer(uint32_t, nextent, nextent)
    lttng_ust_field_integer_hex(uint32_t, flags, flags)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device_store, read_extent_map, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// A damaged extent of `path` at `start` (length -1).
LTTNG_UST_TRACEPOINT_EVENT(tq_device_store, extent_error,
  LTTNG_UST_TP_ARGS(const char *, path, uint64_t, start, ssize_t, length),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_string(path, path)
    lttng_ust_field_integer(uint64_t, start, start)
    lttng_ust_field_integer(int64_t, length, length)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device_store, extent_error, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

// One tree search (BTRFS_IOC_TREE_SEARCH_V2) of a key iterator: the key's
// min_objectid as begin_offset and its min_offset.
LTTNG_UST_TRACEPOINT_EVENT(tq_device_store, btrfs_tree_search_start,
  LTTNG_UST_TP_ARGS(dm::pool_id, pool_id, dm::dev_id, dev_id, uint64_t, begin_offset, uint64_t, offset),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, pool_id, tq::trace::raw(pool_id))
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint64_t, begin_offset, begin_offset)
    lttng_ust_field_integer(uint64_t, offset, offset)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device_store, btrfs_tree_search_start, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_device_store, btrfs_tree_search_end,
  LTTNG_UST_TP_ARGS(dm::pool_id, pool_id, dm::dev_id, dev_id, uint64_t, begin_offset, uint64_t, offset),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, pool_id, tq::trace::raw(pool_id))
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint64_t, begin_offset, begin_offset)
    lttng_ust_field_integer(uint64_t, offset, offset)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device_store, btrfs_tree_search_end, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

// One information ioctl: its request number, and for BTRFS_IOC_DEV_INFO the
// device asked about (0 for BTRFS_IOC_FS_INFO).
LTTNG_UST_TRACEPOINT_EVENT(tq_device_store, btrfs_fs_info_start,
  LTTNG_UST_TP_ARGS(dm::pool_id, pool_id, dm::dev_id, dev_id, uint64_t, ioctl, uint64_t, dev),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, pool_id, tq::trace::raw(pool_id))
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint64_t, ioctl, ioctl)
    lttng_ust_field_integer(uint64_t, device_num, dev)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device_store, btrfs_fs_info_start, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

LTTNG_UST_TRACEPOINT_EVENT(tq_device_store, btrfs_fs_info_end,
  LTTNG_UST_TP_ARGS(dm::pool_id, pool_id, dm::dev_id, dev_id, uint64_t, ioctl),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(int32_t, pool_id, tq::trace::raw(pool_id))
    lttng_ust_field_integer(uint64_t, dev_id, tq::trace::raw(dev_id))
    lttng_ust_field_integer(uint64_t, ioctl, ioctl)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq_device_store, btrfs_fs_info_end, LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO)

#endif  // TQ_TRACE_TQ_DEVICE_STORE_TP_H

#include <lttng/tracepoint-event.h>
