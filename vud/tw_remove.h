// Removal of deleted volumes. Deleting only hides a volume; its blocks come
// back through a detached removal thread per family (a base volume with its
// snapshots, or a stand-alone volume), which tears down the volume's trees
// (tw_teardown.cpp), unlinks its header from the on-disk chain and frees the
// header block (tw_remove.cpp). Private to vud/.
//
// Crash safety: a snapshot is marked TW_VOLUME_DESTROY in its own commit
// before anything of it is freed; its snapshot map is handed on leaf by
// leaf, each leaf in a commit of its own together with the progress mark
// vh_snapBlock; the header is unlinked and freed last in one durable
// commit. A start after a crash finds the volume still linked and removes
// it again from the start; the leaves below the mark are skipped, the
// others are empty or untouched.
//
// Threads: removal threads wait until the store is starting; before it has
// started they only finish removals a crash interrupted (and start-up waits
// for that pass, pl_replayDeleteCount), afterwards they remove hidden
// volumes. pl_deleteCount counts them; a pool's close waits for it to reach
// 0. A store stopped before it started ends its waiting threads.
//
// Locks (in this order): the base's vl_dlock (when taken), the volume lock
// of the volume removed (exclusive), its own vl_dlock, then pl_vlock. The
// metadata is trusted: a volume missing from the pool's list, a header that
// is still sb_vroot once unlinked, a destroyed snapshot after start-up or a
// counter going below zero end the process.
#pragma once

#include <stdint.h>

#include "vud/tw_btree.h"

// Asks for the removal of the hidden volumes of the family of `base` (a
// base or stand-alone volume): starts the family's removal thread, or lets
// the running one make another pass.
void tw_deleteVolume(pool* pl, vol* base);
// The body of a removal thread (`counted`: it was started before the store
// started, and owes start-up its first pass).
void tw_processRemovedVolumes(vol* base, bool counted);
// Removes one volume that is not active: completes its writes, tears down
// its trees, unlinks its header and frees it durably, then frees the record.
void tw_removeVol(vol* v);
// Under pl_vlock, waits while `*counter` (pl_deleteCount or
// pl_replayDeleteCount) is not 0.
void tw_waitDeleteThreads(pool* pl, uint64_t pool::*counter);
// Wakes the removal threads of every pool (start-up began, or the store
// stops).
void tw_wakeupDeleteThreads(gvol* gv);
// Installs the start-up hooks that wake the removal threads and wait for
// their first pass (tw_init does).
void tw_removeInstallHooks();

// ---- Tree tear-down (tw_teardown.cpp) ----

// Frees every block of the trees of a volume being removed and sets the
// roots it freed to TW_INVALID_BLOCK in the header. The caller holds the
// volume lock exclusively and the volume's vl_dlock, with `locked` also the
// base's vl_dlock: the snapshot map is then handed on one leaf per pass
// from the root, the locks yielded between leaves.
void tw_btreeFreeVolBlocks(pool* pl, vol* v, bool locked);
// Tears down the node `block` at `level` covering [lower, upper) and its
// subtree; returns the node blocks freed. Sets *retry when a leaf was done
// with `locked` and the walk must start again from the root.
uint64_t tw_btreeRemoveBlock(tranp* t, pool* pl, vol* v, uint64_t block, uint8_t level, btreeType type,
                             uint64_t lower, uint64_t upper, bool locked, bool process, bool* retry);

// Named points of the tear-down for tests; each is called when set.
struct tw_teardownPoints {
  // A pass from the root over a snapshot map begins.
  void (*passStart)(vol* v) = nullptr;
  // A snapshot-map leaf covering keys below `upper` was handed on and its
  // commit made (the leaves done so far in this removal: `done`).
  void (*leafDone)(vol* v, uint64_t upper, uint64_t done) = nullptr;
  // A block-map leaf's data blocks were freed and its commit made (the
  // leaves done so far in this removal: `done`).
  void (*mapLeafDone)(vol* v, uint64_t done) = nullptr;
};
extern tw_teardownPoints tw_teardownPoint;
