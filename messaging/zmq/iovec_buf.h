// iovec_buf: the gather list of one connection's output.
//
// Messages are appended whole (frame head pushed into the message's own
// header room, then its content iovecs) and written with one writev per
// batch; as bytes are written the list advances, and each message is closed
// when its last byte is out, so a body is never copied. Owned by the
// connection's I/O thread; iovecs point into `msgs`, which never reallocates.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/zmq/msg.h"
#include "messaging/zmq/zmtp.h"

namespace zmq {

class iovec_buf {
 public:
  iovec_buf();
  ~iovec_buf() { reset(); }
  iovec_buf(const iovec_buf&) = delete;
  iovec_buf& operator=(const iovec_buf&) = delete;

  bool empty() const noexcept { return size == 0; }
  bool full() const noexcept { return msgs.size() >= out_batch_msgs || size >= out_batch_bytes; }
  // Takes over m (left empty), pushes its frame head and appends its bytes.
  void add(msg_t& m);
  // Closes every message not completely written and empties the list.
  void reset() noexcept;
  // Accounts for n written bytes; closes the messages written whole.
  void pull(size_t n) noexcept;

  std::vector<iovec> iov;
  size_t curr = 0;           // first iovec not completely written
  size_t size = 0;           // bytes not yet written
  std::vector<msg_t> msgs;   // the messages the iovecs refer to
  std::vector<size_t> wire_len;  // bytes of each message on the wire
  long next_msg = -1;        // message whose bytes are being written
  size_t next_msg_remain = 0;
  // Frame heads of messages whose header room is full.
  std::vector<uint8_t> side_heads;
};

// Writes a frame head for a message of n bytes into out (2 or 9 bytes) and
// returns its length.
size_t encode_frame_head(uint8_t* out, size_t n, uint8_t msg_flags) noexcept;

}  // namespace zmq
