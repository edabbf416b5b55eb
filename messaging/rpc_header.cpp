/*
 * Recovers the sender's node from a link-stamped message id: 0x70103 gives node 7.
 */
#include "messaging/rpc_header.h"

#include "runtime/tq_assert.h"

namespace net {

node_id peer_of_msg_id(uint64_t id) noexcept {
  TQ_ASSERT(id != 0);
  if (((id >> 8) & 0xFF) != 0) return node_id(static_cast<uint32_t>((id >> 16) & 0xFFFF));
  return node_id::none();
}

}  // namespace net
