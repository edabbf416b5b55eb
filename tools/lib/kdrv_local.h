// The kernel-driver stand-in's local interface: what a block device of an
// attached volume offers a test or the demo (read, write, flush, discard at
// an offset, and the list of devices), over a unix stream socket in the
// node's run directory, reachable from outside the node's namespace.
//
// Frames: a `local_request` (then `len` data bytes for a write), answered by
// a `local_answer` (then `len` bytes: read data, or `local_device` entries).
// Requests may be pipelined; answers carry the request's tag and may come
// in any order. A client object is used by one thread; its calls return 0
// or a negative errno value and never throw.
//
// Shared data area: a client may hand the stand-in a memory file of its own
// (`share`, the descriptor passed with the request, sealed against
// shrinking). A read or write with
// `local_in_area` then names its bytes by their page in that area instead
// of carrying them, and the stand-in moves them straight between the area
// and the daemon's buffers: one copy, as the kernel copies between a
// direct-I/O caller's pages and the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/file_descriptor.h"

namespace kdrv {

// raw: the 80-byte record in the data is sent to the daemon as it is, past
// every check of the stand-in (tests of the daemon's own checks).
// busy: test mode, an unforced remove of the volume's device is refused
// -EBUSY while flags is 1.
// share: `offset` is the size of the memory file passed with the request.
// load: the data (`len` bytes) are a load generator's options, one per line;
// the stand-in runs it inside itself and answers once it has ended, with its
// report as the data (status 0, 1 when a read did not check out, or -errno
// and what was wrong).
enum class local_op : uint32_t {
  read = 1,
  write = 2,
  flush = 3,
  discard = 4,
  list = 5,
  raw = 6,
  busy = 7,
  share = 8,
  load = 9
};

// Request flags, as the driver's record carries them.
inline constexpr uint32_t local_fua = 2;
// Not a driver flag: the read's or write's bytes are in the shared area,
// from page `area_page` on.
inline constexpr uint32_t local_in_area = 1u << 31;

struct local_request {
  uint32_t op;
  uint32_t flags;
  uint64_t tag;
  uint64_t volume;
  uint64_t offset;
  uint32_t len;
  uint32_t area_page;  // with local_in_area: where the bytes are (4096-byte pages)
};
static_assert(sizeof(local_request) == 40);

// Whether `len` bytes of data follow the request on the socket.
inline bool local_carries(const local_request& r) {
  return (r.op == static_cast<uint32_t>(local_op::write) && !(r.flags & local_in_area)) ||
         r.op == static_cast<uint32_t>(local_op::raw) || r.op == static_cast<uint32_t>(local_op::load);
}

struct local_answer {
  uint64_t tag;
  int32_t status;
  uint32_t len;
};
static_assert(sizeof(local_answer) == 16);

struct local_device {
  uint32_t minor;
  int32_t queue_depth;
  uint64_t dev_id;
  uint64_t size;
};
static_assert(sizeof(local_device) == 24);

// The most data one request moves: what one driver record carries.
inline constexpr uint32_t local_max_len = 1u << 20;
// The largest shared area a client may hand over.
inline constexpr uint64_t local_max_area = uint64_t(1) << 30;

// Sends `len` bytes of `buf` on the stream socket `sock` with the
// descriptor `fd` passed beside them (SCM_RIGHTS), in one sendmsg; the bytes
// sent (maybe fewer than len) or -errno.
ssize_t send_with_fd(int sock, const void* buf, size_t len, int fd);

class local_client {
 public:
  local_client() = default;
  ~local_client();
  local_client(const local_client&) = delete;
  local_client& operator=(const local_client&) = delete;

  // 0 or -errno.
  [[nodiscard]] int connect(const std::string& path);
  bool connected() const { return fd_.valid(); }
  // After connect: a call that waits longer than `ms` milliseconds for its
  // answer (or to send) gives up with -ETIMEDOUT and closes the connection,
  // since the answer may still come; later calls answer -ENOTCONN. 0 (the
  // default) waits for ever. 0 or -errno.
  [[nodiscard]] int set_timeout(int ms);

  // One request, waited for. A read fills `buf` (len bytes).
  int read(uint64_t volume, uint64_t offset, void* buf, uint32_t len);
  int write(uint64_t volume, uint64_t offset, const void* buf, uint32_t len, uint32_t flags = 0);
  int flush(uint64_t volume);
  int discard(uint64_t volume, uint64_t offset, uint32_t len);
  int list(std::vector<local_device>& out);
  // An 80-byte driver record sent as it is; the daemon's status.
  int raw(const void* record80);
  int set_busy(uint64_t volume, bool busy);
  // Maps a shared data area of `bytes` (whole pages, at most
  // local_max_area) and hands it to the stand-in; area() then points at it.
  // 0 or -errno (a stand-in without the interface answers -EINVAL).
  int share(size_t bytes);
  uint8_t* area() const { return area_; }
  size_t area_size() const { return area_size_; }

  // Pipelined use: send, then collect answers as they come. `data` is the
  // write's payload (len bytes) or null (and unused with local_in_area);
  // returns 0 or -errno.
  int send(const local_request& r, const void* data);
  // The next answer; read data or list entries go to `data` (resized).
  int receive(local_answer& a, std::vector<uint8_t>& data);

 private:
  int call(const local_request& r, const void* data, std::vector<uint8_t>& back);
  // rc, or -ETIMEDOUT (the connection closed) when rc says a wait timed out.
  int timed_out(int rc);
  // n bytes of the stream: from what an earlier receive read ahead, then
  // from the socket (small frames through the read-ahead, so that answers
  // that arrived together cost one system call). 0 or -errno.
  int read_stream(void* p, size_t n);
  unique_fd fd_;
  uint64_t next_tag_ = 1;
  uint8_t* area_ = nullptr;
  size_t area_size_ = 0;
  std::vector<uint8_t> ahead_;
  size_t ahead_at_ = 0, ahead_len_ = 0;
};

}  // namespace kdrv
