// Loopback ports for tests that start real servers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace tq::testing {

// True when a loopback TCP socket can bind `port` now.
inline bool loopback_port_free(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A loopback TCP port that was free a moment ago and that no other test
// process is handed. Ports come from 10000 to 20000: below the kernel's
// ephemeral range (32768 and up by default), so outgoing connections never
// take them, and below the blocks the end-to-end tests claim (20000 to
// 32000). Each process claims blocks of 50 with a lock file held until it
// ends and hands their ports out in turn, so test processes running in
// parallel never probe the same port; one process never gets a port twice.
inline int free_port() {
  constexpr int first = 10000, block = 50, blocks = 200;
  static std::mutex mu;
  static int claimed = 0;  // blocks claimed so far
  static int base = -1, used = block;
  std::lock_guard<std::mutex> g(mu);
  for (;;) {
    while (used < block) {
      const int port = base + used++;
      if (loopback_port_free(port)) return port;
    }
    // Claim the next free block, starting where the process id points.
    base = -1;
    const int start = (getpid() * 7) % blocks;
    for (int k = claimed; k < blocks && base < 0; ++k) {
      const int b = first + ((start + k) % blocks) * block;
      const std::string lock = "/tmp/tq-test-ports-" + std::to_string(b) + ".lock";
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      claimed = k + 1;
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
      base = b;  // fd stays open: the block is ours until the process ends
      used = 0;
    }
    if (base < 0) break;
  }
  // Every block taken: let the kernel choose.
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
