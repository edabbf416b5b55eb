// The store's internal functions: memory accounting and request statistics,
// device I/O and native AIO, the metadata page cache, and the context's own
// helpers. Private to vud/.
//
// Fail-stop throughout: a broken invariant is a TQ_ASSERT (abort), an I/O
// error goes through tw_error (error line, err_callback, exit), a failed
// allocation prints a line and exits. Nothing here returns an I/O error.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <sys/uio.h>

#include "runtime/tq_assert.h"
#include "vud/tw_types.h"

// ---- Context (tw_init.cpp) ----

// One line of the store's own log on standard error (the caller writes the
// identity where the line has one).
void tw_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the process with `status` after flushing standard error.
[[noreturn]] void tw_exit(int status);
// SCHED_RR at the highest priority; a refusal is ignored.
void tw_set_sched();

// The direct-I/O choice for each kind of device by the caller's medium.
bool tw_journalDirect(const gvol* gv, BlockDeviceMediumType medium);
bool tw_dataDirect(const gvol* gv, BlockDeviceMediumType medium);
bool tw_metaDirect(const gvol* gv, BlockDeviceMediumType medium);
// Opens a device read-write (O_NOATIME, O_DIRECT when `direct`) and its size
// (the offset of its end). A failure ends the process with errno. Takes an
// exclusive flock on the device so that the offline checker and a second
// store refuse it while this one holds it.
int tw_openDevice(const char* path, uint64_t* size, bool direct);
// The same without ending the process: -1 with errno set and a line
// naming the failed call, nothing left open. A path that is neither a block
// device nor a regular file is refused (EINVAL) before it is opened.
int tw_tryOpenDevice(const char* path, uint64_t* size, bool direct);

// A volume record without header (a pool's root volume, the journal's
// volume, or a loaded volume before its header is read), with its statistics
// record; freed with tw_freeVolRecord, which prints its statistics and
// checks that it returned all its memory.
vol* tw_newVol(gvol* gv, pool* pl);
void tw_freeVolRecord(gvol* gv, vol* v);

bool tw_copyEmap(vol* v, uint64_t boff, uint64_t* blocks, uint32_t pcount, const tw_emap* emap);

// ---- Pool super block and lifecycle (tw_pool.cpp) ----

// The blocks in use right after a format: 256, plus the summary and bitmap
// blocks when they share the data device.
uint64_t tw_blocksUsedAfterFormat(const super* sb);
void tw_superInit(super* sb, uint64_t size, uint64_t msize, uint32_t pid);
// A pool super block (magic, version 5), or with `journal` a journal super
// block; the CRC is not looked at.
bool tw_superValid(const void* sb, bool journal);
// Reads block 0 of the pool's metadata device into pl_super, wrapped in
// pl_spage; a valid block with a wrong CRC is fatal.
void tw_superRead(gvol* gv, pool* pl);
// Writes the super block (from a copy taken under the page's read lock with
// `clone`) to block 0; no flush.
void tw_superWrite(gvol* gv, pool* pl, bool clone);
void tw_updateSuperUsage(pool* pl, int64_t blocks);
void tw_format(pool* pl, uint64_t size, uint64_t msize, uint32_t pid);
pool* tw_getPool(gvol* gv, uint32_t pid, bool lock);
// Grows a single-device pool to `size` bytes: moves the summary and bitmap
// blocks to their places for the new size, then writes the new super block
// (the commit point). Fatal for a pool with a metadata device, a size not
// larger than the pool's, or a size whose new summary and bitmap blocks
// would overlap blocks the old geometry still uses.
void tw_poolResize(gvol* gv, pool* pl, const super* sb, uint64_t size);
// Takes an open pool off the store's list, writes its super block when
// dirty, frees its page cache and record and closes its devices.
void tw_poolClose(gvol* gv, pool* pl);

// ---- Pool threads (tw_pool_threads.cpp) ----

// The bodies of a pool's threads. Each runs until its exit flag is set and
// it is woken; a null body idles until then.
struct tw_poolThreadBodies {
  void (*reader)(pool* pl) = nullptr;
  void (*writer)(pool* pl) = nullptr;
  void (*updater)(pool* pl) = nullptr;
  void (*trash)(pool* pl) = nullptr;
};
extern tw_poolThreadBodies tw_poolThreads;
// Starts the reader, writer, updater and trash-can threads in that order; a
// thread that cannot be started ends the process.
void tw_startPoolThreads(pool* pl);
// Wakes the reader, writer and updater to end and joins the updater, the
// writer and the reader, in that order; then ends the fsync thread (with a
// last pass) and last the trash can.
void tw_stopPoolThreads(pool* pl);
// Sleeps on `cond` under `lock` until `exit` is set (an idle body).
void tw_poolThreadIdle(std::mutex& lock, std::condition_variable& cond, const std::atomic<bool>& exit);

// ---- Chunk geometry (tw_chunk.cpp) ----

void tw_setAllocationEndBlocks(pool* pl, const super* sb);
inline bool tw_isMetaBlock(uint64_t block) { return (block & TW_META_BLOCK) != 0 && block != TW_INVALID_BLOCK; }
inline uint64_t tw_getActualBlock(uint64_t block) { return block & ~TW_META_BLOCK; }
uint64_t tw_getAllocationEndBlock(const pool* pl, bool meta);
bool tw_isAllocatedBlock(const pool* pl, uint64_t block);
bool tw_validExtent(const pool* pl, uint64_t block, uint64_t count);
uint64_t tw_convertBlockForBitmap(const pool* pl, uint64_t block);
uint64_t tw_findChunkFromBlock(const pool* pl, uint64_t block);
uint64_t tw_findChunkStartBlock(const pool* pl, uint64_t chunk);
uint64_t tw_findRemainingBlocksInChunk(const pool* pl, uint64_t chunk, uint64_t block);
// The summary block holding a chunk's 2-bit state (a metadata block number),
// the byte and the bit shift inside it.
uint64_t tw_chunkBlock(const pool* pl, uint64_t chunk);
inline uint32_t tw_chunkOffset(uint64_t chunk) { return uint32_t((chunk / 4) % TW_BLOCK_SIZE); }
inline uint32_t tw_chunkIndex(uint64_t chunk) { return uint32_t(2 * (chunk % 4)); }
// A chunk's state in its summary block: 0 never used, 1 available, 2
// loaded, 3 full.
enum tw_chunkState : uint8_t { TW_CHUNK_UNUSED = 0, TW_CHUNK_AVAILABLE, TW_CHUNK_LOADED, TW_CHUNK_FULL };
inline tw_chunkState tw_getChunkState(const uint8_t* summary, uint64_t chunk) {
  return tw_chunkState((summary[tw_chunkOffset(chunk)] >> tw_chunkIndex(chunk)) & 3);
}
inline void tw_setChunkState(uint8_t* summary, uint64_t chunk, tw_chunkState state) {
  uint8_t& b = summary[tw_chunkOffset(chunk)];
  b = uint8_t((b & ~(3u << tw_chunkIndex(chunk))) | (unsigned(state) << tw_chunkIndex(chunk)));
}
// Turns every loaded chunk of a summary block into an available one (bytes
// of four full chunks are skipped); calls `changed(byte offset)` once per
// changed byte and returns how many changed.
template <class F>
uint32_t tw_summaryLoadedToAvailable(uint8_t* summary, F&& changed) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < TW_BLOCK_SIZE; ++i) {
    const uint8_t b = summary[i];
    if (b == 0xFF) continue;
    uint8_t nb = b;
    for (unsigned k = 0; k < 8; k += 2)
      if (((b >> k) & 3) == TW_CHUNK_LOADED) nb = uint8_t((nb & ~(3u << k)) | (unsigned(TW_CHUNK_AVAILABLE) << k));
    if (nb == b) continue;
    summary[i] = nb;
    changed(i);
    ++n;
  }
  return n;
}
// The bitmap block of a chunk (a metadata block number).
uint64_t tw_chunkBitmapBlock(const pool* pl, uint64_t chunk);
// At format: zeroes the summary blocks (every chunk never used).
void tw_chunkAllocatorInit(pool* pl);
// Copies the summary and bitmap blocks of `old_sb`'s geometry to where
// `new_sb`'s geometry puts them (zeroing the new summary blocks beyond the
// old ones); writes no block the old geometry uses.
void tw_moveMetadata(pool* pl, const super* old_sb, const super* new_sb);

// ---- Memory accounting (tw_mem.cpp) ----

struct tw_mem_t {
  std::atomic<uint64_t> m_globalMemory{0};
  std::atomic<uint64_t> m_globalMalloc{0};
  std::atomic<uint64_t> m_globalFree{0};
};
extern tw_mem_t tw_mem;

extern const char* const tw_memTypeLabels[TW_MEMTYPE_MAX];
void tw_memStatsEnable();
void* tw_malloc(vol* v, size_t size, tw_memTypes type);
// tw_malloc, zeroed.
void* tw_zalloc(vol* v, size_t size, tw_memTypes type);
void tw_free(vol* v, void* ptr, size_t size, tw_memTypes type);
void tw_mallocBlockAlignedSize(vol* v, void** out, size_t size, tw_memTypes type);
// One 4096-byte buffer, from the pool of spare buffers of `gv` when it has
// one (v may be null: then it is global memory).
void tw_mallocBlockAligned(gvol* gv, vol* v, void** out, tw_memTypes type);
void tw_unmapFree(gvol* gv, vol* v, void* ptr, size_t size, tw_memTypes type);
void tw_releaseBufPool(gvol* gv);
void tw_checkMemStats(vol* v);
void tw_displayGlobalMemStats();
void tw_displayMemStats(vol* v);
// Allocates a C++ record accounted as `type` (construct in place).
template <class T>
T* tw_new(vol* v, tw_memTypes type) {
  return new (tw_zalloc(v, sizeof(T), type)) T();
}
template <class T>
void tw_delete(vol* v, T* p, tw_memTypes type) {
  p->~T();
  tw_free(v, p, sizeof(T), type);
}

// ---- Request statistics (tw_stats.cpp) ----

extern const char* const tw_statLabels[TW_REQUEST_MAX];
void tw_statsEnable(bool on);
bool tw_statsEnabled();
void tw_statsNew(vol* v);
void tw_statsDeinit(vol* v);
void tw_statsClear(stats* s);
void tw_statsBegin(timeval* start);
void tw_statsAdd(vol* v, tw_stats type, bool err, timeval* start);
void tw_statsCopy(const timeval* src, timeval* dst, bool overwrite, vol* v);
void tw_displayStats(vol* v);
void tw_displayVolumeStats(vol* v);
void tw_displayStatsAll(gvol* gv);

// ---- Device I/O (tw_device.cpp) ----

uint32_t tw_checksum(const void* buf, int type);
void tw_updateCRC(void* buf, uint32_t* crc);
bool tw_verifyBlock(void* buf, uint32_t* crc, bool abort);
[[noreturn]] void tw_error(vol* v, uint64_t block, int64_t size, int64_t count, bool read);
void tw_readBlock(int fd, vol* v, uint64_t block, size_t size, void* buf, uint64_t lblock);
void tw_readMetaBlock(pool* pl, vol* v, uint64_t block, size_t size, void* buf, uint64_t lblock);
void tw_readJournalBlock(journal* j, uint64_t block, size_t size, void* buf);
void tw_readBlocks(vol* v, const iovec* iov, int iovcnt, uint64_t block, uint64_t count, uint64_t lblock);
void tw_writeBlock(int fd, vol* v, const void* buf, uint64_t block, uint64_t lblock);
void tw_writeBlocks(int fd, vol* v, const iovec* iov, int iovcnt, size_t size, uint64_t block,
                    uint64_t lblock);
bool tw_validateDataChecksum(gvol* gv, const uint32_t* crcs, const void* buf, uint64_t count,
                             uint64_t first, bool skipZero);
bool tw_readValidBlocks(gvol* gv, vol* v, uint64_t block, uint64_t count, void* buf, const uint32_t* crcs);
void tw_sync_range(gvol* gv, pool* pl, int fd, bool meta);

// ---- Native AIO (tw_aio.cpp) ----

// A device write of the write path: wi_ioCount device writes in flight,
// wi_wsize bytes done of wi_size; wi_done runs on the writer thread when the
// last one completes with the full size.
struct writeIO {
  uint64_t wi_size = 0;
  uint64_t wi_wsize = 0;
  uint32_t wi_ioCount = 0;
  void (*wi_done)(pool* pl, writeIO* wio) = nullptr;
};
// The same for a device read of the read path.
struct readIO {
  uint64_t ri_size = 0;
  uint64_t ri_rsize = 0;
  uint32_t ri_ioCount = 0;
  void (*ri_done)(pool* pl, readIO* rio) = nullptr;
};

void tw_aioInit(unsigned events, aio_context_t* ctx);
void tw_aioDone(aio_context_t* ctx, uint32_t count);
void tw_writeBlocksAsync(int fd, pool* pl, vol* v, const iovec* iov, writeIO* wio, int iovcnt,
                         uint64_t block, uint64_t lblock);
void tw_asyncWriteWait(pool* pl, bool all, bool check);
void tw_readBlocksAsync(int fd, pool* pl, const iovec* iov, readIO* rio, int iovcnt, uint64_t block,
                        uint64_t lblock);
void tw_asyncReadWait(pool* pl, bool all, bool check);
void tw_metaWriteBlocksAsync(int fd, pool* pl, const iovec* iov, int iovcnt, uint64_t block, uint64_t lblock);
void tw_asyncMetaWriteWait(pool* pl, bool all);  // with pl_aiolock held
// A context of `events`, or false with errno when the system has none to
// give.
bool tw_aioTryInit(unsigned events, aio_context_t* ctx);
// Starts a read of a metadata page into the cache through the pool's
// prefetch context (made on first use); false when nothing was issued (the
// page is valid, or no context can be had). The page stays write-locked
// until its completion is reaped, by whichever thread reaps it.
bool tw_prefetchPage(vol* v, uint64_t block, int fd);
void tw_processPrefetchPages(pool* pl, bool all);  // with pl_paiolock held
// Reaps every prefetch in flight on the volume's pool.
void tw_prefetchWait(vol* v);

// ---- Metadata page cache (tw_pcache.cpp) ----

// The highest block a metadata read or write of the pool may touch.
uint64_t tw_metaBound(const pool* pl);
void tw_bcacheInit(pool* pl, uint32_t buckets, uint32_t mutexes);
page* tw_getPageLocked(tranp* t, vol* v, uint64_t block, bool read, bool exclusive, bool replay);
page* tw_getPage(tranp* t, vol* v, uint64_t block, bool exclusive);
page* tw_getPageNewData(tranp* t, vol* v, uint64_t block);
page* tw_getPageNoBlock(pool* pl, vol* v, uint8_t* data);
page* tw_getPageReplay(tranp* t, vol* v, uint64_t block, bool clone);
void tw_lockPage(page* p);
void tw_releasePage(page* p);
void tw_releaseDirtyPage(tranp* t, page* p, bool unlock);
uint8_t* tw_clonePage(vol* v, page* p);
void tw_addPageDirtyList(pool* pl, page* p, bool replay);
void tw_flushPageCluster(pool* pl, page* head, uint32_t count);
void tw_flushBlocks(pool* pl, const iovec* iov, uint64_t block, uint32_t count, uint64_t lblock, int fd,
                    bool async);
void tw_invalDirtyPages(pool* pl, uint64_t block, uint64_t count, bool replay);
void tw_waitForFsync(pool* pl);
void tw_destroyPages(gvol* gv, pool* pl, bool shutdown);
void tw_invalidatePages(gvol* gv);
void tw_wakeupPageCleaner(gvol* gv);
void tw_pageCleaner(gvol* gv);
// One pass of the page cleaner over every pool.
void tw_pageCleanerPass(gvol* gv);
void tw_startPageCleaner(gvol* gv);
// Marks the store as stopping, wakes the cleaner and joins it.
void tw_stopPageCleaner(gvol* gv);
void tw_freePage(pool* pl, page* p);
// Frees a page's write copy (p_wdata).
void tw_pageFreeCopy(pool* pl, page* p);
// Puts a changed page into a transaction (keeps its lock and reference).
void tw_tranAddPage(tranp* t, page* p);
// Writes the super block page home (the pool's own super block writer).
extern void (*tw_superPageWriter)(pool* pl);
