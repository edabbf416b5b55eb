// Metadata transactions: the pages a transaction changed with their changed
// byte ranges, the block runs it allocated and freed, the replaced entries
// whose blocks it frees and each volume's block-count change. A commit turns
// them into records in a fixed order (bitmap runs, then the pages' bytes,
// then one commit record), and gives freed blocks back to their chunks
// once the journal device holds the commit.
#include <string.h>

#include <algorithm>

#include "vud/tw_alloc.h"
#include "vud/tw_btree.h"
#include "vud/tw_vol.h"

namespace {

// Changes closer than this are journaled as one range: a record header
// costs more than the bytes between them.
constexpr uint64_t kMergeGap = 12;

// One TW_BLOCK_DATA record per range of the page's changes, ranges closer
// than kMergeGap merged; the ranges are freed.
void journal_page_changes(tranp* t, page* p) {
  vol* v = t->t_vol;
  extent* e = p->p_changes;
  uint64_t last_end = 0;
  bool first = true;
  while (e != nullptr) {
    TQ_ASSERT((first || e->ex_start > last_end) && "page changes not strictly increasing");
    uint64_t start = e->ex_start, end = e->ex_start + e->ex_count;
    extent* n = e->ex_next;
    while (n != nullptr && n->ex_start <= end + kMergeGap) {
      TQ_ASSERT(n->ex_start > end || n->ex_start == end);
      end = std::max(end, n->ex_start + n->ex_count);
      n = n->ex_next;
    }
    tw_journalPageChanges(t, p, uint32_t(start), uint32_t(end - start), false);
    while (p->p_changes != n) tw_freeExtent(v, p->p_changes, &p->p_changes);
    e = n;
    last_end = end;
    first = false;
  }
}

bool has_changes(const tranp* t) {
  return t->t_pages != nullptr || t->t_aextents != nullptr || t->t_fextents != nullptr;
}

// Whether any block of a freed run holds the page's block.
bool in_runs(const extent* runs, uint64_t block) {
  for (const extent* e = runs; e != nullptr; e = e->ex_next)
    if (block >= e->ex_start && block < e->ex_start + e->ex_count) return true;
  return false;
}

}  // namespace

tranp* tw_tranInit(vol* v) {
  tranp* t = tw_new<tranp>(v, TW_MEMTYPE_TRANP);
  t->t_vol = v;
  t->t_id = tw_journalNextTranId(v->vl_gvol);
  return t;
}

void tw_tranDone(tranp* t) {
  TQ_ASSERT(t->t_pages == nullptr && t->t_aextents == nullptr && t->t_fextents == nullptr);
  TQ_ASSERT(t->t_btentry == nullptr && t->t_voided == nullptr && t->t_usage == nullptr && t->t_blocks == 0);
  tw_delete(t->t_vol, t, TW_MEMTYPE_TRANP);
}

void tw_pageAddChange(vol* v, page* p, uint32_t off, uint32_t len) {
  TQ_ASSERT(off < TW_BLOCK_SIZE && len != 0 && len <= TW_BLOCK_SIZE - off);
  TQ_ASSERT(p->p_dvalid.load() && p->p_data != nullptr);
  TQ_ASSERT(!p->p_writing.load() || p->p_wdata != nullptr || p == v->vl_pool->pl_spage);
  tw_addRun(v, &p->p_changes, off, len, true, true);
}

void tw_tranAddVolUsage(tranp* t, vol* v, uint64_t blocks, bool incr) {
  if (v->vl_block == 0) return;  // a pool's root volume or the journal's volume
  extent** link = &t->t_usage;
  extent* e = *link;
  for (; e != nullptr; link = &e->ex_next, e = e->ex_next)
    if (e->ex_start == uint64_t(reinterpret_cast<uintptr_t>(v))) break;
  if (e == nullptr) e = tw_setExtent(t->t_vol, uint64_t(reinterpret_cast<uintptr_t>(v)), 0, nullptr, link);
  e->ex_count = incr ? e->ex_count + blocks : e->ex_count - blocks;
}

void tw_tranAddBlocksAllocated(tranp* t, vol* v, uint64_t block, uint64_t count) {
  const uint64_t last = block + count - 1;
  // The new largest block goes into the header inside this transaction: a
  // snapshot taken after a restart copies the header's value, and treats
  // its blocks above it as not its own (an overwrite of the base would then
  // free a block the snapshot still maps).
  if (v->vl_block != 0 && last >= (tw_isMetaBlock(block) ? v->vl_header.vh_lmblock : v->vl_header.vh_lblock))
    tw_updateVolumeLargestBlock(t, v, last);
  if (tw_hooks.updateSnapshotBtree != nullptr) tw_hooks.updateSnapshotBtree(t, v, block, count);
  tw_tranAddVolUsage(t, v, count, true);
  tw_addExtent(t->t_vol, &t->t_aextents, block, count, true, false);
}

uint8_t tw_tranUpdateUsage(tranp* t, tw_usageRecord* out) {
  uint8_t n = 0;
  while (t->t_usage != nullptr) {
    extent* e = t->t_usage;
    if (e->ex_count != 0) {
      TQ_ASSERT(n < 255 && "more volumes in one commit than its record holds");
      const vol* uv = reinterpret_cast<const vol*>(uintptr_t(e->ex_start));
      out[n++] = tw_usageRecord{uv->vl_block, uv->vl_header.vh_blocks};
    }
    // A usage record's count may be 0 (a change undone): free it directly.
    t->t_usage = e->ex_next;
    tw_free(t->t_vol, e, sizeof(extent), TW_MEMTYPE_EXTENT);
  }
  return n;
}

uint32_t tw_journalUpdateVolumeHeader(tranp* t, pool*) {
  uint32_t n = 0;
  for (extent* e = t->t_usage; e != nullptr; e = e->ex_next) {
    if (e->ex_count == 0) continue;
    vol* uv = reinterpret_cast<vol*>(uintptr_t(e->ex_start));
    page* p = tw_getPage(t, t->t_vol, uv->vl_block, true);
    uint32_t magic;
    memcpy(&magic, p->p_data, sizeof magic);
    TQ_ASSERT(magic == uv->vl_header.vh_magic && "volume header page of another kind");
    // Under the header page's lock, so that the page and the count agree
    // whichever of two commits of the volume comes first; read unlocked by
    // the usage query.
    const uint64_t blocks =
        __atomic_add_fetch(&uv->vl_header.vh_blocks, e->ex_count, __ATOMIC_RELAXED);
    memcpy(p->p_data + offsetof(vheader, vh_blocks), &blocks, sizeof blocks);
    // No record of its own: the commit record carries the new count (and
    // the commit raises the page's journal sequence to its own).
    gvol* gv = t->t_vol->vl_gvol;
    journal* j = gv->gv_journal;
    {
      std::lock_guard<std::mutex> g(j != nullptr ? j->j_lock : gv->gv_jlock);
      tw_journalAddDirtyPage(j, t->t_vol->vl_pool, p);
    }
    tw_tranAddPage(t, p);
    ++n;
  }
  return n;
}

page* tw_zeroBlock(tranp* t, vol* v, uint64_t block) {
  page* p = tw_getPageNewData(t, v, block);
  memset(p->p_data, 0, TW_BLOCK_SIZE);
  p->p_dvalid.store(1);
  tw_journalAddRecord(t, p, nullptr, TW_BLOCK_ZERO_DATA, 0, 0);
  tw_tranAddPage(t, p);
  return p;
}

void tw_superUpdate(tranp* t, pool* pl, uint32_t off, const void* data, uint32_t len) {
  page* p = pl->pl_spage;
  TQ_ASSERT(off + len <= TW_BLOCK_SIZE);
  if (p->p_tranp.load(std::memory_order_relaxed) == t)
    p->p_refCount.fetch_add(1);  // given back by tw_tranAddPage
  else
    tw_lockPage(p);
  memcpy(p->p_data + off, data, len);
  tw_journalPageChanges(t, p, off, len, true);
}

uint64_t tw_tranCommit(tranp* t, bool last) {
  vol* v = t->t_vol;
  pool* pl = v->vl_pool;
  if (!has_changes(t) && t->t_btentry == nullptr && t->t_voided == nullptr && !last) return 0;

  // Replaced entries: their blocks go to the trash can or back to the
  // transaction's freed runs. The trash can's newest record of an offset
  // must hold what its current entry replaced: an entry replaced without a
  // record of its own (its block one a snapshot still holds, or inherited)
  // or removed voids the offset's older records in this commit, so that
  // they never restore over it after a crash.
  if (t->t_btentry != nullptr || t->t_voided != nullptr) {
    std::lock_guard<std::mutex> g(pl->pl_tlock);
    // In the order the entries were replaced: an offset replaced twice by
    // this transaction gets its newest record last.
    tw_replaced* order = nullptr;
    while (t->t_btentry != nullptr) {
      tw_replaced* r = t->t_btentry;
      t->t_btentry = r->rp_next;
      r->rp_next = order;
      order = r;
    }
    t->t_btentry = order;
    while (t->t_btentry != nullptr) {
      tw_replaced* r = t->t_btentry;
      t->t_btentry = r->rp_next;
      r->rp_next = nullptr;
      // Records are added under pl_tlock only.
      const uint64_t records = pl->pl_blocksInTrashcan.load();
      tw_blockFree(t, v, r->rp_entry.be_block, 1, &r->rp_entry, true);
      if (pl->pl_blocksInTrashcan.load() == records && tw_hooks.trashcanVoid != nullptr)
        tw_hooks.trashcanVoid(t, r->rp_entry.be_off, 1);
      tw_delete(v, r, TW_MEMTYPE_BTENTRY);
    }
    while (t->t_voided != nullptr) {
      if (tw_hooks.trashcanVoid != nullptr) tw_hooks.trashcanVoid(t, t->t_voided->ex_start, t->t_voided->ex_count);
      tw_freeExtent(v, t->t_voided, &t->t_voided);
    }
  }
  const bool changes = has_changes(t);
  uint64_t seq = 0;
  extent* freed = nullptr;
  if (changes) {
    const uint32_t n = tw_journalUpdateVolumeHeader(t, pl);
    tw_extentsUpdateBitmap(t, pl, v, t->t_aextents, t->t_fextents);
    freed = t->t_fextents;
    t->t_aextents = t->t_fextents = nullptr;
    for (page* p = t->t_pages; p != nullptr; p = p->p_tnext) journal_page_changes(t, p);
    seq = tw_journalAddRecord(t, nullptr, nullptr, n != 0 || t->t_blocks != 0 ? TW_COMMIT : TW_COMMIT_NODATA, 0,
                              n);
  }
  TQ_ASSERT(t->t_blocks == 0 && "blocks not moved into the super block");

  while (t->t_pages != nullptr) {
    page* p = t->t_pages;
    TQ_ASSERT(p->p_tranp.load(std::memory_order_relaxed) == t && p->p_changes == nullptr);
    TQ_ASSERT(!t->t_pinval || !in_runs(freed, p->p_block.load(std::memory_order_relaxed)));
    TQ_ASSERT((p->p_jseg.load() != TW_JOURNAL_SEGMENTS || !p->p_dvalid.load()) &&
              "a changed page outside the journal");
    t->t_pages = p->p_tnext;
    p->p_tnext = nullptr;
    p->p_tranp.store(nullptr, std::memory_order_relaxed);
    tw_releaseDirtyPage(t, p, true);
  }
  // The freed runs come back once the journal device holds this commit;
  // earlier commits' runs that it now holds come back here too (only from
  // a commit that freed blocks: a chunk-state commit may run under a
  // chunk's lock).
  if (freed != nullptr) {
    tw_releaseCommittedBlocks(v, freed, t->t_pinval, seq);
    tw_releaseHeldBlocks(pl, false, false);
  }
  tw_usageRecord unused[255];
  if (t->t_usage != nullptr) tw_tranUpdateUsage(t, unused);
  if (last)
    tw_tranDone(t);
  else
    t->t_id = tw_journalNextTranId(v->vl_gvol);
  return seq;
}
