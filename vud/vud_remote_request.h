// repl::target::tqv::RemoteRequest: the base of every request a replica on
// the native volume store runs for a peer's message (writes, reads, flushes,
// snapshots). It is the target's request base (target/remote_request.h:
// device step, version check, barrier entry, one reply) seen with this
// store's datastore and device, plus the drain that the flush, snapshot and
// restore requests run before their own step:
//
//   wait_writeback_complete: waits in the device's barrier for the
//     writeback and flush completions of every entry made before it; the
//     barrier sends writeback_complete and flush_complete (when nothing is
//     pending both come from within the action, flush_complete first: a
//     table defers it in this state);
//   wait_flush_barrier (on writeback_complete): on a stable volume asks the
//     store to make everything written so far durable;
//   wait_flush_complete (on flush_complete): on a stable volume the earlier
//     writes' flush completions were durable ones, so fsync_done is sent at
//     once; otherwise (a volume whose writes are answered with the journal
//     written) the request waits as a flush waiter of the volume until a
//     durable flush covers its last write, and gets fsync_done then.
//
// Threads: as every machine, one action at a time on a worker; the barrier
// and the callback handler send its events from their threads. Adds no
// state: ds_ is the native-volume datastore, dev_ (after a successful device
// step) one of its devices.
#pragma once

#include "target/remote_request.h"
#include "vud/vud_datastore_buf.h"

namespace repl::target::tqv {

class DataStore;
class Device;

class RemoteRequest : public repl::target::RemoteRequest {
 public:
  RemoteRequest(const sm::TransitionTable& table, DataStore& ds, rpc::uptr msg);

  DataStore& vud_ds() const;
  // The device the device step found; only after it succeeded.
  Device& vud_dev() const;

  // ---- the drain (actions of the flush, snapshot and restore tables)
  void wait_writeback_complete(sm::Event e, void* data);
  void wait_flush_barrier(sm::Event e, void* data);
  void wait_flush_complete(sm::Event e, void* data);
};

}  // namespace repl::target::tqv
