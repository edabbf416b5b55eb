// MsgId: the node-to-node message types, and the message-size bound of a
// frame. Values are wire values; ids from max upward are refused.
#pragma once

#include <cstddef>
#include <cstdint>

enum class MsgId : uint32_t {
  null = 0,
  heartbeat = 1,
  write = 2,
  discard = 3,
  read = 4,
  write_done = 5,
  flush_done = 6,
  get_timestamps = 7,
  write_clnt = 8,
  read_clnt = 9,
  clone = 10,
  flush = 11,
  flush_clnt = 12,
  snap_send = 13,
  snap_receive = 14,
  snap_move = 15,
  ping = 16,
  device_scan = 17,
  repl_add_rcv_status = 18,
  repl_add_new_transfer = 19,
  get_diff_extents = 20,
  read_clone = 21,
  remove_clone = 22,
  writeback_done = 23,
  clone_restore = 24,
  device_status = 25,
  device_cache_status = 26,
  write_proxy = 27,
  get_vol_checksum = 28,
  read_write_proxy = 29,
  find_timestamps = 30,
  cancel = 31,
  max = 32,
};

// The name of an id ("write_proxy"), or "invalid" past the table.
const char* msg_id_name(MsgId id) noexcept;

namespace net {
// Every frame carries less than this many bytes (transport header and body).
constexpr size_t max_message_len = 104857600;
}  // namespace net
