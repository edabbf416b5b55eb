/*
 * Runs file system calls through a replaceable table of function pointers, each inside a blocking
 * guard, and sorts the results into a status for the caller, an abort or a node-error report. A
 * helper hands a lambda to guarded, which returns the result together with its errno; read_result
 * or write_result then judges that pair against the requested range. Syncs go through
 * fsync_retried, which calls guarded once per attempt. The table g_calls is shared by the helpers
 * and read without a lock.
 */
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

// ::ioctl is variadic, so its own address does not fit the table's pointer type with a fixed third
// argument.
int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

// The entries are matched by position, so their order must follow the members of file_syscalls.
// The last one, fsync_dir, is the same ::fsync as the fifth.
constexpr file_syscalls kSystemCalls = {::pread, ::preadv,   ::pwrite,     ::pwritev, ::fsync,
                                        sys_ioctl, sys_fstat, ::rename, ::fsync};

file_syscalls g_calls = kSystemCalls;

// A call's result with the errno it left, read before the guard's leave
// hook can change errno.
struct call_result {
  ssize_t rc;
  int err;
};

// The returned pair is built while g is still alive, so errno is copied before the guard's
// destructor runs. Clearing errno first keeps a value from an earlier call out of the result.
template <class F>
call_result guarded(F&& call) {
  blocking_guard g;
  errno = 0;
  ssize_t rc = call();
  return {rc, errno};
}

// This relies on the strerror_r that returns a char pointer. The text need not be in buf, so use
// the returned pointer and keep buf alive as long as it.
const char* error_text(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

// EIO is the caller's to handle (a failing sector fails the request); any
// other read error means a broken descriptor or buffer: stop here.
std::pair<int, io::len> read_result(call_result res, io::range r) {
  // A short count and 0 at end of file both pass as status 0; callers that care compare the length
  // themselves.
  if (res.rc >= 0) return {0, io::len(res.rc)};
  if (res.err == EIO) return {-EIO, io::len(0)};
  char buf[128];
  LOG_ERROR("read failed at %lu for %ld bytes, read: %ld (%s)", r.start().to_ulong(),
            r.len().to_long(), static_cast<long>(res.rc), error_text(res.err, buf, sizeof buf));
  abort();
}

void write_result(call_result res, io::range r, const char* function, int line) {
  // One comparison catches both failures: for 8192 bytes wanted, -1 and 100 both differ from the
  // length.
  if (res.rc == r.len().to_long()) return;
  char buf[128];
  // A short write sets no errno: say what happened instead of a stale text.
  const char* text = res.rc < 0 ? error_text(res.err, buf, sizeof buf) : "short write";
  LOG_ERROR("write failed at %lu for %ld bytes, written: %ld (%s)", r.start().to_ulong(),
            r.len().to_long(), static_cast<long>(res.rc), text);
  // The monitor records errno: the failing call's, not a leftover one.
  errno = res.rc < 0 ? res.err : EIO;
  report_node_error(node_err_metadata, __FILE_NAME__, function, line, node_alert_invalid, nullptr);
}

}  // namespace

const file_syscalls& system_file_syscalls() noexcept { return kSystemCalls; }

// The reference is to the live table, so a later set_file_syscalls changes what its holder sees.
const file_syscalls& current_file_syscalls() noexcept { return g_calls; }

// The old set is copied out before the new one is stored. It has had its own nulls filled, so
// passing it back restores the same pointers. After the fill no entry is null, which is why the
// helpers call through the table unchecked.
file_syscalls set_file_syscalls(const file_syscalls& calls) noexcept {
  file_syscalls prev = g_calls;
  g_calls = calls;
  // A layer that replaces only some calls leaves the real ones in the rest.
  auto fill = [](auto& mine, auto real) {
    if (mine == nullptr) mine = real;
  };
  fill(g_calls.pread, kSystemCalls.pread);
  fill(g_calls.preadv, kSystemCalls.preadv);
  fill(g_calls.pwrite, kSystemCalls.pwrite);
  fill(g_calls.pwritev, kSystemCalls.pwritev);
  fill(g_calls.fsync, kSystemCalls.fsync);
  fill(g_calls.ioctl, kSystemCalls.ioctl);
  fill(g_calls.fstat, kSystemCalls.fstat);
  fill(g_calls.rename, kSystemCalls.rename);
  fill(g_calls.fsync_dir, kSystemCalls.fsync_dir);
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
  // Only a count of 0 is filled. If 4096 of 8192 bytes come, the count stays 4096 and the rest of
  // the buffer is untouched.
  if (res.first == 0 && res.second == io::len(0)) {
    memset(buf, 0, r.len().to_ulong());
    res.second = r.len();
  }
  return res;
}

std::pair<int, io::len> preadv_dev(int fd, const iovec* iov, int iovcnt, io::range r) {
  auto res = preadv(fd, iov, iovcnt, r);
  if (res.first == 0 && res.second == io::len(0)) {
    // The clearing follows the list's own lengths but the result is r's length, so the two must
    // add up to the same total.
    for (int i = 0; i < iovcnt; ++i) memset(iov[i].iov_base, 0, iov[i].iov_len);
    res.second = r.len();
  }
  return res;
}

int pread_exact(int fd, void* buf, io::range r) {
  auto [status, n] = pread(fd, buf, r);
  if (status != 0) return status;
  // With 512 wanted, 511 or 0 bytes give -34; EIO has already returned as -5 above.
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
    // r's length is not passed to the call. write_result compares the count with it, so it must
    // equal the total of the list.
    return g_calls.pwritev(fd, data.iov_, data.iovcnt_, static_cast<off_t>(r.start().to_ulong()));
  });
  write_result(res, r, "pwritev", __LINE__);
}

std::pair<int, io::len> try_pwrite(int fd, const void* buf, io::range r) {
  call_result res = guarded([&] {
    return g_calls.pwrite(fd, buf, r.len().to_ulong(), static_cast<off_t>(r.start().to_ulong()));
  });
  if (res.rc < 0) return {-res.err, io::len(0)};
  return {0, io::len(res.rc)};
}

namespace {

// EEXIST from fsync is transient on some file systems; try three times.
// Returns the last call's result and the number of EEXIST failures.
call_result fsync_retried(int (*call)(int), int fd, int* eexist) {
  constexpr int kMaxCalls = 3;
  call_result res{};
  for (int calls = 1;; ++calls) {
    res = guarded([&] { return static_cast<ssize_t>(call(fd)); });
    // EEXIST counts only when the call failed; any other error ends the loop at once.
    if (res.rc == 0 || res.err != EEXIST) return res;
    ++*eexist;
    // Tested after counting, so three EEXIST failures give a count of 3 and no fourth call.
    if (calls == kMaxCalls) return res;
  }
}

}  // namespace

void fsync(int fd) {
  int eexist = 0;
  call_result res = fsync_retried(g_calls.fsync, fd, &eexist);
  if (res.rc == 0) return;
  char buf[128];
  LOG_ERROR("fsync failed (retries: %d): %d(%s)", eexist, res.err, error_text(res.err, buf, sizeof buf));
  // Logging may have changed errno, and the reporter reads it.
  errno = res.err;
  report_node_error(node_err_metadata, __FILE_NAME__, "fsync", __LINE__, node_alert_invalid, nullptr);
}

int ioctl(int fd, unsigned long request, void* arg) {
  call_result res = guarded([&] { return static_cast<ssize_t>(g_calls.ioctl(fd, request, arg)); });
  // Put back after the guard has ended, because the caller reads errno when the result is -1.
  errno = res.err;
  return static_cast<int>(res.rc);
}

int fstat(int fd, struct stat* st) {
  call_result res = guarded([&] { return static_cast<ssize_t>(g_calls.fstat(fd, st)); });
  errno = res.err;
  return static_cast<int>(res.rc);
}

int rename(const char* from, const char* to) {
  call_result res = guarded([&] { return static_cast<ssize_t>(g_calls.rename(from, to)); });
  return res.rc == 0 ? 0 : -res.err;
}

int try_fsync(int fd) {
  int eexist = 0;
  call_result res = fsync_retried(g_calls.fsync, fd, &eexist);
  return res.rc == 0 ? 0 : -res.err;
}

int fsync_dir(int fd) {
  int eexist = 0;
  // Goes through its own table entry, so replacing fsync alone does not affect directory syncs.
  call_result res = fsync_retried(g_calls.fsync_dir, fd, &eexist);
  return res.rc == 0 ? 0 : -res.err;
}

}  // namespace tq
