/*
 * Talks to a unix stream socket in fixed-size request and answer frames, each with optional data
 * behind it. The blocking operations fill in a request and go through call, which stamps a tag,
 * sends, and takes the next answer off the stream. share does the same by hand, because its
 * request must travel with a descriptor. Sending and receiving share one socket and one read-ahead
 * buffer, so connect must come first, and a wait that times out drops both.
 */
#include "tools/lib/kdrv_local.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kdrv {

namespace {
// A stream socket may take only part of the buffer, so this loops until all n bytes are gone.
// MSG_NOSIGNAL turns a closed peer into -EPIPE instead of a SIGPIPE that would end the process.
int write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    b += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

int read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = ::recv(fd, b, n, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // End of stream before n bytes arrived: the frame can't be completed, so it counts as a lost
    // connection.
    if (k == 0) return -ECONNRESET;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}
}  // namespace

int local_client::connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit in sun_path too, hence >=. An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -errno;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -errno;
  // The old connection is replaced only once the new one stands. Bytes read ahead belong to the
  // old stream and must go with it.
  fd_ = std::move(s);
  ahead_at_ = ahead_len_ = 0;
  return 0;
}

int local_client::set_timeout(int ms) {
  if (!fd_.valid()) return -ENOTCONN;
  if (ms < 0) return -EINVAL;
  // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. The limit belongs
  // to this socket, so a new connect needs a new call, and it bounds each wait in the kernel, not
  // a whole transfer.
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO})
    if (setsockopt(fd_.get(), SOL_SOCKET, opt, &tv, sizeof(tv)) != 0) return -errno;
  return 0;
}

int local_client::timed_out(int rc) {
  if (rc != -EAGAIN && rc != -EWOULDBLOCK) return rc;
  // Part of a frame may have moved: the stream is no longer in step.
  fd_.close();
  ahead_at_ = ahead_len_ = 0;
  return -ETIMEDOUT;
}

ssize_t send_with_fd(int sock, const void* buf, size_t len, int fd) {
  iovec iov{const_cast<void*>(buf), len};
  // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE counts the trailing padding,
  // while CMSG_LEN below does not.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t k;
  do {
    k = ::sendmsg(sock, &m, MSG_NOSIGNAL);
  } while (k < 0 && errno == EINTR);
  return k < 0 ? -errno : k;
}

local_client::~local_client() {
  if (area_ != nullptr) munmap(area_, area_size_);
}

int local_client::share(size_t bytes) {
  if (!fd_.valid()) return -ENOTCONN;
  if (area_ != nullptr || bytes == 0 || bytes % 4096 != 0 || bytes > local_max_area) return -EINVAL;
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would be refused.
  unique_fd mem(memfd_create("tq-kdrv-area", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem.valid()) return -errno;
  if (ftruncate(mem.get(), static_cast<off_t>(bytes)) != 0) return -errno;
  // The stand-in maps only a file that can no longer shrink under it.
  if (fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return -errno;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem.get(), 0);
  if (p == MAP_FAILED) return -errno;
  // The request and the descriptor in one message: the stand-in finds the
  // descriptor with the request's first byte.
  local_request r{static_cast<uint32_t>(local_op::share), 0, next_tag_++, 0, bytes, 0, 0};
  // The mapping outlives the descriptor, so mem may close when this function returns.
  const ssize_t k = send_with_fd(fd_.get(), &r, sizeof(r), mem.get());
  int rc = k < 0 ? timed_out(static_cast<int>(k)) : 0;
  // A short send of 40 bytes on a stream socket does not happen before the
  // peer has room for them; the rest goes as usual.
  if (rc == 0 && static_cast<size_t>(k) < sizeof(r))
    rc = timed_out(write_all(fd_.get(), reinterpret_cast<uint8_t*>(&r) + k, sizeof(r) - static_cast<size_t>(k)));
  local_answer a{};
  std::vector<uint8_t> back;
  if (rc == 0) rc = receive(a, back);
  // The next answer must be the one to this request, so collect all pipelined answers before
  // calling share.
  if (rc == 0) rc = a.tag != r.tag ? -EPROTO : a.status;
  if (rc != 0) {
    munmap(p, bytes);
    return rc;
  }
  area_ = static_cast<uint8_t*>(p);
  area_size_ = bytes;
  return 0;
}

// The tag goes out as the caller set it; only call and share draw from next_tag_. The length is
// checked before the first byte leaves, so -EINVAL keeps the stream in step.
int local_client::send(const local_request& r, const void* data) {
  if (!fd_.valid()) return -ENOTCONN;
  const bool carries = local_carries(r);
  if (carries && r.len > local_max_len) return -EINVAL;
  if (int rc = write_all(fd_.get(), &r, sizeof(r)); rc < 0) return timed_out(rc);
  if (carries && r.len > 0) return timed_out(write_all(fd_.get(), data, r.len));
  return 0;
}

// If three 16-byte answers arrived together, the first call receives 48 bytes and hands out 16;
// the next two are served from memory.
int local_client::read_stream(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  const size_t have = std::min(n, ahead_len_ - ahead_at_);
  if (have > 0) memcpy(b, ahead_.data() + ahead_at_, have);
  ahead_at_ += have;
  b += have;
  n -= have;
  if (n == 0) return 0;
  constexpr size_t room = 64 << 10;
  // Reaching here means the read-ahead is used up, so a large remainder can go straight to the
  // caller's memory without an extra copy. For 1 MiB of data with 65520 bytes already buffered,
  // the other 983056 are received directly.
  if (n >= room) return read_all(fd_.get(), b, n);
  ahead_.resize(room);
  ahead_at_ = ahead_len_ = 0;
  while (ahead_len_ < n) {
    const ssize_t k = ::recv(fd_.get(), ahead_.data() + ahead_len_, room - ahead_len_, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (k == 0) return -ECONNRESET;
    ahead_len_ += static_cast<size_t>(k);
  }
  memcpy(b, ahead_.data(), n);
  ahead_at_ = n;
  return 0;
}

// Returns only transport and framing errors; the peer's verdict stays in a.status for the caller
// to check.
int local_client::receive(local_answer& a, std::vector<uint8_t>& data) {
  if (!fd_.valid()) return -ENOTCONN;
  if (int rc = read_stream(&a, sizeof(a)); rc < 0) return timed_out(rc);
  // The stand-in never sends more than one request's worth.
  if (a.len > local_max_len + sizeof(local_request)) return -EPROTO;
  data.resize(a.len);
  return a.len ? timed_out(read_stream(data.data(), a.len)) : 0;
}

int local_client::call(const local_request& r0, const void* data, std::vector<uint8_t>& back) {
  local_request r = r0;
  r.tag = next_tag_++;
  if (int rc = send(r, data); rc < 0) return rc;
  local_answer a{};
  if (int rc = receive(a, back); rc < 0) return rc;
  // Answers to earlier pipelined requests would be taken here and fail the comparison, so none may
  // be outstanding.
  if (a.tag != r.tag) return -EPROTO;
  return a.status;
}

int local_client::read(uint64_t volume, uint64_t offset, void* buf, uint32_t len) {
  std::vector<uint8_t> back;
  const int rc = call({static_cast<uint32_t>(local_op::read), 0, 0, volume, offset, len, 0}, nullptr, back);
  if (rc < 0) return rc;
  if (back.size() != len) return -EPROTO;
  if (len) memcpy(buf, back.data(), len);
  return 0;
}

int local_client::write(uint64_t volume, uint64_t offset, const void* buf, uint32_t len, uint32_t flags) {
  std::vector<uint8_t> back;
  return call({static_cast<uint32_t>(local_op::write), flags, 0, volume, offset, len, 0}, buf, back);
}

int local_client::flush(uint64_t volume) {
  std::vector<uint8_t> back;
  return call({static_cast<uint32_t>(local_op::flush), 0, 0, volume, 0, 0, 0}, nullptr, back);
}

// A discard carries no data, so len is only the length of the range and send's size limit doesn't
// apply to it.
int local_client::discard(uint64_t volume, uint64_t offset, uint32_t len) {
  std::vector<uint8_t> back;
  return call({static_cast<uint32_t>(local_op::discard), 0, 0, volume, offset, len, 0}, nullptr, back);
}

int local_client::raw(const void* record80) {
  std::vector<uint8_t> back;
  return call({static_cast<uint32_t>(local_op::raw), 0, 0, 0, 0, 80, 0}, record80, back);
}

int local_client::set_busy(uint64_t volume, bool busy) {
  std::vector<uint8_t> back;
  return call({static_cast<uint32_t>(local_op::busy), busy ? 1u : 0u, 0, volume, 0, 0, 0}, nullptr, back);
}

int local_client::list(std::vector<local_device>& out) {
  std::vector<uint8_t> back;
  const int rc = call({static_cast<uint32_t>(local_op::list), 0, 0, 0, 0, 0, 0}, nullptr, back);
  if (rc < 0) return rc;
  // Entries are 24 bytes each, so 72 bytes give three devices. On an error out is left as it was.
  if (back.size() % sizeof(local_device) != 0) return -EPROTO;
  out.resize(back.size() / sizeof(local_device));
  if (!back.empty()) memcpy(out.data(), back.data(), back.size());
  return 0;
}

}  // namespace kdrv
