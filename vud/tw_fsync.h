// Durability of a pool's answered writes: the pool's fsync thread and its
// passes, and the pending-byte accounting that starts them. Private to vud/.
//
// What a pass guarantees: writeDoneCallBack(cookie, seq, ..., true) for a
// volume is made only after
//   - the pool's data device was flushed after every write up to `seq` was
//     answered (the updater raised vl_cseq to `seq` before the pass began),
//   - and the journal was flushed up to the largest vl_tseq of the pool's
//     writable volumes, so that the block-map changes of those writes are
//     on stable storage.
// A pass reports each volume at most once per pass, with the highest
// answered sequence (vl_iseq), and never a volume that is being removed.
// A pass also lets the trash can free what the pass made durable: it raises
// pl_trashFsyncCounter to the pl_writeDoneCounter it noted before flushing
// and wakes the trash-can thread.
//
// Requests: the updater, tw_fsync, the allocator and the trash can add the
// bytes they wrote with tw_updateFsyncData and wake the thread; one that
// needs a pass while nothing is pending uses tw_requestFsync, which makes
// the pending count non-zero first (a pass with nothing pending is skipped).
#pragma once

#include <stdint.h>
#include <time.h>

#include "vud/tw_internal.h"

// Adds `size` bytes to the pool's and the store's pending counts; true when
// either reaches fsync_thresh.
bool tw_updateFsyncData(pool* pl, uint64_t size);
// Wakes the fsync thread; with `sync` a pass runs promptly, without it the
// thread only ends its long sleep and gathers for a short one.
void tw_wakeupFsyncThread(pool* pl, bool sync);
// A pass soon, also when nothing is pending (one byte is added then).
void tw_requestFsync(pool* pl);

// One pass (on the fsync thread, or at the pool's close).
void tw_sync(pool* pl);
// Flushes a device of the pool (`pl` null: the journal's). A failure prints
// the error line, calls err_callback with the pool id (all ones for the
// journal) and ends the process: nothing is then reported durable.
void tw_fsync_internal(int fd, gvol* gv, pool* pl);

// Starts the pool's fsync thread (replay does, once the journal runs).
void tw_startFsyncThread(pool* pl);
// Ends it with one last pass and joins it; nothing when it never ran.
void tw_stopFsyncThread(pool* pl);

// `from` plus `sec` seconds and `nsec` nanoseconds, with the nanoseconds
// carried into the seconds once they reach 10^9.
timespec tw_addInterval(const timespec& from, uint64_t sec, uint64_t nsec);
// The same from now on the monotonic clock (the fsync thread's deadlines).
void tw_addSleepInterval(uint64_t sec, uint64_t nsec, timespec* out);

// Puts the fsync thread's hooks in place for replay and the allocator
// (tw_init does).
void tw_fsyncInstallHooks();
