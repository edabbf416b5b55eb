// The store's in-memory records: the global context (gvol), pools, volumes,
// metadata pages, the journal and transactions, with the memory types and
// request kinds they are accounted under.
//
// Private to vud/. Each record lists its fields by who may touch them; the
// pieces of the pool, volume, journal and transaction records that belong to
// the allocator, the B-trees, the journal and the write path grow here as
// those pieces land. Lock order: gv_plock, then pl_vlock, then a volume's
// vl_alock, then a chunk's ch_lock, then a summary page, then cc_lock; a
// page-cache bucket mutex is never held while taking a page lock
// (lookups re-check the page after locking it).
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <linux/aio_abi.h>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vud/tw.h"

// Memory types: every accounted allocation names one.
enum tw_memTypes : uint32_t {
  TW_MEMTYPE_GLOBAL = 0,
  TW_MEMTYPE_PCLOCK,
  TW_MEMTYPE_EXTENT,
  TW_MEMTYPE_PCACHE,
  TW_MEMTYPE_BLOCK,
  TW_MEMTYPE_PAGE,
  TW_MEMTYPE_DATA,
  TW_MEMTYPE_TRANP,
  TW_MEMTYPE_JIOVEC,
  TW_MEMTYPE_JOURNAL,
  TW_MEMTYPE_CHECKSUM,
  TW_MEMTYPE_READ,
  TW_MEMTYPE_CHUNKCACHE,
  TW_MEMTYPE_CHUNK,
  TW_MEMTYPE_WRITE,
  TW_MEMTYPE_IOV,
  TW_MEMTYPE_REPLAY,
  TW_MEMTYPE_IOCB,
  TW_MEMTYPE_STATS,
  TW_MEMTYPE_CRC,
  TW_MEMTYPE_BUFPOOL,
  TW_MEMTYPE_EMAP,
  TW_MEMTYPE_BTENTRY,
  TW_MEMTYPE_WIO,
  TW_MEMTYPE_RIO,
  TW_MEMTYPE_TASK,
  TW_MEMTYPE_MAX
};
static_assert(TW_MEMTYPE_MAX == 26);

// Request statistics kinds.
enum tw_stats : uint32_t {
  TW_POOL, TW_JOURNAL, TW_REPLAY, TW_CREATE, TW_MODIFY, TW_DELETE, TW_UPDATE_VERSION,
  TW_GET_OFFSETS, TW_FSYNC, TW_FALLOCATE, TW_DIFF, TW_STABLE, TW_USAGE, TW_POOL_USAGE,
  TW_PRESIZE, TW_PROCESS_UPDATES, TW_FLUSH_JOURNAL, TW_WRITES_PENDING, TW_WRITES_WAITING,
  TW_WRITER_SLEPT, TW_WRITE, TW_WRITE_ADD_BUF, TW_WRITE_CALL_DONE, TW_WRITE_FLUSH_DONE,
  TW_WRITE_ALLOCATE, TW_WRITE_ALLOCATE_DONE, TW_WRITE_IOVEC_COPY, TW_WRITE_IOVEC_FRAG,
  TW_WRITE_WAIT, TW_WRITE_IOWAIT, TW_WRITE_RESPOND, TW_UPDATE_BTREE, TW_WRITE_REQUEST_DONE,
  TW_UPDATE_JOURNAL_SPACE, TW_UPDATER_PROCESS, TW_UPDATE_COMMIT, TW_WIO_WRITE, TW_WIO_SUBMIT,
  TW_WIO_QUEUED, TW_WIO_COMPLETE, TW_WIO_DONE, TW_WIO_QUEUE_FULL, TW_READS_WAITING,
  TW_READS_PENDING, TW_READER_SLEPT, TW_READ, TW_READ_EMAP, TW_READ_EMAP_LOOKUP,
  TW_READ_EMAP_DONE, TW_READ_DONE, TW_RIO_READ, TW_RIO_DONE, TW_RIO_QUEUE_FULL, TW_READ_IOWAIT,
  TW_JOURNAL_WRITE_WAIT, TW_JOURNAL_WRITE, TW_SYNC, TW_JOURNAL_SYNC, TW_META_READ, TW_META_WRITE,
  TW_EMAP, TW_CHECKSUM, TW_VCLOSE, TW_CLOSE, TW_JOURNAL_FLUSH_SEG, TW_JOURNAL_FLUSH_PAGES,
  TW_BTREE_REMOVE_LEAF, TW_BTREE_REMOVE_BLOCK, TW_TRASHCAN_BLOCK, TW_TRASHCAN_COMMIT,
  TW_TRASHCAN_PROCESS,
  TW_REQUEST_MAX
};
static_assert(TW_REQUEST_MAX == 71);

inline constexpr uint8_t TW_JOURNAL_SEGMENTS = 64;  // p_jseg of a clean page
inline constexpr uint32_t TW_SUPER_MAGIC = 0x5f5f5f5f;
inline constexpr uint32_t TW_SUPER_VERSION = 5;
inline constexpr uint32_t TW_JOURNAL_SUPER_MAGIC = 0xde1a5720;
inline constexpr uint64_t TW_CHUNK_SIZE = 32768;             // blocks of a chunk, one bitmap block
inline constexpr uint64_t TW_CHUNK_BYTES = TW_CHUNK_SIZE * 4096;  // 128 MiB
inline constexpr uint64_t TW_FIRST_BLOCK = 256;              // first allocatable block of a device
inline constexpr uint64_t TW_SUMMARY_CHUNKS = 16384;         // chunks of one summary block
inline constexpr uint32_t TW_BTREE_INNER_MAGIC = 0x8457acde;
inline constexpr uint32_t TW_AIO_EVENTS = 128;       // events per context; in flight per pool
inline constexpr uint32_t TW_MAX_PREFETCH_AIO = 256;  // prefetches in flight per volume
inline constexpr uint64_t TW_BUFPOOL_MAX = 65536;    // spare 4 KiB buffers kept

// A read-write lock that any thread may release: a page locked for a
// prefetch read is released by whichever thread reaps the completion, and a
// transaction's pages are released at commit. One word holds it all: the
// writer bit, the number of readers, and a bit that a thread about to sleep
// sets. A release is one atomic step that also clears that bit and returns
// what was there, so it wakes nobody (no system call) unless someone said
// it sleeps, and it touches the lock's memory no more after that step: the
// next holder may free the object the lock lives in as soon as it has it
// (a removed volume's record is freed by the thread that takes its lock
// last).
class tw_rwlock {
 public:
  void lock() {
    for (int32_t s = 0;; s = 0) {
      if (state_.compare_exchange_weak(s, writer, std::memory_order_acquire)) return;
      if (s != 0) sleep(s);
    }
  }
  void lock_shared() {
    for (int32_t s = state_.load(std::memory_order_relaxed);;) {
      if (!(s & writer)) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      } else {
        sleep(s);
        s = state_.load(std::memory_order_relaxed);
      }
    }
  }
  bool try_lock() {
    int32_t s = 0;
    return state_.compare_exchange_strong(s, writer, std::memory_order_acquire);
  }
  bool try_lock_shared() {
    int32_t s = state_.load(std::memory_order_relaxed);
    while (!(s & writer))
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
    return false;
  }
  // The write lock, turned into a read lock without a gap.
  void downgrade() { release(1); }
  void unlock() { release(0); }
  void unlock_shared() {
    for (int32_t s = state_.load(std::memory_order_relaxed);;) {
      // The last reader clears the sleepers' bit with its release; another
      // leaves it for the last.
      const int32_t next = (s & readers) == 1 ? 0 : s - 1;
      if (state_.compare_exchange_weak(s, next, std::memory_order_release)) {
        if (next == 0 && (s & sleepers)) notify();
        return;
      }
    }
  }
  // Releases the lock the caller holds, in whichever mode.
  void unlock_any() {
    if (state_.load(std::memory_order_relaxed) & writer)
      unlock();
    else
      unlock_shared();
  }
  // Whether some thread holds the lock shared (for a caller that holds it in
  // an unknown mode: shared when this is true).
  bool held_shared() const {
    const int32_t s = state_.load(std::memory_order_relaxed);
    return !(s & writer) && (s & readers) > 0;
  }

 private:
  static constexpr int32_t writer = 1 << 30;
  static constexpr int32_t sleepers = 1 << 29;
  static constexpr int32_t readers = sleepers - 1;

  void release(int32_t next) {
    if (state_.exchange(next, std::memory_order_release) & sleepers) notify();
  }
  // Wakes the sleepers by the lock word's address alone: the word itself
  // may belong to freed memory by now.
  void notify() { state_.notify_all(); }
  // Sleeps while the word still reads `seen` with the sleepers' bit set;
  // returns at once when the word moved on.
  void sleep(int32_t seen) {
    if (!(seen & sleepers)) {
      if (!state_.compare_exchange_strong(seen, seen | sleepers, std::memory_order_relaxed)) return;
      seen |= sleepers;
    }
    state_.wait(seen);
  }
  std::atomic<int32_t> state_{0};
};

struct vol;
struct pool;
struct page;
struct extent;
struct stats;
struct journal;

// Pool super block, block 0 of the metadata device (the data device when
// there is none). Little-endian on disk.
struct super {
  uint32_t sb_magic;
  uint32_t sb_crc;
  uint32_t sb_pid;
  uint32_t sb_version;
  uint64_t sb_mblocks;
  uint64_t sb_tblocks;
  uint64_t sb_blocks;
  uint64_t sb_cblocks;
  uint64_t sb_bblocks;
  uint64_t sb_vroot;
  uint64_t sb_trashcan;
  uint64_t sb_ctime;
  uint64_t sb_nmounts;
  uint8_t sb_pad[4008];
};
static_assert(sizeof(super) == TW_BLOCK_SIZE);
static_assert(offsetof(super, sb_vroot) == 56 && offsetof(super, sb_nmounts) == 80);

// Metadata page. p_lock guards the contents (p_data); the bucket mutex
// guards p_cnext and p_block; p_refCount is atomic; p_tranp/p_tnext/p_changes
// belong to the transaction holding the page (under p_lock); p_wnext and
// p_wdata to the flusher and replay.
struct page {
  tw_rwlock p_lock;
  uint8_t* p_data = nullptr;
  std::atomic<uint64_t> p_block{TW_INVALID_BLOCK};
  uint64_t p_jbseq = 0;
  uint64_t p_lastSnap = 0;
  page* p_cnext = nullptr;
  page* p_jnext = nullptr;
  page* p_wnext = nullptr;
  page* p_tnext = nullptr;
  std::atomic<struct tranp*> p_tranp{nullptr};
  extent* p_changes = nullptr;
  uint8_t* p_wdata = nullptr;
  std::atomic<uint16_t> p_refCount{0};
  std::atomic<uint16_t> p_hitCount{0};
  std::atomic<uint8_t> p_writing{0};
  std::atomic<uint8_t> p_dvalid{0};
  std::atomic<uint8_t> p_jseg{TW_JOURNAL_SEGMENTS};
  std::atomic<uint8_t> p_wjseg{TW_JOURNAL_SEGMENTS};
};

// Per-pool page hash table: bucket i is guarded by lb_pcacheLocks[i mod
// lb_pcacheLockCount]; lb_pcacheLastFreed belongs to the page cleaner.
struct lbcache {
  std::atomic<page*>* lb_head = nullptr;
  std::mutex* lb_pcacheLocks = nullptr;
  uint32_t lb_pcacheSize = 0;
  uint32_t lb_pcacheLockCount = 0;
  std::atomic<uint64_t> lb_pcount{0};
  uint32_t lb_pcacheLastFreed = 0;
};

// A run of blocks (or of bytes, for a page's changes); lists are singly
// linked, sorted by ex_start and merged unless said otherwise.
struct extent {
  uint64_t ex_start;
  uint64_t ex_count;
  extent* ex_next;
};

// The runs one commit freed, held until the journal block holding its
// commit record (hr_seq) is on the device; accounted on the pool's root
// volume.
struct heldRuns {
  uint64_t hr_seq = 0;
  uint64_t hr_blocks = 0;
  extent* hr_runs = nullptr;
  heldRuns* hr_next = nullptr;
};

struct btentry;      // a block-map entry (tw_btree.h)
struct tw_replaced;  // a replaced block-map entry on a transaction's list (tw_btree.h)

// Journal record types.
enum journalRecordType : uint8_t {
  TW_EXTENT_ALLOC = 0,
  TW_EXTENT_FREED = 1,
  TW_BLOCK_DATA = 2,
  TW_BLOCK_ZERO_DATA = 3,
  TW_BTLEAF_INIT = 4,
  TW_BTNODE_INIT = 5,
  TW_TRASH_INIT = 6,
  TW_BLOCK_COPY = 7,
  TW_VOLUME_DELETE = 8,
  TW_POOL_FSYNC = 9,
  TW_COMMIT_NODATA = 10,
  TW_COMMIT = 11,
  TW_JRECORD_TYPE_MAX = 12
};

// A metadata transaction, used by one thread at a time. t_aextents and
// t_fextents are sorted block runs allocated and freed; t_usage holds one
// record per volume (ex_start the volume's address, ex_count its signed
// block change); t_btentry the replaced block-map entries freed at commit;
// t_voided the offset runs of t_vol whose entries the transaction removed
// (their trash records restore nothing from the commit on).
struct tranp {
  uint64_t t_id = 0;
  int64_t t_blocks = 0;
  vol* t_vol = nullptr;
  page* t_pages = nullptr;
  extent* t_aextents = nullptr;
  extent* t_fextents = nullptr;
  tw_replaced* t_btentry = nullptr;
  extent* t_voided = nullptr;
  extent* t_usage = nullptr;
  bool t_pinval = false;
  tranp* t_rnext = nullptr;  // replay: the next open transaction
};

// A loaded chunk: ch_extents and the counters change under ch_lock (the
// counters are atomic so that free-list searches may read them under
// cc_lock alone); ch_hnext, ch_fnext and ch_onFreeList under the cache's
// cc_lock. Lock order: a volume's vl_alock, ch_lock, the summary page, then
// cc_lock; a chunk's lock is taken under a summary page only while the chunk
// is new and not yet visible.
struct chunk {
  uint64_t ch_chunk = 0;
  extent* ch_extents = nullptr;
  chunk* ch_hnext = nullptr;
  chunk* ch_fnext = nullptr;
  std::mutex ch_lock;
  std::atomic<uint16_t> ch_blocks{0};  // free blocks, 0..32768
  std::atomic<uint16_t> ch_single{0};  // largest free extent
  bool ch_onFreeList = false;
};

// The chunk cache of a pool. cc_gen counts the chunks put on a free list, so
// that an allocator can tell whether the lists changed while it looked.
struct chunkcache {
  std::mutex cc_lock;
  chunk* cc_fdlist = nullptr;
  chunk* cc_fmlist = nullptr;
  chunk** cc_lists = nullptr;
  uint32_t cc_size = 0;
  std::atomic<uint64_t> cc_gen{0};
};

// Request statistics of one volume: untimed counts are atomic, timed
// updates and the clear after a display take s_lock.
struct tw_stat_entry {
  std::atomic<uint64_t> s_count{0};
  std::atomic<uint64_t> s_err{0};
  timeval s_max{};
  timeval s_min{};
  timeval s_total{};
};
struct stats {
  std::mutex s_lock;
  tw_stat_entry s_entries[TW_REQUEST_MAX];
};

// Header of a volume, as on disk (117 bytes used of its block).
struct vheader {
  uint32_t vh_magic;
  uint32_t vh_crc;
  uint64_t vh_id;
  uint64_t vh_size;
  uint64_t vh_nblock;
  uint64_t vh_snap;
  uint64_t vh_root;
  uint64_t vh_snapRoot;
  uint64_t vh_blocks;
  uint64_t vh_lblock;
  uint64_t vh_lmblock;
  uint64_t vh_snapBlock;
  uint64_t vh_versionStart;
  uint64_t vh_cversionStart;
  uint64_t vh_ctime;
  uint8_t vh_rlevel;
  uint8_t vh_snapRootLevel;
  uint8_t vh_readonly;
  uint8_t vh_state;
  uint8_t vh_oldSnap;
};
static_assert(offsetof(vheader, vh_oldSnap) == 116);

// An in-memory volume: a pool's root volume and the journal's volume have no
// header block (vl_block 0). Counters are atomic. vl_rwlock is the volume lock (tw_vLock): shared while a
// tree search reads the roots and heights of the header, exclusive while an
// update may change them; it comes before any page lock of the volume.
struct vol {
  tw_rwlock vl_rwlock;
  vol* vl_next = nullptr;
  pool* vl_pool = nullptr;
  gvol* vl_gvol = nullptr;
  vheader vl_header{};
  uint64_t vl_block = 0;
  // The family and the chains (tw_vol.cpp), under the pool's pl_vlock:
  // vl_parent is the base volume of a snapshot (null for a base or
  // stand-alone volume), vl_child a base volume's newest snapshot, and
  // vl_newer/vl_older the neighbours in the top-level or snapshot chain.
  vol* vl_parent = nullptr;
  vol* vl_child = nullptr;
  vol* vl_newer = nullptr;
  vol* vl_older = nullptr;
  // Links in the pool's reader, writer and updater lists (under pl_rlock,
  // pl_wlock and pl_ulock), and whether the volume is on each.
  vol* vl_rnext = nullptr;
  vol* vl_wnext = nullptr;
  vol* vl_unext = nullptr;
  bool vl_onRlist = false, vl_onWlist = false, vl_onUlist = false;
  // The family lock: snapshot creation, deletion and removal take the base
  // volume's.
  std::mutex vl_dlock;
  // Updaters of the family waiting for vl_dlock (tw_familyLock), and how
  // many times one of them took it: a removal that yields the lock between
  // leaves hands it to them.
  std::atomic<uint32_t> vl_dlockWaiters{0};
  std::atomic<uint64_t> vl_dlockTaken{0};
  uint64_t vl_snapId = 0;          // order of loading or creation in the pool
  void* vl_cookie = nullptr;       // the caller's volume cookie; null when closed
  iovec* vl_iov = nullptr;         // writable volumes: max_write_size / 4096 entries
  uint32_t vl_iovcnt = 0;
  std::atomic<uint64_t> vl_aseq{0}, vl_tseq{0};
  std::atomic<bool> vl_removed{false};       // deleted or invalid: no longer served
  std::atomic<bool> vl_stable{true};
  std::atomic<bool> vl_skipEmap{false};      // no extent maps for writes
  std::atomic<bool> vl_threadsExit{false};   // the threads drop the volume
  bool vl_deletePending = false, vl_deleteInProgress = false;  // under pl_vlock
  // Chain look-ups (tw_getSnapVol) waiting for this volume's lock: a removed
  // volume is freed only once none is left.
  std::atomic<uint32_t> vl_lookupWaiters{0};
  std::atomic<uint64_t> vl_rseq{0}, vl_wseq{0}, vl_cseq{0}, vl_fseq{0}, vl_iseq{0}, vl_dseq{0},
      vl_useq{0};
  std::atomic<uint64_t> vl_wdata{0}, vl_flushData{0}, vl_fsyncData{0}, vl_flushedData{0},
      vl_totalReadData{0}, vl_rdata{0};
  std::atomic<uint64_t> vl_memory{0};
  std::atomic<uint64_t> vl_malloc[TW_MEMTYPE_MAX]{};
  std::atomic<uint64_t> vl_free[TW_MEMTYPE_MAX]{};
  std::atomic<uint64_t> vl_mreads{0}, vl_mwrites{0}, vl_reads{0}, vl_writes{0}, vl_totalRead{0},
      vl_totalWrite{0}, vl_prefetchReads{0};
  // The writer's adaptive threshold: set by the writer at pick-up, read by
  // callers queueing writes.
  std::atomic<uint64_t> vl_writer_thresh{0};
  uint64_t vl_reader_thresh = 0;
  stats* vl_stats = nullptr;
  // Current data and metadata chunks, under vl_alock.
  std::mutex vl_alock;
  chunk* vl_chunk = nullptr;
  chunk* vl_mchunk = nullptr;
  std::atomic<bool> vl_removing{false};  // being removed: replaced blocks skip the trash can
  // The hand-over between the updater and the fsync pass, under vl_ulock:
  // the cookie of the last write answered on the stable path, the cookie
  // given with the next durable answer, and when that write started.
  // The read queue (tw_read.cpp), under vl_rlock: requests sorted by
  // offset, whether the reader was woken for them; vl_readerCond tells a
  // waiter that the reader is done with the volume.
  std::mutex vl_rlock;
  std::condition_variable vl_readerCond;
  struct readRequest* vl_readsFirst = nullptr;
  struct readRequest* vl_readsLast = nullptr;
  bool vl_readerWoken = false;
  std::atomic<uint32_t> vl_readers{0};  // callers inside the queueing step
  // Callers of a queued read from their entry until their last touch of
  // this record (a waiting caller frees its request after the answer);
  // tw_drainReads waits for them, so the record outlives them.
  std::atomic<uint32_t> vl_readCallers{0};
  std::mutex vl_ulock;
  void* vl_ucookie = nullptr;
  void* vl_fcookie = nullptr;
  timeval vl_fstart{};  // start of the newest answered write; under vl_ulock
  // The write path (tw_write.cpp). Callers queue under vl_wlock; the rest
  // belongs to the pool's writer thread. vl_writers counts callers inside
  // tw_pwritev/tw_fallocate; vl_pdata the bytes queued (vl_wdata those with
  // data).
  std::mutex vl_wlock;
  struct writeRequest* vl_writesFirst = nullptr;
  struct writeRequest* vl_writesLast = nullptr;
  std::atomic<uint64_t> vl_pdata{0};
  std::atomic<uint32_t> vl_writers{0};
  uint64_t vl_writeData = 0;                  // picked up, not yet started
  uint64_t vl_wblock = TW_INVALID_BLOCK;      // the run reserved for the next writes
  uint64_t vl_acount = 0;
  struct tw_wio* vl_wio = nullptr;            // asynchronous device writes in issue order
  struct tw_wio* vl_wioLast = nullptr;
  // The update pipeline (tw_update.cpp), under vl_ulock: the update list,
  // the version resets queued and processed, and the cookies of the write
  // at vl_wseq (vl_wcookie) and of the last answer on the stable path
  // (vl_ucookie, above, handed to the fsync pass). vl_updateWaiting and
  // vl_updaterCond are under the pool's pl_ulock.
  struct writeRequest* vl_updatesFirst = nullptr;
  struct writeRequest* vl_updatesLast = nullptr;
  bool vl_updatePending = false;
  uint64_t vl_blockVersionReset = 0;
  std::atomic<uint64_t> vl_blockVersionResetProcessed{0};
  void* vl_wcookie = nullptr;
  bool vl_updateWaiting = false;
  std::condition_variable vl_updaterCond;
};

inline void tw_vLock(vol* v, bool exclusive) {
  if (exclusive)
    v->vl_rwlock.lock();
  else
    v->vl_rwlock.lock_shared();
}
inline bool tw_tryvLock(vol* v, bool exclusive) {
  return exclusive ? v->vl_rwlock.try_lock() : v->vl_rwlock.try_lock_shared();
}
// Releases the volume lock in whichever mode the caller holds it.
inline void tw_vUnlock(vol* v) { v->vl_rwlock.unlock_any(); }

// An open pool. Descriptors and geometry are fixed once the pool is open;
// counters are atomic; pl_aiolock serialises the metadata-write context.
struct pool {
  int pl_fd = -1;
  int pl_mfd = -1;
  gvol* pl_gvol = nullptr;
  pool* pl_next = nullptr;
  vol* pl_vols = nullptr;
  // Under pl_vlock: the newest top-level volume, the next snapshot number,
  // the removal threads running (tw_remove.h) and those of them started
  // before the store started that have not made their start-up pass yet;
  // pl_deleteCond tells waiters that a count fell or that start-up began.
  vol* pl_vhead = nullptr;
  uint64_t pl_nextSnapId = 0;
  uint64_t pl_deleteCount = 0;
  uint64_t pl_replayDeleteCount = 0;
  std::condition_variable pl_deleteCond;
  std::atomic<uint64_t> pl_volumeCount{0};
  // Volumes served by the reader, writer and updater threads, linked by
  // vl_rnext, vl_wnext and vl_unext under pl_rlock, pl_wlock and pl_ulock.
  vol* pl_rlist = nullptr;
  vol* pl_rlistLast = nullptr;
  vol* pl_wlist = nullptr;
  vol* pl_wlistLast = nullptr;
  vol* pl_ulist = nullptr;
  vol* pl_ulistLast = nullptr;
  super* pl_super = nullptr;
  std::mutex pl_vlock;
  // Serialises tw_vcreate's look-up of an id with the creation of its
  // volume, so that two callers opening one new id get one volume. Taken
  // before pl_vlock and held across the creation's commit.
  std::mutex pl_createLock;
  vol* pl_rvol = nullptr;
  lbcache pl_bcache;
  page* pl_spage = nullptr;
  uint64_t pl_rsize = 0;  // a pending grow, in bytes, applied after replay
  // Allocation geometry (tw_setAllocationEndBlocks): whole chunks from block
  // 256, then the summary blocks, then the bitmap blocks.
  // The loading cursors only move forward while the pool runs.
  std::atomic<uint64_t> pl_nextChunk{0}, pl_nextMChunk{0};
  uint64_t pl_metaChunkStart = 0;
  chunkcache pl_chunks;
  std::atomic<uint64_t> pl_pendingBlocks{0};    // blocks of writes picked up, not yet allocated
  std::atomic<uint64_t> pl_blocksInTrashcan{0};
  // Runs freed by commits whose records the journal device may not hold
  // yet (tw_alloc.h), oldest commit first, under pl_hlock (taken under no
  // other lock of the store's, nothing taken under it); pl_heldBlocks is
  // their block count, counted as busy by tw_hasSpace until they are back
  // in their chunks.
  std::mutex pl_hlock;
  struct heldRuns* pl_held = nullptr;
  struct heldRuns* pl_heldLast = nullptr;
  std::atomic<uint64_t> pl_heldBlocks{0};
  std::mutex pl_tlock;  // the trash can; the commit frees replaced entries under it
  // Under pl_tlock: the trash block being filled (the chain's last, 0 none)
  // and the trash thread's wake-up request. pl_writeDoneCounter counts the
  // committed batches of block-map updates; pl_trashFsyncCounter is the
  // count the last completed pool fsync covers (trash added up to it may be
  // freed).
  uint64_t pl_trashBlock = 0;
  bool pl_trashcanPending = false;
  // Under pl_tlock: per {volume id, offset}, the trash block and record
  // index of the offset's newest record while it may still restore it (the
  // chain holds it and nothing voided it, tw_trash.h).
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint32_t>> pl_trashIndex;
  std::atomic<uint64_t> pl_writeDoneCounter{0}, pl_trashFsyncCounter{0};
  // The pool's part in the journal's segments: per segment the pages first
  // made journal-dirty while it was current (p_jnext, under pl_jplock of the
  // segment), the link on the segment's pool list (under the journal's
  // j_slock of the segment) and pl_jsegments' bit for it, and the pages of
  // the segment written home but not yet released from its dependency count.
  // pl_jlock serialises writing the pool's dirty list home; pl_jseq is the
  // journal block the pages on that list wait for (under pl_dlock).
  page* pl_journalSegPages[TW_JOURNAL_SEGMENTS] = {};
  std::mutex pl_jplock[TW_JOURNAL_SEGMENTS];
  pool* pl_jnext[TW_JOURNAL_SEGMENTS] = {};
  std::atomic<uint64_t> pl_jsegments{0};
  std::atomic<uint64_t> pl_jsegDepCount[TW_JOURNAL_SEGMENTS] = {};
  std::mutex pl_jlock;
  uint64_t pl_jseq = 0;
  uint64_t pl_flusherId = 0;  // the flusher's pass that last visited the pool
  // Replay: {volume header block, vh_blocks} from the commit records.
  extent* pl_usage = nullptr;
  // Replay, for the start-up check of data (tw_trash.cpp), which empties
  // them: the block-map leaves the replayed commits changed, and per data
  // block they allocated and mapped, what its record held before when the
  // commit's pages tell: no block or a hole with versions, or a block an
  // earlier replayed commit mapped. A block written since the last pool
  // fsync is among them, and its data may be lost while its mapping is not.
  struct prior {
    uint64_t seq;    // the replayed commit that mapped the block, in log order
    uint64_t block;  // the block it replaced, TW_INVALID_BLOCK for none or a hole
    uint32_t crc;    // of `block`
    uint64_t version, cversion;  // of the hole or of `block`
  };
  std::map<uint64_t, prior> pl_replayedNew;
  uint64_t pl_replayedCommits = 0;
  std::vector<uint64_t> pl_replayedLeaves;
  // The pool's reader, writer, updater and trash-can threads, each woken
  // through its condition under its mutex (the trash can's is pl_tlock).
  // pl_threadsExit ends the first three, pl_trashcanThreadExit the last.
  std::thread pl_readerThread, pl_writerThread, pl_updaterThread, pl_trashThread;
  std::mutex pl_rlock, pl_wlock, pl_ulock;
  std::condition_variable pl_readerCond, pl_writerCond, pl_updaterCond, pl_trashCond;
  std::atomic<bool> pl_threadsExit{false}, pl_trashcanThreadExit{false};
  uint64_t pl_metaAllocationStartBlock = 0, pl_metaAllocationEndBlock = 0;
  uint64_t pl_allocationStartBlock = 0, pl_allocationEndBlock = 0;
  uint64_t pl_blocksReserved = 0, pl_blocksFsyncThreshold = 0;
  std::atomic<bool> pl_dirty{false};               // the super block changed in memory
  std::atomic<bool> pl_metaFsyncRequired{false};  // metadata written since the last flush
  std::mutex pl_dlock, pl_flock;
  std::condition_variable pl_fsyncDoneCond;
  page* pl_dirtyPages = nullptr;  // flusher and replay only
  page* pl_dirtyPagesLast = nullptr;
  uint64_t pl_dpCount = 0;
  std::atomic<uint64_t> pl_fsyncData{0};
  std::mutex pl_aiolock;
  std::atomic<uint64_t> pl_dataWritten{0}, pl_metaWritten{0}, pl_dataReads{0}, pl_metaReads{0};
  aio_context_t pl_rctx = 0, pl_ctx = 0, pl_mctx = 0;
  uint32_t pl_aioRCount = 0;  // reader thread only
  uint32_t pl_aioCount = 0;   // writer thread only
  uint32_t pl_aioMCount = 0;  // under pl_aiolock
  // Metadata read-ahead of every volume of the pool: the context (made on
  // first use), its reads in flight, and whether making it failed once
  // (logged once); all under pl_paiolock.
  std::mutex pl_paiolock;
  aio_context_t pl_pctx = 0;
  uint32_t pl_paioCount = 0;
  bool pl_pctxFailed = false;
  bool pl_sortWrites = false, pl_directIO = false, pl_mdirectIO = false;
  bool pl_fsyncInProgress = false;  // under pl_flock
  // The fsync thread (tw_fsync.h): woken through pl_fsyncCond under
  // pl_flock; pl_fsyncRequired (under pl_flock) asks for a pass;
  // pl_fsyncTimeout is the seconds of its current wait (60 in its long
  // sleep, else 0). A pass raises pl_trashFsyncCounter (above).
  std::thread pl_fsyncThread;
  std::condition_variable pl_fsyncCond;
  bool pl_fsyncRequired = false;
  std::atomic<uint32_t> pl_fsyncTimeout{0};
  std::atomic<bool> pl_fsyncThreadExit{false};
  // The reader's wake-up, under pl_rlock: work was queued for it; the
  // seconds of its current sleep (60 in its long sleep, else 0).
  bool pl_readPending = false;
  std::atomic<uint32_t> pl_readerTimeout{0};
  // Held by the reader for a pass over its volumes (as pl_wpass below).
  std::mutex pl_rpass;
  // The writer (tw_write.cpp): work queued (under pl_wlock), the seconds
  // added to its next sleep (0, or 60 while idle); pl_wpass is held for a
  // whole pass over the volumes, so that a volume leaving the list waits
  // for a pass that still holds it.
  bool pl_writePending = false;
  std::atomic<uint32_t> pl_writerTimeout{0};
  std::mutex pl_wpass;
  std::atomic<uint64_t> pl_writerPasses{0};  // passes ended (tests wait on it)
  // The updater (tw_update.cpp): the same for its list (under pl_ulock).
  bool pl_updatesPending = false;
  std::mutex pl_upass;
  std::atomic<uint64_t> pl_updaterPasses{0};  // passes ended (tests wait on it)
};

// A group of consecutive journal blocks queued for the writer: jio_cnt
// blocks from device block jio_block, one 4096-byte buffer each.
struct jiov {
  uint64_t jio_block;
  jiov* jio_next;
  uint32_t jio_cnt;
  iovec jio_iov[];
};

// The journal: one circular log on its own device shared by every pool
// (tw_journal.cpp). j_lock guards the open block and group, the sequence
// counters j_bseq/j_rseq, j_cblock, j_boffset and the segment advance;
// j_wlock the writer's queue, j_wseq/j_pseq and the flags j_notify and
// j_waiting; j_flock the flusher's sleep and the space waits. Counters read
// outside their lock are atomic.
struct journal {
  std::atomic<uint64_t> j_pdcount{0};
  gvol* j_gvol = nullptr;
  vol* j_vol = nullptr;
  struct journalSuper* j_super = nullptr;
  std::atomic<uint64_t> j_bseq{0};
  uint64_t j_rseq = 0;
  std::atomic<uint64_t> j_wseq{0};
  std::atomic<uint64_t> j_pseq{0};
  uint64_t j_cblock = 0;
  uint64_t j_lblock = 0;
  uint64_t j_segBlocks = 0;
  std::atomic<uint64_t> j_segDepCount[TW_JOURNAL_SEGMENTS] = {};
  pool* j_segPools[TW_JOURNAL_SEGMENTS] = {};
  std::mutex j_slock[TW_JOURNAL_SEGMENTS];
  std::mutex j_lock;
  jiov* j_ioFirst = nullptr;
  jiov* j_ioLast = nullptr;
  jiov* j_iov = nullptr;
  std::thread j_writer, j_flusher;
  std::condition_variable j_writerCond, j_flusherCond, j_writeCond, j_syncCond, j_spaceCond, j_stopCond;
  std::mutex j_wlock, j_flock;
  // Held by the flusher for a pass and by a pool's last flush at its close,
  // so that a pool never leaves the store while a pass works on it.
  std::mutex j_passLock;
  int j_fd = -1;
  uint16_t j_boffset = 0;
  std::atomic<uint8_t> j_cseg{0};  // head segment
  std::atomic<uint8_t> j_tseg{0};  // tail segment
  std::atomic<uint8_t> j_rseg{0};  // the tail last written into a block
  bool j_directIO = false;
  bool j_notify = false;
  bool j_waiting = false;
  std::atomic<bool> j_flushRequested{false};
  std::atomic<bool> j_started{false}, j_stopping{false}, j_stopped{false};
  // Flusher bookkeeping (flusher thread only): passes run, and the block
  // sequence seen at its previous wake-up.
  uint64_t j_flushPass = 0;
  std::atomic<uint64_t> j_passesDone{0};  // wake-ups of the flusher that ended
  uint64_t j_lastBseq = 0;
  uint64_t j_groupsWritten = 0;  // writer only: groups since the last flush or write-back hint
  bool j_spaceWaitLogged = false;  // under j_flock
};

// A spare mapped buffer of the buffer pool.
struct tw_dbuf {
  void* db_buf;
  tw_dbuf* db_next;
};

// The store's global context. Tunables, callbacks and flags are fixed by
// tw_init; gv_plock guards gv_pools and gv_started; gv_dlock the buffer
// pool; counters are atomic.
struct gvol {
  uint64_t gv_identity = 0;
  pool* gv_pools = nullptr;
  journal* gv_journal = nullptr;
  uint64_t gv_log_size = 0, gv_reader_thresh = 0, gv_writer_thresh = 0, gv_fsync_thresh = 0,
           gv_reader_interval = 0, gv_writer_interval = 0, gv_fsync_interval = 0,
           gv_write_committed = 0;
  uint32_t gv_pcache_size = 0, gv_pclock_count = 0, gv_write_cluster_size = 0,
           gv_page_free_interval = 0, gv_pool_page_max = 0, gv_flusher_interval = 0,
           gv_journal_iovcnt = 0, gv_dirty_page_max = 0, gv_max_write_size = 0,
           gv_write_commit_size = 0, gv_chunk_cache_size = 0, gv_flushCallPendingMax = 0,
           gv_flushCallPendingMin = 0, gv_updateCallPending = 0, gv_journalFlushMax = 0;
  std::atomic<uint64_t> gv_pcount{0}, gv_pdcount{0}, gv_pmissed{0}, gv_phit{0}, gv_reclaimed{0},
      gv_reused{0}, gv_pfreed{0};
  uint16_t gv_max_read_size = 0;
  uint8_t gv_journal_segments_flush = 0, gv_journal_full_segments = 0,
          gv_journal_updates_pending = 0;
  std::mutex gv_plock;
  std::condition_variable gv_replayCond;
  std::atomic<uint64_t> gv_fsyncData{0};
  uint64_t gv_writtenThreshold = 0;
  std::thread gv_pageFreeThread;
  std::condition_variable gv_pageCond;  // under gv_plock
  tw_readCallBack_fn gv_readCallBack = nullptr;
  tw_addWriteBuf_fn gv_addWriteBuf = nullptr;
  tw_queueWriteDone_fn gv_queueWriteDone = nullptr;
  tw_writeDoneCallBack_fn gv_writeDoneCallBack = nullptr;
  tw_updateCallBack_fn gv_updateCallBack = nullptr;
  tw_volume_valid_fn gv_volumeValid = nullptr;
  tw_crc_calculate_fn gv_crc_calculate = nullptr;
  tw_err_callback_fn gv_errCallback = nullptr;
  void* gv_cookie = nullptr;
  uint16_t gv_max_threads_in_pool = 0;
  std::atomic<uint64_t> gv_memory{0};
  tw_dbuf* gv_dataBufPool = nullptr;  // under gv_dlock
  uint64_t gv_dataBufCount = 0;       // under gv_dlock
  std::mutex gv_dlock;
  uint32_t gv_zeroBlockChecksum = 0;
  bool gv_pageCleanerRunning = false;  // under gv_plock
  bool gv_journalDirectIO = false, gv_metaDirectIO = false, gv_directIO = false,
       gv_disable_directIO = false, gv_sortWriteRequests = false, gv_asyncWrite = false,
       gv_asyncRead = false, gv_stopWritesForSync = false, gv_syncFileRange = false,
       gv_pageNoReclaim = false, gv_mergeVersionResetRequests = false;
  std::atomic<bool> gv_starting{false}, gv_started{false}, gv_stopping{false};
  // Without a journal (a store that only opens pools: tests and tools),
  // records are numbered under gv_jlock by gv_jbseq and transaction ids come
  // from gv_nextTranId. Every record, with or without a journal, is also
  // handed to gv_jrecorder when one is set.
  std::mutex gv_jlock;
  uint64_t gv_jbseq = 0;
  std::atomic<uint64_t> gv_nextTranId{0};
  void (*gv_jrecorder)(void* arg, const struct tw_jrecord& r) = nullptr;
  void* gv_jrecorderArg = nullptr;
};

// Extent map handed to the caller: a 20-byte head, then packed 12-byte
// extents (pe_size bytes in all).
#pragma pack(push, 1)
struct tw_emapExtent {
  uint64_t pe_block;
  uint32_t pe_count;
};
struct tw_emap {
  vol* pe_vol;
  uint64_t pe_offset;
  uint32_t pe_size;
  tw_emapExtent pe_emap[];
};
#pragma pack(pop)
static_assert(sizeof(tw_emapExtent) == 12 && sizeof(tw_emap) == 20);
