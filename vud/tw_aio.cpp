// Linux native AIO of the store: data writes (the writer thread's context),
// data reads (the reader thread's), metadata writes (the pool's, shared by
// the page flushers under pl_aiolock) and metadata page prefetch (the
// pool's, shared by its volumes under pl_paiolock: one context per volume
// would spend the system's AIO events with a few hundred volumes). Each
// context holds at most 128 writes or reads in flight (256 prefetches); a
// full queue reaps before it submits.
//
// Submission takes one control block at a time; a completion whose byte
// count differs from what was asked is an I/O error (tw_error). Failures of
// the AIO calls themselves end the process, except the prefetch context's
// io_setup: without it pages are read when they are looked up.
#include <errno.h>
#include <string.h>

#include "vud/tw_internal.h"
#include "vud/tw_io.h"

namespace {

[[noreturn]] void aio_failed(const char* call, long rc) {
  tw_log("%s failed: %ld (%s)\n", call, rc, strerror(rc < 0 ? int(-rc) : errno));
  tw_exit(EIO);
}

// The raw calls return -1 with errno; a test layer may return -errno.
long aio_result(long rc) { return rc == -1 ? -long(errno) : rc; }

void submit(aio_context_t ctx, iocb* cb) {
  long rc;
  do {
    rc = aio_result(tw_io().io_submit(ctx, 1, &cb));
  } while (rc == -EINTR);
  if (rc != 1) aio_failed("io_submit", rc);
}

long getevents(aio_context_t ctx, long min_nr, long nr, io_event* ev) {
  long rc;
  do {
    rc = aio_result(tw_io().io_getevents(ctx, min_nr, nr, ev, nullptr));
  } while (rc == -EINTR);
  if (rc < 0 || rc > nr) aio_failed("io_getevents", rc);
  return rc;
}

size_t iov_bytes(const iovec* iov, int n) {
  size_t s = 0;
  for (int i = 0; i < n; ++i) s += iov[i].iov_len;
  return s;
}

iocb* make_cb(vol* owner_vol, int fd, const iovec* iov, int iovcnt, uint64_t block, bool write, void* owner) {
  iocb* cb = static_cast<iocb*>(tw_zalloc(owner_vol, sizeof(iocb), TW_MEMTYPE_IOCB));
  cb->aio_data = reinterpret_cast<uint64_t>(owner);
  cb->aio_fildes = uint32_t(fd);
  cb->aio_offset = int64_t(block * TW_BLOCK_SIZE);
  if (iovcnt == 1) {
    cb->aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    cb->aio_buf = reinterpret_cast<uint64_t>(iov[0].iov_base);
    cb->aio_nbytes = iov[0].iov_len;
  } else {
    cb->aio_lio_opcode = write ? IOCB_CMD_PWRITEV : IOCB_CMD_PREADV;
    cb->aio_buf = reinterpret_cast<uint64_t>(iov);
    cb->aio_nbytes = uint64_t(iovcnt);
  }
  return cb;
}

// The bytes a control block asked for (4096 per iovec of a vector: the
// store's vectors are whole blocks).
int64_t expected_bytes(const iocb* cb) {
  if (cb->aio_lio_opcode == IOCB_CMD_PWRITEV || cb->aio_lio_opcode == IOCB_CMD_PREADV)
    return int64_t(cb->aio_nbytes) * TW_BLOCK_SIZE;
  return int64_t(cb->aio_nbytes);
}

}  // namespace

void tw_aioInit(unsigned events, aio_context_t* ctx) {
  TQ_ASSERT(*ctx == 0);
  long rc = aio_result(tw_io().io_setup(events, ctx));
  if (rc != 0) aio_failed("io_setup", rc);
}

void tw_aioDone(aio_context_t* ctx, uint32_t count) {
  TQ_ASSERT(count == 0);
  if (*ctx == 0) return;
  long rc = aio_result(tw_io().io_destroy(*ctx));
  if (rc != 0) aio_failed("io_destroy", rc);
  *ctx = 0;
}

void tw_writeBlocksAsync(int fd, pool* pl, vol* v, const iovec* iov, writeIO* wio, int iovcnt, uint64_t block,
                         uint64_t lblock) {
  TQ_ASSERT(block != TW_SUPER_BLOCK);
  TQ_ASSERT(block + iov_bytes(iov, iovcnt) / TW_BLOCK_SIZE <= lblock);
  if (pl->pl_aioCount == TW_AIO_EVENTS) {
    tw_statsAdd(v, TW_WIO_QUEUE_FULL, false, nullptr);
    tw_asyncWriteWait(pl, false, false);
  }
  iocb* cb = make_cb(pl->pl_rvol, fd, iov, iovcnt, block, true, wio);
  pl->pl_aioCount++;
  submit(pl->pl_ctx, cb);
  tw_statsAdd(v, TW_WIO_SUBMIT, false, nullptr);
}

namespace {

// Reaps completions of a data context (the writer's or the reader's): each
// adds its bytes to its owner; an owner whose last transfer completed is
// done, with all its bytes or as an I/O error. `inflight` belongs to the
// calling thread.
template <class IO, uint64_t IO::*Size, uint64_t IO::*Done, uint32_t IO::*Count, void (*IO::*Finish)(pool*, IO*)>
void reap(pool* pl, aio_context_t ctx, uint32_t& inflight, bool all, bool check, bool read) {
  if (inflight == 0) return;
  io_event ev[TW_AIO_EVENTS];
  const long n = getevents(ctx, all ? inflight : check ? 0 : 1, inflight, ev);
  for (long i = 0; i < n; ++i) {
    IO* io = reinterpret_cast<IO*>(ev[i].data);
    iocb* cb = reinterpret_cast<iocb*>(ev[i].obj);
    io->*Done += uint64_t(ev[i].res);
    TQ_ASSERT(io->*Count != 0);
    if (--(io->*Count) == 0) {
      if (!read) tw_statsAdd(pl->pl_rvol, TW_WIO_COMPLETE, false, nullptr);
      if (io->*Done != io->*Size)
        tw_error(pl->pl_rvol, uint64_t(cb->aio_offset) / TW_BLOCK_SIZE, int64_t(io->*Size / TW_BLOCK_SIZE),
                 int64_t(io->*Done), read);
      if (io->*Finish != nullptr) (io->*Finish)(pl, io);
    }
    tw_free(pl->pl_rvol, cb, sizeof(iocb), TW_MEMTYPE_IOCB);
  }
  inflight -= uint32_t(n);
}

}  // namespace

void tw_asyncWriteWait(pool* pl, bool all, bool check) {
  reap<writeIO, &writeIO::wi_size, &writeIO::wi_wsize, &writeIO::wi_ioCount, &writeIO::wi_done>(
      pl, pl->pl_ctx, pl->pl_aioCount, all, check, false);
}

void tw_readBlocksAsync(int fd, pool* pl, const iovec* iov, readIO* rio, int iovcnt, uint64_t block,
                        uint64_t lblock) {
  TQ_ASSERT(block != TW_SUPER_BLOCK);
  TQ_ASSERT(block + iov_bytes(iov, iovcnt) / TW_BLOCK_SIZE <= lblock);
  if (pl->pl_aioRCount == TW_AIO_EVENTS) {
    tw_statsAdd(pl->pl_rvol, TW_RIO_QUEUE_FULL, false, nullptr);
    tw_asyncReadWait(pl, false, false);
  }
  iocb* cb = make_cb(pl->pl_rvol, fd, iov, iovcnt, block, false, rio);
  pl->pl_aioRCount++;
  submit(pl->pl_rctx, cb);
}

void tw_asyncReadWait(pool* pl, bool all, bool check) {
  reap<readIO, &readIO::ri_size, &readIO::ri_rsize, &readIO::ri_ioCount, &readIO::ri_done>(
      pl, pl->pl_rctx, pl->pl_aioRCount, all, check, true);
}

void tw_metaWriteBlocksAsync(int fd, pool* pl, const iovec* iov, int iovcnt, uint64_t block, uint64_t lblock) {
  TQ_ASSERT(block != TW_SUPER_BLOCK);
  TQ_ASSERT(block + iov_bytes(iov, iovcnt) / TW_BLOCK_SIZE <= lblock);
  iocb* cb = make_cb(pl->pl_rvol, fd, iov, iovcnt, block, true, nullptr);
  std::lock_guard<std::mutex> g(pl->pl_aiolock);
  if (pl->pl_aioMCount == TW_AIO_EVENTS) tw_asyncMetaWriteWait(pl, false);
  pl->pl_aioMCount++;
  submit(pl->pl_mctx, cb);
}

void tw_asyncMetaWriteWait(pool* pl, bool all) {
  while (pl->pl_aioMCount > 0) {
    io_event ev[TW_AIO_EVENTS];
    const long n = getevents(pl->pl_mctx, all ? pl->pl_aioMCount : 1, pl->pl_aioMCount, ev);
    for (long i = 0; i < n; ++i) {
      iocb* cb = reinterpret_cast<iocb*>(ev[i].obj);
      const int64_t want = expected_bytes(cb);
      if (ev[i].res != want)
        tw_error(pl->pl_rvol, uint64_t(cb->aio_offset) / TW_BLOCK_SIZE, want / TW_BLOCK_SIZE, int64_t(ev[i].res),
                 false);
      tw_free(pl->pl_rvol, cb, sizeof(iocb), TW_MEMTYPE_IOCB);
    }
    pl->pl_aioMCount -= uint32_t(n);
    if (!all) return;
  }
}

bool tw_aioTryInit(unsigned events, aio_context_t* ctx) {
  TQ_ASSERT(*ctx == 0);
  const long rc = aio_result(tw_io().io_setup(events, ctx));
  if (rc == 0) return true;
  *ctx = 0;
  errno = int(-rc);
  return false;
}

bool tw_prefetchPage(vol* v, uint64_t block, int fd) {
  pool* pl = v->vl_pool;
  page* p = tw_getPageNewData(nullptr, v, block);
  if (p->p_dvalid.load()) {
    tw_releaseDirtyPage(nullptr, p, true);
    return false;
  }
  TQ_ASSERT((block & TW_META_BLOCK) != 0 && block != TW_INVALID_BLOCK);
  std::unique_lock<std::mutex> g(pl->pl_paiolock);
  if (pl->pl_pctx == 0 && !tw_aioTryInit(TW_MAX_PREFETCH_AIO, &pl->pl_pctx)) {
    // The system's AIO events are spent: no read ahead; the page stays
    // invalid and is read when it is looked up.
    const int err = errno;
    if (!pl->pl_pctxFailed) {
      pl->pl_pctxFailed = true;
      tw_log("%ld pool %u: no AIO context for metadata read-ahead (%s); reading nodes as they are visited\n",
             long(pl->pl_gvol->gv_identity), pl->pl_super != nullptr ? pl->pl_super->sb_pid : 0u, strerror(err));
    }
    g.unlock();
    tw_releaseDirtyPage(nullptr, p, true);
    return false;
  }
  const iovec iov{p->p_data, TW_BLOCK_SIZE};
  iocb* cb = make_cb(pl->pl_rvol, fd, &iov, 1, block & ~TW_META_BLOCK, false, p);
  if (pl->pl_paioCount == TW_MAX_PREFETCH_AIO) tw_processPrefetchPages(pl, false);
  pl->pl_paioCount++;
  submit(pl->pl_pctx, cb);
  v->vl_prefetchReads.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void tw_processPrefetchPages(pool* pl, bool all) {
  while (pl->pl_paioCount > 0) {
    io_event ev[TW_MAX_PREFETCH_AIO];
    const long n = getevents(pl->pl_pctx, 1, TW_MAX_PREFETCH_AIO, ev);
    if (n <= 0 || uint32_t(n) > pl->pl_paioCount) aio_failed("io_getevents", n);
    pl->pl_paioCount -= uint32_t(n);
    pl->pl_paiolock.unlock();
    for (long i = 0; i < n; ++i) {
      page* p = reinterpret_cast<page*>(ev[i].data);
      iocb* cb = reinterpret_cast<iocb*>(ev[i].obj);
      if (ev[i].res != TW_BLOCK_SIZE)
        tw_error(pl->pl_rvol, uint64_t(cb->aio_offset) / TW_BLOCK_SIZE, 1, int64_t(ev[i].res), true);
      TQ_ASSERT(!p->p_dvalid.load());
      p->p_dvalid.store(1);
      tw_releaseDirtyPage(nullptr, p, true);
      tw_free(pl->pl_rvol, cb, sizeof(iocb), TW_MEMTYPE_IOCB);
    }
    pl->pl_paiolock.lock();
    if (!all && pl->pl_paioCount < TW_MAX_PREFETCH_AIO) return;
  }
}

void tw_prefetchWait(vol* v) {
  pool* pl = v->vl_pool;
  std::lock_guard<std::mutex> g(pl->pl_paiolock);
  tw_processPrefetchPages(pl, true);
}
