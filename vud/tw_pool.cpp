// Pools: the super block in block 0 of the metadata device (read, checked,
// changed and written), formatting a new device, opening a pool with
// tw_pool and closing it, and the pool's block usage.
//
// Block 0 is formatted only when it is all zeros (a new file or a wiped
// device): anything else that is not a valid super block is refused, so a
// wrong path or a damaged block never wipes a pool.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "vud/tw_alloc.h"
#include "vud/tw_remove.h"
#include "vud/tw_vol.h"
#include "vud/tw_io.h"

namespace {

uint64_t round_to_chunks(uint64_t bytes) { return bytes / TW_CHUNK_BYTES * TW_CHUNK_BYTES; }

bool all_zero(const void* buf) {
  const uint64_t* w = static_cast<const uint64_t*>(buf);
  for (size_t i = 0; i < TW_BLOCK_SIZE / sizeof(uint64_t); ++i)
    if (w[i] != 0) return false;
  return true;
}

// The super page is written home from a copy, like every whole-block write
// of a running pool.
void write_super_page(pool* pl) { tw_superWriteLogged(pl->pl_gvol, pl); }

// Frees what tw_pool built of a pool that never joined the store's list.
void free_pool(gvol* gv, pool* pl) {
  vol* rv = pl->pl_rvol;
  if (pl->pl_spage != nullptr) {
    // The page wraps pl_super, which is freed as the block it was taken as.
    pl->pl_spage->p_data = nullptr;
    tw_freePage(pl, pl->pl_spage);
    pl->pl_spage = nullptr;
  }
  if (pl->pl_super != nullptr) tw_unmapFree(gv, rv, pl->pl_super, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  pl->pl_super = nullptr;
  tw_freeChunks(pl);
  tw_destroyPages(gv, pl, true);
  tw_aioDone(&pl->pl_mctx, pl->pl_aioMCount);
  tw_aioDone(&pl->pl_pctx, pl->pl_paioCount);
  if (pl->pl_mfd >= 0 && pl->pl_mfd != pl->pl_fd) close(pl->pl_mfd);
  if (pl->pl_fd >= 0) close(pl->pl_fd);
  tw_freeVolRecord(gv, rv);
  tw_delete(nullptr, pl, TW_MEMTYPE_GLOBAL);
}

// Creates a missing data path as a regular file of `size` bytes, holding
// the same exclusive lock as an opened device. -1 after the system error.
int create_device(gvol* gv, const char* path, uint64_t size, bool direct) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOATIME | O_CLOEXEC | (direct ? O_DIRECT : 0), 0600);
  if (fd < 0) {
    perror("open");
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, off_t(size)) != 0) {
    perror("ftruncate");
    close(fd);
    return -1;
  }
  tw_log("%ld Opened device %s with size %ld\n", long(gv->gv_identity), path, long(size));
  return fd;
}

}  // namespace

uint64_t tw_blocksUsedAfterFormat(const super* sb) {
  if (sb->sb_mblocks != 0) return TW_FIRST_BLOCK;
  return sb->sb_bblocks + sb->sb_cblocks + TW_FIRST_BLOCK;
}

void tw_superInit(super* sb, uint64_t size, uint64_t msize, uint32_t pid) {
  memset(sb, 0, TW_BLOCK_SIZE);
  sb->sb_ctime = uint64_t(time(nullptr));
  sb->sb_pid = pid;
  sb->sb_mblocks = msize / TW_BLOCK_SIZE;
  sb->sb_tblocks = size / TW_BLOCK_SIZE;
  sb->sb_bblocks = (size + msize) / TW_CHUNK_BYTES + 1;
  sb->sb_cblocks = (size + msize) / (uint64_t(1) << 41) + 1;
  sb->sb_magic = TW_SUPER_MAGIC;
  sb->sb_version = TW_SUPER_VERSION;
  sb->sb_blocks = tw_blocksUsedAfterFormat(sb);
}

bool tw_superValid(const void* sb, bool journal) {
  const uint8_t* b = static_cast<const uint8_t*>(sb);
  uint32_t magic, version;
  memcpy(&magic, b, sizeof magic);
  memcpy(&version, b + (journal ? 44 : 12), sizeof version);
  return magic == (journal ? TW_JOURNAL_SUPER_MAGIC : TW_SUPER_MAGIC) && version == TW_SUPER_VERSION;
}

void tw_superRead(gvol* gv, pool* pl) {
  TQ_ASSERT(pl->pl_super == nullptr);
  void* buf;
  tw_mallocBlockAligned(gv, pl->pl_rvol, &buf, TW_MEMTYPE_BLOCK);
  tw_readMetaBlock(pl, pl->pl_rvol, TW_SUPER_BLOCK, TW_BLOCK_SIZE, buf, TW_SUPER_BLOCK + 1);
  pl->pl_super = static_cast<super*>(buf);
  pl->pl_spage = tw_getPageNoBlock(pl, pl->pl_rvol, static_cast<uint8_t*>(buf));
  if (tw_superValid(buf, false)) tw_verifyBlock(buf, &pl->pl_super->sb_crc, true);
}

void tw_superWrite(gvol* gv, pool* pl, bool clone) {
  TQ_ASSERT(pl != nullptr && pl->pl_super != nullptr);
  super* sb = pl->pl_super;
  void* copy = nullptr;
  if (clone) {
    tw_mallocBlockAligned(gv, pl->pl_rvol, &copy, TW_MEMTYPE_BLOCK);
    pl->pl_spage->p_lock.lock_shared();
    memcpy(copy, pl->pl_super, TW_BLOCK_SIZE);
    pl->pl_spage->p_lock.unlock_shared();
    sb = static_cast<super*>(copy);
  }
  pl->pl_metaFsyncRequired.store(true);
  tw_updateCRC(sb, &sb->sb_crc);
  tw_writeBlock(pl->pl_mfd, pl->pl_rvol, sb, TW_SUPER_BLOCK, TW_SUPER_BLOCK + 1);
  if (copy != nullptr) tw_unmapFree(gv, pl->pl_rvol, copy, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
}

void tw_updateSuperUsage(pool* pl, int64_t blocks) {
  super* sb = pl->pl_super;
  const uint64_t now = sb->sb_blocks + uint64_t(blocks);
  TQ_ASSERT(now < sb->sb_tblocks && "sb_blocks must stay below sb_tblocks");
  TQ_ASSERT(now >= tw_blocksUsedAfterFormat(sb) && "sb_blocks below the blocks used after format");
  // Read without the journal's lock by the space checks and the usage.
  __atomic_store_n(&sb->sb_blocks, now, __ATOMIC_RELAXED);
  pl->pl_dirty.store(true);
}

void tw_format(pool* pl, uint64_t size, uint64_t msize, uint32_t pid) {
  gvol* gv = pl->pl_gvol;
  tw_log("%ld Formatting pool with size %ld\n", long(gv->gv_identity), long(size));
  tw_superInit(pl->pl_super, size, msize, pid);
  tw_setAllocationEndBlocks(pl, pl->pl_super);
  tw_chunkAllocatorInit(pl);
  tw_superWrite(gv, pl, false);
}

pool* tw_getPool(gvol* gv, uint32_t pid, bool lock) {
  std::unique_lock<std::mutex> g(gv->gv_plock, std::defer_lock);
  if (lock) g.lock();
  for (pool* pl = gv->gv_pools; pl != nullptr; pl = pl->pl_next)
    if (pl->pl_super->sb_pid == pid) return pl;
  return nullptr;
}

int tw_poolUsage(void* store, uint32_t pid, uint64_t* out) {
  gvol* gv = static_cast<gvol*>(store);
  timeval start;
  tw_statsBegin(&start);
  std::lock_guard<std::mutex> g(gv->gv_plock);
  pool* pl = tw_getPool(gv, pid, false);
  if (pl == nullptr) return -ENODEV;
  *out = __atomic_load_n(&pl->pl_super->sb_blocks, __ATOMIC_RELAXED) * TW_BLOCK_SIZE;
  tw_statsAdd(pl->pl_rvol, TW_POOL_USAGE, false, &start);
  return 0;
}

int tw_pool(void* store, uint32_t pid, const char* device, uint64_t size, const char* mdevice,
            BlockDeviceMediumType type, BlockDeviceMediumType mtype, uint32_t /*datapool_measured_iops*/) {
  gvol* gv = static_cast<gvol*>(store);
  const long id = long(gv->gv_identity);
  timeval start;
  tw_statsBegin(&start);

  // 1-2. The data device, `size` bytes of it in whole chunks.
  const bool direct = tw_dataDirect(gv, type);
  size = round_to_chunks(size);
  if (size == 0) {
    tw_log("%ld Pool %d device %s: size below one chunk of %ld bytes\n", id, int(pid), device, long(TW_CHUNK_BYTES));
    return -1;
  }
  bool grown = false;
  int fd;
  struct stat st;
  if (stat(device, &st) != 0) {
    if (errno != ENOENT) {
      perror("fstat");
      return -1;
    }
    fd = create_device(gv, device, size, direct);
    if (fd < 0) return -1;
  } else {
    uint64_t dsize;
    fd = tw_openDevice(device, &dsize, direct);
    if (round_to_chunks(dsize) < size) {
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        tw_log("%ld Pool %d device %s has %ld bytes, %ld configured\n", id, int(pid), device, long(dsize),
               long(size));
        TQ_ASSERT(!"device smaller than the configured pool size");
      }
      if (ftruncate(fd, off_t(size)) != 0) {
        perror("ftruncate");
        close(fd);
        return -1;
      }
      grown = true;
    }
  }

  // 3-5. The record, its metadata device, root volume and page cache.
  pool* pl = tw_new<pool>(nullptr, TW_MEMTYPE_GLOBAL);
  pl->pl_gvol = gv;
  pl->pl_fd = pl->pl_mfd = fd;
  pl->pl_directIO = pl->pl_mdirectIO = direct;
  uint64_t msize = 0;
  if (mdevice != nullptr) {
    pl->pl_mdirectIO = tw_metaDirect(gv, mtype);
    pl->pl_mfd = tw_openDevice(mdevice, &msize, pl->pl_mdirectIO);
    msize = round_to_chunks(msize);
  }
  pl->pl_rvol = tw_newVol(gv, pl);
  pl->pl_allocationStartBlock = TW_FIRST_BLOCK;
  pl->pl_metaAllocationStartBlock = TW_FIRST_BLOCK | TW_META_BLOCK;
  pl->pl_sortWrites = gv->gv_sortWriteRequests;
  tw_bcacheInit(pl, gv->gv_pcache_size, gv->gv_pclock_count);
  tw_initChunks(pl);
  tw_superPageWriter = &write_super_page;

  // 6. An existing pool, or a new one on an empty device.
  tw_superRead(gv, pl);
  super* sb = pl->pl_super;
  const char* mdev = mdevice != nullptr ? mdevice : device;
  if (tw_superValid(sb, false)) {
    TQ_ASSERT(!gv->gv_started.load());
    if (sb->sb_pid != pid) {
      tw_log("%ld Pool %d device %s holds pool %d\n", id, int(pid), mdev, int(sb->sb_pid));
      TQ_ASSERT(!"super block of another pool");
    }
    TQ_ASSERT(sb->sb_blocks < sb->sb_tblocks);
    if (grown || sb->sb_tblocks * TW_BLOCK_SIZE < size) {
      pl->pl_rsize = size;
    } else if (sb->sb_tblocks * TW_BLOCK_SIZE != size) {
      tw_log("%ld Pool %d device %s records %ld bytes, %ld configured\n", id, int(pid), device,
             long(sb->sb_tblocks * TW_BLOCK_SIZE), long(size));
      TQ_ASSERT(!"recorded pool size differs from the configured size");
    }
    if (sb->sb_mblocks * TW_BLOCK_SIZE != msize) {
      tw_log("%ld Pool %d metadata device %s has %ld bytes, %ld recorded\n", id, int(pid), mdev, long(msize),
             long(sb->sb_mblocks * TW_BLOCK_SIZE));
      TQ_ASSERT(!"metadata device size differs from the recorded size");
    }
    tw_setAllocationEndBlocks(pl, sb);
  } else if (all_zero(sb)) {
    tw_format(pl, size, msize, pid);
  } else {
    tw_log("%ld Pool %d device %s: block 0 is neither a pool super block nor empty, not formatting\n", id,
           int(pid), mdev);
    free_pool(gv, pl);
    return -1;
  }

  // 7-10.
  pl->pl_nextChunk = 0;
  pl->pl_nextMChunk = mdevice != nullptr ? pl->pl_metaChunkStart : 0;
  // Chunks a previous run left loaded are available again before anything
  // is allocated (their cache went with that run). With a journal, replay
  // does it once the log is back in the pool.
  if (gv->gv_journal == nullptr) tw_markChunksAvailable(pl, false);
  pl->pl_blocksReserved = 0x20000;
  pl->pl_blocksFsyncThreshold = sb->sb_tblocks * 80 / 100;
  tw_log("%ld Pool %d size %ld sb_tblocks %ld sb_blocks %ld sb_mblocks %ld\n", id, int(pid), long(size),
         long(sb->sb_tblocks), long(sb->sb_blocks), long(sb->sb_mblocks));
  if (pl->pl_mdirectIO) tw_aioInit(TW_AIO_EVENTS, &pl->pl_mctx);

  // 11.
  tw_startPoolThreads(pl);

  // 12.
  {
    std::lock_guard<std::mutex> g(gv->gv_plock);
    pl->pl_next = gv->gv_pools;
    gv->gv_pools = pl;
  }
  tw_statsAdd(pl->pl_rvol, TW_POOL, false, &start);
  return 0;
}

void tw_poolClose(gvol* gv, pool* pl) {
  {
    std::lock_guard<std::mutex> g(gv->gv_plock);
    pool** pp = &gv->gv_pools;
    while (*pp != nullptr && *pp != pl) pp = &(*pp)->pl_next;
    TQ_ASSERT(*pp == pl);
    *pp = pl->pl_next;
  }
  // Removal threads end first: they use the pool's threads and the journal.
  // One still waiting for a start that never came ends as the store stops.
  {
    std::lock_guard<std::mutex> g(pl->pl_vlock);
    pl->pl_deleteCond.notify_all();
  }
  tw_waitDeleteThreads(pl, &pool::pl_deleteCount);
  tw_stopPoolThreads(pl);
  // With a running journal the trash can's thread empties the chain before
  // it ends (once the store started: a start refused leaves it as it was).
  TQ_ASSERT((pl->pl_super->sb_trashcan == 0 || gv->gv_journal == nullptr || !gv->gv_journal->j_started.load() ||
             !gv->gv_started.load()) &&
            "trash left at a pool's close");
  tw_unloadVolumes(pl);
  // Nothing allocates any more: runs freed by commits the journal has not
  // flushed go back to their chunks before those are written out.
  tw_releaseHeldBlocks(pl, false, true);
  TQ_ASSERT(pl->pl_held == nullptr && pl->pl_heldBlocks.load() == 0);
  TQ_ASSERT(pl->pl_pendingBlocks.load() == 0 && "blocks of writes never entered into a block map");
  TQ_ASSERT(pl->pl_super->sb_blocks >= tw_blocksUsedAfterFormat(pl->pl_super) ||
            !tw_superValid(pl->pl_super, false));
  tw_releaseChunks(pl->pl_rvol);
  journal* j = gv->gv_journal;
  // A pool whose journal never started (its replay was refused) is left as
  // it is.
  if (j == nullptr || j->j_started.load()) tw_markChunksAvailable(pl, false);
  tw_freeChunks(pl);
  tw_displayAllocStats(pl);
  tw_journalFlush(j, pl);
  if (pl->pl_dirty.exchange(false)) {
    tw_superWriteLogged(gv, pl);
    if (tw_io().fsync(pl->pl_mfd) != 0) tw_error(pl->pl_rvol, TW_SUPER_BLOCK, 1, 0, false);
  }
  for (uint32_t s = 0; s < TW_JOURNAL_SEGMENTS; ++s)
    TQ_ASSERT(pl->pl_journalSegPages[s] == nullptr && pl->pl_jsegDepCount[s].load() == 0);
  TQ_ASSERT(pl->pl_usage == nullptr);
  free_pool(gv, pl);
}

void tw_poolResize(gvol* gv, pool* pl, const super* sb, uint64_t size) {
  TQ_ASSERT(sb->sb_mblocks == 0 && "only a single-device pool grows");
  void* buf;
  tw_mallocBlockAligned(gv, pl->pl_rvol, &buf, TW_MEMTYPE_BLOCK);
  super* nsb = static_cast<super*>(buf);
  memcpy(nsb, sb, TW_BLOCK_SIZE);
  nsb->sb_tblocks = size / TW_BLOCK_SIZE;
  TQ_ASSERT(nsb->sb_tblocks > sb->sb_tblocks && "a pool only grows");
  nsb->sb_bblocks = size / TW_CHUNK_BYTES + 1;
  nsb->sb_cblocks = size / (uint64_t(1) << 41) + 1;
  nsb->sb_blocks = sb->sb_blocks + (nsb->sb_bblocks - sb->sb_bblocks) + (nsb->sb_cblocks - sb->sb_cblocks);
  // The move copies the areas from the device: changed summary and bitmap
  // pages go home first.
  tw_journalFlush(gv->gv_journal, pl);
  const uint64_t old_area = tw_getActualBlock(tw_chunkBlock(pl, 0));
  const uint64_t old_count = sb->sb_cblocks + sb->sb_bblocks;
  tw_moveMetadata(pl, sb, nsb);
  // The super block write is the commit point: the moved areas must be on
  // the device before it, or a power cut could leave a new super block over
  // areas that were never written.
  if (tw_io().fsync(pl->pl_mfd) != 0) tw_error(pl->pl_rvol, TW_SUPER_BLOCK, 1, 0, false);
  pl->pl_blocksFsyncThreshold = nsb->sb_tblocks * 80 / 100;
  tw_setAllocationEndBlocks(pl, nsb);
  tw_log("%ld Pool %d new size %ld sb_tblocks %ld sb_blocks %ld\n", long(gv->gv_identity), int(nsb->sb_pid),
         long(size), long(nsb->sb_tblocks), long(nsb->sb_blocks));
  pl->pl_spage->p_lock.lock();
  memcpy(pl->pl_super, nsb, TW_BLOCK_SIZE);
  pl->pl_spage->p_lock.unlock();
  tw_unmapFree(gv, pl->pl_rvol, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  tw_superWrite(gv, pl, false);
  // The old areas are allocatable blocks now: no cached page of theirs may
  // be taken for a block of the new geometry.
  tw_invalDirtyPages(pl, old_area | TW_META_BLOCK, old_count, false);
}

int tw_presize(void* store, uint32_t pid, uint64_t size) {
  gvol* gv = static_cast<gvol*>(store);
  timeval start;
  tw_statsBegin(&start);
  pool* pl = tw_getPool(gv, pid, true);
  if (pl == nullptr) return -ENODEV;
  tw_poolResize(gv, pl, pl->pl_super, size);
  tw_statsAdd(pl->pl_rvol, TW_PRESIZE, false, &start);
  return 0;
}
