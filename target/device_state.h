// repl::target::DeviceState: the immutable cluster snapshot of one replica,
// as target requests and classifiers read it without a lock: the volume's
// state, this node's state when the snapshot was made, and whether the
// replica is shut down, stored here or being added here.
//
// Built whole by make and never changed; a device replaces its snapshot under
// its own mutex. The count is atomic; the last reference frees the snapshot
// after an RCU grace period, since readers hold no lock.
#pragma once

#include <memory>

#include "control/engine/cluster_state.h"
#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/refcnt.h"

namespace repl::target {

class DeviceState {
 public:
  using ref = tq::intrusive_ptr<DeviceState>;

  // A fresh copy of `state`, with this node's flags computed from it.
  static ref make(net::node_id this_node, const cdb::block_state& state, NodeState node_state);
  // A copy of the volume state at `version`; the other fields as `s`.
  static ref make(const DeviceState& s, cdb::version version);
  // The same with this node's state replaced.
  static ref make(const DeviceState& s, NodeState node_state, cdb::version version);
  // Shares the volume state of `s`, marked shut down.
  static ref make_shutdown(const DeviceState& s);

  DeviceState(const DeviceState& o)
      : state_(o.state_), this_node_state_(o.this_node_state_), shutdown_(o.shutdown_),
        has_local_storage_(o.has_local_storage_), adding_local_storage_(o.adding_local_storage_) {}
  DeviceState& operator=(const DeviceState&) = delete;

  const cdb::block_state& state() const { return *state_; }
  const std::shared_ptr<const cdb::block_state>& state_ref() const { return state_; }
  cdb::version version() const { return state_->version; }
  NodeState this_node_state() const { return this_node_state_; }
  bool shutdown() const { return shutdown_; }
  bool has_local_storage() const { return has_local_storage_; }
  bool adding_local_storage() const { return adding_local_storage_; }

  friend void intrusive_ptr_add_ref(DeviceState* p) noexcept { p->refcnt_.add(); }
  friend void intrusive_ptr_release(DeviceState* p) noexcept;

 private:
  DeviceState() = default;

  std::shared_ptr<const cdb::block_state> state_;
  NodeState this_node_state_ = NodeState::not_present;
  bool shutdown_ = false;
  bool has_local_storage_ = false;
  bool adding_local_storage_ = false;
  tq::refcnt<uint32_t> refcnt_{1};
};

}  // namespace repl::target
