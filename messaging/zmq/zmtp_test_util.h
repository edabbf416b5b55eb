// Helpers of the transport tests: a server socket whose receive callback
// collects messages, waits with bounded deadlines, and a raw TCP peer that
// speaks as much ZMTP as a test needs to misbehave.
#pragma once

#include "runtime/test_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/zmq/decoder.h"
#include "messaging/zmq/socket.h"
#include "messaging/zmq/wrappers.h"

namespace zmq::test {

using namespace std::chrono_literals;

// Messages handed to a receive callback, as decoder-built rpcs (decoder
// ops installed) or plain frames.
struct collector {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<rpc::uptr> msgs;
  bool decoder_built = true;

  static void callback(void* arg, msg_t* m) {
    auto* c = static_cast<collector*>(arg);
    rpc::uptr r;
    if (c->decoder_built) {
      r.reset(decoder::owner_of(m));
    } else {
      // A plain frame: the object takes a copy of its bytes as its body (a
      // message moved into an empty object would be left unclosed with it).
      r = rpc::make_heap();
      std::vector<uint8_t> bytes(m->size());
      size_t at = 0;
      if (size_t hb = m->hdr_size()) {
        std::memcpy(bytes.data(), m->data(), hb);
        at = hb;
      }
      for (int i = 0; i < m->iovcnt(); ++i) {
        std::memcpy(bytes.data() + at, m->iov()[i].iov_base, m->iov()[i].iov_len);
        at += m->iov()[i].iov_len;
      }
      r->set_req(bytes.data(), bytes.size());
      r->set_msg_id(m->id());
      m->close();
    }
    std::lock_guard g(c->lock);
    c->msgs.push_back(std::move(r));
    c->cv.notify_all();
  }
  // Waits for n messages in all (bounded).
  bool wait(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock g(lock);
    return cv.wait_for(g, d, [&] { return msgs.size() >= n; });
  }
  rpc::uptr pop() {
    std::lock_guard g(lock);
    if (msgs.empty()) return nullptr;
    auto r = std::move(msgs.front());
    msgs.pop_front();
    return r;
  }
  size_t size() {
    std::lock_guard g(lock);
    return msgs.size();
  }
};

using tq::testing::wait_until;

// Receives one message on s within the deadline (polling its descriptor).
inline bool recv_within(socket_base_t* s, msg_t* m, std::chrono::milliseconds d = 10s) {
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (s->recv(m, ZMQ_DONTWAIT) == 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s->fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// The next monitor event within the deadline.
inline bool next_event(socket_base_t* mon, zmq_sock_event* ev, std::chrono::milliseconds d = 10s) {
  auto end = std::chrono::steady_clock::now() + d;
  zmq_id dummy = 0;
  (void)dummy;
  for (;;) {
    size_t len = sizeof(int);
    int events = 0;
    mon->getsockopt(ZMQ_EVENTS, &events, &len);
    if (events & ZMQ_POLLIN) return zmsg_recv_event(mon, ev) == 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{mon->fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

inline std::string endpoint_of(socket_base_t* s) {
  char buf[256];
  size_t len = sizeof buf;
  if (s->getsockopt(ZMQ_LAST_ENDPOINT, buf, &len) != 0) return {};
  return buf;
}

inline int port_of(const std::string& ep) { return std::stoi(ep.substr(ep.rfind(':') + 1)); }

// A message of n bytes whose content is a function of (seq, offset).
inline void fill_msg(msg_t& m, size_t n, uint32_t seq) {
  m.init_size(n);
  uint8_t* d = m.data();
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seq * 131 + i * 7 + (i >> 12));
}
// Checks a received message's bytes (over all its iovecs) against fill_msg.
inline bool check_msg(msg_t& m, size_t n, uint32_t seq) {
  if (m.size() != n) return false;
  size_t at = 0;
  if (size_t hb = m.hdr_size()) {
    for (size_t i = 0; i < hb; ++i, ++at)
      if (m.data()[i] != static_cast<uint8_t>(seq * 131 + at * 7 + (at >> 12))) return false;
  }
  for (int v = 0; v < m.iovcnt(); ++v) {
    auto* p = static_cast<uint8_t*>(m.iov()[v].iov_base);
    for (size_t i = 0; i < m.iov()[v].iov_len; ++i, ++at)
      if (p[i] != static_cast<uint8_t>(seq * 131 + at * 7 + (at >> 12))) return false;
  }
  return at == n;
}

// A raw TCP peer.
struct raw_peer {
  int fd = -1;
  explicit raw_peer(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~raw_peer() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::vector<uint8_t>& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Sends a greeting with the given mechanism and major version.
  bool greet(const char* mech = "NULL", uint8_t major = 3, uint8_t minor = 0) {
    std::vector<uint8_t> g(64, 0);
    g[0] = 0xff;
    g[9] = 0x7f;
    g[10] = major;
    g[11] = minor;
    std::memcpy(&g[12], mech, strlen(mech));
    return send(g);
  }
  static void prop(std::vector<uint8_t>& b, const std::string& n, const std::string& v) {
    b.push_back(static_cast<uint8_t>(n.size()));
    b.insert(b.end(), n.begin(), n.end());
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v.size() >> (8 * i)));
    b.insert(b.end(), v.begin(), v.end());
  }
  static std::vector<uint8_t> frame(const std::vector<uint8_t>& body, uint8_t flags) {
    std::vector<uint8_t> f;
    if (body.size() < 256) {
      f = {flags, static_cast<uint8_t>(body.size())};
    } else {
      f.push_back(flags | 2);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(uint64_t(body.size()) >> (8 * i)));
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  bool ready(const std::string& identity, const std::string& type = "DEALER") {
    std::vector<uint8_t> b = {5, 'R', 'E', 'A', 'D', 'Y'};
    prop(b, "Socket-Type", type);
    prop(b, "Identity", identity);
    return send(frame(b, 4));
  }
  // True when the other side closed the connection within the deadline
  // (bytes it sent first, such as its greeting, are read and dropped).
  bool closed_within(std::chrono::milliseconds d = 10s) {
    auto end = std::chrono::steady_clock::now() + d;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }
  // Reads the peer's greeting and READY (any bytes within the deadline).
  bool open_for(std::chrono::milliseconds d) { return !closed_within(d); }
};

}  // namespace zmq::test
