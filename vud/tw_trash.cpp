// The trash can: data blocks replaced by newer writes wait in a chain of
// trash blocks until a pool fsync has made the newer data durable, and are
// freed by the pool's trash-can thread; at start-up the chain serves to
// restore a block whose new content never reached the disk.
//
// pl_tlock guards the chain (sb_trashcan and the links), pl_trashBlock,
// pl_blocksInTrashcan, pl_trashIndex and pl_trashcanPending. Commits append
// under it; the thread holds it except while it empties one trash block,
// and never empties the last one (the block being filled) unless it is
// ending.
//
// Only the newest record of an offset may restore it, and only while the
// offset's entry is the one that replaced the record's block. A commit that
// changes the entry without a record of its own (a removal, or an overwrite
// of a block a snapshot holds) voids that record in place: bit 63 of its
// offset set, its block still freed by the thread as any other. A voided
// record bars the offset's older records too. No block map has such an
// offset, so a store that does not know the bit restores nothing from it.
#include "vud/tw_trash.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vud/tw_fsync.h"
#include "vud/tw_io.h"
#include "vud/tw_snap.h"
#include "vud/tw_vol.h"

namespace {

constexpr uint32_t kRecordOff = offsetof(trashBlock, tr_records);
constexpr uint32_t kFsyncOff = offsetof(trashBlock, tr_fsync);
constexpr uint32_t kUsedOff = offsetof(trashBlock, tr_used);
constexpr uint32_t kNextOff = offsetof(trashBlock, tr_next);
constexpr uint32_t kRecordOffsetOff = offsetof(trashRecord, tv_btentry) + offsetof(btentry, be_off);
// Set in a voided record's offset.
constexpr uint64_t kVoided = uint64_t(1) << 63;
// Emptied trash blocks released per super-block update.
constexpr uint64_t kReleaseBatch = 1024;

trashBlock* as_trash(page* p) { return reinterpret_cast<trashBlock*>(p->p_data); }

void changed(tranp* t, page* p, uint32_t off, uint32_t len) { tw_pageAddChange(t->t_vol, p, off, len); }

// A new, empty trash block from the root volume, journaled, held in `t`;
// returns its block and its page (locked, for the caller to release).
uint64_t new_trash_block(tranp* t, pool* pl, page** out) {
  vol* rv = pl->pl_rvol;
  const uint64_t block = tw_blockAllocMeta(t, rv);
  page* p = tw_getPageNewData(t, rv, block);
  tw_trashcanInit(p);
  tw_journalAddRecord(t, p, nullptr, TW_TRASH_INIT, 0, 0);
  tw_tranAddPage(t, p);
  p->p_refCount.fetch_add(1);
  *out = p;
  return block;
}

void set_chain_head(tranp* t, pool* pl, uint64_t block) {
  tw_superUpdate(t, pl, offsetof(super, sb_trashcan), &block, sizeof block);
}

// Frees the emptied trash blocks collected in `list` and moves the chain's
// head to `next`, in one commit of the thread's transaction.
void release_trash_blocks(tranp* t, pool* pl, extent** list, uint64_t next) {
  vol* rv = pl->pl_rvol;
  timeval start;
  tw_statsBegin(&start);
  t->t_pinval = true;
  set_chain_head(t, pl, next);
  for (extent* e = *list; e != nullptr; e = e->ex_next) tw_blockFree(t, rv, e->ex_start, e->ex_count, nullptr, false);
  tw_freeExtentList(rv, list);
  tw_tranCommit(t, false);
  t->t_pinval = false;
  tw_statsAdd(rv, TW_TRASHCAN_COMMIT, false, &start);
}

// Stands in for the pool fsync at the end, when the trash still holds
// records no pass covered (the pool's last pass normally does): the journal
// up to its last record and the data device go to stable storage first, so
// the replacing data is durable before the replaced blocks are freed and
// the chain is empty when the thread ends.
void cover_by_own_sync(pool* pl) {
  gvol* gv = pl->pl_gvol;
  const uint64_t done = pl->pl_writeDoneCounter.load();
  if (journal* j = gv->gv_journal) {
    const uint64_t seq = j->j_bseq.load();
    if (seq != 0) tw_journalWait(j, seq);
  }
  tw_fsync_internal(pl->pl_fd, gv, pl);
  tw_trashcanFsyncDone(pl, done);
}

// One walk of the chain. Returns whether it stopped at a block no fsync
// covers yet.
bool trash_pass(pool* pl, tranp* t, bool exiting) {
  vol* rv = pl->pl_rvol;
  extent* emptied = nullptr;
  uint64_t batch = 0, total = 0;
  bool uncovered = false, short_of_end = false;
  std::unique_lock<std::mutex> g(pl->pl_tlock);
  uint64_t b = pl->pl_super->sb_trashcan;
  while (b != 0) {
    if (b == pl->pl_trashBlock && !exiting) {
      short_of_end = true;
      break;
    }
    const bool last = b == pl->pl_trashBlock;
    g.unlock();
    timeval start;
    tw_statsBegin(&start);
    page* p = tw_getPage(t, rv, b, true);
    trashBlock* tb = as_trash(p);
    TQ_ASSERT(tb->tr_magic == TW_TRASHCAN_MAGIC && "a trash block without its magic");
    TQ_ASSERT(tb->tr_used <= TW_TRASH_RECORDS);
    if (tb->tr_fsync > pl->pl_trashFsyncCounter.load()) {
      // The newer data behind these records is not durable yet.
      tw_releaseDirtyPage(t, p, true);
      g.lock();
      uncovered = short_of_end = true;
      break;
    }
    const uint8_t used = tb->tr_used;
    std::pair<uint64_t, uint64_t> keys[TW_TRASH_RECORDS];
    for (uint32_t i = 0; i < used; ++i) {
      trashRecord r;
      memcpy(&r, &tb->tr_records[i], sizeof r);
      tw_blockFree(t, rv, r.tv_btentry.be_block, 1, nullptr, false);
      keys[i] = {uint64_t(r.tv_vid), r.tv_btentry.be_off & ~kVoided};
    }
    const uint64_t next = tb->tr_next;
    if (used != 0) {
      tb->tr_used = 0;
      changed(t, p, kUsedOff, 1);
    }
    tw_releaseDirtyPage(t, p, true);
    tw_tranCommit(t, false);
    if (used != 0) {
      // The emptied records restore nothing any more.
      std::lock_guard<std::mutex> tg(pl->pl_tlock);
      for (uint32_t i = 0; i < used; ++i) {
        const auto it = pl->pl_trashIndex.find(keys[i]);
        if (it != pl->pl_trashIndex.end() && it->second == std::make_pair(b, i)) pl->pl_trashIndex.erase(it);
      }
    }
    tw_addExtent(rv, &emptied, b, 1, true, false);
    ++batch;
    ++total;
    tw_statsAdd(rv, TW_TRASHCAN_BLOCK, false, &start);
    if (batch == kReleaseBatch) {
      release_trash_blocks(t, pl, &emptied, next);
      batch = 0;
    }
    if (journal* j = pl->pl_gvol->gv_journal) tw_journalCheckSpace(j, rv, true);
    g.lock();
    if (last) {
      TQ_ASSERT(next == 0 && "the last trash block has a successor");
      pl->pl_trashBlock = 0;
    }
    TQ_ASSERT(pl->pl_blocksInTrashcan.load() >= used && "more trash records processed than held");
    pl->pl_blocksInTrashcan.fetch_sub(used);
    b = next;
  }
  g.unlock();
  if (emptied != nullptr) release_trash_blocks(t, pl, &emptied, b);
  // Trash waits for a pass that may never come on its own: ask for one.
  if (total != 0 && short_of_end && pl->pl_fsyncData.load() == 0) {
    tw_updateFsyncData(pl, 1);
    tw_wakeupFsyncThread(pl, false);
  }
  return uncovered;
}

void trash_thread(pool* pl) {
  tw_set_sched();
  gvol* gv = pl->pl_gvol;
  // Nothing is touched before replay is done; a store that never got
  // that far ends its threads without it.
  {
    std::unique_lock<std::mutex> g(gv->gv_plock);
    while (!gv->gv_started.load() && !pl->pl_trashcanThreadExit.load())
      gv->gv_replayCond.wait_for(g, std::chrono::milliseconds(100));
    if (!gv->gv_started.load()) return;
  }
  tranp* t = tw_tranInit(pl->pl_rvol);
  // The store's stop wakes the thread for one pass; until its own exit it
  // then sleeps as before (waking on the stop flag alone would spin, a pass
  // after a pass, while the pool's other threads are stopped).
  bool stop_seen = false;
  for (;;) {
    bool exiting;
    {
      std::unique_lock<std::mutex> g(pl->pl_tlock);
      if (pl->pl_trashcanThreadExit.load() && pl->pl_super->sb_trashcan == 0) break;
      pl->pl_trashCond.wait(g, [&] {
        return pl->pl_trashcanPending || pl->pl_trashcanThreadExit.load() || (gv->gv_stopping.load() && !stop_seen);
      });
      stop_seen = gv->gv_stopping.load();
      pl->pl_trashcanPending = false;
      exiting = pl->pl_trashcanThreadExit.load();
    }
    timeval start;
    tw_statsBegin(&start);
    const bool uncovered = trash_pass(pl, t, exiting);
    tw_statsAdd(pl->pl_rvol, TW_TRASHCAN_PROCESS, false, &start);
    if (exiting && uncovered) cover_by_own_sync(pl);
  }
  tw_tranCommit(t, true);
}

// Restores one replaced block from its trash record when the block the map
// now names fails its CRC and the trashed one passes its own. The leaf
// `p` (write-locked) is put on the dirty list when it changed; returns
// whether it did.
bool leaf_check_replace(pool* pl, vol* v, page* p, const btentry& old, uint8_t* buf) {
  gvol* gv = pl->pl_gvol;
  btreeLeaf* l = reinterpret_cast<btreeLeaf*>(p->p_data);
  btreeData& d = l->bl_map;
  uint32_t idx;
  if (!tw_btreeLeafFindIndex(l, old.be_off, &idx, d.bl_index, TW_BTREE_VOLUME, true)) return false;
  const uint8_t slot = d.bl_index[idx];
  btentryDisk& r = d.bl_records[slot];
  const uint64_t cur = r.be_block;
  if (cur == TW_INVALID_BLOCK) return false;
  const uint32_t cur_crc = r.be_crc;
  if (tw_readValidBlocks(gv, v, cur, 1, buf, &cur_crc)) return false;
  const uint32_t old_crc = old.be_crc;
  if (tw_readValidBlocks(gv, v, old.be_block, 1, buf, &old_crc)) {
    tw_log("%ld Restored pool %d vol id %ld off %ld block %ld (crc %d version %ld cversion %ld) from %ld (crc %d "
           "version %ld cversion %ld)\n",
           long(gv->gv_identity), int(pl->pl_super->sb_pid), long(v->vl_header.vh_id), long(old.be_off), long(cur),
           int(cur_crc), long(d.bl_versions[slot]), long(d.bl_cversions[slot]), long(old.be_block), int(old_crc),
           long(old.be_version), long(old.be_cversion));
    tw_writeBlock(pl->pl_fd, v, buf, cur, pl->pl_allocationEndBlock);
    r.be_crc = old.be_crc;
    d.bl_versions[slot] = old.be_version;
    d.bl_cversions[slot] = old.be_cversion;
    std::lock_guard<std::mutex> g(pl->pl_dlock);
    tw_addPageDirtyList(pl, p, true);
    return true;
  }
  return false;
}

// Descends v's block map to the leaf of offset `off` (children read, never
// copied); returns it write-locked and held.
page* leaf_of(vol* v, uint64_t off) {
  uint8_t level = v->vl_header.vh_rlevel;
  uint64_t block = v->vl_header.vh_root;
  page* p = level == 0 ? tw_getPageLocked(nullptr, v, block, true, true, true) : tw_getPage(nullptr, v, block, false);
  while (level > 0) {
    btree* node = reinterpret_cast<btree*>(p->p_data);
    TQ_ASSERT(node->bt_magic == TW_BTREE_INNER_MAGIC && "a block-map node of another kind");
    uint32_t slot;
    block = *tw_btreeFindChild(node, off, &slot);
    --level;
    page* c =
        level == 0 ? tw_getPageLocked(nullptr, v, block, true, true, true) : tw_getPage(nullptr, v, block, false);
    p->p_lock.unlock_shared();
    tw_releasePage(p);
    p = c;
  }
  TQ_ASSERT(reinterpret_cast<btreeLeaf*>(p->p_data)->bl_magic == TW_BTREE_VOLUME_MAGIC &&
            "a block-map leaf of another kind");
  return p;
}

// Checks the record of `old.be_off` in v's block map.
bool check_replace(pool* pl, vol* v, const btentry& old, uint8_t* buf) {
  page* p = leaf_of(v, old.be_off);
  const bool restored = leaf_check_replace(pl, v, p, old, buf);
  p->p_lock.unlock();
  tw_releasePage(p);
  return restored;
}

// A block first written since the last pool fsync replaced no block, so no
// trash record can restore it: when a power cut lost its data while the
// journal kept its mapping, it fails its CRC for good. Such a block was
// never reported durable, and it gets back what the offset held before the
// write: zeros with the zero block's CRC, and no versions or those of the
// hole it replaced (the record keeps its block, as a restore's does). The
// same holds for a chain of such writes whose every block lost its data;
// when a block in the chain holds its data, the trash record of that block
// restores it instead.
// Candidates are the records of the leaves the replay changed whose blocks
// the replay allocated, where replay could tell what they replaced, in
// volumes without a parent (where no record means the parent's data). This
// runs after the trash restore, on what it left failing its CRC: a leaf
// written home after later commits can show replay a later content than
// the commit's own, and a trash record of the block a write replaced is
// then the surer account.
// Returns the records reset.
uint64_t reset_lost_first_writes(pool* pl, uint8_t* buf) {
  gvol* gv = pl->pl_gvol;
  vol* rv = pl->pl_rvol;
  std::map<uint64_t, pool::prior> fresh;
  std::vector<uint64_t> leaves;
  fresh.swap(pl->pl_replayedNew);
  leaves.swap(pl->pl_replayedLeaves);
  if (fresh.empty() || leaves.empty()) return 0;
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
  std::vector<vol*> vols;
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next)
      if (tw_volActive(v) && v->vl_parent == nullptr && v->vl_block != 0 &&
          v->vl_header.vh_root != TW_INVALID_BLOCK)
        vols.push_back(v);
  }
  // What the record of lost block `cur` goes back to: the hole (or nothing)
  // at the start of its chain of lost blocks, or null when a block of the
  // chain holds its data or the chain leads outside the replay. Each step
  // goes to a commit replayed earlier, so the walk ends.
  const auto hole_before = [&](vol* v, uint64_t cur) -> const pool::prior* {
    const pool::prior* w = &fresh.at(cur);
    while (w->block != TW_INVALID_BLOCK) {
      const auto it = fresh.find(w->block);
      if (it == fresh.end() || it->second.seq >= w->seq) return nullptr;
      const uint32_t crc = w->crc;
      if (tw_readValidBlocks(gv, v, w->block, 1, buf, &crc)) return nullptr;
      w = &it->second;
    }
    return w;
  };
  memset(buf, 0, TW_BLOCK_SIZE);
  const uint32_t zero_crc = gv->gv_crc_calculate(buf, TW_BLOCK_SIZE);
  uint64_t reset = 0;
  for (const uint64_t b : leaves) {
    // The leaf, if it still is one with a candidate, and its first offset.
    bool candidate = false;
    uint64_t first = 0;
    {
      page* p = tw_getPage(nullptr, rv, b, false);
      const btreeLeaf* l = reinterpret_cast<const btreeLeaf*>(p->p_data);
      if (l->bl_magic == TW_BTREE_VOLUME_MAGIC && l->bl_map.bl_nkeys != 0 &&
          l->bl_map.bl_nkeys <= TW_BTREE_VOLUME_RECORDS) {
        const btreeData& d = l->bl_map;
        first = d.bl_records[d.bl_index[0]].be_off;
        for (uint32_t i = 0; i < d.bl_nkeys && !candidate; ++i) {
          const uint64_t cur = d.bl_records[d.bl_index[i]].be_block;
          candidate = cur != TW_INVALID_BLOCK && fresh.count(cur) != 0;
        }
      }
      p->p_lock.unlock_shared();
      tw_releasePage(p);
    }
    if (!candidate) continue;
    for (vol* v : vols) {
      page* p = leaf_of(v, first);
      if (p->p_block.load() != b) {  // not this volume's leaf
        p->p_lock.unlock();
        tw_releasePage(p);
        continue;
      }
      btreeData& d = reinterpret_cast<btreeLeaf*>(p->p_data)->bl_map;
      bool changed_leaf = false;
      for (uint32_t i = 0; i < d.bl_nkeys; ++i) {
        const uint8_t slot = d.bl_index[i];
        btentryDisk& r = d.bl_records[slot];
        const uint64_t cur = r.be_block;
        if (cur == TW_INVALID_BLOCK || fresh.count(cur) == 0) continue;
        const uint32_t crc = r.be_crc;
        if (tw_readValidBlocks(gv, v, cur, 1, buf, &crc)) continue;
        const pool::prior* was = hole_before(v, cur);
        if (was == nullptr) continue;
        tw_log("%ld Zeroed pool %d vol id %ld off %ld block %ld (crc %d version %ld cversion %ld) to version %ld "
               "cversion %ld: its data never reached the disk\n",
               long(gv->gv_identity), int(pl->pl_super->sb_pid), long(v->vl_header.vh_id), long(r.be_off),
               long(cur), int(crc), long(d.bl_versions[slot]), long(d.bl_cversions[slot]), long(was->version),
               long(was->cversion));
        memset(buf, 0, TW_BLOCK_SIZE);
        tw_writeBlock(pl->pl_fd, v, buf, cur, pl->pl_allocationEndBlock);
        r.be_crc = zero_crc;
        d.bl_versions[slot] = was->version;
        d.bl_cversions[slot] = was->cversion;
        changed_leaf = true;
        ++reset;
      }
      if (changed_leaf) {
        std::lock_guard<std::mutex> g(pl->pl_dlock);
        tw_addPageDirtyList(pl, p, true);
      }
      p->p_lock.unlock();
      tw_releasePage(p);
      break;
    }
  }
  return reset;
}

// The start-up check; false (with a line) when the chain is not sound.
bool check_data(pool* pl) {
  gvol* gv = pl->pl_gvol;
  const long id = long(gv->gv_identity);
  const int pid = int(pl->pl_super->sb_pid);
  vol* rv = pl->pl_rvol;
  tw_log("%ld Validating data in pool %d\n", id, pid);
  void* buf;
  tw_mallocBlockAligned(gv, rv, &buf, TW_MEMTYPE_BLOCK);
  trashBlock tb;
  uint64_t prev_fsync = 0, restored = 0, last = 0;
  std::unordered_set<uint64_t> seen;
  std::vector<trashRecord> records;
  std::vector<std::pair<uint64_t, uint32_t>> where;  // of each record
  vol* v = nullptr;
  uint64_t vid = 0;
  bool sound = true;
  for (uint64_t b = pl->pl_super->sb_trashcan; b != 0; b = tb.tr_next) {
    const char* fault = nullptr;
    if (!tw_isMetaBlock(b) || b < pl->pl_metaAllocationStartBlock || b >= pl->pl_metaAllocationEndBlock)
      fault = "outside the metadata area";
    else if (!seen.insert(b).second)
      fault = "in a cycle";
    if (fault == nullptr) {
      page* p = tw_getPage(nullptr, rv, b, false);
      memcpy(&tb, p->p_data, sizeof tb);
      p->p_lock.unlock_shared();
      tw_releasePage(p);
      if (tb.tr_magic != TW_TRASHCAN_MAGIC)
        fault = "without its magic";
      else if (tb.tr_used > TW_TRASH_RECORDS)
        fault = "with more records than it holds";
      else if (tb.tr_fsync < prev_fsync)
        fault = "older than the block before it";
    }
    if (fault != nullptr) {
      tw_log("%ld Pool %d: trash block %ld %s, not starting\n", id, pid, long(tw_getActualBlock(b)), fault);
      sound = false;
      break;
    }
    prev_fsync = tb.tr_fsync;
    last = b;
    for (uint32_t i = 0; i < tb.tr_used; ++i) {
      records.emplace_back();
      memcpy(&records.back(), &tb.tr_records[i], sizeof(trashRecord));
      where.emplace_back(b, i);
    }
    pl->pl_blocksInTrashcan.fetch_add(tb.tr_used);
  }
  // Newest record first: an offset replaced more than once has a record per
  // replaced block, and only the newest one holds what the current entry
  // replaced. Restoring an older one would bring back data older than a
  // write that may have been reported durable (the newer record would then
  // find the current block valid and leave it); an older one is tried only
  // when the newest one's block fails its CRC too, and never past a voided
  // record.
  if (sound) {
    std::set<std::pair<uint64_t, uint64_t>> barred;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
      const uint64_t rvid = r->tv_vid, off = r->tv_btentry.be_off;
      if ((off & kVoided) != 0) {
        barred.emplace(rvid, off & ~kVoided);
        continue;
      }
      if (barred.count({rvid, off}) != 0) continue;
      if (v == nullptr || r->tv_vid != vid) {
        vid = r->tv_vid;
        v = tw_getVol(pl, vid);
      }
      if (v != nullptr && check_replace(pl, v, r->tv_btentry, static_cast<uint8_t*>(buf))) ++restored;
    }
  }
  // Then what no trash record could restore.
  if (sound) restored += reset_lost_first_writes(pl, static_cast<uint8_t*>(buf));
  pl->pl_replayedNew.clear();
  pl->pl_replayedLeaves.clear();
  pl->pl_replayedCommits = 0;
  tw_unmapFree(gv, rv, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  if (!sound) return false;
  {
    std::lock_guard<std::mutex> g(pl->pl_tlock);
    pl->pl_trashBlock = last;
    // The records that may still restore, for the commits that void them.
    pl->pl_trashIndex.clear();
    for (size_t i = 0; i < records.size(); ++i) {
      const uint64_t off = records[i].tv_btentry.be_off;
      const std::pair<uint64_t, uint64_t> key{uint64_t(records[i].tv_vid), off & ~kVoided};
      if ((off & kVoided) != 0)
        pl->pl_trashIndex.erase(key);
      else
        pl->pl_trashIndex[key] = where[i];
    }
  }
  // Every record counts as covered by an fsync from now on.
  pl->pl_writeDoneCounter.store(prev_fsync + 1);
  pl->pl_trashFsyncCounter.store(prev_fsync);
  if (restored != 0) {
    // The restored data and the leaves that name it go to stable storage
    // now, before the store reports itself started: a restored leaf left
    // dirty would be written home later under changes journaled for other
    // records, and a cut before that would pair the restored data with the
    // replaced block's CRC and versions. The data first: a cut between the
    // two finds the old data under the new CRC and restores it again.
    if (tw_io().fsync(pl->pl_fd) != 0) tw_error(rv, 0, 0, 0, false);
    tw_journalFlushDirtyPages(gv->gv_journal, pl, true);
  }
  return true;
}

}  // namespace

void tw_trashcanAdd(tranp* t, vol* v, uint64_t block, btentry* be) {
  pool* pl = v->vl_pool;
  vol* rv = pl->pl_rvol;
  TQ_ASSERT(be != nullptr && be->be_block == block);
  page* p;
  if (pl->pl_trashBlock == 0) {
    TQ_ASSERT(pl->pl_super->sb_trashcan == 0 && "a trash chain without its last block");
    pl->pl_trashBlock = new_trash_block(t, pl, &p);
    set_chain_head(t, pl, pl->pl_trashBlock);
  } else {
    p = tw_getPage(t, rv, pl->pl_trashBlock, true);
    TQ_ASSERT(as_trash(p)->tr_magic == TW_TRASHCAN_MAGIC && "a trash block without its magic");
    if (as_trash(p)->tr_used == TW_TRASH_RECORDS) {
      page* np;
      const uint64_t nb = new_trash_block(t, pl, &np);
      as_trash(p)->tr_next = nb;
      changed(t, p, kNextOff, sizeof(uint64_t));
      tw_releaseDirtyPage(t, p, true);
      p = np;
      pl->pl_trashBlock = nb;
    }
  }
  trashBlock* tb = as_trash(p);
  const uint32_t i = tb->tr_used;
  TQ_ASSERT(i < TW_TRASH_RECORDS);
  trashRecord r{t->t_vol->vl_header.vh_id, *be};
  memcpy(&tb->tr_records[i], &r, sizeof r);
  pl->pl_trashIndex[{uint64_t(r.tv_vid), uint64_t(be->be_off)}] = {pl->pl_trashBlock, i};
  changed(t, p, kRecordOff + uint32_t(sizeof(trashRecord)) * i, sizeof(trashRecord));
  tb->tr_used = uint8_t(i + 1);
  const uint64_t done = pl->pl_writeDoneCounter.load();
  TQ_ASSERT(tb->tr_fsync <= done && "a trash block newer than the pool's writes");
  tb->tr_fsync = done;
  changed(t, p, kFsyncOff, sizeof(uint64_t));
  changed(t, p, kUsedOff, 1);
  tw_releaseDirtyPage(t, p, true);
  pl->pl_blocksInTrashcan.fetch_add(1);
}

namespace {

void void_records(tranp* t, pool* pl, uint64_t vid, uint64_t off, uint64_t count) {
  auto& index = pl->pl_trashIndex;
  for (auto it = index.lower_bound({vid, off}); it != index.end() && it->first.first == vid &&
                                                it->first.second - off < count;
       it = index.erase(it)) {
    const auto [block, i] = it->second;
    // Still a block of the chain: the thread takes a block's records out of
    // the index (under pl_tlock) before it frees the emptied block. It may
    // have emptied the block since; then there is nothing left to void.
    page* p = tw_getPage(t, pl->pl_rvol, block, true);
    trashBlock* tb = as_trash(p);
    TQ_ASSERT(tb->tr_magic == TW_TRASHCAN_MAGIC && "a trash block without its magic");
    if (i < tb->tr_used) {
      trashRecord r;
      memcpy(&r, &tb->tr_records[i], sizeof r);
      TQ_ASSERT(r.tv_vid == vid && r.tv_btentry.be_off == it->first.second && "a trash record not where indexed");
      const uint64_t voided = r.tv_btentry.be_off | kVoided;
      const uint32_t at = kRecordOff + uint32_t(sizeof(trashRecord)) * i + kRecordOffsetOff;
      memcpy(p->p_data + at, &voided, sizeof voided);
      changed(t, p, at, sizeof voided);
    }
    tw_releaseDirtyPage(t, p, true);
  }
}

}  // namespace

void tw_trashcanVoid(tranp* t, uint64_t off, uint64_t count) {
  vol* v = t->t_vol;
  void_records(t, v->vl_pool, v->vl_header.vh_id, off, count);
}

void tw_trashcanVoidVolume(tranp* t, pool* pl, uint64_t vid) {
  std::lock_guard<std::mutex> g(pl->pl_tlock);
  void_records(t, pl, vid, 0, UINT64_MAX);
}

void tw_wakeupTrashcanThread(pool* pl) {
  std::lock_guard<std::mutex> g(pl->pl_tlock);
  pl->pl_trashcanPending = true;
  pl->pl_trashCond.notify_all();
}

void tw_trashcanFsyncDone(pool* pl, uint64_t covered) {
  uint64_t cur = pl->pl_trashFsyncCounter.load();
  while (cur < covered && !pl->pl_trashFsyncCounter.compare_exchange_weak(cur, covered)) {
  }
  tw_wakeupTrashcanThread(pl);
}

void tw_trashcanThread(pool* pl) { trash_thread(pl); }

bool tw_trashcanCheckData(pool* pl) { return check_data(pl); }

void tw_trashInstallHooks() {
  tw_hooks.trashcanAdd = &tw_trashcanAdd;
  tw_hooks.trashcanVoid = &tw_trashcanVoid;
  tw_poolThreads.trash = &tw_trashcanThread;
  tw_start.trashcanCheckData = &tw_trashcanCheckData;
}
