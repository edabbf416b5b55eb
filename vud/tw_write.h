// The write path and the block-map updater: a queued write's record, the
// device write that carries a run of them, and the calls between the
// callers, the pool's writer thread (tw_write.cpp) and its updater thread
// (tw_update.cpp). Private to vud/.
//
// A write counts as done for its volume when both its data write (writer)
// and its block-map update (updater) have finished, in either order; writes
// finish strictly in sequence (vl_wseq), and the engine is answered only
// about done writes. Callers touch a volume's write list under vl_wlock and
// its update list under vl_ulock; everything else of a write belongs to the
// writer until its update is queued, then to whichever thread drops its
// last reference. Broken invariants are fatal.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "vud/tw_alloc.h"
#include "vud/tw_btree.h"

enum writeType : uint8_t {
  TW_UPDATE_FRAGMENTED_REQUEST = 0,  // several extents; one at TW_INVALID_BLOCK is all zeros
  TW_UPDATE_REQUEST = 1,             // one run of consecutive blocks
  TW_REMOVE_REQUEST = 2,             // no data: the blocks leave the block map
  TW_VERSION_REQUEST = 3,            // only versions change; never on the write list
};

inline constexpr uint8_t TW_MAX_WRITE_REFCOUNT = 2;  // the data write and the block-map update

struct writeRequest {
  uint64_t wr_off = 0;  // first block in the volume
  uint64_t wr_size = 0;  // bytes
  void* wr_cookie = nullptr;
  uint64_t wr_seq = 0;  // given at pick-up
  uint64_t wr_version = 0, wr_cversion = 0;
  // Kinds 1 and 2: the first data block (TW_INVALID_BLOCK for 2); kind 0:
  // the extents in volume order.
  uint64_t wr_block = TW_INVALID_BLOCK;
  extent* wr_extent = nullptr;
  const iovec* wr_iov = nullptr;
  const uint32_t* wr_crc = nullptr;
  writeRequest* wr_wnext = nullptr;
  writeRequest* wr_unext = nullptr;
  timeval wr_start{};
  int wr_iovcnt = 0;
  uint32_t wr_count = 0;  // blocks
  std::atomic<uint8_t> wr_refCount{TW_MAX_WRITE_REFCOUNT};
  writeType wr_type = TW_UPDATE_REQUEST;
};

// One device write of consecutive requests (first .. last by wr_wnext).
struct tw_wio : writeIO {
  writeRequest* wi_first = nullptr;
  writeRequest* wi_last = nullptr;
  vol* wi_vol = nullptr;
  const iovec* wi_iov = nullptr;
  tw_wio* wi_next = nullptr;  // the volume's asynchronous writes in flight
  timeval wi_start{};
  uint32_t wi_iovcnt = 0;
  uint32_t wi_iovSize = 0;   // bytes of a private iovec array, 0 when borrowed
  bool wi_responded = false;
};

// ---- tw_write.cpp ----

writeRequest* tw_newWriteRequest(vol* v, uint64_t off, const iovec* iov, uint32_t count, const tw_version* version,
                                 const uint32_t* crc, void* cookie, int iovcnt, writeType type);
// Puts a request on its volume's write list and returns its arrival number
// (vl_rseq). A request with a lower offset than the head is taken first,
// and with sort_writes a request of two blocks or more goes in offset
// order, but never ahead of a queued request that shares a block with it:
// overlapping requests keep their arrival order.
uint64_t tw_queueWrite(vol* v, writeRequest* w);
// Signals the writer when vl_wseq is below `seq`.
void tw_wakeupWriter(vol* v, uint64_t seq);
// Drops one reference of a request (kinds 0 to 2); the last one advances
// vl_wseq and frees it. A version request is freed at once.
void tw_writeRequestDone(gvol* gv, vol* v, writeRequest* w);
// Whether block `i` of the request's data is all zeros.
bool tw_writeBlockIsZero(const writeRequest* w, uint32_t i);
// The writer thread's body.
void tw_writer(pool* pl);
// Gives back the volume's reserved run (the writer no longer serves it).
void tw_releaseReservedBlocks(vol* v);

// ---- tw_update.cpp ----

// Appends first .. last (linked by wr_unext) to the update list; `incr`
// counts a version reset; `wakeup` signals the updater.
void tw_queueUpdate(vol* v, writeRequest* first, writeRequest* last, bool wakeup, bool incr);
// Signals the updater; with `wait`, returns once vl_cseq reaches `seq` and
// every queued version reset is applied and committed.
void tw_wakeupUpdater(pool* pl, vol* v, uint64_t seq, bool wait);
void tw_updater(pool* pl);
// Sets the pool thread bodies of the write path (tw_init does).
void tw_writeInstallThreads();
