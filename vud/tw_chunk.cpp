// Pool geometry: each device holds, from block 256, whole chunks of 32768
// allocatable blocks, then the chunk-state summary blocks, then one bitmap
// block per chunk (on the metadata device when the pool has one). Data
// block numbers are plain, metadata block numbers carry bit 63; with one
// device both kinds share the same chunk space.
#include <string.h>

#include "vud/tw_internal.h"

namespace {

bool two_devices(const pool* pl) { return pl->pl_super->sb_mblocks != 0; }

// 256 + the whole chunks that fit in `blocks` once the summary and bitmap
// blocks and the 256 leading blocks are set aside.
uint64_t whole_chunk_end(uint64_t blocks, const super* sb) {
  const uint64_t reserved = sb->sb_bblocks + sb->sb_cblocks + TW_FIRST_BLOCK;
  TQ_ASSERT(blocks >= reserved && "device too small for its summary and bitmap blocks");
  return TW_FIRST_BLOCK + (blocks - reserved) / TW_CHUNK_SIZE * TW_CHUNK_SIZE;
}

uint64_t start_of(const pool* pl, uint64_t block) {
  return tw_isMetaBlock(block) ? pl->pl_metaAllocationStartBlock : pl->pl_allocationStartBlock;
}

}  // namespace

void tw_setAllocationEndBlocks(pool* pl, const super* sb) {
  pl->pl_allocationStartBlock = TW_FIRST_BLOCK;
  pl->pl_metaAllocationStartBlock = TW_FIRST_BLOCK | TW_META_BLOCK;
  if (sb->sb_mblocks != 0) {
    TQ_ASSERT(sb->sb_tblocks % TW_CHUNK_SIZE == 0);
    pl->pl_allocationEndBlock = sb->sb_tblocks;
    pl->pl_metaAllocationEndBlock = whole_chunk_end(sb->sb_mblocks, sb) | TW_META_BLOCK;
  } else {
    pl->pl_allocationEndBlock = whole_chunk_end(sb->sb_tblocks, sb);
    pl->pl_metaAllocationEndBlock = pl->pl_allocationEndBlock | TW_META_BLOCK;
  }
  pl->pl_metaChunkStart = (pl->pl_allocationEndBlock - TW_FIRST_BLOCK) / TW_CHUNK_SIZE;
}

uint64_t tw_getAllocationEndBlock(const pool* pl, bool meta) {
  return meta ? pl->pl_metaAllocationEndBlock : pl->pl_allocationEndBlock;
}

bool tw_isAllocatedBlock(const pool* pl, uint64_t block) {
  const bool meta = tw_isMetaBlock(block);
  return block >= start_of(pl, block) && block < tw_getAllocationEndBlock(pl, meta);
}

bool tw_validExtent(const pool* pl, uint64_t block, uint64_t count) {
  return block + count <= tw_getAllocationEndBlock(pl, tw_isMetaBlock(block));
}

uint64_t tw_convertBlockForBitmap(const pool* pl, uint64_t block) {
  TQ_ASSERT(block != TW_INVALID_BLOCK && block >= start_of(pl, block));
  return block - start_of(pl, block);
}

uint64_t tw_findChunkFromBlock(const pool* pl, uint64_t block) {
  uint64_t chunk = tw_convertBlockForBitmap(pl, block) / TW_CHUNK_SIZE;
  if (tw_isMetaBlock(block) && two_devices(pl)) {
    TQ_ASSERT(pl->pl_metaChunkStart != 0);
    chunk += pl->pl_metaChunkStart;
  }
  return chunk;
}

uint64_t tw_findChunkStartBlock(const pool* pl, uint64_t chunk) {
  if (chunk < pl->pl_metaChunkStart) return chunk * TW_CHUNK_SIZE + TW_FIRST_BLOCK;
  TQ_ASSERT(two_devices(pl));
  return ((chunk - pl->pl_metaChunkStart) * TW_CHUNK_SIZE + TW_FIRST_BLOCK) | TW_META_BLOCK;
}

uint64_t tw_findRemainingBlocksInChunk(const pool* pl, uint64_t chunk, uint64_t block) {
  return tw_findChunkStartBlock(pl, chunk) + TW_CHUNK_SIZE - block;
}

uint64_t tw_chunkBlock(const pool* pl, uint64_t chunk) {
  const uint64_t area = two_devices(pl) ? tw_getActualBlock(pl->pl_metaAllocationEndBlock) : pl->pl_allocationEndBlock;
  return (area + chunk / TW_SUMMARY_CHUNKS) | TW_META_BLOCK;
}

uint64_t tw_chunkBitmapBlock(const pool* pl, uint64_t chunk) {
  const uint64_t block = pl->pl_metaAllocationEndBlock + pl->pl_super->sb_cblocks + chunk;
  TQ_ASSERT(tw_getActualBlock(block) < tw_metaBound(pl) && "bitmap block beyond the device");
  return block;
}

void tw_chunkAllocatorInit(pool* pl) {
  gvol* gv = pl->pl_gvol;
  void* zero;
  tw_mallocBlockAligned(gv, pl->pl_rvol, &zero, TW_MEMTYPE_BLOCK);
  memset(zero, 0, TW_BLOCK_SIZE);
  const uint64_t first = tw_getActualBlock(tw_chunkBlock(pl, 0));
  for (uint64_t i = 0; i < pl->pl_super->sb_cblocks; ++i)
    tw_writeBlock(pl->pl_mfd, pl->pl_rvol, zero, first + i, tw_metaBound(pl));
  tw_unmapFree(gv, pl->pl_rvol, zero, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
}

namespace {

// The first summary block and the first bitmap block of a single-device
// geometry (actual block numbers).
uint64_t summary_start(const super* sb) { return whole_chunk_end(sb->sb_tblocks, sb); }

}  // namespace

void tw_moveMetadata(pool* pl, const super* old_sb, const super* new_sb) {
  TQ_ASSERT(old_sb->sb_mblocks == 0 && new_sb->sb_mblocks == 0);
  gvol* gv = pl->pl_gvol;
  vol* rv = pl->pl_rvol;
  const uint64_t from = summary_start(old_sb), to = summary_start(new_sb);
  const uint64_t old_end = from + old_sb->sb_cblocks + old_sb->sb_bblocks;
  // Until the new super block is written the old geometry is the pool: the
  // new areas must lie past everything it uses.
  TQ_ASSERT(to >= old_end && "grow would overwrite the old summary or bitmap blocks");
  const uint64_t bound = new_sb->sb_tblocks;
  void* buf;
  tw_mallocBlockAligned(gv, rv, &buf, TW_MEMTYPE_BLOCK);
  for (uint64_t i = 0; i < new_sb->sb_cblocks; ++i) {
    if (i < old_sb->sb_cblocks)
      tw_readMetaBlock(pl, rv, (from + i) | TW_META_BLOCK, TW_BLOCK_SIZE, buf, bound);
    else
      memset(buf, 0, TW_BLOCK_SIZE);
    tw_writeBlock(pl->pl_mfd, rv, buf, to + i, bound);
  }
  for (uint64_t i = 0; i < old_sb->sb_bblocks; ++i) {
    tw_readMetaBlock(pl, rv, (from + old_sb->sb_cblocks + i) | TW_META_BLOCK, TW_BLOCK_SIZE, buf, bound);
    tw_writeBlock(pl->pl_mfd, rv, buf, to + new_sb->sb_cblocks + i, bound);
  }
  tw_unmapFree(gv, rv, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
}
