// The read path's internal pieces: the block-map lookup for reads and the
// reader thread's body. Private to vud/ (tw_pread is declared in tw.h).
#pragma once

#include <stdint.h>

#include "vud/tw_internal.h"

struct readRequest;

// Looks `count` blocks up from volume block `boff` and fills, per block, the
// data block (TW_INVALID_BLOCK without data), the stored CRC (the zero-block
// checksum without data) and the reported version pair; any array may be
// null. With `read` the chain of requests from it, holding `count` blocks in
// all, gets its own arrays filled instead. True when every block has data
// and the data blocks follow each other on the device.
bool tw_offsetLookup(vol* v, uint64_t boff, uint32_t count, uint64_t* blocks, uint32_t* crcs, tw_version* versions,
                     readRequest* read);

// A volume leaving the reader (its vl_threadsExit set): waits until the
// reader has answered every read queued on it, so that none is left behind
// when the volume goes off the list. tw_releaseReader, after it went off
// the list, waits for a reader pass that may still hold it. A read of a
// volume marked removed is refused with -1 (tw_pread).
void tw_drainReads(vol* v);
void tw_releaseReader(vol* v);

// Puts the reader thread's body in place unless another is set (tw_init
// does).
void tw_readInstallThreads();
