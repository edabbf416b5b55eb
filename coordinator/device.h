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
#include <optional>
#include <vector>

#include "coordinator/device_state.h"
#include "coordinator/rset_instance.h"
#include "runtime/barrier.h"
#include "runtime/brlock.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/gc.h"
#include "runtime/refcnt.h"
#include "runtime/sm_event.h"
#include "runtime/status.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"

class DeviceRequest;
class LinkedRequest;
class ResyncRequest;
class ReplAddRequest;

namespace repl::coordinator {

class DataStore;

// How the resyncs of a device end when a test scripts them (the scripted
// stand-in); without a script the holding stand-in runs.
struct resync_script {
  tq::Status status;          // the resync's result
  bool propose = false;       // first propose current := next under the set's resync token
  bool hold = false;          // end only when the test releases it (ResyncRequest::release)
};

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

  // ---- repairs of the sets (this node mounts the volume)
  // Machines told what the sets learn (resync_success, resync_failure,
  // storage_full), with the set id as data. A request leaves before it ends.
  void add_active_request(StateMachine& m);
  void remove_active_request(StateMachine& m);
  void send_to_active_requests(sm::Event e, dm::rset_id rset);
  // The set's last known repair state: every node current or degraded.
  void update_rset_state(dm::rset_id rset, bool up_to_date);
  bool rset_up_to_date(dm::rset_id rset) const;
  // A set published a newer version.
  void rset_version_updated(dm::rset_id rset);
  uint64_t rset_versions_updated() const;
  // Creates and starts the set's resync / replica add (children of the set).
  ResyncRequest* start_resync(const rset_instance_ref& instance);
  ReplAddRequest* start_repl_add_v2(const rset_instance_ref& instance);
  // Proposes the volume's state with one set's record replaced.
  void update_cdb(cdb::version version, cdb::token token, const cdb::repl_set& record);
  // Reads are served while a pool is full (storage down): not yet.
  bool can_read_in_storage_down() const { return false; }
  // Resync stand-in form for this device's sets (tests).
  void script_resyncs(std::optional<resync_script> s);
  std::optional<resync_script> resync_script_for_sets() const;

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
  // Serialises device-wide admission with the start of repairs; guards the
  // fields below.
  mutable tq::mutex active_requests_lock_;
  std::vector<uint64_t> active_requests_;   // machine ids
  std::vector<bool> rset_up_to_date_;       // by set id
  uint64_t versions_updated_ = 0;
  std::optional<resync_script> resync_script_;
};

}  // namespace repl::coordinator
