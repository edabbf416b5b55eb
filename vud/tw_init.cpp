// The store's context: tw_init's defaults and clamps, the fallback
// callbacks, device opening with the direct-I/O choice, volume records
// without header, tw_copyEmap and tw_stop.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "vud/tw_alloc.h"
#include "vud/tw_fsync.h"
#include "vud/tw_read.h"
#include "vud/tw_remove.h"
#include "vud/tw_snap.h"
#include "vud/tw_trash.h"
#include "vud/tw_vol.h"
#include "vud/tw_write.h"

// The whole line goes out in one vfprintf call, which holds the stream's lock, so lines from
// several threads do not mix. The newline is up to the caller.
void tw_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void tw_exit(int status) {
  // _exit runs no atexit handlers and flushes no stdio buffers, so buffered lines would be lost
  // without these two flushes.
  fflush(stderr);
  fflush(stdout);
  _exit(status);
}

void tw_set_sched() {
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_RR);
  (void)pthread_setschedparam(pthread_self(), SCHED_RR, &sp);  // refusal ignored
}

// The callback takes over the emap it is handed, so even the fallback that stores nothing has to
// release it, or its memory would stay accounted to the volume.
void tw_dummy_addWriteBuf(void*, void*, uint64_t, tw_emap* emap) { tw_releaseEmap(emap); }
void tw_dummy_queueWriteDone(void*, void*, void*) {}
void tw_dummy_writeDoneCallBack(void*, uint64_t, void*, bool) {}
void tw_dummy_updateCallBack(void*, uint64_t, void*) {}
// With no checksum function configured, every block gets the checksum 0, whatever its contents.
uint32_t tw_dummy_crc_calculate(const void*, size_t) { return 0; }

// Null is accepted. The free is charged to the volume and size recorded in the emap itself, so
// pe_vol and pe_size must still hold what the allocation was made with.
void tw_releaseEmap(tw_emap* emap) {
  if (emap == nullptr) return;
  tw_free(emap->pe_vol, emap, emap->pe_size, TW_MEMTYPE_EMAP);
}

namespace {

// Zero, or a null function pointer, means "not set", so a caller cannot ask for a real 0 in a
// field that passes through here.
template <class T>
T or_default(T v, T def) {
  return v != 0 ? v : def;
}

// A tunable outside the range the store works in is brought into it, with a
// line saying so.
template <class T>
T clamp_logged(uint64_t identity, const char* name, T v, T lo, T hi) {
  // A value inside the range passes unchanged and prints nothing. With a range of 1 to 63, 200
  // becomes 63 and 0 becomes 1; the casts to uint64_t below let a uint8_t print as a number under
  // %lu.
  T r = v < lo ? lo : v > hi ? hi : v;
  if (r != v)
    tw_log("%lu Tunable %s %lu out of range, using %lu\n", identity, name, uint64_t(v), uint64_t(r));
  return r;
}

}  // namespace

// Builds the context from the configuration and hands it back as an opaque pointer; no device is
// opened here. tw_stop is its counterpart and frees it.
void* tw_init(void* cookie, const vud_config* conf) {
  tw_statsEnable(conf->stats_enabled);
  tw_snapInstallHooks();
  tw_trashInstallHooks();
  tw_volInstallHooks();
  tw_removeInstallHooks();
  tw_fsyncInstallHooks();
  tw_readInstallThreads();
  tw_writeInstallThreads();
  // Zeroed memory first, then construction in place, so tw_stop must run the destructor by hand
  // and free with the same size and type.
  void* mem = tw_zalloc(nullptr, sizeof(gvol), TW_MEMTYPE_GLOBAL);
  gvol* gv = new (mem) gvol();
  gv->gv_cookie = cookie;
  // The read callback, volume_valid and err_callback have no fallback: a null stays null in the
  // context.
  gv->gv_readCallBack = conf->readCallBack;
  gv->gv_addWriteBuf = or_default(conf->addWriteBuf, &tw_dummy_addWriteBuf);
  gv->gv_queueWriteDone = or_default(conf->queueWriteDone, &tw_dummy_queueWriteDone);
  gv->gv_writeDoneCallBack = or_default(conf->writeDoneCallBack, &tw_dummy_writeDoneCallBack);
  gv->gv_updateCallBack = or_default(conf->updateCallBack, &tw_dummy_updateCallBack);
  gv->gv_volumeValid = conf->volume_valid;
  gv->gv_crc_calculate = or_default(conf->crc_calculate, &tw_dummy_crc_calculate);
  gv->gv_errCallback = conf->err_callback;
  gv->gv_identity = conf->identity;
  gv->gv_zeroBlockChecksum = conf->zero_block_checksum;
  const uint64_t id = gv->gv_identity;

  // Unset gives 4 GiB. Anything under 1 GiB is raised to 1 GiB without a log line, so 512 MiB
  // becomes 1 GiB.
  gv->gv_log_size = or_default<uint64_t>(conf->log_size, 0x100000000ull);
  if (gv->gv_log_size < 0x40000000ull) gv->gv_log_size = 0x40000000ull;
  // These take any nonzero value as it is; only the settings passed to clamp_logged below are held
  // to a range.
  gv->gv_reader_thresh = or_default<uint64_t>(conf->reader_thresh, 0x100000);
  gv->gv_writer_thresh = or_default<uint64_t>(conf->writer_thresh, 0x100000);
  gv->gv_fsync_thresh = or_default<uint64_t>(conf->fsync_thresh, 0x8000000);
  gv->gv_reader_interval = or_default<uint64_t>(conf->reader_interval, 500000);
  gv->gv_writer_interval = or_default<uint64_t>(conf->writer_interval, 100000000);
  gv->gv_pcache_size = or_default<uint32_t>(conf->pcache_size, 0x20000);
  gv->gv_pclock_count = or_default<uint32_t>(conf->pclock_count, 8192);
  gv->gv_write_cluster_size = or_default<uint32_t>(conf->write_cluster_size, 256);
  gv->gv_page_free_interval = or_default<uint32_t>(conf->page_free_interval, 300);
  gv->gv_pool_page_max = or_default<uint32_t>(conf->pool_page_max, 0x40000);
  gv->gv_flusher_interval = or_default<uint32_t>(conf->flusher_interval, 10);
  gv->gv_journal_segments_flush = or_default<uint8_t>(conf->journal_segments_flush, 8);
  // Work waits for journal space when this many of the 64 segments are in
  // use; at 64 or more the head would run over the tail first.
  gv->gv_journal_full_segments = clamp_logged<uint8_t>(
      id, "journal_full_segments", or_default<uint8_t>(conf->journal_full_segments, 56), 1,
      TW_JOURNAL_SEGMENTS - 1);
  gv->gv_journal_iovcnt = or_default<uint32_t>(conf->journal_iovcnt, 256);
  gv->gv_dirty_page_max = or_default<uint32_t>(conf->dirty_page_max, 0x40000);
  // Reads are counted in a 16-bit block count: 256 MiB or more would wrap
  // it (to 0 at exactly 256 MiB), less than one block would be 0.
  const uint32_t read_blocks = conf->max_read_size != 0 ? conf->max_read_size / TW_BLOCK_SIZE : 256;
  // The upper limit 0xffff makes the narrowing to 16 bits lossless. A setting of 10000 bytes is
  // rounded down to 2 blocks, and 256 MiB, 65536 blocks, becomes 65535.
  gv->gv_max_read_size =
      uint16_t(clamp_logged<uint32_t>(id, "max_read_size blocks", read_blocks, 1, 0xffff));
  // A replica add writes 1 MiB pieces, which must fit one merged write; a
  // merged write is one pwritev of at most IOV_MAX (1024) blocks.
  gv->gv_max_write_size = clamp_logged<uint32_t>(
      id, "max_write_size", or_default<uint32_t>(conf->max_write_size, 0x100000), 0x100000, 1024 * TW_BLOCK_SIZE);
  gv->gv_write_commit_size = or_default<uint32_t>(conf->write_commit_size, 0x8000000);
  gv->gv_chunk_cache_size = or_default<uint32_t>(conf->chunk_cache_size, 1024);

  // The values from here to the thread limit are fixed and cannot be set through the
  // configuration.
  gv->gv_fsync_interval = 100000000;
  gv->gv_writtenThreshold = 64;
  gv->gv_journalFlushMax = 0x4000;
  gv->gv_journal_updates_pending = 2;
  gv->gv_write_committed = 128;
  gv->gv_flushCallPendingMax = 4096;
  gv->gv_flushCallPendingMin = 128;
  gv->gv_updateCallPending = 0x10000;
  gv->gv_max_threads_in_pool = 8;

  // Flags are copied without or_default, since false is a valid choice here and not a sign of
  // "unset".
  gv->gv_sortWriteRequests = conf->sort_writes;
  gv->gv_disable_directIO = conf->disable_direct_io;
  gv->gv_directIO = conf->direct_io;
  gv->gv_metaDirectIO = conf->meta_direct_io;
  gv->gv_journalDirectIO = conf->journal_direct_io;
  gv->gv_asyncWrite = conf->async_write;
  gv->gv_asyncRead = conf->async_read;
  gv->gv_pageNoReclaim = conf->pageNoReclaim;
  gv->gv_stopWritesForSync = conf->stopWritesForSync;
  gv->gv_syncFileRange = conf->syncFileRange;
  return gv;
}

uint32_t tw_maxWriteSize(const void* store) { return static_cast<const gvol*>(store)->gv_max_write_size; }

// Returns the limit in force, not the configured one: a setting of 10000 bytes reads back as 8192.
// The largest count, 65535 blocks, still fits 32 bits in bytes.
uint32_t tw_maxReadSize(const void* store) {
  return uint32_t(static_cast<const gvol*>(store)->gv_max_read_size) * TW_BLOCK_SIZE;
}

// disable_directIO wins over everything else. Otherwise a medium that is not magnetic gets direct
// I/O, and a magnetic one only when its flag asks for it.
bool tw_journalDirect(const gvol* gv, BlockDeviceMediumType medium) {
  if (gv->gv_disable_directIO) return false;
  return medium != STORAGE_MEDIUM_MAGNETIC || gv->gv_journalDirectIO;
}

// Unlike the journal and metadata choices, async writes are tested first and so override
// disable_directIO.
bool tw_dataDirect(const gvol* gv, BlockDeviceMediumType medium) {
  if (gv->gv_asyncWrite) return true;  // native AIO needs O_DIRECT
  if (gv->gv_disable_directIO) return false;
  return medium != STORAGE_MEDIUM_MAGNETIC || gv->gv_directIO;
}

bool tw_metaDirect(const gvol* gv, BlockDeviceMediumType medium) {
  if (gv->gv_disable_directIO) return false;
  return medium != STORAGE_MEDIUM_MAGNETIC || gv->gv_metaDirectIO;
}

int tw_tryOpenDevice(const char* path, uint64_t* size, bool direct) {
  const auto fail = [path](const char* call, int fd) {
    // Logging and close can both change errno, so it is saved first and put back last for the
    // caller.
    const int err = errno;
    tw_log("%s %s: %s\n", call, path, strerror(err));
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
  };
  struct stat st;
  // The type is checked before the open because opening a FIFO or a character device can block or
  // have side effects.
  if (stat(path, &st) != 0) return fail("stat", -1);
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    // stat succeeded, so errno has to be set by hand for the lambda to log and keep.
    errno = EINVAL;
    return fail("neither a block device nor a regular file:", -1);
  }
  // O_NOATIME fails with EPERM unless the process owns the file or is privileged. O_CLOEXEC keeps
  // an executed child from inheriting the descriptor, and with it the flock, which lasts until
  // every copy is closed.
  const int fd = open(path, O_RDWR | O_NOATIME | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) return fail("open", -1);
  // One store per device: the offline checker and another store refuse a
  // device held here.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("flock", fd);
  // Seeking to the end works for block devices too, where st_size from stat does not give the
  // capacity.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return fail("lseek", fd);
  *size = uint64_t(end);
  tw_log("Opened device %s with size %ld with %s mode\n", path, long(end), direct ? "direct" : "caching");
  return fd;
}

// Every failure here ends the process with errno as the exit status, so the caller needs no check.
// The path's type is not tested, unlike in tw_tryOpenDevice.
int tw_openDevice(const char* path, uint64_t* size, bool direct) {
  int fd = open(path, O_RDWR | O_NOATIME | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) {
    // perror may overwrite errno, and the exit status must be the open's own error.
    const int err = errno;
    perror("open");
    tw_exit(err);
  }
  // One store per device: the offline checker and another store refuse a
  // device held here.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    perror("flock");
    tw_exit(err);
  }
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const int err = errno;
    perror("lseek");
    tw_exit(err);
  }
  *size = uint64_t(end);
  tw_log("Opened device %s with size %ld with %s mode\n", path, long(end), direct ? "direct" : "caching");
  return fd;
}

vol* tw_newVol(gvol* gv, pool* pl) {
  // The record is allocated without a volume, so it counts as global memory and not as memory the
  // volume itself has to return; tw_freeVolRecord frees it the same way.
  vol* v = tw_new<vol>(nullptr, TW_MEMTYPE_GLOBAL);
  v->vl_gvol = gv;
  v->vl_pool = pl;
  // The thresholds are copied, so a later change in the context does not reach a volume that
  // already exists.
  v->vl_writer_thresh = gv->gv_writer_thresh;
  v->vl_reader_thresh = gv->gv_reader_thresh;
  tw_statsNew(v);
  return v;
}

void tw_freeVolRecord(gvol*, vol* v) {
  // Both calls read the record, so they must come before it is deleted.
  tw_statsDeinit(v);
  tw_checkMemStats(v);
  tw_delete(nullptr, v, TW_MEMTYPE_GLOBAL);
}

// Translates pcount volume blocks from boff on into device blocks, one entry each. Returns true
// only if all lie in one extent that has device blocks; crossing into a second extent gives false
// even when the two adjoin on the device. Example: pe_offset 10, extents of 4 blocks at 100, 2
// invalid and 3 at 200; boff 12 with pcount 5 gives 102, 103, invalid, invalid, 200, and false.
bool tw_copyEmap(vol* v, uint64_t boff, uint64_t* blocks, uint32_t pcount, const tw_emap* emap) {
  TQ_ASSERT(emap != nullptr && emap->pe_vol == v);
  TQ_ASSERT(emap->pe_size >= sizeof(tw_emap) + sizeof(tw_emapExtent));
  const uint32_t n = (emap->pe_size - sizeof(tw_emap)) / sizeof(tw_emapExtent);
  const tw_emapExtent* ex = emap->pe_emap;
  TQ_ASSERT(ex[0].pe_count != 0);
  // The start must lie in the first extent; testing boff >= pe_offset first keeps the subtraction
  // from wrapping.
  TQ_ASSERT(boff >= emap->pe_offset && boff - emap->pe_offset < ex[0].pe_count);
  uint32_t i = 0;
  uint64_t pos = boff - emap->pe_offset;  // position inside extent i
  bool one_run = true;
  for (uint32_t k = 0; k < pcount; ++k, ++pos) {
    // Moves to the extent holding pos and makes pos relative to it. The emap must cover the whole
    // request: running past its last extent or meeting an empty one aborts, and i < n is tested
    // before ex[i] is read.
    while (pos >= ex[i].pe_count) {
      pos -= ex[i].pe_count;
      ++i;
      TQ_ASSERT(i < n && ex[i].pe_count != 0);
      one_run = false;
    }
    // An extent without device blocks yields the marker itself for each block; adding pos to it
    // would produce a number that no longer reads as invalid.
    if (ex[i].pe_block == TW_INVALID_BLOCK) {
      blocks[k] = TW_INVALID_BLOCK;
      one_run = false;
    } else {
      blocks[k] = ex[i].pe_block + pos;
    }
  }
  return one_run;
}

void tw_stop(void* store) {
  gvol* gv = static_cast<gvol*>(store);
  // The cleaner passes over every pool, so it is joined before the first pool is freed.
  tw_stopPageCleaner(gv);
  tw_log("%ld Shutting down pools\n", long(gv->gv_identity));
  for (;;) {
    pool* pl;
    {
      // The lock covers only the look at the list head and is released before tw_poolClose, which
      // takes the pool off the list itself. That removal is what lets the loop end.
      std::lock_guard<std::mutex> g(gv->gv_plock);
      pl = gv->gv_pools;
    }
    if (pl == nullptr) break;
    tw_poolClose(gv, pl);
  }
  tw_journalStop(gv);
  // The spare buffers must go before the checks below, which require that no memory or page is
  // still accounted to the store.
  tw_releaseBufPool(gv);
  TQ_ASSERT(gv->gv_memory.load() == 0);
  TQ_ASSERT(gv->gv_pcount.load() == 0);
  gv->~gvol();
  tw_free(nullptr, gv, sizeof(gvol), TW_MEMTYPE_GLOBAL);
}
