// sm::Event: the one event enumeration shared by every state machine.
//
// Values are fixed (0..91, alphabetical): they are stored in transition
// tables, printed in logs through sm::event_names and carried in trace
// events, so a new event goes at its alphabetical place only together with
// every table. Value 27 keeps its historical spelling "finised_exit_quiesce".
// Constant data; any thread may read it.
#pragma once

#include <cstdint>

namespace sm {

enum Event : uint32_t {
  all_children_done = 0,
  all_extents_done = 1,
  all_writes_done = 2,
  barrier_acquired = 3,
  buffers_allocated = 4,
  cancel_local = 5,
  cancel_remote = 6,
  cancel_repl_add = 7,
  cdb_update = 8,
  cdb_update_failed = 9,
  cdb_update_failure = 10,
  cdb_update_success = 11,
  child_done = 12,
  child_write_done = 13,
  clone_reserved = 14,
  conflict_failure = 15,
  create = 16,
  create_barrier_acquired = 17,
  credits_reclaimed = 18,
  data_read = 19,
  data_request = 20,
  destroy = 21,
  domain_state_change = 22,
  done = 23,
  empty_node_set = 24,
  exit_quiesce_wait = 25,
  failure = 26,
  finised_exit_quiesce = 27,
  flush_complete = 28,
  fs_freeze_done = 29,
  fsync_done = 30,
  get_timestamps = 31,
  in_progress = 32,
  io_error = 33,
  last_transfer = 34,
  lock_acquired = 35,
  modify_barrier_acquired = 36,
  need_resync = 37,
  new_adds = 38,
  new_removes = 39,
  new_snap = 40,
  next = 41,
  next_block = 42,
  no_pending_io = 43,
  node_down = 44,
  node_down_for_long = 45,
  node_state_change = 46,
  node_storage_down = 47,
  node_up = 48,
  quiesce_barrier_acquired = 49,
  quiesce_in_progress = 50,
  quorum_failure = 51,
  quorum_success = 52,
  read_done = 53,
  receive_reply = 54,
  release_timestamps_child_done = 55,
  removed_from_cache = 56,
  repeat = 57,
  reservation_done = 58,
  reserved_resync_range = 59,
  restored_from_snap = 60,
  resync_failed_timeout = 61,
  resync_failure = 62,
  resync_failure_update_cdb = 63,
  resync_mem_reserve = 64,
  resync_retry = 65,
  resync_success = 66,
  retry = 67,
  rset_flush = 68,
  rset_flush_this_rset = 69,
  send = 70,
  send_barrier_acquired = 71,
  shutdown = 72,
  skip_resync = 73,
  sm_abort_timeout = 74,
  sm_warn_timeout = 75,
  state_watch_timeout = 76,
  storage_failure = 77,
  storage_full = 78,
  success = 79,
  timer_expired = 80,
  version_advanced = 81,
  version_change = 82,
  version_mismatch = 83,
  wait_flush = 84,
  wait_quiesce = 85,
  wait_req_reserve = 86,
  wait_reserve = 87,
  write_complete = 88,
  write_req_reserve = 89,
  write_send_only = 90,
  writeback_complete = 91,
};

// Number of events; every transition table has this many columns.
inline constexpr uint32_t num_events = 92;

// The enumerators' names, indexed by value.
extern const char* const event_names[num_events];

// The name of an event, or "unknown" for a value past the table (an event
// taken from a corrupted cell must still print).
const char* event_name(uint32_t e) noexcept;

}  // namespace sm
