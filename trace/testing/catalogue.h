// The expected catalogue of the providers built in trace/: for every event
// its provider, name, declared log level (-1: none), the exact signature
// text of its arguments and its record fields in order, written from the
// event tables rather than from the provider headers, so that a slip in a
// header shows up as a difference here.
//
// Field notation: name:TYPE with TYPE one of u8 u16 u32 u64 s32 s64 (a
// trailing x marks base-16 display), string, or seq<ELEM>/LEN for a
// sequence of ELEM elements whose length field is LEN. Test-only data.
#pragma once

#include <string>
#include <vector>

namespace tq::trace::testing {

// One row of the expected table. It is a plain aggregate that the rows fill by position, and four
// of the five members are const char *, so swapping two of those members would still compile and
// silently mix up their texts. The pointers own nothing; the rows below point them at string
// literals, which live as long as the program.
struct EventSpec {
  // Forms the part before the colon in full_name(). It has to be one of the names in
  // catalogue_providers(), since the session test enables events by that list.
  const char* provider;
  // The event's name as written in the provider header, case included: the tq_grpc_server rows use
  // names such as BlockInit, the other providers lower case. Together with the provider it is the
  // key by which observed events are matched.
  const char* name;
  // The numbers are the tracing library's own: 5 is NOTICE, 6 is INFO and 14 is DEBUG. For
  // example, log_full is declared with LTTNG_UST_TRACEPOINT_LOGLEVEL_INFO and has 6 here, the
  // number that `lttng list -u` prints in parentheses and parse_list() reads.
  int level;  // 5, 6, 14, or -1 when none is declared
  // The text of LTTNG_UST_TP_ARGS as alternating types and names, so "uint64_t, sm_id" is one
  // argument, not two. Spacing around an asterisk follows the declaration, hence both "uint32_t *"
  // and "const uint32_t*" occur. The session tests switch this comparison off, because neither an
  // event list nor trace metadata carries the argument types.
  const char* signature;
  // Describes the record, not the arguments, so names, order and number may differ from the
  // signature: argument sm_id is recorded as sm, and a pointer with its count becomes one seq
  // field. A spec must not contain a space, since the session test splits the text at whitespace.
  // It also adds up widths from it: frd_reply has u32 and u64, 96 bits, which gives 12 bytes.
  const char* fields;  // space-separated field specs
};

// Lies outside the library's range of 0 to 14, so it cannot be mistaken for a declared level. A
// listing or a trace still shows a level for such events, the library's default, which is why the
// session tests pass kLibraryDefaultLevel as no_level_as when they compare.
inline constexpr int kNoLevel = -1;

// The providers whose events this catalogue lists completely.
inline const std::vector<std::string>& catalogue_providers() {
  // Built once, on the first call. The metadata test joins the names into the event list
  // "tq_sm:*,thread:*,tq_ts:*" and so on, which enables whole providers. A provider added here
  // therefore needs a row in catalogue() for each of its events, not just for those a test fires.
  // The order of the names does not matter to the tests, which either join them or search them
  // from the start.
  static const std::vector<std::string> p = {"tq_sm",          "thread",         "tq_ts",     "log_wb",
                                             "tq_grpc_server", "tq_grpc_client", "tq_request"};
  // The reference stays good until static objects are destroyed at exit, so callers can loop over
  // it without a copy.
  return p;
}

// The table is built on the first call and shared from then on. Texts that belong to a shape
// rather than to a single event are named first, and the rows refer to them. Lookups such as
// fields_of() in the session test walk the table from the top and take the first match, so a
// second row with the same provider and name would never be found that way.
inline const std::vector<EventSpec>& catalogue() {
  // Shared by scan_process_block and scan_device_moved. The other scan events carry fewer or
  // different values after the event and spell out their own text.
  static const char* const kScanBlockSig =
      "dm::dev_id, dev_id, sm::Event, event, uint64_t, logical, uint64_t, physical, uint64_t, length";
  // The sm::Event argument is recorded as u32 here, as in write_done, whereas version_update
  // records it as s32. The signedness follows the individual event and cannot be derived from the
  // argument's type.
  static const char* const kScanBlockFields = "dev_id:u64 event:u32 logical:u64 physical:u64 length:u64";
  // The arguments come size first, offset second. Both are integers that convert to each other, so
  // an emit with the two swapped would still compile.
  static const char* const kTsRead = "size_t, size, off_t, offset";
  // The record puts the offset first, the reverse of the arguments. The offset has to be signed:
  // the session test emits find_page with -4096 and expects that text back, while u64 would show
  // 18446744073709547520.
  static const char* const kTsReadFields = "offset:s64 size:u64";
  // One shape for the three calc_chksum events, which mark different points of the same work and
  // so carry the same values. erase_cmap looks similar but has no size, so it has its own text.
  static const char* const kTsCalc = "dm::dev_id, gid, io::off, offset, size_t, size, cdb::version, version, uint64_t, time";
  // The gid argument is recorded under the name dev. The offset is u64 although its type is
  // io::off, which the log_wb rows record as s64. The session test shows the same choice in
  // tq_ts:update, where an offset of 9223372036854775808 is expected, one more than s64 can hold.
  static const char* const kTsCalcFields = "dev:u64 offset:u64 size:u64 version:u64 time:u64";
  // Has to match the argument list of TQ_LOG_WB_IO_EVENT in log_wb_tp.h. That macro declares five
  // events, so one change to it makes five rows differ until this text follows. The checksum
  // pointer is not const, unlike the one in the tq_request signatures.
  static const char* const kWbIo =
      "dm::dev_id, gid, net::node_id, identity, io::len32, size, io::off, offset, uint32_t *, chksum, size_t, chksum_count";
  // The count is not a spec of its own: it is the sequence's length, u64 because the argument is a
  // size_t. A reader shows it as _chksum_length, so two checksums give "_chksum_length = 2"
  // followed by two elements, and none gives "_chksum_length = 0" with an empty list. The x on gid
  // makes 2748 read as 0xABC.
  static const char* const kWbIoFields = "gid:u64x identity:u32 size:u32 offset:s64 chksum:seq<u32>/u64";
  // The first four arguments of kWbIo, matching TQ_LOG_WB_IO_DONE_EVENT. There is neither a status
  // nor a request id among them, so a done record says nothing about success, and these four
  // values are what it has in common with the record of its start.
  static const char* const kWbDone = "dm::dev_id, gid, net::node_id, identity, io::len32, size, io::off, offset";
  // The same four specs that open kWbIoFields, with no sequence after them. The payload therefore
  // has a fixed width: 64 + 32 + 32 + 64 bits, or 24 bytes.
  static const char* const kWbDoneFields = "gid:u64x identity:u32 size:u32 offset:s64";
  // For service calls that record nothing but their tag. The level is not part of the shared
  // shape: NodeStatGet and StorageLoadGet use this text at level 6, the other calls at 5.
  static const char* const kTag = "uint64_t, request_tag";
  // Shown in decimal, without the trailing x that the state-machine ids carry.
  static const char* const kTagFields = "request_tag:u64";
  // The device id is a plain uint64_t here, not the dm::dev_id of the data-path events. Both are
  // recorded as u64, so the difference shows in the signature alone.
  static const char* const kDev = "uint64_t, request_tag, uint64_t, dev_id";
  // Goes with kDev in three rows whose levels differ: BlockStateChange and BlockMinor have 5,
  // BlockBytesUsed has 14.
  static const char* const kDevFields = "request_tag:u64 dev_id:u64";
  // The argument is called node. Ping also passes a 32-bit node number, but names it node_id and
  // adds an op_id, so it cannot share this text.
  static const char* const kNode = "uint64_t, request_tag, uint32_t, node";
  // The node is unsigned here, while node_down_notify of the callback client records its node_id
  // as s32.
  static const char* const kNodeFields = "request_tag:u64 node:u32";
  // The tag comes last, as in several other callback events, whereas the service's events put it
  // first. Copying a row from one provider to the other needs that order checked.
  static const char* const kAlert = "AlertType, alert_type, uint64_t, request_tag";
  // The enumeration is recorded as a signed 32-bit number, so a trace shows the alert's value and
  // not its name.
  static const char* const kAlertFields = "alert_type:s32 request_tag:u64";
  // Used by resync_request_id. The two literals are joined by the compiler with nothing in
  // between, so the comma and space at the end of the first are part of the text. The nodes are
  // net::node_id16, which is why their elements are u16 in the record and not the u32 of a full
  // resync.
  static const char* const kResyncSig =
      "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset, curr_nodes, "
      "const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes";
  // Repeats kResyncSig and appends the status. It cannot be composed from that constant, because
  // adjacent-literal joining works on literals and not on pointers, so a change to the common
  // arguments has to be made in both places.
  static const char* const kResyncEndSig =
      "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, dm::node_subset, curr_nodes, "
      "const net::node_id16 *, nodes, uint32_t, num_nodes, dm::node_subset, next_nodes, tq::Status, status";
  // Nine arguments become eight fields, since num_nodes is absorbed as the u32 length of nodes.
  // The two node subsets are shown in base 16, and the status closes the record after next_nodes,
  // as in the signature.
  static const char* const kResyncEndFields =
      "sm:u64x identity:s32 gid:u64 version:u64 curr_nodes:u64x nodes:seq<u16>/u32 next_nodes:u64x status:s32";
  // Two lists, each pointer followed directly by its own count: nodes with num_nodes,
  // new_rset_nodes with num_nr_nodes. full_resync_complete takes the same arguments plus a status
  // and writes them out in its own row, so the two texts have to be changed together.
  static const char* const kFullResyncSig =
      "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, const node_id *, nodes, "
      "uint32_t, num_nodes, const node_id *, new_rset_nodes, uint32_t, num_nr_nodes";
  // Eight arguments give six fields, because each count turns into the length of its sequence.
  // Both lists have u32 elements and a u32 length, and either may be empty on its own, in which
  // case its length is recorded as zero.
  static const char* const kFullResyncFields =
      "sm:u64x identity:s32 gid:u64 version:u64 nodes:seq<u32>/u32 new_rset_nodes:seq<u32>/u32";

  // Rows are grouped by provider. Irregular types follow the single event and should not be evened
  // out: ts_mismatch records sm as plain u64, and resync_timestamp_msg records the int recs as
  // u64. Mind the commas between literals: if the one between signature and fields is dropped, the
  // compiler joins the two texts, the row still compiles, and fields is left null, from which
  // fields_of() would then build a std::string, which is undefined behaviour.
  static const std::vector<EventSpec> events = {
      // State-machine engine.
      {"tq_sm", "run_event_start", 14,
       "uint64_t, sm_id, uint32_t, type, uint32_t, state, sm::Event, event, uint32_t, next_state",
       "sm:u64x type:u32 state:u32 event:u32 next_state:u32"},

      // Worker threads (never fired).
      {"thread", "run", 14,
       "uint64_t, pending, uint64_t, items_cpu, uint64_t, items_high, uint64_t, items_low, uint64_t, num_cpu, "
       "uint64_t, num_io, uint64_t, num_high, uint64_t, num_low",
       "pending:u64x items_cpu:u64 items_high:u64 items_low:u64 num_cpu:u64 num_io:u64 num_high:u64 num_low:u64"},
      {"thread", "sleep", 14, "uint64_t, id", "id:u64"},
      {"thread", "wakeup", 14,
       "uint64_t, items_low, uint64_t, items_high, uint64_t, items_cpu, uint64_t, active, uint64_t, num_wakeups",
       "items_low:u64 items_high:u64 items_cpu:u64 active:u64 num_wakeups:u64"},
      {"thread", "wakeup_thread", 14, "uint64_t, id", "id:u64"},

      // Timestamp map.
      {"tq_ts", "update", 14,
       "node_id, identity, dm::dev_id, gid, io::off, offset, uint64_t, count, cdb::version, version, uint64_t, time",
       "identity:u32 dev:u64 offset:u64 count:u64 version:u64 time:u64"},
      {"tq_ts", "done", 14,
       "node_id, identity, dm::dev_id, gid, io::off, offset, uint64_t, count, cdb::version, version, uint64_t, time, "
       "int32_t, num_nodes",
       "identity:u32 dev:u64 offset:u64 count:u64 version:u64 time:u64 num_nodes:s32"},
      {"tq_ts", "update_cmap_1", 14,
       "dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time, cdb::version, curr_version, uint64_t, "
       "curr_time, cdb::version, prev_version, uint64_t, prev_time, int32_t, num_nodes",
       "dev:u64 offset:u64 version:u64 time:u64 curr_version:u64 curr_time:u64 prev_version:u64 prev_time:u64 "
       "num_nodes:s32"},
      {"tq_ts", "update_cmap_2", 14,
       "dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time, cdb::version, prev_version, uint64_t, "
       "prev_time",
       "dev:u64 offset:u64 version:u64 time:u64 prev_version:u64 prev_time:u64"},
      {"tq_ts", "erase_cmap", 14, "dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time",
       "dev:u64 offset:u64 version:u64 time:u64"},
      {"tq_ts", "replay_csum_mismatch", 6,
       "dm::dev_id, gid, io::off, offset, cdb::version, version, uint64_t, time, uint32_t, ts_csum, uint32_t, disk_csum",
       "dev:u64 offset:u64 version:u64 time:u64 ts_csum:u32 disk_csum:u32"},
      {"tq_ts", "calc_chksum", 6, kTsCalc, kTsCalcFields},
      {"tq_ts", "calc_chksum_read_done", 6, kTsCalc, kTsCalcFields},
      {"tq_ts", "calc_chksum_done", 6, kTsCalc, kTsCalcFields},
      {"tq_ts", "start_flush", 6, "node_id, identity, uint64_t, size, uint64_t, log_lsn, uint64_t, flush_lsn",
       "identity:u32 size:u64 log_lsn:u64 flush_lsn:u64"},
      {"tq_ts", "flush_l0", 6, "node_id, identity, uint64_t, l0_size, uint64_t, l1_size",
       "identity:u32 l0_size:u64 l1_size:u64"},
      {"tq_ts", "flush_l1", 6, "node_id, identity, uint64_t, curr_size, uint64_t, prev_size",
       "identity:u32 curr_size:u64 prev_size:u64"},
      {"tq_ts", "checkpoint_start", 6, "node_id, identity, uint64_t, lsn, uint64_t, curr_size",
       "identity:u32 lsn:u64 curr_size:u64"},
      {"tq_ts", "checkpoint_scan_done", 6, "node_id, identity", "identity:u32"},
      {"tq_ts", "checkpoint_done", 6, "node_id, identity", "identity:u32"},
      {"tq_ts", "read_buf", 6, kTsRead, kTsReadFields},
      {"tq_ts", "read_dev_st", 6, kTsRead, kTsReadFields},
      {"tq_ts", "read_pg_lvl", 6, kTsRead, kTsReadFields},
      {"tq_ts", "find_page", 6, kTsRead, kTsReadFields},
      {"tq_ts", "find_disk_int", 6, kTsRead, kTsReadFields},
      {"tq_ts", "read_nxt_lvl", 6, kTsRead, kTsReadFields},
      {"tq_ts", "wr_nxt_lvl", 6, kTsRead, kTsReadFields},
      {"tq_ts", "wr_nxt_lvl_f", 6, kTsRead, kTsReadFields},
      {"tq_ts", "flush", 6, kTsRead, kTsReadFields},
      {"tq_ts", "flush_extra", 6, kTsRead, kTsReadFields},
      {"tq_ts", "finalize", 6, kTsRead, kTsReadFields},

      // Write log and write-back.
      {"log_wb", "log_full", 6, "uint64_t, sm_id", "sm:u64x"},
      {"log_wb", "force_flush", 6, "uint64_t, available, uint64_t, size", "available:u64 size:u64"},
      {"log_wb", "pwrite_log", kNoLevel, kWbIo, kWbIoFields},
      {"log_wb", "pwrite_log_done", kNoLevel, kWbDone, kWbDoneFields},
      {"log_wb", "pread_log", kNoLevel, kWbIo, kWbIoFields},
      {"log_wb", "pread_log_done", kNoLevel, kWbDone, kWbDoneFields},
      {"log_wb", "pwrite_data", kNoLevel, kWbIo, kWbIoFields},
      {"log_wb", "pwrite_data_done", kNoLevel, kWbDone, kWbDoneFields},
      {"log_wb", "pwrite_replay", kNoLevel, kWbIo, kWbIoFields},
      {"log_wb", "pwrite_replay_done", kNoLevel, kWbDone, kWbDoneFields},
      {"log_wb", "pwrite_replay_discard", kNoLevel, kWbIo, kWbIoFields},
      {"log_wb", "pwrite_replay_discard_done", kNoLevel, kWbDone, kWbDoneFields},
      {"log_wb", "fsync_data", 6,
       "dm::pool_id, pool, net::node_id, identity, uint64_t, syncs, io::len, dirty_limit, io::len, dirty_bytes, "
       "int64_t, fq_size",
       "pool_id:s32 identity:u32 syncs:u64 dirty_limit:s64 dirty_bytes:s64 fq_size:s64"},
      {"log_wb", "fsync_data_done", 6,
       "dm::pool_id, pool, net::node_id, identity, uint64_t, syncs, io::len, dirty_curr, io::len, dirty_next, "
       "uint64_t, suspend, uint64_t, duration, uint64_t, bandwidth, bool, b2b_sync",
       "pool_id:s32 identity:u32 syncs:u64 dirty_curr:s64 dirty_next:s64 suspend:u64 duration:u64 bandwidth:u64 "
       "b2b_sync:u8"},

      // Control-plane service.
      {"tq_grpc_server", "BlockInitCheck", 5,
       "uint64_t, request_tag, uint64_t, version, uint64_t, identity, const char *, base_dir",
       "request_tag:u64 version:u64 identity:u64 base_dir:string"},
      {"tq_grpc_server", "BlockInit", 5,
       "uint64_t, request_tag, uint64_t, version, uint64_t, identity, uint64_t, num_nodes, size_t, num_pool_ids, "
       "const uint32_t *, data_pool_ids",
       "request_tag:u64 version:u64 identity:u64 num_nodes:u64 data_pool_ids:seq<u32>/u64"},
      {"tq_grpc_server", "DefaultRuntimeConfig", 5, kTag, kTagFields},
      {"tq_grpc_server", "BlockConsistencyCheck", 5, kTag, kTagFields},
      {"tq_grpc_server", "BlockConsistencyCheckClear", 5, kTag, kTagFields},
      {"tq_grpc_server", "BlockCreate", 5, kTag, kTagFields},
      {"tq_grpc_server", "GetBlockActiveRequests", 5, kTag, kTagFields},
      {"tq_grpc_server", "DeviceScanStatus", 5, kTag, kTagFields},
      {"tq_grpc_server", "NodeStatGet", 6, kTag, kTagFields},
      {"tq_grpc_server", "StorageLoadGet", 6, kTag, kTagFields},
      {"tq_grpc_server", "BlockStateChange", 5, kDev, kDevFields},
      {"tq_grpc_server", "BlockMinor", 5, kDev, kDevFields},
      {"tq_grpc_server", "BlockBytesUsed", 14, kDev, kDevFields},
      {"tq_grpc_server", "BlockStateClone", 5,
       "uint64_t, request_tag, uint64_t, global_id, uint64_t, op_id, const char *, mount_path",
       "request_tag:u64 global_id:u64 op_id:u64 mount_path:string"},
      {"tq_grpc_server", "BlockStateNotifyFailed", 5, "uint64_t, request_tag, uint64_t, token",
       "request_tag:u64 token:u64"},
      {"tq_grpc_server", "BlockUninit", 5, "uint64_t, request_tag, bool, shutdown", "request_tag:u64 shutdown:u8"},
      {"tq_grpc_server", "DeviceScanStart", 5, "uint64_t, request_tag, bool, resume", "request_tag:u64 resume:u8"},
      {"tq_grpc_server", "DeviceScanStop", 5, "uint64_t, request_tag, bool, pause", "request_tag:u64 pause:u8"},
      {"tq_grpc_server", "NodeAdd", 5, kNode, kNodeFields},
      {"tq_grpc_server", "NodeUp", 5, kNode, kNodeFields},
      {"tq_grpc_server", "NodeStorageDown", 5, kNode, kNodeFields},
      {"tq_grpc_server", "NodeDown", 5, kNode, kNodeFields},
      {"tq_grpc_server", "NodeRemove", 5, kNode, kNodeFields},
      {"tq_grpc_server", "Ping", 5, "uint64_t, request_tag, uint32_t, node_id, uint64_t, op_id",
       "request_tag:u64 node_id:u32 op_id:u64"},
      {"tq_grpc_server", "MigrateCloudSnap", 5, "uint64_t, request_tag, uint64_t, source, uint64_t, destination",
       "request_tag:u64 source:u64 destination:u64"},
      {"tq_grpc_server", "DeviceStatusGet", 6, "uint64_t, request_tag, uint64_t, id, uint64_t, num_statuses",
       "request_tag:u64 id:u64 num_statuses:u64"},
      {"tq_grpc_server", "ClusterStatsUpdate", 6, "uint64_t, request_tag, uint64_t, num_node_loads",
       "request_tag:u64 num_node_loads:u64"},

      // Callback client.
      {"tq_grpc_client", "block_ready", kNoLevel, "int, rpc_op, uint64_t, request_tag", "rpc_op:s32 request_tag:u64"},
      {"tq_grpc_client", "clear_alert", kNoLevel, kAlert, kAlertFields},
      {"tq_grpc_client", "raise_alert", kNoLevel, kAlert, kAlertFields},
      {"tq_grpc_client", "node_down_notify", kNoLevel, "int32_t, node_id, uint64_t, request_tag",
       "node_id:s32 request_tag:u64"},
      {"tq_grpc_client", "block_state_notify", kNoLevel, "uint64_t, token, uint64_t, dev_id, uint64_t, request_tag",
       "token:u64 dev_id:u64 request_tag:u64"},
      {"tq_grpc_client", "block_state_op_complete", kNoLevel, "uint64_t, op_id, int, status, uint64_t, request_tag",
       "op_id:u64 status:s32 request_tag:u64"},
      {"tq_grpc_client", "signal_events_handler", kNoLevel,
       "uint64_t, request_tag, int, rpc_op, const char *, rpc_op_str",
       "request_tag:u64 rpc_op:s32 rpc_op_str:string"},
      {"tq_grpc_client", "grpc_events_handler", kNoLevel, "uint64_t, recv_tag, int, next_status, int, error_code",
       "recv_tag:u64 next_status:s32 error_code:s32"},

      // Requests of the data path.
      {"tq_request", "version_mismatch", 6, "uint64_t, sm_id, cdb::version, version_required, cdb::version, version",
       "sm:u64x version_required:u64 version:u64"},
      {"tq_request", "version_update", 6,
       "uint64_t, sm_id, sm::Event, event, cdb::version, old_version, cdb::version, new_version",
       "sm:u64x event:s32 old_version:u64 new_version:u64"},
      {"tq_request", "rr_get_device", 6,
       "uint64_t, sm_id, const char *, msg, net::node_id, identity, cdb::version, version, cdb::version, "
       "remote_version",
       "sm:u64x msg:string identity:s32 version:u64 remote_version:u64"},
      {"tq_request", "write_done", 6, "uint64_t, sm_id, net::node_id, identity, net::node_id, peer_id, sm::Event, event",
       "sm:u64x identity:s32 peer_id:s32 event:u32"},
      // A delayed kernel flush answered at once (volume id, kernel request id).
      {"tq_request", "frd_reply", 6, "uint32_t, gid, uint64_t, unique_id", "gid:u32 unique_id:u64"},
      {"tq_request", "enqueued", 6, "dm::dev_id, dev_id, const rdwr_in*, rdwr",
       "dev_id:u64 opcode:s32 offset:u64 size:u64 unique_id:u64"},
      {"tq_request", "wr_id_req", 6,
       "uint64_t, sm_id, uint64_t, parent_sm, uint32_t, type, net::node_id, identity, dm::dev_id, gid, uint64_t, "
       "unique_id, int64_t, offset, int32_t, size, int32_t, flags",
       "sm:u64x parent_sm:u64x type:u32 identity:s32 gid:u64 unique_id:u64 offset:s64 size:s32 flags:s32"},
      {"tq_request", "wr_id_req_done", 6, "uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status",
       "sm:u64x unique_id:u64 gid:u64 status:s32"},
      {"tq_request", "wr_repl_id_req", 6,
       "const tq::trace::wr_piece*, w, const uint32_t*, chksum, uint32_t, chksum_count",
       "sm:u64x parent_sm:u64x type:u32 identity:s32 gid:u64 repl_set_id:u64 offset:s64 size:s32 flags:s32 "
       "chksum:seq<u32>/u32"},
      {"tq_request", "wr_repl_id_req_csum", 6,
       "const tq::trace::wr_piece*, w, const uint32_t*, chksum, uint32_t, chksum_count",
       "sm:u64x parent_sm:u64x type:u32 identity:s32 gid:u64 repl_set_id:u64 offset:s64 size:s32 flags:s32 "
       "proxy_node:u32 credits_reserved:u64 chksum:seq<u32>/u32"},
      {"tq_request", "wr_repl_id_req_csum_rr", 6,
       "const tq::trace::wr_piece*, w, const uint32_t*, chksum, uint32_t, chksum_count",
       "sm:u64x parent_sm:u64x type:u32 identity:s32 gid:u64 repl_set_id:u64 offset:s64 size:s32 flags:s32 "
       "proxy_node:u32 credits_reserved:u64 chksum:seq<u32>/u32"},
      {"tq_request", "wr_repl_id_req_done", 6, "net::node_id, identity, dm::dev_id, gid, int32_t, status",
       "identity:s32 gid:u64 status:s32"},
      {"tq_request", "wr_repl_reply", 6, "uint64_t, sm_id, dm::dev_id, gid, int32_t, status",
       "sm:u64x gid:u64 status:s32"},
      {"tq_request", "wr_reply", 6, "uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status",
       "sm:u64x unique_id:u64 gid:u64 status:s32"},
      {"tq_request", "rr_id_req", 6,
       "uint64_t, sm_id, uint64_t, parent_sm, uint32_t, type, net::node_id, identity, dm::dev_id, gid, uint64_t, "
       "unique_id, int64_t, offset, int32_t, size, int32_t, flags",
       "sm:u64x parent_sm:u64x type:u32 identity:s32 gid:u64 unique_id:u64 offset:s64 size:s32 flags:s32"},
      {"tq_request", "rr_id_req_done", 6, "uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status",
       "sm:u64x unique_id:u64 gid:u64 status:s32"},
      {"tq_request", "rr_repl_id_req", 6,
       "uint64_t, sm_id, uint64_t, parent_sm, uint32_t, type, net::node_id, identity, dm::dev_id, gid, int64_t, "
       "offset, dm::rset_id, repl_set_id, int32_t, size, int32_t, flags",
       "sm:u64x parent_sm:u64x type:u32 identity:s32 gid:u64 offset:s64 repl_set_id:u64 size:s32 flags:s32"},
      {"tq_request", "rr_send_read_sm", 6, "uint64_t, sm_id, net::node_id, identity, net::node_id, peer",
       "sm:u64x identity:s32 peer:s32"},
      {"tq_request", "rrr_chksum", 6,
       "uint64_t, sm_id, net::node_id, identity, net::node_id, peer_id, const uint32_t*, chksum, uint32_t, "
       "chksum_count",
       "sm:u64x identity:s32 peer_id:s32 chksum:seq<u32>/u32"},
      {"tq_request", "ts_mismatch", 5,
       "uint64_t, sm_id, const net::Timestamp*, node_ts, const net::Timestamp*, expected_ts",
       "sm:u64 node_ts_version:u64 expected_ts_version:u64 node_ts_time:u64 expected_ts_time:u64 node_ts_node:u64 "
       "expected_ts_node:u64 node_ts_error:u64 expected_ts_error:u64"},
      {"tq_request", "fl_id_req", 6,
       "uint64_t, sm_id, uint64_t, parent_sm, net::node_id, identity, uint64_t, unique_id, dm::dev_id, gid",
       "sm:u64x parent_sm:u64x identity:s32 unique_id:u64 gid:u64"},
      {"tq_request", "fl_on_detach_id_req", 6, "uint64_t, sm_id, net::node_id, identity, dm::dev_id, gid",
       "sm:u64x identity:s32 gid:u64"},
      {"tq_request", "fr_reply", 6, "uint64_t, sm_id, uint64_t, unique_id, dm::dev_id, gid, int32_t, status",
       "sm:u64x unique_id:u64 gid:u64 status:s32"},
      {"tq_request", "wrr_msg_id", 6,
       "uint64_t, sm_id, uint32_t, type, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid, uint32_t, "
       "msg_id, uint64_t, xid, int64_t, offset, int32_t, size, uint64_t, flags",
       "sm:u64x type:u32 identity:s32 peer_id:s32 gid:u64 msg_id:u32 xid:u64 offset:s64 size:s32 flags:u64"},
      {"tq_request", "wrr_txid", 6,
       "uint64_t, sm_id, net::node_id, identity, dm::dev_id, gid, int64_t, offset, int32_t, size, uint64_t, txid, "
       "uint32_t, num_proxy_targets",
       "sm:u64x identity:s32 gid:u64 offset:s64 size:s32 txid:u64 num_proxy_targets:u32"},
      {"tq_request", "wrr_flush_done", 6, "uint64_t, sm_id", "sm:u64x"},
      {"tq_request", "rrr_msg_id", 6,
       "uint64_t, sm_id, uint32_t, type, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid, uint32_t, "
       "msg_id, uint64_t, xid, int64_t, offset, int32_t, size, uint64_t, flags",
       "sm:u64x type:u32 identity:s32 peer_id:s32 gid:u64 msg_id:u32 xid:u64 offset:s64 size:s32 flags:u64"},
      {"tq_request", "rcr_msg_id", 6,
       "uint64_t, sm_id, uint32_t, type, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid, uint32_t, "
       "msg_id, uint64_t, xid, int64_t, offset, int32_t, size, uint64_t, flags",
       "sm:u64x type:u32 identity:s32 peer_id:s32 gid:u64 msg_id:u32 xid:u64 offset:s64 size:s32 flags:u64"},
      {"tq_request", "rrr_fill_ts", 6, "uint64_t, sm_id, dm::dev_id, gid, io::off, offset, int32_t, size",
       "sm:u64x gid:u64 offset:u64 size:s32"},
      {"tq_request", "rrr_read_ts", 6,
       "uint64_t, sm_id, dm::dev_id, gid, io::off, offset, int32_t, size, cdb::version, ts_version, uint64_t, "
       "ts_time",
       "sm:u64x gid:u64 offset:u64 size:s32 ts_version:u64 ts_time:u64"},
      {"tq_request", "flush_rr_msg_id", 6,
       "uint64_t, sm_id, net::node_id, identity, net::node_id, peer_id, dm::dev_id, gid, uint32_t, msg_id, "
       "uint32_t, xid",
       "sm:u64x identity:s32 peer_id:s32 gid:u64 msg_id:u32 xid:u32"},
      // Snapshots: the coordinator's request, each replica's answer, the
      // replica's request.
      {"tq_request", "clone_msg_id", 6,
       "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, dm::dev_id, clone_id, bool, readonly, cdb::op_id, op_id",
       "sm:u64x identity:s32 gid:u64 clone_id:u64 readonly:u8 op_id:u64"},
      {"tq_request", "clone_resp", 6, "uint64_t, sm_id, node_id, peer_id, tq::Status, status",
       "sm:u64x peer_id:s32 status:s32"},
      {"tq_request", "clone_rr_msg_id", 6,
       "uint64_t, sm_id, node_id, identity, node_id, peer_id, dm::dev_id, gid, MsgId, msg_id, uint32_t, xid, "
       "dm::dev_id, clone_id, bool, readonly",
       "sm:u64x identity:s32 peer_id:s32 gid:u64 msg_id:u32 xid:u32 clone_id:u64 readonly:u8"},
      // The replica add of a replication set.
      {"tq_request", "repl_add_request", 6,
       "uint64_t, sm_id, uint32_t, type, node_id, identity, dm::dev_id, gid, node_id, rcv_node, dm::pool_id, "
       "rcv_pool_id",
       "sm:u64x type:u32 identity:s32 gid:u64 rcv_node:s32 rcv_pool_id:s32"},
      // The resync of a replication set.
      {"tq_request", "resync_request_id", 6, kResyncSig, "sm:u64x identity:s32 gid:u64 version:u64 curr_nodes:u64x "
       "nodes:seq<u16>/u32 next_nodes:u64x"},
      {"tq_request", "resync_timestamp_msg", 6,
       "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, node_id, peer_id, int, recs, "
       "int, eof, tq::Status, status",
       "sm:u64x identity:s32 gid:u64 version:u64 peer_id:u64 recs:u64 eof:u64 status:s32"},
      {"tq_request", "resync_range", kNoLevel,
       "uint64_t, sm_id, uint64_t, parent_sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, uint16_t, "
       "begin_block, uint16_t, end_block, net::Timestamp*, max_ts",
       "sm:u64x parent_sm:u64x identity:s32 gid:u64 offset:u64 begin_block:u16 end_block:u16 max_ts_version:u64 "
       "max_ts_time:u64"},
      {"tq_request", "resync_range_read", 6,
       "uint64_t, sm_id, uint64_t, parent_sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, uint16_t, "
       "num_blocks",
       "sm:u64x parent_sm:u64x identity:s32 gid:u64 offset:u64 num_blocks:u16"},
      {"tq_request", "resync_write_done", 6,
       "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, io::off, offset, io::len, size, int, reason",
       "sm:u64x identity:s32 gid:u64 offset:u64 size:s32 reason:s32"},
      {"tq_request", "resync_range_complete", 6, kResyncEndSig, kResyncEndFields},
      {"tq_request", "resync_complete", 6, kResyncEndSig, kResyncEndFields},
      {"tq_request", "full_resync_request_id", 6, kFullResyncSig, kFullResyncFields},
      {"tq_request", "full_resync_complete", 6,
       "uint64_t, sm_id, node_id, identity, dm::dev_id, gid, cdb::version, version, const node_id *, nodes, "
       "uint32_t, num_nodes, const node_id *, new_rset_nodes, uint32_t, num_nr_nodes, tq::Status, status",
       "sm:u64x identity:s32 gid:u64 version:u64 nodes:seq<u32>/u32 new_rset_nodes:seq<u32>/u32 status:s32"},
      // The scan of a stored replica for damaged blocks.
      {"tq_request", "scan_process_block", 6, kScanBlockSig, kScanBlockFields},
      {"tq_request", "scan_device_moved", 6, kScanBlockSig, kScanBlockFields},
      {"tq_request", "scan_process_block_end", 6, "dm::dev_id, dev_id, sm::Event, event", "dev_id:u64 event:u32"},
      {"tq_request", "scan_iterator_pause", 6,
       "dm::dev_id, dev_id, sm::Event, event, uint64_t, scanned, uint64_t, total",
       "dev_id:u64 event:u32 scanned:u64 total:u64"},
      {"tq_request", "scan_process_response", 6,
       "dm::dev_id, dev_id, sm::Event, event, tq::Status, status, bool, redo",
       "dev_id:u64 event:u32 status:s32 redo:u8"},
      {"tq_request", "scan_finish", 6, "dm::dev_id, dev_id, sm::Event, event", "dev_id:u64 event:u32"},
      {"tq_request", "reset_ts", 6,
       "dm::dev_id, dev_id, net::node_id, identity, uint64_t, vid, uint64_t, off, uint64_t, count, uint64_t, "
       "version, uint64_t, cversion, bool, last",
       "dev_id:u64 identity:s32 vid:u64x off:u64 count:u64 version:u64 cversion:u64 last:u8"},
  };
  // Returned by reference, so the session tests can call catalogue() repeatedly, even once per
  // field lookup, without building the rows again.
  return events;
}

// Gives the provider:event form that `lttng list -u` and babeltrace2 print, for example "log_wb"
// and "log_full" become "log_wb:log_full", so the result can be compared directly with the names
// parsed from their output. The first operand is turned into a std::string because two const char
// * values cannot be added. Neither pointer may be null. Each call returns a new string, which is
// cheap enough for a test's linear search.
inline std::string full_name(const EventSpec& e) { return std::string(e.provider) + ":" + e.name; }

}  // namespace tq::trace::testing
