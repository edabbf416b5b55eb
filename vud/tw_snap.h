// What keeps blocks alive while something may still need them: the
// snapshot maps (tw_snap.cpp) and the trash can (tw_trash.cpp). Private to
// vud/.
//
// A volume with a parent (a snapshot or clone of a base volume) records in
// its second tree the share state of physical blocks in ranges. Read on
// behalf of a newer volume of the chain, the map of a snapshot S says:
// not recorded, the block is part of S; NOT_SHARED, it came after S;
// SHARED, S alone holds it now; PASS_THROUGH, ask the next older snapshot.
// Read by the volume itself about its own blocks: not recorded, inherited
// from the parent; NOT_SHARED, its own and freed; SHARED, its own;
// PASS_THROUGH, inherited and no longer used. A read-only volume's blocks
// above its largest block of a kind are implicitly NOT_SHARED.
//
// The trash can holds replaced data blocks with their old block-map entries
// until a pool fsync has made the newer data durable; at start-up it
// restores a block whose new content did not reach the disk.
#pragma once

#include <stdint.h>

#include "vud/tw_btree.h"

// ---- Snapshot maps (tw_snap.cpp) ----

// Records [block, block + count) with `state` in v's map. `locked`: the
// caller holds v's volume lock exclusively (else shared; held again on
// return, possibly exclusively). Fatal below vh_snapBlock or, for a
// read-only volume, past its largest block of the kind.
void tw_snapBtreeAdd(tranp* t, vol* v, uint64_t block, uint64_t count, snapState state, bool locked);
// True with the state of `block` in v's map and, in *count, the blocks
// from `block` to the end of its range; false (count 1) when not recorded.
// `unlock`: the caller's volume lock is dropped during the search and taken
// again shared.
bool tw_snapBtreeLookup(tranp* t, vol* v, uint64_t block, uint64_t* count, snapState* state, bool unlock);
// Registers blocks newly allocated for v: NOT_SHARED in the map of the
// snapshot that governs v (unless implicit), SHARED in v's own map when it
// has a parent.
void tw_updateSnapshotBtree(tranp* t, vol* v, uint64_t block, uint64_t count);
// Ends one leaf of the tear-down of v's map: commits; with `unlock` first
// moves vh_snapBlock to `block`, and afterwards lets other threads in by
// releasing and re-taking the parent's vl_dlock, v's volume lock (taken
// again exclusively) and v's vl_dlock. An updater of the family waiting
// for the parent's vl_dlock (tw_familyLock) gets it before it is taken
// again.
void tw_updateSnapBlock(tranp* t, vol* v, uint64_t block, bool unlock);
// Takes `base`'s vl_dlock as a waiter that a removal's yield between leaves
// hands it to (the updaters of the family do).
void tw_familyLock(vol* base);
// The snapshot-aware part of freeing: the blocks of the run that no
// snapshot of v holds go to tw_extentFree for `owner`; those a snapshot
// holds are recorded SHARED in its map.
void tw_snapBlockFree(tranp* t, pool* pl, vol* v, vol* owner, uint64_t block, uint64_t count, btentry* be,
                      bool shared);
// Fills tw_snap's map operations and the allocator's snapshot hooks (the
// volume families fill the rest of tw_snap, tw_volInstallHooks).
void tw_snapInstallHooks();
