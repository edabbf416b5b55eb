// The block-map updater: the pool's updater thread applies the updates of
// started writes (and the version resets callers queue) to each volume's
// block map inside a transaction, commits at least every 128 changed
// blocks, and answers the caller about done writes in sequence order:
// a stable volume with updateCallBack (its durable answer comes from the
// pool's fsync pass), an unstable one also with writeDoneCallBack(false)
// once the journal holds its updates. Also the entry points that act on
// this pipeline: tw_fsync, tw_processUpdates, tw_resetBlockVersion and
// tw_getOffsetsWithVersion.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vud/tw_fsync.h"
#include "vud/tw_snap.h"
#include "vud/tw_vol.h"
#include "vud/tw_write.h"

namespace {

// This is also the length of the pass's checksum buffer. Merging stops before the sum exceeds it,
// so copies into the buffer cannot run past its end.
constexpr uint32_t kMergeBlocks = 128;  // blocks of one merged block-map insert

// True for a snapshot and for a base that has snapshots. Such a volume gets a commit after each
// applied step in process_volume.
bool family(vol* v) { return v->vl_parent != nullptr || v->vl_child != nullptr; }

// Takes the whole update list; `resets` gets the version resets queued so
// far.
writeRequest* take_updates(vol* v, uint64_t* resets) {
  // The list and the reset counter are read under the lock that tw_queueUpdate holds to change
  // both, so the requests behind `resets` are in this list or in one taken earlier.
  std::lock_guard<std::mutex> g(v->vl_ulock);
  writeRequest* w = v->vl_updatesFirst;
  v->vl_updatesFirst = v->vl_updatesLast = nullptr;
  v->vl_updatePending = false;
  *resets = v->vl_blockVersionReset;
  return w;
}

// Keeps vl_useq gapless: after 41 the next write or remove must carry 42. Merged requests are
// checked one by one too. Version resets do not pass through here.
void seq_check(vol* v, const writeRequest* w) {
  if (!v->vl_removed.load()) TQ_ASSERT(w->wr_seq > v->vl_wseq.load() && "an update of a write already done");
  TQ_ASSERT(w->wr_seq == v->vl_useq.load() + 1 && "updates out of sequence");
  v->vl_useq.store(w->wr_seq);
}

// `crcs` holds one checksum per block, or is null. The caller holds the volume's locks and an open
// transaction.
void insert_run(tranp* t, vol* v, uint64_t off, uint64_t block, uint32_t count, const uint32_t* crcs,
                uint64_t version, uint64_t cversion) {
  if (v->vl_removed.load()) {
    // Nothing maps the blocks of a removed volume: they go straight back.
    extent* e = nullptr;
    tw_setExtent(v, block, count, nullptr, &e);
    tw_releaseFreedBlocks(v, e, false);
    return;
  }
  const btentry be{off, block, crcs != nullptr ? crcs[0] : 0, version, cversion};
  tw_btreeAddRecord(t, v, &be, nullptr, crcs, off, count, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
}

// Ends the merged requests from `first` to `last` (along wr_unext).
void requests_done(gvol* gv, vol* v, writeRequest* first, writeRequest* last) {
  for (writeRequest* x = first;;) {
    // The link is read first because the request must not be touched once tw_writeRequestDone has
    // it.
    writeRequest* after = x->wr_unext;
    const bool end = x == last;
    tw_writeRequestDone(gv, v, x);
    if (end) break;
    x = after;
  }
}

// State of one process_volume run. The transaction stays the same across the intermediate commits,
// while the two counters start again from zero after each.
struct pass {
  gvol* gv;
  pool* pl;
  vol* v;
  tranp* t;
  uint32_t* crcbuf;
  uint64_t changed = 0;  // blocks since the last commit
  uint64_t data = 0;     // bytes of data writes since the last commit
};

// Applies `w` and the requests merged with it; returns the first request
// not applied.
writeRequest* apply(pass& p, writeRequest* w) {
  vol* v = p.v;
  gvol* gv = p.gv;
  // Read before the request is finished, since `w` cannot be used after that.
  writeRequest* next = w->wr_unext;
  switch (w->wr_type) {
    case TW_UPDATE_REQUEST: {
      seq_check(v, w);
      uint32_t count = w->wr_count;
      const uint32_t* crcs = w->wr_crc;
      writeRequest* end = w;  // the last request merged
      // A neighbour joins only if it continues both the volume range and the block range with
      // equal versions. For example, offset 100, block 5000, count 8 accepts offset 108, block
      // 5008, as long as the total stays within 128.
      while (next != nullptr && next->wr_type == TW_UPDATE_REQUEST && next->wr_off == w->wr_off + count &&
             next->wr_block == w->wr_block + count && next->wr_version == w->wr_version &&
             next->wr_cversion == w->wr_cversion && count + next->wr_count <= kMergeBlocks) {
        // The first merge moves the checksums of `w` into the shared buffer; later ones append
        // behind them. A request that merges with nothing uses its own array, whatever its length.
        if (crcs != p.crcbuf) {
          memcpy(p.crcbuf, w->wr_crc, sizeof(uint32_t) * w->wr_count);
          crcs = p.crcbuf;
        }
        memcpy(p.crcbuf + count, next->wr_crc, sizeof(uint32_t) * next->wr_count);
        seq_check(v, next);
        count += next->wr_count;
        end = next;
        next = next->wr_unext;
      }
      insert_run(p.t, v, w->wr_off, w->wr_block, count, crcs, w->wr_version, w->wr_cversion);
      p.changed += count;
      p.data += uint64_t(count) * TW_BLOCK_SIZE;
      // Finished only after the insert, because without a merge `crcs` still points at the
      // request's own array.
      requests_done(gv, v, w, end);
      return next;
    }
    case TW_UPDATE_FRAGMENTED_REQUEST: {
      seq_check(v, w);
      uint64_t off = w->wr_off;
      uint32_t left = w->wr_count;
      // Walks the extents in volume order and clips the last one. A write of 10 blocks over
      // extents of 6 and 8 applies 6, then 4.
      for (const extent* e = w->wr_extent; e != nullptr && left != 0; e = e->ex_next) {
        const uint32_t n = uint32_t(std::min<uint64_t>(e->ex_count, left));
        // An extent without a block is a hole: its range is unmapped instead of inserted.
        if (e->ex_start == TW_INVALID_BLOCK)
          tw_btreeRemove(p.t, v, off, n, w->wr_version, w->wr_cversion);
        else
          insert_run(p.t, v, off, e->ex_start, n, w->wr_crc + (off - w->wr_off), w->wr_version, w->wr_cversion);
        // Each extent is committed on its own while the volume locks stay held. Passing false
        // keeps the transaction usable for the next extent, and a result of 0 leaves vl_tseq as it
        // was.
        const uint64_t jseq = tw_tranCommit(p.t, false);
        if (jseq != 0) {
          TQ_ASSERT(jseq >= v->vl_tseq.load() && "journal sequence going back");
          v->vl_tseq.store(jseq);
        }
        off += n;
        left -= n;
      }
      TQ_ASSERT(left == 0 && "a fragmented write's extents cover fewer blocks than the write");
      p.changed += w->wr_count;
      p.data += w->wr_size;
      tw_writeRequestDone(gv, v, w);
      return next;
    }
    case TW_REMOVE_REQUEST: {
      seq_check(v, w);
      uint64_t count = w->wr_count;
      writeRequest* end = w;
      // Removes merge on adjacent offsets and equal versions alone. There are no blocks or
      // checksums to match, so the 128-block limit does not apply.
      while (next != nullptr && next->wr_type == TW_REMOVE_REQUEST && next->wr_off == w->wr_off + count &&
             next->wr_version == w->wr_version && next->wr_cversion == w->wr_cversion) {
        seq_check(v, next);
        count += next->wr_count;
        end = next;
        next = next->wr_unext;
      }
      tw_btreeRemove(p.t, v, w->wr_off, count, w->wr_version, w->wr_cversion);
      // Only `changed` grows: a remove carries no data, so it takes nothing off the pool's pending
      // blocks.
      p.changed += count;
      requests_done(gv, v, w, end);
      return next;
    }
    case TW_VERSION_REQUEST: {
      // The fields are copied out because the request is finished before the merge loop and the
      // insert use them.
      const uint64_t off = w->wr_off, cversion = w->wr_cversion;
      uint64_t count = w->wr_count, version = w->wr_version;
      tw_writeRequestDone(gv, v, w);
      while (next != nullptr && next->wr_type == TW_VERSION_REQUEST && next->wr_off == off + count &&
             next->wr_cversion == cversion &&
             (next->wr_version == version || next->wr_version == version + 1 || next->wr_version + 1 == version)) {
        // Neighbours may differ by one version and the merged range takes the higher. Versions 5,
        // 6, 5 merge into a single record with version 6.
        if (next->wr_version == version + 1) version = next->wr_version;
        count += next->wr_count;
        writeRequest* after = next->wr_unext;
        tw_writeRequestDone(gv, v, next);
        next = after;
      }
      // A removed volume has no use for new versions, so its resets are just finished and counted.
      if (!v->vl_removed.load()) {
        const btentry be{off, TW_INVALID_BLOCK, 0, version, cversion};
        tw_btreeAddRecord(p.t, v, &be, nullptr, nullptr, off, uint32_t(count), &v->vl_header.vh_root,
                          v->vl_header.vh_rlevel, true);
      }
      p.changed += count;
      return next;
    }
  }
  TQ_ASSERT(!"an update of an unknown kind");
  return next;
}

void wake_waiters(pool* pl, vol* v) {
  // Waiters test their condition and go to sleep under this same mutex, so a wake-up cannot fall
  // between the two. One that is not satisfied yet sets the flag again.
  std::lock_guard<std::mutex> g(pl->pl_ulock);
  if (!v->vl_updateWaiting) return;
  v->vl_updateWaiting = false;
  v->vl_updaterCond.notify_all();
}

void subtract_pending(pool* pl, uint64_t bytes) {
  const uint64_t blocks = bytes / TW_BLOCK_SIZE;
  // fetch_sub returns the value before the subtraction, which is what the check needs to catch an
  // underflow.
  const uint64_t was = pl->pl_pendingBlocks.fetch_sub(blocks);
  TQ_ASSERT(was >= blocks && "pending blocks below zero");
}

// Answers what the volume's state allows (see the file comment).
void updates_done(gvol* gv, vol* v) {
  pool* pl = v->vl_pool;
  journal* j = gv->gv_journal;
  const bool stable = v->vl_stable.load();
  const uint64_t tseq = v->vl_tseq.load();
  // With every issued write applied, no later update would push the journal forward, so the sync
  // is started here.
  if (!stable && j != nullptr && v->vl_useq.load() == v->vl_rseq.load() && j->j_wseq.load() < tseq)
    tw_journalSync(gv, tseq);
  uint64_t seq, size;
  void* cookie;
  {
    std::lock_guard<std::mutex> g(v->vl_ulock);
    // A write is answered once it has passed both counters. With vl_useq at 12 and vl_wseq at 10,
    // answers go up to 10.
    seq = std::min(v->vl_useq.load(), v->vl_wseq.load());
    cookie = v->vl_wcookie;
    // The exchange takes the new bytes exactly once and adds them to what an earlier call left
    // unanswered.
    size = v->vl_flushedData.load() + v->vl_fsyncData.exchange(0);
  }
  const uint64_t cseq = v->vl_cseq.load();
  // True when an fsync target is already answered but lies beyond vl_iseq, such as vl_iseq 5,
  // target 8, vl_cseq 10. It reads the counters afresh on each call, as vl_cseq moves below.
  auto durability_asked = [v] {
    const uint64_t f = v->vl_fseq.load();
    return v->vl_iseq.load() < f && f <= v->vl_cseq.load();
  };
  // Puts the collected bytes back for the next call; they were already taken out of vl_fsyncData
  // and would otherwise be lost.
  auto defer = [&] {
    v->vl_flushedData.store(size);
    if (durability_asked()) tw_requestFsync(pl);
  };
  if (seq <= cseq) return defer();
  const uint64_t pending = seq - cseq;
  const uint64_t commit = gv->gv_write_commit_size;
  // Answers are batched: enough bytes, or enough writes, or a smaller number of writes while
  // vl_flushData has reached the commit size.
  const bool enough = size >= commit || pending >= gv->gv_flushCallPendingMax ||
                      (pending >= gv->gv_flushCallPendingMin && v->vl_flushData.load() >= commit);
  const bool all_done = seq == v->vl_rseq.load();
  bool fsync_path = false;
  // When nothing is outstanding the answer goes out at once, as no later write would complete the
  // batch. Otherwise a stable volume waits for a full batch, while an unstable one also answers
  // early if there is no journal or it already holds `tseq`.
  if (all_done)
    fsync_path = stable;
  else if (stable ? !enough : !(enough || j == nullptr || j->j_wseq.load() >= tseq))
    return defer();
  else
    fsync_path = stable;
  bool request = false, nudge = false, emptied = false;
  if (fsync_path) {
    // The call stands on the left so that it runs even when all_done alone would decide.
    if (tw_updateFsyncData(pl, size) || all_done) {
      // fetch_sub returns the old value, so equality means the volume's unanswered bytes just
      // dropped to zero.
      emptied = v->vl_flushData.fetch_sub(size) == size;
      size = 0;
      request = true;
    } else if (pl->pl_fsyncTimeout.load() == 60) {
      nudge = true;
    }
    std::lock_guard<std::mutex> g(v->vl_ulock);
    v->vl_ucookie = cookie;
    v->vl_cseq.store(seq);
  } else {
    // The wait comes before the callback: otherwise the caller could be told of a write whose
    // block-map change a crash would still lose.
    if (j != nullptr) tw_journalWriteWait(j, tseq);
    gv->gv_writeDoneCallBack(v->vl_cookie, seq, cookie, false);
    timeval fstart;
    {
      std::lock_guard<std::mutex> u(v->vl_ulock);
      fstart = v->vl_fstart;
    }
    tw_statsAdd(v, TW_WRITE_FLUSH_DONE, false, &fstart);
    emptied = v->vl_flushData.fetch_sub(size) == size;
    size = 0;
    request = all_done;
    std::lock_guard<std::mutex> g(v->vl_ulock);
    // Advanced after the callback, so whoever waits for vl_cseq in tw_wakeupUpdater does not
    // return before the caller has been told.
    v->vl_cseq.store(seq);
  }
  // tw_vclose and a removal clear the cookie, and then there is nobody to call.
  if (v->vl_cookie != nullptr) gv->gv_updateCallBack(v->vl_cookie, seq, cookie);
  if (emptied) tw_statsAdd(v, TW_WRITES_PENDING, false, nullptr);
  pl->pl_writeDoneCounter.fetch_add(1);
  // Zero if the bytes were settled above, otherwise the amount carried to the next call.
  v->vl_flushedData.store(size);
  if (request || durability_asked())
    tw_requestFsync(pl);
  else if (nudge && tw_hooks.fsyncWakeup != nullptr)
    tw_hooks.fsyncWakeup(pl, false);
}

void process_volume(pool* pl, vol* v, uint32_t* crcbuf) {
  gvol* gv = pl->pl_gvol;
  journal* j = gv->gv_journal;
  uint64_t resets;
  writeRequest* list = take_updates(v, &resets);
  // Without new updates there may still be writes to answer whose data finished since the last
  // pass. All resets counted so far were in lists already applied.
  if (list == nullptr) {
    v->vl_blockVersionResetProcessed.store(resets);
    updates_done(gv, v);
    wake_waiters(pl, v);
    return;
  }
  timeval start;
  tw_statsBegin(&start);
  pass p{gv, pl, v, tw_tranInit(v), crcbuf};
  // A snapshot uses its base's vl_dlock, so updates across one family exclude each other.
  vol* const family_base = v->vl_parent != nullptr ? v->vl_parent : v;
  std::mutex& dlock = family_base->vl_dlock;
  auto lock = [&] {
    // Waiting for journal room comes before either lock is taken, so nobody is held up behind them
    // meanwhile.
    if (j != nullptr && !v->vl_removed.load()) tw_journalCheckSpace(j, v, true);
    tw_familyLock(family_base);
    tw_vLock(v, true);
  };
  // Both locks are dropped before updates_done, which calls back into the caller and may wait for
  // the journal. vl_tseq is stored first because updates_done reads it to know how far the journal
  // must be.
  auto commit = [&](bool last) {
    const uint64_t jseq = tw_tranCommit(p.t, last);
    tw_vUnlock(v);
    dlock.unlock();
    if (jseq != 0) {
      TQ_ASSERT(jseq >= v->vl_tseq.load() && "journal sequence going back");
      v->vl_tseq.store(jseq);
    }
    tw_statsAdd(v, TW_UPDATE_COMMIT, false, nullptr);
    updates_done(gv, v);
    subtract_pending(pl, p.data);
    p.changed = p.data = 0;
  };
  lock();
  for (;;) {
    while (list != nullptr) {
      list = apply(p, list);
      // Committing here also releases the locks for a moment, so a long list does not shut others
      // out.
      if (p.changed >= gv->gv_write_committed || family(v)) {
        commit(false);
        lock();
      }
    }
    // Updates queued during the pass join the open transaction. `resets` then holds the newest
    // count, and the loop ends only when all requests behind it are applied.
    list = take_updates(v, &resets);
    if (list == nullptr) break;
  }
  commit(true);
  // Version resets count as processed once committed.
  const bool released = resets != v->vl_blockVersionResetProcessed.load();
  v->vl_blockVersionResetProcessed.store(resets);
  updates_done(gv, v);
  // Comes after both vl_cseq and the processed-reset count are stored, since a waiter tests the
  // two together.
  wake_waiters(pl, v);
  // Released versions go to the journal device now rather than with the
  // next sync or idle flush: a restart after a crash does not find them set
  // again (and resync the blocks once more). No flush is waited for.
  if (released && j != nullptr && j->j_started.load()) tw_journalWriteSoon(j, v->vl_tseq.load());
  tw_statsAdd(v, TW_UPDATER_PROCESS, false, &start);
}

// Tells the updater thread that it may not exit yet: updates are queued, or issued writes are
// unanswered.
bool busy(vol* v) {
  {
    std::lock_guard<std::mutex> g(v->vl_ulock);
    if (v->vl_updatesFirst != nullptr) return true;
  }
  return v->vl_cseq.load() < v->vl_rseq.load();
}

}  // namespace

void tw_queueUpdate(vol* v, writeRequest* first, writeRequest* last, bool wakeup, bool incr) {
  {
    std::lock_guard<std::mutex> g(v->vl_ulock);
    // `first` to `last` must be linked already. Appending at the tail keeps the sequence order
    // that seq_check insists on.
    last->wr_unext = nullptr;
    if (v->vl_updatesLast != nullptr)
      v->vl_updatesLast->wr_unext = first;
    else
      v->vl_updatesFirst = first;
    v->vl_updatesLast = last;
    // Counts once per call, however many requests the chain holds.
    if (incr) {
      v->vl_blockVersionReset++;
      v->vl_updatePending = true;
    }
  }
  if (wakeup) tw_wakeupUpdater(v->vl_pool, v, 0, false);
}

void tw_wakeupUpdater(pool* pl, vol* v, uint64_t seq, bool wait) {
  uint64_t resets = 0;
  if (wait) {
    std::lock_guard<std::mutex> g(v->vl_ulock);
    // Fixes the target before sleeping: resets queued later do not prolong this wait.
    resets = v->vl_blockVersionReset;
  }
  std::unique_lock<std::mutex> lk(pl->pl_ulock);
  pl->pl_updatesPending = true;
  pl->pl_updaterCond.notify_one();
  if (!wait) return;
  // Both flags are set again each round, because the updater clears pl_updatesPending before a
  // pass and wake_waiters clears vl_updateWaiting.
  while (v->vl_cseq.load() < seq || v->vl_blockVersionResetProcessed.load() < resets) {
    pl->pl_updatesPending = true;
    v->vl_updateWaiting = true;
    pl->pl_updaterCond.notify_one();
    v->vl_updaterCond.wait(lk);
  }
}

void tw_updater(pool* pl) {
  tw_set_sched();
  uint32_t* crcbuf = static_cast<uint32_t*>(tw_malloc(pl->pl_rvol, sizeof(uint32_t) * kMergeBlocks, TW_MEMTYPE_CRC));
  std::unique_lock<std::mutex> lk(pl->pl_ulock);
  bool more = false;
  for (;;) {
    if (pl->pl_threadsExit.load() && !more) break;
    if (!pl->pl_updatesPending) {
      if (!pl->pl_threadsExit.load())
        pl->pl_updaterCond.wait(lk, [pl] { return pl->pl_updatesPending || pl->pl_threadsExit.load(); });
      else
        // Stopping with writes still on their way: their last data write
        // wakes the updater; the wait is bounded all the same.
        pl->pl_updaterCond.wait_for(lk, std::chrono::milliseconds(100));
    }
    // Cleared before the pass, so a wake-up that arrives while it runs leads to another pass.
    pl->pl_updatesPending = false;
    lk.unlock();
    more = false;
    {
      // The pass holds pl_upass from before it copies the list until it is
      // done with every volume of the copy: a volume taken off the list
      // waits on pl_upass (tw_completeWrites) and is given up only once no
      // pass can still touch it.
      std::lock_guard<std::mutex> g(pl->pl_upass);
      std::vector<vol*> vols;
      lk.lock();
      // The list is copied so that pl_ulock is free during the pass; wake_waiters takes it again.
      for (vol* v = pl->pl_ulist; v != nullptr; v = v->vl_unext) vols.push_back(v);
      lk.unlock();
      for (vol* v : vols) {
        process_volume(pl, v, crcbuf);
        more = more || busy(v);
      }
      pl->pl_updaterPasses.fetch_add(1);
    }
    lk.lock();
  }
  // Leaves each volume off the list with its link cleared, as tw_freeVol asserts.
  for (vol* v = pl->pl_ulist; v != nullptr;) {
    vol* next = v->vl_unext;
    v->vl_unext = nullptr;
    v->vl_onUlist = false;
    v = next;
  }
  pl->pl_ulist = pl->pl_ulistLast = nullptr;
  lk.unlock();
  tw_free(pl->pl_rvol, crcbuf, sizeof(uint32_t) * kMergeBlocks, TW_MEMTYPE_CRC);
}

void tw_writeInstallThreads() {
  // A test may have put bodies of its own in place.
  if (tw_poolThreads.writer == nullptr) tw_poolThreads.writer = &tw_writer;
  if (tw_poolThreads.updater == nullptr) tw_poolThreads.updater = &tw_updater;
}

// ---- Entry points ----

int tw_fsync(uint64_t vid, uint64_t wseq) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && "fsync of a volume that is not active");
  pool* pl = v->vl_pool;
  // A sequence of 0 stands for all writes issued so far.
  if (wseq == 0) wseq = v->vl_rseq.load();
  if (v->vl_dseq.load() < wseq) {
    bool answered;
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      // The target only rises, so a call for an older write cannot undo a newer one's request.
      if (v->vl_fseq.load() < wseq) v->vl_fseq.store(wseq);
      // Read after the target is stored. If the write is not answered yet, updates_done finds the
      // target once vl_cseq reaches it and asks for the fsync; this function returns without
      // waiting.
      answered = v->vl_cseq.load() >= wseq;
    }
    if (!answered) {
      tw_wakeupWriter(v, wseq);
      tw_wakeupUpdater(pl, v, 0, false);
    } else {
      tw_requestFsync(pl);
    }
  }
  tw_statsAdd(v, TW_FSYNC, false, &start);
  return 0;
}

void tw_processUpdates(uint64_t vid) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && "updates of a volume that is not active");
  // Waits for the answers to all writes issued so far and for the resets queued so far. A
  // read-only volume has neither.
  if (!v->vl_header.vh_readonly) tw_wakeupUpdater(v->vl_pool, v, v->vl_rseq.load(), true);
  tw_statsAdd(v, TW_PROCESS_UPDATES, false, &start);
}

int tw_resetBlockVersion(uint64_t vid, uint64_t offset, uint64_t count, const tw_version* version, bool last) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && !v->vl_header.vh_readonly && "a version reset on a volume that is not writable");
  // `offset` is in bytes but `count` is in blocks.
  TQ_ASSERT(offset % TW_BLOCK_SIZE == 0 && count != 0 && count <= UINT32_MAX);
  TQ_ASSERT(offset / TW_BLOCK_SIZE + count <= v->vl_header.vh_size / TW_BLOCK_SIZE &&
            "a version reset past the end of the volume");
  writeRequest* w = tw_newWriteRequest(v, offset / TW_BLOCK_SIZE, nullptr, uint32_t(count), version, nullptr, nullptr,
                                       0, TW_VERSION_REQUEST);
  // Only the call with `last` set wakes the updater, so a series of resets can share a pass. The
  // reset is applied later, not on return.
  tw_queueUpdate(v, w, w, last, true);
  tw_statsAdd(v, TW_UPDATE_VERSION, false, &start);
  return 0;
}

int tw_getOffsetsWithVersion(uint64_t vid, uint64_t cversion, tw_offVersions* offVersions, uint32_t count,
                             uint32_t* total, uint64_t off) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  *total = 0;
  TQ_ASSERT(tw_volActive(v) && !v->vl_header.vh_readonly && "a version scan of a volume that is not writable");
  // Only a scan's first call settles outstanding writes and queued resets; calls that continue at
  // a later offset skip the wait.
  if (off == 0) tw_completeWrites(v, v->vl_rseq.load(), false);
  tw_volumeGetOffsetsWithVersion(v, count, cversion, total, offVersions, off, 0, TW_BTREE_UPPER);
  tw_statsAdd(v, TW_GET_OFFSETS, false, &start);
  return 0;
}
