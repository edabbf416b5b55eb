// repl::coordinator::Device: the coordinator's view of one volume attached to
// this node: its current immutable state (DeviceState, which owns the
// volume's replication-set machines), the barriers and the byte-range lock
// map that the volume's requests share.
//
// What is here is what the request bases use: the snapshot, the sets'
// instances, device-wide admission and shut-down. Snapshots are replaced
// under lock_ and read without it by RCU readers; requests hold the device
// through counted or gc pointers (the last release hands it to
// gc::deferred_delete). Lock order: lock_, then active_requests_lock_.
#pragma once

#include <memory>
#include <vector>

#include "coordinator/device_state.h"
#include "coordinator/rset_instance.h"
#include "runtime/barrier.h"
#include "runtime/brlock.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/gc.h"
#include "runtime/refcnt.h"
#include "runtime/sm_event.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"

class DeviceRequest;

namespace repl::coordinator {

class DataStore;

class Device : public gc::object {
 public:
  // Builds the first snapshot (and the volume's replication sets) from the
  // state. The device starts with one reference, the caller's.
  Device(std::shared_ptr<DataStore> ds, const repl::DeviceState& state);
  ~Device() override;

  dm::dev_id id() const { return id_; }
  bool readonly() const { return readonly_; }
  DataStore* ds() const { return ds_.get(); }

  // Counted reference to the current snapshot.
  DeviceState::ref state() const;
  // The current instance of every set, in set order (empty once shut down).
  std::vector<rset_instance_ref> get_rset_instances() const;
  // Counted references to the sets of the current snapshot.
  std::vector<tq::intrusive_ptr<ReplicationSet>> rsets() const;

  // Device-wide admission: the instances of all sets and the start event of
  // the request (`destroy` and no sets once the device is shut down or
  // unmounting, else `create`); the request takes its barriers on them
  // under the device's locks. The sets' own states do not refine the event
  // yet: a set that waits for a resync is not told apart from a clean one.
  std::vector<rset_instance_ref> map_device(DeviceRequest& req, sm::Event& event, bool check_instances);

  // Publishes a snapshot made from the current one.
  void publish(DeviceState::ref next);
  // Publishes the shut-down snapshot: no sets, requests that wait end.
  void shutdown();

  friend void intrusive_ptr_add_ref(Device* p) noexcept { p->refcnt_.add(); }
  friend void intrusive_ptr_release(Device* p) noexcept {
    if (p->refcnt_.drop()) gc::deferred_delete(p);
  }

  // Shared by the volume's requests (they synchronise themselves).
  barrier_per_thread repl_write_barrier_;
  exclusive_barrier_per_thread quiesce_barrier_;
  tq::brlock_map lock_map_;

 private:
  // Fixed after construction.
  const std::shared_ptr<DataStore> ds_;
  const dm::dev_id id_;
  const bool readonly_;
  tq::refcnt<unsigned int> refcnt_{1};
  // lock_ guards the replacement of curr_cdb_state_; readers use RCU.
  mutable tq::mutex lock_;
  tq::rcu::intrusive_ptr<DeviceState> curr_cdb_state_;
  // Serialises device-wide admission with the start of repairs.
  tq::mutex active_requests_lock_;
};

}  // namespace repl::coordinator
