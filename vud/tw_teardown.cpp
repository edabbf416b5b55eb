// Tear-down of the trees of a volume being removed: the block map of a
// volume without parent leaf by leaf (its data blocks freed in a commit per
// leaf, its nodes in the caller's transaction), and the snapshot map of a
// snapshot, whose ranges go to the next older snapshot with a map or are
// freed, one leaf per commit with the progress mark vh_snapBlock.
//
// Every step can be done twice: a leaf once handed on is left without
// records, so a removal started again after a crash finds nothing more to
// do there (and, with the mark, does not even visit it).
//
// The walk gives way to other threads after every leaf: it runs on the CPU
// alone for tens of milliseconds per GiB removed, and the store's threads
// that serve other volumes' writes (writer, updater, journal writer, fsync
// thread) and the callers they answer would otherwise wait out its whole
// time slice whenever they are woken on its CPU, as they often are on a
// busy machine (a 4 KiB write and its flush wake five threads in turn).
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vud/tw_remove.h"
#include "vud/tw_snap.h"
#include "vud/tw_vol.h"

tw_teardownPoints tw_teardownPoint;

namespace {

// Leaves (of the block map or of the snapshot map) done so far by this
// thread's removal.
thread_local uint64_t leaves_done = 0;

tranp* begin(vol* v) {
  journal* j = v->vl_gvol->gv_journal;
  if (j != nullptr) tw_journalCheckSpace(j, v, true);
  return tw_tranInit(v);
}

uint32_t magic_of(const uint8_t* data) {
  uint32_t m;
  memcpy(&m, data, sizeof m);
  return m;
}

// The largest block of the kind of `block` that volume `v` holds.
uint64_t largest_of_kind(const vol* v, uint64_t block) {
  return tw_isMetaBlock(block) ? v->vl_header.vh_lmblock : v->vl_header.vh_lblock;
}

// A block-map leaf: every data block it maps freed and its count set to 0,
// in a commit of its own.
void map_leaf(vol* v, uint64_t block) {
  tranp* lt = begin(v);
  page* p = tw_getPage(lt, v, block, true);
  // Never read again: the first page the cache gives back.
  p->p_hitCount.store(0);
  TQ_ASSERT(magic_of(p->p_data) == TW_BTREE_VOLUME_MAGIC && "a block-map leaf of another kind");
  btreeLeaf* l = reinterpret_cast<btreeLeaf*>(p->p_data);
  const uint32_t n = l->bl_map.bl_nkeys;
  TQ_ASSERT(n <= TW_BTREE_VOLUME_RECORDS);
  if (n == 0) {
    tw_releaseDirtyPage(lt, p, true);
    tw_tranDone(lt);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t slot = l->bl_map.bl_index[i];
      TQ_ASSERT(slot < TW_BTREE_VOLUME_RECORDS && "an index entry beyond the leaf's slots");
      const uint64_t b = l->bl_map.bl_records[slot].be_block;
      if (b != TW_INVALID_BLOCK) tw_blockFree(lt, v, b, 1, nullptr, true);
    }
    l = reinterpret_cast<btreeLeaf*>(tw_clonePage(v, p));
    l->bl_map.bl_nkeys = 0;
    tw_btreeLeafJournalNKeys(v, p, TW_BTREE_VOLUME);
    tw_tranAddPage(lt, p);
    tw_tranCommit(lt, true);
  }
  ++leaves_done;
  if (tw_teardownPoint.mapLeafDone != nullptr) tw_teardownPoint.mapLeafDone(v, leaves_done);
}

// Hands one range R of v's snapshot map to N, the next older snapshot with
// a map (N's volume lock held shared): the blocks N does not record are
// recorded there with R's state; blocks v alone held (R shared) that N
// records otherwise are freed through N's view of the chain.
void hand_on(tranp* t, pool* pl, vol* v, vol* n, uint64_t start, uint64_t count, snapState st) {
  const uint64_t end = start + count;
  uint64_t run = 0, run_len = 0;  // blocks N does not record, not yet recorded
  auto flush = [&] {
    if (run_len != 0) tw_snapBtreeAdd(t, n, run, run_len, st, false);
    run_len = 0;
  };
  for (uint64_t b = start; b < end;) {
    uint64_t k = 1;
    snapState nst = TW_BLOCK_NOT_SHARED;
    const bool found = tw_snapBtreeLookup(t, n, b, &k, &nst, true);
    k = std::min(k, end - b);
    if (!found) {
      if (run_len == 0) run = b;
      run_len += k;
    } else {
      flush();
      if (nst == TW_BLOCK_SHARED) {
        TQ_ASSERT(st == TW_BLOCK_NOT_SHARED && "a shared range against a block the next snapshot holds alone");
      } else if (st == TW_BLOCK_SHARED) {
        tw_snapBlockFree(t, pl, n, v, b, k, nullptr, nst != TW_BLOCK_NOT_SHARED);
        tw_tranAddVolUsage(t, v, k, false);
      }
    }
    b += k;
  }
  flush();
}

// A snapshot-map leaf covering [.., upper): its ranges handed on or freed
// and its count set to 0, committed with the mark moved to `upper` (with
// `locked`, which also yields the caller's locks).
void snap_leaf(pool* pl, vol* v, uint64_t block, uint64_t upper, bool locked, bool* retry) {
  if (v->vl_header.vh_snapBlock >= upper) return;
  tranp* lt = begin(v);
  page* p = tw_getPage(lt, v, block, true);
  TQ_ASSERT(magic_of(p->p_data) == TW_BTREE_SNAPSHOT_MAGIC && "a snapshot-map leaf of another kind");
  btreeLeaf* l = reinterpret_cast<btreeLeaf*>(p->p_data);
  const uint32_t n = l->bl_snap.sl_nkeys;
  TQ_ASSERT(n <= TW_BTREE_SNAPSHOT_RECORDS);
  if (n != 0) {
    std::vector<snapentry> ranges(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t slot = l->bl_snap.sl_index[i];
      TQ_ASSERT(slot < TW_BTREE_SNAPSHOT_RECORDS && "an index entry beyond the leaf's slots");
      memcpy(&ranges[i], &l->bl_snap.sl_records[slot], sizeof(snapentry));
    }
    vol* next = tw_getSnapVol(v, 0, ranges[0].se_off);
    for (const snapentry& r : ranges) {
      const uint64_t start = r.se_off, count = tw_seCount(r);
      const snapState st = tw_seState(r);
      TQ_ASSERT(count != 0);
      TQ_ASSERT((!v->vl_header.vh_readonly || start + count - 1 <= largest_of_kind(v, start)) &&
                "a snapshot-map range past a read-only volume's largest block");
      if (st == TW_BLOCK_PASS_THROUGH) continue;
      if (next == nullptr) {
        // The last snapshot of the chain: what it alone held is free now.
        if (st == TW_BLOCK_SHARED) tw_blockFree(lt, v, start, count, nullptr, false);
        continue;
      }
      hand_on(lt, pl, v, next, start, count, st);
    }
    if (next != nullptr) tw_vUnlock(next);
    l = reinterpret_cast<btreeLeaf*>(tw_clonePage(v, p));
    l->bl_snap.sl_nkeys = 0;
    tw_btreeLeafJournalNKeys(v, p, TW_BTREE_SNAPSHOT);
    tw_tranAddPage(lt, p);
  } else {
    tw_releaseDirtyPage(lt, p, true);
  }
  tw_updateSnapBlock(lt, v, upper, locked);
  tw_tranDone(lt);
  ++leaves_done;
  if (tw_teardownPoint.leafDone != nullptr) tw_teardownPoint.leafDone(v, upper, leaves_done);
  if (locked && upper != TW_BTREE_UPPER) *retry = true;
}

}  // namespace

uint64_t tw_btreeRemoveBlock(tranp* t, pool* pl, vol* v, uint64_t block, uint8_t level, btreeType type,
                             uint64_t lower, uint64_t upper, bool locked, bool process, bool* retry) {
  if (journal* j = v->vl_gvol->gv_journal) tw_journalCheckSpace(j, v, true);
  TQ_ASSERT(!*retry && "a tear-down step with a retry pending");
  TQ_ASSERT(level < TW_BTREE_MAX_LEVEL);
  timeval start;
  tw_statsBegin(&start);
  uint64_t freed = 0;
  if (level > 0) {
    // A copy of the node: with `locked` other threads may change the map
    // above the mark while a leaf yields the locks, and the walk then
    // starts again from the root anyway.
    btree node;
    {
      page* p = tw_getPage(nullptr, v, block, false);
      TQ_ASSERT(magic_of(p->p_data) == TW_BTREE_INNER_MAGIC && "not an inner node");
      memcpy(&node, p->p_data, sizeof node);
      tw_releaseDirtyPage(nullptr, p, true);
    }
    const uint32_t nkeys = node.bt_nkeys;
    TQ_ASSERT(nkeys <= TW_BTREE_INNER_RECORDS);
    for (uint32_t i = 0; i < nkeys; ++i)
      TQ_ASSERT(node.bt_index[i] < TW_BTREE_INNER_RECORDS && "an index entry beyond the node's slots");
    tw_btreePrefetchNodes(v, node.bt_records, node.bt_index, node.bt_right, nkeys, 0);
    for (uint32_t pos = 0; pos <= nkeys; ++pos) {
      uint64_t clower, cupper;
      tw_btreeChildRange(node.bt_records, node.bt_index, pos, nkeys, lower, upper, &clower, &cupper);
      if (process && cupper <= v->vl_header.vh_snapBlock) continue;  // handed on before
      const uint64_t child = pos == nkeys ? uint64_t{node.bt_right} : uint64_t{node.bt_records[node.bt_index[pos]].bt_block};
      freed += tw_btreeRemoveBlock(t, pl, v, child, uint8_t(level - 1), type, clower, cupper, locked, process, retry);
      if (*retry) break;
    }
  } else if (process) {
    if (type == TW_BTREE_VOLUME)
      map_leaf(v, block);
    else
      snap_leaf(pl, v, block, upper, locked, retry);
    // Gives way (see the file comment): no page is held here, only the
    // family's locks that the removal holds throughout anyway.
    std::this_thread::yield();
  }
  tw_statsAdd(v, level > 0 ? TW_BTREE_REMOVE_BLOCK : TW_BTREE_REMOVE_LEAF, false, &start);
  // With `locked` the nodes stay until the last walk: a pass that asked
  // for a retry starts again from them.
  if (!(process && locked)) {
    tw_blockFree(t, v, block, 1, nullptr, type == TW_BTREE_VOLUME);
    ++freed;
  }
  return freed;
}

void tw_btreeFreeVolBlocks(pool* pl, vol* v, bool locked) {
  vheader& h = v->vl_header;
  tranp* t = begin(v);
  // Freed node blocks must not be written home from the cache afterwards.
  t->t_pinval = true;
  leaves_done = 0;
  if (v->vl_parent == nullptr) {
    if (h.vh_root == TW_INVALID_BLOCK) {
      TQ_ASSERT(h.vh_snapRoot == TW_INVALID_BLOCK && "a snapshot map without a block map");
      tw_tranCommit(t, true);
      return;
    }
    bool retry = false;
    tw_btreeRemoveBlock(t, pl, v, h.vh_root, h.vh_rlevel, TW_BTREE_VOLUME, 0, TW_BTREE_UPPER, false, true, &retry);
    TQ_ASSERT(!retry);
    h.vh_root = TW_INVALID_BLOCK;
    h.vh_rlevel = 0;
    tw_updateVolumeHeader(t, v);
    TQ_ASSERT(h.vh_snapRoot == TW_INVALID_BLOCK && "a snapshot map on a volume without parent");
    tw_tranCommit(t, true);
    return;
  }
  // A snapshot's own blocks are all recorded SHARED in its snapshot map:
  // its block map is not walked.
  if (h.vh_snapRoot == TW_INVALID_BLOCK) {
    tw_tranCommit(t, true);
    return;
  }
  TQ_ASSERT(v->vl_child == nullptr && "a snapshot map torn down under snapshots of its own");
  for (bool retry = true; retry;) {
    retry = false;
    if (tw_teardownPoint.passStart != nullptr) tw_teardownPoint.passStart(v);
    // The root is read again each pass: writers of the neighbours may have
    // grown the map above the mark while the locks were yielded.
    tw_btreeRemoveBlock(t, pl, v, h.vh_snapRoot, h.vh_snapRootLevel, TW_BTREE_SNAPSHOT, 0, TW_BTREE_UPPER, locked,
                        true, &retry);
  }
  if (locked) {
    bool retry = false;
    tw_btreeRemoveBlock(t, pl, v, h.vh_snapRoot, h.vh_snapRootLevel, TW_BTREE_SNAPSHOT, 0, TW_BTREE_UPPER, false,
                        false, &retry);
  }
  h.vh_snapRoot = TW_INVALID_BLOCK;
  h.vh_snapRootLevel = 0;
  tw_updateVolumeHeader(t, v);
  tw_tranCommit(t, true);
}
