// The store's one seam to its devices and its memory: every read, write,
// flush, sync_file_range and native AIO call of the store, and its heap and
// mapping allocations, go through the table in use.
//
// The table has the shape of tq::file_syscalls, extended by sync_file_range,
// the four AIO calls and the allocators. Tests replace it (the power-loss
// layer, fault injection) while no store thread runs; any thread may call
// through it.
#pragma once

#include <linux/aio_abi.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <time.h>

struct tw_io_calls {
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*preadv)(int fd, const iovec* iov, int iovcnt, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  ssize_t (*pwritev)(int fd, const iovec* iov, int iovcnt, off_t offset);
  int (*fsync)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t nbytes, unsigned flags);
  long (*io_setup)(unsigned nr_events, aio_context_t* ctx);
  long (*io_destroy)(aio_context_t ctx);
  long (*io_submit)(aio_context_t ctx, long nr, iocb** cbs);
  long (*io_getevents)(aio_context_t ctx, long min_nr, long nr, io_event* events, timespec* timeout);
  void* (*malloc)(size_t size);
  void* (*mmap)(size_t size);  // private anonymous read-write; MAP_FAILED on failure
  int (*gettimeofday)(timeval* tv);  // the clock of request statistics
};

// The real calls.
const tw_io_calls& tw_system_io_calls() noexcept;
// Replaces the calls used from now on (a null entry stands for the real
// call) and returns the previous table. Safe while store threads run: a
// call already under way finishes with the table it took.
tw_io_calls tw_set_io_calls(const tw_io_calls& calls) noexcept;
// The calls in use.
const tw_io_calls& tw_io() noexcept;
