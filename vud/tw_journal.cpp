// The metadata journal: opening its device and super block, appending
// records into 4096-byte blocks (splitting block data that does not fit),
// the writer that puts queued groups of blocks on the device in order, the
// flusher that writes journal-dirty pages home segment by segment and
// releases the segments behind them, and the waits for space, for written
// and for flushed blocks.
//
// Ordering that the format relies on: a page goes home only once the journal
// is flushed past the commit of the newest transaction that changed it; a
// segment is reused only once every page first made dirty in it is home and
// the metadata devices were flushed; the pool super block goes home only
// once the journal holds the commits its block count reflects.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <system_error>
#include <vector>

#include "vud/tw_alloc.h"
#include "vud/tw_io.h"

namespace {

// One segment is at least one block, so 64 segments of 4096-byte blocks make the unit the log size
// is rounded to. Dividing the log size by it gives the blocks per segment: a 4 GiB log has 16384
// blocks in each.
constexpr uint64_t kSegBytes = uint64_t(TW_JOURNAL_SEGMENTS) * TW_BLOCK_SIZE;  // 256 KiB

journalBlock* block_header(void* buf) { return static_cast<journalBlock*>(buf); }

// The open block of the group being filled (null when none is begun).
uint8_t* open_block(journal* j) {
  // Null also comes back when a group exists but the slot at jio_cnt has no buffer yet. The slot
  // index stays in range because close_block queues a group as soon as it is full.
  if (j->j_iov == nullptr) return nullptr;
  return static_cast<uint8_t*>(j->j_iov->jio_iov[j->j_iov->jio_cnt].iov_base);
}

// The group remembers the device block where it starts; its blocks follow one another from there,
// so the writer can put it down with a single vectored write. The zeroed iovec array matters: a
// null iov_base is how open_block and free_group recognise a slot without a buffer.
jiov* new_group(journal* j) {
  gvol* gv = j->j_gvol;
  const size_t bytes = sizeof(jiov) + sizeof(iovec) * gv->gv_journal_iovcnt;
  jiov* g = static_cast<jiov*>(tw_zalloc(j->j_vol, bytes, TW_MEMTYPE_JIOVEC));
  g->jio_block = j->j_cblock;
  return g;
}

void free_group(journal* j, jiov* g) {
  gvol* gv = j->j_gvol;
  // The bound includes jio_cnt itself because a block still open sits in that slot, not yet
  // counted. The second test keeps a full group, where jio_cnt equals the array length, from
  // reading one slot too far.
  for (uint32_t i = 0; i <= g->jio_cnt && i < gv->gv_journal_iovcnt; ++i)
    if (g->jio_iov[i].iov_base != nullptr)
      tw_unmapFree(gv, j->j_vol, g->jio_iov[i].iov_base, TW_BLOCK_SIZE, TW_MEMTYPE_JOURNAL);
  tw_free(j->j_vol, g, sizeof(jiov) + sizeof(iovec) * gv->gv_journal_iovcnt, TW_MEMTYPE_JIOVEC);
}

// Gives the open block a buffer and the next block sequence number.
uint8_t* begin_block(journal* j) {
  if (j->j_iov == nullptr) {
    j->j_iov = new_group(j);
    // A fresh group starts its first block behind the header. For later blocks of the same group
    // close_block has already reset the offset.
    j->j_boffset = TW_JOURNAL_HEADER;
  }
  uint8_t* b = open_block(j);
  if (b != nullptr) return b;
  void* buf;
  tw_mallocBlockAligned(j->j_gvol, j->j_vol, &buf, TW_MEMTYPE_JOURNAL);
  memset(buf, 0, TW_BLOCK_SIZE);
  j->j_iov->jio_iov[j->j_iov->jio_cnt] = iovec{buf, TW_BLOCK_SIZE};
  // From here j_bseq names the open block, so a sequence read under j_lock right after an append
  // is that of the block holding the record. Numbers rise by one per block and groups are queued
  // in that order, which lets a wait for one block stand for all blocks before it.
  block_header(buf)->jb_seq = j->j_bseq.load() + 1;
  j->j_bseq.store(j->j_bseq.load() + 1);
  return static_cast<uint8_t*>(buf);
}

// What an append has to do once j_lock is released.
struct wakeups {
  bool writer = false;
  bool flusher = false;
  bool space = false;
};

// Ownership of the group passes to the writer, which frees it after writing. Taking j_wlock while
// j_lock is held fixes the lock order as j_lock before j_wlock. With j_iov cleared, the next
// begin_block starts a new group at the current j_cblock.
void queue_group(journal* j, wakeups& w) {
  jiov* g = j->j_iov;
  j->j_iov = nullptr;
  std::lock_guard<std::mutex> wl(j->j_wlock);
  if (j->j_ioLast != nullptr)
    j->j_ioLast->jio_next = g;
  else
    j->j_ioFirst = g;
  j->j_ioLast = g;
  w.writer = true;
}

void decr_dep_locked(journal* j, uint8_t seg, uint64_t count, wakeups& w);

// Closes the open block (j_lock held): the group takes it, the head moves
// to the next device block, and on a segment boundary to the next segment
// (after segment 63 back to block 256). A full or wrapped group is queued.
void close_block(journal* j, wakeups& w) {
  gvol* gv = j->j_gvol;
  uint8_t* b = open_block(j);
  TQ_ASSERT(b != nullptr);
  // The offset where the records end is kept only in j_boffset, so the block header has to take
  // the unused byte count before the offset is reset for the next block.
  block_header(b)->jb_unused = uint16_t(TW_BLOCK_SIZE - j->j_boffset);
  jiov* g = j->j_iov;
  g->jio_cnt++;
  j->j_cblock++;
  bool full = g->jio_cnt == gv->gv_journal_iovcnt;
  // With 16384 blocks per segment, j_cblock reaching 16384 moves the head from segment 0 to 1, and
  // reaching 1048576 moves it from 63 back to 0. On that wrap the group must be queued even if it
  // is not full, since the next block is no longer adjacent on the device.
  if (j->j_cblock % j->j_segBlocks == 0) {
    const uint8_t old = j->j_cseg.load();
    const uint8_t next = uint8_t((old + 1) % TW_JOURNAL_SEGMENTS);
    if (next == 0) {
      j->j_cblock = TW_JOURNAL_FIRST_BLOCK;
      full = true;
    }
    TQ_ASSERT(j->j_segDepCount[next].load() == 0 && "the journal head caught up with its tail");
    // The head segment holds one reference of its own, so its count cannot fall to 0 while records
    // still go into it. The new head is set up before the old one gives up its reference: the tail
    // stops at j_cseg, so releasing first would leave the tail standing on a segment that is
    // already free.
    j->j_segDepCount[next].store(1);
    j->j_cseg.store(next);
    decr_dep_locked(j, old, 1, w);
    w.flusher = true;
  }
  if (full)
    queue_group(j, w);
  else
    j->j_boffset = TW_JOURNAL_HEADER;
}

// Queues the open block and its group for the writer (j_lock held): with
// `empty`, an empty block is begun first when none is open, so that the
// current tail reaches the device.
void queue_open(journal* j, uint64_t seq, bool empty, wakeups& w) {
  if (j->j_iov == nullptr && !empty) return;
  // If the first block of the open group is newer than the wanted one, the wanted block was queued
  // earlier and nothing is cut short. With seq 10 and a group starting at block 12 this returns;
  // with a group starting at 9 it goes on. A seq of 0 skips the test and queues whatever is open.
  if (j->j_iov != nullptr && seq != 0) {
    const uint8_t* first = static_cast<const uint8_t*>(j->j_iov->jio_iov[0].iov_base);
    if (first != nullptr && block_header(const_cast<uint8_t*>(first))->jb_seq > seq) return;
  }
  if (open_block(j) == nullptr && (empty || j->j_iov->jio_cnt == 0)) begin_block(j);
  if (open_block(j) != nullptr) close_block(j, w);
  // close_block may have queued the group itself, when it became full or the log wrapped, so j_iov
  // has to be looked at again before queueing.
  if (j->j_iov != nullptr && j->j_iov->jio_cnt != 0) queue_group(j, w);
}

// Moves the tail over released segments (j_lock held).
void decr_dep_locked(journal* j, uint8_t seg, uint64_t count, wakeups& w) {
  TQ_ASSERT(seg < TW_JOURNAL_SEGMENTS);
  const uint64_t old = j->j_segDepCount[seg].fetch_sub(count);
  TQ_ASSERT(old >= count && count != 0 && "journal segment count below 0");
  // Only a count that reaches 0 can let the tail move, and then only if every segment between it
  // and the tail is free too. With tail 3, head 6 and counts 0, 0, 2 for segments 3, 4 and 5, the
  // tail stops at 5. Segment 4 reaching 0 while 3 is still held moves nothing.
  if (old != count) return;
  bool moved = false;
  while (j->j_tseg.load() != j->j_cseg.load() && j->j_segDepCount[j->j_tseg.load()].load() == 0) {
    j->j_tseg.store(uint8_t((j->j_tseg.load() + 1) % TW_JOURNAL_SEGMENTS));
    moved = true;
  }
  if (!moved) return;
  w.space = true;
  // j_rseg is the tail the writer last stamped into a block header. If the tail has moved on and
  // no group is queued that would carry the new value, a block is closed for it, an empty one if
  // need be. Before start and during stop no such block is made.
  if (j->j_tseg.load() != j->j_rseg.load() && !j->j_stopping.load() && j->j_started.load()) {
    bool queued;
    {
      std::lock_guard<std::mutex> wl(j->j_wlock);
      queued = j->j_ioFirst != nullptr;
    }
    if (!queued) queue_open(j, 0, true, w);
    w.writer = true;
  }
}

// Call this after j_lock is released. Each condition is signalled under the mutex its waiters
// hold, so a waiter that has tested its condition but does not sleep yet cannot miss the signal.
void wake(journal* j, const wakeups& w) {
  if (w.writer) {
    std::lock_guard<std::mutex> wl(j->j_wlock);
    j->j_writerCond.notify_one();
  }
  if (w.flusher || w.space) {
    std::lock_guard<std::mutex> fl(j->j_flock);
    if (w.flusher) j->j_flusherCond.notify_one();
    if (w.space) j->j_spaceCond.notify_all();
  }
}

void decr_dep(journal* j, uint8_t seg, uint64_t count) {
  if (count == 0) return;
  wakeups w;
  {
    // Fast path: not the last reference.
    uint64_t cur = j->j_segDepCount[seg].load();
    // The swap is tried only while the result stays above 0, so it can never free a segment. Going
    // from 5 to 3 needs no lock; going from 2 to 0 falls through to j_lock, because the tail may
    // have to move. A failed swap reloads cur and the test is made again.
    while (cur > count)
      if (j->j_segDepCount[seg].compare_exchange_weak(cur, cur - count)) return;
    std::lock_guard<std::mutex> g(j->j_lock);
    decr_dep_locked(j, seg, count, w);
  }
  wake(j, w);
}

// Appends one record (j_lock held); the payload after the header is `body`
// of `blen` bytes, then `tail` of `tlen` bytes.
void insert(journal* j, const tranp* t, uint32_t pid, journalRecordType type, const void* body, uint32_t blen,
            const void* tail, uint32_t tlen) {
  // The caller must already have checked the record against room(), because a record is not split
  // here. begin_block returns the open block or starts one, and resets the offset when it starts a
  // group, so j_boffset may be read only after it.
  uint8_t* b = begin_block(j);
  journalRecord r{j->j_rseq++, t->t_id, pid, uint8_t(type)};
  uint8_t* at = b + j->j_boffset;
  memcpy(at, &r, sizeof r);
  if (blen != 0) memcpy(at + sizeof r, body, blen);
  if (tlen != 0) memcpy(at + sizeof r + blen, tail, tlen);
  j->j_boffset = uint16_t(j->j_boffset + sizeof r + blen + tlen);
  TQ_ASSERT(j->j_boffset <= TW_BLOCK_SIZE);
}

// With a group begun but no block open, j_boffset already stands behind the header, so the
// subtraction gives the room of the block to come.
uint32_t room(const journal* j) { return j->j_iov == nullptr ? TW_JOURNAL_ROOM : TW_BLOCK_SIZE - j->j_boffset; }

// Copies the pool super block as it stands with the journal block that
// holds its newest commit (page lock, then j_lock, as a commit takes them).
uint64_t copy_super(pool* pl, void* out) {
  journal* j = pl->pl_gvol->gv_journal;
  pl->pl_spage->p_lock.lock_shared();
  uint64_t seq = 0;
  {
    std::unique_lock<std::mutex> g;
    // A commit changes the usage numbers in the super block and appends its record under one hold
    // of j_lock. Copying and reading j_bseq under the same lock means the copy never reflects a
    // commit newer than the returned sequence. Without a journal the result is 0.
    if (j != nullptr) g = std::unique_lock<std::mutex>(j->j_lock);
    memcpy(out, pl->pl_super, TW_BLOCK_SIZE);
    if (j != nullptr) seq = j->j_bseq.load();
  }
  pl->pl_spage->p_lock.unlock_shared();
  return seq;
}

void fsync_or_die(int fd, vol* v, uint64_t block) {
  if (tw_io().fsync(fd) != 0) tw_error(v, block, 1, 0, false);
}

// Finishes a page written home (its read lock held; released here).
void page_done(journal* j, pool* pl, page* p) {
  // p_wdata set means the write used a copy of the page, whose segment is kept in p_wjseg, so
  // p_jseg is left alone. In the other case p_jseg itself is cleared and the page leaves the count
  // of dirty pages. The segment is not released yet: it is only counted in pl_jsegDepCount until
  // flush_pool has flushed the metadata device.
  if (p->p_wdata != nullptr && p != pl->pl_spage) {
    const uint8_t seg = p->p_wjseg.load();
    if (seg != TW_JOURNAL_SEGMENTS) pl->pl_jsegDepCount[seg].fetch_add(1);
    p->p_wjseg.store(TW_JOURNAL_SEGMENTS);
    p->p_writing.store(0);
    tw_pageFreeCopy(pl, p);
  } else {
    const uint8_t seg = p->p_jseg.load();
    if (seg != TW_JOURNAL_SEGMENTS) {
      if (j != nullptr) pl->pl_jsegDepCount[seg].fetch_add(1);
      p->p_jseg.store(TW_JOURNAL_SEGMENTS);
      if (j != nullptr) j->j_pdcount.fetch_sub(1);
    }
    p->p_writing.store(0);
  }
  p->p_lock.unlock_shared();
}

// The journal's sequence of a page's newest change, as the flusher may
// compare it (every page of a transaction waits for its commit).
uint64_t page_seq(const page* p) { return p->p_jbseq; }

// Takes the pages of `seg` of a pool into its dirty list (at most
// journalFlushMax); returns whether the limit was hit. Without `all`, pages
// whose newest change is not flushed stay.
bool take_seg_pages(journal* j, pool* pl, uint8_t seg, bool all) {
  gvol* gv = pl->pl_gvol;
  uint32_t n = 0;
  bool need_flush = false;
  std::lock_guard<std::mutex> g(pl->pl_jplock[seg]);
  page** link = &pl->pl_journalSegPages[seg];
  while (*link != nullptr && n < gv->gv_journalFlushMax) {
    page* p = *link;
    TQ_ASSERT(p->p_jseg.load() == seg && "a page on the list of another segment");
    // The list lock is held here, so a page lock is only tried and never waited for. A page that
    // is locked or already being written stays on the list, and callers must look at the list
    // again to learn whether the segment is empty.
    if (p->p_writing.load() || !p->p_lock.try_lock_shared()) {
      link = &p->p_jnext;
      continue;
    }
    const uint64_t seq = page_seq(p);
    // The change is not yet flushed in the journal. With `all` the page is taken anyway, which is
    // sound only because flush_pool waits for pl_jseq before it writes.
    if (j != nullptr && seq > j->j_pseq.load()) {
      need_flush = true;
      if (!all) {
        p->p_lock.unlock_shared();
        link = &p->p_jnext;
        continue;
      }
    }
    *link = p->p_jnext;
    p->p_jnext = nullptr;
    ++n;
    // A page without valid data has nothing to bring home, so it is finished at once and its
    // segment reference counted. page_done drops the read lock, hence no unlock here.
    if (!p->p_dvalid.load() && p != pl->pl_spage) {
      page_done(j, pl, p);
      continue;
    }
    p->p_writing.store(1);
    {
      std::lock_guard<std::mutex> dg(pl->pl_dlock);
      tw_addPageDirtyList(pl, p, false);
      // Keeping the highest sequence of the list lets flush_pool wait once for the whole batch.
      // Pages with sequences 7, 12 and 9 leave 12.
      if (seq > pl->pl_jseq) pl->pl_jseq = seq;
    }
    p->p_lock.unlock_shared();
  }
  if (need_flush && j != nullptr) {
    std::lock_guard<std::mutex> wl(j->j_wlock);
    // Only the flag is set, without waking the writer: it turns the writer's next round into one
    // that ends with a flush.
    j->j_waiting = true;
  }
  return n == gv->gv_journalFlushMax;
}

// Takes a pool off a segment's pool list when it has no page there left.
void remove_dirty_pool(journal* j, pool* pl, uint8_t seg) {
  std::lock_guard<std::mutex> sg(j->j_slock[seg]);
  std::lock_guard<std::mutex> pg(pl->pl_jplock[seg]);
  // Both locks are needed for this second look, as a page may have been added after the caller saw
  // an empty list. In that case the pool stays listed. The lock order is j_slock, then pl_jplock.
  if (pl->pl_journalSegPages[seg] != nullptr || !(pl->pl_jsegments.load() & (uint64_t(1) << seg))) return;
  for (pool** pp = &j->j_segPools[seg]; *pp != nullptr; pp = &(*pp)->pl_jnext[seg])
    if (*pp == pl) {
      *pp = pl->pl_jnext[seg];
      break;
    }
  pl->pl_jnext[seg] = nullptr;
  pl->pl_jsegments.fetch_and(~(uint64_t(1) << seg));
}

// Writes a pool's dirty list home (after the journal holds every change of
// its pages); with `sync` flushes the metadata device and releases the
// segments of the pages finished since the last release.
void flush_pool(journal* j, pool* pl, bool sync) {
  gvol* gv = pl->pl_gvol;
  // Held for the whole flush, so two threads cannot write the same pool at once. The list is
  // detached under pl_dlock alone, and pages added meanwhile gather on a new list with its own
  // highest sequence.
  std::lock_guard<std::mutex> g(pl->pl_jlock);
  page* head;
  uint64_t count, seq;
  {
    std::lock_guard<std::mutex> dg(pl->pl_dlock);
    head = pl->pl_dirtyPages;
    count = pl->pl_dpCount;
    seq = pl->pl_jseq;
    pl->pl_dirtyPages = pl->pl_dirtyPagesLast = nullptr;
    pl->pl_dpCount = 0;
    pl->pl_jseq = 0;
  }
  if (head != nullptr) {
    // This wait keeps the write-ahead rule: no page of the batch is written before the journal is
    // flushed up to the newest change among them. A caller must not hold j_lock, which the wait
    // takes.
    if (j != nullptr && seq != 0) tw_journalWait(j, seq);
    tw_flushPageCluster(pl, head, uint32_t(count));
    for (page* p = head; p != nullptr;) {
      // The successor is read first because page_done gives the page up, after which another
      // thread may put it on a list again.
      page* next = p->p_wnext;
      p->p_wnext = nullptr;
      p->p_lock.lock_shared();
      TQ_ASSERT((j == nullptr || p->p_wdata != nullptr || !p->p_dvalid.load() || p == pl->pl_spage ||
                 page_seq(p) <= j->j_pseq.load()) &&
                "a page went home before the journal held its change");
      page_done(j, pl, p);
      p = next;
    }
    pl->pl_metaFsyncRequired.store(true);
  }
  // Without `sync` the finished pages stay counted in pl_jsegDepCount, and a later call with
  // `sync` releases their segments.
  if (!sync) return;
  uint64_t counts[TW_JOURNAL_SEGMENTS];
  // The counts are taken before the device flush, so each reference released below belongs to a
  // page whose write came before it. A page finished during the flush is counted for the next
  // round.
  for (uint32_t s = 0; s < TW_JOURNAL_SEGMENTS; ++s) counts[s] = pl->pl_jsegDepCount[s].exchange(0);
  // The flag is cleared before the flush, not after, so a write that ends meanwhile sets it again
  // and gets a flush of its own. The super block goes first, to be covered by the same fsync.
  if (pl->pl_metaFsyncRequired.exchange(false)) {
    if (pl->pl_dirty.exchange(false)) tw_superWriteLogged(gv, pl);
    fsync_or_die(pl->pl_mfd, pl->pl_rvol, TW_SUPER_BLOCK);
  }
  if (j == nullptr) return;
  // Releases follow the log order from the tail, so with tail 62 the walk goes 62, 63, 0, 1 and so
  // on. Segments with a count of 0 are passed over by decr_dep.
  const uint8_t tail = j->j_tseg.load();
  for (uint32_t i = 0; i < TW_JOURNAL_SEGMENTS; ++i) {
    const uint8_t s = uint8_t((tail + i) % TW_JOURNAL_SEGMENTS);
    decr_dep(j, s, counts[s]);
  }
}

// Pools of the store, for a walk that cannot hold gv_plock (pools leave the
// store only under j_passLock... which the walker holds).
std::vector<pool*> pools_of(gvol* gv) {
  std::vector<pool*> out;
  std::lock_guard<std::mutex> g(gv->gv_plock);
  for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) out.push_back(pl);
  return out;
}

void flush_dirty_pages(journal* j, pool* only, bool fsync) {
  if (only != nullptr) {
    flush_pool(j, only, fsync);
    return;
  }
  for (pool* pl : pools_of(j->j_gvol)) flush_pool(j, pl, fsync);
}

// Moves and writes every page of `seg` of the pool.
void flush_seg_pages(journal* j, pool* pl, uint8_t seg) {
  while (take_seg_pages(j, pl, seg, true)) flush_pool(j, pl, false);
  flush_pool(j, pl, false);
}

// One flusher pass from the tail towards the head; returns whether it moved
// past a segment.
bool flusher_pass(journal* j) {
  // Each pass has its own number, and a pool marked with it is passed over. That is what ends the
  // inner loop, which starts again at the head of the list after each pool.
  const uint64_t id = ++j->j_flushPass;
  bool advanced = false;
  uint8_t seg = j->j_tseg.load();
  for (;;) {
    bool remain = false;
    std::unique_lock<std::mutex> sg(j->j_slock[seg]);
    for (pool* pl = j->j_segPools[seg]; pl != nullptr;) {
      if (pl->pl_flusherId == id) {
        pl = pl->pl_jnext[seg];
        continue;
      }
      pl->pl_flusherId = id;
      // The lock has to go before the flush, which waits for the journal and the device, and
      // remove_dirty_pool takes the same lock itself. The list may change in between, so the old
      // pl_jnext link is not followed and the walk restarts at the head.
      sg.unlock();
      flush_seg_pages(j, pl, seg);
      bool empty;
      {
        std::lock_guard<std::mutex> pg(pl->pl_jplock[seg]);
        empty = pl->pl_journalSegPages[seg] == nullptr;
      }
      if (empty)
        remove_dirty_pool(j, pl, seg);
      else
        remain = true;
      sg.lock();
      pl = j->j_segPools[seg];
    }
    sg.unlock();
    // The pass ends at a segment that keeps pages, since the tail cannot move beyond it, or at the
    // head, which is still being filled.
    if (remain || seg == j->j_cseg.load()) break;
    seg = uint8_t((seg + 1) % TW_JOURNAL_SEGMENTS);
    advanced = true;
  }
  tw_statsAdd(j->j_vol, TW_JOURNAL_FLUSH_SEG, false, nullptr);
  return advanced;
}

bool nothing_open(journal* j) {
  std::lock_guard<std::mutex> g(j->j_lock);
  return j->j_iov == nullptr;
}

// Each round sleeps up to the flush interval, decides whether a pass is due, and writes pages
// home. A stopping journal skips the sleep, so rounds follow one another until everything is home
// and the tail has met the head.
void journal_flusher(journal* j) {
  tw_set_sched();
  gvol* gv = j->j_gvol;
  for (;;) {
    {
      std::unique_lock<std::mutex> fl(j->j_flock);
      if (!j->j_stopping.load()) {
        if (j->j_tseg.load() == j->j_cseg.load()) j->j_spaceCond.notify_all();
        j->j_flusherCond.wait_for(fl, std::chrono::seconds(gv->gv_flusher_interval),
                                  [j] { return j->j_flushRequested.load() || j->j_stopping.load(); });
      }
    }
    const bool stopping = j->j_stopping.load();
    const uint64_t bseq = j->j_bseq.load();
    // No block was begun since the last round, so the store is quiet and its dirty pages can go
    // home now. If j_bseq is 120 in two rounds running, the second is idle; 0 means nothing was
    // ever appended.
    const bool idle = bseq == j->j_lastBseq && bseq != 0;
    j->j_lastBseq = bseq;
    const bool requested = j->j_flushRequested.exchange(false);
    if (tw_journalSegmentsUsed(j) >= gv->gv_journal_segments_flush || stopping || requested ||
        j->j_pdcount.load() >= gv->gv_dirty_page_max || idle) {
      // Held over the walk and the flush, because both use pool pointers after letting go of the
      // list locks.
      std::lock_guard<std::mutex> pass(j->j_passLock);
      const bool advanced = flusher_pass(j);
      if (advanced || idle || stopping || requested) {
        timeval start;
        tw_statsBegin(&start);
        flush_dirty_pages(j, nullptr, true);
        tw_statsAdd(j->j_vol, TW_JOURNAL_FLUSH_PAGES, false, &start);
      }
      std::lock_guard<std::mutex> fl(j->j_flock);
      j->j_spaceCond.notify_all();
    }
    j->j_passesDone.fetch_add(1);
    // A count below 2 on the head means only its own reference is left, so no dirty page depends
    // on the log. An open group or a counted dirty page forces another round.
    if (stopping && j->j_tseg.load() == j->j_cseg.load() && j->j_segDepCount[j->j_cseg.load()].load() < 2 &&
        nothing_open(j) && j->j_pdcount.load() == 0) {
      {
        // Appends check j_stopped under j_lock, so setting it under that lock puts each append
        // either wholly before the stop or into the assertion.
        std::lock_guard<std::mutex> g(j->j_lock);
        j->j_stopped.store(true);
      }
      std::lock_guard<std::mutex> fl(j->j_flock);
      j->j_stopCond.notify_all();
      return;
    }
  }
}

// Each round takes the whole queue and the flush request in one step, writes the groups in order,
// announces the written sequence, and flushes if asked. This thread alone advances j_wseq and
// j_pseq once it runs.
void journal_writer(journal* j) {
  tw_set_sched();
  gvol* gv = j->j_gvol;
  const uint32_t cookie = j->j_super->js_cookie;
  const uint64_t nblocks = j->j_super->js_journalSize / TW_BLOCK_SIZE;
  for (;;) {
    jiov* q;
    bool flush;
    {
      std::unique_lock<std::mutex> wl(j->j_wlock);
      for (;;) {
        q = j->j_ioFirst;
        flush = j->j_waiting;
        j->j_ioFirst = j->j_ioLast = nullptr;
        j->j_waiting = false;
        if (q != nullptr || flush) break;
        // Looked at only when nothing is queued and no flush is asked for, so a stop cannot drop a
        // group. Blocks written but not yet flushed get a last fsync before the thread ends.
        if (j->j_stopped.load()) {
          wl.unlock();
          if (j->j_pseq.load() < j->j_wseq.load()) {
            fsync_or_die(j->j_fd, j->j_vol, 0);
            j->j_pseq.store(j->j_wseq.load());
          }
          return;
        }
        j->j_writerCond.wait(wl);
      }
    }
    uint64_t last = 0;
    while (q != nullptr) {
      jiov* next = q->jio_next;
      for (uint32_t i = 0; i < q->jio_cnt; ++i) {
        journalBlock* h = block_header(q->jio_iov[i].iov_base);
        h->jb_magic = TW_JOURNAL_BLOCK_MAGIC;
        h->jb_cookie = cookie;
        // The tail is stamped at write time, not when the block was filled, so a block that waited
        // in the queue still carries the newest value. j_rseg remembers it for decr_dep_locked.
        // The checksum comes last because it covers these header fields.
        h->jb_tseg = j->j_tseg.load();
        j->j_rseg.store(h->jb_tseg);
        tw_updateCRC(h, &h->jb_crc);
        last = h->jb_seq;
      }
      timeval start;
      tw_statsBegin(&start);
      tw_writeBlocks(j->j_fd, j->j_vol, q->jio_iov, int(q->jio_cnt), size_t(q->jio_cnt) * TW_BLOCK_SIZE,
                     q->jio_block, nblocks);
      tw_statsAdd(j->j_vol, TW_JOURNAL_WRITE, false, &start);
      ++j->j_groupsWritten;
      free_group(j, q);
      q = next;
    }
    {
      std::lock_guard<std::mutex> wl(j->j_wlock);
      // Stored under j_wlock, which the waiters hold while they compare, so none can test the old
      // value and then sleep through the signal. With only a flush to do, last is 0 and j_wseq
      // keeps its value.
      if (last != 0) j->j_wseq.store(last);
      if (j->j_notify) {
        j->j_notify = false;
        j->j_writeCond.notify_all();
      }
    }
    if (flush && j->j_pseq.load() < j->j_wseq.load()) {
      // The sequence is read before the fsync, so j_pseq never claims more than the flush covered.
      const uint64_t w = j->j_wseq.load();
      fsync_or_die(j->j_fd, j->j_vol, 0);
      j->j_groupsWritten = 0;
      std::lock_guard<std::mutex> wl(j->j_wlock);
      j->j_pseq.store(w);
      j->j_syncCond.notify_all();
    } else if (flush) {
      // Everything written was flushed already. The waiters are still woken, because this round
      // cleared j_waiting and they must test again and set it anew if their block is not there
      // yet.
      std::lock_guard<std::mutex> wl(j->j_wlock);
      // With buffered writes and no flush due, groups are counted and the range is synced at the
      // threshold. j_pseq stays as it is, so nobody waiting for a flushed block is let go by this.
      j->j_syncCond.notify_all();
    } else if (!j->j_directIO && j->j_groupsWritten >= gv->gv_writtenThreshold) {
      j->j_groupsWritten = 0;
      tw_sync_range(gv, nullptr, j->j_fd, true);
    }
  }
}

// Writes block 0 without flushing the device; a caller that needs it durable must fsync, as
// tw_journalStop does.
void write_journal_super(journal* j) {
  journalSuper* js = j->j_super;
  tw_updateCRC(js, &js->js_crc);
  tw_writeBlock(j->j_fd, j->j_vol, js, 0, 1);
}

}  // namespace

// The sizes must match what tw_journalAddRecord hands to insert, since the choice to split or to
// begin a new block rests on them. For a commit, len is the number of usage records, not bytes: 3
// of them add 48 bytes. For block data it is the payload length.
uint32_t tw_journalRecordSize(journalRecordType type, uint64_t len) {
  switch (type) {
    case TW_EXTENT_ALLOC:
    case TW_EXTENT_FREED:
    case TW_BLOCK_COPY:
      return TW_JOURNAL_RECORD + 16;
    case TW_BLOCK_DATA:
      return TW_JOURNAL_RECORD + sizeof(blockRecord) + uint32_t(len);
    case TW_BLOCK_ZERO_DATA:
    case TW_BTNODE_INIT:
    case TW_TRASH_INIT:
      return TW_JOURNAL_RECORD + sizeof(blockRecord);
    case TW_BTLEAF_INIT:
      return TW_JOURNAL_RECORD + sizeof(leafRecord);
    case TW_VOLUME_DELETE:
      return TW_JOURNAL_RECORD + sizeof(deleteRecord);
    case TW_POOL_FSYNC:
    case TW_COMMIT_NODATA:
      return TW_JOURNAL_RECORD;
    case TW_COMMIT:
      return TW_JOURNAL_RECORD + sizeof(commitRecord) + 16 * uint32_t(len);
    default:
      TQ_ASSERT(!"journal record type out of range");
  }
  return 0;
}

uint32_t tw_journalSegmentsUsed(const journal* j) {
  // Both the tail and the head segment count, so the result runs from 1 to 64. With tail 62 and
  // head 1 it is (1 + 64 - 62) % 64 + 1 = 4.
  return uint32_t((j->j_cseg.load() + TW_JOURNAL_SEGMENTS - j->j_tseg.load()) % TW_JOURNAL_SEGMENTS) + 1;
}

uint64_t tw_journalNextTranId(gvol* gv) {
  journal* j = gv->gv_journal;
  if (j == nullptr) return gv->gv_nextTranId.fetch_add(1) + 1;
  // With a journal the counter lives inside the super block buffer, so it goes to the device
  // whenever that block is written. The field is a plain integer, hence the atomic builtin. Both
  // branches return the number after adding, so the first id from a zero counter is 1.
  return __atomic_add_fetch(&j->j_super->js_nextTranId, 1, __ATOMIC_RELAXED);
}

void tw_journalAddDirtyPage(journal* j, pool* pl, page* p) {
  TQ_ASSERT(p->p_dvalid.load() || p == pl->pl_spage);
  TQ_ASSERT(!p->p_writing.load() || p->p_wdata != nullptr || p == pl->pl_spage);
  // A page stays with the segment of its first change until it is home. A later change only raises
  // p_jbseq, since moving the page would free a segment whose records are still needed. If it was
  // first changed in segment 5 and again with the head at 9, it keeps holding 5.
  if (p->p_jseg.load() == TW_JOURNAL_SEGMENTS) {
    const uint8_t seg = j != nullptr ? j->j_cseg.load() : 0;
    const uint64_t bit = uint64_t(1) << seg;
    // The bit is tested without the lock first, as most changes find their pool listed already,
    // and again under j_slock so that the pool cannot be linked twice.
    if (j != nullptr && !(pl->pl_jsegments.load() & bit)) {
      std::lock_guard<std::mutex> sg(j->j_slock[seg]);
      if (!(pl->pl_jsegments.load() & bit)) {
        pl->pl_jnext[seg] = j->j_segPools[seg];
        j->j_segPools[seg] = pl;
        pl->pl_jsegments.fetch_or(bit);
      }
    }
    {
      std::lock_guard<std::mutex> pg(pl->pl_jplock[seg]);
      p->p_jseg.store(seg);
      p->p_jnext = pl->pl_journalSegPages[seg];
      pl->pl_journalSegPages[seg] = p;
    }
    if (j != nullptr) {
      j->j_pdcount.fetch_add(1);
      // This reference holds the tail back until the page is written home and flush_pool releases
      // it. The caller must hold j_lock so that the head does not move between choosing the
      // segment and this step.
      j->j_segDepCount[seg].fetch_add(1);
    }
  }
  p->p_jbseq = j != nullptr ? j->j_bseq.load() : pl->pl_gvol->gv_jbseq;
}

uint64_t tw_journalAddRecord(tranp* t, page* p, const void* data, journalRecordType type, uint64_t off,
                             uint64_t len) {
  TQ_ASSERT(type < TW_JRECORD_TYPE_MAX);
  vol* v = t->t_vol;
  pool* pl = v->vl_pool;
  gvol* gv = v->vl_gvol;
  journal* j = gv->gv_journal;
  const uint32_t pid = pl->pl_super->sb_pid;
  tw_jrecord r{};
  r.tid = t->t_id;
  r.pid = pid;
  r.type = type;
  r.off = off;
  r.len = len;
  tw_usageRecord usage[255];
  wakeups w;
  // One hold of the lock covers the usage update, the record, the page lists and the recorder
  // call, so all of them see the transactions in the same order. Without a journal gv_jlock does
  // the same job.
  std::unique_lock<std::mutex> g(j != nullptr ? j->j_lock : gv->gv_jlock);
  TQ_ASSERT((j == nullptr || (j->j_started.load() && !j->j_stopped.load())) &&
            "a journal record before replay or after stop");
  const uint8_t* bytes = nullptr;
  switch (type) {
    case TW_COMMIT:
      tw_updateSuperUsage(pl, t->t_blocks);
      t->t_blocks = 0;
      r.cr_blocks = pl->pl_super->sb_blocks;
      r.cr_count = tw_tranUpdateUsage(t, usage);
      r.usage = usage;
      r.len = r.cr_count;
      break;
    case TW_COMMIT_NODATA:
    case TW_POOL_FSYNC:
    case TW_VOLUME_DELETE:
      break;
    case TW_BLOCK_DATA:
      TQ_ASSERT(off + len <= TW_BLOCK_SIZE && len != 0);
      // Without separate data the bytes come from the page itself, so the page must hold its new
      // contents before the call.
      bytes = data != nullptr ? static_cast<const uint8_t*>(data) : p->p_data + off;
      r.data = bytes;
      [[fallthrough]];
    default:
      TQ_ASSERT(p != nullptr);
      r.block = p->p_block.load(std::memory_order_relaxed);
      break;
  }
  if (j == nullptr) {
    // Without a journal no bytes are stored, but the counter still gives each change a rising
    // sequence.
    r.seq = ++gv->gv_jbseq;
  } else {
    // Whole records only; block data that does not fit is cut into pieces
    // that fill each block, each a record of its own.
    uint64_t doff = off, dlen = len;
    // Say a data record of 1000 bytes at offset 0 meets a block that has space for both headers
    // and 300 bytes. The first piece takes bytes 0 to 299 and the block is closed; the next turn
    // fits the other 700 as a record with offset 300.
    for (;;) {
      const uint32_t size = tw_journalRecordSize(type, type == TW_BLOCK_DATA ? dlen : r.len);
      const uint32_t left = room(j);
      if (size <= left) break;
      // Block data is cut to fill the block; any other record goes whole
      // into the next block.
      TQ_ASSERT((type == TW_BLOCK_DATA || size <= TW_JOURNAL_ROOM) && "a journal record larger than a block");
      // Strictly greater, so that no piece with zero bytes is written when only the headers would
      // fit. The block is then closed as it is.
      if (type == TW_BLOCK_DATA && left > TW_JOURNAL_RECORD + sizeof(blockRecord)) {
        const uint32_t n = left - TW_JOURNAL_RECORD - uint32_t(sizeof(blockRecord));
        blockRecord br{r.block, uint16_t(doff), uint16_t(n)};
        insert(j, t, pid, type, &br, sizeof br, bytes, n);
        bytes += n;
        doff += n;
        dlen -= n;
      }
      if (open_block(j) == nullptr) begin_block(j);
      close_block(j, w);
    }
    switch (type) {
      case TW_EXTENT_ALLOC:
      case TW_EXTENT_FREED: {
        extentRecord er{off, len};
        insert(j, t, pid, type, &er, sizeof er, nullptr, 0);
        break;
      }
      case TW_BLOCK_DATA: {
        blockRecord br{r.block, uint16_t(doff), uint16_t(dlen)};
        insert(j, t, pid, type, &br, sizeof br, bytes, uint32_t(dlen));
        break;
      }
      case TW_BLOCK_ZERO_DATA:
      case TW_BTNODE_INIT:
      case TW_TRASH_INIT: {
        blockRecord br{r.block, 0, 0};
        insert(j, t, pid, type, &br, sizeof br, nullptr, 0);
        break;
      }
      case TW_BTLEAF_INIT: {
        // For this type off is not a byte offset but a small value stored in the record, cut to 8
        // bits. Extent, copy and delete records likewise use off, and len where they have it, as
        // plain values.
        leafRecord lr{r.block, v->vl_block, uint8_t(off)};
        insert(j, t, pid, type, &lr, sizeof lr, nullptr, 0);
        break;
      }
      case TW_BLOCK_COPY: {
        copyRecord cr{off, len};
        insert(j, t, pid, type, &cr, sizeof cr, nullptr, 0);
        break;
      }
      case TW_VOLUME_DELETE: {
        deleteRecord dr{off};
        insert(j, t, pid, type, &dr, sizeof dr, nullptr, 0);
        break;
      }
      case TW_POOL_FSYNC:
      case TW_COMMIT_NODATA:
        insert(j, t, pid, type, nullptr, 0, nullptr, 0);
        break;
      case TW_COMMIT: {
        commitRecord cr{r.cr_blocks, r.cr_count};
        insert(j, t, pid, type, &cr, sizeof cr, usage, 16u * r.cr_count);
        break;
      }
      default:
        break;
    }
    // For split data this is the block of the last piece. Blocks are written in sequence order, so
    // waiting for it covers the earlier pieces.
    r.seq = j->j_bseq.load();
  }
  switch (type) {
    case TW_VOLUME_DELETE:
    case TW_POOL_FSYNC:
      break;
    case TW_COMMIT:
    case TW_COMMIT_NODATA:
      // Every page of the transaction waits for its commit: a page written
      // home before the commit is durable could not be undone by replay.
      for (page* tp = t->t_pages; tp != nullptr; tp = tp->p_tnext) tp->p_jbseq = r.seq;
      break;
    default:
      tw_journalAddDirtyPage(j, pl, p);
      break;
  }
  // The recorder runs with the lock still held and so sees records in journal order. It must not
  // append a record itself, which would take the same lock again.
  if (gv->gv_jrecorder != nullptr) gv->gv_jrecorder(gv->gv_jrecorderArg, r);
  g.unlock();
  if (j != nullptr) wake(j, w);
  return r.seq;
}

uint64_t tw_journalPageChanges(tranp* t, page* p, uint32_t off, uint32_t len, bool add) {
  const uint64_t seq = tw_journalAddRecord(t, p, nullptr, TW_BLOCK_DATA, off, len);
  if (add) tw_tranAddPage(t, p);
  return seq;
}

// The caller must not hold j_lock, as the tail cannot move without it and the wait would not end.
// False comes back only when the limit is reached and `wait` is off.
bool tw_journalCheckSpace(journal* j, vol* v, bool wait) {
  gvol* gv = j->j_gvol;
  const uint32_t limit = gv->gv_journal_full_segments;
  if (tw_journalSegmentsUsed(j) < limit) return true;
  if (!wait) return false;
  timeval start;
  tw_statsBegin(&start);
  bool logged = false;
  {
    std::unique_lock<std::mutex> fl(j->j_flock);
    // Of several waiting threads only the one that sets the flag writes the two log lines.
    if (!j->j_spaceWaitLogged) {
      j->j_spaceWaitLogged = true;
      logged = true;
      tw_log("%ld Waiting for journal space to become available, tail %d head %d\n", long(gv->gv_identity),
             int(j->j_tseg.load()), int(j->j_cseg.load()));
    }
    while (tw_journalSegmentsUsed(j) >= limit) {
      // The request is repeated each round because the flusher clears it when a pass begins, and
      // one pass may not free enough. The 100 ms limit makes the test repeat even without a
      // signal.
      j->j_flushRequested.store(true);
      j->j_flusherCond.notify_one();
      j->j_spaceCond.wait_for(fl, std::chrono::milliseconds(100));
    }
    if (logged) j->j_spaceWaitLogged = false;
  }
  tw_statsAdd(v != nullptr ? v : j->j_vol, TW_UPDATE_JOURNAL_SPACE, false, &start);
  if (logged)
    tw_log("%ld Journal space is available, tail %d head %d\n", long(gv->gv_identity), int(j->j_tseg.load()),
           int(j->j_cseg.load()));
  return true;
}

namespace {

// Queues the open block and waits until `done` (j_wseq or j_pseq) reaches
// `seq`: each round sets the writer's `flag` (j_notify or j_waiting, guarded
// by j_wlock), wakes the writer and sleeps on `cond`. `stat` times the wait.
void wait_journal_seq(journal* j, uint64_t seq, const std::atomic<uint64_t>& done, bool& flag,
                      std::condition_variable& cond, tw_stats stat) {
  // A sequence that was never begun would not be reached by any write, and the wait would last
  // forever. The caller must not hold j_lock.
  TQ_ASSERT(seq <= j->j_bseq.load());
  if (done.load() >= seq) return;
  wakeups w;
  {
    std::lock_guard<std::mutex> g(j->j_lock);
    queue_open(j, seq, false, w);
  }
  wake(j, w);
  timeval start;
  tw_statsBegin(&start);
  std::unique_lock<std::mutex> wl(j->j_wlock);
  while (done.load() < seq) {
    // The writer clears the flag in each round it takes, and that round may end short of the
    // wanted block. If it reaches 40 and 41 is wanted, the flag must be set again or nobody would
    // wake this thread.
    flag = true;
    j->j_writerCond.notify_one();
    cond.wait(wl);
  }
  tw_statsAdd(j->j_vol, stat, false, &start);
}

}  // namespace

// Returns once the block has been handed to the device. It may still be lost with the power, as no
// flush is asked for.
void tw_journalWriteWait(journal* j, uint64_t seq) {
  wait_journal_seq(j, seq, j->j_wseq, j->j_notify, j->j_writeCond, TW_JOURNAL_WRITE_WAIT);
}

// Returns once an fsync has covered the block, which is what commits and pages on their way home
// need for durability.
void tw_journalWait(journal* j, uint64_t seq) {
  wait_journal_seq(j, seq, j->j_pseq, j->j_waiting, j->j_syncCond, TW_JOURNAL_SYNC);
}

// Queues the open block and asks for a flush but does not wait for either. A seq of 0 takes
// whatever is open.
void tw_journalSync(gvol* gv, uint64_t seq) {
  journal* j = gv->gv_journal;
  wakeups w;
  {
    std::lock_guard<std::mutex> g(j->j_lock);
    queue_open(j, seq, false, w);
  }
  wake(j, w);
  std::lock_guard<std::mutex> wl(j->j_wlock);
  j->j_waiting = true;
  j->j_writerCond.notify_one();
}

// Like tw_journalSync but without asking for a flush: the block gets written soon, and j_pseq need
// not follow.
void tw_journalWriteSoon(journal* j, uint64_t seq) {
  if (j->j_wseq.load() >= seq) return;
  wakeups w;
  {
    std::lock_guard<std::mutex> g(j->j_lock);
    queue_open(j, seq, false, w);
  }
  wake(j, w);
  std::lock_guard<std::mutex> wl(j->j_wlock);
  j->j_writerCond.notify_one();
}

void tw_journalRequestFlush(journal* j, bool wait) {
  std::unique_lock<std::mutex> fl(j->j_flock);
  j->j_flushRequested.store(true);
  j->j_flusherCond.notify_one();
  // A single sleep without a condition. It can end on a signal meant for another waiter or on the
  // time limit, so returning does not prove that the journal was emptied.
  if (wait) j->j_spaceCond.wait_for(fl, std::chrono::seconds(j->j_gvol->gv_flusher_interval + 1));
}

int tw_flushJournal(void* store) {
  gvol* gv = static_cast<gvol*>(store);
  journal* j = gv->gv_journal;
  if (j == nullptr) return 0;
  timeval start;
  tw_statsBegin(&start);
  tw_journalRequestFlush(j, true);
  tw_statsAdd(j->j_vol, TW_FLUSH_JOURNAL, false, &start);
  return 0;
}

int tw_syncJournal(void* store) {
  journal* j = static_cast<gvol*>(store)->gv_journal;
  if (j == nullptr || !j->j_started.load()) return 0;
  // The newest block begun holds the newest commit record.
  tw_journalWait(j, j->j_bseq.load());
  return 0;
}

void tw_journalFlushDirtyPages(journal* j, pool* pl, bool fsync) { flush_dirty_pages(j, pl, fsync); }

void tw_journalFlush(journal* j, pool* pl) {
  std::unique_lock<std::mutex> pass;
  if (j != nullptr) pass = std::unique_lock<std::mutex>(j->j_passLock);
  if (j == nullptr) {
    // Without a journal tw_journalAddDirtyPage puts the pages on list 0, so this is the only list
    // to empty.
    take_seg_pages(nullptr, pl, 0, true);
    flush_pool(nullptr, pl, false);
    TQ_ASSERT(pl->pl_journalSegPages[0] == nullptr);
    return;
  }
  // Goes once round the log from the tail and ends early when the pool is on no segment any more.
  // j_passLock keeps the flusher from working on the same pool meanwhile.
  uint8_t seg = j->j_tseg.load();
  for (uint32_t i = 0; i < TW_JOURNAL_SEGMENTS && pl->pl_jsegments.load() != 0; ++i) {
    if (pl->pl_jsegments.load() & (uint64_t(1) << seg)) {
      flush_seg_pages(j, pl, seg);
      TQ_ASSERT(pl->pl_journalSegPages[seg] == nullptr && "a page of a closing pool left in the journal");
      remove_dirty_pool(j, pl, seg);
    }
    seg = uint8_t((seg + 1) % TW_JOURNAL_SEGMENTS);
  }
  TQ_ASSERT(pl->pl_jsegments.load() == 0);
  // The pages were written without a device flush so far; this call makes them durable and only
  // then releases the segments they held.
  flush_pool(j, pl, true);
}

void tw_superWriteLogged(gvol* gv, pool* pl) {
  void* copy;
  tw_mallocBlockAligned(gv, pl->pl_rvol, &copy, TW_MEMTYPE_BLOCK);
  // The block is written from a private copy, so commits can go on changing the live super block
  // while this one waits for the journal. Checksum and contents therefore belong to the same
  // moment.
  const uint64_t seq = copy_super(pl, copy);
  journal* j = gv->gv_journal;
  if (j != nullptr && seq != 0 && j->j_started.load()) tw_journalWait(j, seq);
  super* sb = static_cast<super*>(copy);
  // The write is not flushed here. The flag tells the next flush_pool with `sync` that the
  // metadata device needs an fsync.
  pl->pl_metaFsyncRequired.store(true);
  tw_updateCRC(sb, &sb->sb_crc);
  tw_writeBlock(pl->pl_mfd, pl->pl_rvol, sb, TW_SUPER_BLOCK, TW_SUPER_BLOCK + 1);
  tw_unmapFree(gv, pl->pl_rvol, copy, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
}

uint64_t tw_tranCommitStable(tranp* t, bool last, bool stable) {
  gvol* gv = t->t_vol->vl_gvol;
  const uint64_t seq = tw_tranCommit(t, last);
  journal* j = gv->gv_journal;
  // A sequence of 0 leaves nothing to wait for, and without a journal there is nothing to wait on.
  if (seq == 0 || j == nullptr) return seq;
  if (stable)
    tw_journalWait(j, seq);
  else
    tw_journalWriteWait(j, seq);
  return seq;
}

int tw_journalStart(gvol* gv, int fd, uint64_t size) {
  const long id = long(gv->gv_identity);
  if (size < gv->gv_log_size) {
    tw_log("VUD journal size is smaller than default of: %llu size: %lu\n", 4294967296ull, (unsigned long)size);
    if (size < TW_JOURNAL_MIN_SIZE) {
      tw_log("%ld Journal device: %lu bytes, below the least of %llu, not starting\n", id, (unsigned long)size,
             (unsigned long long)TW_JOURNAL_MIN_SIZE);
      return -1;
    }
  } else {
    // A larger device is used only up to the configured size.
    size = gv->gv_log_size;
  }
  // The layout cuts the log into 64 segments of whole blocks.
  size = size / kSegBytes * kSegBytes;
  gv->gv_log_size = size;

  journal* j = tw_new<journal>(nullptr, TW_MEMTYPE_GLOBAL);
  j->j_gvol = gv;
  j->j_fd = fd;
  j->j_vol = tw_newVol(gv, nullptr);
  j->j_lblock = size / TW_BLOCK_SIZE;
  void* buf;
  tw_mallocBlockAligned(gv, j->j_vol, &buf, TW_MEMTYPE_BLOCK);
  tw_readJournalBlock(j, 0, TW_BLOCK_SIZE, buf);
  journalSuper* js = static_cast<journalSuper*>(buf);
  j->j_super = js;
  // Undoes what was built so far and leaves gv_journal unset. The file descriptor stays with the
  // caller, which closes it.
  const auto refuse = [&](const char* why) {
    tw_log("%ld Journal device: %s, not starting\n", id, why);
    tw_unmapFree(gv, j->j_vol, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
    tw_freeVolRecord(gv, j->j_vol);
    tw_delete(nullptr, j, TW_MEMTYPE_GLOBAL);
    return -1;
  };
  if (tw_superValid(js, true)) {
    if (!tw_verifyBlock(js, &js->js_crc, false)) return refuse("journal super block with a wrong checksum");
    if (js->js_journalSize != size) {
      tw_log("%ld Journal records %ld bytes, %ld configured\n", id, long(js->js_journalSize), long(size));
      return refuse("the journal size cannot change");
    }
    if (js->js_journalBlock != TW_JOURNAL_FIRST_BLOCK) return refuse("journal super block with another first block");
  } else {
    const uint64_t* w = static_cast<const uint64_t*>(buf);
    // Only a block of zeros is taken as a new device. Anything else may be someone's data, so it
    // is refused and not overwritten.
    for (size_t i = 0; i < TW_BLOCK_SIZE / sizeof(uint64_t); ++i)
      if (w[i] != 0) return refuse("block 0 is neither a journal super block nor empty");
    std::mt19937 rng(uint32_t(time(nullptr)) ^ uint32_t(getpid()));
    memset(js, 0, TW_BLOCK_SIZE);
    js->js_magic = TW_JOURNAL_SUPER_MAGIC;
    js->js_nextTranId = 0;
    js->js_journalBlock = TW_JOURNAL_FIRST_BLOCK;
    js->js_version = TW_SUPER_VERSION;
    js->js_journalSize = size;
    // The cookie is drawn once when the journal is created, and the writer stamps it into each
    // block header.
    js->js_cookie = uint32_t(rng());
    write_journal_super(j);
  }
  j->j_segBlocks = size / kSegBytes;
  // The first record block must lie inside segment 0, because the head starts there and comes back
  // to this same block on each wrap.
  TQ_ASSERT(TW_JOURNAL_FIRST_BLOCK < j->j_segBlocks);
  j->j_cblock = TW_JOURNAL_FIRST_BLOCK;
  j->j_cseg.store(0);
  j->j_tseg.store(0);
  j->j_rseg.store(0);
  // The head's own reference, as close_block gives it to each later head segment.
  j->j_segDepCount[0].store(1);
  gv->gv_journal = j;
  tw_log("%ld Journal with starting block %ld size %ld\n", id, long(js->js_journalBlock), long(size));
  return 0;
}

int tw_journal(void* store, const char* device, BlockDeviceMediumType medium) {
  gvol* gv = static_cast<gvol*>(store);
  TQ_ASSERT(gv->gv_journal == nullptr);
  timeval start;
  tw_statsBegin(&start);
  const bool direct = tw_journalDirect(gv, medium);
  uint64_t size;
  const int fd = tw_tryOpenDevice(device, &size, direct);
  if (fd < 0) {
    tw_log("%ld Journal device %s cannot be opened, not starting\n", long(gv->gv_identity), device);
    return -1;
  }
  if (tw_journalStart(gv, fd, size) != 0) {
    // tw_journalStart does not close the descriptor when it refuses, so it is closed here. After
    // success the journal owns it and tw_journalStop closes it.
    close(fd);
    return -1;
  }
  gv->gv_journal->j_directIO = direct;
  tw_statsAdd(gv->gv_journal->j_vol, TW_JOURNAL, false, &start);
  return 0;
}

void tw_journalStartThreads(journal* j) {
  try {
    j->j_writer = std::thread(journal_writer, j);
    j->j_flusher = std::thread(journal_flusher, j);
  } catch (const std::system_error& e) {
    tw_log("%ld Cannot start a journal thread: %s\n", long(j->j_gvol->gv_identity), e.what());
    TQ_ASSERT(!"journal thread not started");
  }
}

void tw_journalStop(gvol* gv) {
  journal* j = gv->gv_journal;
  if (j == nullptr) return;
  timeval start;
  tw_statsBegin(&start);
  // Without running threads there is nobody to drain the journal, and waiting for j_stopped would
  // not end.
  if (j->j_writer.joinable()) {
    j->j_stopping.store(true);
    {
      std::lock_guard<std::mutex> fl(j->j_flock);
      j->j_flusherCond.notify_one();
    }
    // The open block has to reach the device now, since the flusher stops only when nothing is
    // open and pages can go home only behind flushed records. The flusher then sets j_stopped, and
    // only after that may the writer end, because the flusher needs it until its last pass.
    tw_journalSync(gv, 0);
    {
      std::unique_lock<std::mutex> fl(j->j_flock);
      j->j_stopCond.wait(fl, [j] { return j->j_stopped.load(); });
    }
    {
      std::lock_guard<std::mutex> wl(j->j_wlock);
      j->j_writerCond.notify_one();
    }
    j->j_writer.join();
    j->j_flusher.join();
  }
  {
    wakeups w;
    std::lock_guard<std::mutex> g(j->j_lock);
    // The open segment's own reference; the tail does not move any more.
    j->j_segDepCount[j->j_cseg.load()].fetch_sub(1);
    if (j->j_iov != nullptr) {
      TQ_ASSERT(open_block(j) == nullptr && j->j_iov->jio_cnt == 0);
      free_group(j, j->j_iov);
      j->j_iov = nullptr;
    }
  }
  TQ_ASSERT(j->j_pdcount.load() == 0 && "journal-dirty pages left at stop");
  for (uint32_t s = 0; s < TW_JOURNAL_SEGMENTS; ++s)
    TQ_ASSERT(j->j_segDepCount[s].load() == 0 && j->j_segPools[s] == nullptr);
  TQ_ASSERT(j->j_ioFirst == nullptr);
  journalSuper* js = j->j_super;
  if (j->j_started.load()) {
    // The mark is cleared only now, after the checks that no dirty page and no queued group is
    // left. The fsync makes it durable before the device is closed.
    js->js_dirty = 0;
    write_journal_super(j);
    fsync_or_die(j->j_fd, j->j_vol, 0);
  }
  close(j->j_fd);
  tw_statsAdd(j->j_vol, TW_CLOSE, false, &start);
  tw_unmapFree(gv, j->j_vol, js, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  tw_freeVolRecord(gv, j->j_vol);
  // Cleared before the journal is freed, so the store holds no pointer to it afterwards.
  gv->gv_journal = nullptr;
  tw_delete(nullptr, j, TW_MEMTYPE_GLOBAL);
  tw_log("%ld Journal stopped\n", long(gv->gv_identity));
}

void tw_journalWriteSuper(journal* j) { write_journal_super(j); }
