// repl::target::ProxyForward: the copy of a received write_proxy message
// that a target sends on to the next node of the message's chain: the
// received head with that node taken off the targets, the checksums, and
// the received data iovecs as they are (the data is not copied).
//
// Owned by one write request; built and bound on its machine's thread. The
// head and iovec storage must stay until the messenger has let the message
// go (its free function).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/node_id.h"
#include "messaging/rpc.h"

namespace repl::target {

class ProxyForward {
 public:
  // `body` is the received message's body: its head (write_proxy_req::
  // head_size_of bytes) followed by `sums` bytes of checksums; `data` the
  // received data iovecs (none for a discard), `data_bytes` their length.
  // The message must name at least one target; the first is where it goes.
  void build(const uint8_t* body, size_t sums, const iovec* data, int data_iovcnt, size_t data_bytes);
  // Binds `msg` to what build made; `ffn(nullptr, hint)` runs when the
  // messenger lets it go.
  void bind(rpc& msg, zmq::free_fn* ffn, void* hint);

  size_t head_size() const noexcept { return head_.size(); }

 private:
  std::vector<uint8_t> head_;
  std::vector<iovec> iov_;
  size_t data_bytes_ = 0;
};

}  // namespace repl::target
