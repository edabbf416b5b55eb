// Journal replay and the store's start-up sequence: finding the current
// run of the log (its head by binary search, its tail from the newest block
// header), checking every record before anything changes, redoing committed
// transactions into the metadata pages and undoing the others, restoring the
// volumes' block counts, writing every page home and starting a new run.
//
// A log that cannot be replayed whole (a record of a pool that is not open,
// a record that does not parse) is refused before any page changes: the
// journal stays as it is, dirty, for a start with the right pools or for the
// offline checker.
#include <string.h>
#include <time.h>

#include <map>
#include <utility>
#include <vector>

#include "vud/tw_alloc.h"
#include "vud/tw_btree.h"

tw_startHooks tw_start;

namespace {

constexpr uint64_t kReplayBlocks = 256;  // 1 MiB per read

struct run_reader {
  gvol* gv;
  journal* j;
  uint8_t* buf;
  uint64_t nblocks;  // N
  uint32_t cookie;
};

// Whether a log block belongs to the run: magic, cookie and checksum.
bool belongs(const run_reader& r, uint8_t* b) {
  journalBlock h;
  memcpy(&h, b, sizeof h);
  if (h.jb_magic != TW_JOURNAL_BLOCK_MAGIC || h.jb_cookie != r.cookie) return false;
  return tw_verifyBlock(b, reinterpret_cast<uint32_t*>(b + 4), false);
}

journalBlock header_of(const uint8_t* b) {
  journalBlock h;
  memcpy(&h, b, sizeof h);
  return h;
}

// A record as read from the log, payload checked against the block.
struct rec {
  journalRecord h;
  const uint8_t* p;  // payload
  uint32_t size;
};

// Why a record or block cannot be replayed, or null.
const char* check_record(gvol* gv, const rec& r) {
  pool* pl = tw_getPool(gv, r.h.jr_pid, false);
  if (pl == nullptr) return "not open";
  const auto meta_ok = [pl](uint64_t block) {
    return block == TW_SUPER_BLOCK ||
           (tw_isMetaBlock(block) && tw_getActualBlock(block) >= TW_FIRST_BLOCK &&
            tw_getActualBlock(block) < tw_metaBound(pl));
  };
  switch (r.h.jr_type) {
    case TW_EXTENT_ALLOC:
    case TW_EXTENT_FREED: {
      extentRecord er;
      memcpy(&er, r.p, sizeof er);
      if (er.er_count == 0 || !tw_validExtent(pl, er.er_start, er.er_count)) return "a run outside the pool";
      return nullptr;
    }
    case TW_BLOCK_DATA:
    case TW_BLOCK_ZERO_DATA:
    case TW_BTNODE_INIT:
    case TW_TRASH_INIT: {
      blockRecord br;
      memcpy(&br, r.p, sizeof br);
      if (!meta_ok(br.br_block)) return "a block outside the pool's metadata";
      if (uint32_t(br.br_off) + br.br_len > TW_BLOCK_SIZE) return "a byte range past the block";
      if (r.h.jr_type != TW_BLOCK_DATA && br.br_block == TW_SUPER_BLOCK) return "a whole-block record of block 0";
      return nullptr;
    }
    case TW_BTLEAF_INIT: {
      leafRecord lr;
      memcpy(&lr, r.p, sizeof lr);
      if (!meta_ok(lr.jl_block) || lr.jl_block == TW_SUPER_BLOCK) return "a block outside the pool's metadata";
      if (lr.jl_type >= TW_BTREE_MAX) return "a leaf type out of range";
      return nullptr;
    }
    case TW_BLOCK_COPY: {
      copyRecord cr;
      memcpy(&cr, r.p, sizeof cr);
      if (!meta_ok(cr.bc_block) || !meta_ok(cr.bc_nblock) || cr.bc_block == TW_SUPER_BLOCK ||
          cr.bc_nblock == TW_SUPER_BLOCK)
        return "a block outside the pool's metadata";
      return nullptr;
    }
    case TW_COMMIT: {
      commitRecord cr;
      memcpy(&cr, r.p, sizeof cr);
      if (cr.cr_blocks >= pl->pl_super->sb_tblocks) return "sb_blocks at or above sb_tblocks";
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// Walks the records of the run from device block `start` up to `head`,
// block by block, until a block that does not follow (magic, cookie,
// checksum or sequence break). `fn(rec)` returns null to go on or the
// reason to stop. Returns null at the end of the log, or what was wrong.
template <class F>
const char* walk(run_reader& r, uint64_t start, uint64_t head, bool log, F&& fn) {
  const long id = long(r.gv->gv_identity);
  uint64_t cur = start, prev = 0;
  bool have_prev = false, have_rseq = false;
  uint64_t rseq = 0;
  static thread_local char why[160];
  while (cur != head) {
    const uint64_t n = std::min<uint64_t>(kReplayBlocks, (head > cur ? head : r.nblocks) - cur);
    tw_readJournalBlock(r.j, cur, n * TW_BLOCK_SIZE, r.buf);
    uint64_t done = 0;
    bool ended = false;
    for (; done < n; ++done) {
      uint8_t* b = r.buf + done * TW_BLOCK_SIZE;
      if (!belongs(r, b)) {
        ended = true;
        break;
      }
      const journalBlock h = header_of(b);
      if (have_prev && h.jb_seq != prev + 1) {
        ended = true;
        break;
      }
      prev = h.jb_seq;
      have_prev = true;
      if (h.jb_unused > TW_JOURNAL_ROOM) {
        snprintf(why, sizeof why, "block %lu: jb_unused %u beyond the block", (unsigned long)(cur + done),
                 unsigned(h.jb_unused));
        return why;
      }
      const uint32_t end = TW_BLOCK_SIZE - h.jb_unused;
      for (uint32_t o = TW_JOURNAL_HEADER; o < end;) {
        rec x;
        if (end - o < TW_JOURNAL_RECORD) {
          snprintf(why, sizeof why, "block %lu: a record header cut at %u", (unsigned long)(cur + done), o);
          return why;
        }
        memcpy(&x.h, b + o, sizeof x.h);
        x.p = b + o + TW_JOURNAL_RECORD;
        if (x.h.jr_type >= TW_JRECORD_TYPE_MAX) {
          snprintf(why, sizeof why, "block %lu: record type %u", (unsigned long)(cur + done), unsigned(x.h.jr_type));
          return why;
        }
        uint64_t len = 0;
        const uint32_t fixed = tw_journalRecordSize(journalRecordType(x.h.jr_type), 0);
        if (end - o < fixed) {
          snprintf(why, sizeof why, "block %lu: a record cut at %u", (unsigned long)(cur + done), o);
          return why;
        }
        if (x.h.jr_type == TW_BLOCK_DATA) {
          blockRecord br;
          memcpy(&br, x.p, sizeof br);
          len = br.br_len;
        } else if (x.h.jr_type == TW_COMMIT) {
          len = x.p[8];
        }
        x.size = tw_journalRecordSize(journalRecordType(x.h.jr_type), len);
        if (end - o < x.size) {
          snprintf(why, sizeof why, "block %lu: a record cut at %u", (unsigned long)(cur + done), o);
          return why;
        }
        if (have_rseq && x.h.jr_seq != rseq + 1) {
          snprintf(why, sizeof why, "block %lu: record sequence %lu after %lu", (unsigned long)(cur + done),
                   (unsigned long)x.h.jr_seq, (unsigned long)rseq);
          return why;
        }
        rseq = x.h.jr_seq;
        have_rseq = true;
        if (const char* e = fn(x)) {
          snprintf(why, sizeof why, "block %lu: pool %u: %s", (unsigned long)(cur + done), unsigned(x.h.jr_pid), e);
          return why;
        }
        o += x.size;
      }
    }
    cur += done;
    if (cur == r.nblocks) cur = TW_JOURNAL_FIRST_BLOCK;
    if (ended) return nullptr;
  }
  if (log) tw_log("%ld Processed the journal\n", id);
  return nullptr;
}

tranp* find_tran(tranp** list, uint64_t tid) {
  for (tranp* t = *list; t != nullptr; t = t->t_rnext)
    if (t->t_id == tid) return t;
  return nullptr;
}

void set_usage(pool* pl, uint64_t header, uint64_t blocks) {
  for (extent* e = pl->pl_usage; e != nullptr; e = e->ex_next)
    if (e->ex_start == header) {
      e->ex_count = blocks;
      return;
    }
  extent* e = static_cast<extent*>(tw_malloc(pl->pl_rvol, sizeof(extent), TW_MEMTYPE_EXTENT));
  *e = extent{header, blocks, pl->pl_usage};
  pl->pl_usage = e;
}

void drop_usage(pool* pl, uint64_t header) {
  for (extent** link = &pl->pl_usage; *link != nullptr; link = &(*link)->ex_next)
    if ((*link)->ex_start == header) {
      extent* e = *link;
      *link = e->ex_next;
      tw_free(pl->pl_rvol, e, sizeof(extent), TW_MEMTYPE_EXTENT);
      return;
    }
}

// Redoes one record into the pages of its transaction.
void apply(gvol* gv, tranp** list, const rec& x) {
  pool* pl = tw_getPool(gv, x.h.jr_pid, false);
  TQ_ASSERT(pl != nullptr);
  vol* v = pl->pl_rvol;
  tranp* t = find_tran(list, x.h.jr_tid);
  if (t == nullptr) {
    t = tw_new<tranp>(v, TW_MEMTYPE_TRANP);
    t->t_id = x.h.jr_tid;
    t->t_vol = v;
    t->t_rnext = *list;
    *list = t;
  }
  TQ_ASSERT(t->t_vol == v && "one transaction over two pools");
  switch (x.h.jr_type) {
    case TW_EXTENT_ALLOC:
    case TW_EXTENT_FREED: {
      extentRecord er;
      memcpy(&er, x.p, sizeof er);
      tw_addExtent(v, x.h.jr_type == TW_EXTENT_ALLOC ? &t->t_aextents : &t->t_fextents, er.er_start, er.er_count,
                   true, true);
      break;
    }
    case TW_BLOCK_DATA: {
      blockRecord br;
      memcpy(&br, x.p, sizeof br);
      page* p = tw_getPageReplay(t, v, br.br_block, true);
      memcpy(p->p_data + br.br_off, x.p + sizeof br, br.br_len);
      break;
    }
    case TW_BLOCK_ZERO_DATA:
    case TW_BTNODE_INIT:
    case TW_TRASH_INIT: {
      blockRecord br;
      memcpy(&br, x.p, sizeof br);
      page* p = tw_getPageReplay(t, v, br.br_block, false);
      if (x.h.jr_type == TW_BLOCK_ZERO_DATA) {
        memset(p->p_data, 0, TW_BLOCK_SIZE);
        p->p_dvalid.store(1);
      } else if (x.h.jr_type == TW_BTNODE_INIT) {
        tw_btreeInit(nullptr, v, p);
      } else {
        tw_trashcanInit(p);
      }
      break;
    }
    case TW_BTLEAF_INIT: {
      leafRecord lr;
      memcpy(&lr, x.p, sizeof lr);
      page* p = tw_getPageReplay(t, v, lr.jl_block, false);
      tw_btreeLeafInit(nullptr, v, p, lr.jl_type);
      break;
    }
    case TW_BLOCK_COPY: {
      copyRecord cr;
      memcpy(&cr, x.p, sizeof cr);
      void* buf;
      tw_mallocBlockAligned(gv, v, &buf, TW_MEMTYPE_BLOCK);
      tw_readMetaBlock(pl, v, cr.bc_block, TW_BLOCK_SIZE, buf, tw_metaBound(pl));
      page* p = tw_getPageReplay(t, v, cr.bc_nblock, false);
      memcpy(p->p_data, buf, TW_BLOCK_SIZE);
      p->p_dvalid.store(1);
      tw_unmapFree(gv, v, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
      break;
    }
    case TW_VOLUME_DELETE: {
      deleteRecord dr;
      memcpy(&dr, x.p, sizeof dr);
      drop_usage(pl, dr.vd_block);
      break;
    }
    case TW_POOL_FSYNC:
      break;
    case TW_COMMIT: {
      commitRecord cr;
      memcpy(&cr, x.p, sizeof cr);
      pl->pl_super->sb_blocks = cr.cr_blocks;
      pl->pl_dirty.store(true);
      for (uint8_t i = 0; i < cr.cr_count; ++i) {
        tw_usageRecord ur;
        memcpy(&ur, x.p + sizeof cr + 16 * size_t(i), sizeof ur);
        set_usage(pl, ur.ur_header, ur.ur_blocks);
      }
      tw_replayTranDone(t, pl, list, true);
      break;
    }
    case TW_COMMIT_NODATA:
      tw_replayTranDone(t, pl, list, true);
      break;
    default:
      TQ_ASSERT(!"journal record type out of range");
  }
}

void unlock_replay_page(pool* pl, page* p) {
  p->p_lock.unlock();
  tw_releasePage(p);
  (void)pl;
}

// Forgets every page replay changed (none was written home).
void drop_replayed_pages(gvol* gv) {
  for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) {
    std::lock_guard<std::mutex> g(pl->pl_dlock);
    for (page* p = pl->pl_dirtyPages; p != nullptr;) {
      page* n = p->p_wnext;
      p->p_wnext = nullptr;
      p = n;
    }
    pl->pl_dirtyPages = pl->pl_dirtyPagesLast = nullptr;
    pl->pl_dpCount = 0;
    while (pl->pl_usage != nullptr) {
      extent* e = pl->pl_usage;
      pl->pl_usage = e->ex_next;
      tw_free(pl->pl_rvol, e, sizeof(extent), TW_MEMTYPE_EXTENT);
    }
    pl->pl_replayedNew.clear();
    pl->pl_replayedLeaves.clear();
    pl->pl_replayedCommits = 0;
  }
  tw_invalidatePages(gv);
}

// A volume leaf's records, {off -> record and versions}.
struct leaf_record {
  uint64_t block;
  uint32_t crc;
  uint64_t version, cversion;
};
bool is_volume_leaf(const uint8_t* data) {
  const btreeLeaf* l = reinterpret_cast<const btreeLeaf*>(data);
  return l->bl_magic == TW_BTREE_VOLUME_MAGIC && l->bl_map.bl_nkeys <= TW_BTREE_VOLUME_RECORDS;
}
template <class F>
void for_records(const uint8_t* data, F&& fn) {
  const btreeData& d = reinterpret_cast<const btreeLeaf*>(data)->bl_map;
  for (uint32_t i = 0; i < d.bl_nkeys; ++i) {
    const uint8_t slot = d.bl_index[i];
    if (slot >= TW_BTREE_VOLUME_RECORDS) continue;
    const btentryDisk& r = d.bl_records[slot];
    fn(uint64_t(r.be_off), leaf_record{r.be_block, r.be_crc, d.bl_versions[slot], d.bl_cversions[slot]});
  }
}

// For the start-up check of data: the volume leaves a committed transaction
// changed, and what the records of the data blocks it allocated replaced,
// as its pages tell: the record of the offset in a leaf's content before
// the transaction, or nothing when no leaf held the offset before and no
// leaf came whole from elsewhere (a copied leaf may have held it). A record
// that replaced a block is kept only when an earlier replayed commit mapped
// that block (a chain of writes since the last pool fsync); what replaced a
// block from before the log, or anything not known, is dropped.
void note_new_blocks(tranp* t, pool* pl) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const extent* e = t->t_aextents; e != nullptr; e = e->ex_next)
    if (!tw_isMetaBlock(e->ex_start)) runs.emplace_back(e->ex_start, e->ex_start + e->ex_count);
  const auto is_new = [&runs](uint64_t b) {
    for (const auto& r : runs)
      if (b >= r.first && b < r.second) return true;
    return false;
  };
  std::map<uint64_t, leaf_record> before;
  std::vector<const page*> leaves, whole;
  for (const page* p = t->t_pages; p != nullptr; p = p->p_tnext) {
    if (!is_volume_leaf(p->p_data)) continue;
    leaves.push_back(p);
    pl->pl_replayedLeaves.push_back(p->p_block.load());
    if (p->p_wdata == nullptr || p->p_wdata == p->p_data || !is_volume_leaf(p->p_wdata)) {
      whole.push_back(p);
      continue;
    }
    for_records(p->p_wdata, [&](uint64_t off, const leaf_record& r) { before[off] = r; });
  }
  if (runs.empty()) return;
  const uint64_t seq = ++pl->pl_replayedCommits;
  // Records of a leaf set whole that no leaf held before came from a leaf
  // the transaction did not change: what a new block replaced may be there.
  bool unknown = false;
  for (const page* p : whole)
    for_records(p->p_data, [&](uint64_t off, const leaf_record& r) {
      if (r.block != TW_INVALID_BLOCK && !is_new(r.block) && before.count(off) == 0) unknown = true;
    });
  for (const page* p : leaves)
    for_records(p->p_data, [&](uint64_t off, const leaf_record& r) {
      if (r.block == TW_INVALID_BLOCK || !is_new(r.block)) return;
      const auto it = before.find(off);
      if (it == before.end() && !unknown) {
        pl->pl_replayedNew[r.block] = pool::prior{seq, TW_INVALID_BLOCK, 0, 0, 0};
        return;
      }
      if (it != before.end()) {
        const leaf_record& was = it->second;
        if (was.block == TW_INVALID_BLOCK || (was.block != r.block && pl->pl_replayedNew.count(was.block) != 0)) {
          pl->pl_replayedNew[r.block] = pool::prior{seq, was.block, was.crc, was.version, was.cversion};
          return;
        }
      }
      pl->pl_replayedNew.erase(r.block);  // replaced a block from before the log, or not known
    });
}

}  // namespace

void tw_btreeLeafInit(tranp* t, vol* v, page* p, uint8_t type) {
  TQ_ASSERT(type < TW_BTREE_MAX);
  uint8_t* b = p->p_data;
  memset(b, 0, TW_BLOCK_SIZE);
  const uint32_t magic = type == 0 ? TW_BTREE_VOLUME_MAGIC : TW_BTREE_SNAPSHOT_MAGIC;
  memcpy(b, &magic, sizeof magic);
  const uint32_t cap = type == 0 ? 110 : 240;
  for (uint32_t i = 0; i < cap; ++i) b[8 + i] = uint8_t(i);
  p->p_dvalid.store(1);
  if (t != nullptr) tw_journalAddRecord(t, p, nullptr, TW_BTLEAF_INIT, type, 0);
  (void)v;
}

void tw_btreeInit(tranp* t, vol* v, page* p) {
  uint8_t* b = p->p_data;
  memset(b, 0, TW_BLOCK_SIZE);
  memcpy(b, &TW_BTREE_INNER_MAGIC, sizeof TW_BTREE_INNER_MAGIC);
  for (uint32_t i = 0; i < 239; ++i) b[24 + i] = uint8_t(i);
  p->p_dvalid.store(1);
  if (t != nullptr) tw_journalAddRecord(t, p, nullptr, TW_BTNODE_INIT, 0, 0);
  (void)v;
}

void tw_trashcanInit(page* p) {
  memset(p->p_data, 0, TW_BLOCK_SIZE);
  memcpy(p->p_data, &TW_TRASHCAN_MAGIC, sizeof TW_TRASHCAN_MAGIC);
  p->p_dvalid.store(1);
}

void tw_replayTranDone(tranp* t, pool* pl, tranp** list, bool commit) {
  vol* v = t->t_vol;
  if (pl == nullptr) pl = v->vl_pool;
  if (commit) {
    if (list != nullptr) note_new_blocks(t, pl);
    tw_extentsUpdateBitmap(nullptr, pl, v, t->t_aextents, t->t_fextents);
  } else {
    tw_freeExtentList(v, &t->t_aextents);
    tw_freeExtentList(v, &t->t_fextents);
  }
  t->t_aextents = t->t_fextents = nullptr;
  while (t->t_pages != nullptr) {
    page* p = t->t_pages;
    t->t_pages = p->p_tnext;
    p->p_tnext = nullptr;
    p->p_tranp.store(nullptr, std::memory_order_relaxed);
    const bool image = p->p_wdata != nullptr && p->p_wdata != p->p_data;
    if (commit) {
      if (image) tw_pageFreeCopy(pl, p);
      p->p_wdata = nullptr;
      std::lock_guard<std::mutex> g(pl->pl_dlock);
      tw_addPageDirtyList(pl, p, true);
    } else if (image) {
      // Back to the content before the transaction. The pool's block count
      // is the commits' own (a commit record sets it while another
      // transaction holds the super block).
      const uint64_t blocks = pl->pl_super->sb_blocks;
      memcpy(p->p_data, p->p_wdata, TW_BLOCK_SIZE);
      if (p == pl->pl_spage) pl->pl_super->sb_blocks = blocks;
      tw_pageFreeCopy(pl, p);
    } else {
      // A whole block the transaction set: the device holds what was there
      // before; read it again if it is needed.
      p->p_wdata = nullptr;
      if (p != pl->pl_spage) p->p_dvalid.store(0);
    }
    unlock_replay_page(pl, p);
  }
  if (list != nullptr) {
    tranp** link = list;
    while (*link != nullptr && *link != t) link = &(*link)->t_rnext;
    TQ_ASSERT(*link == t && "a replayed transaction not on the open list");
    *link = t->t_rnext;
  }
  tw_delete(v, t, TW_MEMTYPE_TRANP);
}

int tw_journalClean(gvol* gv, journal* j) {
  const long id = long(gv->gv_identity);
  journalSuper* js = j->j_super;
  int result = 1;
  if (js->js_dirty == 0) {
    tw_log("%ld Journal is clean\n", id);
  } else {
    const time_t began = time(nullptr);
    run_reader r{gv, j, nullptr, js->js_journalSize / TW_BLOCK_SIZE, js->js_cookie};
    void* buf;
    tw_mallocBlockAlignedSize(j->j_vol, &buf, kReplayBlocks * TW_BLOCK_SIZE, TW_MEMTYPE_REPLAY);
    r.buf = static_cast<uint8_t*>(buf);
    const auto free_buf = [&] { tw_unmapFree(gv, j->j_vol, buf, kReplayBlocks * TW_BLOCK_SIZE, TW_MEMTYPE_REPLAY); };
    tw_readJournalBlock(j, TW_JOURNAL_FIRST_BLOCK, TW_BLOCK_SIZE, r.buf);
    if (!belongs(r, r.buf)) {
      tw_log("%ld Journal is empty\n", id);
      free_buf();
    } else {
      // The head: the first block after the run's newest, by binary search.
      uint64_t last = header_of(r.buf).jb_seq;
      uint8_t tseg = header_of(r.buf).jb_tseg;
      uint64_t lo = TW_JOURNAL_FIRST_BLOCK + 1, hi = r.nblocks;  // [lo, hi)
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        tw_readJournalBlock(j, mid, TW_BLOCK_SIZE, r.buf);
        if (belongs(r, r.buf) && header_of(r.buf).jb_seq >= last) {
          last = header_of(r.buf).jb_seq;
          tseg = header_of(r.buf).jb_tseg;
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      uint64_t head = lo;
      const uint64_t S = j->j_segBlocks;
      if (tseg >= TW_JOURNAL_SEGMENTS) {
        tw_log("%ld Journal tail segment %d out of range, not replaying\n", id, int(tseg));
        free_buf();
        return -1;
      }
      const uint64_t start = tseg == 0 ? TW_JOURNAL_FIRST_BLOCK : tseg * S;
      tw_log("%ld Journal tail %ld (seg %d) head %ld (seg %ld) seq %ld\n", id, long(start), int(tseg), long(head),
             long(head / S), long(last));
      if (head == r.nblocks) head = TW_JOURNAL_FIRST_BLOCK;
      // Every record is checked, and every pool it names must be open,
      // before any page changes.
      const char* bad = walk(r, start, head, false, [&](const rec& x) { return check_record(gv, x); });
      if (bad != nullptr) {
        tw_log("%ld Journal cannot be replayed (%s): not starting, the journal is left as it is\n", id, bad);
        free_buf();
        return -1;
      }
      tranp* open = nullptr;
      walk(r, start, head, true, [&](const rec& x) -> const char* {
        apply(gv, &open, x);
        return nullptr;
      });
      while (open != nullptr) tw_replayTranDone(open, nullptr, &open, false);
      tw_log("%ld Updating pools\n", id);
      for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) {
        while (pl->pl_usage != nullptr) {
          extent* e = pl->pl_usage;
          page* p = tw_getPageLocked(nullptr, pl->pl_rvol, e->ex_start, true, true, true);
          uint32_t magic;
          memcpy(&magic, p->p_data, sizeof magic);
          if (magic != TW_VOLUME_MAGIC) {
            tw_log("%ld Pool %d: volume header %ld holds magic 0x%x, not replaying\n", id,
                   int(pl->pl_super->sb_pid), long(tw_getActualBlock(e->ex_start)), magic);
            p->p_lock.unlock();
            tw_releasePage(p);
            free_buf();
            drop_replayed_pages(gv);
            return -1;
          }
          memcpy(p->p_data + offsetof(vheader, vh_blocks), &e->ex_count, sizeof e->ex_count);
          {
            std::lock_guard<std::mutex> g(pl->pl_dlock);
            tw_addPageDirtyList(pl, p, true);
          }
          p->p_lock.unlock();
          tw_releasePage(p);
          pl->pl_usage = e->ex_next;
          tw_free(pl->pl_rvol, e, sizeof(extent), TW_MEMTYPE_EXTENT);
        }
        if (tw_start.readVolumes != nullptr && !tw_start.readVolumes(pl)) {
          free_buf();
          drop_replayed_pages(gv);
          return -1;
        }
        TQ_ASSERT(pl->pl_super->sb_blocks >= tw_blocksUsedAfterFormat(pl->pl_super));
        tw_settleChunkStates(pl);
        tw_markChunksAvailable(pl, true);
      }
      tw_log("%ld Flushing dirty pages\n", id);
      tw_journalFlushDirtyPages(j, nullptr, true);
      tw_invalidatePages(gv);
      free_buf();
      js->js_replayCount++;
      js->js_nextTranId = 0;
      tw_log("%ld Journal replayed in %ld seconds\n", id, long(time(nullptr) - began));
      result = 0;
    }
  }
  js->js_cookie++;
  js->js_dirty = 1;
  tw_journalWriteSuper(j);
  tw_log("%ld Journal started, cookie %d nextTranId %ld\n", id, int(js->js_cookie), long(js->js_nextTranId));
  j->j_started.store(true);
  return result;
}

void tw_replayWait(gvol* gv) {
  std::unique_lock<std::mutex> g(gv->gv_plock);
  gv->gv_replayCond.wait(g, [gv] { return gv->gv_started.load(); });
}

void tw_replayDone(gvol* gv) {
  std::lock_guard<std::mutex> g(gv->gv_plock);
  gv->gv_started.store(true);
  gv->gv_replayCond.notify_all();
}

int tw_replayJournal(void* store) {
  gvol* gv = static_cast<gvol*>(store);
  journal* j = gv->gv_journal;
  TQ_ASSERT(j != nullptr && !j->j_started.load());
  const long id = long(gv->gv_identity);
  timeval start;
  tw_statsBegin(&start);
  const int clean = tw_journalClean(gv, j);
  if (clean < 0) return -1;
  const bool replayed = clean == 0;
  tw_journalStartThreads(j);
  std::vector<pool*> pools;
  {
    std::lock_guard<std::mutex> g(gv->gv_plock);
    for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next) pools.push_back(pl);
  }
  // Pools do not come or go during start-up; their steps run outside
  // gv_plock, which the journal's flusher takes to list them.
  for (pool* pl : pools) {
    pl->pl_super->sb_nmounts++;
    pl->pl_dirty.store(true);
    if (tw_start.startFsyncThread != nullptr) tw_start.startFsyncThread(pl);
    if (!replayed) {
      // Pools whose volumes cannot be loaded keep the store from starting
      // (the caller stops it); nothing of theirs was changed but the mount
      // count.
      if (tw_start.readVolumes != nullptr && !tw_start.readVolumes(pl)) return -1;
      TQ_ASSERT(pl->pl_super->sb_blocks >= tw_blocksUsedAfterFormat(pl->pl_super));
      // Chunks a run left loaded are available again (after a clean stop
      // none are).
      tw_markChunksAvailable(pl, true);
    }
    if (tw_start.validateVolumes != nullptr) tw_start.validateVolumes(pl);
    if (tw_start.trashcanCheckData != nullptr && !tw_start.trashcanCheckData(pl)) return -1;
    if (pl->pl_rsize != 0) {
      tw_poolResize(gv, pl, pl->pl_super, pl->pl_rsize);
      pl->pl_rsize = 0;
    }
    tw_log("%ld Pool %d after replay sb_blocks %ld sb_nmounts %ld\n", id, int(pl->pl_super->sb_pid),
           long(pl->pl_super->sb_blocks), long(pl->pl_super->sb_nmounts));
  }
  tw_journalFlushDirtyPages(j, nullptr, true);
  gv->gv_starting.store(true);
  if (tw_start.wakeupDeleteThreads != nullptr) tw_start.wakeupDeleteThreads(gv);
  for (pool* pl : pools)
    if (tw_start.waitDeletePass != nullptr) tw_start.waitDeletePass(pl);
  tw_replayDone(gv);
  tw_startPageCleaner(gv);
  tw_statsAdd(j->j_vol, TW_REPLAY, false, &start);
  return 0;
}
