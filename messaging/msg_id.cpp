/*
 * Turns a message id into printable text through a table indexed by the id's numeric value.
 */
#include "messaging/msg_id.h"

namespace {
// Order must follow the enumerators; the assert below compares only the counts, so two swapped
// names would still build.
constexpr const char* names[] = {
    "null",          "heartbeat",       "write",          "discard",
    "read",          "write_done",      "flush_done",     "get_timestamps",
    "write_clnt",    "read_clnt",       "clone",          "flush",
    "flush_clnt",    "snap_send",       "snap_receive",   "snap_move",
    "ping",          "device_scan",     "repl_add_rcv_status", "repl_add_new_transfer",
    "get_diff_extents", "read_clone",   "remove_clone",   "writeback_done",
    "clone_restore", "device_status",   "device_cache_status", "write_proxy",
    "get_vol_checksum", "read_write_proxy", "find_timestamps", "cancel",
};
static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(MsgId::max));
}  // namespace

const char* msg_id_name(MsgId id) noexcept {
  auto i = static_cast<uint32_t>(id);
  // Checked before indexing: 32 or anything larger yields "invalid".
  return i < static_cast<uint32_t>(MsgId::max) ? names[i] : "invalid";
}
