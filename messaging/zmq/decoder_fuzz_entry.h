// The frame decoder's fuzz entry, shared by the libFuzzer target and the
// bounded random-corpus test: the input is split into a chunk schedule
// (first two bytes) and a byte stream fed to the decoder through a socket
// pair in those chunks. Every message handed out must have the size its
// frame announced and be releasable; any crash or sanitizer report is a
// finding.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "messaging/zmq/decoder.h"

namespace zmq::fuzz {

inline int decode_chunked(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  uint32_t seed = data[0] | (uint32_t(data[1]) << 8);
  data += 2;
  size -= 2;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  int bufsz = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  for (int split = 0; split < 2; ++split) {
    void* st = split ? decoder::create(0) : decoder::create_plain(0);
    size_t at = 0;
    uint32_t x = seed | 1;
    bool ended = false;
    while (!ended) {
      if (at < size) {
        x = x * 1103515245u + 12345u;
        size_t chunk = 1 + (x >> 8) % 700;
        if (chunk > size - at) chunk = size - at;
        if (write(sv[1], data + at, chunk) != ssize_t(chunk)) abort();
        at += chunk;
      } else {
        shutdown(sv[1], SHUT_WR);
      }
      for (;;) {
        decoder_ops::read_result res;
        decoder::read(st, sv[0], &res);
        if (res.msg) {
          rpc* r = decoder::owner_of(res.msg);
          size_t n = 0;
          for (int i = 0; i < res.msg->iovcnt(); ++i) n += res.msg->iov()[i].iov_len;
          if (n != res.msg->size()) abort();
          rpc_deleter()(r);
          continue;
        }
        if (res.error != no_error) ended = true;
        break;
      }
    }
    decoder::destroy(st);
    if (split == 0) {
      // A fresh pair for the second pass.
      close(sv[0]);
      close(sv[1]);
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
      fcntl(sv[0], F_SETFL, O_NONBLOCK);
      setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
    }
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}

}  // namespace zmq::fuzz
