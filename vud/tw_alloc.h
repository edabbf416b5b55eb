// Space of a pool and the transactions that change metadata: sorted extent
// lists, the chunk cache (chunks loaded from the summary and bitmap blocks
// with their free extents), block allocation and freeing, the bitmap
// updates of a commit, and metadata transactions with the records they
// append. Private to vud/.
//
// Any thread allocates for a volume under its vl_alock; frees reach chunks
// only from committing threads. A transaction is used by one thread at a
// time. Broken invariants (a double allocation or free seen in a bitmap, an
// overlapping extent list, running out of metadata space) are fatal; running
// out of data space is TW_INVALID_BLOCK.
#pragma once

#include <stdint.h>

#include "vud/tw_internal.h"

// ---- Extent lists (tw_extent.cpp) ----

// Adds [start, start + count) to `list`, merging with the extents it touches
// (with `overlap`, with those it overlaps too); with `sort` the list stays
// sorted and an overlap is fatal. Returns the length of the extent that now
// holds the run. Elements are accounted on `v`.
uint64_t tw_addExtent(vol* v, extent** list, uint64_t start, uint64_t count, bool sort, bool overlap);
// tw_addExtent without the block-range check (for runs of bytes); with
// `holder`, sets it to the link of the extent that now holds the run, from
// which a later, larger run of a sorted list may start its walk.
uint64_t tw_addRun(vol* v, extent** list, uint64_t start, uint64_t count, bool sort, bool overlap,
                   extent*** holder = nullptr);
uint64_t tw_addSpaceExtent(vol* v, extent** list, uint64_t start, uint64_t count, bool sort);
extent* tw_newExtent(vol* v, uint64_t start, uint64_t count, extent* next, extent** link, bool sort);
extent* tw_setExtent(vol* v, uint64_t start, uint64_t count, extent* next, extent** link);
void tw_freeExtent(vol* v, extent* e, extent** link);
void tw_freeExtentList(vol* v, extent** list);

// ---- Chunk cache (tw_chunk_cache.cpp) ----

void tw_initChunks(pool* pl);
void tw_freeChunks(pool* pl);
chunk* tw_newChunk(pool* pl, uint64_t ch);
void tw_chunkAdd(pool* pl, chunk* c);
void tw_addFreeChunk(pool* pl, chunk* c);  // with cc_lock held
chunk* tw_chunkLookup(pool* pl, uint64_t ch);
chunk* tw_findFreeChunk(pool* pl, uint64_t count, bool meta);
void tw_addChunkBlocks(chunk* c, uint64_t count, uint64_t single);
void tw_decrChunkBlocks(chunk* c, uint64_t count, uint64_t ecount);
// Fills a new chunk's free extents: none when `full`, the whole chunk when
// `all` (never used), else from its bitmap block.
void tw_readChunkExtents(pool* pl, vol* v, chunk* c, uint64_t bitmap, bool all, bool full);
// Loads chunks of the kind asked for until one has a free extent of `count`
// blocks: 0 when one came in, 1 when no such chunk is left.
int tw_readChunks(pool* pl, uint64_t count, bool meta);
// Writes the chunk's state (3 full, else 2) in a transaction of its own.
void tw_updateChunkState(pool* pl, chunk* c, bool full);
// Makes sure chunk `ch` is loaded (before blocks are freed into it).
void tw_getChunk(pool* pl, uint64_t ch);
void tw_releaseChunk(vol* v, chunk** slot);
void tw_releaseChunks(vol* v);
bool tw_reclaimChunk(pool* pl, vol* v, uint64_t count, bool meta);
// Turns every loaded chunk's state into available (at a stop and after
// replay); `replay` puts the changed summary pages on the dirty list
// instead of journaling them.
void tw_markChunksAvailable(pool* pl, bool replay);
// After a replay: every chunk the last run left loaded or full takes the
// state its bitmap block holds (full when no block is free, else
// available), without a transaction. A run marks a chunk full as soon as
// its last block is handed out (a reserved run, an allocation whose commit
// is still to come) and loaded again only after a free reached the bitmap;
// a crash between the two would leave a full chunk whose free blocks no
// allocation ever looks at.
void tw_settleChunkStates(pool* pl);

// ---- Allocation (tw_alloc.cpp) ----

// What the allocator asks of the snapshot maps, the trash can and the fsync
// thread. The snapshot-aware free decides which blocks of a run are really
// free and hands those to tw_extentFree; without it every run is.
struct tw_spaceHooks {
  void (*snapBlockFree)(tranp* t, pool* pl, vol* v, vol* owner, uint64_t block, uint64_t count, btentry* be,
                        bool shared) = nullptr;
  void (*updateSnapshotBtree)(tranp* t, vol* v, uint64_t block, uint64_t count) = nullptr;
  void (*trashcanAdd)(tranp* t, vol* v, uint64_t block, btentry* be) = nullptr;
  void (*trashcanVoid)(tranp* t, uint64_t off, uint64_t count) = nullptr;
  void (*fsyncWakeup)(pool* pl, bool force) = nullptr;
};
extern tw_spaceHooks tw_hooks;

bool tw_hasSpace(pool* pl, uint64_t blocks);
uint64_t tw_blockAlloc(vol* v, uint64_t count, bool meta);
uint64_t tw_blockAllocMeta(tranp* t, vol* v);
void tw_blockFree(tranp* t, vol* v, uint64_t block, uint64_t count, btentry* be, bool shared);
void tw_extentFree(tranp* t, vol* v, uint64_t start, uint64_t count, btentry* be);
void tw_releaseFreedBlocks(vol* v, extent* list, bool inval);
// The runs a commit freed, its commit record in journal block `seq`: back
// to their chunks at once when the journal device holds that block (or the
// store runs without a journal), else held on the pool's list until it
// does. Until then the blocks stay out of every chunk: a crash before the
// commit is on the device brings back the metadata that still points at
// them, and they must not hold anything else by then. With `inval` the
// cached pages of freed metadata blocks are dropped now. Takes the list.
void tw_releaseCommittedBlocks(vol* v, extent* list, bool inval, uint64_t seq);
// Gives back the held runs whose commits the journal device holds; with
// `wait` first waits for the journal to flush every commit held now (an
// allocation short of space), with `all` gives back every held run (a
// pool's close, nothing allocating any more). Returns whether any came
// back. Called with no chunk lock held; a call made by the chunk-state
// commit of a release does nothing.
bool tw_releaseHeldBlocks(pool* pl, bool wait, bool all);
// The journal block of the newest held commit (0 when none is held).
uint64_t tw_heldBlocksSeq(pool* pl);
void tw_extentsUpdateBitmap(tranp* t, pool* pl, vol* v, extent* aextents, extent* fextents);
void tw_validateBitmap(pool* pl, uint64_t block, uint64_t count);
void tw_displayAllocStats(pool* pl);

// ---- Transactions (tw_tran.cpp) ----

tranp* tw_tranInit(vol* v);
void tw_pageAddChange(vol* v, page* p, uint32_t off, uint32_t len);
void tw_tranAddVolUsage(tranp* t, vol* v, uint64_t blocks, bool incr);
void tw_tranAddBlocksAllocated(tranp* t, vol* v, uint64_t block, uint64_t count);
uint64_t tw_tranCommit(tranp* t, bool last);
void tw_tranDone(tranp* t);
// Writes {header block, vh_blocks} of each volume with a non-zero change
// into `out` (room for 255) and empties t_usage; returns how many.
uint8_t tw_tranUpdateUsage(tranp* t, struct tw_usageRecord* out);
// The page of `block` filled with zeros in the transaction.
page* tw_zeroBlock(tranp* t, vol* v, uint64_t block);
void tw_superUpdate(tranp* t, pool* pl, uint32_t off, const void* data, uint32_t len);

// ---- The journal (tw_journal.cpp) and its replay (tw_replay.cpp) ----

#include "vud/tw_journal.h"
