// Volumes: headers and chains, families, the volume entry points and the
// start-up steps that load and validate the volumes of a pool.
#include "vud/tw_vol.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "vud/tw_btree.h"
#include "vud/tw_btree_update.h"
#include "vud/tw_read.h"
#include "vud/tw_remove.h"
#include "vud/tw_trash.h"
#include "vud/tw_write.h"

namespace {

long ident(const pool* pl) { return long(pl->pl_gvol->gv_identity); }
long ident(const vol* v) { return long(v->vl_gvol->gv_identity); }

// A block number as the volume lines print it.
long printable(uint64_t block) { return block == TW_INVALID_BLOCK ? -1 : long(tw_getActualBlock(block)); }

void vol_line(const vol* v, const char* what) {
  const vheader& h = v->vl_header;
  tw_log("%ld %s Volume %p id %ld parent %p block %ld root %ld level %d blocks %ld next %ld snap %ld state %d "
         "readonly %d\n",
         ident(v), what, static_cast<const void*>(v), long(h.vh_id), static_cast<const void*>(v->vl_parent),
         printable(v->vl_block), printable(h.vh_root), int(h.vh_rlevel), long(h.vh_blocks), printable(h.vh_nblock),
         printable(h.vh_snap), int(h.vh_state), int(h.vh_readonly));
}

// A transaction on `v`, once the journal has room for it.
tranp* begin(vol* v) {
  journal* j = v->vl_gvol->gv_journal;
  if (j != nullptr) tw_journalCheckSpace(j, v, true);
  return tw_tranInit(v);
}

// The pool's reader, writer and updater lists: each a singly linked list
// with a tail, under its thread's mutex.
struct service_list {
  std::mutex pool::*lock;
  std::condition_variable pool::*cond;
  vol* pool::*head;
  vol* pool::*tail;
  vol* vol::*next;
  bool vol::*on;
};
constexpr service_list kReaders{&pool::pl_rlock, &pool::pl_readerCond, &pool::pl_rlist, &pool::pl_rlistLast,
                                &vol::vl_rnext, &vol::vl_onRlist};
constexpr service_list kWriters{&pool::pl_wlock, &pool::pl_writerCond, &pool::pl_wlist, &pool::pl_wlistLast,
                                &vol::vl_wnext, &vol::vl_onWlist};
constexpr service_list kUpdaters{&pool::pl_ulock, &pool::pl_updaterCond, &pool::pl_ulist, &pool::pl_ulistLast,
                                 &vol::vl_unext, &vol::vl_onUlist};

void list_add(pool* pl, vol* v, const service_list& l) {
  std::lock_guard<std::mutex> g(pl->*l.lock);
  if (v->*l.on) return;
  v->*l.on = true;
  v->*l.next = nullptr;
  if (pl->*l.tail != nullptr)
    (pl->*l.tail)->*l.next = v;
  else
    pl->*l.head = v;
  pl->*l.tail = v;
  (pl->*l.cond).notify_all();
}

void list_remove(pool* pl, vol* v, const service_list& l) {
  std::lock_guard<std::mutex> g(pl->*l.lock);
  if (!(v->*l.on)) return;
  vol* prev = nullptr;
  for (vol* x = pl->*l.head; x != nullptr; prev = x, x = x->*l.next) {
    if (x != v) continue;
    (prev != nullptr ? prev->*l.next : pl->*l.head) = v->*l.next;
    if (pl->*l.tail == v) pl->*l.tail = prev;
    break;
  }
  v->*l.next = nullptr;
  v->*l.on = false;
}

// A writable volume's iovec array and its place on the writer and updater
// lists.
void serve_writes(pool* pl, vol* v) {
  if (v->vl_iov == nullptr) {
    v->vl_iovcnt = std::max<uint32_t>(1, v->vl_gvol->gv_max_write_size / TW_BLOCK_SIZE);
    // Published atomically: the fsync pass reads it to tell writable
    // volumes, also while a read-only volume turns writable.
    __atomic_store_n(&v->vl_iov, static_cast<iovec*>(tw_zalloc(v, sizeof(iovec) * v->vl_iovcnt, TW_MEMTYPE_IOV)),
                     __ATOMIC_RELEASE);
  }
  list_add(pl, v, kWriters);
  list_add(pl, v, kUpdaters);
}

void free_iov(vol* v) {
  if (v->vl_iov == nullptr) return;
  tw_free(v, v->vl_iov, sizeof(iovec) * v->vl_iovcnt, TW_MEMTYPE_IOV);
  v->vl_iov = nullptr;
  v->vl_iovcnt = 0;
}

bool any_active_older(const vol* s) {
  for (const vol* o = s->vl_older; o != nullptr; o = o->vl_older)
    if (tw_volActive(o)) return true;
  return false;
}

// Hides `v` (already marked removed and off the threads) in a transaction
// of its own.
void hide(vol* v) {
  pool* pl = v->vl_pool;
  tranp* t = begin(v);
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    v->vl_cookie = nullptr;
    v->vl_header.vh_state = TW_VOLUME_HIDDEN;
    tw_updateVolumeHeader(t, v);
  }
  tw_tranCommit(t, true);
}

// ---- Checks of the chains before anything is loaded ----

struct chain_check {
  pool* pl;
  std::set<uint64_t> seen;
  std::string why;

  bool meta_ok(uint64_t b) const {
    return tw_isMetaBlock(b) && tw_getActualBlock(b) >= TW_FIRST_BLOCK && tw_getActualBlock(b) < tw_metaBound(pl);
  }
  bool fail(uint64_t b, const std::string& what) {
    why = "volume header " + std::to_string(tw_getActualBlock(b)) + ": " + what;
    return false;
  }
  // Reads a header through the page cache.
  vheader read(uint64_t b) {
    page* p = tw_getPage(nullptr, pl->pl_rvol, b, false);
    vheader h;
    memcpy(&h, p->p_data, sizeof h);
    p->p_lock.unlock_shared();
    tw_releasePage(p);
    return h;
  }
  // The chain from `first`; `snapshots`: the chain of a base volume.
  bool walk(uint64_t first, bool snapshots) {
    for (uint64_t b = first; b != 0;) {
      if (!meta_ok(b)) return fail(b, "not a metadata block of the pool");
      if (!seen.insert(b).second) return fail(b, "reached twice: the chains hold a cycle");
      const vheader h = read(b);
      if (h.vh_magic != TW_VOLUME_MAGIC) return fail(b, "wrong magic");
      if (h.vh_nblock == b) return fail(b, "its own successor");
      if (h.vh_snap == b) return fail(b, "its own snapshot");
      if (h.vh_state > TW_VOLUME_DESTROY) return fail(b, "state " + std::to_string(h.vh_state));
      if (h.vh_readonly > 1) return fail(b, "read-only flag " + std::to_string(h.vh_readonly));
      // A removal that a crash interrupted may have freed the block map
      // of a hidden volume already.
      if (!meta_ok(h.vh_root) && (h.vh_root != TW_INVALID_BLOCK || h.vh_state == TW_VOLUME_ACTIVE))
        return fail(b, "block-map root outside the pool's metadata");
      if (h.vh_snapRoot != TW_INVALID_BLOCK && !meta_ok(h.vh_snapRoot))
        return fail(b, "snapshot-map root outside the pool's metadata");
      if (h.vh_rlevel >= TW_BTREE_MAX_LEVEL || h.vh_snapRootLevel >= TW_BTREE_MAX_LEVEL)
        return fail(b, "tree height out of range");
      if (snapshots && h.vh_snap != 0) return fail(b, "a snapshot with snapshots of its own");
      if (h.vh_snap != 0 && !walk(h.vh_snap, true)) return false;
      b = h.vh_nblock;
    }
    return true;
  }
};

// Loads the chain of `base` (the top-level chain without one).
void load_chain(pool* pl, vol* base) {
  gvol* gv = pl->pl_gvol;
  vol* prev = nullptr;
  for (uint64_t b = base != nullptr ? base->vl_header.vh_snap : pl->pl_super->sb_vroot; b != 0;) {
    vol* v = tw_newVol(gv, pl);
    page* p = tw_getPage(nullptr, pl->pl_rvol, b, false);
    memcpy(&v->vl_header, p->p_data, TW_VHEADER_SIZE);
    p->p_lock.unlock_shared();
    tw_releasePage(p);
    TQ_ASSERT(v->vl_header.vh_magic == TW_VOLUME_MAGIC && v->vl_header.vh_nblock != b);
    v->vl_block = b;
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      v->vl_snapId = ++pl->pl_nextSnapId;
      tw_addVol(pl, v, base, prev, !v->vl_header.vh_readonly);
    }
    if (!tw_volActive(v)) {
      v->vl_removed.store(true);
      if (v->vl_header.vh_snap == 0) {
        tw_log("%ld Removing vol %p id %ld after replay, state %d\n", ident(pl), static_cast<void*>(v),
               long(v->vl_header.vh_id), int(v->vl_header.vh_state));
        tw_deleteVolume(pl, base != nullptr ? base : v);
      }
    }
    if (v->vl_header.vh_snap != 0) load_chain(pl, v);
    prev = v;
    b = v->vl_header.vh_nblock;
  }
}

uint64_t snap_id(const vol* v) { return v->vl_snapId; }
bool has_parent(const vol* v) { return v->vl_parent != nullptr; }

bool read_volumes_hook(pool* pl) { return tw_readVolumes(pl); }
void validate_volumes_hook(pool* pl) { tw_validateVolumes(pl->pl_gvol, pl); }

}  // namespace

// ---- Records, chains and headers ----

vol* tw_getVol(pool* pl, uint64_t id) {
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next)
    if (v->vl_header.vh_id == id && tw_volActive(v)) return v;
  return nullptr;
}

void tw_addVol(pool* pl, vol* v, vol* source, vol* last, bool writer) {
  v->vl_next = pl->pl_vols;
  pl->pl_vols = v;
  pl->pl_volumeCount.fetch_add(1);
  vol* const parent = source == nullptr ? nullptr : source->vl_parent != nullptr ? source->vl_parent : source;
  if (last != nullptr) {
    TQ_ASSERT(last->vl_older == nullptr);
    v->vl_parent = parent;
    v->vl_newer = last;
    last->vl_older = v;
  } else if (source != nullptr && source->vl_parent != nullptr) {
    v->vl_parent = parent;
    v->vl_newer = source;
    v->vl_older = source->vl_older;
    if (v->vl_older != nullptr) v->vl_older->vl_newer = v;
    source->vl_older = v;
  } else {
    vol*& head = source != nullptr ? source->vl_child : pl->pl_vhead;
    v->vl_parent = parent;
    v->vl_older = head;
    if (head != nullptr) head->vl_newer = v;
    head = v;
  }
  if (tw_volActive(v)) {
    list_add(pl, v, kReaders);
    if (writer) serve_writes(pl, v);
  }
  vol_line(v, "Added");
}

void tw_updateVolumeHeader(tranp* t, vol* v, page* p) {
  TQ_ASSERT(v->vl_block != 0);
  if (p == nullptr) p = tw_getPage(t, t->t_vol, v->vl_block, true);
  tw_clonePage(t->t_vol, p);
  memcpy(p->p_data, &v->vl_header, TW_VHEADER_SIZE);
  p->p_dvalid.store(1);
  tw_pageAddChange(t->t_vol, p, 0, TW_VHEADER_SIZE);
  tw_tranAddPage(t, p);
}

void tw_updateVolumeLargestBlock(tranp* t, vol* v, uint64_t block) {
  if (tw_isMetaBlock(block))
    v->vl_header.vh_lmblock = block;
  else
    v->vl_header.vh_lblock = block;
  tw_updateVolumeHeader(t, v);
}

void tw_initVol(pool* pl, vol* v, vol* source, uint64_t id, uint64_t size, bool readonly) {
  vheader& h = v->vl_header;
  h.vh_magic = TW_VOLUME_MAGIC;
  h.vh_id = id;
  h.vh_size = size;
  h.vh_ctime = uint64_t(time(nullptr));
  h.vh_readonly = readonly ? 1 : 0;
  h.vh_state = TW_VOLUME_ACTIVE;
  h.vh_snapRoot = TW_INVALID_BLOCK;
  tranp* t = begin(v);
  v->vl_block = tw_blockAllocMeta(t, pl->pl_rvol);
  // The header block holds the header and zeros.
  page* hp = tw_zeroBlock(t, v, v->vl_block);
  memcpy(hp->p_data, &h, TW_VHEADER_SIZE);
  if (source == nullptr) {
    h.vh_root = tw_btreeRootInit(t, v, TW_BTREE_VOLUME);
    h.vh_rlevel = 0;
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      v->vl_snapId = ++pl->pl_nextSnapId;
      tw_addVol(pl, v, nullptr, nullptr, !readonly);
      h.vh_nblock = pl->pl_super->sb_vroot;
      const uint64_t b = v->vl_block;
      tw_superUpdate(t, pl, offsetof(super, sb_vroot), &b, sizeof b);
      tw_updateVolumeHeader(t, v);
    }
    // The creation is the volume's first transaction: the pool's fsync
    // passes flush the journal over it before they report any of the
    // volume's writes durable (a write that changes no block map adds no
    // transaction of its own).
    v->vl_tseq.store(tw_tranCommit(t, true));
    return;
  }
  h.vh_snapRoot = tw_btreeRootInit(t, v, TW_BTREE_SNAPSHOT);
  h.vh_snapRootLevel = 0;
  tw_completeWrites(source, source->vl_rseq.load(), false);
  std::lock_guard<std::mutex> dl(source->vl_dlock);
  tw_vLock(source, true);
  const vheader& sh = source->vl_header;
  h.vh_root = sh.vh_root;
  h.vh_rlevel = sh.vh_rlevel;
  h.vh_lblock = sh.vh_lblock;
  h.vh_lmblock = sh.vh_lmblock;
  // The source's count holds its own snapshot-map root when it is a
  // snapshot; this volume's own root is counted at the commit.
  h.vh_blocks = __atomic_load_n(&sh.vh_blocks, __ATOMIC_RELAXED) - (source->vl_parent != nullptr ? 1 : 0);
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    TQ_ASSERT(tw_volActive(source) && "snapshot of a volume that is not active");
    v->vl_snapId = ++pl->pl_nextSnapId;
    tw_addVol(pl, v, source, nullptr, !readonly);
    if (source->vl_parent != nullptr) {
      TQ_ASSERT(source->vl_header.vh_snap == 0 && "a snapshot with a snapshot chain of its own");
      h.vh_nblock = source->vl_header.vh_nblock;
      source->vl_header.vh_nblock = v->vl_block;
    } else {
      h.vh_nblock = source->vl_header.vh_snap;
      source->vl_header.vh_snap = v->vl_block;
    }
    if (v->vl_older == nullptr) h.vh_oldSnap = 1;
    tw_updateVolumeHeader(t, v);
    tw_updateVolumeHeader(t, source);
  }
  v->vl_tseq.store(tw_tranCommit(t, true));
  tw_vUnlock(source);
}

vol* tw_getSnapVol(vol* v, uint64_t skipId, uint64_t block) {
  pool* pl = v->vl_pool;
  for (;;) {
    vol* found = nullptr;
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      for (vol* s = v->vl_parent != nullptr ? v->vl_older : v->vl_child; s != nullptr; s = s->vl_older) {
        const vheader& h = s->vl_header;
        if (h.vh_snapRoot == TW_INVALID_BLOCK) {
          TQ_ASSERT(h.vh_state == TW_VOLUME_DESTROY && "a snapshot without a map that is not being destroyed");
          continue;
        }
        if (!tw_volActive(s) && !any_active_older(s)) break;
        if (skipId != 0 && s->vl_snapId == skipId) break;
        if (h.vh_snapBlock != 0) {
          TQ_ASSERT(v->vl_header.vh_state != TW_VOLUME_DESTROY);
          if (h.vh_snapBlock > block) {
            TQ_ASSERT(h.vh_state == TW_VOLUME_DESTROY);
            continue;
          }
        }
        found = s;
        break;
      }
      if (found == nullptr) return nullptr;
      // The volume lock comes before pl_vlock: only a try here.
      if (tw_tryvLock(found, false)) return found;
      // Counted while it waits: a removal frees the record only once no
      // look-up waits for it.
      found->vl_lookupWaiters.fetch_add(1);
    }
    // Held exclusively (a snapshot being taken, or torn down): wait for it,
    // then look again, since the chain may have changed meanwhile.
    tw_vLock(found, false);
    tw_vUnlock(found);
    found->vl_lookupWaiters.fetch_sub(1, std::memory_order_release);
  }
}

void tw_completeWrites(vol* v, uint64_t seq, bool terminate) {
  pool* pl = v->vl_pool;
  if (!v->vl_header.vh_readonly) {
    tw_wakeupWriter(v, seq);
    tw_wakeupUpdater(pl, v, seq, true);
  }
  if (!terminate) return;
  v->vl_threadsExit.store(true);
  tw_drainReads(v);
  list_remove(pl, v, kReaders);
  list_remove(pl, v, kWriters);
  list_remove(pl, v, kUpdaters);
  // A reader, writer or updater pass that took the volume before it left
  // the lists ends before the volume is given up.
  tw_releaseReader(v);
  { std::lock_guard<std::mutex> g(pl->pl_wpass); }
  { std::lock_guard<std::mutex> g(pl->pl_upass); }
  tw_releaseReservedBlocks(v);
}

void tw_resetVolumeSequenceNumbers(vol* v) {
  for (auto* c : {&v->vl_rseq, &v->vl_aseq, &v->vl_wseq, &v->vl_cseq, &v->vl_useq, &v->vl_fseq, &v->vl_iseq,
                  &v->vl_dseq})
    c->store(0);
}

int tw_setattr(vol* v, const tw_attr* attr) {
  pool* pl = v->vl_pool;
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && "change of a volume that is not active");
  // Writes are completed before the header page is taken: the updater's
  // commits write header pages, and its pass may be on this volume.
  vol* target = nullptr;
  if (attr->va_type == TW_ATTR_RDONLY && attr->va_rdonly && !v->vl_header.vh_readonly)
    tw_completeWrites(v, v->vl_rseq.load(), true);
  if (attr->va_type == TW_ATTR_ID) {
    TQ_ASSERT(attr->va_id != 0 && "a volume id of 0");
    target = attr->va_id == v->vl_header.vh_id ? nullptr : tw_getVol(pl, attr->va_id);
    if (target != nullptr) {
      TQ_ASSERT(target->vl_header.vh_readonly == v->vl_header.vh_readonly && "move onto a volume of another kind");
      target->vl_removed.store(true);
      tw_completeWrites(target, target->vl_rseq.load(), true);
    }
  }
  tranp* t = begin(v);
  page* p = tw_getPage(t, v, v->vl_block, true);
  vheader& h = v->vl_header;
  // Both ids change volumes: the trash of either restores nothing into the
  // volume that has it now.
  if (attr->va_type == TW_ATTR_ID && attr->va_id != h.vh_id) {
    tw_trashcanVoidVolume(t, pl, h.vh_id);
    tw_trashcanVoidVolume(t, pl, attr->va_id);
  }
  switch (attr->va_type) {
    case TW_ATTR_RDONLY:
      if (bool(h.vh_readonly) == attr->va_rdonly) break;
      if (attr->va_rdonly) {
        v->vl_threadsExit.store(false);
        list_add(pl, v, kReaders);
        h.vh_readonly = 1;
        tw_resetVolumeSequenceNumbers(v);
      } else {
        h.vh_readonly = 0;
        v->vl_threadsExit.store(false);
        list_add(pl, v, kReaders);
        serve_writes(pl, v);
      }
      break;
    case TW_ATTR_SIZE:
      h.vh_size = attr->va_size;
      break;
    case TW_START_VERSIONS:
      h.vh_cversionStart = attr->va_cversion;
      h.vh_versionStart = attr->va_version;
      break;
    case TW_ATTR_ID: {
      // The volume that held the id steps aside: hidden, it takes this
      // volume's old id, and waits for its removal.
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      if (target != nullptr) {
        target->vl_cookie = nullptr;
        target->vl_header.vh_state = TW_VOLUME_HIDDEN;
        target->vl_header.vh_id = h.vh_id;
        tw_updateVolumeHeader(t, target);
      }
      h.vh_id = attr->va_id;
      break;
    }
    default:
      TQ_ASSERT(!"Invalid attribute");
  }
  tw_updateVolumeHeader(t, v, p);
  tw_tranCommit(t, true);
  // The family of the volume that stepped aside is asked to remove it; with
  // none (a move onto a free id) the removal finds the volume active and
  // leaves it.
  if (attr->va_type == TW_ATTR_ID) {
    vol* aside = target != nullptr ? target : v;
    // A removal thread of the family may be unlinking a snapshot right now,
    // which rewrites its neighbours' chain fields under pl_vlock.
    vol* family = nullptr;
    long aside_id = 0;
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      if (aside->vl_header.vh_snap == 0) family = aside->vl_parent != nullptr ? aside->vl_parent : aside;
      aside_id = long(aside->vl_header.vh_id);
    }
    if (family != nullptr) {
      tw_log("%ld Removing volume %ld after restore\n", ident(pl), aside_id);
      tw_deleteVolume(pl, family);
    }
  }
  tw_statsAdd(pl->pl_rvol, TW_MODIFY, false, &start);
  return 0;
}

// ---- Start-up ----

bool tw_readVolumes(pool* pl) {
  tw_log("%ld Reading volumes of pool %d\n", ident(pl), int(pl->pl_super->sb_pid));
  chain_check c{pl, {}, {}};
  if (!c.walk(pl->pl_super->sb_vroot, false)) {
    tw_log("%ld Pool %d: %s; its volumes cannot be loaded, not starting\n", ident(pl), int(pl->pl_super->sb_pid),
           c.why.c_str());
    return false;
  }
  load_chain(pl, nullptr);
  return true;
}

void tw_validateVolumes(gvol* gv, pool* pl) {
  if (gv->gv_volumeValid == nullptr) return;
  std::vector<vol*> vols;
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next)
      if (!v->vl_removed.load()) vols.push_back(v);
  }
  const uint32_t pid = pl->pl_super->sb_pid;
  for (vol* v : vols) {
    if (gv->gv_volumeValid(gv->gv_cookie, pid, v->vl_header.vh_id)) continue;
    v->vl_removed.store(true);
    tw_completeWrites(v, v->vl_rseq.load(), true);
    hide(v);
    if (v->vl_header.vh_snap == 0) {
      tw_log("%ld Removing volume %ld no longer valid\n", ident(pl), long(v->vl_header.vh_id));
      tw_deleteVolume(pl, v->vl_parent != nullptr ? v->vl_parent : v);
    }
  }
}

void tw_volInstallHooks() {
  tw_start.readVolumes = &read_volumes_hook;
  tw_start.validateVolumes = &validate_volumes_hook;
  // Copy-on-write asks the volume families which snapshot governs a node
  // and then asks that snapshot's map (and a clone's own map) about it. The
  // families answer only once the maps can: until then no volume has a
  // snapshot or a parent for the trees, and nothing is copied.
  if (tw_snap.snapBtreeLookup != nullptr && tw_snap.snapBtreeAdd != nullptr) {
    tw_snap.getSnapVol = &tw_getSnapVol;
    tw_snap.snapId = &snap_id;
    tw_snap.hasParent = &has_parent;
  }
}

void tw_unloadVolumes(pool* pl) {
  for (;;) {
    vol* v;
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      v = pl->pl_vols;
      if (v == nullptr) break;
      pl->pl_vols = v->vl_next;
    }
    tw_completeWrites(v, v->vl_rseq.load(), true);
    tw_vLock(v, true);
    pl->pl_volumeCount.fetch_sub(1);
    tw_freeVol(pl->pl_gvol, v, nullptr, false);
  }
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  pl->pl_vhead = nullptr;
  TQ_ASSERT(pl->pl_volumeCount.load() == 0);
}

void tw_freeVol(gvol* gv, vol* v, void* data, bool remove) {
  (void)remove;  // the same checks whether the volume was removed or the pool closes
  vol_line(v, "Unloaded");
  tw_releaseChunks(v);
  // Nothing of the volume may be left in the store's hands.
  TQ_ASSERT(!v->vl_onRlist && !v->vl_onWlist && !v->vl_onUlist && "volume still served by a pool thread");
  TQ_ASSERT(v->vl_rnext == nullptr && v->vl_wnext == nullptr && v->vl_unext == nullptr);
  TQ_ASSERT(v->vl_chunk == nullptr && v->vl_mchunk == nullptr && "volume still holds a chunk");
  TQ_ASSERT(v->vl_wdata.load() == 0 && v->vl_flushData.load() == 0 && "volume with writes not answered");
  TQ_ASSERT(v->vl_totalReadData.load() == 0 && v->vl_rdata.load() == 0 && "volume with reads not answered");
  if (data != nullptr) tw_unmapFree(gv, v, data, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  free_iov(v);
  tw_vUnlock(v);
  tw_freeVolRecord(gv, v);
}

// ---- Entry points ----

uint64_t tw_vcreate(void* store, uint32_t pid, uint64_t id, uint64_t source, uint64_t size, bool readonly,
                    bool create, void* vcookie) {
  gvol* gv = static_cast<gvol*>(store);
  timeval start;
  tw_statsBegin(&start);
  vol* src = source != 0 ? tw_volOf(source) : nullptr;
  pool* pl;
  if (src != nullptr) {
    TQ_ASSERT(size == 0 && "a size with a source volume");
    pl = src->vl_pool;
    TQ_ASSERT(pl->pl_super->sb_pid == pid && "a source volume of another pool");
    size = src->vl_header.vh_size;
  } else {
    pl = tw_getPool(gv, pid, true);
    TQ_ASSERT(pl != nullptr && "volume of a pool that is not open");
  }
  // The look-up and the creation are one step: callers racing to open a
  // new id (the daemon builds a device on whichever thread first needs it)
  // must all get the volume the first one made, never one each.
  std::lock_guard<std::mutex> creating(pl->pl_createLock);
  if (vol* v = tw_getVol(pl, id)) {
    TQ_ASSERT(tw_volActive(v) && v->vl_header.vh_id == id);
    TQ_ASSERT(bool(v->vl_header.vh_readonly) == readonly && "open with another read-only flag");
    if (src != nullptr)
      TQ_ASSERT((v->vl_parent == src || (src->vl_parent != nullptr && v->vl_parent == src->vl_parent)) &&
                "a volume of another family");
    {
      std::lock_guard<std::mutex> g(pl->pl_vlock);
      if (v->vl_cookie != nullptr)
        TQ_ASSERT((vcookie == nullptr || vcookie == v->vl_cookie) && "a second cookie for an open volume");
      else
        v->vl_cookie = vcookie;
    }
    if (v->vl_header.vh_size != size) {
      tranp* t = begin(v);
      v->vl_header.vh_size = size;
      tw_updateVolumeHeader(t, v);
      tw_tranCommitStable(t, true, true);
    }
    tw_statsAdd(pl->pl_rvol, TW_CREATE, false, &start);
    return uint64_t(reinterpret_cast<uintptr_t>(v));
  }
  if (!create) {
    tw_log("%ld Volume with id %ld not found\n", long(gv->gv_identity), long(id));
    tw_statsAdd(pl->pl_rvol, TW_CREATE, true, &start);
    errno = ENOENT;
    return TW_INVALID_VID;
  }
  if (!tw_hasSpace(pl, 10000)) {
    tw_log("%ld Not enough free space to create a volume\n", long(gv->gv_identity));
    tw_statsAdd(pl->pl_rvol, TW_CREATE, true, &start);
    errno = ENOSPC;
    return TW_INVALID_VID;
  }
  vol* v = tw_newVol(gv, pl);
  v->vl_cookie = vcookie;
  tw_initVol(pl, v, src, id, size, readonly);
  // The caller answers the creation once this returns: the journal holds it
  // by then (waited for here, with no volume lock held).
  if (gv->gv_journal != nullptr) tw_journalWait(gv->gv_journal, v->vl_tseq.load());
  tw_statsAdd(pl->pl_rvol, TW_CREATE, false, &start);
  return uint64_t(reinterpret_cast<uintptr_t>(v));
}

int tw_vclose(uint64_t vid) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && "close of a volume that is not active");
  {
    std::lock_guard<std::mutex> g(v->vl_pool->pl_vlock);
    v->vl_cookie = nullptr;
  }
  tw_statsAdd(v->vl_pool->pl_rvol, TW_VCLOSE, false, &start);
  return 0;
}

namespace {

// Sets one of an active volume's flags, recorded as `kind`.
int set_flag(uint64_t vid, std::atomic<bool> vol::*flag, bool value, tw_stats kind) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && "change of a volume that is not active");
  (v->*flag).store(value);
  tw_statsAdd(v->vl_pool->pl_rvol, kind, false, &start);
  return 0;
}

}  // namespace

int tw_stable(uint64_t vid, bool stable) { return set_flag(vid, &vol::vl_stable, stable, TW_STABLE); }

int tw_vmodifyEmap(uint64_t vid, bool enableEmap) { return set_flag(vid, &vol::vl_skipEmap, !enableEmap, TW_EMAP); }

int tw_usage(void* store, uint32_t pid, uint64_t id, int blkType, uint64_t* out) {
  (void)blkType;  // every kind of block is counted alike
  gvol* gv = static_cast<gvol*>(store);
  timeval start;
  tw_statsBegin(&start);
  pool* pl = tw_getPool(gv, pid, true);
  TQ_ASSERT(pl != nullptr && "usage of a pool that is not open");
  *out = 0;
  int rc = 2;
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next)
      if (v->vl_header.vh_id == id && tw_volActive(v) && !v->vl_removed.load()) {
        *out = __atomic_load_n(&v->vl_header.vh_blocks, __ATOMIC_RELAXED) * TW_BLOCK_SIZE;
        rc = 0;
        break;
      }
  }
  tw_statsAdd(pl->pl_rvol, TW_USAGE, rc != 0, &start);
  return rc;
}

int tw_vresize(uint64_t vid, uint64_t size) {
  tw_attr a{};
  a.va_type = TW_ATTR_SIZE;
  a.va_size = size;
  return tw_setattr(tw_volOf(vid), &a);
}

uint64_t tw_vsize(uint64_t vid) { return tw_volOf(vid)->vl_header.vh_size; }

int tw_vmodify(uint64_t vid, bool readonly) {
  tw_attr a{};
  a.va_type = TW_ATTR_RDONLY;
  a.va_rdonly = readonly;
  return tw_setattr(tw_volOf(vid), &a);
}

int tw_vmove(uint64_t vid, uint64_t id) {
  tw_attr a{};
  a.va_type = TW_ATTR_ID;
  a.va_id = id;
  return tw_setattr(tw_volOf(vid), &a);
}

int tw_vsetStartVersions(uint64_t vid, uint64_t cversion, uint64_t version) {
  tw_attr a{};
  a.va_type = TW_START_VERSIONS;
  a.va_cversion = cversion;
  a.va_version = version;
  return tw_setattr(tw_volOf(vid), &a);
}

int tw_vfamilyMember(void* store, uint32_t pid, uint64_t id, uint64_t source, bool* readonly) {
  pool* pl = tw_getPool(static_cast<gvol*>(store), pid, true);
  if (pl == nullptr) return 0;
  vol* v = tw_getVol(pl, id);
  if (v == nullptr) return 0;
  vol* src = tw_volOf(source);
  // As tw_vcreate tells a member of the source's family.
  if (v == src || !(v->vl_parent == src || (src->vl_parent != nullptr && v->vl_parent == src->vl_parent))) return -1;
  *readonly = bool(v->vl_header.vh_readonly);
  return 1;
}

int tw_vheld(void* store, uint32_t pid, uint64_t id, bool* readonly) {
  pool* pl = tw_getPool(static_cast<gvol*>(store), pid, true);
  if (pl == nullptr) return 0;
  vol* v = tw_getVol(pl, id);
  if (v == nullptr) return 0;
  *readonly = bool(v->vl_header.vh_readonly);
  return 1;
}

int tw_vdelete(uint64_t vid) {
  vol* v = tw_volOf(vid);
  pool* pl = v->vl_pool;
  gvol* gv = v->vl_gvol;
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && !gv->gv_stopping.load() && "delete of a volume that is not active");
  tw_log("%ld Removing vol 0x%lx id %ld\n", ident(v), static_cast<unsigned long>(vid), long(v->vl_header.vh_id));
  v->vl_removed.store(true);
  vol* const base = v->vl_parent != nullptr ? v->vl_parent : v;
  tranp* t = begin(base);
  base->vl_dlock.lock();
  if (base == v) tw_vLock(v, true);
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    v->vl_cookie = nullptr;
    v->vl_header.vh_state = TW_VOLUME_HIDDEN;
    tw_updateVolumeHeader(t, v);
  }
  // A volume made with the id later must not get this one's trash restored.
  tw_trashcanVoidVolume(t, pl, v->vl_header.vh_id);
  tw_tranCommit(t, true);
  tw_deleteVolume(pl, base);
  if (base == v) tw_vUnlock(v);
  base->vl_dlock.unlock();
  tw_statsAdd(pl->pl_rvol, TW_DELETE, false, &start);
  return 0;
}
