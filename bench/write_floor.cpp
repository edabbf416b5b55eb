// tq-write-floor: what this machine allows a replicated write's topology
// when nothing but the messages is done. Four processes, as the bench's
// cluster has them: a generator keeps D writes of 4 KiB in flight to a
// coordinator over a unix stream socket (the driver's side); the
// coordinator sends each write to two peers over loopback TCP and
// acknowledges the generator once both have answered. One thread a
// process, epoll, every read and write taking all there is (a batch per
// system call): no storage, no checksums, no hand-off between threads.
// The daemon's replicated writes do all of that on top, so their rate at
// the same depth is bounded by this one, and the gap between the two is
// what the daemon's own structure and work cost.
// With three files (--store), each copy is also written as the daemon's
// replicas write it: the coordinator and each peer write the write's 4 KiB
// into a file of their own at the write's offset (random, block-aligned,
// within SIZE), buffered, once the write has gone on (the coordinator) or
// been answered (a peer), and a thread of each syncs its file system
// (syncfs) back to back, as the daemon's writeback does under load to make
// its copies stable. That is the least storage work the design asks of a
// replicated write; the floor then holds the messages and that work only.
// Prints one line:
//   floor: depth=D seconds=S writes_per_s=N p50_us=P p99_us=Q cpu_us_per_write=C
// (C: the four processes' CPU time over the writes; " store=1" after D with
// --store).
// Usage: tq-write-floor [DEPTH [SECONDS [--store FILE0 FILE1 FILE2 SIZE]]]
//        (32 and 5 by default)
// A failed call prints its error and exits 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t request_size = 16 + 4096;  // id and offset, then the data
constexpr size_t answer_size = 8;           // the id
using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tq-write-floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// One end of a stream: what was read and not yet taken, and what waits to
// be written.
struct stream_end {
  int fd = -1;
  std::vector<char> in, out;
  size_t in_head = 0;

  size_t readable() const { return in.size() - in_head; }
  const char* front() const { return in.data() + in_head; }
  void take(size_t n) {
    in_head += n;
    if (in_head == in.size()) {
      in.clear();
      in_head = 0;
    }
  }
  // Reads all there is now; false at the end of the stream.
  bool fill() {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (in_head > 0 && in_head * 2 > in.size()) {
          in.erase(in.begin(), in.begin() + long(in_head));
          in_head = 0;
        }
        in.insert(in.end(), buf, buf + n);
        continue;
      }
      // The client closes its end with answers still unread once its run
      // is over, which shows here as a reset: the stream ended all the same.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return false;
      if (errno == EAGAIN) return true;
      if (errno != EINTR) fail("read");
    }
  }
  // Writes what is queued, waiting for room when the socket is full (the
  // other side keeps reading, so this ends).
  void flush() {
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n > 0) {
        off += size_t(n);
      } else if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
      } else if (errno != EINTR) {
        fail("write");
      }
    }
    out.clear();
  }
};

void nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
}

void no_delay(int fd) {
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) fail("setsockopt");
}

void child_setup() {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("prctl");
}

// A copy's file, or none (fd -1): each request taken is written into it,
// buffered, and a thread syncs its file system back to back.
struct store {
  int fd = -1;
  std::vector<std::pair<uint64_t, const char*>> batch;  // offset, data of the requests taken
  void open_and_sync(const char* path) {
    if (path == nullptr) return;
    fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("open");
    const int sfd = fd;
    std::thread([sfd] {
      for (;;)
        if (::syncfs(sfd) != 0) fail("syncfs");
    }).detach();
  }
  void add(const char* request) {
    if (fd < 0) return;
    uint64_t off;
    std::memcpy(&off, request + 8, sizeof off);
    batch.emplace_back(off, request + 16);
  }
  // Writes the requests taken; their bytes must still be in place.
  void write_batch() {
    for (const auto& [off, data] : batch)
      if (::pwrite(fd, data, 4096, off_t(off)) != 4096) fail("pwrite");
    batch.clear();
  }
};

// A peer: answers every request with its id, from one thread, and then
// writes its copy when it has a store.
[[noreturn]] void peer(int listener, const char* path) {
  store st;
  st.open_and_sync(path);
  stream_end c;
  c.fd = ::accept(listener, nullptr, nullptr);
  if (c.fd < 0) fail("accept");
  no_delay(c.fd);
  nonblocking(c.fd);
  const int ep = epoll_create1(0);
  epoll_event e{EPOLLIN, {}};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e) != 0) fail("epoll");
  for (;;) {
    epoll_event evs[4];
    if (epoll_wait(ep, evs, 4, -1) < 0 && errno != EINTR) fail("epoll_wait");
    if (!c.fill()) std::_Exit(0);
    size_t at = c.in_head;
    while (c.in.size() - at >= request_size) {
      c.out.insert(c.out.end(), c.in.data() + at, c.in.data() + at + answer_size);
      st.add(c.in.data() + at);
      at += request_size;
    }
    c.flush();
    st.write_batch();
    c.take(at - c.in_head);
  }
}

int connect_to(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  no_delay(s);
  nonblocking(s);
  return s;
}

// The coordinator: each write to both peers, its answer once both answered.
[[noreturn]] void coordinator(int driver_fd, uint16_t port1, uint16_t port2, const char* path) {
  store st;
  st.open_and_sync(path);
  stream_end drv, p1, p2;
  drv.fd = driver_fd;
  nonblocking(drv.fd);
  p1.fd = connect_to(port1);
  p2.fd = connect_to(port2);
  const int ep = epoll_create1(0);
  if (ep < 0) fail("epoll_create1");
  for (stream_end* l : {&drv, &p1, &p2}) {
    epoll_event e{EPOLLIN, {.ptr = l}};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, l->fd, &e) != 0) fail("epoll_ctl");
  }
  std::unordered_map<uint64_t, int> answers;
  for (;;) {
    epoll_event evs[8];
    const int n = epoll_wait(ep, evs, 8, -1);
    if (n < 0 && errno != EINTR) fail("epoll_wait");
    for (int i = 0; i < n; ++i) {
      stream_end* l = static_cast<stream_end*>(evs[i].data.ptr);
      if (!l->fill()) std::_Exit(0);
      if (l == &drv) {
        // Taken once the sends are out and this copy is written.
        size_t at = drv.in_head;
        while (drv.in.size() - at >= request_size) {
          const char* r = drv.in.data() + at;
          uint64_t id;
          std::memcpy(&id, r, sizeof id);
          answers[id] = 0;
          p1.out.insert(p1.out.end(), r, r + request_size);
          p2.out.insert(p2.out.end(), r, r + request_size);
          st.add(r);
          at += request_size;
        }
        p1.flush();
        p2.flush();
        st.write_batch();
        drv.take(at - drv.in_head);
      } else {
        while (l->readable() >= answer_size) {
          uint64_t id;
          std::memcpy(&id, l->front(), sizeof id);
          l->take(answer_size);
          auto it = answers.find(id);
          if (it == answers.end()) continue;
          if (++it->second == 2) {
            answers.erase(it);
            drv.out.insert(drv.out.end(), reinterpret_cast<char*>(&id), reinterpret_cast<char*>(&id) + sizeof id);
          }
        }
      }
    }
    p1.flush();
    p2.flush();
    drv.flush();
  }
}

// A peer's listener on an ephemeral loopback port.
int listen_any(uint16_t* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("listen");
  *port = ntohs(a.sin_port);
  return s;
}

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 32;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const bool stored = argc > 3;
  const uint64_t blocks = stored && argc == 8 ? std::strtoull(argv[7], nullptr, 10) / 4096 : 0;
  if (depth < 1 || depth > 4096 || !(seconds > 0) || (stored && (std::strcmp(argv[3], "--store") || blocks == 0)) ||
      (!stored && argc > 3)) {
    std::fprintf(stderr, "usage: tq-write-floor [DEPTH (1-4096) [SECONDS [--store FILE0 FILE1 FILE2 SIZE]]]\n");
    return 2;
  }
  const char* files[3] = {nullptr, nullptr, nullptr};
  if (stored)
    for (int i = 0; i < 3; ++i) files[i] = argv[4 + i];
  uint16_t port1 = 0, port2 = 0;
  const int l1 = listen_any(&port1), l2 = listen_any(&port2);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
  std::vector<pid_t> children;
  auto spawn = [&](auto&& body) {
    const pid_t p = fork();
    if (p < 0) fail("fork");
    if (p == 0) {
      child_setup();
      body();
    }
    children.push_back(p);
  };
  spawn([&] { peer(l1, files[1]); });
  spawn([&] { peer(l2, files[2]); });
  spawn([&] {
    close(sv[0]);
    coordinator(sv[1], port1, port2, files[0]);
  });
  close(sv[1]);
  close(l1);
  close(l2);

  // The generator: D writes in flight, slot s carrying the ids s, s + D, ...
  stream_end g;
  g.fd = sv[0];
  std::vector<clock_type::time_point> sent(static_cast<size_t>(depth));
  std::vector<uint64_t> next(static_cast<size_t>(depth));
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  std::vector<char> request(request_size, 0x5a);
  std::mt19937_64 rng(1);
  auto submit = [&](size_t slot) {
    const uint64_t id = next[slot]++ * uint64_t(depth) + slot;
    std::memcpy(request.data(), &id, sizeof id);
    const uint64_t off = blocks ? rng() % blocks * 4096 : 0;
    std::memcpy(request.data() + 8, &off, sizeof off);
    sent[slot] = clock_type::now();
    g.out.insert(g.out.end(), request.begin(), request.end());
  };
  for (size_t s = 0; s < size_t(depth); ++s) submit(s);
  g.flush();
  uint64_t done = 0;
  const auto t0 = clock_type::now();
  const auto end = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  while (clock_type::now() < end) {
    char buf[1 << 16];
    const ssize_t n = ::read(g.fd, buf, sizeof buf);
    if (n == 0) {
      std::fprintf(stderr, "tq-write-floor: the coordinator ended\n");
      return 1;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read");
    }
    g.in.insert(g.in.end(), buf, buf + n);
    while (g.readable() >= answer_size) {
      uint64_t id;
      std::memcpy(&id, g.front(), sizeof id);
      g.take(answer_size);
      const size_t slot = size_t(id % uint64_t(depth));
      latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - sent[slot]).count());
      ++done;
      submit(slot);
    }
    g.flush();
  }
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  close(g.fd);
  for (pid_t p : children) kill(p, SIGKILL);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  if (done == 0) {
    std::fprintf(stderr, "tq-write-floor: no write was answered\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))]; };
  std::printf("floor: depth=%d%s seconds=%.1f writes_per_s=%.0f p50_us=%.0f p99_us=%.0f cpu_us_per_write=%.1f\n", depth,
              stored ? " store=1" : "", elapsed, double(done) / elapsed, pct(0.5), pct(0.99),
              (cpu_seconds(self) + cpu_seconds(kids)) * 1e6 / double(done));
  return 0;
}
