/*
 * Keeps the table of system calls the store goes through, so that a test can replace single calls.
 * tw_io hands out the current table through an atomic pointer without taking a lock;
 * tw_set_io_calls builds a complete new table, stores it for good and then publishes it.
 */
#include "vud/tw_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {

int sys_sync_file_range(int fd, off_t offset, off_t nbytes, unsigned flags) {
  return ::sync_file_range(fd, offset, nbytes, flags);
}
// glibc has no wrappers for native AIO, so these go through syscall, which reports failure as -1
// with errno set.
long sys_io_setup(unsigned nr, aio_context_t* ctx) { return syscall(SYS_io_setup, nr, ctx); }
long sys_io_destroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
long sys_io_submit(aio_context_t ctx, long nr, iocb** cbs) { return syscall(SYS_io_submit, ctx, nr, cbs); }
long sys_io_getevents(aio_context_t ctx, long min_nr, long nr, io_event* ev, timespec* t) {
  return syscall(SYS_io_getevents, ctx, min_nr, nr, ev, t);
}
void* sys_malloc(size_t size) { return ::malloc(size); }
int sys_gettimeofday(timeval* tv) { return ::gettimeofday(tv, nullptr); }
// Failure is MAP_FAILED, not null as with malloc.
void* sys_mmap(size_t size) {
  return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// The initialisers are positional and must follow the field order of tw_io_calls.
constexpr tw_io_calls kSystem = {::pread,         ::preadv,         ::pwrite,          ::pwritev,
                                 ::fsync,         sys_sync_file_range, sys_io_setup,  sys_io_destroy,
                                 sys_io_submit,   sys_io_getevents, sys_malloc,        sys_mmap,
                                 sys_gettimeofday};

// Tables are never changed once published nor freed, so a store thread that
// holds the reference tw_io() gave it keeps a whole table while a test
// installs another.
std::mutex g_tablesLock;
// A deque, because push_back leaves references to its existing elements valid; a vector would move
// the tables when it grows.
std::deque<tw_io_calls> g_tables;  // every table installed so far
std::atomic<const tw_io_calls*> g_calls{&kSystem};

template <class F>
void fill(F& dst, F src) {
  dst = src ? src : dst;
}

}  // namespace

const tw_io_calls& tw_system_io_calls() noexcept { return kSystem; }

tw_io_calls tw_set_io_calls(const tw_io_calls& c) noexcept {
  tw_io_calls prev = *g_calls.load(std::memory_order_acquire);
  // Starts from the system calls, not from the current table: a null field goes back to the
  // system's call and drops an earlier replacement.
  tw_io_calls n = kSystem;
  fill(n.pread, c.pread);
  fill(n.preadv, c.preadv);
  fill(n.pwrite, c.pwrite);
  fill(n.pwritev, c.pwritev);
  fill(n.fsync, c.fsync);
  fill(n.sync_file_range, c.sync_file_range);
  fill(n.io_setup, c.io_setup);
  fill(n.io_destroy, c.io_destroy);
  fill(n.io_submit, c.io_submit);
  fill(n.io_getevents, c.io_getevents);
  fill(n.malloc, c.malloc);
  fill(n.mmap, c.mmap);
  fill(n.gettimeofday, c.gettimeofday);
  std::lock_guard<std::mutex> g(g_tablesLock);
  g_tables.push_back(n);
  // The release store pairs with the acquire load in tw_io, so a thread that sees the pointer also
  // sees the filled table.
  g_calls.store(&g_tables.back(), std::memory_order_release);
  return prev;
}

const tw_io_calls& tw_io() noexcept { return *g_calls.load(std::memory_order_acquire); }
