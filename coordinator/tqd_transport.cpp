#include "coordinator/tqd_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/status.h"
#include "runtime/tqunistd.h"
#include "messaging/tqd_write_table.h"

namespace tqd {

namespace {
constexpr size_t max_packet = max_records_per_read * sizeof(rdwr_in);

size_t iov_bytes(const iovec* iov, int n) {
  size_t t = 0;
  for (int i = 0; i < n; ++i) t += iov[i].iov_len;
  return t;
}

// An 8-byte packet is a return value; anything else the driver sends on its
// own (records, the init message).
bool is_answer(size_t n) { return n == sizeof(int64_t); }

bool looks_like_init_message(const uint8_t* p, size_t n) {
  if (n < init_message_head) return false;
  fuse_in_header h;
  memcpy(&h, p, sizeof(h));
  // The driver may queue request records behind the message in the same
  // packet: its length field counts only the message itself.
  return h.opcode == TQD_INIT && h.len >= init_message_head && h.len <= n &&
         (n - h.len) % sizeof(rdwr_in) == 0;
}
}  // namespace

transport::~transport() { close(); }

void transport::close() {
  close_data_fds();
  unmap_write_table();
  epfd_.close();
  evfd_.close();
  fd_.close();
}

int transport::open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!s.valid()) return -errno;
    int rc;
    {
      tq::blocking_guard g;
      rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (rc != 0) return -errno;
    if (const int a = adopt(std::move(s), form::seqpacket); a != 0) return a;
    const std::string data = path + ".data";
    if (::stat(data.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && data.size() < sizeof(addr.sun_path)) {
      std::lock_guard g(data_mu_);
      data_path_ = data;
    }
    const std::string writes = path + ".writes";
    if (::stat(writes.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && writes.size() < sizeof(addr.sun_path)) {
      std::lock_guard g(writes_mu_);
      writes_path_ = writes;
      writes_state_.store(table_unknown, std::memory_order_release);
    }
    return 0;
  }
  unique_fd d(::open(path.c_str(), O_RDWR));
  if (!d.valid()) return -errno;
  return adopt(std::move(d), form::chardev);
}

int transport::adopt(unique_fd fd, form f) {
  close();
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return -errno;
  form_ = f;
  if (f == form::seqpacket) {
    unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
    unique_fd ev(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!ep.valid() || !ev.valid()) return -errno;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd.get();
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd.get(), &e) != 0) return -errno;
    e.data.fd = ev.get();
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, ev.get(), &e) != 0) return -errno;
    epfd_ = std::move(ep);
    evfd_ = std::move(ev);
  }
  fd_ = std::move(fd);
  gone_ = false;
  return 0;
}

bool transport::socket_readable() {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool transport::wait_readable(int timeout_ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  tq::blocking_guard g;
  return ::poll(&p, 1, timeout_ms) > 0;
}

ssize_t transport::recv_packet(void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, len, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

void transport::stash(const uint8_t* p, size_t n) {
  stash_.emplace_back(p, p + n);
  wake_pending_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  if (::write(evfd_.get(), &one, sizeof(one)) < 0 && errno != EAGAIN)
    LOG_ERROR("%s: wake-up of the intake failed: %d\n", "tqd_transport", errno);
}

void transport::fail_waiters(long v) {
  for (waiter* w : waiters_) {
    w->done = true;
    w->value = v;
    w->cv.notify_one();
  }
  waiters_.clear();
}

void transport::hand_over_reading() {
  // Answers are popped as they arrive, so the front waiter is still waiting.
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

void transport::driver_gone() {
  if (!gone_) {
    gone_ = true;
    // A closed socket stays readable: stop polling it so that the intake
    // does not spin on it.
    tq::ignore(tq::sys_status(epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd_.get(), nullptr)), "already out of the set");
    LOG_ERROR("%s: the driver closed the control connection\n", "tqd_transport");
  }
  fail_waiters(-ENODEV);
}

void transport::route_answer(const uint8_t* p, size_t n) {
  if (waiters_.empty()) {
    LOG_ERROR("%s: answer of %zu bytes with nobody waiting: dropped\n", "tqd_transport", n);
    return;
  }
  waiter* w = waiters_.front();
  waiters_.pop_front();
  int64_t v;
  memcpy(&v, p, sizeof(v));
  w->done = true;
  w->value = static_cast<long>(v);
  w->cv.notify_one();
}

ssize_t transport::read(void* buf, size_t len) {
  if (form_ == form::chardev) {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, len);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  // The wake-up is drained only when a writer set it: a read of an empty
  // eventfd would be one more system call per batch of records.
  uint64_t drained;
  if (wake_pending_.exchange(false, std::memory_order_acq_rel) &&
      ::read(evfd_.get(), &drained, sizeof(drained)) < 0 && errno != EAGAIN)
    LOG_ERROR("%s: intake wake-up read failed: %d\n", "tqd_transport", errno);
  std::unique_lock l(mu_);
  bool waited = false;
  for (;;) {
    if (!stash_.empty()) {
      std::vector<uint8_t> p = std::move(stash_.front());
      stash_.pop_front();
      const size_t n = std::min(p.size(), len);
      memcpy(buf, p.data(), n);
      return static_cast<ssize_t>(n);
    }
    if (gone_) return -ENODEV;
    if (reading_) {
      // A sender is receiving: it stashes records it meets and wakes us. If
      // the socket holds a packet now, the sender was woken by it too and
      // takes it shortly; returning at once would leave the descriptor
      // readable and bring a worker straight back here, again and again
      // until it does (about one wasted wake-up per write at queue depth 32
      // through the driver stand-in). Wait, once and briefly, for the
      // receive in progress to end instead.
      if (waited || !socket_readable()) return -EAGAIN;
      waited = true;
      const uint64_t seen = receives_;
      ++intake_waiting_;
      {
        tq::blocking_guard g;
        intake_cv_.wait_for(l, std::chrono::milliseconds(5),
                            [&] { return receives_ != seen || !reading_ || gone_; });
      }
      --intake_waiting_;
      continue;
    }
    reading_ = true;
    l.unlock();
    const ssize_t n = recv_packet(buf, len);
    l.lock();
    reading_ = false;
    hand_over_reading();  // a waiting writer may take over reading
    if (n == -EAGAIN) return n;
    if (n == 0) {
      driver_gone();
      return -ENODEV;
    }
    if (n < 0) return n;
    if (static_cast<size_t>(n) > len) {
      LOG_ERROR("%s: packet of %zd bytes exceeds %zu: dropped\n", "tqd_transport", n, len);
      continue;
    }
    if (!is_answer(static_cast<size_t>(n))) return n;
    route_answer(static_cast<const uint8_t*>(buf), static_cast<size_t>(n));
  }
}

ssize_t transport::readv(const iovec* iov, int iovcnt) {
  if (form_ == form::chardev) {
    for (;;) {
      const ssize_t n = ::readv(fd_.get(), iov, iovcnt);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  std::vector<uint8_t> p;
  {
    std::unique_lock l(mu_);
    if (!stash_.empty()) {
      p = std::move(stash_.front());
      stash_.pop_front();
    }
  }
  if (p.empty()) {
    // The driver writes its init message as soon as the daemon connects.
    if (!wait_readable(5000)) return -EAGAIN;
    p.resize(max_packet);
    const ssize_t n = recv_packet(p.data(), p.size());
    if (n <= 0) return n == 0 ? -ENODEV : n;
    p.resize(std::min(static_cast<size_t>(n), p.size()));
  }
  size_t at = 0;
  for (int i = 0; i < iovcnt && at < p.size(); ++i) {
    const size_t k = std::min(iov[i].iov_len, p.size() - at);
    memcpy(iov[i].iov_base, p.data() + at, k);
    at += k;
  }
  return static_cast<ssize_t>(at);
}

long transport::ioctl_init(tqd_ioctl_init_args& args) {
  if (form_ == form::chardev) return tq::ioctl(fd_.get(), TQD_IOCTL_INIT, &args);
  // One request/reply exchange, before the intake runs: a bare header whose
  // error field is TQD_INIT; the answer is the argument block or a negative
  // errno value as 8 bytes. An init message met on the way is kept for the
  // fallback.
  fuse_out_header h{sizeof(fuse_out_header), static_cast<int32_t>(TQD_INIT), 0};
  {
    std::lock_guard g(send_mu_);
    if (::send(fd_.get(), &h, sizeof(h), MSG_NOSIGNAL) != sizeof(h)) return -1;
  }
  std::vector<uint8_t> p(max_packet);
  for (;;) {
    if (!wait_readable(5000)) {
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = recv_packet(p.data(), p.size());
    if (n == -EAGAIN) continue;
    if (n <= 0) {
      errno = n == 0 ? ENODEV : static_cast<int>(-n);
      return -1;
    }
    const size_t got = std::min(static_cast<size_t>(n), p.size());
    if (looks_like_init_message(p.data(), got)) {
      std::lock_guard l(mu_);
      stash(p.data(), got);
      continue;
    }
    if (got == sizeof(int64_t)) {
      int64_t v;
      memcpy(&v, p.data(), sizeof(v));
      if (v < 0 && v >= -4095) {
        errno = static_cast<int>(-v);
        return -1;
      }
    }
    memcpy(&args, p.data(), std::min(got, sizeof(args)));
    return static_cast<long>(n);
  }
}

ssize_t transport::write_reply(const iovec* iov, int iovcnt, bool may_wait) {
  for (;;) {
    const ssize_t n = form_ == form::chardev ? ::writev(fd_.get(), iov, iovcnt) : [&] {
      msghdr m{};
      m.msg_iov = const_cast<iovec*>(iov);
      m.msg_iovlen = static_cast<size_t>(iovcnt);
      return ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
    }();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && form_ == form::seqpacket) {
      if (!may_wait) return -EAGAIN;
      pollfd p{fd_.get(), POLLOUT, 0};
      tq::blocking_guard g;
      tq::ignore(tq::sys_status(::poll(&p, 1, 1000)), "retried below");
      continue;
    }
    return -errno;
  }
}

ssize_t transport::write_replies(const fuse_out_header* h, size_t n, bool may_wait) {
  n = std::min(n, max_replies_per_call);
  if (n == 0) return 0;
  if (form_ == form::chardev) {
    size_t done = 0;
    for (; done < n; ++done) {
      iovec iov{const_cast<fuse_out_header*>(h + done), sizeof(*h)};
      const ssize_t k = write_reply(&iov, 1, may_wait);
      if (k != static_cast<ssize_t>(sizeof(*h))) return done > 0 ? static_cast<ssize_t>(done) : k < 0 ? k : -EIO;
    }
    return static_cast<ssize_t>(done);
  }
  iovec iov[max_replies_per_call];
  mmsghdr m[max_replies_per_call];
  memset(m, 0, sizeof(m[0]) * n);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<fuse_out_header*>(h + i), sizeof(*h)};
    m[i].msg_hdr.msg_iov = &iov[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int k = ::sendmmsg(fd_.get(), m, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (k > 0) {
      // A packet socket takes a message whole or not at all.
      for (int i = 0; i < k; ++i)
        if (m[i].msg_len != sizeof(*h)) return i > 0 ? i : -EIO;
      return k;
    }
    if (k == 0) return -EIO;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!may_wait) return -EAGAIN;
      pollfd p{fd_.get(), POLLOUT, 0};
      tq::blocking_guard g;
      tq::ignore(tq::sys_status(::poll(&p, 1, 1000)), "retried below");
      continue;
    }
    return -errno;
  }
}

ssize_t transport::write_read_reply(const iovec* iov, int iovcnt) {
  if (form_ == form::chardev) return write_reply(iov, iovcnt);
  // The header, then the data's iovec array in place of the data.
  std::vector<iovec> addrs;
  addrs.reserve(static_cast<size_t>(iovcnt));
  addrs.push_back(iov[0]);
  addrs.push_back({const_cast<iovec*>(iov + 1), sizeof(iovec) * static_cast<size_t>(iovcnt - 1)});
  // Its answer matters to its sender alone: a data connection when offered.
  const long rv = write_data_message(addrs.data(), 2);
  if (rv < 0) return rv;
  return static_cast<ssize_t>(iov_bytes(iov, iovcnt));
}

long transport::write_message(const iovec* iov, int iovcnt) {
  if (form_ == form::chardev) {
    for (;;) {
      const ssize_t n = ::writev(fd_.get(), iov, iovcnt);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  return exchange(iov, iovcnt);
}

size_t transport::data_connections() const {
  std::lock_guard g(data_mu_);
  return data_fds_;
}

void transport::close_data_fds() {
  std::lock_guard g(data_mu_);
  for (int fd : free_data_fds_) ::close(fd);
  data_fds_ -= free_data_fds_.size();
  free_data_fds_.clear();
  data_path_.clear();
  ++data_generation_;
}

int transport::take_data_fd(uint64_t& generation) {
  std::string path;
  {
    std::lock_guard g(data_mu_);
    generation = data_generation_;
    if (!free_data_fds_.empty()) {
      const int fd = free_data_fds_.back();
      free_data_fds_.pop_back();
      return fd;
    }
    if (data_path_.empty() || data_fds_ >= max_data_fds) return -1;
    path = data_path_;
    ++data_fds_;  // counted while connecting, so that the limit holds
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unique_fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  int rc = -1;
  if (s.valid()) {
    tq::blocking_guard g;
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    const int e = s.valid() ? errno : EMFILE;
    std::lock_guard g(data_mu_);
    --data_fds_;
    if (generation == data_generation_ && !data_path_.empty()) {
      LOG_WARN("%s: no data connection at %s (%d): read-data goes over the control connection\n", "tqd_transport",
               path.c_str(), e);
      data_path_.clear();
    }
    return -1;
  }
  return s.release();
}

void transport::give_back_data_fd(int fd, uint64_t generation, bool usable) {
  std::lock_guard g(data_mu_);
  if (usable && generation == data_generation_ && !data_path_.empty()) {
    free_data_fds_.push_back(fd);
    return;
  }
  ::close(fd);
  --data_fds_;
  if (generation == data_generation_) {
    // The driver closed it: it serves no more of them, or is going away
    // (then the control connection reports that too).
    if (!usable && !data_path_.empty()) {
      LOG_WARN("%s: the driver closed a data connection: read-data goes over the control connection\n",
               "tqd_transport");
      data_path_.clear();
    }
  }
}

long transport::write_data_message(const iovec* iov, int iovcnt) {
  if (form_ != form::seqpacket) return write_message(iov, iovcnt);
  uint64_t generation = 0;
  const int fd = take_data_fd(generation);
  if (fd < 0) return exchange(iov, iovcnt);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(iovcnt);
  ssize_t n;
  int64_t v = 0;
  {
    tq::blocking_guard g;
    do {
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      do {
        n = ::recv(fd, &v, sizeof(v), MSG_TRUNC);
      } while (n < 0 && errno == EINTR);
    }
  }
  if (n == static_cast<ssize_t>(sizeof(v))) {
    give_back_data_fd(fd, generation, true);
    return static_cast<long>(v);
  }
  // Not answered there (closed, or an answer of another size): the message
  // goes again over the control connection, where a driver that is gone
  // shows. Copying a write's data twice is harmless.
  if (n > 0) LOG_ERROR("%s: answer of %zd bytes on a data connection: dropped\n", "tqd_transport", n);
  give_back_data_fd(fd, generation, false);
  return exchange(iov, iovcnt);
}

long transport::exchange(const iovec* iov, int iovcnt) {
  waiter w;
  {
    std::lock_guard s(send_mu_);
    {
      std::lock_guard l(mu_);
      if (gone_) return -ENODEV;
      waiters_.push_back(&w);
    }
    const ssize_t n = write_reply(iov, iovcnt);
    if (n < 0) {
      std::lock_guard l(mu_);
      // Sends are ordered by send_mu_: ours is the last waiter unless an
      // answer path already failed it.
      if (!w.done && !waiters_.empty() && waiters_.back() == &w) waiters_.pop_back();
      return w.done ? w.value : n;
    }
  }
  std::unique_lock l(mu_);
  // Room for one packet, taken when a read is needed; left unfilled (an
  // answer is 8 bytes, the room 64 KiB).
  std::unique_ptr<uint8_t[]> p;
  while (!w.done) {
    if (gone_) {
      fail_waiters(-ENODEV);
      break;
    }
    if (reading_) {
      // Woken by our answer, by a failure, or to take over reading.
      tq::blocking_guard g;
      w.cv.wait(l);
      continue;
    }
    reading_ = true;
    l.unlock();
    ssize_t n = -EAGAIN;
    if (wait_readable(100)) {
      if (!p) p.reset(new uint8_t[max_packet]);
      n = recv_packet(p.get(), max_packet);
    }
    l.lock();
    reading_ = false;
    ++receives_;
    if (intake_waiting_) intake_cv_.notify_all();
    if (n == -EAGAIN) continue;
    if (n == 0) {
      driver_gone();
      break;
    }
    if (n < 0) {
      fail_waiters(n);
      break;
    }
    const size_t got = std::min(static_cast<size_t>(n), max_packet);
    if (is_answer(got))
      route_answer(p.get(), got);
    else
      stash(p.get(), got);
    if (w.done) hand_over_reading();
  }
  return w.value;
}

void transport::unmap_write_table() {
  std::lock_guard g(writes_mu_);
  std::unique_lock u(table_use_);
  writes_state_.store(table_none, std::memory_order_release);
  if (writes_map_ != nullptr) ::munmap(const_cast<void*>(writes_map_), writes_bytes_);
  writes_map_ = nullptr;
  writes_bytes_ = 0;
  writes_slots_ = 0;
  writes_pid_ = -1;
  writes_path_.clear();
}

bool transport::map_write_table() {
  const std::string& path = writes_path_;
  // The driver's process, whose memory the table's addresses name.
  ucred cred{};
  socklen_t cl = sizeof(cred);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.pid <= 0) {
    LOG_WARN("%s: the driver's process is not known (%d): no table of writes\n", "tqd_transport", errno);
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unique_fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  write_table_head h{};
  iovec iov{&h, sizeof(h)};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  ssize_t n = -1;
  {
    tq::blocking_guard g;
    pollfd p{s.get(), POLLIN, 0};
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::poll(&p, 1, 5000) == 1)
      n = ::recvmsg(s.get(), &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  }
  // Every descriptor that came is ours to close; the first one is the table.
  unique_fd table;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < k; ++i) {
      int f;
      memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(f));
      if (!table.valid())
        table = unique_fd(f);
      else
        ::close(f);
    }
  }
  const bool head_ok = n == static_cast<ssize_t>(sizeof(h)) && !(m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                       h.magic == write_table_magic && h.version == write_table_version && h.slots > 0 &&
                       h.slots <= (1u << 20) && (h.slots & (h.slots - 1)) == 0;
  if (!head_ok || !table.valid()) {
    LOG_WARN("%s: the driver's table of writes at %s not usable (%zd bytes%s): read-data messages instead\n",
             "tqd_transport", path.c_str(), n, table.valid() ? "" : ", no file");
    return false;
  }
  // The file must keep its size, or a later read of the mapping could fault.
  struct stat st;
  const size_t bytes = write_table_bytes(h.slots);
  const int seals = ::fcntl(table.get(), F_GET_SEALS);
  if (::fstat(table.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < bytes ||
      seals < 0 || !(seals & F_SEAL_SHRINK)) {
    LOG_WARN("%s: the driver's table of writes is not a sealed file of %zu bytes: read-data messages instead\n",
             "tqd_transport", bytes);
    return false;
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, table.get(), 0);
  if (p == MAP_FAILED) {
    LOG_WARN("%s: the driver's table of writes not mapped (%d): read-data messages instead\n", "tqd_transport",
             errno);
    return false;
  }
  writes_map_ = p;
  writes_bytes_ = bytes;
  writes_slots_ = h.slots;
  writes_pid_ = cred.pid;
  LOG_INFO("%s: the driver's table of writes mapped: %u slots, process %d\n", "tqd_transport", h.slots,
           static_cast<int>(cred.pid));
  return true;
}

bool transport::write_table_mapped() {
  int state = writes_state_.load(std::memory_order_acquire);
  if (state == table_unknown) {
    std::lock_guard g(writes_mu_);
    state = writes_state_.load(std::memory_order_relaxed);
    if (state == table_unknown) {
      state = map_write_table() ? table_mapped : table_none;
      // Publishes the mapping's fields with the state.
      writes_state_.store(state, std::memory_order_release);
    }
  }
  return state == table_mapped;
}

bool transport::read_entry(uint64_t id, table_entry& out) const {
  const auto* slots = reinterpret_cast<const write_table_slot*>(static_cast<const uint8_t*>(writes_map_) +
                                                                sizeof(write_table_head));
  const write_table_slot& e = slots[id & (writes_slots_ - 1)];
  // The slot's fields under its sequence (the header's lock protocol).
  const uint64_t seq = e.seq.load(std::memory_order_acquire);
  if (seq & 1) return false;
  const uint64_t unique = e.unique.load(std::memory_order_relaxed);
  out = {seq, e.addr.load(std::memory_order_relaxed), e.len.load(std::memory_order_relaxed)};
  std::atomic_thread_fence(std::memory_order_acquire);
  return e.seq.load(std::memory_order_relaxed) == seq && unique == id;
}

bool transport::entry_unchanged(uint64_t id, const table_entry& e) const {
  const auto* slots = reinterpret_cast<const write_table_slot*>(static_cast<const uint8_t*>(writes_map_) +
                                                                sizeof(write_table_head));
  return slots[id & (writes_slots_ - 1)].seq.load(std::memory_order_acquire) == e.seq;
}

void transport::stop_using_table(int err) {
  // A driver that went away shows on the control connection; one this
  // process may not reach is asked with messages from now on.
  if (err != EPERM && err != ENOSYS) return;
  std::lock_guard g(writes_mu_);
  if (writes_state_.load(std::memory_order_relaxed) == table_mapped) {
    LOG_WARN("%s: the driver's memory cannot be reached (%d): messages instead\n", "tqd_transport", err);
    writes_state_.store(table_none, std::memory_order_release);
  }
}

bool transport::push_read_data(uint64_t id, const iovec* iov, int iovcnt) {
  if (id == 0 || iovcnt <= 0 || iovcnt > IOV_MAX || !write_table_mapped()) return false;
  std::shared_lock u(table_use_);
  if (writes_state_.load(std::memory_order_acquire) != table_mapped) return false;
  table_entry e;
  if (!read_entry(id, e)) return false;
  const size_t want = iov_bytes(iov, iovcnt);
  // Only a read's own buffer, and only of exactly the reply's length: a
  // write's bytes are never written, nor past the buffer.
  if (!(e.len & read_entry_bit) || (e.len & ~read_entry_bit) != want || want == 0 || e.addr == 0 ||
      e.addr + want < e.addr)
    return false;
  iovec to{reinterpret_cast<void*>(static_cast<uintptr_t>(e.addr)), want};
  const ssize_t n = ::process_vm_writev(writes_pid_, iov, static_cast<unsigned long>(iovcnt), &to, 1, 0);
  if (n != static_cast<ssize_t>(want)) {
    stop_using_table(n < 0 ? errno : EFAULT);
    return false;
  }
  // Withdrawn meanwhile, the read no longer waits for these bytes: the
  // reply then goes with the addresses and the driver decides.
  return entry_unchanged(id, e);
}

transport::pulled transport::pull_write_data(uint64_t id, uint32_t offset, const iovec* iov, int iovcnt) {
  if (id == 0 || iovcnt <= 0 || iovcnt > IOV_MAX || !write_table_mapped()) return pulled::absent;
  std::shared_lock u(table_use_);
  if (writes_state_.load(std::memory_order_acquire) != table_mapped) return pulled::absent;
  table_entry e;
  if (!read_entry(id, e)) return pulled::absent;
  // A read's entry names no write data: that write is not in the table.
  if (e.len & read_entry_bit) return pulled::absent;
  const uint64_t at = e.addr, len = e.len;
  const size_t want = iov_bytes(iov, iovcnt);
  if (want == 0 || offset > len || want > len - offset || at == 0 || at + len < at) {
    LOG_ERROR("%s: write %lu: the driver's table names %lu bytes at %#lx, not %zu at offset %u: refused\n",
              "tqd_transport", (unsigned long)id, (unsigned long)len, (unsigned long)at, want, offset);
    return pulled::refused;
  }
  iovec from{reinterpret_cast<void*>(static_cast<uintptr_t>(at + offset)), want};
  const ssize_t n = ::process_vm_readv(writes_pid_, iov, static_cast<unsigned long>(iovcnt), &from, 1, 0);
  if (n != static_cast<ssize_t>(want)) {
    stop_using_table(n < 0 ? errno : EFAULT);
    return pulled::absent;
  }
  // The entry must still be the write's once the bytes are here: an entry
  // withdrawn meanwhile may have named bytes that went away.
  return entry_unchanged(id, e) ? pulled::copied : pulled::absent;
}

}  // namespace tqd
