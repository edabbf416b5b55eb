// The write path: callers queue writes on their volume; the pool's writer
// thread picks batches up, numbers them, turns all-zero writes into block
// removals, places the data in the volume's reserved run of blocks, hands
// the caller an extent map, merges writes whose blocks follow each other
// into device writes of up to max_write_size, queues their block-map
// updates for the updater and writes the data (synchronously, or through
// native AIO with completions finished in issue order).
#include <errno.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vud/tw_vol.h"
#include "vud/tw_write.h"

namespace {

// Rounds down, which loses nothing here: request sizes are built as a block count times
// TW_BLOCK_SIZE.
uint64_t blocks_of(uint64_t bytes) { return bytes / TW_BLOCK_SIZE; }

// The bytes of block `first` .. first + n of a request's data as iovec
// entries cut from the caller's, appended at out[*cnt]; false when they do
// not fit in `cap`.
bool slice_iov(const writeRequest* w, uint64_t first, uint64_t n, iovec* out, uint32_t* cnt, uint32_t cap) {
  // Walks the entries with `skip` bytes still to pass over and `want` bytes still to take. With
  // entries of 3 and 5 blocks, first = 2 and n = 3, the first entry yields its last block, skip
  // drops to 0, and the second yields its first two blocks: two entries appended.
  uint64_t skip = first * TW_BLOCK_SIZE, want = n * TW_BLOCK_SIZE;
  for (int i = 0; i < w->wr_iovcnt && want != 0; ++i) {
    const iovec& e = w->wr_iov[i];
    if (skip >= e.iov_len) {
      skip -= e.iov_len;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(e.iov_len - skip, want);
    // On this return *cnt has already moved past the pieces that did fit, so a caller that goes on
    // after a false must count in a copy of its own.
    if (*cnt == cap) return false;
    out[(*cnt)++] = iovec{static_cast<uint8_t*>(e.iov_base) + skip, size_t(take)};
    want -= take;
    skip = 0;
  }
  TQ_ASSERT(want == 0 && "a write's iovecs hold fewer bytes than its size");
  return true;
}

// `n` must not exceed TW_BLOCK_SIZE, the length of the zero array compared against;
// tw_writeBlockIsZero keeps to this by asking for at most what is left of one block.
bool all_zero(const uint8_t* p, size_t n) {
  static const uint8_t zeros[TW_BLOCK_SIZE] = {};
  return memcmp(p, zeros, n) == 0;
}

// ---- Queueing ----

// Whether `w` shares a block with `from` or any request after it on the
// write list. Queued requests are picked up, numbered and applied to the
// block map in list order, so a request put ahead of one it overlaps would
// land under it: the older data would win over the newer.
bool overlaps_any(const writeRequest* from, const writeRequest* w) {
  // Ranges are half open: a request for blocks 10 to 13 (offset 10, count 4) does not overlap one
  // starting at 14. The walk goes on to the end of the list because the list need not be sorted by
  // offset.
  for (const writeRequest* x = from; x != nullptr; x = x->wr_wnext)
    if (x->wr_off < w->wr_off + w->wr_count && w->wr_off < x->wr_off + x->wr_count) return true;
  return false;
}

// The flag is set under pl_wlock even when no notify follows. With pl_writerTimeout at 0 the
// writer sleeps just gv_writer_interval and finds the flag when that ends; after an idle sleep the
// timeout is 60 seconds, so then it has to be woken. Call it without holding a volume's vl_wlock:
// drained() takes vl_wlock while pl_wlock is held, and the opposite nesting could deadlock.
void signal_writer(pool* pl, bool force) {
  std::lock_guard<std::mutex> g(pl->pl_wlock);
  pl->pl_writePending = true;
  if (force || pl->pl_writerTimeout.load() != 0) pl->pl_writerCond.notify_one();
}

// ---- Extent maps ----

tw_emap* init_emap(vol* v, const writeRequest* w) {
  const bool frag = w->wr_type == TW_UPDATE_FRAGMENTED_REQUEST;
  // A fragmented request gets room for one extent per block, the worst case of blocks that
  // alternate between zero and data or are allocated singly. pe_size records this allocated size,
  // not the number of extents filled in.
  const uint32_t size = uint32_t(sizeof(tw_emap) + sizeof(tw_emapExtent) * (frag ? w->wr_count : 1));
  tw_emap* m = static_cast<tw_emap*>(tw_zalloc(v, size, TW_MEMTYPE_EMAP));
  m->pe_vol = v;
  m->pe_offset = w->wr_off;
  m->pe_size = size;
  if (!frag) {
    // For a removal wr_block was set to TW_INVALID_BLOCK before this call, so the map shows one
    // hole over the whole range.
    m->pe_emap[0].pe_block = w->wr_block;
    m->pe_emap[0].pe_count = w->wr_count;
    return m;
  }
  uint32_t i = 0;
  for (const extent* e = w->wr_extent; e != nullptr; e = e->ex_next, ++i) {
    m->pe_emap[i].pe_block = e->ex_start;
    m->pe_emap[i].pe_count = uint32_t(e->ex_count);
  }
  return m;
}

// ---- Block placement ----

[[noreturn]] void out_of_space(pool* pl) {
  tw_log("%ld Out of space - total blocks %ld in use %ld pending %ld\n", long(pl->pl_gvol->gv_identity),
         long(pl->pl_super->sb_tblocks), long(__atomic_load_n(&pl->pl_super->sb_blocks, __ATOMIC_RELAXED)),
         long(pl->pl_pendingBlocks.load()));
  tw_exit(ENOSPC);
}

// Gives back blocks that pickup() counted as pending, for requests that turn into removals or go
// back on the queue. The counter is unsigned, so taking off more than was added would wrap; hence
// the assert.
void pending_sub(pool* pl, uint64_t blocks) {
  const uint64_t was = pl->pl_pendingBlocks.fetch_sub(blocks);
  TQ_ASSERT(was >= blocks && "pending blocks below zero");
}

// Tries a full chunk, then enough for the rest of the batch (`pcount`), then just the current
// request (`ecount`). With 40 blocks left in the batch and a request of 8, and a chunk larger than
// 40, it asks for a chunk, then 40, then 8. If all are refused vl_acount is 0 and the callers fall
// back to allocate_extent. Any earlier run must be used up or released first, as vl_wblock is
// overwritten.
void reserve_blocks(vol* v, uint64_t ecount, uint64_t pcount) {
  uint64_t b = tw_blockAlloc(v, TW_CHUNK_SIZE, false);
  uint64_t n = TW_CHUNK_SIZE;
  if (b == TW_INVALID_BLOCK && pcount < TW_CHUNK_SIZE) b = tw_blockAlloc(v, n = pcount, false);
  if (b == TW_INVALID_BLOCK && ecount < pcount && ecount < TW_CHUNK_SIZE) b = tw_blockAlloc(v, n = ecount, false);
  v->vl_wblock = b;
  v->vl_acount = b == TW_INVALID_BLOCK ? 0 : n;
}

// Appends extents of `ecount` blocks from the allocator, asking for `count`
// at a time and halving on refusal.
extent** allocate_extent(vol* v, extent** link, uint64_t ecount, uint64_t count) {
  // The smaller size is kept after a refusal. Asking for 8 blocks with 8 and 4 refused and 2
  // granted gives four extents of 2. When even a single block is refused, count reaches 0 and the
  // process exits through out_of_space.
  count = std::max<uint64_t>(count, 1);
  while (ecount != 0) {
    const uint64_t n = std::min(count, ecount);
    const uint64_t b = tw_blockAlloc(v, n, false);
    if (b == TW_INVALID_BLOCK) {
      count /= 2;
      if (count == 0) out_of_space(v->vl_pool);
      continue;
    }
    tw_setExtent(v, b, n, nullptr, link);
    link = &(*link)->ex_next;
    ecount -= n;
  }
  // Points at the ex_next of the last extent added, so the caller can go on appending to the same
  // list.
  return link;
}

// Runs of non-zero blocks from the reserved run (or the allocator), runs of
// zero blocks at TW_INVALID_BLOCK.
void convert_zero_writes(vol* v, writeRequest* w, const std::vector<bool>& zero) {
  w->wr_type = TW_UPDATE_FRAGMENTED_REQUEST;
  extent** link = &w->wr_extent;
  uint32_t i = 0;
  while (i < w->wr_count) {
    // Each turn takes the longest run of blocks that are alike. Flags data, data, zero, zero, data
    // give three extents: 2 blocks of data, a hole of 2, and 1 block of data. The counts add up to
    // wr_count, which iovec_fragmented relies on to find its place in the caller's data.
    uint32_t j = i;
    while (j < w->wr_count && zero[j] == zero[i]) ++j;
    const uint64_t n = j - i;
    if (zero[i]) {
      tw_setExtent(v, TW_INVALID_BLOCK, n, nullptr, link);
      link = &(*link)->ex_next;
    } else if (v->vl_acount >= n) {
      tw_setExtent(v, v->vl_wblock, n, nullptr, link);
      link = &(*link)->ex_next;
      v->vl_wblock += n;
      v->vl_acount -= n;
    } else {
      // The reserved run is too short for this stretch and is left as it is, so a shorter stretch
      // later in the same request may still use it.
      link = allocate_extent(v, link, n, n);
    }
    i = j;
  }
}

void allocate_blocks(vol* v, writeRequest* w, const std::vector<bool>& zero, uint32_t zeros, uint64_t pcount) {
  const uint64_t ecount = w->wr_count;
  // A remainder too small for the whole request is given back before a new run is reserved,
  // because reserve_blocks overwrites vl_wblock and would lose those blocks. With 3 blocks left
  // and a request of 8, the 3 are released first.
  if (v->vl_acount != 0 && v->vl_acount < ecount) tw_releaseReservedBlocks(v);
  if (v->vl_acount == 0) reserve_blocks(v, ecount, pcount);
  if (zeros != 0) {
    convert_zero_writes(v, w, zero);
  } else if (v->vl_acount >= ecount) {
    w->wr_block = v->vl_wblock;
    v->vl_wblock += ecount;
    v->vl_acount -= ecount;
  } else {
    w->wr_type = TW_UPDATE_FRAGMENTED_REQUEST;
    // No single run was long enough, so the search starts at half the request: 5 blocks are asked
    // for as 2, 2 and 1 if nothing is refused.
    allocate_extent(v, &w->wr_extent, ecount, ecount / 2);
  }
}

// ---- Device writes ----

void respond_write(gvol* gv, vol* v, tw_wio* wio) {
  // Keeps the caller from being told twice. One call answers the whole merged range, named by the
  // cookies of its first and last requests.
  if (wio->wi_responded) return;
  wio->wi_responded = true;
  gv->gv_queueWriteDone(v->vl_cookie, wio->wi_first->wr_cookie, wio->wi_last->wr_cookie);
  tw_statsAdd(v, TW_WRITE_CALL_DONE, false, &wio->wi_start);
  std::lock_guard<std::mutex> u(v->vl_ulock);
  v->vl_fstart = wio->wi_last->wr_start;
}

void free_wio(vol* v, tw_wio* wio) {
  // wi_iovSize is nonzero just for an array allocated for this write. At 0 the entries belong to
  // the caller or are the volume's own vl_iov, and must not be freed here.
  if (wio->wi_iovSize != 0) tw_free(v, const_cast<iovec*>(wio->wi_iov), wio->wi_iovSize, TW_MEMTYPE_IOV);
  tw_delete(v, wio, TW_MEMTYPE_WIO);
}

void write_done(gvol* gv, pool* pl, vol* v, tw_wio* wio) {
  writeRequest* last = wio->wi_last;
  for (writeRequest* w = wio->wi_first;;) {
    // The link is read first because tw_writeRequestDone may free `w`. The end is found by
    // comparing with wi_last, not by a null link.
    writeRequest* next = w->wr_wnext;
    const bool end = w == last;
    tw_writeRequestDone(gv, v, w);
    if (end) break;
    w = next;
  }
  const uint64_t wseq = v->vl_wseq.load();
  // Wakes the updater when enough written data waits for an fsync, or when the volume has gone
  // quiet: with vl_rseq, vl_wseq and vl_useq all at 12, for example, no queued request is still
  // unfinished.
  if (v->vl_fsyncData.load() >= gv->gv_fsync_thresh || (wseq == v->vl_rseq.load() && wseq == v->vl_useq.load()))
    tw_wakeupUpdater(pl, v, 0, false);
  free_wio(v, wio);
  // Starts a range sync after gv_writtenThreshold device writes (pl_dataWritten counts writes, not
  // bytes), but holds it back while data reads are running, and also while metadata reads are
  // running if metadata shares the data file.
  if (!pl->pl_directIO && pl->pl_dataWritten.load() >= gv->gv_writtenThreshold && pl->pl_dataReads.load() == 0 &&
      (pl->pl_mfd != pl->pl_fd || pl->pl_metaReads.load() == 0)) {
    pl->pl_dataWritten.store(0);
    tw_sync_range(gv, pl, pl->pl_fd, false);
  }
}

// From the head of the volume's list of asynchronous writes, finishes every
// write with nothing left in flight, so that writes finish in issue order.
void finish_in_order(gvol* gv, pool* pl, vol* v) {
  // With writes 1, 2 and 3 in flight and 2 completing first, 2 stays on the list. When 1
  // completes, both 1 and 2 are finished and 3 remains. tw_writeRequestDone asserts this order
  // through the sequence numbers.
  while (v->vl_wio != nullptr && v->vl_wio->wi_ioCount == 0 && v->vl_wio->wi_responded) {
    tw_wio* w = v->vl_wio;
    v->vl_wio = w->wi_next;
    if (v->vl_wio == nullptr) v->vl_wioLast = nullptr;
    write_done(gv, pl, v, w);
  }
}

// Callers are answered as completions arrive, in whatever order that is; the bookkeeping in
// write_done waits for its turn in finish_in_order.
void async_done(pool* pl, writeIO* io) {
  tw_wio* wio = static_cast<tw_wio*>(io);
  vol* v = wio->wi_vol;
  respond_write(pl->pl_gvol, v, wio);
  finish_in_order(pl->pl_gvol, pl, v);
}

void append_inflight(vol* v, tw_wio* wio) {
  wio->wi_next = nullptr;
  if (v->vl_wioLast != nullptr)
    v->vl_wioLast->wi_next = wio;
  else
    v->vl_wio = wio;
  v->vl_wioLast = wio;
}

// The iovecs of a fragmented write, extent by extent, in a private array.
void iovec_fragmented(vol* v, tw_wio* wio) {
  writeRequest* w = wio->wi_first;
  uint32_t extents = 0;
  for (const extent* e = w->wr_extent; e != nullptr; e = e->ex_next) ++extents;
  // An extent boundary can split a caller's entry in two, so wr_iovcnt alone is not enough; two
  // more per extent covers both of its ends. One entry cut into data, hole, data gives a capacity
  // of 1 + 2 * 3 = 7, of which 2 are used.
  const uint32_t cap = uint32_t(w->wr_iovcnt) + 2 * extents;
  iovec* iov = static_cast<iovec*>(tw_malloc(v, sizeof(iovec) * cap, TW_MEMTYPE_IOV));
  uint32_t cnt = 0;
  uint64_t b = 0;
  for (const extent* e = w->wr_extent; e != nullptr; e = e->ex_next) {
    if (e->ex_start != TW_INVALID_BLOCK) TQ_ASSERT(slice_iov(w, b, e->ex_count, iov, &cnt, cap));
    // Holes also move the position in the caller's data forward, though they add no entries;
    // otherwise the next extent would take the wrong bytes.
    b += e->ex_count;
  }
  wio->wi_iov = iov;
  wio->wi_iovcnt = cnt;
  wio->wi_iovSize = uint32_t(sizeof(iovec) * cap);
  tw_statsAdd(v, TW_WRITE_IOVEC_FRAG, false, nullptr);
}

void submit(gvol* gv, pool* pl, vol* v, tw_wio* wio, uint64_t block, const iovec* iov, uint32_t cnt, uint64_t bytes) {
  pl->pl_dataWritten.fetch_add(1);
  if (gv->gv_asyncWrite) {
    // Counted before the I/O is handed over, so that a completion reaped during the call finds it
    // in wi_ioCount.
    wio->wi_ioCount++;
    v->vl_writes.fetch_add(1, std::memory_order_relaxed);
    v->vl_totalWrite.fetch_add(bytes, std::memory_order_relaxed);
    tw_writeBlocksAsync(pl->pl_fd, pl, v, iov, wio, int(cnt), block, pl->pl_allocationEndBlock);
  } else {
    tw_writeBlocks(pl->pl_fd, v, iov, int(cnt), bytes, block, pl->pl_allocationEndBlock);
    wio->wi_wsize += bytes;
  }
}

void write_extents(gvol* gv, pool* pl, vol* v, tw_wio* wio) {
  // Applies when data and metadata live in the same file: the write then waits for a running fsync
  // if the volume group is set up to hold writes back.
  if (gv->gv_stopWritesForSync && pl->pl_mfd == pl->pl_fd) tw_waitForFsync(pl);
  const bool async = gv->gv_asyncWrite;
  // One count held while submitting, so that completions reaped meanwhile
  // (a full queue) never finish the write half submitted.
  if (async) {
    wio->wi_ioCount++;
    append_inflight(v, wio);
  }
  writeRequest* w = wio->wi_first;
  if (w->wr_type == TW_UPDATE_FRAGMENTED_REQUEST) {
    const iovec* iov = wio->wi_iov;
    uint64_t b = 0;
    for (const extent* e = w->wr_extent; e != nullptr; e = e->ex_next) {
      const uint64_t bytes = e->ex_count * TW_BLOCK_SIZE;
      if (e->ex_start == TW_INVALID_BLOCK) {
        // A hole has no I/O but counts as written, so that wi_wsize can reach wi_size, which is
        // the test for a complete write further down.
        wio->wi_wsize += bytes;
      } else {
        // This extent's entries: those whose bytes add up to its size.
        uint32_t n = 0;
        // The sum lands exactly on `bytes` because iovec_fragmented cut its entries at the extent
        // boundaries. An entry spanning two extents would send data to the wrong blocks.
        for (uint64_t got = 0; got < bytes; ++n) got += iov[n].iov_len;
        submit(gv, pl, v, wio, e->ex_start, iov, n, bytes);
        iov += n;
      }
      b += e->ex_count;
    }
  } else {
    submit(gv, pl, v, wio, w->wr_block, wio->wi_iov, wio->wi_iovcnt, wio->wi_size);
  }
  tw_statsAdd(v, TW_WIO_WRITE, false, &wio->wi_start);
  if (!async) {
    respond_write(gv, v, wio);
    write_done(gv, pl, v, wio);
    return;
  }
  TQ_ASSERT(wio->wi_ioCount != 0);
  // Drops the count held during submission. If it was the last one, the completions were reaped
  // while submitting, so the size check and the finishing are done here.
  if (--wio->wi_ioCount == 0) {
    if (wio->wi_wsize != wio->wi_size) tw_error(v, w->wr_block, int64_t(blocks_of(wio->wi_size)), int64_t(wio->wi_wsize), false);
    async_done(pl, wio);
  }
  tw_asyncWriteWait(pl, false, true);
}

void start_write(gvol* gv, pool* pl, vol* v, tw_wio* wio) {
  v->vl_writeData -= wio->wi_size;
  // Cuts this write's requests off from the rest of the batch. The chain is then copied to
  // wr_unext, so the updater follows links of its own while the writer goes on using wr_wnext.
  wio->wi_last->wr_wnext = nullptr;
  for (writeRequest* w = wio->wi_first; w != nullptr; w = w->wr_wnext) w->wr_unext = w->wr_wnext;
  tw_queueUpdate(v, wio->wi_first, wio->wi_last, true, false);
  // The volume is being removed, so no data is written. The requests are still answered and
  // finished, behind earlier asynchronous writes if there are some, because the sequence numbers
  // must advance without a gap.
  if (v->vl_removed.load()) {
    if (pl->pl_aioCount != 0) tw_asyncWriteWait(pl, true, false);
    respond_write(gv, v, wio);
    if (v->vl_wio != nullptr) {
      append_inflight(v, wio);
      finish_in_order(gv, pl, v);
    } else {
      write_done(gv, pl, v, wio);
    }
    return;
  }
  if (wio->wi_first->wr_type == TW_REMOVE_REQUEST) {
    respond_write(gv, v, wio);
    // A removal needs no device write, but must not finish ahead of data writes still in flight.
    // It joins the list with wi_ioCount 0 and already answered, so finish_in_order takes it once
    // those before it are done.
    if (gv->gv_asyncWrite && v->vl_wio != nullptr) {
      append_inflight(v, wio);
      tw_asyncWriteWait(pl, false, true);
    } else {
      write_done(gv, pl, v, wio);
    }
    return;
  }
  if (wio->wi_first->wr_type == TW_UPDATE_FRAGMENTED_REQUEST) {
    iovec_fragmented(v, wio);
  } else if (wio->wi_iov == nullptr) {
    // A write that was not merged uses the caller's iovec array directly; wi_iovSize stays 0 and
    // free_wio leaves the array alone.
    wio->wi_iov = wio->wi_first->wr_iov;
    wio->wi_iovcnt = uint32_t(wio->wi_first->wr_iovcnt);
  }
  write_extents(gv, pl, v, wio);
}

tw_wio* allocate_wio(vol* v, writeRequest* w) {
  tw_wio* wio = tw_new<tw_wio>(v, TW_MEMTYPE_WIO);
  wio->wi_first = wio->wi_last = w;
  wio->wi_vol = v;
  wio->wi_size = w->wr_size;
  wio->wi_done = &async_done;
  tw_statsBegin(&wio->wi_start);
  return wio;
}

// Joins `w` to the open device write when it continues it, else starts the
// open one and opens another.
void queue_write_request(gvol* gv, pool* pl, vol* v, tw_wio** open, writeRequest* w) {
  tw_wio* wio = *open;
  // Merging goes by pool block, not by volume offset: an open write of 8 blocks at block 100 takes
  // a request placed at 108, but not one at 120. Fragmented requests do not take part, as they
  // have no single starting block.
  if (wio != nullptr && w->wr_type == TW_UPDATE_REQUEST && wio->wi_first->wr_type == TW_UPDATE_REQUEST &&
      wio->wi_first->wr_block + blocks_of(wio->wi_size) == w->wr_block &&
      wio->wi_size + w->wr_size <= gv->gv_max_write_size) {
    const uint32_t cap = v->vl_iovcnt;
    iovec* arr = const_cast<iovec*>(wio->wi_iov);
    uint32_t cnt = wio->wi_iovcnt;
    if (arr == nullptr) {
      // An asynchronous write needs an array that lasts until its completion, while further merges
      // go on. A synchronous one is over before the next is opened, so the volume's vl_iov can be
      // used again.
      arr = gv->gv_asyncWrite ? static_cast<iovec*>(tw_malloc(v, sizeof(iovec) * cap, TW_MEMTYPE_IOV)) : v->vl_iov;
      cnt = 0;
      TQ_ASSERT(slice_iov(wio->wi_first, 0, wio->wi_first->wr_count, arr, &cnt, cap));
      wio->wi_iov = arr;
      wio->wi_iovSize = gv->gv_asyncWrite ? uint32_t(sizeof(iovec) * cap) : 0;
    }
    if (slice_iov(w, 0, w->wr_count, arr, &cnt, cap)) {
      wio->wi_iovcnt = cnt;
      wio->wi_last->wr_wnext = w;
      wio->wi_last = w;
      wio->wi_size += w->wr_size;
      tw_statsAdd(v, TW_WRITE_IOVEC_COPY, false, nullptr);
      return;
    }
    // The caller's entries do not fit the merge array: a write of its own.
  } else if (wio != nullptr && w->wr_type == TW_REMOVE_REQUEST && wio->wi_first->wr_type == TW_REMOVE_REQUEST) {
    // Removals merge whatever their offsets or total size, since no device write has to be
    // contiguous.
    wio->wi_last->wr_wnext = w;
    wio->wi_last = w;
    wio->wi_size += w->wr_size;
    return;
  }
  if (wio != nullptr) start_write(gv, pl, v, wio);
  *open = allocate_wio(v, w);
  // Nothing can be merged into a fragmented write, so it is started at once instead of being left
  // open.
  if (w->wr_type == TW_UPDATE_FRAGMENTED_REQUEST) {
    start_write(gv, pl, v, *open);
    *open = nullptr;
  }
}

// ---- Picking up ----

struct batch {
  writeRequest* first = nullptr;
  writeRequest* last = nullptr;
  uint64_t bytes = 0;  // with data
};

batch pickup(pool* pl, vol* v, bool timedout, bool update) {
  batch b;
  {
    std::lock_guard<std::mutex> g(v->vl_wlock);
    b.first = v->vl_writesFirst;
    b.last = v->vl_writesLast;
    b.bytes = v->vl_wdata.load();
    // The whole list is taken in one step under vl_wlock and belongs to the writer from here on.
    // The byte counters are reset under the same lock, so they match what is still queued.
    v->vl_writesFirst = v->vl_writesLast = nullptr;
    v->vl_wdata.store(0);
    v->vl_pdata.store(0);
  }
  if (b.first == nullptr) return b;
  gvol* gv = pl->pl_gvol;
  if (update) {
    // The wake-up threshold follows the load. A timed-out pass that found less than the threshold
    // lowers it to that amount; a pass that was woken and found more raises it, up to
    // gv_writer_thresh. The second pickup within a pass passes update = false and leaves it alone.
    if (timedout && b.bytes < v->vl_writer_thresh)
      v->vl_writer_thresh = b.bytes;
    else if (!timedout && b.bytes > v->vl_writer_thresh)
      v->vl_writer_thresh = std::min(b.bytes, gv->gv_writer_thresh);
  }
  pl->pl_pendingBlocks.fetch_add(blocks_of(b.bytes));
  if (!tw_hasSpace(pl, 0)) out_of_space(pl);
  return b;
}

// Puts w .. last back at the head of the volume's write list.
void requeue(pool* pl, vol* v, writeRequest* w, writeRequest* last) {
  // Two sums, mirroring tw_queueWrite: vl_wdata counts requests with data, vl_pdata removals as
  // well. Pending blocks are given back for the data part, because the next pickup() adds them
  // again.
  uint64_t data = 0, all = 0;
  for (writeRequest* x = w;; x = x->wr_wnext) {
    all += x->wr_size;
    if (x->wr_type != TW_REMOVE_REQUEST) data += x->wr_size;
    if (x == last) break;
  }
  pending_sub(pl, blocks_of(data));
  {
    std::lock_guard<std::mutex> g(v->vl_wlock);
    // Requests queued in the meantime stay behind these, so older data is still applied first.
    // vl_writesLast changes only if the queue was empty.
    last->wr_wnext = v->vl_writesFirst;
    v->vl_writesFirst = w;
    if (v->vl_writesLast == nullptr) v->vl_writesLast = last;
    v->vl_wdata.fetch_add(data);
    v->vl_pdata.fetch_add(all);
  }
  std::lock_guard<std::mutex> g(pl->pl_wlock);
  // Set after vl_wlock is released, to keep the two locks from nesting. Without the flag the
  // writer could go to sleep with these requests still queued.
  pl->pl_writePending = true;
}

bool write_pending(pool* pl) {
  std::lock_guard<std::mutex> g(pl->pl_wlock);
  return pl->pl_writePending;
}

bool writes_queued(vol* v) {
  std::lock_guard<std::mutex> g(v->vl_wlock);
  return v->vl_writesFirst != nullptr;
}

// Zero detection: a block counts as zero when its CRC is the zero-block
// checksum and its bytes are zeros (a CRC alone may collide).
uint32_t find_zero_blocks(gvol* gv, const writeRequest* w, std::vector<bool>* zero) {
  zero->assign(w->wr_count, false);
  uint32_t n = 0;
  for (uint32_t i = 0; i < w->wr_count; ++i)
    if (w->wr_crc[i] == gv->gv_zeroBlockChecksum && tw_writeBlockIsZero(w, i)) {
      (*zero)[i] = true;
      ++n;
    }
  return n;
}

// One pass over a volume's queued writes; true when it stopped for
// fairness with writes left.
void process_write_requests(gvol* gv, pool* pl, vol* v, bool timedout) {
  batch b = pickup(pl, v, timedout, true);
  if (b.first == nullptr) return;
  uint64_t pcount = blocks_of(b.bytes);
  tw_wio* open = nullptr;
  std::vector<bool> zero;
  for (writeRequest* w = b.first; w != nullptr;) {
    // vl_writeData holds the bytes taken from the batch but not yet started, as start_write
    // subtracts them. When another volume may be waiting and `w` would exceed one full device
    // write, the rest goes back. This comes before wr_seq is assigned, so the numbers stay without
    // gaps.
    if (pl->pl_volumeCount.load() > 1 && v->vl_writeData + w->wr_size > gv->gv_max_write_size && write_pending(pl)) {
      requeue(pl, v, w, b.last);
      break;
    }
    // Read now because queue_write_request may relink or free `w`.
    writeRequest* next = w == b.last ? nullptr : w->wr_wnext;
    v->vl_writeData += w->wr_size;
    w->wr_seq = v->vl_aseq.fetch_add(1) + 1;
    uint32_t zeros = 0;
    // Zero detection is limited to requests without a version; a write that carries one keeps its
    // zero blocks as data.
    if (w->wr_version == 0 && w->wr_type != TW_REMOVE_REQUEST) {
      zeros = find_zero_blocks(gv, w, &zero);
      if (zeros == w->wr_count) {
        w->wr_type = TW_REMOVE_REQUEST;
        w->wr_crc = nullptr;
        // A request that is zero throughout takes no pool blocks, so its share leaves both the
        // pending count and the batch total that sizes the next reservation.
        pending_sub(pl, w->wr_count);
        pcount -= w->wr_count;
      }
    }
    if (w->wr_type == TW_REMOVE_REQUEST) {
      w->wr_block = TW_INVALID_BLOCK;
    } else {
      timeval at;
      tw_statsBegin(&at);
      allocate_blocks(v, w, zero, zeros, pcount);
      tw_statsAdd(v, TW_WRITE_ALLOCATE_DONE, false, &at);
      pcount -= w->wr_count;
    }
    tw_emap* m = v->vl_skipEmap.load() ? nullptr : init_emap(v, w);
    gv->gv_addWriteBuf(v->vl_cookie, w->wr_cookie, w->wr_seq, m);
    tw_statsAdd(v, TW_WRITE_ADD_BUF, false, nullptr);
    // At the end of the batch, newly queued requests are chained on if the open write still has
    // room, so they may merge with it. This has to happen before `w` is handed over, since its
    // link is rewritten there.
    if (next == nullptr && (open == nullptr || open->wi_size < gv->gv_max_write_size)) {
      batch more = pickup(pl, v, false, false);
      if (more.first != nullptr) {
        w->wr_wnext = more.first;
        next = more.first;
        b.last = more.last;
        pcount += blocks_of(more.bytes);
      }
    }
    queue_write_request(gv, pl, v, &open, w);
    w = next;
  }
  if (open != nullptr) start_write(gv, pl, v, open);
}

// With one volume: reaps its asynchronous writes while nothing new is
// queued for it.
void wait_for_io_completion(pool* pl, vol* v) {
  while (pl->pl_aioCount != 0 && !writes_queued(v)) {
    tw_statsAdd(v, TW_WRITE_WAIT, false, nullptr);
    tw_asyncWriteWait(pl, false, false);
  }
}

// Call with pl_wlock held. The copy lets the pass run without that lock, so callers can go on
// signalling the writer.
std::vector<vol*> listed(pool* pl) {
  std::vector<vol*> out;
  for (vol* v = pl->pl_wlist; v != nullptr; v = v->vl_wnext) out.push_back(v);
  return out;
}

bool drained(pool* pl) {
  for (vol* v = pl->pl_wlist; v != nullptr; v = v->vl_wnext)
    if (writes_queued(v)) return false;
  return true;
}

}  // namespace

bool tw_writeBlockIsZero(const writeRequest* w, uint32_t i) {
  uint64_t skip = uint64_t(i) * TW_BLOCK_SIZE, want = TW_BLOCK_SIZE;
  for (int k = 0; k < w->wr_iovcnt && want != 0; ++k) {
    const iovec& e = w->wr_iov[k];
    if (skip >= e.iov_len) {
      skip -= e.iov_len;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(e.iov_len - skip, want);
    if (!all_zero(static_cast<const uint8_t*>(e.iov_base) + skip, size_t(take))) return false;
    want -= take;
    skip = 0;
  }
  // False when the iovecs end before the block does, so a short list is not taken for zeros.
  return want == 0;
}

void tw_releaseReservedBlocks(vol* v) {
  if (v->vl_acount == 0) return;
  extent* e = nullptr;
  // Hands the unused end of the run back as a single extent. If 5 of 64 reserved blocks are left,
  // those 5 are released and the volume holds no reservation.
  tw_setExtent(v, v->vl_wblock, v->vl_acount, nullptr, &e);
  tw_releaseFreedBlocks(v, e, false);
  v->vl_wblock = TW_INVALID_BLOCK;
  v->vl_acount = 0;
}

writeRequest* tw_newWriteRequest(vol* v, uint64_t off, const iovec* iov, uint32_t count, const tw_version* version,
                                 const uint32_t* crc, void* cookie, int iovcnt, writeType type) {
  writeRequest* w = tw_new<writeRequest>(v, TW_MEMTYPE_WRITE);
  w->wr_off = off;
  w->wr_count = count;
  w->wr_size = uint64_t(count) * TW_BLOCK_SIZE;
  w->wr_cookie = cookie;
  // A missing version pair becomes 0, the value that lets the writer turn zero blocks into
  // removals.
  w->wr_version = version != nullptr ? version->tw_version : 0;
  w->wr_cversion = version != nullptr ? version->tw_cversion : 0;
  // The iovecs and CRCs are kept by pointer and read later on the writer thread, so they must
  // outlive the call that queued them.
  w->wr_iov = iov;
  w->wr_iovcnt = iovcnt;
  w->wr_crc = crc;
  w->wr_type = type;
  tw_statsBegin(&w->wr_start);
  if (iov != nullptr) {
    TQ_ASSERT(off + count <= blocks_of(v->vl_header.vh_size) && "a write past the end of its volume");
    TQ_ASSERT(crc != nullptr && "a data write without CRCs");
  }
  return w;
}

uint64_t tw_queueWrite(vol* v, writeRequest* w) {
  if (v->vl_flushData.fetch_add(w->wr_size) == 0) tw_statsAdd(v, TW_WRITES_WAITING, false, nullptr);
  uint64_t seq;
  uint64_t pdata;
  {
    std::lock_guard<std::mutex> g(v->vl_wlock);
    seq = v->vl_rseq.fetch_add(1) + 1;
    writeRequest* head = v->vl_writesFirst;
    if (head == nullptr) {
      v->vl_writesFirst = v->vl_writesLast = w;
    } else if (head->wr_off > w->wr_off && !overlaps_any(head, w)) {
      w->wr_wnext = head;
      v->vl_writesFirst = w;
    } else if (head->wr_off > w->wr_off || w->wr_size < 2 * TW_BLOCK_SIZE || !v->vl_pool->pl_sortWrites ||
               w->wr_off >= v->vl_writesLast->wr_off) {
      v->vl_writesLast->wr_wnext = w;
      v->vl_writesLast = w;
    } else {
      // Inserts after the leading requests whose offset is not greater: with 10, 20, 30 queued,
      // one at 15 goes between 10 and 20. Just the requests that would end up behind it are
      // checked for overlap, because those before it are applied earlier anyway.
      writeRequest* prev = head;
      while (prev->wr_wnext != nullptr && prev->wr_wnext->wr_off <= w->wr_off) prev = prev->wr_wnext;
      if (overlaps_any(prev->wr_wnext, w)) {
        v->vl_writesLast->wr_wnext = w;
        v->vl_writesLast = w;
      } else {
        w->wr_wnext = prev->wr_wnext;
        prev->wr_wnext = w;
        if (w->wr_wnext == nullptr) v->vl_writesLast = w;
      }
    }
    if (w->wr_type != TW_REMOVE_REQUEST) v->vl_wdata.fetch_add(w->wr_size);
    pdata = v->vl_pdata.fetch_add(w->wr_size) + w->wr_size;
  }
  // The caller must have raised vl_writers beforehand. Below the threshold a caller leaves the
  // signal to others still inside, and the last one out gives it. Reaching the threshold signals
  // at once and forces the wake-up.
  const uint32_t inside = v->vl_writers.fetch_sub(1) - 1;
  if (pdata < v->vl_writer_thresh && inside != 0) return seq;
  signal_writer(v->vl_pool, pdata >= v->vl_writer_thresh);
  return seq;
}

void tw_writeNow(uint64_t vid) {
  vol* v = tw_volOf(vid);
  tw_wakeupWriter(v, v->vl_rseq.load());
}

void tw_wakeupWriter(vol* v, uint64_t seq) {
  // Nothing to do if that write has already finished. The test is repeated under pl_wlock because
  // the writer may have got there while the lock was being taken.
  if (v->vl_wseq.load() >= seq) return;
  pool* pl = v->vl_pool;
  std::lock_guard<std::mutex> g(pl->pl_wlock);
  if (v->vl_wseq.load() >= seq) return;
  pl->pl_writePending = true;
  pl->pl_writerCond.notify_one();
}

void tw_writeRequestDone(gvol* gv, vol* v, writeRequest* w) {
  if (w->wr_type != TW_VERSION_REQUEST) {
    // The last reference and the advance of vl_wseq are one step under
    // vl_ulock: a later write whose last reference drops on the other
    // thread must find this one's number already in place.
    std::lock_guard<std::mutex> g(v->vl_ulock);
    // Whichever thread drops the last reference finishes the request; an earlier drop just
    // returns. Version requests skip this count and the sequence numbers and are freed directly.
    if (w->wr_refCount.fetch_sub(1) != 1) return;
    TQ_ASSERT(w->wr_seq == v->vl_wseq.load() + 1 && "writes finish out of sequence");
    v->vl_wseq.store(w->wr_seq);
    v->vl_wcookie = w->wr_cookie;
    v->vl_fsyncData.fetch_add(w->wr_size);
  }
  if (w->wr_type == TW_UPDATE_FRAGMENTED_REQUEST) tw_freeExtentList(v, &w->wr_extent);
  tw_statsAdd(v, TW_WRITE_REQUEST_DONE, false, &w->wr_start);
  (void)gv;
  tw_delete(v, w, TW_MEMTYPE_WRITE);
}

void tw_writer(pool* pl) {
  tw_set_sched();
  gvol* gv = pl->pl_gvol;
  if (gv->gv_asyncWrite) tw_aioInit(TW_AIO_EVENTS, &pl->pl_ctx);
  std::unique_lock<std::mutex> lk(pl->pl_wlock);
  for (;;) {
    // Leaves the loop only when exit was asked for, no volume has requests queued and no
    // asynchronous write is in flight.
    if (pl->pl_threadsExit.load() && drained(pl) && pl->pl_aioCount == 0) break;
    if (!pl->pl_writePending && pl->pl_aioCount != 0) {
      // pl_wlock is released while completions are reaped, because write_pending() takes it and
      // callers need it to signal new work.
      lk.unlock();
      while (pl->pl_aioCount != 0 && !write_pending(pl)) {
        tw_statsAdd(pl->pl_rvol, TW_WRITE_IOWAIT, false, nullptr);
        tw_asyncWriteWait(pl, false, false);
      }
      lk.lock();
    }
    bool timedout = false;
    if (!pl->pl_writePending && !pl->pl_threadsExit.load()) {
      const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(pl->pl_writerTimeout.load()) +
                            std::chrono::nanoseconds(gv->gv_writer_interval);
      // A wake-up without work (a volume joining the list) sleeps on: a
      // pass only runs for queued work or at the end of the sleep.
      while (!pl->pl_writePending && !pl->pl_threadsExit.load() && !timedout)
        timedout = pl->pl_writerCond.wait_until(lk, deadline) == std::cv_status::timeout;
      tw_statsAdd(pl->pl_rvol, TW_WRITER_SLEPT, false, nullptr);
      if (timedout && !pl->pl_writePending && !pl->pl_threadsExit.load()) {
        // The short sleep ended without work, so the next one is 60 seconds longer and
        // signal_writer now has to notify. The next pass sets this back to 0.
        pl->pl_writerTimeout.store(60);
        continue;
      }
    }
    // Cleared before the queues are read: a request that arrives during the pass sets it again and
    // brings another pass, where clearing it afterwards would lose that signal.
    pl->pl_writePending = false;
    pl->pl_writerTimeout.store(0);
    lk.unlock();
    {
      // As the updater's pass: pl_wpass is held from before the list is
      // copied, so a volume leaving the list (tw_completeWrites) waits for
      // every pass that may still hold it.
      std::lock_guard<std::mutex> pass(pl->pl_wpass);
      lk.lock();
      const std::vector<vol*> vols = listed(pl);
      lk.unlock();
      for (vol* v : vols) {
        process_write_requests(gv, pl, v, timedout);
        // With a single volume nobody else is kept waiting, so completions are reaped here, and
        // requests that arrive meanwhile are handled in the same pass.
        if (pl->pl_volumeCount.load() == 1) {
          wait_for_io_completion(pl, v);
          if (writes_queued(v)) process_write_requests(gv, pl, v, false);
        }
      }
      pl->pl_writerPasses.fetch_add(1);
    }
    lk.lock();
  }
  // Every volume leaves the list; nothing is queued any more.
  for (vol* v = pl->pl_wlist; v != nullptr;) {
    vol* next = v->vl_wnext;
    TQ_ASSERT(v->vl_aseq.load() == v->vl_rseq.load() && "a volume leaves the writer with writes not picked up");
    // Blocks reserved but not used go back to the allocator before the volume is unlinked.
    tw_releaseReservedBlocks(v);
    v->vl_wnext = nullptr;
    v->vl_onWlist = false;
    v = next;
  }
  pl->pl_wlist = pl->pl_wlistLast = nullptr;
  lk.unlock();
  tw_aioDone(&pl->pl_ctx, pl->pl_aioCount);
}

// ---- Entry points ----

ssize_t tw_pwritev(uint64_t vid, uint64_t off, uint64_t size, const iovec* iov, int iovcnt, const tw_version* version,
                   const uint32_t* crc, void* cookie, bool stable) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  gvol* gv = v->vl_gvol;
  TQ_ASSERT(tw_volActive(v) && !v->vl_header.vh_readonly && "a write to a volume that is not active and writable");
  TQ_ASSERT(size != 0 && size <= gv->gv_max_write_size && "a write longer than max_write_size");
  TQ_ASSERT(off % TW_BLOCK_SIZE == 0 && size % TW_BLOCK_SIZE == 0);
  // Raised before queueing, as tw_queueWrite lowers it again and uses the rest to decide who
  // signals the writer.
  v->vl_writers.fetch_add(1);
  writeRequest* w = tw_newWriteRequest(v, off / TW_BLOCK_SIZE, iov, uint32_t(size / TW_BLOCK_SIZE), version, crc,
                                       cookie, iovcnt, TW_UPDATE_REQUEST);
  const uint64_t seq = tw_queueWrite(v, w);
  // Without `stable` the call returns once the request is queued, and the data may not be written
  // yet; the later answer comes through gv_queueWriteDone with the cookie.
  if (stable) tw_completeWrites(v, seq, false);
  tw_statsAdd(v, TW_WRITE, false, &start);
  return ssize_t(size);
}

int tw_fallocate(uint64_t vid, int mode, uint64_t offset, uint64_t len, const tw_version* version, void* cookie) {
  (void)mode;
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && !v->vl_header.vh_readonly && "zeroing on a volume that is not active and writable");
  TQ_ASSERT(offset % TW_BLOCK_SIZE == 0 && len % TW_BLOCK_SIZE == 0 && len != 0);
  TQ_ASSERT(offset + len <= v->vl_header.vh_size && "zeroing past the end of the volume");
  v->vl_writers.fetch_add(1);
  // Queued as a removal without data or CRCs, so it is numbered and ordered with the data writes
  // around it but takes no pool blocks. `mode` has no effect, and the call returns before the
  // removal is applied.
  writeRequest* w = tw_newWriteRequest(v, offset / TW_BLOCK_SIZE, nullptr, uint32_t(len / TW_BLOCK_SIZE), version,
                                       nullptr, cookie, 0, TW_REMOVE_REQUEST);
  tw_queueWrite(v, w);
  tw_statsAdd(v, TW_FALLOCATE, false, &start);
  return 0;
}
