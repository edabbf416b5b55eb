// The native volume store's boundary: the configuration record handed to
// tw_init, the eight callbacks through which the store reports back, and the
// entry points the datastore adapter calls.
//
// The store is a module of plain tw_* functions with threads of its own; it
// uses only tq_runtime. Entry points may be called from any of the caller's
// threads; callbacks run on the store's threads and must not block for long.
// The store is fail-stop: an I/O error calls err_callback and ends the
// process, broken invariants are fatal; only a missing volume or pool, a full
// pool and tw_pool's device failures are returned (positive error numbers,
// all ones for a failed create or open).
//
// Calling order: tw_init; tw_journal; tw_pool per pool; tw_replayJournal;
// tw_vcreate per volume, then I/O; tw_processUpdates per volume until drained;
// tw_stop.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "runtime/block_medium.h"  // BlockDeviceMediumType

// A block of the store; offsets and lengths inside the store count blocks.
inline constexpr uint32_t TW_BLOCK_SIZE = 4096;
// "No block".
inline constexpr uint64_t TW_INVALID_BLOCK = ~uint64_t(0);
// Bit 63 marks a metadata block number (position = number without the bit).
inline constexpr uint64_t TW_META_BLOCK = uint64_t(1) << 63;
// Block 0: the pool super block, addressed without bit 63.
inline constexpr uint64_t TW_SUPER_BLOCK = 0;
// The volume handle meaning "no volume".
inline constexpr uint64_t TW_INVALID_VID = ~uint64_t(0);
// The pool id given to err_callback for the journal device.
inline constexpr uint32_t TW_JOURNAL_POOL_ID = 0xffffffffu;

// A block's version pair (clone version first: pairs order lexicographically).
struct tw_version {
  uint64_t tw_cversion;
  uint64_t tw_version;
};
// One entry of the version scan.
struct tw_offVersions {
  uint64_t tw_offset;
  struct tw_version tw_vers;
};

struct iovec;
struct tw_emap;   // an extent map handed to the caller with a placed write
struct gvol;      // the store's global context (the store handle)
struct pextent;   // a run of logical blocks, {pe_off, pe_len}

using tw_readCallBack_fn = void (*)(void* read_cookie);
using tw_addWriteBuf_fn = void (*)(void* vol_cookie, void* write_cookie, uint64_t seq, tw_emap* emap);
using tw_queueWriteDone_fn = void (*)(void* vol_cookie, void* first_cookie, void* last_cookie);
using tw_writeDoneCallBack_fn = void (*)(void* vol_cookie, uint64_t seq, void* cookie, bool fsync);
using tw_updateCallBack_fn = void (*)(void* vol_cookie, uint64_t seq, void* cookie);
using tw_volume_valid_fn = bool (*)(void* store_cookie, uint32_t pid, uint64_t volume_id);
using tw_crc_calculate_fn = uint32_t (*)(const void* buf, size_t size);
using tw_err_callback_fn = void (*)(uint32_t pid);

// Filled by the caller and read once by tw_init; a zero field takes its
// default (see tw_init).
struct vud_config {
  tw_readCallBack_fn readCallBack;
  tw_addWriteBuf_fn addWriteBuf;
  tw_queueWriteDone_fn queueWriteDone;
  tw_writeDoneCallBack_fn writeDoneCallBack;
  tw_updateCallBack_fn updateCallBack;
  tw_volume_valid_fn volume_valid;
  tw_crc_calculate_fn crc_calculate;
  tw_err_callback_fn err_callback;
  uint64_t identity;          // first number of every log line of the store
  uint64_t log_size;          // journal bytes; 4 GiB, at least 1 GiB
  uint64_t reader_thresh;     // bytes queued that wake the reader
  uint64_t writer_thresh;     // bytes queued that wake the writer
  uint64_t fsync_thresh;      // bytes written, not flushed, that start an fsync pass
  uint64_t reader_interval;   // ns
  uint64_t writer_interval;   // ns
  uint32_t pcache_size;       // page cache buckets
  uint32_t pclock_count;      // page cache mutexes
  uint32_t write_cluster_size;  // pages per metadata cluster write
  uint32_t page_free_interval;  // page cleaner period, s
  uint32_t pool_page_max;       // cached metadata pages per pool
  uint32_t flusher_interval;    // journal flusher sleep, s
  uint8_t journal_segments_flush;
  uint8_t journal_segments_fsync;  // carried, not read
  uint8_t journal_full_segments;
  uint32_t journal_iovcnt;
  uint32_t dirty_page_max;
  uint32_t max_read_size;   // bytes
  uint32_t max_write_size;  // bytes
  uint32_t write_commit_size;
  uint32_t chunk_cache_size;
  uint32_t zero_block_checksum;
  bool sort_writes;
  bool disable_direct_io;
  bool direct_io;
  bool meta_direct_io;
  bool journal_direct_io;
  bool async_write;
  bool async_read;
  bool pageNoReclaim;
  bool stopWritesForSync;
  bool syncFileRange;
  bool stats_enabled;
};

// Creates the store's context from `conf` (defaults for zero fields, clamps
// for unworkable ones, each clamp logged) and returns it as the store handle.
// Never fails (a failed allocation ends the process).
void* tw_init(void* cookie, const vud_config* conf);

// Stops the store: the page cleaner first, then the buffer pool; every
// accounted byte must have been returned (fatal otherwise). The handle is
// gone afterwards.
void tw_stop(void* store);

// Opens the journal device and starts the journal of the store: 0, or -1
// when the device cannot be used (a line says why; nothing is written):
// missing, neither a block device nor a regular file, not openable
// read-write, held by another store, below 1 GiB, or block 0 neither a
// journal super block of this size nor all zeros.
int tw_journal(void* store, const char* device, BlockDeviceMediumType medium);

// Replays the journal after every pool is open, then starts the journal's
// and the pools' background threads and loads and validates the volumes
// (asking volume_valid of each). 0, or -1 when the journal cannot be
// replayed (a line says why; nothing was changed).
int tw_replayJournal(void* store);

// Opens the pool `pid` on `device` (and `mdevice` for its metadata when not
// null), `size` bytes of data used (rounded down to 128 MiB): a missing path
// is created as a regular file, a shorter regular file lengthened (the pool
// is then grown after replay), a longer device used up to `size`. A device
// whose block 0 is all zeros is formatted. Returns 0, or -1 when a path
// cannot be examined, created or lengthened, or block 0 is neither a pool
// super block nor empty (a line names the device; nothing is written). A
// super block of another pool, of another size or with a wrong checksum ends
// the process.
int tw_pool(void* store, uint32_t pid, const char* device, uint64_t size, const char* mdevice,
            BlockDeviceMediumType type, BlockDeviceMediumType mtype, uint32_t datapool_measured_iops);

// The bytes in use in pool `pid` into *out; -19 (-ENODEV) when it is not open.
int tw_poolUsage(void* store, uint32_t pid, uint64_t* out);

// The largest write (tw_pwritev) and read (tw_pread) the store takes, in
// bytes: the configured sizes as tw_init clamped them.
uint32_t tw_maxWriteSize(const void* store);
uint32_t tw_maxReadSize(const void* store);

// Grows the open single-device pool `pid` to `size` bytes at once (the
// device must already hold them). A size not larger than the pool's ends
// the process; -19 when the pool is not open.
int tw_presize(void* store, uint32_t pid, uint64_t size);

// ---- Volumes ----
// A volume handle (vid) is the address of the store's volume record;
// TW_INVALID_VID is none. Every operation on a handle requires the volume
// to be active (a deleted or moved-away volume is no longer served).

// Opens volume `id` of pool `pid`, creating it with `create` when the pool
// does not hold it: without `source` an empty volume of `size` bytes, with
// `source` (a vid, size 0) a snapshot or clone sharing the source's block
// map. An open volume takes `vcookie` when it has none; another size
// changes its size. A creation or a size change is in the journal, written
// and flushed, when the call returns (a crash after it keeps the volume).
// TW_INVALID_VID with errno ENOENT (not held, not `create`) or ENOSPC (the
// pool lacks room for 10000 blocks).
uint64_t tw_vcreate(void* store, uint32_t pid, uint64_t id, uint64_t source, uint64_t size, bool readonly,
                    bool create, void* vcookie);
// Forgets the volume's cookie.
int tw_vclose(uint64_t vid);
// Waits until every metadata change committed before the call (a volume
// created, a snapshot taken, a volume moved) is written to the journal
// device and flushed, so that it outlives a crash; 0. Other than
// tw_vcreate's, commits do not wait for this themselves.
int tw_syncJournal(void* store);
// MD5 of the volume's block map into `result` (16 bytes): of the stored
// CRCs of its mapped blocks, or with `data` of their data; blocks whose CRC
// is the zero-block checksum are left out.
void tw_vchecksum(uint64_t vid, bool data, uint8_t* result);
int tw_stable(uint64_t vid, bool stable);
// The bytes volume `id` of pool `pid` counts into *out: 0, or 2 (and 0
// bytes) when the pool holds no active volume with that id.
int tw_usage(void* store, uint32_t pid, uint64_t id, int blkType, uint64_t* out);
int tw_vresize(uint64_t vid, uint64_t size);
// The volume's size in bytes.
uint64_t tw_vsize(uint64_t vid);
int tw_vmodify(uint64_t vid, bool readonly);
int tw_vmodifyEmap(uint64_t vid, bool enableEmap);
// Gives the volume id `id`; a volume that held it is hidden, takes the
// moved volume's old id and waits for its removal.
int tw_vmove(uint64_t vid, uint64_t id);
int tw_vsetStartVersions(uint64_t vid, uint64_t cversion, uint64_t version);
// Hides the volume at once (no longer found or served); its blocks are
// freed later by the removal of hidden volumes.
int tw_vdelete(uint64_t vid);
// What pool `pid` holds under `id`, seen from the active volume `source`:
// 1 a volume of `source`'s family other than `source` itself (its
// read-only flag into *readonly), 0 none (or the pool is not open), -1 a
// volume that is not of the family, or `source` itself. tw_vcreate ends
// the process for an open of the -1 kind or with another read-only flag.
int tw_vfamilyMember(void* store, uint32_t pid, uint64_t id, uint64_t source, bool* readonly);
// Whether pool `pid` holds an active volume `id`: 1 (its read-only flag
// into *readonly), 0 none (or the pool is not open). tw_vcreate ends the
// process for an open of it with the other read-only flag.
int tw_vheld(void* store, uint32_t pid, uint64_t id, bool* readonly);
// The runs of `count` extents from byte `off` where volume `clone`'s block
// map differs from `prev_clone`'s (TW_INVALID_VID: from nothing), in
// blocks; *eof when the walk reached the end. -1 with *eof set when pool
// `pid` holds no such active volume.
int tw_diff(void* store, uint32_t pid, uint64_t clone, uint64_t prev_clone, uint64_t off, uint32_t count,
            pextent* extents, bool* eof);

// ---- Writes and the block-map pipeline ----
// Requires an active, writable volume; offsets and sizes are multiples of
// 4096 within the volume (caller errors end the process).

// Queues a write of `size` bytes (at most max_write_size) at byte `off`,
// with one CRC per block; the buffers are the caller's until the write is
// answered. Returns `size`; with `stable`, only once the write is answered.
// The writer announces it through addWriteBuf and queueWriteDone, the
// updater answers it (updateCallBack, and writeDoneCallBack(false) on an
// unstable volume), an fsync pass reports it durable
// (writeDoneCallBack(true)).
ssize_t tw_pwritev(uint64_t vid, uint64_t off, uint64_t size, const iovec* iov, int iovcnt, const tw_version* version,
                   const uint32_t* crc, void* cookie, bool stable);
// Queues the zeroing of `len` bytes at `offset` (`mode` is not used): the
// blocks leave the block map, or with a non-zero version stay as removal
// markers carrying it. Returns 0.
int tw_fallocate(uint64_t vid, int mode, uint64_t offset, uint64_t len, const tw_version* version, void* cookie);
// The pool's writer takes the volume's queued writes now, instead of
// letting a few small ones gather for up to its interval (for a caller
// that waits for their answer). Returns at once.
void tw_writeNow(uint64_t vid);
// Asks for the durability of the writes up to `wseq` (0: all queued) and
// returns 0 at once; the answer is writeDoneCallBack(..., true).
int tw_fsync(uint64_t vid, uint64_t wseq);
// Returns once every queued write is answered and every queued version
// reset applied.
void tw_processUpdates(uint64_t vid);
// Queues a version reset of `count` blocks at byte `offset`; the updater is
// woken only when `last` is set. Returns 0.
int tw_resetBlockVersion(uint64_t vid, uint64_t offset, uint64_t count, const tw_version* version, bool last);
// Up to `count` {offset, version pair} of blocks written after clone
// version `cversion`, from block `off` in offset order, into `offVersions`;
// *total the number found. At `off` 0 the queued writes are completed
// first. Returns 0.
int tw_getOffsetsWithVersion(uint64_t vid, uint64_t cversion, tw_offVersions* offVersions, uint32_t count,
                             uint32_t* total, uint64_t off);

// Prints the statistics of the journal's volume, of every pool and its
// volumes, and the store's totals.
void tw_dump_stats(void* store);

// The fallbacks tw_init puts in place of null callbacks.
void tw_dummy_addWriteBuf(void* vol_cookie, void* write_cookie, uint64_t seq, tw_emap* emap);
void tw_dummy_queueWriteDone(void* vol_cookie, void* first_cookie, void* last_cookie);
void tw_dummy_writeDoneCallBack(void* vol_cookie, uint64_t seq, void* cookie, bool fsync);
void tw_dummy_updateCallBack(void* vol_cookie, uint64_t seq, void* cookie);
uint32_t tw_dummy_crc_calculate(const void* buf, size_t size);

// ---- Reads ----

// Reads `count` bytes (whole blocks, 1 to max_read_size of them) from byte
// `offset` (a multiple of 4096) of the active volume `vid` into `buf`. A
// range starting at or past the volume's end reads nothing (0); one crossing
// it is cut there. Per block, when the arrays are given: `crcs` the stored
// CRC, `versions` the version pair (0, 0 for a block never written or older
// than the volume's start versions); blocks never written read as zeros
// with the zero-block checksum and no device read. With `emap` (from
// addWriteBuf, covering the range) the data blocks come from it instead of
// the block map, and neither CRCs nor versions are filled.
// With async_read the pool's reader thread serves the read: with `cookie`
// the call returns at once and readCallBack(cookie) follows; without, the
// call waits. Otherwise the read runs on the calling thread and `cookie` is
// ignored. Returns the bytes read (or to be read), or -1 when the caller
// gave neither `crcs` nor `emap` (nor `cookie`), so that the store compared
// each block with its stored CRC, and one did not match (a line names it;
// `buf` holds the data as read).
ssize_t tw_pread(uint64_t vid, void* buf, int count, uint64_t offset, tw_version* versions, uint32_t* crcs,
                 void* cookie, tw_emap* emap);

// Frees an extent map the caller took with addWriteBuf.
void tw_releaseEmap(tw_emap* emap);
