/*
 * Gathers messages into one list of iovecs and tracks how far it has been written. add() takes
 * over a message, puts its frame head in front and records its length on the wire. pull() then
 * moves two cursors by the same byte count, one through the iovecs and one through the messages.
 * The lists are rewound once no bytes are left, or early by reset().
 */
#include "messaging/zmq/iovec_buf.h"

#include <cstring>

#include "runtime/tq_assert.h"

namespace zmq {

iovec_buf::iovec_buf() {
  msgs.reserve(out_batch_msgs);
  wire_len.reserve(out_batch_msgs);
  iov.reserve(256);
  side_heads.reserve(out_batch_msgs * 9);
}

size_t encode_frame_head(uint8_t* out, size_t n, uint8_t msg_flags) noexcept {
  uint8_t f = msg_flags & (msg_t::more | msg_t::command);  // the same bits as the frame's
  // 255 bytes still take the short head; 256 take the long one, its length in big-endian order, so
  // out[7] is 1 and out[8] is 0.
  if (n < 256) {
    out[0] = f;
    out[1] = static_cast<uint8_t>(n);
    return 2;
  }
  out[0] = f | frame_large;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(uint64_t(n) >> (56 - 8 * i));
  return 9;
}

void iovec_buf::add(msg_t& src) {
  TQ_ASSERT(msgs.size() < out_batch_msgs);
  msgs.emplace_back();
  msg_t& m = msgs.back();
  m.init();
  m.move(src);
  // Read before push(), which raises m.size() by the head's length.
  size_t n = m.size();
  uint8_t head[9];
  size_t hl = encode_frame_head(head, n, m.flags());
  if (m.hdr_size() + hl <= msg_t::hdr_room) {
    std::memcpy(m.push(hl), head, hl);
  } else {
    // A header room already full: the head goes in a side buffer, whose
    // capacity (9 bytes per message) is reserved so it never moves.
    size_t at = side_heads.size();
    side_heads.insert(side_heads.end(), head, head + hl);
    iov.push_back({side_heads.data() + at, hl});
  }
  // A head pushed above counts as header bytes here, so it leaves in the same iovec as them.
  if (size_t hb = m.hdr_size()) iov.push_back({m.data(), hb});
  for (int i = 0; i < m.iovcnt(); ++i)
    if (m.iov()[i].iov_len) iov.push_back(m.iov()[i]);
  wire_len.push_back(n + hl);
  size += n + hl;
  if (next_msg < 0) {
    next_msg = 0;
    next_msg_remain = wire_len[0];
  }
}

void iovec_buf::reset() noexcept {
  // Messages before next_msg were already closed by pull().
  for (size_t i = next_msg < 0 ? 0 : size_t(next_msg); i < msgs.size(); ++i) msgs[i].close();
  msgs.clear();
  wire_len.clear();
  iov.clear();
  side_heads.clear();
  curr = 0;
  size = 0;
  next_msg = -1;
  next_msg_remain = 0;
}

void iovec_buf::pull(size_t n) noexcept {
  TQ_ASSERT(n <= size);
  size -= n;
  size_t left = n;
  while (left) {
    iovec& v = iov[curr];
    size_t k = left < v.iov_len ? left : v.iov_len;
    v.iov_base = static_cast<uint8_t*>(v.iov_base) + k;
    v.iov_len -= k;
    left -= k;
    if (v.iov_len == 0) ++curr;
  }
  // Close the messages whose bytes are all out (counted once per call: the
  // counter is shared by every I/O thread).
  uint64_t closed = 0;
  // With wire lengths 10 and 20, n = 15 closes the first message and leaves 15 bytes of the
  // second.
  while (n && next_msg >= 0) {
    size_t k = n < next_msg_remain ? n : next_msg_remain;
    next_msg_remain -= k;
    n -= k;
    if (next_msg_remain == 0) {
      TQ_ASSERT(size_t(next_msg) < msgs.size());
      msgs[next_msg].close();
      ++closed;
      ++next_msg;
      if (size_t(next_msg) < msgs.size()) next_msg_remain = wire_len[next_msg];
      else break;
    }
  }
  if (closed) bump(stats().msgs_written, closed);
  // Until this point written messages keep their slots and count towards full().
  if (size == 0) {
    msgs.clear();
    wire_len.clear();
    iov.clear();
    side_heads.clear();
    curr = 0;
    next_msg = -1;
    next_msg_remain = 0;
  }
}

}  // namespace zmq
