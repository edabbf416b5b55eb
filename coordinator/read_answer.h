// The data of a read answer (net::read_resp) in place: the body's bytes
// run from data() to the end of its first buffer, then through the
// message's later buffers, so a block may be split over two of them.
// Only for answers the body check accepted (their size matches their
// block count); any thread that owns the message.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>

#include "messaging/response_bodies.h"
#include "messaging/rpc.h"
#include "runtime/prealloc_vector.h"

namespace read_answer {

using segments = prealloc_vector<iovec, 4>;

// The buffers holding `len` data bytes from `skip` bytes into the answer's
// data; false when the message is shorter.
inline bool data_segments(const rpc& m, uint64_t skip, uint64_t len, segments& out) {
  out.clear();
  skip += net::read_resp::data_offset(m.data());
  uint8_t* const start = m.data();
  auto take = [&](uint8_t* p, uint64_t n) {
    if (skip >= n) {
      skip -= n;
      return;
    }
    p += skip;
    n -= skip;
    skip = 0;
    n = std::min(n, len);
    if (n == 0) return;
    out.push_back(iovec{p, size_t(n)});
    len -= n;
  };
  take(start, std::min<uint64_t>(m.contig_size(), m.size()));
  zmq::msg_t& msg = const_cast<rpc&>(m).msg();
  const iovec* iov = msg.iov();
  const int cnt = msg.iovcnt();
  // The buffer holding data() was taken above; a body that starts in the
  // header room continues with every buffer.
  int i = 0;
  for (int j = 0; j < cnt; ++j) {
    auto* b = static_cast<uint8_t*>(iov[j].iov_base);
    if (start >= b && start < b + iov[j].iov_len) {
      i = j + 1;
      break;
    }
  }
  for (; i < cnt && len > 0; ++i) take(static_cast<uint8_t*>(iov[i].iov_base), iov[i].iov_len);
  return len == 0;
}

}  // namespace read_answer
