// Metadata records before the journal device is written: each appended
// record gets the next sequence number under gv_jlock and goes to the
// store's recorder, and the page it changed becomes journal-dirty on its
// pool's list. tw_journalFlushPool writes those pages home, the way the
// journal's flusher will once records are logged on the journal device.
#include <string.h>

#include <algorithm>
#include <vector>

#include "vud/tw_alloc.h"

// fetch_add hands back the old value, so the added one makes the result the counter's new value: a
// counter at 0 gives the id 1.
uint64_t tw_journalNextTranId(gvol* gv) { return gv->gv_nextTranId.fetch_add(1) + 1; }

// A p_jseg of TW_JOURNAL_SEGMENTS means the page is on no dirty list. A page already linked only
// has its sequence number replaced: records 8 and 9 on one page link it once and leave p_jbseq at
// 9. Linking it twice would break the chain through p_jnext.
void tw_journalAddDirtyPage(tranp* t, page* p, uint64_t seq) {
  pool* pl = t->t_vol->vl_pool;
  p->p_jbseq = seq;
  if (p->p_jseg.load() != TW_JOURNAL_SEGMENTS) return;
  std::lock_guard<std::mutex> g(pl->pl_jdlock);
  p->p_jseg.store(0);
  p->p_jnext = pl->pl_jdirty;
  pl->pl_jdirty = p;
}

uint64_t tw_journalAddRecord(tranp* t, page* p, const void* data, journalRecordType type, uint64_t off,
                             uint64_t len) {
  TQ_ASSERT(type < TW_JRECORD_TYPE_MAX);
  vol* v = t->t_vol;
  pool* pl = v->vl_pool;
  gvol* gv = v->vl_gvol;
  tw_jrecord r{};
  r.tid = t->t_id;
  r.pid = pl->pl_super->sb_pid;
  r.type = type;
  r.off = off;
  r.len = len;
  tw_usageRecord usage[255];
  std::lock_guard<std::mutex> g(gv->gv_jlock);
  // Numbering and recording share one hold of gv_jlock, so the recorder sees records in sequence
  // order. The usage array lives on this stack, so r.usage is valid only during the recorder's
  // call.
  r.seq = ++gv->gv_jbseq;
  switch (type) {
    case TW_COMMIT:
      // This runs before sb_blocks is read, so the commit record carries the total after the
      // update; zeroing t_blocks keeps a later commit from applying the same blocks again.
      tw_updateSuperUsage(pl, t->t_blocks);
      t->t_blocks = 0;
      r.cr_blocks = pl->pl_super->sb_blocks;
      r.cr_count = tw_tranUpdateUsage(t, usage);
      r.usage = usage;
      break;
    case TW_COMMIT_NODATA:
    case TW_POOL_FSYNC:
    case TW_VOLUME_DELETE:
      break;
    case TW_BLOCK_DATA:
      TQ_ASSERT(off + len <= TW_BLOCK_SIZE && len != 0);
      r.data = data != nullptr ? static_cast<const uint8_t*>(data) : p->p_data + off;
      [[fallthrough]];
    default:
      TQ_ASSERT(p != nullptr);
      r.block = p->p_block.load(std::memory_order_relaxed);
      tw_journalAddDirtyPage(t, p, r.seq);
      break;
  }
  if (gv->gv_jrecorder != nullptr) gv->gv_jrecorder(gv->gv_jrecorderArg, r);
  return r.seq;
}

uint64_t tw_journalPageChanges(tranp* t, page* p, uint32_t off, uint32_t len, bool add) {
  const uint64_t seq = tw_journalAddRecord(t, p, nullptr, TW_BLOCK_DATA, off, len);
  if (add) tw_tranAddPage(t, p);
  return seq;
}

void tw_journalFlushPool(pool* pl) {
  std::vector<page*> pages;
  {
    std::lock_guard<std::mutex> g(pl->pl_jdlock);
    for (page* p = pl->pl_jdirty; p != nullptr;) {
      page* n = p->p_jnext;
      p->p_jnext = nullptr;
      pages.push_back(p);
      p = n;
    }
    pl->pl_jdirty = nullptr;
  }
  if (pages.empty()) return;
  // Sorting by block number puts neighbouring blocks side by side in the p_wnext chain built
  // below.
  std::sort(pages.begin(), pages.end(), [](const page* a, const page* b) {
    return a->p_block.load(std::memory_order_relaxed) < b->p_block.load(std::memory_order_relaxed);
  });
  for (size_t i = 0; i < pages.size(); ++i) {
    TQ_ASSERT(pages[i]->p_tranp.load() == nullptr && "a page of an open transaction");
    pages[i]->p_writing.store(1);
    pages[i]->p_wnext = i + 1 < pages.size() ? pages[i + 1] : nullptr;
  }
  tw_flushPageCluster(pl, pages[0], uint32_t(pages.size()));
  // p_jseg returns to the unlisted value only after the flush call, which lets the next record
  // link the page again. p_writing is cleared last, once the chain pointer is gone.
  for (page* p : pages) {
    p->p_wnext = nullptr;
    p->p_jseg.store(TW_JOURNAL_SEGMENTS);
    p->p_writing.store(0);
  }
}
