// Block allocation: first fit in a volume's current data or metadata chunk,
// then another chunk of the free lists, then chunks loaded from disk, then a
// chunk taken from another volume. Freeing goes through the snapshot maps to
// the trash can or the transaction's freed runs; a commit writes both run
// lists into the bitmaps, and freed blocks become allocatable again only
// once the journal device holds that commit.
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vud/tw_alloc.h"
#include "vud/tw_fsync.h"

tw_spaceHooks tw_hooks;

namespace {

// Set while a thread gives held runs back: the chunk-state commits of that
// release must not start another one.
thread_local bool releasing_held = false;

bool two_devices(const pool* pl) { return pl->pl_super->sb_mblocks != 0; }

// First fit of `count` blocks in chunk `c`, the volume's current chunk in
// `slot`: the first block (as the chunk stores it), or TW_INVALID_BLOCK.
// A chunk left without a free block stops being current and is marked full.
uint64_t take_from_chunk(pool* pl, chunk** slot, uint64_t count) {
  chunk* c = *slot;
  std::lock_guard<std::mutex> g(c->ch_lock);
  if (c->ch_single.load(std::memory_order_relaxed) < count) return TW_INVALID_BLOCK;
  extent** link = &c->ch_extents;
  while (*link != nullptr && (*link)->ex_count < count) link = &(*link)->ex_next;
  TQ_ASSERT(*link != nullptr && "chunk counters disagree with its extents");
  extent* e = *link;
  const uint64_t block = e->ex_start, ecount = e->ex_count;
  if (ecount == count) {
    tw_freeExtent(pl->pl_rvol, e, link);
  } else {
    e->ex_start += count;
    e->ex_count -= count;
  }
  tw_decrChunkBlocks(c, count, ecount);
  if (c->ch_blocks.load(std::memory_order_relaxed) == 0) {
    *slot = nullptr;
    tw_updateChunkState(pl, c, true);
  }
  return block;
}

// A chunk of the free list with a free extent of `count` blocks; metadata
// prefers the emptiest chunks so that B-tree nodes cluster.
chunk* pick_chunk(pool* pl, uint64_t count, bool meta) {
  if (!meta) return tw_findFreeChunk(pl, count, false);
  // 32768, then max(count, 16384), halving down to count.
  for (uint64_t size = TW_CHUNK_SIZE;;) {
    if (chunk* c = tw_findFreeChunk(pl, size, true)) return c;
    if (size <= count) return nullptr;
    size = std::max(count, size == TW_CHUNK_SIZE ? TW_CHUNK_SIZE / 2 : size / 2);
  }
}

bool free_list_empty(pool* pl, bool meta) {
  std::lock_guard<std::mutex> g(pl->pl_chunks.cc_lock);
  return (meta && two_devices(pl) ? pl->pl_chunks.cc_fmlist : pl->pl_chunks.cc_fdlist) == nullptr;
}

// The bitmap of the piece [block, block + count) of one chunk: set
// (`alloc`) or cleared. With a transaction every bit must be in the other
// state first, the piece is journaled as one run record and the page joins
// the transaction; without one (replay) the page goes on the dirty list.
void apply_piece(tranp* t, pool* pl, uint64_t block, uint64_t count, bool alloc) {
  const uint64_t ch = tw_findChunkFromBlock(pl, block);
  const uint64_t bit = tw_convertBlockForBitmap(pl, block) % TW_CHUNK_SIZE;
  TQ_ASSERT(bit + count <= TW_CHUNK_SIZE);
  vol* v = t != nullptr ? t->t_vol : pl->pl_rvol;
  if (t != nullptr) {
    t->t_blocks += alloc ? int64_t(count) : -int64_t(count);
    if (!alloc) tw_getChunk(pl, ch);
  } else if (!alloc && tw_isMetaBlock(block)) {
    tw_invalDirtyPages(pl, block, count, true);
  }
  page* p = tw_getPage(t, v, tw_chunkBitmapBlock(pl, ch), true);
  uint8_t* map = p->p_data;
  for (uint64_t i = bit; i < bit + count; ++i) {
    const uint8_t m = uint8_t(1u << (i % 8));
    if (t != nullptr && alloc) TQ_ASSERT((map[i / 8] & m) == 0 && "block allocated twice");
    if (t != nullptr && !alloc) TQ_ASSERT((map[i / 8] & m) != 0 && "block freed twice");
    map[i / 8] = alloc ? uint8_t(map[i / 8] | m) : uint8_t(map[i / 8] & ~m);
  }
  if (t != nullptr) {
    tw_journalAddRecord(t, p, nullptr, alloc ? TW_EXTENT_ALLOC : TW_EXTENT_FREED, block, count);
    tw_tranAddPage(t, p);
    return;
  }
  {
    std::lock_guard<std::mutex> g(pl->pl_dlock);
    tw_addPageDirtyList(pl, p, true);
  }
  p->p_lock.unlock();
  tw_releasePage(p);
}

// A piece of a run inside one chunk, and where its bits lie.
struct piece {
  uint64_t chunk, bit;
  uint64_t block, count;
  bool alloc;
};

// A run cut where chunks end.
void cut_run(pool* pl, std::vector<piece>& out, uint64_t block, uint64_t count, bool alloc) {
  const uint64_t start = tw_isMetaBlock(block) ? pl->pl_metaAllocationStartBlock : pl->pl_allocationStartBlock;
  while (count != 0) {
    const uint64_t bit = (block - start) % TW_CHUNK_SIZE;
    const uint64_t n = std::min(count, TW_CHUNK_SIZE - bit);
    out.push_back(piece{tw_findChunkFromBlock(pl, block), bit, block, n, alloc});
    block += n;
    count -= n;
  }
}

}  // namespace

bool tw_hasSpace(pool* pl, uint64_t blocks) {
  const super* sb = pl->pl_super;
  // sb_blocks changes under the journal's lock at every commit.
  // Held runs are free in the bitmaps (and in sb_blocks) but not yet
  // allocatable.
  const uint64_t busy = __atomic_load_n(&sb->sb_blocks, __ATOMIC_RELAXED) + pl->pl_pendingBlocks.load() +
                        pl->pl_heldBlocks.load();
  if (busy > pl->pl_blocksFsyncThreshold && tw_hooks.fsyncWakeup != nullptr) tw_hooks.fsyncWakeup(pl, true);
  return busy + pl->pl_blocksReserved + blocks < sb->sb_tblocks;
}

uint64_t tw_blockAlloc(vol* v, uint64_t count, bool meta) {
  pool* pl = v->vl_pool;
  TQ_ASSERT(count != 0 && count <= TW_CHUNK_SIZE);
  chunk** slot = meta ? &v->vl_mchunk : &v->vl_chunk;
  std::unique_lock<std::mutex> al(v->vl_alock);
  for (;;) {
    const uint64_t gen = pl->pl_chunks.cc_gen.load();
    if (*slot != nullptr) {
      uint64_t block = take_from_chunk(pl, slot, count);
      if (block != TW_INVALID_BLOCK) {
        if (meta) block |= TW_META_BLOCK;
        TQ_ASSERT(tw_isAllocatedBlock(pl, block) && tw_validExtent(pl, block, count));
        return block;
      }
    }
    if (chunk* c = pick_chunk(pl, count, meta)) {
      tw_releaseChunk(v, slot);
      *slot = c;
      continue;
    }
    if (tw_readChunks(pl, count, meta) == 0) continue;
    if (pl->pl_chunks.cc_gen.load() != gen) continue;
    // Nothing on disk either: a smaller run may still be had.
    if (count > 1 && (meta || *slot != nullptr || !free_list_empty(pl, meta))) return TW_INVALID_BLOCK;
    // Another volume's current chunk. Its allocation lock comes after the
    // pool's volume lock, which must not be taken under this volume's.
    al.unlock();
    const bool reclaimed = tw_reclaimChunk(pl, v, count, meta);
    al.lock();
    if (reclaimed || pl->pl_chunks.cc_gen.load() != gen) continue;
    // Runs freed by commits not yet on the journal device come back once
    // the journal is flushed.
    if (pl->pl_heldBlocks.load() != 0) {
      al.unlock();
      if (!tw_releaseHeldBlocks(pl, true, false)) std::this_thread::yield();
      al.lock();
      continue;
    }
    // Freed blocks come back after an fsync pass.
    if (tw_hooks.fsyncWakeup != nullptr) tw_hooks.fsyncWakeup(pl, true);
    return TW_INVALID_BLOCK;
  }
}

uint64_t tw_blockAllocMeta(tranp* t, vol* v) {
  pool* pl = v->vl_pool;
  const uint64_t block = tw_blockAlloc(v, 1, true);
  TQ_ASSERT(block != TW_INVALID_BLOCK && "out of metadata space");
  TQ_ASSERT(tw_isMetaBlock(block) && block >= pl->pl_metaAllocationStartBlock &&
            block < pl->pl_metaAllocationEndBlock);
  tw_tranAddVolUsage(t, v, 1, true);
  tw_addExtent(t->t_vol, &t->t_aextents, block, 1, true, false);
  return block;
}

void tw_blockFree(tranp* t, vol* v, uint64_t block, uint64_t count, btentry* be, bool shared) {
  pool* pl = v->vl_pool;
  TQ_ASSERT(count != 0 && tw_isAllocatedBlock(pl, block) && tw_validExtent(pl, block, count));
  if (tw_hooks.snapBlockFree != nullptr)
    tw_hooks.snapBlockFree(t, pl, v, v, block, count, be, shared);
  else
    tw_extentFree(t, v, block, count, be);
  tw_tranAddVolUsage(t, v, count, false);
}

void tw_extentFree(tranp* t, vol* v, uint64_t start, uint64_t count, btentry* be) {
  if (be != nullptr && !v->vl_removing.load()) {
    TQ_ASSERT(count == 1 && tw_hooks.trashcanAdd != nullptr);
    tw_hooks.trashcanAdd(t, v, start, be);
    return;
  }
  TQ_ASSERT(v == t->t_vol && "a run freed in another volume's transaction");
  tw_addSpaceExtent(t->t_vol, &t->t_fextents, start, count, true);
}

void tw_extentsUpdateBitmap(tranp* t, pool* pl, vol* v, extent* aextents, extent* fextents) {
  vol* owner = t != nullptr ? t->t_vol : v;
  extent* a = aextents;
  extent* f = fextents;
  uint64_t as = 0, ae = 0, fs = 0, fe = 0;
  auto load_a = [&] {
    if (a != nullptr) as = a->ex_start, ae = a->ex_start + a->ex_count;
  };
  auto load_f = [&] {
    if (f != nullptr) fs = f->ex_start, fe = f->ex_start + f->ex_count;
  };
  auto next_a = [&] {
    extent* n = a->ex_next;
    tw_free(owner, a, sizeof(extent), TW_MEMTYPE_EXTENT);
    a = n;
    load_a();
  };
  auto next_f = [&] {
    extent* n = f->ex_next;
    if (t == nullptr) tw_free(owner, f, sizeof(extent), TW_MEMTYPE_EXTENT);
    f = n;
    load_f();
  };
  load_a();
  load_f();
  // Both lists are sorted: blocks allocated and freed by the same
  // transaction cancel out and never reach the bitmaps.
  std::vector<piece> pieces;
  while (a != nullptr || f != nullptr) {
    if (a != nullptr && (f == nullptr || ae <= fs)) {
      cut_run(pl, pieces, as, ae - as, true);
      next_a();
    } else if (f != nullptr && (a == nullptr || fe <= as)) {
      cut_run(pl, pieces, fs, fe - fs, false);
      next_f();
    } else if (as < fs) {
      cut_run(pl, pieces, as, fs - as, true);
      as = fs;
    } else if (fs < as) {
      cut_run(pl, pieces, fs, as - fs, false);
      fs = as;
    } else {
      const uint64_t end = std::min(ae, fe);
      as = fs = end;
      if (as == ae) next_a();
      if (f != nullptr && fs == fe) next_f();
    }
  }
  // A transaction keeps the bitmap pages it changed locked until its
  // commit ends, so every commit takes them in chunk order: with one device
  // a metadata run (bit 63) sorts after a data run of a later chunk, and two
  // commits taking the same two pages in opposite orders would wait on each
  // other for ever.
  std::sort(pieces.begin(), pieces.end(),
            [](const piece& x, const piece& y) { return x.chunk != y.chunk ? x.chunk < y.chunk : x.bit < y.bit; });
  for (const piece& p : pieces) apply_piece(t, pl, p.block, p.count, p.alloc);
}

void tw_releaseFreedBlocks(vol* v, extent* list, bool inval) {
  pool* pl = v->vl_pool;
  // The list is sorted: the next piece of the same chunk goes after the one
  // before, so its walk starts there (a long list of scattered frees would
  // otherwise walk the chunk's extents from the start for each).
  // The chunk's lock is held from one piece to the next of the same chunk,
  // so that the place of the last one stays valid.
  chunk* last = nullptr;
  extent** from = nullptr;
  std::unique_lock<std::mutex> held;
  while (list != nullptr) {
    const bool meta = tw_isMetaBlock(list->ex_start);
    if (inval && meta) tw_invalDirtyPages(pl, list->ex_start, list->ex_count, false);
    const uint64_t start = meta ? pl->pl_metaAllocationStartBlock : pl->pl_allocationStartBlock;
    uint64_t block = list->ex_start, count = list->ex_count;
    while (count != 0) {
      const uint64_t n = std::min(count, TW_CHUNK_SIZE - (block - start) % TW_CHUNK_SIZE);
      const uint64_t ch = tw_findChunkFromBlock(pl, block);
      chunk* c = tw_chunkLookup(pl, ch);
      TQ_ASSERT(c != nullptr && "blocks freed into a chunk that is not loaded");
      // A single device's metadata blocks live in data chunks, which hold
      // plain numbers.
      const uint64_t stored = meta && !two_devices(pl) ? tw_getActualBlock(block) : block;
      if (c != last) {
        if (held.owns_lock()) held.unlock();
        held = std::unique_lock<std::mutex>(c->ch_lock);
        from = &c->ch_extents;
        last = c;
      }
      const bool was_full = c->ch_blocks.load(std::memory_order_relaxed) == 0;
      TQ_ASSERT(tw_validExtent(pl, block, n));
      if (*from == nullptr || (*from)->ex_start > stored) from = &c->ch_extents;
      const uint64_t len = tw_addRun(pl->pl_rvol, from, stored, n, true, false, &from);
      TQ_ASSERT(len <= TW_CHUNK_SIZE);
      if (was_full) {
        tw_updateChunkState(pl, c, false);
        std::lock_guard<std::mutex> cg(pl->pl_chunks.cc_lock);
        tw_addChunkBlocks(c, n, len);
        tw_addFreeChunk(pl, c);
      } else {
        tw_addChunkBlocks(c, n, len);
      }
      block += n;
      count -= n;
    }
    extent* next = list->ex_next;
    tw_free(v, list, sizeof(extent), TW_MEMTYPE_EXTENT);
    list = next;
  }
}

void tw_releaseCommittedBlocks(vol* v, extent* list, bool inval, uint64_t seq) {
  if (list == nullptr) return;
  pool* pl = v->vl_pool;
  journal* j = pl->pl_gvol->gv_journal;
  if (j == nullptr || !j->j_started.load() || seq == 0 || j->j_pseq.load() >= seq) {
    tw_releaseFreedBlocks(v, list, inval);
    return;
  }
  if (inval)
    for (const extent* e = list; e != nullptr; e = e->ex_next)
      if (tw_isMetaBlock(e->ex_start)) tw_invalDirtyPages(pl, e->ex_start, e->ex_count, false);
  // The runs may outlive the volume: they move to the pool's root volume.
  vol* rv = pl->pl_rvol;
  heldRuns* h = tw_new<heldRuns>(rv, TW_MEMTYPE_EXTENT);
  h->hr_seq = seq;
  extent** tail = &h->hr_runs;
  while (list != nullptr) {
    extent* next = list->ex_next;
    if (v == rv) {
      list->ex_next = nullptr;
      *tail = list;
    } else {
      tw_setExtent(rv, list->ex_start, list->ex_count, nullptr, tail);
      tw_free(v, list, sizeof(extent), TW_MEMTYPE_EXTENT);
    }
    h->hr_blocks += (*tail)->ex_count;
    tail = &(*tail)->ex_next;
    list = next;
  }
  pl->pl_heldBlocks.fetch_add(h->hr_blocks);
  std::lock_guard<std::mutex> g(pl->pl_hlock);
  // Oldest commit first: a commit that got its sequence before one already
  // held (rare: two commits racing) goes in its place.
  if (pl->pl_heldLast == nullptr || pl->pl_heldLast->hr_seq <= seq) {
    (pl->pl_heldLast != nullptr ? pl->pl_heldLast->hr_next : pl->pl_held) = h;
    pl->pl_heldLast = h;
    return;
  }
  heldRuns** link = &pl->pl_held;
  while ((*link)->hr_seq <= seq) link = &(*link)->hr_next;
  h->hr_next = *link;
  *link = h;
}

bool tw_releaseHeldBlocks(pool* pl, bool wait, bool all) {
  if (releasing_held || pl->pl_heldBlocks.load() == 0) return false;
  journal* j = pl->pl_gvol->gv_journal;
  if (wait && !all && j != nullptr) {
    const uint64_t last = tw_heldBlocksSeq(pl);
    if (last != 0 && j->j_pseq.load() < last) {
      // The flush makes every commit up to `last` durable, block-map
      // updates of other writes among them: their data goes to the device
      // first, as in the fsync pass.
      tw_fsync_internal(pl->pl_fd, pl->pl_gvol, pl);
      tw_journalWait(j, last);
    }
  }
  const uint64_t durable = all || j == nullptr ? UINT64_MAX : j->j_pseq.load();
  heldRuns* due = nullptr;
  {
    std::lock_guard<std::mutex> g(pl->pl_hlock);
    heldRuns** link = &pl->pl_held;
    while (*link != nullptr && (*link)->hr_seq <= durable) link = &(*link)->hr_next;
    if (link == &pl->pl_held) return false;
    due = pl->pl_held;
    pl->pl_held = *link;
    *link = nullptr;
    if (pl->pl_held == nullptr) pl->pl_heldLast = nullptr;
  }
  releasing_held = true;
  while (due != nullptr) {
    heldRuns* next = due->hr_next;
    const uint64_t blocks = due->hr_blocks;
    tw_releaseFreedBlocks(pl->pl_rvol, due->hr_runs, false);
    tw_delete(pl->pl_rvol, due, TW_MEMTYPE_EXTENT);
    pl->pl_heldBlocks.fetch_sub(blocks);
    due = next;
  }
  releasing_held = false;
  return true;
}

uint64_t tw_heldBlocksSeq(pool* pl) {
  if (pl->pl_heldBlocks.load() == 0) return 0;
  std::lock_guard<std::mutex> g(pl->pl_hlock);
  return pl->pl_heldLast != nullptr ? pl->pl_heldLast->hr_seq : 0;
}

void tw_validateBitmap(pool* pl, uint64_t block, uint64_t count) {
  TQ_ASSERT(tw_isAllocatedBlock(pl, block) && tw_validExtent(pl, block, count));
  const uint64_t start = tw_isMetaBlock(block) ? pl->pl_metaAllocationStartBlock : pl->pl_allocationStartBlock;
  while (count != 0) {
    const uint64_t bit = (block - start) % TW_CHUNK_SIZE;
    const uint64_t n = std::min(count, TW_CHUNK_SIZE - bit);
    page* p = tw_getPage(nullptr, pl->pl_rvol, tw_chunkBitmapBlock(pl, tw_findChunkFromBlock(pl, block)), false);
    for (uint64_t i = bit; i < bit + n; ++i)
      TQ_ASSERT((p->p_data[i / 8] >> (i % 8)) & 1 || !"block in use but free in its bitmap");
    p->p_lock.unlock_shared();
    tw_releasePage(p);
    block += n;
    count -= n;
  }
}

void tw_displayAllocStats(pool* pl) {
  tw_log("blocks in use in pool (id %d) %ld, pending release %ld  being allocated %ld\n", int(pl->pl_super->sb_pid),
         long(pl->pl_super->sb_blocks), long(pl->pl_blocksInTrashcan.load()), long(pl->pl_pendingBlocks.load()));
}
