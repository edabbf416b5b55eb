// Blocking positional file calls with one fixed treatment of every failure.
//
// Each helper makes exactly one system call (tq::fsync retries EEXIST, three
// calls at most) inside tq::blocking_guard, so a worker's watchdog is
// suspended and the thread is RCU-offline for the call; none loops over a
// partial transfer. Reads: EIO returns status -5 with 0 bytes, any other
// error logs an ERROR line and aborts, a short read is returned as a count
// (pread_exact turns it into -34). Writes and syncs: a failure or a short
// write logs an ERROR line and goes to the node-error report (node_error.h),
// which ends the process unless a handler takes it. The metadata calls
// (fstat, rename, try_pwrite, try_fsync, fsync_dir) return their result and log
// nothing: their callers decide. Any thread may call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <type_traits>
#include <utility>

#include "runtime/io_types.h"

namespace tq {

// The system calls the helpers make; tests replace them to inject faults.
struct file_syscalls {
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*preadv)(int fd, const iovec* iov, int iovcnt, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  ssize_t (*pwritev)(int fd, const iovec* iov, int iovcnt, off_t offset);
  int (*fsync)(int fd);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*fstat)(int fd, struct stat* st);
  int (*rename)(const char* from, const char* to);
  // fsync(2) of a directory, so that a test layer can tell it from a file's.
  int (*fsync_dir)(int fd);
};

// The real calls.
const file_syscalls& system_file_syscalls() noexcept;
// Replaces the calls used from now on and returns the previous set; a null
// entry stands for the real call. Only for tests, while no other thread
// uses the helpers.
file_syscalls set_file_syscalls(const file_syscalls& calls) noexcept;
// The calls in use, for code that must handle a failure itself instead of
// the helpers' fixed treatment (the system calls unless a test replaced
// them).
const file_syscalls& current_file_syscalls() noexcept;

// Status of a read short of the wanted length (not a tq::Status name).
inline constexpr int short_read_status = -34;

// One pread(2) of r: {0, bytes read (may be short)} or {-5, 0} on EIO.
[[nodiscard]] std::pair<int, io::len> pread(int fd, void* buf, io::range r);
// One preadv(2) into the list at r's start.
[[nodiscard]] std::pair<int, io::len> preadv(int fd, const iovec* iov, int iovcnt, io::range r);
// As pread, but a read of 0 bytes (past the end of a device or file) zeroes
// the buffer for r's whole length and returns that length.
[[nodiscard]] std::pair<int, io::len> pread_dev(int fd, void* buf, io::range r);
// As preadv, but a read of 0 bytes zeroes every buffer of the list in full
// and returns r's length.
[[nodiscard]] std::pair<int, io::len> preadv_dev(int fd, const iovec* iov, int iovcnt, io::range r);
// 0 when exactly r's length was read; -5 on EIO; -34 when fewer bytes came.
[[nodiscard]] int pread_exact(int fd, void* buf, io::range r);

// Reads the 4096-byte page at `offset` of an on-disk array of records.
template <class T>
[[nodiscard]] int pread_exact(int fd, T* page, io::off offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  return pread_exact(fd, static_cast<void*>(page), io::range(offset, io::lbs));
}

// One pwrite(2)/pwritev(2) of the whole range; a failed or short write is
// logged and reported (it does not return unless a handler takes it).
void pwrite(int fd, const void* buf, io::range r);
void pwritev(int fd, io::data_desc data, io::range r);
// One pwrite(2) whose failure is the caller's to handle: {0, bytes written
// (may be short)} or {negated errno, 0}; nothing logged or reported.
[[nodiscard]] std::pair<int, io::len> try_pwrite(int fd, const void* buf, io::range r);
// fsync(2), retried on EEXIST (three calls at most); a failure is logged
// and reported.
void fsync(int fd);
// One ioctl(2); its result unchanged (-1 with errno on failure), nothing
// logged.
[[nodiscard]] int ioctl(int fd, unsigned long request, void* arg);
// One fstat(2); its result unchanged (-1 with errno on failure).
[[nodiscard]] int fstat(int fd, struct stat* st);
// One rename(2): 0 or the negated errno.
[[nodiscard]] int rename(const char* from, const char* to);
// fsync(2) retried on EEXIST as fsync() does, but a failure is the caller's
// to handle: 0 or the negated errno, nothing logged or reported.
[[nodiscard]] int try_fsync(int fd);
// The same for a directory opened read-only: makes the entries created,
// removed or renamed in it durable.
[[nodiscard]] int fsync_dir(int fd);

}  // namespace tq
