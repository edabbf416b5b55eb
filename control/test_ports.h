// Loopback ports for tests that start real servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

namespace tq::testing {

// A loopback TCP port that was free a moment ago. Ports come from 10000 to
// 20000: below the kernel's ephemeral range (32768 and up by default) and
// the blocks the end-to-end tests claim (20000 to 32000), so the outgoing
// connections of tests running in parallel never land on a port a test is
// about to bind; the start is random per process and one process never gets
// the same port twice. The probing socket is closed again, so a racing
// process could still take it: tests retry on a bind failure where that
// matters.
inline int free_port() {
  constexpr int lo = 10000, span = 10000;
  static std::atomic<int> next{[] {
    std::random_device rd;
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    return int((rd() ^ uint64_t(t) ^ uint64_t(getpid()) * 2654435761u) % span);
  }()};
  for (int tries = 0; tries < span; ++tries) {
    const int port = lo + next.fetch_add(7) % span;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return port;
  }
  // Nothing free below the ephemeral range: let the kernel choose.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace tq::testing
