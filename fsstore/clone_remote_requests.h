// The write-log datastore's snapshot requests, one per peer message:
// - CloneStorageRemoteRequest (clone, 10): once every write logged for the
//   replica has reached its file, makes the snapshot (one at a time per
//   node, the datastore's clone pool);
// - CloneStorageRemoveRemoteRequest (remove_clone, 22): closes a kept
//   snapshot descriptor and frees the snapshot's storage;
// - CloneRestoreRemoteRequest (clone_restore, 24): replaces the replica's
//   storage with a writable copy of one of its snapshots; new writes and
//   flushes of the replica wait from its start until the storage is
//   replaced.
// Each answers its sender once with a status. They run on workers; the
// storage calls block their worker (the device store suspends the
// watchdog). Bodies are checked before a request exists (check_message):
// a clone or restore body is 40 bytes (older senders) or 64, chosen by its
// size; a snapshot id equal to the volume id is refused -22.
#pragma once

#include "fsstore/log.h"
#include "messaging/request_bodies.h"
#include "runtime/reservation.h"
#include "target/remote_request.h"
#include "target/target_barrier.h"

namespace sm::type_id {
// Outside the named list, clear of the other ids.
inline constexpr uint32_t CloneStorageRemoteRequest = 51;
inline constexpr uint32_t CloneStorageRemoveRemoteRequest = 52;
inline constexpr uint32_t CloneRestoreRemoteRequest = 53;
}  // namespace sm::type_id

namespace repl::target {

class DataStore;

// The clone body of a clone or clone_restore message in its current form
// (an older 40-byte body with a zero timestamp); -22 with an ERROR line for
// any other size, or a snapshot id equal to the volume id.
[[nodiscard]] tq::Status read_clone_body(const rpc& msg, net::clone_req& out);

// The handlers of messages 10, 22 and 24: a malformed message is answered
// with its status, a sound one starts its request.
void clone_handler(DataStore& ds, rpc::uptr msg);
void remove_clone_handler(DataStore& ds, rpc::uptr msg);
void clone_restore_handler(DataStore& ds, rpc::uptr msg);

class CloneStorageRemoteRequest final : public RemoteRequest {
 public:
  enum state : uint16_t { clone_st = sm::end + 1, flush_io_st, get_device_st, log_reserve_st, reserve_clone_st,
                          wait_version_st, num_states = wait_version_st };

  CloneStorageRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body);
  ~CloneStorageRemoteRequest() override;
  static sm::TransitionTable& table();

  // Actions.
  void get_device_step(sm::Event e, void* data);
  void log_reserve(sm::Event e, void* data);
  void flush_io(sm::Event e, void* data);
  void reserve_clone(sm::Event e, void* data);
  void clone(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

 private:
  void reply_status();

  DataStore& fs_ds_;
  const net::clone_req req_;
  Tx tx_;
  rm::reservation req_reservation_;
};

class CloneStorageRemoveRemoteRequest final : public RemoteRequest {
 public:
  enum state : uint16_t { remove_st = sm::end + 1, num_states = remove_st };
  [[nodiscard]] static tq::Status check_message(const rpc& msg);

  CloneStorageRemoveRemoteRequest(DataStore& ds, rpc::uptr msg);
  static sm::TransitionTable& table();
  void run() override;

  // Actions.
  void remove(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

 private:
  DataStore& fs_ds_;
  dm::dev_id dev_id_ = 0;
  dm::dev_id clone_id_ = 0;
};

class CloneRestoreRemoteRequest final : public RemoteRequest {
 public:
  enum state : uint16_t { flush_sync_dones_st = sm::end + 1, get_device_st, migrate_st, sync_done_log_flush_st,
                          sync_done_log_reserve_st, wait_version_st, num_states = wait_version_st };

  CloneRestoreRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body);
  ~CloneRestoreRemoteRequest() override;
  static sm::TransitionTable& table();

  // Actions.
  void get_device_step(sm::Event e, void* data);
  void barrier_done(sm::Event e, void* data);
  void log_reserve(sm::Event e, void* data);
  void sync_log(sm::Event e, void* data);
  void migrate(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  void reply_status();

  DataStore& fs_ds_;
  const net::clone_req req_;
  Tx tx_;
  // The hold on new writes and flushes of the replica, from the wait for
  // the earlier ones until the storage is replaced.
  Barrier::AcquiredInstance qb_;
  int barrier_events_ = 0;  // completions of the earlier entries still owed
};

}  // namespace repl::target
