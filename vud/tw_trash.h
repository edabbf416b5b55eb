// The trash can of a pool (tw_trash.cpp): the trash-block layout, adding a
// replaced block-map entry at commit, the per-pool thread that frees trash
// once a pool fsync covers it, and the start-up check that restores a
// block whose new content never reached the disk. Private to vud/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vud/tw_btree.h"

inline constexpr uint32_t TW_TRASH_RECORDS = 92;

#pragma pack(push, 1)
// One replaced entry: the id of the volume whose commit replaced it and
// the entry as it was.
struct trashRecord {
  uint64_t tv_vid;
  btentry tv_btentry;
};
// A trash block (magic TW_TRASHCAN_MAGIC), one metadata block.
struct trashBlock {
  uint32_t tr_magic;
  uint32_t tr_crc;
  uint64_t tr_next;   // next trash block, 0 = last
  uint64_t tr_fsync;  // the pool's write-done count when its newest record came
  uint8_t tr_used;    // records in use
  uint8_t tr_pad[23];
  trashRecord tr_records[TW_TRASH_RECORDS];
};
#pragma pack(pop)
static_assert(sizeof(trashRecord) == 44);
static_assert(offsetof(trashBlock, tr_fsync) == 16 && offsetof(trashBlock, tr_used) == 24);
static_assert(offsetof(trashBlock, tr_records) == 48 && sizeof(trashBlock) == TW_BLOCK_SIZE);

// Appends the replaced entry `be` (of `block`) to the pool's trash can
// inside the committing transaction `t`; the caller holds pl_tlock.
void tw_trashcanAdd(tranp* t, vol* v, uint64_t block, btentry* be);
// Voids the newest trash records of offsets [off, off + count) of t's
// volume inside the committing transaction `t` (their entries changed
// without a record of their own), so that a start after a crash restores
// none of them; the caller holds pl_tlock.
void tw_trashcanVoid(tranp* t, uint64_t off, uint64_t count);
// The same for every offset of volume id `vid` of pool `pl` (the id leaves
// its volume: a volume made with it later must not get the old one's
// data); takes pl_tlock.
void tw_trashcanVoidVolume(tranp* t, pool* pl, uint64_t vid);
// Under pl_tlock: sets pl_trashcanPending and wakes the thread.
void tw_wakeupTrashcanThread(pool* pl);
// The pool fsync's part: a completed pass covers the write-done count
// `covered` (read before it synced); trash added up to it may be freed.
// Raises pl_trashFsyncCounter and wakes the thread.
void tw_trashcanFsyncDone(pool* pl, uint64_t covered);
// The per-pool thread: waits for replay, then empties covered trash blocks
// (never the last one until it is told to end, when it empties the chain).
void tw_trashcanThread(pool* pl);
// Start-up, after replay and the loading of volumes: walks the chain,
// restores replaced blocks whose new content fails its CRC while the old
// passes, makes any restore durable, and sets the pool's counters. False
// (with a line) when the chain is not sound: the store does not start.
bool tw_trashcanCheckData(pool* pl);
// Installs the trash can's hooks (the commit's trash, the thread body, the
// start-up check).
void tw_trashInstallHooks();
