// Immutable views of one volume as its coordinator device sees it.
//
// repl::DeviceState packs the four cluster snapshots of a moment (the
// volume's record, node states, pool states, failure domains). A
// repl::coordinator::DeviceState adds the device's flags and its
// replication-set machines; it is built by one of the make functions, never
// changed once published, read by any thread without locks, and freed after
// an RCU grace period once its last reference goes.
#pragma once

#include <memory>
#include <vector>

#include "control/engine/cluster_state.h"
#include "messaging/cluster_snapshot.h"
#include "messaging/domain_info.h"
#include "messaging/node_event.h"
#include "messaging/pool_status.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/refcnt.h"

class ReplicationSet;

namespace repl {

struct DeviceState {
  std::shared_ptr<const cdb::block_state> block_state_;
  node_state_ref node_states_;
  pool_state_ref pool_states_;
  cdb::domain_info_ref domain_info_;

  DeviceState(std::shared_ptr<const cdb::block_state> block_state, node_state_ref node_states,
              pool_state_ref pool_states, cdb::domain_info_ref domain_info)
      : block_state_(std::move(block_state)), node_states_(std::move(node_states)),
        pool_states_(std::move(pool_states)), domain_info_(std::move(domain_info)) {}
};

namespace coordinator {

class Device;

class DeviceState {
 public:
  using ref = tq::intrusive_ptr<DeviceState>;

  // The first snapshot of a device: one new replication-set machine per set
  // of the record, in record order.
  static ref make(tq::intrusive_ptr<Device> device, repl::DeviceState state);
  // New views; flags and sets of prev.
  static ref make(const DeviceState& prev, const repl::DeviceState& state);
  static ref make(const DeviceState& prev, const repl::DeviceState& state, bool unmounting);
  // prev's views and unmounting flag, shut down, no sets.
  static ref make_shutdown(const DeviceState& prev);
  // prev with the record's version replaced.
  static ref make(const DeviceState& prev, cdb::version version);
  // prev with the event's version, node states and pool states.
  static ref make(const DeviceState& prev, const NodeEventState& event);

  const cdb::block_state& block_state() const { return *state_.block_state_; }

  // Set by make, never changed afterwards.
  repl::DeviceState state_;
  bool shutdown_ = false;
  bool unmounting_ = false;
  std::vector<tq::intrusive_ptr<ReplicationSet>> rsets_;  // by dm::rset_id

  // Only the last release destroys a snapshot (after a grace period).
  ~DeviceState();

  friend void intrusive_ptr_add_ref(DeviceState* p) noexcept { p->refcnt_.add(); }
  friend void intrusive_ptr_release(DeviceState* p) noexcept;

 private:
  DeviceState(repl::DeviceState state, bool shutdown, bool unmounting,
              std::vector<tq::intrusive_ptr<ReplicationSet>> rsets);

  tq::refcnt<unsigned int> refcnt_{1};
};

}  // namespace coordinator
}  // namespace repl
