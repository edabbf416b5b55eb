// repl::target::DeviceInterface: one replica of one volume stored on this
// node, as every target datastore kind sees it: its target barrier, its
// current cluster snapshot (DeviceState), its cache of data not yet written
// back and its create barrier. Each datastore kind derives its own device.
//
// The snapshot is read lock-free by RCU readers (requests, classifiers) and
// replaced whole under lock_; the datastore calls the event operations with
// its own mutex held (datastore mutex, then device mutex; never the other
// way). The count is atomic; the last reference hands the device to
// gc::deferred_delete, so a machine that still marks it never sees it freed.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "control/engine/cluster_state.h"
#include "control/engine/runtime_config.h"
#include "messaging/cluster_snapshot.h"
#include "messaging/node_event.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/gc.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/io_cache.h"
#include "runtime/refcnt.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc.h"
#include "target/device_state.h"
#include "target/repl_add_store.h"
#include "target/repl_add_target_request_base.h"
#include "target/storage_ops.h"
#include "target/target_barrier.h"

namespace repl::target {

class DataStoreInterface;

class DeviceInterface : public gc::object {
 public:
  // Called by the derived device's constructor (the datastore's make_device).
  DeviceInterface(std::shared_ptr<DataStoreInterface> ds, const cdb::block_state& st);
  ~DeviceInterface() override;

  // Orders the replica's work by kind (request, write, writeback, flush).
  Barrier barrier;

  // Space used by the stored replica; -95 where the datastore kind has not
  // built its store.
  [[nodiscard]] virtual std::pair<tq::Status, device_stat> usage() { return {tq::Status::not_supported, {}}; }
  // Marks the snapshot shut down; called once the device has left the
  // datastore's map, so no other replacement races with it.
  virtual void shutdown();
  // Frees the replica's storage once the device has drained.
  virtual void release_storage() = 0;
  // Applies a volume change; called with the datastore mutex held.
  virtual void block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                                  node_state_ref nodes, cdb::op_id op, cdb::token token) = 0;
  // Quiesces the replica's writes after a node of the volume went down
  // (the write-log device's write barrier machine).
  virtual void start_write_quiesce() = 0;
  // Builds this datastore kind's replica-add request for a first transfer
  // message, taking the message; null (message kept) where this datastore
  // kind cannot add replicas yet, answered -95.
  virtual ReplAddTargetRequestBase* make_new_txfer(rpc::uptr& msg) = 0;

  // ---- replica add (device_repl_add.cpp)
  // A transfer message (19): a continuation goes to the running request
  // or is answered from the stored record; a new one starts a request,
  // unless one runs (-16), its set is unknown (-22) or a node of the set
  // is older than 1.3 (dropped).
  void repl_add_new_txfer(rpc::uptr msg);
  // The status of the running request or of the stored record.
  void get_repl_add_status(net::repl_add_status* status, dm::rset_id rset);
  // From the stored record; false when there is none (status_ -5 when the
  // lookup failed).
  bool fill_repl_add_status(net::repl_add_status* status, dm::rset_id rset);
  // The running request ended with `st`: the record is stored (removed on
  // failure or when this node no longer holds the replica).
  void done_repl_add(const repl_add_record& rec, tq::Status st);
  // A running replica add fails (the node leaves the volume); lock_ held.
  void fail_repl_add_locked();

  // The snapshot at a newer version; an older one changes nothing
  // (datastore mutex held).
  void version_change_notify(cdb::version version);
  // A node event: a quiesce when a node of the volume (or its mount node)
  // went down, then a snapshot with this node's state at the event's
  // version, or at the snapshot's own when that is newer (versions only
  // grow). A shut-down device ignores it.
  void node_state_change(const tq::intrusive_ptr<const NodeEventState>& event);

  // The read-checksum switch of target reads; a request to turn it off
  // while the coordinator's are on keeps it on (with a WARN line).
  static void set_device_runtime_config(const runtime_config& conf);
  static bool read_checksumed() { return read_checksum_.load(std::memory_order_acquire); }

  DataStoreInterface& ds() const { return *ds_; }
  dm::dev_id id() const { return id_; }
  bool is_readonly() const { return readonly_; }
  bool async_io() const { return async_io_; }
  // The current snapshot, for RCU readers (valid until the next quiescent
  // state); device_state_ref() for a counted copy.
  DeviceState* device_state() const { return curr_cdb_state_.get(); }
  DeviceState::ref device_state_ref() const { return curr_cdb_state_.load(); }
  cdb::version version() const { return device_state()->version(); }
  bool is_shutdown() const { return device_state()->shutdown(); }
  io::off size() const { return device_state()->state().size; }
  Xattr xattr() const { return device_state()->state().xattr; }
  std::shared_ptr<const cdb::block_state> cdb_state() const { return device_state()->state_ref(); }
  io::cache& local_cache() { return local_cache_; }
  exclusive_barrier_per_thread& create_barrier() { return create_barrier_; }
  dm::pool_id ds_pool_id() const { return ds_pool_id_; }
  void set_ds_pool_id(dm::pool_id id) { ds_pool_id_ = id; }
  tq::mutex& lock() { return lock_; }

  // The idle mark of the idle-device timer; a lookup hit clears it.
  bool check_idle() const { return idle_.load(std::memory_order_relaxed); }
  void set_idle() { idle_.store(true, std::memory_order_relaxed); }
  void reset_idle() { idle_.store(false, std::memory_order_relaxed); }

  friend void intrusive_ptr_add_ref(DeviceInterface* d) noexcept { d->refcnt_.add(); }
  friend void intrusive_ptr_release(DeviceInterface* d) noexcept {
    if (d->refcnt_.drop()) gc::deferred_delete(d);
  }

 protected:
  bool fill_repl_add_status_locked(net::repl_add_status* status, dm::rset_id rset);
  // Publishes `next` (under lock_ unless the device is out of the map).
  void replace_state(DeviceState::ref next);

  std::shared_ptr<DataStoreInterface> ds_;

 private:
  tq::mutex lock_;
  tq::refcnt<uint32_t> refcnt_{1};
  dm::pool_id ds_pool_id_ = dm::invalid_pool_id;
  tq::rcu::intrusive_ptr<DeviceState> curr_cdb_state_;
  const dm::dev_id id_;
  const bool readonly_;
  const bool async_io_;
  // The replica's logged writes not yet written back, in 16 shards by 1 MiB
  // region: the volume's writes add themselves on whichever thread serves
  // them and leave from the writeback.
  io::cache local_cache_{true, 16};
  exclusive_barrier_per_thread create_barrier_;
  std::atomic<bool> idle_{false};
  ReplAddTargetRequestBase* repl_add_req_ = nullptr;  // lock_; holds one machine reference

  static std::atomic<bool> read_checksum_;
};

}  // namespace repl::target
