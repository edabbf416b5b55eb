// Snapshot maps: recording and reading share states, registering the new
// blocks of a volume, the snapshot-aware free, and the end of one leaf of a
// map's tear-down.
//
// The map of another volume is read and changed under that volume's lock
// taken shared by the chain lookup (tw_getSnapVol); a volume's own map
// under the lock its caller holds.
#include "vud/tw_snap.h"

#include <algorithm>
#include <thread>

#include "vud/tw_btree_update.h"
#include "vud/tw_vol.h"

namespace {

// The largest block of the kind of `block` the volume holds.
uint64_t largest_of_kind(const vol* v, uint64_t block) {
  return tw_isMetaBlock(block) ? v->vl_header.vh_lmblock : v->vl_header.vh_lblock;
}

bool has_parent(const vol* v) { return v->vl_parent != nullptr; }

// The mode of a volume lock the caller holds without saying which: shared
// when some thread holds it shared, else exclusive (or, on a thread that
// runs alone, not at all: then nothing may drop it either).
bool held_exclusively(vol* v) { return !v->vl_rwlock.held_shared(); }

// Walks [block, block + count) through v's map in maximal runs of one
// answer: f(start, count, recorded, state). f may change the map behind
// the walk.
template <class F>
void walk_map(tranp* t, vol* v, uint64_t block, uint64_t count, F&& f) {
  const uint64_t end = block + count;
  uint64_t b = block;
  while (b < end) {
    uint64_t n;
    snapState st = TW_BLOCK_NOT_SHARED;
    const bool found = tw_snapBtreeLookup(t, v, b, &n, &st, false);
    uint64_t e = b + std::min(n, end - b);
    while (e < end) {
      uint64_t n2;
      snapState st2 = TW_BLOCK_NOT_SHARED;
      const bool found2 = tw_snapBtreeLookup(t, v, e, &n2, &st2, false);
      if (found2 != found || (found && st2 != st)) break;
      e += std::min(n2, end - e);
    }
    f(b, e - b, found, st);
    b = e;
  }
}

// tw_blockFree's snapshot-aware part. A volume with a parent first sorts
// the run by its own map: its own blocks (SHARED) become NOT_SHARED there
// and go on to its snapshots; inherited ones become PASS_THROUGH and stay.
void free_run(tranp* t, pool* pl, vol* v, vol* owner, uint64_t block, uint64_t count, btentry* be, bool shared) {
  if (!shared || v != owner || !has_parent(v)) {
    tw_snapBlockFree(t, pl, v, owner, block, count, be, shared);
    return;
  }
  const bool locked = held_exclusively(v);
  walk_map(t, v, block, count, [&](uint64_t b, uint64_t n, bool found, snapState st) {
    if (!found) {
      tw_snapBtreeAdd(t, v, b, n, TW_BLOCK_PASS_THROUGH, locked);
      return;
    }
    TQ_ASSERT(st == TW_BLOCK_SHARED && "a freed block of the volume's own map in another state");
    tw_snapBtreeAdd(t, v, b, n, TW_BLOCK_NOT_SHARED, locked);
    tw_snapBlockFree(t, pl, v, owner, b, n, be, true);
  });
}

}  // namespace

void tw_snapBtreeAdd(tranp* t, vol* v, uint64_t block, uint64_t count, snapState state, bool locked) {
  vheader& h = v->vl_header;
  TQ_ASSERT(count != 0 && state <= TW_BLOCK_BRANCHED);
  TQ_ASSERT(h.vh_snapRoot != TW_INVALID_BLOCK && "a snapshot-map record for a volume without a map");
  TQ_ASSERT(block >= h.vh_snapBlock && "a snapshot-map record below the tear-down mark");
  TQ_ASSERT((!h.vh_readonly || block + count - 1 <= largest_of_kind(v, block)) &&
            "a snapshot-map record past a read-only volume's largest block");
  snapentry se{block, 0};
  tw_seSet(se, state, count);
  tw_btreeAddRecord(t, v, nullptr, &se, nullptr, block, 1, &h.vh_snapRoot, h.vh_snapRootLevel, locked);
}

bool tw_snapBtreeLookup(tranp* t, vol* v, uint64_t block, uint64_t* count, snapState* state, bool unlock) {
  const vheader& h = v->vl_header;
  TQ_ASSERT(h.vh_snapRoot != TW_INVALID_BLOCK && "a snapshot-map look-up in a volume without a map");
  if (h.vh_readonly && block > largest_of_kind(v, block)) {
    // Allocated after the volume was frozen: never part of it.
    const uint64_t end = tw_getAllocationEndBlock(v->vl_pool, tw_isMetaBlock(block));
    *count = end > block ? end - block : 1;
    *state = TW_BLOCK_NOT_SHARED;
    return true;
  }
  const uint8_t level = h.vh_snapRootLevel;
  page* p = tw_getPage(t, v, h.vh_snapRoot, false);
  if (unlock) tw_vUnlock(v);
  snapentry se{};
  tw_btreeScan(t, v, p, level, block, 1, 0, TW_BTREE_UPPER, &se, false, TW_BTREE_SNAPSHOT);
  if (unlock) tw_vLock(v, false);
  if (tw_seCount(se) == 0) {
    *count = 1;
    return false;
  }
  TQ_ASSERT(se.se_off <= block && block < tw_seEnd(se));
  *state = tw_seState(se);
  *count = tw_seEnd(se) - block;
  return true;
}

void tw_updateSnapshotBtree(tranp* t, vol* v, uint64_t block, uint64_t count) {
  TQ_ASSERT(count != 0);
  const uint64_t last = block + count - 1;
  if (vol* s = tw_getSnapVol(v, 0, last)) {
    uint64_t b = block, n = count;
    bool implicit = false;
    if (s->vl_header.vh_readonly) {
      const uint64_t top = largest_of_kind(s, block);
      if (b > top)
        implicit = true;
      else if (last > top)
        n = top - b + 1;
    }
    if (!implicit) {
      const uint64_t mark = s->vl_header.vh_snapBlock;
      if (b < mark) {
        // Below the tear-down mark of S: its older neighbour answers there.
        const uint64_t below = std::min(n, mark - b);
        if (vol* older = tw_getSnapVol(s, 0, b)) {
          TQ_ASSERT(older->vl_header.vh_snapBlock == 0 && "two maps torn down under one run");
          tw_snapBtreeAdd(t, older, b, below, TW_BLOCK_NOT_SHARED, false);
          tw_vUnlock(older);
        }
        TQ_ASSERT(below < n && "a new run entirely below a torn-down map");
        b += below;
        n -= below;
      }
      tw_snapBtreeAdd(t, s, b, n, TW_BLOCK_NOT_SHARED, false);
    }
    tw_vUnlock(s);
  }
  if (has_parent(v)) tw_snapBtreeAdd(t, v, block, count, TW_BLOCK_SHARED, held_exclusively(v));
}

void tw_updateSnapBlock(tranp* t, vol* v, uint64_t block, bool unlock) {
  TQ_ASSERT(block > v->vl_header.vh_snapBlock && "a tear-down mark moving back");
  if (!unlock) {
    tw_tranCommit(t, false);
    return;
  }
  {
    // Chain look-ups read the mark under pl_vlock.
    std::lock_guard<std::mutex> g(v->vl_pool->pl_vlock);
    v->vl_header.vh_snapBlock = block;
  }
  tw_updateVolumeHeader(t, v);
  tw_tranCommit(t, false);
  vol* parent = v->vl_parent;
  // Read while the lock is held: a waiter counted now is blocked on it.
  const bool waited = parent != nullptr && parent->vl_dlockWaiters.load() != 0;
  const uint64_t taken = parent != nullptr ? parent->vl_dlockTaken.load() : 0;
  if (parent != nullptr) parent->vl_dlock.unlock();
  tw_vUnlock(v);
  v->vl_dlock.unlock();
  // A mutex let go and taken straight back is seldom won by a waiter that
  // must first be woken: without the hand-over, the updater of a writable
  // neighbour would wait for the whole tear-down (a leaf per pass of a map
  // of thousands). The waiter takes the lock unless it was already taken
  // by someone else, who lets it go in turn.
  if (waited) {
    while (parent->vl_dlockTaken.load() == taken && parent->vl_dlockWaiters.load() != 0)
      std::this_thread::yield();
  }
  if (parent != nullptr) parent->vl_dlock.lock();
  tw_vLock(v, true);
  v->vl_dlock.lock();
}

void tw_familyLock(vol* base) {
  base->vl_dlockWaiters.fetch_add(1);
  base->vl_dlock.lock();
  // Both under the lock: a yield that saw this waiter sees it leave.
  base->vl_dlockTaken.fetch_add(1);
  base->vl_dlockWaiters.fetch_sub(1);
}

void tw_snapBlockFree(tranp* t, pool* pl, vol* v, vol* owner, uint64_t block, uint64_t count, btentry* be,
                      bool shared) {
  vol* s = shared ? tw_getSnapVol(v, 0, block) : nullptr;
  if (s == nullptr) {
    tw_extentFree(t, owner, block, count, be);
    return;
  }
  walk_map(t, s, block, count, [&](uint64_t b, uint64_t n, bool found, snapState st) {
    if (!found) {
      // Part of S: S alone holds it from now on.
      tw_snapBtreeAdd(t, s, b, n, TW_BLOCK_SHARED, false);
      return;
    }
    switch (st) {
      case TW_BLOCK_PASS_THROUGH:
        tw_snapBlockFree(t, pl, s, owner, b, n, be, true);
        break;
      case TW_BLOCK_NOT_SHARED:
        tw_extentFree(t, owner, b, n, be);
        break;
      default:
        TQ_ASSERT(false && "a freed block in a snapshot's map in another state");
    }
  });
  tw_vUnlock(s);
}

void tw_snapInstallHooks() {
  tw_snap.snapBtreeLookup = &tw_snapBtreeLookup;
  tw_snap.snapBtreeAdd = &tw_snapBtreeAdd;
  tw_hooks.snapBlockFree = &free_run;
  tw_hooks.updateSnapshotBtree = &tw_updateSnapshotBtree;
}
