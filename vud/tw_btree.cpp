// Searches of the per-volume trees: child selection, leaf search, the
// scan with lock coupling, walking to a level, the difference traversal, the
// version scan, the checksum walk and the prefetch of a node's children.
//
// Readers hold a node's read lock until its child is locked. A scan lets go
// of the parent early only when the child covers all that is left to fill
// and the parent is not part of an open transaction; the walks that visit
// every child (difference, version, checksum) keep the parent until its
// children are done. The volume lock is held only while the root and its
// height are read and the root page is taken.
#include <openssl/evp.h>
#include <string.h>

#include "vud/tw_btree.h"

namespace {

// The slot at sorted position `pos`: a slot number past the node's records
// would read beyond the page.
inline uint8_t slot_at(const uint8_t* index, uint32_t pos, uint32_t cap) {
  // `pos` is the place in key order and the byte found there is the place in the record array, so
  // the two can differ. The bound is the array's capacity, not the node's record count.
  const uint8_t s = index[pos];
  TQ_ASSERT(s < cap && "an index entry beyond the node's slots");
  return s;
}
inline uint8_t map_slot(const uint8_t* index, uint32_t pos) { return slot_at(index, pos, TW_BTREE_VOLUME_RECORDS); }
inline uint8_t snap_slot(const uint8_t* index, uint32_t pos) { return slot_at(index, pos, TW_BTREE_SNAPSHOT_RECORDS); }
inline uint8_t inner_slot(const uint8_t* index, uint32_t pos) { return slot_at(index, pos, TW_BTREE_INNER_RECORDS); }

// Node fields are read through these: the layouts are packed, the pages
// 4096-byte aligned.
inline uint64_t inner_key(const btree* n, uint32_t pos) { return n->bt_records[inner_slot(n->bt_index, pos)].bt_key; }
// A node with n keys has n + 1 children: positions 0 to n - 1 take theirs from the records,
// position n is bt_right. Callers keep `pos` at or below bt_nkeys.
inline uint64_t inner_child(const btree* n, uint32_t pos) {
  return pos == n->bt_nkeys ? n->bt_right : n->bt_records[inner_slot(n->bt_index, pos)].bt_block;
}
inline uint64_t map_key(const btreeLeaf* l, const uint8_t* index, uint32_t pos) {
  return l->bl_map.bl_records[map_slot(index, pos)].be_off;
}
inline uint64_t snap_key(const btreeLeaf* l, const uint8_t* index, uint32_t pos) {
  return l->bl_snap.sl_records[snap_slot(index, pos)].se_off;
}
inline uint64_t snap_end(const btreeLeaf* l, const uint8_t* index, uint32_t pos) {
  // Copied to a local, so that tw_seEnd works on an ordinary object and not on a reference into
  // the packed page.
  snapentry se;
  memcpy(&se, &l->bl_snap.sl_records[snap_slot(index, pos)], sizeof se);
  return tw_seEnd(se);
}

const btree* as_inner(const page* p) { return reinterpret_cast<const btree*>(p->p_data); }
const btreeLeaf* as_leaf(const page* p) { return reinterpret_cast<const btreeLeaf*>(p->p_data); }

// Runs before a node's records are used. The level comes from counting down from the root's
// height, not from the page, so the magic is what shows that the page really belongs at that
// depth.
void check_node(const page* p, uint8_t level, btreeType type) {
  uint32_t magic;
  memcpy(&magic, p->p_data, sizeof magic);
  TQ_ASSERT(level <= TW_BTREE_MAX_LEVEL);
  if (level > 0) {
    TQ_ASSERT(magic == TW_BTREE_INNER_MAGIC && "not an inner node");
    TQ_ASSERT(as_inner(p)->bt_nkeys <= TW_BTREE_INNER_RECORDS);
  } else {
    TQ_ASSERT(magic == tw_btreeLeafMagic(type) && "not a leaf of the tree's kind");
    TQ_ASSERT(tw_leafNKeys(const_cast<btreeLeaf*>(as_leaf(p)), type) <= btreeMaxRecords[type]);
  }
}

// Releases a page a search took (a page of the caller's transaction stays
// with it).
inline void release(tranp* t, page* p) { tw_releaseDirtyPage(t, p, true); }

// The root of the block map and its height, with the root page read-locked,
// taken under the volume lock held shared.
page* root_page(vol* v, uint8_t* level) {
  // Root and height have to come from the same moment: a new root with an old height would send
  // the descent to the wrong level and fail in check_node.
  tw_vLock(v, false);
  const uint64_t root = v->vl_header.vh_root;
  *level = v->vl_header.vh_rlevel;
  TQ_ASSERT(root != TW_INVALID_BLOCK && root != 0 && "a block map without a root");
  page* p = tw_getPage(nullptr, v, root, false);
  tw_vUnlock(v);
  return p;
}

// Fills one output entry per offset from `off` on, stopping at `count` or at the leaf's upper
// bound, and returns how many it filled. A short return tells tw_btreeScan to go on with the next
// child.
uint32_t scan_leaf(vol* v, const page* p, uint64_t off, uint32_t count, uint64_t lower, uint64_t upper, void* out,
                   bool versions, btreeType type) {
  const btreeLeaf* l = as_leaf(p);
  uint32_t filled = 0;
  if (type == TW_BTREE_VOLUME) {
    const uint8_t* index = l->bl_map.bl_index;
    const uint32_t n = l->bl_map.bl_nkeys;
    TQ_ASSERT(n <= TW_BTREE_VOLUME_RECORDS);
    uint32_t i;
    // An exact match is not needed: `i` becomes the first record at or above `off`, and from there
    // it moves only when a record is used.
    tw_btreeLeafFindIndex(l, off, &i, index, type, true);
    btentry* e = static_cast<btentry*>(out);
    for (; filled < count && off < upper; ++filled, ++off, ++e) {
      // With records at 5 and 7, a scan of four entries from 5 yields the record 5, a hole, the
      // record 7 and a hole.
      if (i < n && map_key(l, index, i) == off) {
        const uint8_t s = map_slot(index, i++);
        const btentryDisk& r = l->bl_map.bl_records[s];
        e->be_off = r.be_off;
        e->be_block = r.be_block;
        e->be_crc = r.be_crc;
        if (versions) {
          e->be_version = l->bl_map.bl_versions[s];
          e->be_cversion = l->bl_map.bl_cversions[s];
        }
        TQ_ASSERT(off >= lower && "a record below its leaf's range");
      } else {
        // A hole sets be_block alone. The offset, checksum and versions keep what the caller's
        // buffer held, so be_block must be tested first.
        e->be_block = TW_INVALID_BLOCK;
      }
    }
    return filled;
  }
  const uint8_t* index = l->bl_snap.sl_index;
  TQ_ASSERT(l->bl_snap.sl_nkeys <= TW_BTREE_SNAPSHOT_RECORDS);
  snapentry* e = static_cast<snapentry*>(out);
  for (; filled < count && off < upper; ++filled, ++off, ++e) {
    uint32_t i;
    // Ranges are searched anew for each offset. A hit copies the whole stored range, which may
    // start before `off`, and that is why a hit is allowed only when one entry was asked for.
    if (tw_btreeLeafFindIndex(l, off, &i, index, type, false)) {
      TQ_ASSERT(count == 1 && "a snapshot-map scan of more than one entry hit a range");
      memcpy(e, &l->bl_snap.sl_records[snap_slot(index, i)], sizeof *e);
    } else {
      // A count of 0 marks an offset that no range covers.
      tw_seSetCount(*e, 0);
    }
  }
  (void)v;
  return filled;
}

}  // namespace

// Returns the address of the child's block number inside the node, and in *slot its sorted
// position. A key is the lowest offset of the child to its right, so an equal key goes right: with
// keys 10 and 20, offset 9 gives position 0, 10 gives 1, and 20 gives 2, which is bt_right.
uint64_t* tw_btreeFindChild(btree* node, uint64_t off, uint32_t* slot) {
  const uint32_t n = node->bt_nkeys;
  TQ_ASSERT(n <= TW_BTREE_INNER_RECORDS);
  uint32_t i = n;
  // An offset above the last key skips the search and keeps i = n, the rightmost child. An empty
  // node takes the same way, which also avoids reading position n - 1.
  if (n != 0 && inner_key(node, n - 1) >= off) {
    // The number of records whose key is at most off.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (inner_key(node, mid) <= off)
        lo = mid + 1;
      else
        hi = mid;
    }
    i = lo;
  }
  *slot = i;
  uint8_t* base = reinterpret_cast<uint8_t*>(node);
  // The address is built from byte offsets, so that no pointer to a member of a packed record is
  // formed. Position n has no index entry and must not reach inner_slot.
  const size_t at = i == n ? offsetof(btree, bt_right)
                           : offsetof(btree, bt_records) + sizeof(btreeInnerRecord) * inner_slot(node->bt_index, i) +
                                 offsetof(btreeInnerRecord, bt_block);
  return reinterpret_cast<uint64_t*>(base + at);
}

void tw_btreeChildRange(const btreeInnerRecord* records, const uint8_t* index, uint32_t pos, uint32_t nkeys,
                        uint64_t lower, uint64_t upper, uint64_t* clower, uint64_t* cupper) {
  // Ranges are half open and the outermost ones inherit the node's own bounds. Keys 10 and 20 in a
  // node for [0, 100) give [0, 10), [10, 20) and [20, 100).
  TQ_ASSERT(pos <= nkeys);
  *clower = pos == 0 ? lower : records[inner_slot(index, pos - 1)].bt_key;
  *cupper = pos == nkeys ? upper : records[inner_slot(index, pos)].bt_key;
}

// For the block map, *idx is the first record at or above `key`, and the result tells whether it
// is equal. For the snapshot map, a hit gives the range that contains `key`, and a miss gives the
// position of the next range, or the record count if there is none.
bool tw_btreeLeafFindIndex(const btreeLeaf* leaf, uint64_t key, uint32_t* idx, const uint8_t* index,
                           btreeType type, bool exact) {
  const bool map = type == TW_BTREE_VOLUME;
  const uint32_t n = map ? leaf->bl_map.bl_nkeys : leaf->bl_snap.sl_nkeys;
  TQ_ASSERT(n <= btreeMaxRecords[type]);
  if (n == 0) {
    *idx = 0;
    return false;
  }
  // Past the last record or range there is nothing to search. The snapshot test uses >= because a
  // range's end is exclusive.
  if (map ? key > map_key(leaf, index, n - 1) : key >= snap_end(leaf, index, n - 1)) {
    *idx = n;
    return false;
  }
  // lo = the number of records whose key is at most `key` (block map:
  // below it, so that an equal key is found at lo).
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const uint64_t k = map ? map_key(leaf, index, mid) : snap_key(leaf, index, mid);
    // The comparisons differ on equality. For map keys 4, 8 and 12, key 8 stops at position 1, the
    // record itself; in the snapshot map an equal start is stepped over, so the candidate range is
    // the one before lo.
    if (map ? k < key : k <= key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (map) {
    *idx = lo;
    return lo < n && map_key(leaf, index, lo) == key;
  }
  // Only the last range starting at or below `key` can contain it, which relies on ranges that do
  // not overlap. With [10, 15) and [20, 25), key 12 gives lo = 1 and hits range 0, while 17 also
  // gives lo = 1 but misses and returns position 1.
  if (lo > 0 && key < snap_end(leaf, index, lo - 1)) {
    *idx = lo - 1;
    return true;
  }
  *idx = lo;
  (void)exact;
  return false;
}

// Finds the number of the node at `level` on the path to `off`, without reading that node. A level
// at or above the root's height yields the root. No page or volume lock is held on return.
uint64_t tw_btreeGetBlock(vol* v, uint64_t off, uint8_t level) {
  tw_vLock(v, false);
  uint64_t block = v->vl_header.vh_root;
  const uint8_t rlevel = v->vl_header.vh_rlevel;
  TQ_ASSERT(block != TW_INVALID_BLOCK && block != 0 && "a block map without a root");
  if (level >= rlevel) {
    tw_vUnlock(v);
    return block;
  }
  page* p = tw_getPage(nullptr, v, block, false);
  tw_vUnlock(v);
  for (uint8_t l = rlevel; l > level; --l) {
    check_node(p, l, TW_BTREE_VOLUME);
    uint32_t slot;
    block = *tw_btreeFindChild(const_cast<btree*>(as_inner(p)), off, &slot);
    // The child is locked before its parent is released, so the path cannot change in between. At
    // the last step the number alone is wanted and no page is taken.
    page* c = l - 1 > level ? tw_getPage(nullptr, v, block, false) : nullptr;
    release(nullptr, p);
    p = c;
  }
  return block;
}

// Takes over the caller's hold on `p` and releases it on every path. Returns the number of entries
// filled, which is less than `count` when the node's range ends first.
uint32_t tw_btreeScan(tranp* t, vol* v, page* p, uint8_t level, uint64_t off, uint32_t count, uint64_t lower,
                      uint64_t upper, void* out, bool versions, btreeType type) {
  check_node(p, level, type);
  TQ_ASSERT(off >= lower && off < upper && "a scan outside its node's range");
  if (level == 0) {
    const uint32_t n = scan_leaf(v, p, off, count, lower, upper, out, versions, type);
    release(t, p);
    return n;
  }
  const size_t esize = type == TW_BTREE_VOLUME ? sizeof(btentry) : sizeof(snapentry);
  btree* node = const_cast<btree*>(as_inner(p));
  const uint32_t n = node->bt_nkeys;
  uint32_t pos;
  tw_btreeFindChild(node, off, &pos);
  uint32_t filled = 0;
  page* parent = p;
  for (;;) {
    uint64_t clower, cupper;
    // Range, child number and what is left are worked out while the parent is surely held; after
    // the early release below, `node` must not be read again.
    tw_btreeChildRange(node->bt_records, node->bt_index, pos, n, lower, upper, &clower, &cupper);
    TQ_ASSERT(off >= clower && off < cupper && "a key outside its child's range");
    const uint64_t child = inner_child(node, pos);
    const uint32_t left = count - filled;
    page* c = tw_getPage(t, v, child, false);
    // The child fills all that is left: the parent is of no further use.
    if (cupper - off >= left && parent->p_tranp.load(std::memory_order_relaxed) == nullptr) {
      TQ_ASSERT(parent->p_changes == nullptr);
      release(t, parent);
      parent = nullptr;
    }
    const uint32_t got = tw_btreeScan(t, v, c, level - 1, off, left, clower, cupper,
                                      static_cast<uint8_t*>(out) + esize * filled, versions, type);
    // Without progress the loop would ask for the same offset again.
    TQ_ASSERT(got != 0 && "a child filled nothing");
    filled += got;
    off += got;
    if (filled == count || pos == n) break;
    // Going on to the next child needs the parent still locked and the last child filled right up
    // to its end, so that `off` is now the next child's lower bound.
    TQ_ASSERT(parent != nullptr && off == cupper);
    ++pos;
  }
  if (parent != nullptr) release(t, parent);
  return filled;
}

void tw_btreeLookup(vol* v, uint64_t off, uint32_t count, btentry* out, bool versions) {
  if (count == 0) return;
  uint8_t level;
  page* p = root_page(v, &level);
  // The range spans the whole tree, so holes are filled in too and a short count can only mean a
  // broken tree.
  const uint32_t n = tw_btreeScan(nullptr, v, p, level, off, count, 0, TW_BTREE_UPPER, out, versions, TW_BTREE_VOLUME);
  TQ_ASSERT(n == count && "a block-map lookup found fewer entries than asked");
}

// ---- Difference traversal ----

namespace {

// Stores the run [start, end): merged into the last extent when it
// continues it, else appended (one unit of the budget).
void store_run(uint64_t start, uint64_t end, uint32_t* budget, pextent* extents, uint32_t* used) {
  // Merging costs no budget and also works across leaves, since `extents` and `used` live through
  // the whole traversal. A last extent of offset 10 and length 5 followed by the run [15, 18)
  // becomes length 8.
  if (*used > 0 && extents[*used - 1].pe_off + extents[*used - 1].pe_len == start) {
    extents[*used - 1].pe_len += end - start;
    return;
  }
  TQ_ASSERT(*budget > 0);
  extents[*used] = pextent{start, end - start};
  ++*used;
  --*budget;
}

// The previous volume's leaf that covers the offsets being compared,
// followed while they ascend.
struct prev_cursor {
  vol* prev;
  page* p = nullptr;
  uint32_t i = 0;
  ~prev_cursor() {
    if (p != nullptr) release(nullptr, p);
  }
  // The block the previous volume maps `off` to, or TW_INVALID_BLOCK with
  // *present false.
  uint64_t block_of(uint64_t off, bool* present) {
    // The first pass may find the leaf at hand used up; the second then looks up the one that
    // covers `off`. Because `i` only moves forward, calls must come with ascending offsets.
    for (int pass = 0; pass < 2; ++pass) {
      if (p == nullptr) {
        p = tw_getPage(nullptr, prev, tw_btreeGetBlock(prev, off, 0), false);
        check_node(p, 0, TW_BTREE_VOLUME);
        tw_btreeLeafFindIndex(as_leaf(p), off, &i, as_leaf(p)->bl_map.bl_index, TW_BTREE_VOLUME, true);
      }
      const btreeLeaf* l = as_leaf(p);
      const uint8_t* index = l->bl_map.bl_index;
      const uint32_t n = l->bl_map.bl_nkeys;
      while (i < n && map_key(l, index, i) < off) ++i;
      if (i < n) {
        // A key at or above off in this leaf: off lies inside its range.
        *present = map_key(l, index, i) == off;
        return *present ? l->bl_map.bl_records[map_slot(index, i)].be_block : TW_INVALID_BLOCK;
      }
      // Past this leaf: the next offsets belong to another one.
      release(nullptr, p);
      // Cleared so that the destructor does not release the page a second time and the next pass
      // fetches a leaf afresh.
      p = nullptr;
    }
    // The leaf that covers off has no key at or above it.
    *present = false;
    return TW_INVALID_BLOCK;
  }
};

// Reports the offsets of this leaf that `prev` maps to another block or does not map, or every
// record when there is no `prev`. Offsets mapped only in `prev` are not reported, as only this
// volume's records are walked. False means the budget ran out, with *off set to the end of the
// last run.
bool traverse_leaf(vol* v, vol* prev, const page* p, uint64_t* off, uint32_t* budget, uint64_t upper,
                   pextent* extents, uint32_t* used) {
  const btreeLeaf* l = as_leaf(p);
  const uint8_t* index = l->bl_map.bl_index;
  const uint32_t n = l->bl_map.bl_nkeys;
  uint32_t i;
  tw_btreeLeafFindIndex(l, *off, &i, index, TW_BTREE_VOLUME, true);
  prev_cursor pc{prev};
  bool open = false;
  uint64_t rs = 0, re = 0;
  for (; i < n; ++i) {
    const btentryDisk& r = l->bl_map.bl_records[map_slot(index, i)];
    const uint64_t o = r.be_off;
    TQ_ASSERT(o < upper && "a record above its leaf's range");
    if (prev != nullptr) {
      bool present;
      const uint64_t pb = pc.block_of(o, &present);
      if (present && pb == r.be_block) continue;
    }
    // A run grows only over adjacent offsets. Changed records 3, 4, 5 and 9 with a budget of 2
    // give [3, 6) and [9, 10), after which *off is 10 and the result is false.
    if (open && o == re) {
      ++re;
      continue;
    }
    if (open) {
      store_run(rs, re, budget, extents, used);
      // The record that closed the run is not lost: its offset lies above `re`, where a continued
      // traversal would start.
      if (*budget == 0) {
        *off = re;
        return false;
      }
    }
    open = true;
    rs = o;
    re = o + 1;
  }
  if (open) {
    store_run(rs, re, budget, extents, used);
    if (*budget == 0) {
      *off = re;
      return false;
    }
  }
  *off = upper;
  return true;
}

}  // namespace

bool tw_btreeTraverse(vol* v, vol* prev, page* p, uint8_t level, uint64_t* off, uint32_t* budget, uint64_t lower,
                      uint64_t upper, pextent* extents, uint32_t* used) {
  check_node(p, level, TW_BTREE_VOLUME);
  // Equal block numbers at the same level mean a shared subtree, which can be skipped without
  // visiting anything below it. This is what keeps the comparison of two mostly shared volumes
  // short.
  if (prev != nullptr && tw_btreeGetBlock(prev, *off, level) == p->p_block.load(std::memory_order_relaxed)) {
    // The whole subtree is the previous volume's too.
    release(nullptr, p);
    *off = upper;
    return true;
  }
  if (level == 0) {
    const bool done = traverse_leaf(v, prev, p, off, budget, upper, extents, used);
    release(nullptr, p);
    return done;
  }
  btree* node = const_cast<btree*>(as_inner(p));
  const uint32_t n = node->bt_nkeys;
  uint32_t pos;
  tw_btreeFindChild(node, *off, &pos);
  tw_btreePrefetchNodes(v, node->bt_records, node->bt_index, node->bt_right, n, pos);
  bool done = true;
  for (; pos <= n && *budget > 0; ++pos) {
    uint64_t clower, cupper;
    tw_btreeChildRange(node->bt_records, node->bt_index, pos, n, lower, upper, &clower, &cupper);
    if (*off < clower) *off = clower;
    page* c = tw_getPage(nullptr, v, inner_child(node, pos), false);
    done = tw_btreeTraverse(v, prev, c, level - 1, off, budget, clower, cupper, extents, used);
    // The child has already set *off to the place where it stopped, so it is passed up unchanged.
    if (!done) break;
  }
  release(nullptr, p);
  return done;
}

// True means the whole range from `off` was compared. False means `count` was used up, even if the
// last extent happened to be the last difference, or that `count` was 0.
bool tw_btreeCompare(vol* v, vol* prev, uint64_t off, uint32_t count, pextent* extents) {
  if (count == 0) return false;
  tw_vLock(v, false);
  const uint64_t root = v->vl_header.vh_root;
  const uint8_t level = v->vl_header.vh_rlevel;
  TQ_ASSERT(root != TW_INVALID_BLOCK && root != 0 && "a block map without a root");
  if (prev != nullptr) {
    tw_vLock(prev, false);
    // One root means one tree, so there is no difference to report and `extents` stays unwritten.
    // The lock of `prev` is taken inside that of `v`.
    const bool same = prev->vl_header.vh_root == root;
    TQ_ASSERT(!same || prev->vl_header.vh_rlevel == level);
    tw_vUnlock(prev);
    if (same) {
      tw_vUnlock(v);
      return true;
    }
  }
  page* p = tw_getPage(nullptr, v, root, false);
  tw_vUnlock(v);
  uint32_t budget = count, used = 0;
  return tw_btreeTraverse(v, prev, p, level, &off, &budget, 0, TW_BTREE_UPPER, extents, &used);
}

// ---- Version scan ----

namespace {

// The state shared by the recursion. `found` is both the caller's counter and the next free index
// of `out`, so a scan appends to what is already counted there.
struct version_scan {
  uint32_t count;
  uint64_t cversion;
  tw_version start;  // the oldest pair reported
  uint32_t* found;
  tw_offVersions* out;
  uint64_t off;
};

// Reported: a version, a clone version below the one asked, and a pair at
// or above the volume's start pair (clone version first).
inline bool reported(const version_scan& s, uint64_t cver, uint64_t ver) {
  if (ver == 0 || cver >= s.cversion) return false;
  // Pairs compare by clone version first. From a start of (2, 7), the pair (2, 6) is left out,
  // while (2, 7) and (3, 1) are reported.
  return cver > s.start.tw_cversion || (cver == s.start.tw_cversion && ver >= s.start.tw_version);
}

// Inner nodes hold no versions, so every child from `off` on has to be visited until `count`
// entries are found. Releases `p` when done.
void version_scan_node(vol* v, page* p, uint8_t level, version_scan& s) {
  check_node(p, level, TW_BTREE_VOLUME);
  if (level == 0) {
    const btreeLeaf* l = as_leaf(p);
    const uint8_t* index = l->bl_map.bl_index;
    const uint32_t n = l->bl_map.bl_nkeys;
    uint32_t i;
    tw_btreeLeafFindIndex(l, s.off, &i, index, TW_BTREE_VOLUME, true);
    for (; i < n && *s.found < s.count; ++i) {
      const uint8_t slot = map_slot(index, i);
      const uint64_t ver = l->bl_map.bl_versions[slot], cver = l->bl_map.bl_cversions[slot];
      if (!reported(s, cver, ver)) continue;
      tw_offVersions& e = s.out[*s.found];
      e.tw_offset = l->bl_map.bl_records[slot].be_off;
      e.tw_vers.tw_cversion = cver;
      e.tw_vers.tw_version = ver;
      ++*s.found;
    }
  } else {
    btree* node = const_cast<btree*>(as_inner(p));
    const uint32_t n = node->bt_nkeys;
    bool prefetched = false;
    for (uint32_t pos = 0; pos <= n && *s.found < s.count; ++pos) {
      // The child at `pos` ends below its key, so a key at or below `off` rules it out. With keys
      // 10 and 20 and offset 10, the walk starts at child 1.
      if (pos < n && inner_key(node, pos) <= s.off) continue;
      if (!prefetched) {
        tw_btreePrefetchNodes(v, node->bt_records, node->bt_index, node->bt_right, n, pos);
        prefetched = true;
      }
      version_scan_node(v, tw_getPage(nullptr, v, inner_child(node, pos), false), level - 1, s);
    }
  }
  release(nullptr, p);
}

}  // namespace

void tw_btreeVersionScan(vol* v, page* p, uint8_t level, uint32_t count, uint64_t cversion, uint32_t* found,
                         tw_offVersions* out, uint64_t off, const tw_version* start) {
  // The volume lock is never taken under a page lock.
  version_scan s{count, cversion, {}, found, out, off};
  s.start = start != nullptr ? *start : tw_version{v->vl_header.vh_cversionStart, v->vl_header.vh_versionStart};
  // Nothing can be added, but the page was handed over by the caller and still has to be released.
  if (*found >= count) {
    release(nullptr, p);
    return;
  }
  version_scan_node(v, p, level, s);
}

void tw_volumeGetOffsetsWithVersion(vol* v, uint32_t count, uint64_t cversion, uint32_t* total,
                                    tw_offVersions* out, uint64_t off, uint64_t lower, uint64_t upper) {
  *total = 0;
  if (count == 0) return;
  version_scan s{count, cversion, {}, total, out, off};
  tw_vLock(v, false);
  const uint64_t root = v->vl_header.vh_root;
  const uint8_t level = v->vl_header.vh_rlevel;
  // Read under the same lock as the root, so that the start pair and the tree belong together.
  s.start = {v->vl_header.vh_cversionStart, v->vl_header.vh_versionStart};
  TQ_ASSERT(root != TW_INVALID_BLOCK && root != 0 && "a block map without a root");
  page* p = tw_getPage(nullptr, v, root, false);
  tw_vUnlock(v);
  version_scan_node(v, p, level, s);
  (void)lower;
  (void)upper;
}

// ---- Checksum ----

namespace {

// Gathers blocks that follow each other on the device into one read. `buf` must hold
// TW_CHECKSUM_READ_SIZE blocks; it may be null as long as add() is not called, because flush()
// then returns at once.
struct checksum_run {
  vol* v;
  EVP_MD_CTX* md5;
  uint8_t* buf;
  uint64_t first = 0;
  uint32_t n = 0;

  void flush() {
    if (n == 0) return;
    pool* pl = v->vl_pool;
    tw_readBlock(pl->pl_fd, v, first, size_t(n) * TW_BLOCK_SIZE, buf, pl->pl_allocationEndBlock);
    TQ_ASSERT(EVP_DigestUpdate(md5, buf, size_t(n) * TW_BLOCK_SIZE) == 1);
    n = 0;
  }
  void add(uint64_t block) {
    // Flushing comes first, as it sets n to 0 and lets the new block start a run. Blocks 100, 101,
    // 102 and 200 lead to one read of three blocks and one of a single block, and the data is
    // hashed in the order it was added.
    if (n != 0 && (block != first + n || n == TW_CHECKSUM_READ_SIZE)) flush();
    if (n == 0) first = block;
    ++n;
  }
};

}  // namespace

// Hashes block contents, or just the stored checksums when `data` is false, in offset order. The
// offsets themselves do not enter the digest. Takes over and releases `p`.
void tw_btreeChecksum(vol* v, page* p, uint8_t level, bool data, EVP_MD_CTX* md5, uint8_t* buf) {
  check_node(p, level, TW_BTREE_VOLUME);
  if (level == 0) {
    const uint32_t zero = v->vl_gvol->gv_zeroBlockChecksum;
    const btreeLeaf* l = as_leaf(p);
    const uint8_t* index = l->bl_map.bl_index;
    const uint32_t n = l->bl_map.bl_nkeys;
    checksum_run run{v, md5, buf};
    for (uint32_t i = 0; i < n; ++i) {
      const btentryDisk& r = l->bl_map.bl_records[map_slot(index, i)];
      const uint64_t block = r.be_block;
      const uint32_t crc = r.be_crc;
      // An unmapped offset and a block with the checksum of zeros both add nothing, so a hole and
      // written zeros give the same digest.
      if (block == TW_INVALID_BLOCK || crc == zero) continue;
      if (data) {
        run.add(block);
      } else {
        // As stored: little-endian.
        const uint8_t bytes[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
        TQ_ASSERT(EVP_DigestUpdate(md5, bytes, sizeof bytes) == 1);
      }
    }
    run.flush();  // runs never span leaves
  } else {
    btree* node = const_cast<btree*>(as_inner(p));
    const uint32_t n = node->bt_nkeys;
    tw_btreePrefetchNodes(v, node->bt_records, node->bt_index, node->bt_right, n, 0);
    // Children are walked strictly in key order, because the digest depends on the order of its
    // input.
    for (uint32_t pos = 0; pos <= n; ++pos)
      tw_btreeChecksum(v, tw_getPage(nullptr, v, inner_child(node, pos), false), level - 1, data, md5, buf);
  }
  release(nullptr, p);
}

void tw_volBtreeChecksum(vol* v, bool data, EVP_MD_CTX* md5) {
  void* buf = nullptr;
  const size_t size = size_t(TW_CHECKSUM_READ_SIZE) * TW_BLOCK_SIZE;
  // The buffer is needed for reading data only; otherwise it stays null. It is allocated before
  // the root page is locked.
  if (data) tw_mallocBlockAlignedSize(v, &buf, size, TW_MEMTYPE_CHECKSUM);
  uint8_t level;
  page* p = root_page(v, &level);
  tw_btreeChecksum(v, p, level, data, md5, static_cast<uint8_t*>(buf));
  if (buf != nullptr) tw_unmapFree(v->vl_gvol, v, buf, size, TW_MEMTYPE_CHECKSUM);
  tw_wakeupPageCleaner(v->vl_gvol);
}

// ---- Prefetch ----

void tw_btreePrefetchNodes(vol* v, const btreeInnerRecord* records, const uint8_t* index, uint64_t right,
                           uint32_t nkeys, uint32_t first) {
  pool* pl = v->vl_pool;
  if (!pl->pl_mdirectIO) return;  // buffered reads: the kernel reads ahead
  bool issued = false;
  // Position nkeys stands for the rightmost child, so `first` equal to nkeys still covers one
  // block.
  for (uint32_t pos = first; pos <= nkeys; ++pos) {
    const uint64_t block = pos == nkeys ? right : records[inner_slot(index, pos)].bt_block;
    if (tw_prefetchPage(v, block, pl->pl_mfd)) issued = true;
  }
  // Called once after the loop, not per child, and left out when no call reported a prefetch.
  if (issued) tw_prefetchWait(v);
}
