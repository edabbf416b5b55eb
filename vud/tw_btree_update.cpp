// Updates of the per-volume trees: inserting block-map entries and
// snapshot-map ranges, splitting leaves and inner nodes, growing the root,
// removing block-map entries, copying nodes that a snapshot shares before the
// volume changes them, and allocating and formatting node blocks.
//
// Every change is made on a page held exclusively inside the caller's
// transaction and recorded byte range by byte range (tw_pageAddChange), so
// that the commit journals exactly the bytes that changed: a record of a
// leaf is 20 bytes (12 when only its block and CRC change), a version 8, a
// snapshot range 16 (8 for its count and state word), a count byte 1, and
// an insert or removal at sorted position p the index bytes from p to the
// old count. Records never move inside a node; only index bytes do.
//
// Two modes. An optimistic pass holds the volume lock shared only until the
// root page is taken, read-locks inner nodes with lock coupling and takes
// only the leaf exclusively; it changes nothing unless the whole request
// fits in that one leaf without a split or a copy, and otherwise reports
// bi_split with nothing changed, so that the insert starts again in
// exclusive mode. An exclusive pass holds the volume lock exclusively and
// every node on its path exclusively, and goes on after a split in the
// same pass: a new pass from the root follows only a root split, whose
// path is then held by the transaction, so that a reader coupled below a
// released node never waits on a page that the next pass needs.
#include "vud/tw_btree_update.h"

#include <string.h>

#include <algorithm>

#include "vud/tw_alloc.h"
#include "vud/tw_vol.h"

tw_snapSeam tw_snap;

namespace {

constexpr uint32_t kInnerCap = TW_BTREE_INNER_RECORDS;
constexpr uint32_t kInnerHalf = kInnerCap / 2;  // 119 records on each side of a split
constexpr uint32_t kMapCap = TW_BTREE_VOLUME_RECORDS;
constexpr uint32_t kSnapCap = TW_BTREE_SNAPSHOT_RECORDS;
constexpr uint32_t kBtIndexOff = TW_BT_INDEX_OFF;
constexpr uint32_t kBlIndexOff = TW_BL_INDEX_OFF;
// Block and CRC of a block-map record (the key stays).
constexpr uint32_t kMapBlockOff = TW_BL_RECORDS_OFF + offsetof(btentryDisk, be_block);

btree* inner_of(page* p) { return reinterpret_cast<btree*>(p->p_data); }
btreeLeaf* leaf_of(page* p) { return reinterpret_cast<btreeLeaf*>(p->p_data); }
uint32_t magic_of(const page* p) {
  uint32_t m;
  memcpy(&m, p->p_data, sizeof m);
  return m;
}

// Changes are accounted on the transaction's volume, which frees them when
// it journals them.
void changed(tranp* t, page* p, uint32_t off, uint32_t len) { tw_pageAddChange(t->t_vol, p, off, len); }

// Gives a page back: into the transaction when it changed, else unlocked.
void release(tranp* t, page* p) { tw_releaseDirtyPage(t, p, true); }

uint64_t map_key(const btreeLeaf* l, uint32_t slot) { return l->bl_map.bl_records[slot].be_off; }
uint64_t snap_key(const btreeLeaf* l, uint32_t slot) { return l->bl_snap.sl_records[slot].se_off; }

// A new node in `block`: formatted with its journal record, in the
// transaction, and held by the caller (locked, one reference of its own).
page* new_node(tranp* t, vol* v, uint64_t block, bool leaf, btreeType type) {
  page* p = tw_getPageNewData(t, v, block);
  if (leaf)
    tw_btreeLeafInit(t, v, p, type);
  else
    tw_btreeInit(t, v, p);
  tw_tranAddPage(t, p);
  p->p_refCount.fetch_add(1);
  p->p_lastSnap = 0;  // the page may have served an earlier node of this block
  return p;
}


// Puts slot index[n] at sorted position `pos` (the index bytes from pos on
// move up one) and returns it; records the index bytes pos..n.
uint8_t index_insert(tranp* t, page* p, uint8_t* index, uint32_t index_off, uint32_t pos, uint32_t n) {
  TQ_ASSERT(pos <= n);
  const uint8_t slot = index[n];
  memmove(index + pos + 1, index + pos, n - pos);
  index[pos] = slot;
  changed(t, p, index_off + pos, n - pos + 1);
  return slot;
}

// Moves the slot at sorted position `pos` to index[n-1] (the bytes after it
// move down one); records the index bytes pos..n-1.
void index_remove(tranp* t, page* p, uint8_t* index, uint32_t index_off, uint32_t pos, uint32_t n) {
  TQ_ASSERT(pos < n);
  const uint8_t slot = index[pos];
  memmove(index + pos, index + pos + 1, n - 1 - pos);
  index[n - 1] = slot;
  changed(t, p, index_off + pos, n - pos);
}

// Stores an entry's version pair in a block-map slot: with a version the
// clone version (when it differs) and the version, without one a stored
// version is cleared.
void write_versions(tranp* t, page* p, btreeData& d, uint32_t slot, const btentry& e) {
  if (e.be_version != 0) {
    if (d.bl_cversions[slot] != e.be_cversion) {
      d.bl_cversions[slot] = e.be_cversion;
      changed(t, p, TW_BL_CVERSIONS_OFF + 8 * slot, 8);
    }
    if (d.bl_versions[slot] != e.be_version) {
      d.bl_versions[slot] = e.be_version;
      changed(t, p, TW_BL_VERSIONS_OFF + 8 * slot, 8);
    }
  } else if (d.bl_versions[slot] != 0) {
    d.bl_versions[slot] = 0;
    changed(t, p, TW_BL_VERSIONS_OFF + 8 * slot, 8);
  }
}

// The state word of a snapshot range changed (its count, its state or both).
void snap_word_changed(tranp* t, page* p, uint32_t slot) {
  changed(t, p, TW_SL_RECORDS_OFF + 16 * slot + offsetof(snapentry, se_word), 8);
}

// Whether an optimistic pass may change this block-map leaf: every entry
// of the request lies below the leaf's upper bound and the new keys among
// them fit without a split.
bool map_leaf_fits(btreeLeaf* l, const btentry& e, uint64_t off, uint32_t count, uint64_t upper) {
  if (count > upper - off) return false;
  if (e.be_block == TW_INVALID_BLOCK) return true;  // resets add no record
  uint32_t add = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t idx;
    if (!tw_btreeLeafFindIndex(l, off + i, &idx, l->bl_map.bl_index, TW_BTREE_VOLUME, false)) ++add;
  }
  return l->bl_map.bl_nkeys + add <= kMapCap;
}

// The same for a snapshot range: it may add a record for each gap between
// the ranges it overlaps and one for the tail of a range it cuts in two.
bool snap_leaf_fits(btreeLeaf* l, const snapentry& se) {
  const snapBtreeData& d = l->bl_snap;
  const uint64_t end = tw_seEnd(se);
  uint32_t overlapped = 0;
  for (uint32_t i = 0; i < d.sl_nkeys; ++i) {
    const snapentry& r = d.sl_records[d.sl_index[i]];
    if (r.se_off < end && tw_seEnd(r) > se.se_off) ++overlapped;
  }
  return d.sl_nkeys + overlapped + 2 <= kSnapCap;
}

// Absorbs a child's split into inner node `p` (the child at sorted position
// `pos`); a split of `p` itself goes into `res`.
void absorb_split(tw_btreeInsertRes* res, tranp* t, vol* v, page* p, uint32_t pos, const tw_btreeInsertRes& cr,
                  uint64_t lower, uint64_t upper, btreeType type) {
  btree* nd = inner_of(p);
  const uint32_t n = nd->bt_nkeys;
  tw_btreeInsertRes own{};
  if (cr.bi_right && pos == n) {
    if (n < kInnerCap) {
      // {new key, old right child}, and the new node becomes the right child.
      const uint8_t slot = index_insert(t, p, nd->bt_index, kBtIndexOff, n, n);
      nd->bt_records[slot] = btreeInnerRecord{cr.bi_newKey, nd->bt_right};
      changed(t, p, TW_BT_RECORDS_OFF + 16 * slot, 16);
      nd->bt_nkeys = uint8_t(n + 1);
      changed(t, p, TW_BT_NKEYS_OFF, 1);
      nd->bt_right = cr.bi_newBlock;
      changed(t, p, TW_BT_RIGHT_OFF, 8);
    } else {
      // No room: a new inner node that only leads to the new child; the
      // parent adds it to the right of this one.
      const uint64_t nb = tw_btreeBlockAlloc(t, v, type == TW_BTREE_VOLUME);
      page* np = new_node(t, v, nb, false, type);
      inner_of(np)->bt_right = cr.bi_newBlock;
      changed(t, np, TW_BT_RIGHT_OFF, 8);
      release(t, np);
      own = tw_btreeInsertRes{cr.bi_newKey, nb, 0, 0, 1};
    }
  } else if (cr.bi_right) {
    // The child under key K keeps the keys below the new key; the new node
    // takes [new key, K).
    const uint8_t slot = nd->bt_index[pos];
    const uint64_t k = nd->bt_records[slot].bt_key;
    TQ_ASSERT(cr.bi_newKey < k && "a right split beyond its child's bound");
    nd->bt_records[slot].bt_key = cr.bi_newKey;
    changed(t, p, TW_BT_RECORDS_OFF + 16 * slot, 16);
    tw_btreeInsertInnerRecord(&own, t, v, p, pos + 1, k, cr.bi_newBlock, lower, upper, type);
  } else {
    tw_btreeInsertInnerRecord(&own, t, v, p, pos, cr.bi_newKey, cr.bi_newBlock, lower, upper, type);
  }
  res->bi_newKey = own.bi_newKey;
  res->bi_newBlock = own.bi_newBlock;
  res->bi_right = own.bi_right;
}

// A new root over the old one after the root split.
void grow_root(tranp* t, vol* v, uint64_t* root, uint8_t* level, const tw_btreeInsertRes& r, btreeType type) {
  const uint64_t nb = tw_btreeBlockAlloc(t, v, type == TW_BTREE_VOLUME);
  page* np = new_node(t, v, nb, false, type);
  btree* nd = inner_of(np);
  const uint8_t slot = nd->bt_index[0];
  nd->bt_records[slot] = btreeInnerRecord{r.bi_newKey, r.bi_right ? *root : r.bi_newBlock};
  nd->bt_right = r.bi_right ? r.bi_newBlock : *root;
  nd->bt_nkeys = 1;
  changed(t, np, TW_BT_NKEYS_OFF, 1);
  changed(t, np, TW_BT_RIGHT_OFF, 8);
  changed(t, np, TW_BT_RECORDS_OFF + 16 * slot, 16);
  release(t, np);
  TQ_ASSERT(*level + 1 < TW_BTREE_MAX_LEVEL && "a tree grown past the deepest height");
  *root = nb;
  *level = uint8_t(*level + 1);
  if (v->vl_block != 0) tw_updateVolumeHeader(t, v);
}

}  // namespace

// ---- Node allocation and formatting ----

uint64_t tw_btreeBlockAlloc(tranp* t, vol* v, bool shared) {
  const uint64_t block = tw_blockAllocMeta(t, v);
  if (v->vl_block != 0 && !v->vl_header.vh_readonly && block > v->vl_header.vh_lmblock)
    tw_updateVolumeLargestBlock(t, v, block);
  // Block-map nodes are blocks of the volume like its data; snapshot-map
  // nodes are registered nowhere.
  if (shared && tw_hooks.updateSnapshotBtree != nullptr) tw_hooks.updateSnapshotBtree(t, v, block, 1);
  return block;
}

uint64_t tw_btreeRootInit(tranp* t, vol* v, btreeType type) {
  TQ_ASSERT(type < TW_BTREE_MAX);
  const uint64_t block = tw_btreeBlockAlloc(t, v, type == TW_BTREE_VOLUME);
  release(t, new_node(t, v, block, true, type));
  return block;
}

void tw_btreeLeafJournalNKeys(vol* v, page* p, btreeType type) {
  tw_pageAddChange(v, p, type == TW_BTREE_VOLUME ? TW_BL_NKEYS_OFF : TW_SL_NKEYS_OFF, 1);
}

void tw_btreeLeafCopyData(vol* v, page* np, btreeLeaf* leaf, btreeLeaf* nleaf, uint32_t n, const uint8_t* index,
                          uint32_t rsize, btreeType type) {
  if (type == TW_BTREE_VOLUME) {
    TQ_ASSERT(rsize == sizeof(btentryDisk));
    const btreeData& d = leaf->bl_map;
    btreeData& nd = nleaf->bl_map;
    bool versions = false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t s = index[i];
      nd.bl_records[i] = d.bl_records[s];
      if (d.bl_versions[s] != 0) {
        nd.bl_versions[i] = d.bl_versions[s];
        nd.bl_cversions[i] = d.bl_cversions[s];
        versions = true;
      }
    }
    if (versions) {
      tw_pageAddChange(v, np, TW_BL_VERSIONS_OFF, 8 * n);
      tw_pageAddChange(v, np, TW_BL_CVERSIONS_OFF, 8 * n);
    }
  } else {
    TQ_ASSERT(rsize == sizeof(snapentry));
    for (uint32_t i = 0; i < n; ++i) nleaf->bl_snap.sl_records[i] = leaf->bl_snap.sl_records[index[i]];
  }
}

// ---- Splits ----

page* tw_btreeLeafSplit(tranp* t, vol* v, page* p, uint64_t off, btreeLeaf* leaf, uint8_t* index, uint32_t nkeys,
                        uint32_t rsize, uint64_t rcount, tw_btreeInsertRes* res, btreeType type) {
  TQ_ASSERT(nkeys == btreeMaxRecords[type] && "a leaf split before it is full");
  const uint64_t nb = tw_btreeBlockAlloc(t, v, type == TW_BTREE_VOLUME);
  page* np = new_node(t, v, nb, true, type);
  btreeLeaf* nleaf = leaf_of(np);
  auto key = [&](uint32_t pos) {
    return type == TW_BTREE_VOLUME ? map_key(leaf, index[pos]) : snap_key(leaf, index[pos]);
  };
  const bool right = type == TW_BTREE_VOLUME ? off > key(nkeys - 1)
                                             : off >= tw_seEnd(leaf->bl_snap.sl_records[index[nkeys - 1]]);
  if (right) {
    // An append: the new leaf starts empty at the new key.
    res->bi_newKey = off;
    res->bi_newBlock = nb;
    res->bi_right = 1;
    return np;
  }
  uint32_t mid = nkeys / 2;
  if (type == TW_BTREE_SNAPSHOT) {
    // Never inside the range being inserted.
    const uint64_t end = off + rcount;
    while (off < key(mid) && key(mid) < end) ++mid;
    TQ_ASSERT(mid < nkeys && "no split point outside the inserted range");
  }
  TQ_ASSERT(mid != 0);
  tw_btreeLeafCopyData(t->t_vol, np, leaf, nleaf, mid, index, rsize, type);
  changed(t, np, type == TW_BTREE_VOLUME ? TW_BL_RECORDS_OFF : TW_SL_RECORDS_OFF, mid * rsize);
  tw_leafNKeys(nleaf, type) = uint8_t(mid);
  tw_btreeLeafJournalNKeys(t->t_vol, np, type);
  // The kept slots first, then the ones given away, then the free ones.
  uint8_t rotated[kSnapCap];
  memcpy(rotated, index + mid, nkeys - mid);
  memcpy(rotated + (nkeys - mid), index, mid);
  memcpy(index, rotated, nkeys);
  changed(t, p, kBlIndexOff, nkeys);
  tw_leafNKeys(leaf, type) = uint8_t(nkeys - mid);
  tw_btreeLeafJournalNKeys(t->t_vol, p, type);
  res->bi_newKey = key(0);
  res->bi_newBlock = nb;
  res->bi_right = 0;
  return np;
}

void tw_btreeInsertInnerRecord(tw_btreeInsertRes* res, tranp* t, vol* v, page* p, uint32_t pos, uint64_t key,
                               uint64_t block, uint64_t lower, uint64_t upper, btreeType type) {
  (void)lower;
  (void)upper;
  btree* nd = inner_of(p);
  page* target = p;
  page* np = nullptr;
  if (nd->bt_nkeys == kInnerCap) {
    // The lower 119 records go to a new node whose right child is the child
    // of the 120th; that record's key moves up; the upper 119 stay.
    const uint64_t nb = tw_btreeBlockAlloc(t, v, type == TW_BTREE_VOLUME);
    np = new_node(t, v, nb, false, type);
    btree* nn = inner_of(np);
    for (uint32_t i = 0; i < kInnerHalf; ++i) nn->bt_records[i] = nd->bt_records[nd->bt_index[i]];
    changed(t, np, TW_BT_RECORDS_OFF, 16 * kInnerHalf);
    const btreeInnerRecord up = nd->bt_records[nd->bt_index[kInnerHalf]];
    nn->bt_right = up.bt_block;
    changed(t, np, TW_BT_RIGHT_OFF, 8);
    nn->bt_nkeys = uint8_t(kInnerHalf);
    changed(t, np, TW_BT_NKEYS_OFF, 1);
    uint8_t rotated[kInnerCap];
    memcpy(rotated, nd->bt_index + kInnerHalf + 1, kInnerCap - kInnerHalf - 1);
    memcpy(rotated + (kInnerCap - kInnerHalf - 1), nd->bt_index, kInnerHalf + 1);
    memcpy(nd->bt_index, rotated, kInnerCap);
    changed(t, p, kBtIndexOff, kInnerCap);
    nd->bt_nkeys = uint8_t(kInnerCap - kInnerHalf - 1);
    changed(t, p, TW_BT_NKEYS_OFF, 1);
    res->bi_newKey = up.bt_key;
    res->bi_newBlock = nb;
    res->bi_right = 0;
    TQ_ASSERT(key != up.bt_key && "a separator inserted twice");
    if (key < up.bt_key) target = np;
  }
  btree* tn = inner_of(target);
  uint32_t at;
  tw_btreeFindChild(tn, key, &at);
  if (np == nullptr) TQ_ASSERT(at == pos && "a separator out of its sorted place");
  const uint32_t n = tn->bt_nkeys;
  const uint8_t slot = index_insert(t, target, tn->bt_index, kBtIndexOff, at, n);
  tn->bt_records[slot] = btreeInnerRecord{key, block};
  changed(t, target, TW_BT_RECORDS_OFF + 16 * slot, 16);
  tn->bt_nkeys = uint8_t(n + 1);
  changed(t, target, TW_BT_NKEYS_OFF, 1);
  if (np != nullptr) release(t, np);
}

// ---- Leaf inserts ----

namespace {

// One block-map entry into a leaf; returns the page it went into (`p`, or
// after a split possibly the new leaf, which the caller then releases too).
page* map_leaf_insert(tw_btreeInsertRes* res, tranp* t, vol* v, uint64_t off, const btentry& e, page* p,
                      bool split_ok) {
  btreeLeaf* l = leaf_of(p);
  btreeData& d = l->bl_map;
  uint32_t idx;
  const bool found = tw_btreeLeafFindIndex(l, off, &idx, d.bl_index, TW_BTREE_VOLUME, true);
  if (e.be_block == TW_INVALID_BLOCK) {
    // A version reset: a removal marker at or below the version goes, a
    // block keeps its place without a version.
    if (!found) return p;
    const uint8_t slot = d.bl_index[idx];
    if (e.be_version < d.bl_versions[slot]) return p;
    if (d.bl_records[slot].be_block == TW_INVALID_BLOCK) {
      tw_btreeRemoveRecord(t, p, l, d.bl_index, idx, d.bl_nkeys, TW_BTREE_VOLUME);
    } else if (d.bl_versions[slot] != 0) {
      d.bl_versions[slot] = 0;
      changed(t, p, TW_BL_VERSIONS_OFF + 8 * slot, 8);
    }
    return p;
  }
  if (found) {
    const uint8_t slot = d.bl_index[idx];
    btentryDisk& r = d.bl_records[slot];
    if (r.be_block != TW_INVALID_BLOCK) {
      TQ_ASSERT(r.be_block != e.be_block && "a block-map record rewritten with its own block");
      // The old block is freed (or trashed) when the transaction commits.
      auto* rp = tw_new<tw_replaced>(t->t_vol, TW_MEMTYPE_BTENTRY);
      rp->rp_entry = btentry{off, r.be_block, r.be_crc, d.bl_versions[slot], d.bl_cversions[slot]};
      rp->rp_next = t->t_btentry;
      t->t_btentry = rp;
    } else {
      TQ_ASSERT(d.bl_versions[slot] != 0 && "a removal marker without a version");
    }
    write_versions(t, p, d, slot, e);
    r.be_block = e.be_block;
    r.be_crc = e.be_crc;
    changed(t, p, kMapBlockOff + sizeof(btentryDisk) * slot, 12);
    return p;
  }
  page* target = p;
  page* np = nullptr;
  if (d.bl_nkeys == kMapCap) {
    if (!split_ok) {
      res->bi_split = 1;
      return p;
    }
    np = tw_btreeLeafSplit(t, v, p, off, l, d.bl_index, d.bl_nkeys, sizeof(btentryDisk), 1, res, TW_BTREE_VOLUME);
    if (res->bi_right || off < res->bi_newKey) target = np;
  }
  btreeLeaf* tl = leaf_of(target);
  btreeData& td = tl->bl_map;
  TQ_ASSERT(!tw_btreeLeafFindIndex(tl, off, &idx, td.bl_index, TW_BTREE_VOLUME, true));
  const uint32_t n = td.bl_nkeys;
  const uint8_t slot = index_insert(t, target, td.bl_index, kBlIndexOff, idx, n);
  td.bl_records[slot] = btentryDisk{off, e.be_block, e.be_crc};
  changed(t, target, TW_BL_RECORDS_OFF + sizeof(btentryDisk) * slot, sizeof(btentryDisk));
  write_versions(t, target, td, slot, e);
  td.bl_nkeys = uint8_t(n + 1);
  tw_btreeLeafJournalNKeys(t->t_vol, target, TW_BTREE_VOLUME);
  if (np != nullptr && np != target) release(t, np);
  return target;
}

// Adds [start, start + len) with `st` at sorted position `idx` of a leaf
// with room (no stored range overlaps it): merged into a touching neighbour
// of the same state when there is one, else a new record.
void snap_add_at(tranp* t, page* p, btreeLeaf* l, uint32_t idx, uint64_t start, uint64_t len, snapState st) {
  snapBtreeData& d = l->bl_snap;
  const uint32_t n = d.sl_nkeys;
  if (idx > 0) {
    const uint8_t ps = d.sl_index[idx - 1];
    snapentry& prev = d.sl_records[ps];
    if (tw_seState(prev) == st && tw_seEnd(prev) == start) {
      tw_seSetCount(prev, tw_seCount(prev) + len);
      if (idx < n) {
        const snapentry& next = d.sl_records[d.sl_index[idx]];
        if (tw_seState(next) == st && next.se_off == tw_seEnd(prev)) {
          tw_seSetCount(prev, tw_seCount(prev) + tw_seCount(next));
          tw_btreeRemoveRecord(t, p, l, d.sl_index, idx, n, TW_BTREE_SNAPSHOT);
        }
      }
      snap_word_changed(t, p, ps);
      return;
    }
  }
  if (idx < n) {
    const uint8_t ns = d.sl_index[idx];
    snapentry& next = d.sl_records[ns];
    if (tw_seState(next) == st && next.se_off == start + len) {
      next.se_off = start;
      tw_seSetCount(next, tw_seCount(next) + len);
      changed(t, p, TW_SL_RECORDS_OFF + 16 * ns, 16);
      return;
    }
  }
  TQ_ASSERT(n < kSnapCap);
  const uint8_t slot = index_insert(t, p, d.sl_index, kBlIndexOff, idx, n);
  d.sl_records[slot].se_off = start;
  tw_seSet(d.sl_records[slot], st, len);
  changed(t, p, TW_SL_RECORDS_OFF + 16 * slot, 16);
  d.sl_nkeys = uint8_t(n + 1);
  tw_btreeLeafJournalNKeys(t->t_vol, p, TW_BTREE_SNAPSHOT);
}

// One snapshot range into a leaf (the range lies inside [lower, upper));
// returns the page the insert ended in (`p`, or after a split possibly the
// new leaf, which the caller then releases too). A split goes into `res`.
page* snap_leaf_insert(tw_btreeInsertRes* res, tranp* t, vol* v, snapentry range, page* p, uint64_t lower,
                       uint64_t upper, bool split_ok, bool reinsert) {
  const snapState st = tw_seState(range);
  uint64_t start = range.se_off, count = tw_seCount(range);
  TQ_ASSERT(count != 0 && start >= lower && count <= upper - start && "a snapshot range outside its leaf");
  page* cur = p;
  page* extra = nullptr;  // the leaf a split made
  snapentry tail{};
  bool have_tail = false;
  while (count > 0) {
    btreeLeaf* l = leaf_of(cur);
    snapBtreeData& d = l->bl_snap;
    uint32_t idx;
    if (tw_btreeLeafFindIndex(l, start, &idx, d.sl_index, TW_BTREE_SNAPSHOT, true)) {
      const uint8_t slot = d.sl_index[idx];
      snapentry& r = d.sl_records[slot];
      uint64_t rend = tw_seEnd(r);
      const uint64_t nend = start + count;
      if (tw_seState(r) == st) {
        // Already there; only blocks that nothing shares are ever re-added.
        TQ_ASSERT(st == TW_BLOCK_NOT_SHARED && "a shared snapshot range added twice");
        if (nend <= rend) break;
        count = nend - rend;
        start = rend;
        continue;
      }
      if (nend < rend) {
        // The new range ends inside: the rest keeps the old state, added
        // once the insert is done.
        TQ_ASSERT(!have_tail && "two ranges set aside in one insert");
        tail.se_off = nend;
        tw_seSet(tail, tw_seState(r), rend - nend);
        have_tail = true;
        tw_seSetCount(r, nend - r.se_off);
        rend = nend;
      }
      if (r.se_off == start) {
        tw_seSetState(r, st);
        snap_word_changed(t, cur, slot);
        count = nend - rend;
        start = rend;
        continue;
      }
      tw_seSetCount(r, start - r.se_off);
      snap_word_changed(t, cur, slot);
      ++idx;
    }
    // A gap: up to the next stored range.
    uint64_t len = count;
    if (idx < d.sl_nkeys) {
      const snapentry& next = d.sl_records[d.sl_index[idx]];
      if (next.se_off < start + count) len = next.se_off - start;
    }
    const bool merges =
        (idx > 0 && tw_seState(d.sl_records[d.sl_index[idx - 1]]) == st &&
         tw_seEnd(d.sl_records[d.sl_index[idx - 1]]) == start) ||
        (idx < d.sl_nkeys && tw_seState(d.sl_records[d.sl_index[idx]]) == st &&
         d.sl_records[d.sl_index[idx]].se_off == start + len);
    if (!merges && d.sl_nkeys == kSnapCap) {
      TQ_ASSERT(split_ok && "a snapshot leaf full without split_ok");
      TQ_ASSERT(extra == nullptr && res->bi_newKey == 0 && "a snapshot insert split its leaf twice");
      extra = tw_btreeLeafSplit(t, v, cur, start, l, d.sl_index, d.sl_nkeys, sizeof(snapentry), count, res,
                                TW_BTREE_SNAPSHOT);
      if (res->bi_right || start < res->bi_newKey) {
        cur = extra;
        if (res->bi_right) lower = res->bi_newKey; else upper = res->bi_newKey;
      } else {
        lower = res->bi_newKey;
      }
      TQ_ASSERT(start >= lower && start + count <= upper && "a split inside the inserted range");
      continue;
    }
    snap_add_at(t, cur, l, idx, start, len, st);
    start += len;
    count -= len;
  }
  if (extra != nullptr && extra != cur) {
    release(t, extra);
    extra = nullptr;
  }
  if (have_tail) {
    TQ_ASSERT(!reinsert);
    tw_btreeLeafReInsert(t, v, &tail, cur, lower, upper, res);
  }
  return cur;
}

}  // namespace

void tw_btreeLeafReInsert(tranp* t, vol* v, snapentry* se, page* p, uint64_t lower, uint64_t upper,
                          tw_btreeInsertRes* res) {
  tw_btreeInsertRes r{};
  page* end = snap_leaf_insert(&r, t, v, *se, p, lower, upper, true, true);
  if (end != p) release(t, end);
  if (r.bi_newKey != 0) {
    TQ_ASSERT(res->bi_newKey == 0 && "an insert and its re-insert both split the leaf");
    res->bi_newKey = r.bi_newKey;
    res->bi_newBlock = r.bi_newBlock;
    res->bi_right = r.bi_right;
  }
}

page* tw_btreeLeafInsert(tw_btreeInsertRes* res, tranp* t, vol* v, uint64_t off, const btentry* be, snapentry* se,
                         page* p, uint64_t lower, uint64_t upper, btreeType type, bool split_ok) {
  TQ_ASSERT(magic_of(p) == tw_btreeLeafMagic(type) && "a leaf of another kind");
  if (type == TW_BTREE_SNAPSHOT) {
    TQ_ASSERT(se != nullptr && se->se_off == off);
    if (!split_ok && !snap_leaf_fits(leaf_of(p), *se)) {
      res->bi_split = 1;
      return p;
    }
    return snap_leaf_insert(res, t, v, *se, p, lower, upper, split_ok, false);
  }
  TQ_ASSERT(be != nullptr && off >= lower && off < upper && "a block-map key outside its leaf");
  return map_leaf_insert(res, t, v, off, *be, p, split_ok);
}

// ---- One level of an insert ----

namespace {

// Moves a block-map request past the entries a pass stored: `left` becomes
// `remaining`, the offset, and with CRCs the block and the CRC array,
// advance by the difference.
void advance(uint64_t* off, btentry* cur, const uint32_t** crcs, uint32_t* left, uint32_t remaining) {
  const uint32_t done = *left - remaining;
  *off += done;
  if (*crcs != nullptr) {
    cur->be_block += done;
    *crcs += done;
  }
  *left = remaining;
}

}  // namespace

void tw_btreeInsert(tw_btreeInsertRes* res, tranp* t, vol* v, const btentry* be, snapentry* se, const uint32_t* crcs,
                    uint64_t off, uint32_t count, page* p, uint8_t level, uint64_t lower, uint64_t upper,
                    bool split_ok) {
  const btreeType type = se != nullptr ? TW_BTREE_SNAPSHOT : TW_BTREE_VOLUME;
  res->bi_count = count;
  if (level == 0) {
    btreeLeaf* l = leaf_of(p);
    TQ_ASSERT(magic_of(p) == tw_btreeLeafMagic(type) && "a leaf of another kind");
    if (type == TW_BTREE_SNAPSHOT) {
      if (!split_ok && !snap_leaf_fits(l, *se)) {
        res->bi_split = 1;
      } else {
        page* end = snap_leaf_insert(res, t, v, *se, p, lower, upper, split_ok, false);
        if (end != p) release(t, end);
        tw_seSetCount(*se, 0);
        res->bi_count = 0;
      }
      release(t, p);
      return;
    }
    if (!split_ok && !map_leaf_fits(l, *be, off, count, upper)) {
      res->bi_split = 1;
      release(t, p);
      return;
    }
    uint32_t done = 0;
    while (done < count && off + done < upper) {
      btentry e = *be;
      e.be_off = off + done;
      if (crcs != nullptr) {
        e.be_block = be->be_block + done;
        e.be_crc = crcs[done];
      }
      page* end = map_leaf_insert(res, t, v, off + done, e, p, split_ok);
      TQ_ASSERT(!res->bi_split && "an optimistic leaf insert that did not fit");
      if (end != p) release(t, end);
      ++done;
      if (res->bi_newKey != 0) break;
    }
    res->bi_count = count - done;
    release(t, p);
    return;
  }

  TQ_ASSERT(magic_of(p) == TW_BTREE_INNER_MAGIC && "an inner node of another kind");
  btree* nd = inner_of(p);
  btentry cur{};
  if (be != nullptr) cur = *be;
  uint32_t left = count;
  bool parent_held = true;
  while (left != 0) {
    const uint64_t key = se != nullptr ? se->se_off : off;
    uint32_t pos;
    uint64_t* field = tw_btreeFindChild(nd, key, &pos);
    uint64_t cl, cu;
    tw_btreeChildRange(nd->bt_records, nd->bt_index, pos, nd->bt_nkeys, lower, upper, &cl, &cu);
    TQ_ASSERT(key >= cl && key < cu);
    const uint64_t end_minus_key = se != nullptr ? tw_seCount(*se) : left;  // request length from key
    if (!split_ok && end_minus_key > cu - key) {
      // Past the child this pass could reach: only exclusive mode goes on.
      res->bi_split = 1;
      break;
    }
    page* cp = tw_btreeCopyBlock(t, v, field, p, split_ok || level == 1, type == TW_BTREE_VOLUME, split_ok);
    if (cp == nullptr) {
      TQ_ASSERT(!split_ok && "a node not handed out in exclusive mode");
      res->bi_split = 1;
      break;
    }
    if (!split_ok && p->p_tranp.load(std::memory_order_relaxed) != t) {
      // Lock coupling: the child covers the whole request.
      release(t, p);
      parent_held = false;
    }
    // A snapshot range past the child's bound is cut there.
    snapentry piece{};
    uint64_t rest = 0;
    if (se != nullptr) {
      piece = *se;
      if (tw_seCount(*se) > cu - key) {
        rest = tw_seCount(*se) - (cu - key);
        tw_seSetCount(piece, cu - key);
      }
    }
    tw_btreeInsertRes cr{};
    tw_btreeInsert(&cr, t, v, be != nullptr ? &cur : nullptr, se != nullptr ? &piece : nullptr, crcs, off, left, cp,
                   uint8_t(level - 1), cl, cu, split_ok);
    if (cr.bi_split) {
      TQ_ASSERT(!split_ok);
      res->bi_split = 1;
      break;
    }
    if (se != nullptr) {
      TQ_ASSERT(cr.bi_count == 0);
      if (rest != 0) {
        se->se_off = cu;
        tw_seSetCount(*se, rest);
      } else {
        tw_seSetCount(*se, 0);
      }
      left = rest != 0 ? 1 : 0;
    } else {
      advance(&off, &cur, &crcs, &left, cr.bi_count);
    }
    if (cr.bi_newKey != 0) {
      TQ_ASSERT(split_ok && parent_held);
      absorb_split(res, t, v, p, pos, cr, lower, upper, type);
      // This node split too: its parent goes on with the rest.
      if (res->bi_newKey != 0) break;
      continue;
    }
    if (!parent_held || pos == nd->bt_nkeys) break;
  }
  res->bi_count = left;
  if (parent_held) release(t, p);
}

// ---- The insert protocol ----

void tw_btreeAddRecord(tranp* t, vol* v, const btentry* be, const snapentry* se, const uint32_t* crcs, uint64_t off,
                       uint32_t count, uint64_t* root, uint8_t level, bool locked) {
  const btreeType type = se != nullptr ? TW_BTREE_SNAPSHOT : TW_BTREE_VOLUME;
  uint8_t* levelp = type == TW_BTREE_VOLUME ? &v->vl_header.vh_rlevel : &v->vl_header.vh_snapRootLevel;
  TQ_ASSERT(level == *levelp && "a root level other than the header's");
  snapentry range{};
  btentry cur{};
  if (se != nullptr) {
    TQ_ASSERT(count == 1 && tw_seCount(*se) != 0 && "one non-empty range per snapshot-map insert");
    range = *se;
  } else {
    TQ_ASSERT(be != nullptr && count != 0);
    TQ_ASSERT((crcs == nullptr || be->be_block != TW_INVALID_BLOCK) && "CRCs for a run without blocks");
    cur = *be;
  }
  const uint64_t first_block = cur.be_block;
  bool split_ok = locked;
  bool dropped = false;  // the caller's shared volume lock, dropped by an optimistic pass
  uint32_t left = count;
  while (left != 0) {
    if (dropped) {
      tw_vLock(v, false);
      dropped = false;
    }
    TQ_ASSERT(*root != TW_INVALID_BLOCK && "an insert into a tree without root");
    const uint8_t lvl = *levelp;
    tw_btreeInsertRes res{};
    page* rp = tw_btreeCopyBlock(t, v, root, nullptr, split_ok || lvl == 0, type == TW_BTREE_VOLUME, split_ok);
    if (rp == nullptr) {
      res.bi_split = 1;
    } else {
      if (!split_ok) {
        tw_vUnlock(v);
        dropped = true;
      }
      tw_btreeInsert(&res, t, v, se != nullptr ? nullptr : &cur, se != nullptr ? &range : nullptr, crcs, off, left,
                     rp, lvl, 0, TW_BTREE_UPPER, split_ok);
    }
    if (res.bi_split) {
      TQ_ASSERT(!split_ok);
      TQ_ASSERT((type == TW_BTREE_SNAPSHOT || t->t_pages == nullptr) &&
                "a block-map insert restarted with pages in its transaction");
      if (!dropped) tw_vUnlock(v);
      dropped = false;
      tw_vLock(v, true);
      split_ok = true;
      continue;
    }
    if (res.bi_newKey != 0) {
      TQ_ASSERT(split_ok);
      grow_root(t, v, root, levelp, res, type);
    }
    if (se != nullptr) {
      left = tw_seCount(range) != 0 ? 1 : 0;
    } else {
      advance(&off, &cur, &crcs, &left, res.bi_count);
    }
  }
  if (dropped) tw_vLock(v, false);
  if (type == TW_BTREE_VOLUME && first_block != TW_INVALID_BLOCK)
    tw_tranAddBlocksAllocated(t, v, first_block, count);
}

// ---- Removal ----

void tw_btreeRemoveRecord(tranp* t, page* p, btreeLeaf* leaf, uint8_t* index, uint32_t pos, uint32_t nkeys,
                          btreeType type) {
  TQ_ASSERT(nkeys == tw_leafNKeys(leaf, type));
  index_remove(t, p, index, kBlIndexOff, pos, nkeys);
  tw_leafNKeys(leaf, type) = uint8_t(nkeys - 1);
  tw_btreeLeafJournalNKeys(t->t_vol, p, type);
}

void tw_btreeRemoveEntry(tw_btreeRemoveRes* res, tranp* t, vol* v, page* p, uint8_t level, uint64_t off,
                         uint64_t count, uint64_t version, uint64_t cversion, uint64_t lower, uint64_t upper,
                         bool split_ok) {
  if (level == 0) {
    TQ_ASSERT(magic_of(p) == TW_BTREE_VOLUME_MAGIC && "a block-map leaf of another kind");
    btreeLeaf* l = leaf_of(p);
    btreeData& d = l->bl_map;
    const uint64_t end = count > upper - off ? upper : off + count;
    uint32_t idx;
    tw_btreeLeafFindIndex(l, off, &idx, d.bl_index, TW_BTREE_VOLUME, true);
    bool removed = false;
    while (idx < d.bl_nkeys) {
      const uint8_t slot = d.bl_index[idx];
      btentryDisk& r = d.bl_records[slot];
      if (r.be_off >= end) break;
      removed = true;
      if (r.be_block != TW_INVALID_BLOCK) tw_blockFree(t, v, r.be_block, 1, nullptr, true);
      if (version == 0) {
        tw_btreeRemoveRecord(t, p, l, d.bl_index, idx, d.bl_nkeys, TW_BTREE_VOLUME);
        continue;
      }
      // A removal marker: no block, the removal's version pair.
      if (r.be_block != TW_INVALID_BLOCK) {
        r.be_block = TW_INVALID_BLOCK;
        changed(t, p, kMapBlockOff + sizeof(btentryDisk) * slot, 12);
      }
      write_versions(t, p, d, slot, btentry{r.be_off, TW_INVALID_BLOCK, 0, version, cversion});
      ++idx;
    }
    // The trash can's records of these offsets hold nothing to restore now.
    if (removed) tw_addRun(t->t_vol, &t->t_voided, off, end - off, true, true);
    res->br_off = end;
    res->br_count = uint32_t(count - (end - off));
    release(t, p);
    return;
  }
  TQ_ASSERT(magic_of(p) == TW_BTREE_INNER_MAGIC && "an inner node of another kind");
  btree* nd = inner_of(p);
  res->br_split = 0;
  while (count != 0) {
    uint32_t pos;
    uint64_t* field = tw_btreeFindChild(nd, off, &pos);
    uint64_t cl, cu;
    tw_btreeChildRange(nd->bt_records, nd->bt_index, pos, nd->bt_nkeys, lower, upper, &cl, &cu);
    page* cp = tw_btreeCopyBlock(t, v, field, p, split_ok || level == 1, true, split_ok);
    if (cp == nullptr) {
      TQ_ASSERT(!split_ok && "a node not handed out in exclusive mode");
      res->br_split = 1;
      break;
    }
    tw_btreeRemoveRes cr{};
    tw_btreeRemoveEntry(&cr, t, v, cp, uint8_t(level - 1), off, count, version, cversion, cl, cu, split_ok);
    if (cr.br_split) {
      res->br_split = 1;
      break;
    }
    off = cr.br_off;
    count = cr.br_count;
    if (pos == nd->bt_nkeys) break;
  }
  res->br_off = off;
  res->br_count = uint32_t(count);
  release(t, p);
}

void tw_btreeRemove(tranp* t, vol* v, uint64_t off, uint64_t count, uint64_t version, uint64_t cversion) {
  if (v->vl_removed.load()) return;
  TQ_ASSERT(v == t->t_vol && "a removal in another volume's transaction");
  // A pass's remainder is counted in 32 bits: long runs go in pieces.
  constexpr uint64_t kPiece = uint64_t(1) << 31;
  while (count != 0) {
    const uint64_t n = std::min(count, kPiece);
    page* rp = tw_btreeCopyBlock(t, v, &v->vl_header.vh_root, nullptr, true, true, true);
    TQ_ASSERT(rp != nullptr && "the root of a removal not handed out");
    tw_btreeRemoveRes res{};
    tw_btreeRemoveEntry(&res, t, v, rp, v->vl_header.vh_rlevel, off, n, version, cversion, 0, TW_BTREE_UPPER, true);
    TQ_ASSERT(!res.br_split && res.br_count == 0 && "a removal pass that stopped short");
    off += n;
    count -= n;
  }
}

// ---- Copy-on-write ----

page* tw_btreeCopyBlock(tranp* t, vol* v, uint64_t* child, page* parent, bool exclusive, bool do_cow, bool locked) {
  const uint64_t block = *child;
  page* p = tw_getPage(t, v, block, exclusive);
  if (!do_cow) return p;
  // A node this transaction made or already changed is the volume's own.
  if (p->p_tranp.load(std::memory_order_relaxed) == t) return p;

  // S: the newest snapshot with a map that has a say about the node.
  vol* s = nullptr;
  bool s_copy = false;
  if (tw_snap.getSnapVol != nullptr) {
    s = tw_snap.getSnapVol(v, p->p_lastSnap, block);
    while (s != nullptr) {
      uint64_t n;
      snapState st;
      if (!tw_snap.snapBtreeLookup(t, s, block, &n, &st, false)) {
        s_copy = true;  // the node is part of S
        break;
      }
      if (st != TW_BLOCK_PASS_THROUGH) {
        // S does not hold the node: later changes skip the question (a
        // cache, set only by the exclusive holder of the page).
        if (exclusive) p->p_lastSnap = tw_snap.snapId(s);
        tw_vUnlock(s);
        s = nullptr;
        break;
      }
      vol* older = tw_snap.getSnapVol(s, 0, block);
      tw_vUnlock(s);
      s = older;
    }
  }
  // The node's state for the volume itself (SHARED: its own block).
  snapState own = TW_BLOCK_SHARED;
  bool own_copy = false;
  const bool has_parent = tw_snap.hasParent != nullptr && tw_snap.hasParent(v);
  if (has_parent) {
    uint64_t n;
    snapState st;
    if (tw_snap.snapBtreeLookup(t, v, block, &n, &st, false)) {
      TQ_ASSERT(st == TW_BLOCK_SHARED && "a node of the volume's own map in another state");
    } else {
      own = s_copy ? TW_BLOCK_PASS_THROUGH : TW_BLOCK_NOT_SHARED;  // inherited from the parent
      own_copy = true;
    }
  }
  if (!s_copy && !own_copy) {
    TQ_ASSERT(s == nullptr);
    return p;
  }
  if (!locked) {
    if (s != nullptr) tw_vUnlock(s);
    release(t, p);
    return nullptr;
  }
  TQ_ASSERT(exclusive && "a node copied without its exclusive lock");
  if (s_copy && own == TW_BLOCK_SHARED) {
    // S alone holds the old node from now on.
    tw_snap.snapBtreeAdd(t, s, block, 1, TW_BLOCK_SHARED, false);
    own = TW_BLOCK_NOT_SHARED;
  }
  if (s != nullptr) tw_vUnlock(s);

  tw_tranAddVolUsage(t, v, 1, false);
  if (has_parent) tw_snap.snapBtreeAdd(t, v, block, 1, own, true);
  const uint64_t nb = tw_btreeBlockAlloc(t, v, true);
  const uint32_t magic = magic_of(p);
  page* np;
  if (magic == TW_BTREE_INNER_MAGIC) {
    np = new_node(t, v, nb, false, TW_BTREE_VOLUME);
    const btree* o = inner_of(p);
    btree* nn = inner_of(np);
    const uint32_t n = o->bt_nkeys;
    for (uint32_t i = 0; i < n; ++i) nn->bt_records[i] = o->bt_records[o->bt_index[i]];
    if (n != 0) changed(t, np, TW_BT_RECORDS_OFF, 16 * n);
    nn->bt_nkeys = uint8_t(n);
    changed(t, np, TW_BT_NKEYS_OFF, 1);
    nn->bt_right = o->bt_right;
    changed(t, np, TW_BT_RIGHT_OFF, 8);
  } else {
    TQ_ASSERT(magic == TW_BTREE_VOLUME_MAGIC && "a copy of a node that is not a block-map node");
    np = new_node(t, v, nb, true, TW_BTREE_VOLUME);
    btreeLeaf* o = leaf_of(p);
    btreeLeaf* nl = leaf_of(np);
    const uint32_t n = o->bl_map.bl_nkeys;
    tw_btreeLeafCopyData(t->t_vol, np, o, nl, n, o->bl_map.bl_index, sizeof(btentryDisk), TW_BTREE_VOLUME);
    if (n != 0) changed(t, np, TW_BL_RECORDS_OFF, sizeof(btentryDisk) * n);
    nl->bl_map.bl_nkeys = uint8_t(n);
    tw_btreeLeafJournalNKeys(t->t_vol, np, TW_BTREE_VOLUME);
  }
  *child = nb;
  if (parent != nullptr) {
    const auto at = reinterpret_cast<uint8_t*>(child) - parent->p_data;
    TQ_ASSERT(at >= 0 && at + 8 <= TW_BLOCK_SIZE && "a child field outside its parent");
    changed(t, parent, uint32_t(at), 8);
  } else {
    TQ_ASSERT(child == &v->vl_header.vh_root && "a copied root that is not the block map's");
    tw_updateVolumeHeader(t, v);
  }
  release(t, p);
  return np;
}
