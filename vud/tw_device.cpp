// Synchronous block I/O of data, metadata and journal blocks, the block
// checksum of metadata and journal blocks, data CRC validation, write-back
// hints and the handling of every failed device transfer.
//
// Any thread may call; the counters touched are atomic. Every range is
// checked against the bound the caller gives (a broken invariant); a short
// or failed transfer never returns: tw_error prints it, calls err_callback
// and ends the process.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "runtime/crc32c.h"
#include "vud/tw_internal.h"
#include "vud/tw_io.h"

// Starting at 0 with no final inversion makes a block of zero bytes sum to 0. The sum always spans
// a whole TW_BLOCK_SIZE, so buf must hold that much.
uint32_t tw_checksum(const void* buf, int /*type*/) {
  // CRC-32C from 0, no final inversion: the bare crc32 register update.
  return tq::crc32c::update_raw(0, buf, TW_BLOCK_SIZE);
}

// crc normally points into buf itself, as the header field at offset 4 does in the tests. The
// field is zeroed first because the sum covers it, and tw_verifyBlock zeroes it again before it
// recomputes. Change the block after this call and the sum must be made anew.
void tw_updateCRC(void* buf, uint32_t* crc) {
  *crc = 0;
  *crc = tw_checksum(buf, 0);
}

// Writes to the block while checking it: the field is zeroed for the sum and put back only on a
// match, so no other thread may use the block meanwhile. On a mismatch with abort false the field
// stays 0 and the stored value is lost to the caller.
bool tw_verifyBlock(void* buf, uint32_t* crc, bool abort) {
  const uint32_t stored = *crc;
  *crc = 0;
  const uint32_t computed = tw_checksum(buf, 0);
  if (computed == stored) {
    *crc = stored;
    return true;
  }
  // The string literal is never null, so the condition is just !abort; the text is there to show
  // up in the assertion's message.
  TQ_ASSERT(!abort && "metadata block checksum mismatch");
  return false;
}

// `size` is the number of blocks wanted and `count` what the transfer gave. A two-block write at
// 500 that moved one block prints "write block 500 count 2 failed, got 1".
void tw_error(vol* v, uint64_t block, int64_t size, int64_t count, bool read) {
  gvol* gv = v != nullptr ? v->vl_gvol : nullptr;
  // Without a pool or its super block the id stays -1, which the callback receives as 4294967295.
  int32_t pid = -1;
  if (v != nullptr && v->vl_pool != nullptr && v->vl_pool->pl_super != nullptr)
    pid = int32_t(v->vl_pool->pl_super->sb_pid);
  tw_log("%ld pool %d vol %ld, %s block %ld count %ld failed, got %ld\n", long(gv ? gv->gv_identity : 0), pid,
         long(v != nullptr ? v->vl_header.vh_id : 0), read ? "read" : "write", long(block), long(size),
         long(count));
  // The callback has to run before tw_exit, which ends the process.
  if (gv != nullptr && gv->gv_errCallback != nullptr) gv->gv_errCallback(uint32_t(pid));
  tw_exit(EIO);
}

namespace {

// The count a synchronous transfer reports: blocks, or the failed result.
int64_t blocks_of(ssize_t rc) { return rc < 0 ? int64_t(rc) : int64_t(rc) / TW_BLOCK_SIZE; }

size_t iov_bytes(const iovec* iov, int n) {
  size_t s = 0;
  for (int i = 0; i < n; ++i) s += iov[i].iov_len;
  return s;
}

}  // namespace

// Only an interrupted call is repeated. A short count is not continued from where it stopped but
// goes to tw_error like a failure.
void tw_readBlock(int fd, vol* v, uint64_t block, size_t size, void* buf, uint64_t lblock) {
  TQ_ASSERT(size % TW_BLOCK_SIZE == 0 && size != 0);
  // A read that starts at TW_SUPER_BLOCK is exempt from the bound.
  TQ_ASSERT(block == TW_SUPER_BLOCK || block + size / TW_BLOCK_SIZE <= lblock);
  ssize_t rc;
  do {
    rc = tw_io().pread(fd, buf, size, off_t(block * TW_BLOCK_SIZE));
  } while (rc < 0 && errno == EINTR);
  if (rc != ssize_t(size)) tw_error(v, block, int64_t(size / TW_BLOCK_SIZE), blocks_of(rc), true);
  // Counts calls, not blocks: a read of four blocks adds 1.
  if (v != nullptr) v->vl_mreads.fetch_add(1, std::memory_order_relaxed);
}

// Metadata block numbers carry the TW_META_BLOCK flag, which is masked off before the device
// offset is computed: 300 | TW_META_BLOCK reads block 300 of pl_mfd. pl_metaReads is up only while
// the read is running.
void tw_readMetaBlock(pool* pl, vol* v, uint64_t block, size_t size, void* buf, uint64_t lblock) {
  TQ_ASSERT(block == TW_SUPER_BLOCK || ((block & TW_META_BLOCK) != 0 && block != TW_INVALID_BLOCK));
  timeval start;
  tw_statsBegin(&start);
  pl->pl_metaReads.fetch_add(1);
  tw_readBlock(pl->pl_mfd, v, block & ~TW_META_BLOCK, size, buf, lblock);
  pl->pl_metaReads.fetch_sub(1);
  tw_statsAdd(v, TW_META_READ, false, &start);
}

void tw_readJournalBlock(journal* j, uint64_t block, size_t size, void* buf) {
  tw_readBlock(j->j_fd, j->j_vol, block, size, buf, j->j_lblock);
}

// Takes plain block numbers without the metadata flag, and needs a volume with a pool, since both
// the descriptor and the counter of running reads come from it.
void tw_readBlocks(vol* v, const iovec* iov, int iovcnt, uint64_t block, uint64_t count, uint64_t lblock) {
  pool* pl = v->vl_pool;
  TQ_ASSERT(block + count <= lblock && iov_bytes(iov, iovcnt) == count * TW_BLOCK_SIZE);
  pl->pl_dataReads.fetch_add(1);
  ssize_t rc;
  do {
    rc = tw_io().preadv(pl->pl_fd, iov, iovcnt, off_t(block * TW_BLOCK_SIZE));
  } while (rc < 0 && errno == EINTR);
  pl->pl_dataReads.fetch_sub(1);
  if (rc != ssize_t(count * TW_BLOCK_SIZE)) tw_error(v, block, int64_t(count), blocks_of(rc), true);
  v->vl_mreads.fetch_add(1, std::memory_order_relaxed);
}

// Writes exactly one block. The last one allowed is lblock - 1, so block 1024 with a bound of 1024
// fails the assertion.
void tw_writeBlock(int fd, vol* v, const void* buf, uint64_t block, uint64_t lblock) {
  TQ_ASSERT(block + 1 <= lblock);
  ssize_t rc;
  do {
    rc = tw_io().pwrite(fd, buf, TW_BLOCK_SIZE, off_t(block * TW_BLOCK_SIZE));
  } while (rc < 0 && errno == EINTR);
  if (rc != ssize_t(TW_BLOCK_SIZE)) tw_error(v, block, 1, blocks_of(rc), false);
  if (v != nullptr) v->vl_mwrites.fetch_add(1, std::memory_order_relaxed);
}

void tw_writeBlocks(int fd, vol* v, const iovec* iov, int iovcnt, size_t size, uint64_t block, uint64_t lblock) {
  TQ_ASSERT(block != TW_SUPER_BLOCK);
  TQ_ASSERT(size % TW_BLOCK_SIZE == 0 && block + size / TW_BLOCK_SIZE <= lblock);
  // The buffers must add up to size exactly; otherwise a complete transfer would be taken for a
  // short one below.
  TQ_ASSERT(iov_bytes(iov, iovcnt) == size);
  ssize_t rc;
  do {
    rc = tw_io().pwritev(fd, iov, iovcnt, off_t(block * TW_BLOCK_SIZE));
  } while (rc < 0 && errno == EINTR);
  if (rc != ssize_t(size)) tw_error(v, block, int64_t(size / TW_BLOCK_SIZE), blocks_of(rc), false);
  if (v != nullptr) v->vl_mwrites.fetch_add(1, std::memory_order_relaxed);
}

// Stops at the first block that differs and logs its device number, first + i. The sums are
// printed as signed numbers, so one above 0x7fffffff appears negative.
bool tw_validateDataChecksum(gvol* gv, const uint32_t* crcs, const void* buf, uint64_t count, uint64_t first,
                             bool skipZero) {
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  for (uint64_t i = 0; i < count; ++i) {
    // With skipZero, an entry equal to the zero block's checksum passes without a look at buf.
    if (skipZero && crcs[i] == gv->gv_zeroBlockChecksum) continue;
    const uint32_t got = gv->gv_crc_calculate(b + i * TW_BLOCK_SIZE, TW_BLOCK_SIZE);
    if (got != crcs[i]) {
      tw_log("%ld CRC mismatch on block %ld, expected %d got %d\n", long(gv->gv_identity), long(first + i),
             int(crcs[i]), int(got));
      return false;
    }
  }
  return true;
}

// A failed transfer ends the process inside tw_readBlock, so false means only a checksum mismatch,
// with buf already filled.
bool tw_readValidBlocks(gvol* gv, vol* v, uint64_t block, uint64_t count, void* buf, const uint32_t* crcs) {
  pool* pl = v->vl_pool;
  tw_readBlock(pl->pl_fd, v, block, count * TW_BLOCK_SIZE, buf, pl->pl_allocationEndBlock);
  return tw_validateDataChecksum(gv, crcs, buf, count, block, false);
}

void tw_sync_range(gvol* gv, pool* pl, int fd, bool meta) {
  if (!gv->gv_syncFileRange) return;
  // For sync_file_range a length of 0 means up to the end of the file; metadata and calls without
  // a pool keep that.
  off_t off = 0, len = 0;
  if (pl != nullptr && !meta) {
    off = off_t(pl->pl_allocationStartBlock * TW_BLOCK_SIZE);
    len = off_t(pl->pl_allocationEndBlock * TW_BLOCK_SIZE);
  }
  // SYNC_FILE_RANGE_WRITE starts write-out of dirty pages without waiting for it, so success here
  // does not mean the data is durable.
  if (tw_io().sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE) != 0) {
    // Saved at once, since logging may change errno.
    const int err = errno;
    tw_log("sync_file_range returned error %d\n", err);
    uint32_t pid = TW_JOURNAL_POOL_ID;
    if (pl != nullptr && pl->pl_super != nullptr) pid = pl->pl_super->sb_pid;
    if (gv->gv_errCallback != nullptr) gv->gv_errCallback(pid);
    tw_exit(EIO);
  }
}
