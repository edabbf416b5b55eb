// What the tree updates (tw_btree_update.cpp) ask of the volume families and
// their snapshot maps: copy-on-write of block-map nodes has to know which
// snapshot governs the sharing of a node and what that snapshot's map, and
// the volume's own map, record for it. Private to vud/.
//
// The answers come through tw_snap, filled in by whoever owns them: the
// snapshot maps fill snapBtreeLookup and snapBtreeAdd, and once they have,
// the volume code fills getSnapVol, snapId and hasParent. While getSnapVol
// is null no volume has a snapshot, and while hasParent is null no volume
// has a parent, so nothing is ever copied; tests put fakes here. Set once
// before the store runs.
#pragma once

#include <stdint.h>

#include "vud/tw_btree.h"

struct tw_snapSeam {
  // The snapshot whose map governs the sharing of `block` for `v`, newest
  // first (for a snapshot its older neighbour, for a base volume its newest
  // snapshot), none when its number is `skipId` (non-zero); returned with its
  // volume lock held shared, which the caller releases (tw_vUnlock).
  vol* (*getSnapVol)(vol* v, uint64_t skipId, uint64_t block) = nullptr;
  // True with the state of `block` in v's snapshot map and, in *count, the
  // blocks from `block` to the end of its range; false (count 1) when the
  // map does not record it. `unlock`: the caller's volume lock is dropped
  // during the search and taken again shared.
  bool (*snapBtreeLookup)(tranp* t, vol* v, uint64_t block, uint64_t* count, snapState* state, bool unlock) = nullptr;
  // Records [block, block + count) with `state` in v's snapshot map;
  // `locked`: the caller holds v's volume lock exclusively (else shared).
  void (*snapBtreeAdd)(tranp* t, vol* v, uint64_t block, uint64_t count, snapState state, bool locked) = nullptr;
  // The volume's number in the pool's snapshot numbering (never 0).
  uint64_t (*snapId)(const vol* v) = nullptr;
  // Whether the volume is a snapshot or clone of a base volume.
  bool (*hasParent)(const vol* v) = nullptr;
};
extern tw_snapSeam tw_snap;
