#include "runtime/tqunistd.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"

namespace tq {

namespace {

int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

constexpr file_syscalls kSystemCalls = {::pread, ::preadv, ::pwrite, ::pwritev, ::fsync, sys_ioctl};

file_syscalls g_calls = kSystemCalls;

// A call's result with the errno it left, read before the guard's leave
// hook can change errno.
struct call_result {
  ssize_t rc;
  int err;
};

template <class F>
call_result guarded(F&& call) {
  blocking_guard g;
  errno = 0;
  ssize_t rc = call();
  return {rc, errno};
}

const char* error_text(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

// EIO is the caller's to handle (a failing sector fails the request); any
// other read error means a broken descriptor or buffer: stop here.
std::pair<int, io::len> read_result(call_result res, io::range r) {
  if (res.rc >= 0) return {0, io::len(res.rc)};
  if (res.err == EIO) return {-EIO, io::len(0)};
  char buf[128];
  LOG_ERROR("read failed at %lu for %ld bytes, read: %ld (%s)", r.start().to_ulong(),
            r.len().to_long(), static_cast<long>(res.rc), error_text(res.err, buf, sizeof buf));
  abort();
}

void write_result(call_result res, io::range r, const char* function, int line) {
  if (res.rc == r.len().to_long()) return;
  char buf[128];
  // A short write sets no errno: say what happened instead of a stale text.
  const char* text = res.rc < 0 ? error_text(res.err, buf, sizeof buf) : "short write";
  LOG_ERROR("write failed at %lu for %ld bytes, written: %ld (%s)", r.start().to_ulong(),
            r.len().to_long(), static_cast<long>(res.rc), text);
  report_node_error(node_err_metadata, __FILE_NAME__, function, line, node_alert_invalid, nullptr);
}

}  // namespace

const file_syscalls& system_file_syscalls() noexcept { return kSystemCalls; }

const file_syscalls& current_file_syscalls() noexcept { return g_calls; }

file_syscalls set_file_syscalls(const file_syscalls& calls) noexcept {
  file_syscalls prev = g_calls;
  g_calls = calls;
  return prev;
}

std::pair<int, io::len> pread(int fd, void* buf, io::range r) {
  call_result res = guarded([&] {
    return g_calls.pread(fd, buf, r.len().to_ulong(), static_cast<off_t>(r.start().to_ulong()));
  });
  return read_result(res, r);
}

std::pair<int, io::len> preadv(int fd, const iovec* iov, int iovcnt, io::range r) {
  call_result res = guarded([&] {
    return g_calls.preadv(fd, iov, iovcnt, static_cast<off_t>(r.start().to_ulong()));
  });
  return read_result(res, r);
}

std::pair<int, io::len> pread_dev(int fd, void* buf, io::range r) {
  auto res = pread(fd, buf, r);
  if (res.first == 0 && res.second == io::len(0)) {
    memset(buf, 0, r.len().to_ulong());
    res.second = r.len();
  }
  return res;
}

std::pair<int, io::len> preadv_dev(int fd, const iovec* iov, int iovcnt, io::range r) {
  auto res = preadv(fd, iov, iovcnt, r);
  if (res.first == 0 && res.second == io::len(0)) {
    for (int i = 0; i < iovcnt; ++i) memset(iov[i].iov_base, 0, iov[i].iov_len);
    res.second = r.len();
  }
  return res;
}

int pread_exact(int fd, void* buf, io::range r) {
  auto [status, n] = pread(fd, buf, r);
  if (status != 0) return status;
  return n == r.len() ? 0 : short_read_status;
}

void pwrite(int fd, const void* buf, io::range r) {
  call_result res = guarded([&] {
    return g_calls.pwrite(fd, buf, r.len().to_ulong(), static_cast<off_t>(r.start().to_ulong()));
  });
  write_result(res, r, "pwrite", __LINE__);
}

void pwritev(int fd, io::data_desc data, io::range r) {
  call_result res = guarded([&] {
    return g_calls.pwritev(fd, data.iov_, data.iovcnt_, static_cast<off_t>(r.start().to_ulong()));
  });
  write_result(res, r, "pwritev", __LINE__);
}

void fsync(int fd) {
  // EEXIST from fsync is transient on some file systems; try three times.
  constexpr int kMaxCalls = 3;
  int eexist = 0;
  call_result res{};
  for (int calls = 1;; ++calls) {
    res = guarded([&] { return static_cast<ssize_t>(g_calls.fsync(fd)); });
    if (res.rc == 0) return;
    if (res.err != EEXIST) break;
    ++eexist;
    if (calls == kMaxCalls) break;
  }
  char buf[128];
  LOG_ERROR("fsync failed (retries: %d): %d(%s)", eexist, res.err, error_text(res.err, buf, sizeof buf));
  report_node_error(node_err_metadata, __FILE_NAME__, "fsync", __LINE__, node_alert_invalid, nullptr);
}

int ioctl(int fd, unsigned long request, void* arg) {
  call_result res = guarded([&] { return static_cast<ssize_t>(g_calls.ioctl(fd, request, arg)); });
  errno = res.err;
  return static_cast<int>(res.rc);
}

}  // namespace tq
