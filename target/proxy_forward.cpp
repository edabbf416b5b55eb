/*
 * Builds the message for the next node of a write chain by copying the head without its first
 * target and pointing at the received data. build must run before bind.
 */
#include "target/proxy_forward.h"

#include <cstring>

#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/wire.h"
#include "runtime/tq_assert.h"

namespace repl::target {

void ProxyForward::build(const uint8_t* p, size_t sums, const iovec* data, int data_iovcnt, size_t data_bytes) {
  const uint32_t n = net::write_proxy_req::num_targets(p);
  TQ_ASSERT(n >= 1);
  const size_t head_len = net::write_proxy_req::head_size_of(p);
  const size_t body_len = head_len - net::write_proxy_req::body_offset(n);
  // One target less: 4 bytes shorter.
  head_.resize(head_len - 4 + sums);
  uint8_t* h = head_.data();
  std::memcpy(h, p, net::write_proxy_req::fixed_size);
  // The count at byte 20 drops by one and targets 1 to n-1 move down a slot: {2, 3, 4} becomes {3,
  // 4}.
  wire::store(wire::at(h, 20), n - 1);
  for (uint32_t i = 1; i < n; ++i)
    wire::store(wire::at(h, net::write_proxy_req::fixed_size + 4 * size_t(i - 1)), net::write_proxy_req::target(p, i));
  std::memcpy(h + net::write_proxy_req::body_offset(n - 1), p + net::write_proxy_req::body_offset(n), body_len + sums);
  iov_.clear();
  // Points into head_, which must not be resized while the message is in use.
  iov_.push_back(iovec{h, head_.size()});
  for (int i = 0; i < data_iovcnt; ++i) iov_.push_back(data[i]);
  data_bytes_ = data_bytes;
}

void ProxyForward::bind(rpc& msg, zmq::free_fn* ffn, void* hint) {
  msg.set_req(io::data_desc(iov_.data(), int(iov_.size())), head_.size() + data_bytes_, ffn, hint);
  if (data_bytes_ != 0) msg.data_added(data_bytes_);
}

}  // namespace repl::target
