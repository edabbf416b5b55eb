// The chunk cache of a pool: chunks loaded from their summary state and
// bitmap block, each with its sorted free extents, found by number in a hash
// table and, while they have free blocks and belong to no volume, on the
// free list of their kind. Loading a chunk marks it loaded (2) in its
// summary block inside a transaction, zeroing the bitmap block of a chunk
// never used (0); a chunk whose last block goes is marked full (3).
//
// Chunk extents are accounted on the pool's root volume, whoever moves them.
#include <string.h>

#include <algorithm>

#include "vud/tw_alloc.h"

namespace {

bool two_devices(const pool* pl) { return pl->pl_super->sb_mblocks != 0; }

// Whether a chunk holds metadata blocks only (a two-device pool's metadata
// chunks).
bool meta_chunk(const pool* pl, uint64_t ch) { return two_devices(pl) && ch >= pl->pl_metaChunkStart; }

// The number of chunks of a kind: data chunks are [0, pl_metaChunkStart);
// a two-device pool's metadata chunks follow them, a single device's share
// the data chunks.
uint64_t chunk_limit(const pool* pl, bool meta) {
  if (meta && two_devices(pl))
    return pl->pl_metaChunkStart +
           (tw_getActualBlock(pl->pl_metaAllocationEndBlock) - TW_FIRST_BLOCK) / TW_CHUNK_SIZE;
  return pl->pl_metaChunkStart;
}

std::atomic<uint64_t>& cursor(pool* pl, bool meta) { return meta ? pl->pl_nextMChunk : pl->pl_nextChunk; }

void advance(std::atomic<uint64_t>& c, uint64_t to) {
  uint64_t cur = c.load();
  while (cur < to && !c.compare_exchange_weak(cur, to)) {
  }
}

// Sets a chunk's state in its summary page, held exclusively by `t`.
void set_state(tranp* t, page* sp, uint64_t ch, tw_chunkState st) {
  tw_setChunkState(sp->p_data, ch, st);
  tw_pageAddChange(t->t_vol, sp, tw_chunkOffset(ch), 1);
  tw_tranAddPage(t, sp);
}

// Creates chunk `ch` in state `st` (the summary page `sp` held exclusively
// in `t`), adds it to the cache and commits `t`. Returns the chunk.
chunk* load_chunk(pool* pl, tranp* t, page* sp, uint64_t ch, tw_chunkState st) {
  vol* rv = pl->pl_rvol;
  const uint64_t bitmap = tw_chunkBitmapBlock(pl, ch);
  chunk* c = tw_newChunk(pl, ch);
  std::lock_guard<std::mutex> g(c->ch_lock);
  if (st == TW_CHUNK_UNUSED) tw_zeroBlock(t, rv, bitmap);
  tw_readChunkExtents(pl, rv, c, bitmap, st == TW_CHUNK_UNUSED, st == TW_CHUNK_FULL);
  if (st != TW_CHUNK_FULL) set_state(t, sp, ch, c->ch_blocks.load() == 0 ? TW_CHUNK_FULL : TW_CHUNK_LOADED);
  else tw_releaseDirtyPage(t, sp, true);
  tw_chunkAdd(pl, c);
  tw_tranCommit(t, true);
  return c;
}

}  // namespace

void tw_initChunks(pool* pl) {
  chunkcache& cc = pl->pl_chunks;
  const uint32_t n = pl->pl_gvol->gv_chunk_cache_size != 0 ? pl->pl_gvol->gv_chunk_cache_size : 1024;
  cc.cc_lists = static_cast<chunk**>(tw_zalloc(pl->pl_rvol, sizeof(chunk*) * n, TW_MEMTYPE_CHUNKCACHE));
  cc.cc_size = n;
  cc.cc_fdlist = cc.cc_fmlist = nullptr;
}

void tw_freeChunks(pool* pl) {
  chunkcache& cc = pl->pl_chunks;
  if (cc.cc_lists == nullptr) return;
  for (uint32_t i = 0; i < cc.cc_size; ++i) {
    while (chunk* c = cc.cc_lists[i]) {
      cc.cc_lists[i] = c->ch_hnext;
      tw_freeExtentList(pl->pl_rvol, &c->ch_extents);
      tw_delete(pl->pl_rvol, c, TW_MEMTYPE_CHUNK);
    }
  }
  tw_free(pl->pl_rvol, cc.cc_lists, sizeof(chunk*) * cc.cc_size, TW_MEMTYPE_CHUNKCACHE);
  cc.cc_lists = nullptr;
  cc.cc_fdlist = cc.cc_fmlist = nullptr;
}

chunk* tw_newChunk(pool* pl, uint64_t ch) {
  chunk* c = tw_new<chunk>(pl->pl_rvol, TW_MEMTYPE_CHUNK);
  c->ch_chunk = ch;
  return c;
}

void tw_addFreeChunk(pool* pl, chunk* c) {
  chunkcache& cc = pl->pl_chunks;
  TQ_ASSERT(!c->ch_onFreeList);
  chunk*& head = meta_chunk(pl, c->ch_chunk) ? cc.cc_fmlist : cc.cc_fdlist;
  c->ch_fnext = head;
  head = c;
  c->ch_onFreeList = true;
  cc.cc_gen.fetch_add(1);
}

void tw_chunkAdd(pool* pl, chunk* c) {
  chunkcache& cc = pl->pl_chunks;
  std::lock_guard<std::mutex> g(cc.cc_lock);
  chunk*& bucket = cc.cc_lists[c->ch_chunk % cc.cc_size];
  c->ch_hnext = bucket;
  bucket = c;
  if (c->ch_blocks.load() != 0) tw_addFreeChunk(pl, c);
}

chunk* tw_chunkLookup(pool* pl, uint64_t ch) {
  chunkcache& cc = pl->pl_chunks;
  std::lock_guard<std::mutex> g(cc.cc_lock);
  for (chunk* c = cc.cc_lists[ch % cc.cc_size]; c != nullptr; c = c->ch_hnext)
    if (c->ch_chunk == ch) return c;
  return nullptr;
}

chunk* tw_findFreeChunk(pool* pl, uint64_t count, bool meta) {
  chunkcache& cc = pl->pl_chunks;
  std::lock_guard<std::mutex> g(cc.cc_lock);
  for (chunk** link = meta && two_devices(pl) ? &cc.cc_fmlist : &cc.cc_fdlist; *link != nullptr;
       link = &(*link)->ch_fnext) {
    chunk* c = *link;
    if (c->ch_single.load(std::memory_order_relaxed) < count) continue;
    *link = c->ch_fnext;
    c->ch_fnext = nullptr;
    c->ch_onFreeList = false;
    return c;
  }
  return nullptr;
}

void tw_addChunkBlocks(chunk* c, uint64_t count, uint64_t single) {
  const uint64_t blocks = c->ch_blocks.load(std::memory_order_relaxed) + count;
  TQ_ASSERT(blocks <= TW_CHUNK_SIZE && single <= TW_CHUNK_SIZE);
  c->ch_blocks.store(uint16_t(blocks), std::memory_order_relaxed);
  if (single > c->ch_single.load(std::memory_order_relaxed))
    c->ch_single.store(uint16_t(single), std::memory_order_relaxed);
  TQ_ASSERT(c->ch_single.load(std::memory_order_relaxed) <= blocks);
}

void tw_decrChunkBlocks(chunk* c, uint64_t count, uint64_t ecount) {
  const uint64_t blocks = c->ch_blocks.load(std::memory_order_relaxed);
  TQ_ASSERT(count <= blocks);
  c->ch_blocks.store(uint16_t(blocks - count), std::memory_order_relaxed);
  const uint64_t old = c->ch_single.load(std::memory_order_relaxed);
  if (ecount != old) return;
  uint64_t single = 0;
  for (const extent* e = c->ch_extents; e != nullptr; e = e->ex_next) {
    single = std::max(single, e->ex_count);
    if (single >= old) break;
  }
  c->ch_single.store(uint16_t(single), std::memory_order_relaxed);
}

void tw_readChunkExtents(pool* pl, vol* v, chunk* c, uint64_t bitmap, bool all, bool full) {
  TQ_ASSERT(c->ch_extents == nullptr && c->ch_blocks.load() == 0);
  if (full) return;
  vol* rv = pl->pl_rvol;
  const uint64_t start = tw_findChunkStartBlock(pl, c->ch_chunk);
  const uint64_t end = tw_getAllocationEndBlock(pl, tw_isMetaBlock(start));
  TQ_ASSERT(start + TW_CHUNK_SIZE <= end && "chunk beyond the allocation end");
  if (all) {
    tw_setExtent(rv, start, TW_CHUNK_SIZE, nullptr, &c->ch_extents);
    tw_addChunkBlocks(c, TW_CHUNK_SIZE, TW_CHUNK_SIZE);
    return;
  }
  page* p = tw_getPage(nullptr, v, bitmap, true);
  const uint64_t* w = reinterpret_cast<const uint64_t*>(p->p_data);
  extent** tail = &c->ch_extents;
  uint64_t blocks = 0, single = 0;
  uint64_t i = 0;
  // Runs of zero bits, a word at a time where a word is all ones or zeros.
  while (i < TW_CHUNK_SIZE) {
    const uint64_t word = w[i / 64];
    if ((i % 64) == 0 && word == ~uint64_t(0)) {
      i += 64;
      continue;
    }
    if ((word >> (i % 64)) & 1) {
      ++i;
      continue;
    }
    uint64_t j = i + 1;
    while (j < TW_CHUNK_SIZE) {
      const uint64_t wj = w[j / 64];
      if ((j % 64) == 0 && wj == 0) {
        j += 64;
        continue;
      }
      if ((wj >> (j % 64)) & 1) break;
      ++j;
    }
    extent* e = tw_setExtent(rv, start + i, j - i, nullptr, tail);
    tail = &e->ex_next;
    blocks += j - i;
    single = std::max(single, j - i);
    i = j;
  }
  p->p_lock.unlock();
  tw_releasePage(p);
  tw_addChunkBlocks(c, blocks, single);
}

int tw_readChunks(pool* pl, uint64_t count, bool meta) {
  TQ_ASSERT(count != 0 && count <= TW_CHUNK_SIZE);
  vol* rv = pl->pl_rvol;
  const uint64_t limit = chunk_limit(pl, meta);
  std::atomic<uint64_t>& next = cursor(pl, meta);
  for (;;) {
    const uint64_t from = next.load();
    if (from >= limit) return 1;
    const uint64_t to = std::min(limit, (from / TW_SUMMARY_CHUNKS + 1) * TW_SUMMARY_CHUNKS);
    tranp* t = tw_tranInit(rv);
    // The summary page's exclusive lock serialises the loading of its chunks.
    page* sp = tw_getPage(t, rv, tw_chunkBlock(pl, from), true);
    uint64_t ch = from;
    tw_chunkState st = TW_CHUNK_FULL;
    for (; ch < to; ++ch) {
      if (ch % 4 == 0 && ch + 4 <= to && sp->p_data[tw_chunkOffset(ch)] == 0xFF) {
        ch += 3;
        continue;
      }
      st = tw_getChunkState(sp->p_data, ch);
      if (st == TW_CHUNK_UNUSED || st == TW_CHUNK_AVAILABLE) break;
    }
    advance(next, std::min(ch + 1, to));
    if (ch >= to) {
      tw_releaseDirtyPage(t, sp, true);
      tw_tranCommit(t, true);
      continue;
    }
    chunk* c = load_chunk(pl, t, sp, ch, st);
    if (c->ch_single.load() >= count) return 0;
  }
}

void tw_updateChunkState(pool* pl, chunk* c, bool full) {
  vol* rv = pl->pl_rvol;
  tranp* t = tw_tranInit(rv);
  page* sp = tw_getPage(t, rv, tw_chunkBlock(pl, c->ch_chunk), true);
  set_state(t, sp, c->ch_chunk, full ? TW_CHUNK_FULL : TW_CHUNK_LOADED);
  tw_tranCommit(t, true);
}

void tw_getChunk(pool* pl, uint64_t ch) {
  if (tw_chunkLookup(pl, ch) != nullptr) return;
  vol* rv = pl->pl_rvol;
  const uint64_t sblock = tw_chunkBlock(pl, ch);
  {
    page* sp = tw_getPage(nullptr, rv, sblock, false);
    const tw_chunkState st = tw_getChunkState(sp->p_data, ch);
    sp->p_lock.unlock_shared();
    tw_releasePage(sp);
    // Loaded: its loader added it to the cache before giving the page up.
    if (st == TW_CHUNK_LOADED) return;
  }
  tranp* t = tw_tranInit(rv);
  page* sp = tw_getPage(t, rv, sblock, true);
  if (tw_chunkLookup(pl, ch) != nullptr || tw_getChunkState(sp->p_data, ch) == TW_CHUNK_LOADED) {
    tw_releaseDirtyPage(t, sp, true);
    tw_tranCommit(t, true);
    return;
  }
  load_chunk(pl, t, sp, ch, tw_getChunkState(sp->p_data, ch));
}

void tw_releaseChunk(vol* v, chunk** slot) {
  chunk* c = *slot;
  if (c == nullptr) return;
  *slot = nullptr;
  pool* pl = v->vl_pool;
  std::lock_guard<std::mutex> g(c->ch_lock);
  if (c->ch_blocks.load() == 0) return;
  std::lock_guard<std::mutex> cg(pl->pl_chunks.cc_lock);
  tw_addFreeChunk(pl, c);
}

void tw_releaseChunks(vol* v) {
  std::lock_guard<std::mutex> g(v->vl_alock);
  tw_releaseChunk(v, &v->vl_chunk);
  tw_releaseChunk(v, &v->vl_mchunk);
}

bool tw_reclaimChunk(pool* pl, vol* v, uint64_t count, bool meta) {
  // With one device data and metadata come from the same chunks: a run of
  // either kind may take any current chunk, the asking volume's other one
  // too (else a volume whose data chunk holds the free blocks would run out
  // of metadata space, which is fatal, with space left).
  const bool shared = !two_devices(pl);
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  for (vol* o = pl->pl_rvol; o != nullptr; o = o == pl->pl_rvol ? pl->pl_vols : o->vl_next) {
    std::lock_guard<std::mutex> ag(o->vl_alock);
    chunk** slots[2] = {meta ? &o->vl_mchunk : &o->vl_chunk, shared ? (meta ? &o->vl_chunk : &o->vl_mchunk) : nullptr};
    for (chunk** slot : slots) {
      if (slot == nullptr || (o == v && slot == slots[0])) continue;
      if (*slot == nullptr || (*slot)->ch_single.load() < count) continue;
      tw_releaseChunk(o, slot);
      return true;
    }
  }
  return false;
}

void tw_markChunksAvailable(pool* pl, bool replay) {
  vol* rv = pl->pl_rvol;
  const uint64_t first = tw_chunkBlock(pl, 0);
  for (uint64_t i = 0; i < pl->pl_super->sb_cblocks; ++i) {
    tranp* t = replay ? nullptr : tw_tranInit(rv);
    page* sp = tw_getPage(t, rv, first + i, true);
    const uint32_t n =
        tw_summaryLoadedToAvailable(sp->p_data, [&](uint32_t off) { if (t) tw_pageAddChange(rv, sp, off, 1); });
    if (replay) {
      if (n != 0) {
        std::lock_guard<std::mutex> g(pl->pl_dlock);
        tw_addPageDirtyList(pl, sp, true);
      }
      sp->p_lock.unlock();
      tw_releasePage(sp);
      continue;
    }
    tw_releaseDirtyPage(t, sp, true);
    tw_tranCommit(t, true);
  }
}

void tw_settleChunkStates(pool* pl) {
  vol* rv = pl->pl_rvol;
  const uint64_t first = tw_chunkBlock(pl, 0);
  const uint64_t chunks = chunk_limit(pl, true);
  for (uint64_t i = 0; i < pl->pl_super->sb_cblocks; ++i) {
    page* sp = tw_getPage(nullptr, rv, first + i, true);
    bool changed = false;
    const uint64_t end = std::min(chunks, (i + 1) * TW_SUMMARY_CHUNKS);
    for (uint64_t ch = i * TW_SUMMARY_CHUNKS; ch < end; ++ch) {
      const tw_chunkState st = tw_getChunkState(sp->p_data, ch);
      if (st != TW_CHUNK_LOADED && st != TW_CHUNK_FULL) continue;
      page* bp = tw_getPage(nullptr, rv, tw_chunkBitmapBlock(pl, ch), false);
      bool all = true;
      const uint64_t* w = reinterpret_cast<const uint64_t*>(bp->p_data);
      for (uint64_t k = 0; k < TW_CHUNK_SIZE / 64 && all; ++k) all = w[k] == ~uint64_t(0);
      bp->p_lock.unlock_shared();
      tw_releasePage(bp);
      const tw_chunkState want = all ? TW_CHUNK_FULL : TW_CHUNK_AVAILABLE;
      if (st == want) continue;
      tw_setChunkState(sp->p_data, ch, want);
      changed = true;
    }
    if (changed) {
      std::lock_guard<std::mutex> g(pl->pl_dlock);
      tw_addPageDirtyList(pl, sp, true);
    }
    sp->p_lock.unlock();
    tw_releasePage(sp);
  }
}
