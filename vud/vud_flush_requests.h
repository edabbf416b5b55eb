// The flush and snapshot requests of a replica on the native volume store,
// one per peer message:
// - FlushRemoteRequest (flush, 11): answers once every write that entered
//   the replica's barrier before it is durable, and after the writeback-done
//   and flush-done notices held for the flushing node have been sent;
// - CloneStorageRemoteRequest (clone, 10): after the same drain, makes the
//   snapshot volume (an older snapshot of that id is dropped first);
// - CloneRestoreRemoteRequest (clone_restore, 24): replaces the replica's
//   volume with a copy of one of its snapshots. From its drain until the
//   copy is in place, every later request of the replica (writes, reads,
//   flushes) waits in the barrier: a write admitted meanwhile would land in
//   the volume being replaced, a read would read it;
// - CloneStorageRemoveRemoteRequest (remove_clone, 22): deletes a snapshot
//   volume of the replica; an absent one is no error.
// Each answers its sender once with its status (a snapshot removal with a
// 4-byte body). Actions run on workers; the barrier and the store's flush
// callback send the drain's events. Bodies are checked before a request
// exists (vud_request_checks.h): a snapshot id equal to the device id is
// refused -22 there.
#pragma once

#include "messaging/request_bodies.h"
#include "runtime/sm_table.h"
#include "target/target_barrier.h"
#include "vud/vud_remote_request.h"

namespace repl::target::tqv {

class DataStore;

// The states of the three draining requests; each table names the ones it
// uses (`step` is the request's own: flush, clone or restore).
enum drain_state : uint16_t { get_device_st = sm::end + 1, wait_version_st, wait_writeback_complete_st,
                              wait_flush_barrier_st, wait_flush_complete_st, step_st,
                              num_drain_states = step_st };

class FlushRemoteRequest final : public RemoteRequest {
 public:
  // The body of a flush message: its volume; -22 with an ERROR line when
  // the body is not one.
  [[nodiscard]] static tq::Status check_message(const rpc& msg, dm::dev_id* dev);

  FlushRemoteRequest(DataStore& ds, rpc::uptr msg, dm::dev_id dev);
  static sm::TransitionTable& table();

  void get_device_step(sm::Event e, void* data);
  void flush(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  const dm::dev_id dev_id_;
};

class CloneStorageRemoteRequest final : public RemoteRequest {
 public:
  CloneStorageRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body);
  static sm::TransitionTable& table();

  void get_device_step(sm::Event e, void* data);
  void clone(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  const net::clone_req req_;
};

class CloneRestoreRemoteRequest final : public RemoteRequest {
 public:
  CloneRestoreRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body);
  ~CloneRestoreRemoteRequest() override;
  static sm::TransitionTable& table();

  void get_device_step(sm::Event e, void* data);
  // One kind of the earlier work completed (request, writeback, flush).
  void drained(sm::Event e, void* data);
  void restore(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  const net::clone_req req_;
  // The hold on every later entry of the replica, from the drain until the
  // volume is replaced.
  Barrier::AcquiredInstance block_;
  int kinds_pending_ = 0;
};

class CloneStorageRemoveRemoteRequest final : public RemoteRequest {
 public:
  // The body of a remove_clone message; -22 with an ERROR line when the
  // body is not one.
  [[nodiscard]] static tq::Status check_message(const rpc& msg, net::remove_clone_req* out);

  CloneStorageRemoveRemoteRequest(DataStore& ds, rpc::uptr msg, const net::remove_clone_req& body);
  static sm::TransitionTable& table();
  // Queues the first step: the message handler's thread does none of it.
  void run() override { send_start_event(sm::create, nullptr); }

  void remove(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

 private:
  const net::remove_clone_req req_;
};

}  // namespace repl::target::tqv
