// The metadata page cache: every metadata block of a pool is read and
// changed through a 4096-byte page found by block number in the pool's hash
// table of striped mutexes. A page carries a read-write lock for its
// contents, a reference count and a hit count; a change while the flusher
// writes the page's image goes to a private copy (copy-on-write). Clean,
// unreferenced pages are aged by the cleaner thread and reclaimed in place by
// lookups when the cache is over pool_page_max.
//
// Any thread may look pages up. The bucket mutex guards chains and block
// numbers; a lookup takes its reference under it and the page lock after
// leaving it, then re-checks the block. The dirty list belongs to the
// journal flusher and replay. The cleaner holds one bucket mutex at a time
// and frees pages after leaving it.
#include <string.h>

#include <chrono>

#include "vud/tw_internal.h"

void (*tw_superPageWriter)(pool* pl) = nullptr;

namespace {

inline std::atomic<page*>& bucket_head(lbcache& bc, uint64_t block) { return bc.lb_head[block % bc.lb_pcacheSize]; }
inline std::mutex& bucket_mutex(lbcache& bc, uint64_t block) {
  return bc.lb_pcacheLocks[(block % bc.lb_pcacheSize) % bc.lb_pcacheLockCount];
}

bool page_clean(const page* p) { return p->p_jseg.load() == TW_JOURNAL_SEGMENTS; }

// Idle: nobody references, writes or changes the page.
bool page_idle(const page* p) {
  return p->p_refCount.load(std::memory_order_acquire) == 0 && p->p_writing.load() == 0 && page_clean(p) &&
         p->p_wjseg.load() == TW_JOURNAL_SEGMENTS && p->p_tranp.load(std::memory_order_relaxed) == nullptr;
}

void give_data(pool* pl, page* p) {
  if (p->p_data != nullptr) return;
  void* buf;
  tw_mallocBlockAligned(pl->pl_gvol, pl->pl_rvol, &buf, TW_MEMTYPE_DATA);
  p->p_data = static_cast<uint8_t*>(buf);
  pl->pl_gvol->gv_pdcount.fetch_add(1, std::memory_order_relaxed);
}

void free_data(pool* pl, uint8_t*& data) {
  if (data == nullptr) return;
  tw_unmapFree(pl->pl_gvol, pl->pl_rvol, data, TW_BLOCK_SIZE, TW_MEMTYPE_DATA);
  pl->pl_gvol->gv_pdcount.fetch_sub(1, std::memory_order_relaxed);
  data = nullptr;
}

page* new_page(pool* pl) {
  page* p = tw_new<page>(pl->pl_rvol, TW_MEMTYPE_PAGE);
  p->p_hitCount.store(1, std::memory_order_relaxed);
  p->p_refCount.store(1, std::memory_order_relaxed);
  pl->pl_bcache.lb_pcount.fetch_add(1);
  pl->pl_gvol->gv_pcount.fetch_add(1);
  return p;
}

// A spare page that never joined the table.
void drop_spare(pool* pl, page* p) {
  p->p_refCount.store(0, std::memory_order_relaxed);
  tw_freePage(pl, p);
}

// Blocks whose CRC the cache keeps: the super block and metadata blocks
// inside the pool's metadata allocation area (with one device it is the data
// area, with bit 63). Summary and bitmap blocks lie outside it and carry
// none. With a metadata device its block numbers say nothing about the data
// area: a bitmap block there may have a number below the data device's end.
bool crc_covered(const pool* pl, uint64_t block) {
  if (block == TW_SUPER_BLOCK) return true;
  return block >= pl->pl_metaAllocationStartBlock && block < pl->pl_metaAllocationEndBlock;
}

// A page a lookup may take over for another block: idle, valid or not, and
// not a B-tree inner node (those stay cached).
bool reclaimable(const page* p) {
  if (!page_idle(p)) return false;
  if (p->p_data != nullptr && p->p_dvalid.load()) {
    uint32_t magic;
    memcpy(&magic, p->p_data, sizeof magic);
    if (magic == TW_BTREE_INNER_MAGIC) return false;
  }
  return true;
}

void bump_hit(page* p) {
  uint16_t h = p->p_hitCount.load(std::memory_order_relaxed);
  if (h < 0xffff) p->p_hitCount.store(uint16_t(h + 1), std::memory_order_relaxed);
}

}  // namespace

uint64_t tw_metaBound(const pool* pl) {
  return pl->pl_super->sb_mblocks != 0 ? pl->pl_super->sb_mblocks : pl->pl_super->sb_tblocks;
}

void tw_bcacheInit(pool* pl, uint32_t buckets, uint32_t mutexes) {
  lbcache& bc = pl->pl_bcache;
  TQ_ASSERT(buckets != 0 && mutexes != 0);
  auto* heads = static_cast<std::atomic<page*>*>(
      tw_malloc(pl->pl_rvol, sizeof(std::atomic<page*>) * buckets, TW_MEMTYPE_PCACHE));
  for (uint32_t i = 0; i < buckets; ++i) new (&heads[i]) std::atomic<page*>(nullptr);
  auto* locks = static_cast<std::mutex*>(tw_malloc(pl->pl_rvol, sizeof(std::mutex) * mutexes, TW_MEMTYPE_PCLOCK));
  for (uint32_t i = 0; i < mutexes; ++i) new (&locks[i]) std::mutex();
  bc.lb_head = heads;
  bc.lb_pcacheLocks = locks;
  bc.lb_pcacheSize = buckets;
  bc.lb_pcacheLockCount = mutexes;
  bc.lb_pcount.store(0);
  bc.lb_pcacheLastFreed = 0;
}

page* tw_getPageLocked(tranp* t, vol* v, uint64_t block, bool read, bool exclusive, bool replay) {
  pool* pl = v->vl_pool;
  gvol* gv = pl->pl_gvol;
  lbcache& bc = pl->pl_bcache;
  TQ_ASSERT(block != TW_INVALID_BLOCK && block != TW_SUPER_BLOCK && (block & TW_META_BLOCK) != 0);
  const uint64_t idx = block % bc.lb_pcacheSize;
  std::atomic<page*>& head = bc.lb_head[idx];
  std::mutex& m = bc.lb_pcacheLocks[idx % bc.lb_pcacheLockCount];
  page* spare = nullptr;
  for (;;) {
    if (spare == nullptr && head.load(std::memory_order_relaxed) == nullptr) spare = new_page(pl);
    const bool reclaim = gv->gv_started.load() && !gv->gv_pageNoReclaim &&
                         gv->gv_pcount.load(std::memory_order_relaxed) >= gv->gv_pool_page_max;
    page* p = nullptr;
    bool missed = false;
    {
      std::unique_lock<std::mutex> g(m);
      const bool over = reclaim && bc.lb_pcount.load(std::memory_order_relaxed) >= gv->gv_pool_page_max;
      page* victim = nullptr;
      for (page* q = head.load(std::memory_order_relaxed); q != nullptr; q = q->p_cnext) {
        if (q->p_block.load(std::memory_order_relaxed) == block) {
          p = q;
          break;
        }
        if (over && reclaimable(q) &&
            (victim == nullptr ||
             (victim->p_dvalid.load() && q->p_hitCount.load(std::memory_order_relaxed) <
                                             victim->p_hitCount.load(std::memory_order_relaxed))))
          victim = q;
      }
      if (p != nullptr) {
        p->p_refCount.fetch_add(1, std::memory_order_acq_rel);
        bump_hit(p);
      } else if (victim != nullptr) {
        gv->gv_reclaimed.fetch_add(1, std::memory_order_relaxed);
        TQ_ASSERT(page_idle(victim));
        p = victim;
        p->p_block.store(block, std::memory_order_relaxed);
        p->p_lastSnap = 0;  // a snapshot's answer about the old block says nothing about this one
        p->p_hitCount.store(1, std::memory_order_relaxed);
        p->p_dvalid.store(0);
        p->p_refCount.store(1, std::memory_order_release);
      } else if (spare == nullptr) {
        g.unlock();
        spare = new_page(pl);
        continue;
      } else {
        p = spare;
        spare = nullptr;
        p->p_block.store(block, std::memory_order_relaxed);
        p->p_cnext = head.load(std::memory_order_relaxed);
        head.store(p, std::memory_order_relaxed);
      }
    }
    if (spare != nullptr) {
      drop_spare(pl, spare);
      spare = nullptr;
    }
    const bool held = t != nullptr && p->p_tranp.load(std::memory_order_relaxed) == t;
    if (read && !p->p_dvalid.load()) {
      TQ_ASSERT(!held);
      p->p_lock.lock();
      if (!p->p_dvalid.load()) {
        give_data(pl, p);
        tw_readMetaBlock(pl, v, block, TW_BLOCK_SIZE, p->p_data, tw_metaBound(pl));
        if (!replay && crc_covered(pl, block)) {
          uint32_t* crc = reinterpret_cast<uint32_t*>(p->p_data + 4);
          tw_verifyBlock(p->p_data, crc, true);
        }
        p->p_dvalid.store(1);
        missed = true;
      }
      if (!exclusive) p->p_lock.downgrade();
    } else if (!held) {
      if (exclusive)
        p->p_lock.lock();
      else
        p->p_lock.lock_shared();
    }
    TQ_ASSERT(p->p_changes == nullptr || p->p_tranp.load(std::memory_order_relaxed) == t);
    TQ_ASSERT(!read || p->p_dvalid.load());
    TQ_ASSERT(p->p_refCount.load() > 0);
    if (p->p_block.load(std::memory_order_relaxed) == block) {
      // A transaction changes a page the flusher is writing in a copy of
      // its own, so that the image being written stays frozen.
      if (exclusive && t != nullptr && !replay && p->p_dvalid.load()) tw_clonePage(v, p);
      (missed ? gv->gv_pmissed : gv->gv_phit).fetch_add(1, std::memory_order_relaxed);
      return p;
    }
    // Taken over for another block while this lookup waited for its lock.
    if (!held) p->p_lock.unlock_any();
    tw_releasePage(p);
  }
}

page* tw_getPage(tranp* t, vol* v, uint64_t block, bool exclusive) {
  return tw_getPageLocked(t, v, block, true, exclusive, false);
}

page* tw_getPageNewData(tranp* t, vol* v, uint64_t block) {
  page* p = tw_getPageLocked(t, v, block, false, true, false);
  give_data(v->vl_pool, p);
  tw_clonePage(v, p);
  return p;
}

page* tw_getPageNoBlock(pool* pl, vol*, uint8_t* data) {
  page* p = new_page(pl);
  p->p_refCount.store(0, std::memory_order_relaxed);
  p->p_block.store(TW_SUPER_BLOCK, std::memory_order_relaxed);
  p->p_data = data;
  p->p_dvalid.store(1);
  return p;
}

void tw_lockPage(page* p) {
  p->p_refCount.fetch_add(1, std::memory_order_acq_rel);
  p->p_lock.lock();
}

void tw_releasePage(page* p) {
  const uint16_t old = p->p_refCount.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(old > 0);
}

void tw_releaseDirtyPage(tranp* t, page* p, bool unlock) {
  if (unlock) {
    if (p->p_changes != nullptr) {
      tw_tranAddPage(t, p);
      return;
    }
    if (t == nullptr || p->p_tranp.load(std::memory_order_relaxed) != t) p->p_lock.unlock_any();
  }
  tw_releasePage(p);
}

void tw_tranAddPage(tranp* t, page* p) {
  TQ_ASSERT(t != nullptr);
  pool* pl = t->t_vol->vl_pool;
  TQ_ASSERT(!p->p_writing.load() || p->p_wdata != nullptr || p == pl->pl_spage ||
            (p->p_changes == nullptr && t->t_pinval));
  TQ_ASSERT(p->p_dvalid.load());
  TQ_ASSERT(!page_clean(p) || p->p_changes != nullptr || t->t_pinval);
  tranp* owner = p->p_tranp.load(std::memory_order_relaxed);
  if (owner == t) {
    tw_releasePage(p);
    return;
  }
  TQ_ASSERT(owner == nullptr);
  p->p_tranp.store(t, std::memory_order_relaxed);
  p->p_tnext = t->t_pages;
  t->t_pages = p;
}

uint8_t* tw_clonePage(vol* v, page* p) {
  if (!p->p_writing.load() || p->p_wdata != nullptr) return p->p_data;
  pool* pl = v->vl_pool;
  gvol* gv = pl->pl_gvol;
  TQ_ASSERT(p->p_jnext == nullptr);
  uint8_t* old = p->p_data;
  p->p_data = nullptr;
  give_data(pl, p);
  memcpy(p->p_data, old, TW_BLOCK_SIZE);
  p->p_wdata = old;
  const uint8_t seg = p->p_jseg.load();
  p->p_wjseg.store(seg);
  p->p_jseg.store(TW_JOURNAL_SEGMENTS);
  if (seg != TW_JOURNAL_SEGMENTS && gv->gv_journal != nullptr) gv->gv_journal->j_pdcount.fetch_sub(1);
  return p->p_data;
}

page* tw_getPageReplay(tranp* t, vol* v, uint64_t block, bool clone) {
  pool* pl = v->vl_pool;
  page* p;
  if (block == TW_SUPER_BLOCK) {
    p = pl->pl_spage;
    if (p->p_tranp.load(std::memory_order_relaxed) == t) {
      p->p_refCount.fetch_add(1);
    } else {
      tw_lockPage(p);
      // The super block's content before the transaction, for an undo.
      TQ_ASSERT(p->p_wdata == nullptr);
      void* buf;
      tw_mallocBlockAligned(pl->pl_gvol, pl->pl_rvol, &buf, TW_MEMTYPE_DATA);
      pl->pl_gvol->gv_pdcount.fetch_add(1, std::memory_order_relaxed);
      memcpy(buf, p->p_data, TW_BLOCK_SIZE);
      p->p_wdata = static_cast<uint8_t*>(buf);
    }
  } else if (clone) {
    p = tw_getPageLocked(t, v, block, true, true, true);
    if (p->p_tranp.load(std::memory_order_relaxed) == t) {
      TQ_ASSERT(p->p_wdata != nullptr);
    } else if (p->p_wdata == nullptr) {
      void* buf;
      tw_mallocBlockAligned(pl->pl_gvol, pl->pl_rvol, &buf, TW_MEMTYPE_DATA);
      pl->pl_gvol->gv_pdcount.fetch_add(1, std::memory_order_relaxed);
      memcpy(buf, p->p_data, TW_BLOCK_SIZE);
      p->p_wdata = static_cast<uint8_t*>(buf);
    }
  } else {
    p = tw_getPageNewData(t, v, block);
    if (p->p_tranp.load(std::memory_order_relaxed) != t) {
      TQ_ASSERT(p->p_wdata == nullptr);
      if (p->p_dvalid.load()) {
        // Content an earlier transaction of the replay left: kept, so that
        // undoing this one gives it back.
        void* buf;
        tw_mallocBlockAligned(pl->pl_gvol, pl->pl_rvol, &buf, TW_MEMTYPE_DATA);
        pl->pl_gvol->gv_pdcount.fetch_add(1, std::memory_order_relaxed);
        memcpy(buf, p->p_data, TW_BLOCK_SIZE);
        p->p_wdata = static_cast<uint8_t*>(buf);
      } else {
        p->p_wdata = p->p_data;
      }
    }
  }
  if (p->p_tranp.load(std::memory_order_relaxed) == t) {
    tw_releasePage(p);
  } else {
    TQ_ASSERT(p->p_tranp.load(std::memory_order_relaxed) == nullptr);
    p->p_tranp.store(t, std::memory_order_relaxed);
    p->p_tnext = t->t_pages;
    t->t_pages = p;
  }
  return p;
}

void tw_addPageDirtyList(pool* pl, page* p, bool replay) {
  const bool listed = p->p_wnext != nullptr || pl->pl_dirtyPagesLast == p;
  if (listed && replay) return;
  TQ_ASSERT(!listed);
  TQ_ASSERT(replay || p->p_writing.load());
  const uint64_t block = p->p_block.load(std::memory_order_relaxed);
  page* head = pl->pl_dirtyPages;
  if (head == nullptr) {
    pl->pl_dirtyPages = pl->pl_dirtyPagesLast = p;
  } else if (block < head->p_block.load(std::memory_order_relaxed)) {
    p->p_wnext = head;
    pl->pl_dirtyPages = p;
  } else if ((!pl->pl_sortWrites && !pl->pl_mdirectIO) || replay ||
             block > pl->pl_dirtyPagesLast->p_block.load(std::memory_order_relaxed)) {
    pl->pl_dirtyPagesLast->p_wnext = p;
    pl->pl_dirtyPagesLast = p;
  } else {
    page* prev = head;
    while (prev->p_wnext != nullptr && prev->p_wnext->p_block.load(std::memory_order_relaxed) < block)
      prev = prev->p_wnext;
    p->p_wnext = prev->p_wnext;
    prev->p_wnext = p;
    if (p->p_wnext == nullptr) pl->pl_dirtyPagesLast = p;
  }
  pl->pl_dpCount++;
}

void tw_waitForFsync(pool* pl) {
  std::unique_lock<std::mutex> g(pl->pl_flock);
  pl->pl_fsyncDoneCond.wait(g, [pl] { return !pl->pl_fsyncInProgress; });
}

void tw_flushBlocks(pool* pl, const iovec* iov, uint64_t block, uint32_t count, uint64_t lblock, int fd,
                    bool async) {
  gvol* gv = pl->pl_gvol;
  TQ_ASSERT((block & TW_META_BLOCK) != 0 && block != TW_INVALID_BLOCK);
  if (gv->gv_stopWritesForSync && pl->pl_mfd == pl->pl_fd) tw_waitForFsync(pl);
  const uint64_t b = block & ~TW_META_BLOCK;
  timeval start;
  tw_statsBegin(&start);
  if (async) {
    tw_metaWriteBlocksAsync(fd, pl, iov, int(count), b, lblock);
    pl->pl_metaWritten.fetch_add(1);
  } else {
    if (count == 1)
      tw_writeBlock(fd, pl->pl_rvol, iov[0].iov_base, b, lblock);
    else
      tw_writeBlocks(fd, pl->pl_rvol, iov, int(count), size_t(count) * TW_BLOCK_SIZE, b, lblock);
    if (pl->pl_metaWritten.fetch_add(1) + 1 >= gv->gv_writtenThreshold && pl->pl_metaReads.load() == 0 &&
        (pl->pl_mfd != pl->pl_fd || pl->pl_dataReads.load() == 0)) {
      pl->pl_metaWritten.store(0);
      tw_sync_range(gv, pl, fd, true);
    }
  }
  tw_statsAdd(pl->pl_rvol, TW_META_WRITE, false, &start);
}

void tw_flushPageCluster(pool* pl, page* head, uint32_t count) {
  gvol* gv = pl->pl_gvol;
  const int fd = pl->pl_mfd;
  const bool async = pl->pl_mdirectIO;
  const uint64_t lblock = tw_metaBound(pl);
  const uint32_t max = count < gv->gv_write_cluster_size ? count : gv->gv_write_cluster_size;
  if (count == 0) return;
  // One iovec per page; each cluster is a slice that stays alive until its
  // asynchronous write has completed (waited for below).
  auto* iov = static_cast<iovec*>(tw_malloc(pl->pl_rvol, sizeof(iovec) * count, TW_MEMTYPE_IOV));
  uint32_t used = 0, n = 0;
  uint64_t first = 0;
  auto write_open = [&] {
    if (n == 0) return;
    tw_flushBlocks(pl, iov + used, first, n, lblock, fd, async);
    used += n;
    n = 0;
  };
  page* p = head;
  for (uint32_t i = 0; i < count && p != nullptr; ++i, p = p->p_wnext) {
    if (!p->p_dvalid.load()) continue;
    const uint64_t block = p->p_block.load(std::memory_order_relaxed);
    if (block == TW_SUPER_BLOCK) {
      TQ_ASSERT(p == pl->pl_spage);
      write_open();
      TQ_ASSERT(tw_superPageWriter != nullptr);
      tw_superPageWriter(pl);
      continue;
    }
    if (n != 0 && (block != first + n || n == max)) write_open();
    if (n == 0) first = block;
    TQ_ASSERT(p->p_writing.load() || !gv->gv_started.load() || gv->gv_stopping.load());
    // Outside start-up every page written home was journal-dirty; replay
    // puts the pages it redid on the dirty list directly.
    TQ_ASSERT(!page_clean(p) || p->p_wjseg.load() != TW_JOURNAL_SEGMENTS || !gv->gv_started.load());
    // The write lock: the CRC field of the image is rewritten here, and a
    // reader of the live image must not see it change.
    p->p_lock.lock();
    uint8_t* img = p->p_wdata != nullptr ? p->p_wdata : p->p_data;
    if (crc_covered(pl, block)) tw_updateCRC(img, reinterpret_cast<uint32_t*>(img + 4));
    p->p_lock.unlock();
    iov[used + n] = iovec{img, TW_BLOCK_SIZE};
    ++n;
  }
  write_open();
  if (async) {
    std::lock_guard<std::mutex> g(pl->pl_aiolock);
    tw_asyncMetaWriteWait(pl, true);
  }
  tw_free(pl->pl_rvol, iov, sizeof(iovec) * count, TW_MEMTYPE_IOV);
}

void tw_invalDirtyPages(pool* pl, uint64_t block, uint64_t count, bool replay) {
  lbcache& bc = pl->pl_bcache;
  for (uint64_t b = block; b < block + count; ++b) {
    std::atomic<page*>& head = bucket_head(bc, b);
    if (head.load(std::memory_order_relaxed) == nullptr) continue;
    page* gone = nullptr;
    {
      std::lock_guard<std::mutex> g(bucket_mutex(bc, b));
      page* prev = nullptr;
      for (page* p = head.load(std::memory_order_relaxed); p != nullptr; prev = p, p = p->p_cnext) {
        if (p->p_block.load(std::memory_order_relaxed) != b) continue;
        TQ_ASSERT(p->p_tranp.load(std::memory_order_relaxed) == nullptr);
        p->p_dvalid.store(0);
        if (!replay && page_idle(p)) {
          if (prev == nullptr)
            head.store(p->p_cnext, std::memory_order_relaxed);
          else
            prev->p_cnext = p->p_cnext;
          p->p_cnext = nullptr;
          gone = p;
        }
        break;
      }
    }
    if (gone != nullptr) tw_freePage(pl, gone);
  }
}

void tw_pageFreeCopy(pool* pl, page* p) { free_data(pl, p->p_wdata); }

void tw_freePage(pool* pl, page* p) {
  TQ_ASSERT(p->p_refCount.load() == 0 && p->p_writing.load() == 0 && page_clean(p));
  TQ_ASSERT(p->p_cnext == nullptr && p->p_jnext == nullptr && p->p_wnext == nullptr && p->p_tnext == nullptr);
  TQ_ASSERT(p->p_tranp.load() == nullptr && p->p_changes == nullptr);
  TQ_ASSERT(p->p_wjseg.load() == TW_JOURNAL_SEGMENTS && p->p_wdata == nullptr);
  free_data(pl, p->p_data);
  const uint64_t old = pl->pl_bcache.lb_pcount.fetch_sub(1);
  TQ_ASSERT(old > 0);
  pl->pl_gvol->gv_pcount.fetch_sub(1);
  tw_delete(pl->pl_rvol, p, TW_MEMTYPE_PAGE);
}

void tw_destroyPages(gvol*, pool* pl, bool shutdown) {
  lbcache& bc = pl->pl_bcache;
  if (bc.lb_head == nullptr) return;
  for (uint32_t i = 0; i < bc.lb_pcacheSize; ++i) {
    page* chain;
    {
      std::lock_guard<std::mutex> g(bc.lb_pcacheLocks[i % bc.lb_pcacheLockCount]);
      chain = bc.lb_head[i].exchange(nullptr, std::memory_order_relaxed);
    }
    while (chain != nullptr) {
      page* next = chain->p_cnext;
      chain->p_cnext = nullptr;
      tw_freePage(pl, chain);
      chain = next;
    }
  }
  if (!shutdown) return;
  TQ_ASSERT(bc.lb_pcount.load() == 0);
  tw_free(pl->pl_rvol, bc.lb_head, sizeof(std::atomic<page*>) * bc.lb_pcacheSize, TW_MEMTYPE_PCACHE);
  for (uint32_t i = 0; i < bc.lb_pcacheLockCount; ++i) bc.lb_pcacheLocks[i].~mutex();
  tw_free(pl->pl_rvol, bc.lb_pcacheLocks, sizeof(std::mutex) * bc.lb_pcacheLockCount, TW_MEMTYPE_PCLOCK);
  bc.lb_head = nullptr;
  bc.lb_pcacheLocks = nullptr;
}

void tw_invalidatePages(gvol* gv) {
  for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) tw_destroyPages(gv, pl, false);
}

void tw_wakeupPageCleaner(gvol* gv) {
  std::lock_guard<std::mutex> g(gv->gv_plock);
  if (gv->gv_pageCleanerRunning || gv->gv_stopping.load()) return;
  gv->gv_pageCleanerRunning = true;
  gv->gv_pageCond.notify_all();
}

namespace {

void clean_pool(gvol* gv, pool* pl) {
  lbcache& bc = pl->pl_bcache;
  for (;;) {
    if (gv->gv_stopping.load()) return;
    const uint32_t idx = bc.lb_pcacheLastFreed;
    const bool last = idx + 1 == bc.lb_pcacheSize;
    bc.lb_pcacheLastFreed = last ? 0 : idx + 1;
    page* freed = nullptr;
    {
      std::lock_guard<std::mutex> g(bc.lb_pcacheLocks[idx % bc.lb_pcacheLockCount]);
      page* prev = nullptr;
      for (page* p = bc.lb_head[idx].load(std::memory_order_relaxed); p != nullptr;) {
        page* next = p->p_cnext;
        bool remove = false;
        if (page_idle(p)) {
          const uint16_t hit = p->p_hitCount.load(std::memory_order_relaxed);
          if (hit == 0) {
            remove = true;
          } else if (p->p_dvalid.load()) {
            p->p_hitCount.store(uint16_t(hit - 1), std::memory_order_relaxed);
            remove = hit == 1;
          } else {
            p->p_hitCount.store(0, std::memory_order_relaxed);
            remove = true;
          }
        }
        if (remove) {
          if (prev == nullptr)
            bc.lb_head[idx].store(next, std::memory_order_relaxed);
          else
            prev->p_cnext = next;
          p->p_cnext = freed;
          freed = p;
        } else {
          prev = p;
        }
        p = next;
      }
    }
    while (freed != nullptr) {
      page* next = freed->p_cnext;
      freed->p_cnext = nullptr;
      tw_freePage(pl, freed);
      gv->gv_pfreed.fetch_add(1, std::memory_order_relaxed);
      freed = next;
    }
    if (last || bc.lb_pcount.load() < gv->gv_pool_page_max) return;
  }
}

}  // namespace

void tw_pageCleanerPass(gvol* gv) {
  pool* pl;
  {
    std::lock_guard<std::mutex> g(gv->gv_plock);
    pl = gv->gv_pools;
  }
  // Pools are only added at the head before start-up and removed after the
  // cleaner has been joined, so the chain below the head is stable.
  for (; pl != nullptr && !gv->gv_stopping.load(); pl = pl->pl_next) clean_pool(gv, pl);
}

void tw_pageCleaner(gvol* gv) {
  tw_set_sched();
  std::unique_lock<std::mutex> g(gv->gv_plock);
  while (!gv->gv_stopping.load()) {
    if (!gv->gv_pageCleanerRunning)
      gv->gv_pageCond.wait_for(g, std::chrono::seconds(gv->gv_page_free_interval),
                               [gv] { return gv->gv_pageCleanerRunning || gv->gv_stopping.load(); });
    gv->gv_pageCleanerRunning = false;
    if (gv->gv_stopping.load()) break;
    g.unlock();
    tw_pageCleanerPass(gv);
    g.lock();
  }
}

void tw_startPageCleaner(gvol* gv) { gv->gv_pageFreeThread = std::thread(tw_pageCleaner, gv); }

void tw_stopPageCleaner(gvol* gv) {
  {
    std::lock_guard<std::mutex> g(gv->gv_plock);
    gv->gv_stopping.store(true);
    gv->gv_pageCleanerRunning = true;
  }
  gv->gv_pageCond.notify_all();
  if (gv->gv_pageFreeThread.joinable()) gv->gv_pageFreeThread.join();
}
