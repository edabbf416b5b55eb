// The pool's fsync thread and its passes: gathers the bytes written in the
// pool, brings the journal to the newest metadata transaction of each
// writable volume, flushes the data device, waits for the journal flush and
// then reports durability per volume.
#include "vud/tw_fsync.h"

#include <errno.h>

#include <chrono>
#include <system_error>

#include "vud/tw_alloc.h"
#include "vud/tw_io.h"
#include "vud/tw_trash.h"

namespace {

constexpr uint32_t kLongSleep = 60;  // seconds of a wait with nothing pending

// A volume given the means to write (read-only ones never are).
bool writable(const vol* v) { return __atomic_load_n(&v->vl_iov, __ATOMIC_ACQUIRE) != nullptr; }

void fsync_wakeup_hook(pool* pl, bool force) {
  if (force)
    tw_requestFsync(pl);
  else
    tw_wakeupFsyncThread(pl, false);
}

void fsync_thread(pool* pl) {
  gvol* gv = pl->pl_gvol;
  uint32_t timeout = kLongSleep;
  for (;;) {
    timespec deadline;
    tw_addSleepInterval(timeout, gv->gv_fsync_interval, &deadline);
    const auto until = std::chrono::steady_clock::time_point(
        std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec));
    std::unique_lock<std::mutex> g(pl->pl_flock);
    bool woken = true;
    if (!pl->pl_fsyncRequired && !pl->pl_fsyncThreadExit.load()) {
      pl->pl_fsyncTimeout.store(timeout);
      woken = pl->pl_fsyncCond.wait_until(g, until) == std::cv_status::no_timeout;
    }
    const bool exiting = pl->pl_fsyncThreadExit.load();
    const uint64_t pending = pl->pl_fsyncData.load();
    if (!pl->pl_fsyncRequired && !exiting) {
      if (!woken && pending == 0) {
        timeout = kLongSleep;
        continue;
      }
      // Woken out of the long sleep below the threshold: a short wait
      // gathers more before the pass.
      if (woken && timeout == kLongSleep && pending < gv->gv_fsync_thresh &&
          gv->gv_fsyncData.load() < gv->gv_fsync_thresh) {
        timeout = 0;
        continue;
      }
    }
    pl->pl_fsyncRequired = false;
    pl->pl_fsyncTimeout.store(0);
    g.unlock();
    if (pending != 0) {
      pl->pl_fsyncData.fetch_sub(pending);
      gv->gv_fsyncData.fetch_sub(pending);
      tw_sync(pl);
      timeout = 0;
    } else {
      timeout = kLongSleep;
    }
    if (exiting) break;
  }
  tw_sync(pl);
}

}  // namespace

timespec tw_addInterval(const timespec& from, uint64_t sec, uint64_t nsec) {
  timespec out;
  uint64_t ns = uint64_t(from.tv_nsec) + nsec;
  out.tv_sec = time_t(uint64_t(from.tv_sec) + sec + ns / 1000000000u);
  out.tv_nsec = long(ns % 1000000000u);
  return out;
}

void tw_addSleepInterval(uint64_t sec, uint64_t nsec, timespec* out) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  *out = tw_addInterval(now, sec, nsec);
}

bool tw_updateFsyncData(pool* pl, uint64_t size) {
  gvol* gv = pl->pl_gvol;
  const uint64_t g = gv->gv_fsyncData.fetch_add(size) + size;
  const uint64_t p = pl->pl_fsyncData.fetch_add(size) + size;
  return g >= gv->gv_fsync_thresh || p >= gv->gv_fsync_thresh;
}

void tw_wakeupFsyncThread(pool* pl, bool sync) {
  std::lock_guard<std::mutex> g(pl->pl_flock);
  if (sync) pl->pl_fsyncRequired = true;
  pl->pl_fsyncCond.notify_one();
}

void tw_requestFsync(pool* pl) {
  // Another requester may empty the count between the look and the add:
  // then a second byte is pending, which only makes the next pass run too.
  if (pl->pl_fsyncData.load() == 0) tw_updateFsyncData(pl, 1);
  tw_wakeupFsyncThread(pl, true);
}

void tw_fsync_internal(int fd, gvol* gv, pool* pl) {
  const bool mark = pl != nullptr && gv->gv_stopWritesForSync;
  if (mark) {
    std::lock_guard<std::mutex> g(pl->pl_flock);
    pl->pl_fsyncInProgress = true;
  }
  if (tw_io().fsync(fd) != 0) {
    const int err = errno;
    tw_log("Received error while attempting to fsync: %d\n", err);
    if (gv->gv_errCallback != nullptr) gv->gv_errCallback(pl != nullptr ? pl->pl_super->sb_pid : TW_JOURNAL_POOL_ID);
    tw_exit(err != 0 ? err : EIO);
  }
  if (mark) {
    std::lock_guard<std::mutex> g(pl->pl_flock);
    pl->pl_fsyncInProgress = false;
    pl->pl_fsyncDoneCond.notify_all();
  }
}

void tw_sync(pool* pl) {
  gvol* gv = pl->pl_gvol;
  journal* j = gv->gv_journal;
  vol* rv = pl->pl_rvol;
  // 1. What this pass covers: every answered write of each writable volume.
  uint64_t jseq = 0;
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next) {
      if (!writable(v)) continue;
      std::lock_guard<std::mutex> u(v->vl_ulock);
      if (v->vl_ucookie != nullptr) {
        v->vl_fcookie = v->vl_ucookie;
        v->vl_ucookie = nullptr;
      }
      const uint64_t c = v->vl_cseq.load();
      if (v->vl_fseq.load() < c) v->vl_fseq.store(c);
      if (v->vl_iseq.load() < c) v->vl_iseq.store(c);
      const uint64_t t = v->vl_tseq.load();
      TQ_ASSERT((j == nullptr || t <= j->j_bseq.load()) && "a volume's transaction beyond the journal");
      if (t > jseq) jseq = t;
    }
  }
  // 2. The block-map batches this pass makes durable.
  const uint64_t done = pl->pl_writeDoneCounter.load();
  // 3-5. The journal written and flushed to jseq, and the data device
  // flushed, before anything is reported.
  timeval start;
  if (j != nullptr && jseq != 0) {
    tw_statsBegin(&start);
    tw_journalSync(gv, jseq);
    tw_statsAdd(rv, TW_JOURNAL_WRITE, false, &start);
  }
  tw_statsBegin(&start);
  tw_fsync_internal(pl->pl_fd, gv, pl);
  tw_statsAdd(rv, TW_SYNC, false, &start);
  if (j != nullptr && jseq != 0) {
    tw_statsBegin(&start);
    tw_journalWait(j, jseq);
    tw_statsAdd(rv, TW_JOURNAL_SYNC, false, &start);
  }
  // Runs freed by commits the journal now holds come back.
  tw_releaseHeldBlocks(pl, false, false);
  // 6. Replaced blocks of those batches may be freed now.
  if (done > pl->pl_trashFsyncCounter.load()) tw_trashcanFsyncDone(pl, done);
  // 7. The durable answers.
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next) {
    if (!writable(v) || v->vl_removed.load()) continue;
    const uint64_t iseq = v->vl_iseq.load();
    if (v->vl_dseq.load() >= iseq) continue;
    void* cookie;
    timeval fstart;
    {
      std::lock_guard<std::mutex> u(v->vl_ulock);
      cookie = v->vl_fcookie;
      v->vl_fcookie = nullptr;
      fstart = v->vl_fstart;
    }
    gv->gv_writeDoneCallBack(v->vl_cookie, iseq, cookie, true);
    if (cookie != nullptr) tw_statsAdd(v, TW_WRITE_FLUSH_DONE, false, &fstart);
    v->vl_dseq.store(iseq);
  }
}

void tw_startFsyncThread(pool* pl) {
  TQ_ASSERT(!pl->pl_fsyncThread.joinable());
  pl->pl_fsyncThreadExit.store(false);
  try {
    pl->pl_fsyncThread = std::thread(fsync_thread, pl);
  } catch (const std::system_error& e) {
    tw_log("%ld Pool %d cannot start its fsync thread: %s\n", long(pl->pl_gvol->gv_identity),
           int(pl->pl_super->sb_pid), e.what());
    TQ_ASSERT(!"fsync thread not started");
  }
}

void tw_stopFsyncThread(pool* pl) {
  if (!pl->pl_fsyncThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(pl->pl_flock);
    pl->pl_fsyncThreadExit.store(true);
    pl->pl_fsyncRequired = true;
    pl->pl_fsyncCond.notify_one();
  }
  pl->pl_fsyncThread.join();
}

void tw_fsyncInstallHooks() {
  tw_start.startFsyncThread = &tw_startFsyncThread;
  tw_hooks.fsyncWakeup = &fsync_wakeup_hook;
}
