// tq-kdrv: the kernel block driver's stand-in for one node.
// Listens on a unix SOCK_SEQPACKET socket at the control-device path (by
// default "/dev/tqd/tqd-control", inside the node's own mount namespace),
// serves one daemon connection at a time and answers the init exchange with
// its protocol version and the devices it holds. It adds, removes and
// resizes devices as the daemon asks and keeps them across daemon restarts.
// Usage: tq-kdrv [--socket PATH] [--version N] [--init message|ioctl]
//                [--busy DEV_ID]... [--ready-fd FD]
// --busy: an unforced remove of that volume's device is refused -EBUSY.
// --ready-fd: a descriptor on which "ready\n" is written once listening.
// Every message is logged on standard output; SIGTERM/SIGINT end it cleanly.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lib/kdrv_proto.h"

namespace {

void usage() {
  fprintf(stderr, "usage: tq-kdrv [--socket PATH] [--version N] [--init message|ioctl] [--busy DEV_ID]... [--ready-fd FD]\n");
  exit(2);
}

bool parse_u32(const char* s, uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (errno || end == s || *end || v > 0xffffffffUL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "/dev/tqd/tqd-control";
  uint32_t version = 10;
  kdrv::init_mode mode = kdrv::init_mode::message;
  int ready_fd = -1;
  std::vector<uint64_t> busy;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    uint32_t n;
    if (a == "--socket") {
      path = v;
    } else if (a == "--version" && parse_u32(v, n)) {
      version = n;
    } else if (a == "--init" && (!strcmp(v, "message") || !strcmp(v, "ioctl"))) {
      mode = strcmp(v, "ioctl") ? kdrv::init_mode::message : kdrv::init_mode::ioctl;
    } else if (a == "--busy" && parse_u32(v, n)) {
      busy.push_back(n);
    } else if (a == "--ready-fd" && parse_u32(v, n) && n < 1024) {
      ready_fd = static_cast<int>(n);
    } else {
      usage();
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "tq-kdrv: socket path too long\n");
    return 2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // A socket left by an earlier run of this node is ours to replace; any
  // other kind of file at the path is not.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  if (sfd < 0 || lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(lfd, 4) != 0) {
    fprintf(stderr, "tq-kdrv: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  printf("tq-kdrv listening on %s, protocol version %u, %s init\n", path.c_str(), version,
         mode == kdrv::init_mode::message ? "message" : "ioctl");
  if (ready_fd >= 0) {
    if (write(ready_fd, "ready\n", 6) != 6) fprintf(stderr, "tq-kdrv: ready write failed\n");
    close(ready_fd);
  }

  int cfd = -1;
  kdrv::session s(version, {}, mode);
  for (uint64_t b : busy) s.set_busy(b);
  static uint8_t buf[1 << 16];
  int rc = 0;
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {cfd >= 0 ? cfd : lfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    if (p[0].revents) break;
    if (!p[1].revents) continue;
    if (cfd < 0) {
      cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      // The devices stay: a restarted daemon finds them in the init exchange.
      s = kdrv::session(version, s.devices(), mode);
      for (uint64_t b : busy) s.set_busy(b);
      printf("daemon connected\n");
      auto hello = s.on_connect();
      if (!hello.empty()) {
        if (send(cfd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
          printf("init message not sent: %s\n", strerror(errno));
        else
          printf("init message sent: version %u, %zu devices\n", version, s.devices().size());
      }
      continue;
    }
    ssize_t n = recv(cfd, buf, sizeof(buf), MSG_TRUNC);
    if (n <= 0) {
      printf("daemon disconnected\n");
      close(cfd);
      cfd = -1;
      continue;
    }
    if (static_cast<size_t>(n) > sizeof(buf)) {
      printf("message of %zd bytes larger than any the driver takes: dropped\n", n);
      continue;
    }
    std::string note;
    auto answer = s.on_message(buf, static_cast<size_t>(n), note);
    printf("%s\n", note.c_str());
    if (!answer.empty() && send(cfd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
      printf("answer not sent: %s\n", strerror(errno));
  }
  if (cfd >= 0) close(cfd);
  close(lfd);
  unlink(path.c_str());
  printf("tq-kdrv stopped\n");
  return rc;
}
