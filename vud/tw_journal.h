// The metadata journal: its on-disk format (super block, block header,
// record header and payloads), appending records, the writer and flusher
// threads, segments and the waits for space and durability, and replay.
// Private to vud/.
//
// Every pool of a store shares one journal on a device of its own: block 0
// is the journal super block, blocks 256 to N - 1 the log, cut into 64
// segments of N / 64 blocks (segment 0 starts at block 256). A run of the
// log begins at block 256 with a new cookie at every start; blocks of other
// runs are not part of it. All integers are little-endian.
//
// A store without a journal (tw_journal never called: tests of pools and
// allocation, tools) numbers its records itself and keeps journal-dirty
// pages in segment 0 of their pool until tw_journalFlush writes them home.
#pragma once

#include <stdint.h>

#include "vud/tw_internal.h"

inline constexpr uint32_t TW_JOURNAL_BLOCK_MAGIC = 0xbc5452af;
inline constexpr uint64_t TW_JOURNAL_FIRST_BLOCK = 256;
inline constexpr uint64_t TW_JOURNAL_MIN_SIZE = 0x40000000;  // 1 GiB
inline constexpr uint32_t TW_JOURNAL_HEADER = 23;             // block header bytes
inline constexpr uint32_t TW_JOURNAL_RECORD = 21;             // record header bytes
inline constexpr uint32_t TW_JOURNAL_ROOM = TW_BLOCK_SIZE - TW_JOURNAL_HEADER;  // 4073

#pragma pack(push, 1)
struct journalSuper {
  uint32_t js_magic;
  uint32_t js_crc;
  uint64_t js_journalBlock;
  uint64_t js_journalSize;
  uint64_t js_nextTranId;
  uint64_t js_replayCount;
  uint32_t js_cookie;
  uint32_t js_version;
  uint8_t js_dirty;
  uint8_t js_pad[4047];
};
struct journalBlock {
  uint32_t jb_magic;
  uint32_t jb_crc;
  uint64_t jb_seq;
  uint32_t jb_cookie;
  uint16_t jb_unused;
  uint8_t jb_tseg;
};
struct journalRecord {
  uint64_t jr_seq;
  uint64_t jr_tid;
  uint32_t jr_pid;
  uint8_t jr_type;
};
struct extentRecord {
  uint64_t er_start;
  uint64_t er_count;
};
struct blockRecord {
  uint64_t br_block;
  uint16_t br_off;
  uint16_t br_len;
};
struct leafRecord {
  uint64_t jl_block;
  uint64_t jl_vblock;
  uint8_t jl_type;
};
struct copyRecord {
  uint64_t bc_block;
  uint64_t bc_nblock;
};
struct deleteRecord {
  uint64_t vd_block;
};
struct commitRecord {
  uint64_t cr_blocks;
  uint8_t cr_count;
};
#pragma pack(pop)
static_assert(sizeof(journalSuper) == TW_BLOCK_SIZE && offsetof(journalSuper, js_dirty) == 48);
static_assert(sizeof(journalBlock) == TW_JOURNAL_HEADER && sizeof(journalRecord) == TW_JOURNAL_RECORD);
static_assert(sizeof(blockRecord) == 12 && sizeof(leafRecord) == 17 && sizeof(commitRecord) == 9);

struct tw_usageRecord {
  uint64_t ur_header;
  uint64_t ur_blocks;
};
static_assert(sizeof(tw_usageRecord) == 16);

// The size of a record of `type` (header included); `len` is the data bytes
// of a TW_BLOCK_DATA record and the usage records of a TW_COMMIT.
uint32_t tw_journalRecordSize(journalRecordType type, uint64_t len);

// One appended record as a recorder sees it: for block records `block`,
// `off`, `len` and (TW_BLOCK_DATA) the bytes; for extent records the run in
// `off` (start) and `len` (count); for TW_COMMIT the pool's sb_blocks and
// the usage records; `seq` is the journal block holding the record's end.
struct tw_jrecord {
  uint64_t seq;
  uint64_t tid;
  uint32_t pid;
  journalRecordType type;
  uint64_t block;
  uint64_t off, len;
  const uint8_t* data;
  uint64_t cr_blocks;
  uint8_t cr_count;
  const tw_usageRecord* usage;
};

// ---- Journal (tw_journal.cpp) ----

// tw_journal (the entry point): tw.h.
// The journal on an open descriptor of `size` bytes: -1 (with a line) when
// the device is below 1 GiB, or block 0 is neither a journal super block nor
// all zeros, or records another size.
int tw_journalStart(gvol* gv, int fd, uint64_t size);
// Writes every record, waits for the flusher to write every page home,
// marks the super block clean and frees the journal (after every pool is
// closed).
void tw_journalStop(gvol* gv);
// Starts the writer and the flusher (replay does, once records are allowed).
void tw_journalStartThreads(journal* j);

uint64_t tw_journalNextTranId(gvol* gv);
uint64_t tw_journalAddRecord(tranp* t, page* p, const void* data, journalRecordType type, uint64_t off,
                             uint64_t len);
uint64_t tw_journalPageChanges(tranp* t, page* p, uint32_t off, uint32_t len, bool add);
// Registers a page as journal-dirty in the current segment (the journal's
// j_lock held, or no journal).
void tw_journalAddDirtyPage(journal* j, pool* pl, page* p);
// Adds each usage record's change to its volume's vh_blocks and writes it
// into the header page; returns the volumes changed.
uint32_t tw_journalUpdateVolumeHeader(tranp* t, pool* pl);
// True while fewer than journal_full_segments segments are in use; with
// `wait` blocks until that holds.
bool tw_journalCheckSpace(journal* j, vol* v, bool wait);
// Segments from tail to head, both counted.
uint32_t tw_journalSegmentsUsed(const journal* j);
void tw_journalWriteWait(journal* j, uint64_t seq);
void tw_journalWait(journal* j, uint64_t seq);
void tw_journalSync(gvol* gv, uint64_t seq);
// Queues the open block when it holds `seq` and signals the writer, without
// waiting and without asking for a flush: what is committed up to `seq`
// reaches the device soon (a kill of the process keeps it).
void tw_journalWriteSoon(journal* j, uint64_t seq);
void tw_journalRequestFlush(journal* j, bool wait);
int tw_flushJournal(void* store);
void tw_journalFlushDirtyPages(journal* j, pool* pl, bool fsync);
// Writes home every journal-dirty page of the pool (the journal may be
// null); used when a pool closes or its metadata moves.
void tw_journalFlush(journal* j, pool* pl);
// Writes the pool super block from a copy once the journal holds the
// commits whose block count the copy carries (no flush).
void tw_superWriteLogged(gvol* gv, pool* pl);
// Writes the journal super block (no flush).
void tw_journalWriteSuper(journal* j);
// Commits, then waits until the journal holds the commit (written, or with
// `stable` written and flushed).
uint64_t tw_tranCommitStable(tranp* t, bool last, bool stable);

// ---- Replay and start-up (tw_replay.cpp) ----

// tw_replayJournal (the entry point): tw.h.
// 1 when nothing was replayed (clean or empty), 0 after a replay, -1 when the
// log cannot be replayed (a line says why; nothing was changed).
int tw_journalClean(gvol* gv, journal* j);
void tw_replayTranDone(tranp* t, pool* pl, tranp** list, bool commit);
void tw_replayWait(gvol* gv);
void tw_replayDone(gvol* gv);

// Empty nodes as replay and the B-trees make them: a leaf of `type` (0 the
// block map, 1 the snapshot map), an inner node, a trash block.
inline constexpr uint32_t TW_BTREE_VOLUME_MAGIC = 0x4ac8dfa6;
inline constexpr uint32_t TW_BTREE_SNAPSHOT_MAGIC = 0x5bd7ca43;
inline constexpr uint32_t TW_TRASHCAN_MAGIC = 0x352afb75;
inline constexpr uint32_t TW_VOLUME_MAGIC = 0xdeaf3149;
inline constexpr uint8_t TW_BTREE_MAX = 2;
void tw_btreeLeafInit(tranp* t, vol* v, page* p, uint8_t type);
void tw_btreeInit(tranp* t, vol* v, page* p);
void tw_trashcanInit(page* p);

// The start-up steps that later parts of the store fill in; each does
// nothing while null.
struct tw_startHooks {
  // False when the pool's volumes cannot be loaded (a line says why):
  // the store does not start.
  bool (*readVolumes)(pool* pl) = nullptr;
  void (*validateVolumes)(pool* pl) = nullptr;
  // False when the pool's trash can is not sound (a line says why): the
  // store does not start.
  bool (*trashcanCheckData)(pool* pl) = nullptr;
  void (*startFsyncThread)(pool* pl) = nullptr;
  void (*wakeupDeleteThreads)(gvol* gv) = nullptr;
  void (*waitDeletePass)(pool* pl) = nullptr;
};
extern tw_startHooks tw_start;
