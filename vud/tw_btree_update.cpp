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

#include "vud/tw_alloc.h"

tw_snapSeam tw_snap;

namespace {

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
  return p;
}

// Writes `len` bytes at `off` of the in-memory header into the volume's
// header page (nothing for a volume without a header block).
void header_changed(tranp* t, vol* v, uint32_t off, uint32_t len) {
  if (v->vl_block == 0) return;
  page* p = tw_getPage(t, v, v->vl_block, true);
  TQ_ASSERT(magic_of(p) == v->vl_header.vh_magic && "volume header page of another kind");
  memcpy(p->p_data + off, reinterpret_cast<const uint8_t*>(&v->vl_header) + off, len);
  changed(t, p, off, len);
  release(t, p);
}


}  // namespace

// ---- Node allocation and formatting ----

uint64_t tw_btreeBlockAlloc(tranp* t, vol* v, bool shared) {
  const uint64_t block = tw_blockAllocMeta(t, v);
  if (v->vl_block != 0 && !v->vl_header.vh_readonly && block > v->vl_header.vh_lmblock) {
    v->vl_header.vh_lmblock = block;
    header_changed(t, v, offsetof(vheader, vh_lmblock), 8);
  }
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

