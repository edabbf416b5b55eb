// Removal requests, the removal thread of a family and the removal of one
// volume: its trees torn down, its header unlinked from its chain and
// freed in one durable commit, and its record freed.
#include "vud/tw_remove.h"

#include <string.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "vud/tw_vol.h"

namespace {

long ident(const pool* pl) { return long(pl->pl_gvol->gv_identity); }

tranp* begin(vol* v) {
  journal* j = v->vl_gvol->gv_journal;
  if (j != nullptr) tw_journalCheckSpace(j, v, true);
  return tw_tranInit(v);
}

// The header block that unlinking `v` rewrites: its newer neighbour's, or
// for the newest snapshot its base's; 0 for the newest top-level volume
// (the super block's sb_vroot changes). Under pl_vlock.
uint64_t link_block(const vol* v) {
  if (v->vl_newer != nullptr) return v->vl_newer->vl_block;
  if (v->vl_parent != nullptr) return v->vl_parent->vl_block;
  return 0;
}

// Takes the header page that unlinking `v` rewrites into `t` and returns
// with pl_vlock held in `g` and that page in *hp (null for the super
// block). The page is taken without pl_vlock (a commit holding it may want
// pl_vlock for its chain look-ups), so the neighbours are looked at again
// once it is held.
void lock_link(tranp* t, pool* pl, vol* v, std::unique_lock<std::mutex>& g, page** hp) {
  *hp = nullptr;
  g.lock();
  for (;;) {
    const uint64_t want = link_block(v);
    if (*hp != nullptr && (*hp)->p_block.load() == want) return;
    if (*hp == nullptr && want == 0) return;
    g.unlock();
    if (*hp != nullptr) tw_releaseDirtyPage(nullptr, *hp, true);
    *hp = want != 0 ? tw_getPage(t, pl->pl_rvol, want, true) : nullptr;
    g.lock();
  }
}

// Takes `v` out of the pool's list and out of its chain, in memory and on
// disk (in `t`, with the page `hp` lock_link took). Under pl_vlock.
void unlink_vol(tranp* t, pool* pl, vol* v, page* hp) {
  vol** pp = &pl->pl_vols;
  while (*pp != nullptr && *pp != v) pp = &(*pp)->vl_next;
  TQ_ASSERT(*pp == v && "a removed volume missing from the pool's list");
  *pp = v->vl_next;
  v->vl_next = nullptr;
  const vheader& h = v->vl_header;
  vol* const newer = v->vl_newer;
  vol* const older = v->vl_older;
  vol* const parent = v->vl_parent;
  TQ_ASSERT((older != nullptr ? older->vl_block : 0) == h.vh_nblock && "a chain in memory unlike the one on disk");
  if (newer != nullptr) {
    newer->vl_header.vh_nblock = h.vh_nblock;
    if (h.vh_nblock == 0 || h.vh_oldSnap) newer->vl_header.vh_oldSnap = 1;
    tw_updateVolumeHeader(t, newer, hp);
    newer->vl_older = older;
  } else if (parent != nullptr) {
    TQ_ASSERT(parent->vl_child == v);
    parent->vl_child = older;
    parent->vl_header.vh_snap = h.vh_nblock;
    tw_updateVolumeHeader(t, parent, hp);
  } else {
    TQ_ASSERT(pl->pl_vhead == v);
    pl->pl_vhead = older;
    const uint64_t next = h.vh_nblock;
    tw_superUpdate(t, pl, offsetof(super, sb_vroot), &next, sizeof next);
  }
  if (older != nullptr) older->vl_newer = newer;
  v->vl_newer = v->vl_older = nullptr;
  // Only now: for the newest top-level volume the header was sb_vroot
  // until the unlink moved it on.
  TQ_ASSERT(pl->pl_super->sb_vroot != v->vl_block && "a removed volume's header is still the pool's first");
}

// A volume writers of the family may touch while it is torn down: one of
// its neighbours is writable (a missing older one counts as read-only; the
// newer neighbour of the newest snapshot is its base).
bool neighbours_writable(pool* pl, const vol* v) {
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  const vol* newer = v->vl_newer != nullptr ? v->vl_newer : v->vl_parent;
  const vol* older = v->vl_older;
  return (newer != nullptr && !newer->vl_header.vh_readonly) || (older != nullptr && !older->vl_header.vh_readonly);
}

// The oldest snapshot of `base` in state `state` (any non-active one with
// TW_VOLUME_HIDDEN and `any`), or null. Under pl_vlock.
vol* oldest_in(vol* base, uint8_t state, bool any) {
  vol* s = base->vl_child;
  if (s == nullptr) return nullptr;
  while (s->vl_older != nullptr) s = s->vl_older;
  for (; s != nullptr; s = s->vl_newer) {
    if (s->vl_header.vh_state == state) return s;
    if (any && !tw_volActive(s)) return s;
  }
  return nullptr;
}

// The end of a removal thread: it no longer counts (the caller holds
// pl_vlock).
void thread_ends(pool* pl) {
  TQ_ASSERT(pl->pl_deleteCount > 0 && "more removal threads ended than started");
  if (--pl->pl_deleteCount == 0) pl->pl_deleteCond.notify_all();
}

void start_up_pass_done(pool* pl) {
  TQ_ASSERT(pl->pl_replayDeleteCount > 0 && "a start-up pass not owed");
  if (--pl->pl_replayDeleteCount == 0) pl->pl_deleteCond.notify_all();
}

void wait_start_up_pass(pool* pl) { tw_waitDeleteThreads(pl, &pool::pl_replayDeleteCount); }

}  // namespace

void tw_deleteVolume(pool* pl, vol* base) {
  gvol* gv = pl->pl_gvol;
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  TQ_ASSERT(base->vl_parent == nullptr && "removal asked for a snapshot instead of its base");
  base->vl_deletePending = true;
  if (base->vl_deleteInProgress) return;  // the running thread makes another pass
  const bool counted = !gv->gv_started.load();
  pl->pl_deleteCount++;
  if (counted) pl->pl_replayDeleteCount++;
  base->vl_deleteInProgress = true;
  try {
    std::thread(tw_processRemovedVolumes, base, counted).detach();
  } catch (const std::system_error& e) {
    tw_log("%ld Cannot start a removal thread: %s\n", ident(pl), e.what());
    TQ_ASSERT(!"removal thread not started");
  }
}

void tw_processRemovedVolumes(vol* base, bool counted) {
  tw_set_sched();
  pool* pl = base->vl_pool;
  gvol* gv = pl->pl_gvol;
  std::unique_lock<std::mutex> g(pl->pl_vlock);
  pl->pl_deleteCond.wait(g, [gv] { return gv->gv_starting.load() || gv->gv_stopping.load(); });
  if (!gv->gv_starting.load()) {
    // A store stopped before it started: the removal waits for the next.
    base->vl_deleteInProgress = false;
    if (counted) start_up_pass_done(pl);
    thread_ends(pl);
    return;
  }
  for (;;) {
    TQ_ASSERT(pl->pl_deleteCount > 0);
    base->vl_deletePending = false;
    const bool started = gv->gv_started.load();
    bool gone = false;
    if (base->vl_child != nullptr) {
      if (oldest_in(base, TW_VOLUME_DESTROY, false) != nullptr) {
        // Removals a crash interrupted, finished before the store starts;
        // hidden snapshots wait for the next pass.
        TQ_ASSERT(!started && "a destroyed snapshot found after start-up");
        while (vol* s = oldest_in(base, TW_VOLUME_DESTROY, false)) {
          g.unlock();
          tw_removeVol(s);
          g.lock();
        }
        if (oldest_in(base, TW_VOLUME_HIDDEN, true) != nullptr) base->vl_deletePending = true;
      } else if (!started) {
        if (oldest_in(base, TW_VOLUME_HIDDEN, true) != nullptr) base->vl_deletePending = true;
      } else {
        while (vol* s = oldest_in(base, TW_VOLUME_HIDDEN, true)) {
          TQ_ASSERT(s->vl_header.vh_state == TW_VOLUME_HIDDEN && "a destroyed snapshot found after start-up");
          g.unlock();
          tw_removeVol(s);
          g.lock();
        }
      }
    } else if (!tw_volActive(base) && started) {
      g.unlock();
      tw_removeVol(base);
      g.lock();
      gone = true;
    }
    if (counted) {
      start_up_pass_done(pl);
      counted = false;
    }
    if (!gone && (base->vl_deletePending || (!tw_volActive(base) && base->vl_child == nullptr))) {
      g.unlock();
      tw_replayWait(gv);
      g.lock();
      continue;
    }
    if (!gone) base->vl_deleteInProgress = false;
    thread_ends(pl);
    return;
  }
}

void tw_removeVol(vol* v) {
  pool* pl = v->vl_pool;
  gvol* gv = pl->pl_gvol;
  TQ_ASSERT(!tw_volActive(v) && "removal of an active volume");
  tw_log("%ld Removing volume %ld header %ld state %d\n", ident(pl), long(v->vl_header.vh_id),
         long(tw_getActualBlock(v->vl_block)), int(v->vl_header.vh_state));
  // 1. Nothing of the volume is in flight any more.
  v->vl_removing.store(true);
  tw_completeWrites(v, v->vl_rseq.load(), true);
  tw_releaseChunks(v);
  // 2. The family's locks.
  vol* const parent = v->vl_parent;
  const bool locked = parent != nullptr && neighbours_writable(pl, v);
  if (locked) parent->vl_dlock.lock();
  tw_vLock(v, true);
  v->vl_dlock.lock();
  // 3. A snapshot is marked before anything of it is freed.
  if (parent != nullptr && v->vl_header.vh_state != TW_VOLUME_DESTROY) {
    tranp* t = begin(v);
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      v->vl_header.vh_state = TW_VOLUME_DESTROY;
      tw_updateVolumeHeader(t, v);
    }
    tw_tranCommit(t, true);
  }
  // 4. Its trees.
  tw_btreeFreeVolBlocks(pl, v, locked);
  // 5. Out of its chain, on disk in the same commit as the header's free.
  tranp* t = begin(pl->pl_rvol);
  t->t_pinval = true;
  std::unique_lock<std::mutex> g(pl->pl_vlock, std::defer_lock);
  page* hp = nullptr;
  lock_link(t, pl, v, g, &hp);
  unlink_vol(t, pl, v, hp);
  g.unlock();
  // 6. The header block, and the removal is durable.
  tw_blockFree(t, pl->pl_rvol, v->vl_block, 1, nullptr, false);
  tw_journalAddRecord(t, nullptr, nullptr, TW_VOLUME_DELETE, v->vl_block, 0);
  tw_tranCommitStable(t, true, true);
  // 7.
  v->vl_dlock.unlock();
  if (locked) parent->vl_dlock.unlock();
  pl->pl_volumeCount.fetch_sub(1);
  if (gv->gv_journal != nullptr) tw_journalRequestFlush(gv->gv_journal, false);
  tw_displayStats(pl->pl_rvol);
  // A chain look-up that found the volume before the unlink may still wait
  // for its lock: it goes first.
  tw_vUnlock(v);
  while (v->vl_lookupWaiters.load(std::memory_order_acquire) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tw_vLock(v, true);
  tw_freeVol(gv, v, nullptr, true);
}

void tw_waitDeleteThreads(pool* pl, uint64_t pool::*counter) {
  std::unique_lock<std::mutex> g(pl->pl_vlock);
  pl->pl_deleteCond.wait(g, [&] { return pl->*counter == 0; });
}

void tw_wakeupDeleteThreads(gvol* gv) {
  std::lock_guard<std::mutex> g(gv->gv_plock);
  for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) {
    std::lock_guard<std::mutex> v(pl->pl_vlock);
    if (pl->pl_deleteCount != 0) pl->pl_deleteCond.notify_all();
  }
}

void tw_removeInstallHooks() {
  tw_start.wakeupDeleteThreads = &tw_wakeupDeleteThreads;
  tw_start.waitDeletePass = &wait_start_up_pass;
}
