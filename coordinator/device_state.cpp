#include "coordinator/device_state.h"

#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "runtime/tq_rcu.h"

namespace repl::coordinator {

DeviceState::DeviceState(repl::DeviceState state, bool shutdown, bool unmounting,
                         std::vector<tq::intrusive_ptr<ReplicationSet>> rsets)
    : state_(std::move(state)), shutdown_(shutdown), unmounting_(unmounting), rsets_(std::move(rsets)) {}

DeviceState::~DeviceState() = default;

void intrusive_ptr_release(DeviceState* p) noexcept {
  // Readers that found the snapshot through the device's RCU pointer may
  // still use it until their next quiescent state.
  if (p->refcnt_.drop()) tq::rcu::defer_delete(p);
}

DeviceState::ref DeviceState::make(tq::intrusive_ptr<Device> device, repl::DeviceState state) {
  ref s(new DeviceState(std::move(state), false, false, {}), tq::ref_action::adopt);
  // The sets read the new snapshot's views while it is private to this thread.
  for (const cdb::repl_set& record : s->block_state().repl_sets)
    s->rsets_.push_back(ReplicationSet::make(device, *s, record));
  return s;
}

DeviceState::ref DeviceState::make(const DeviceState& prev, const repl::DeviceState& state) {
  return ref(new DeviceState(state, prev.shutdown_, prev.unmounting_, prev.rsets_), tq::ref_action::adopt);
}

DeviceState::ref DeviceState::make(const DeviceState& prev, const repl::DeviceState& state, bool unmounting) {
  return ref(new DeviceState(state, prev.shutdown_, unmounting, prev.rsets_), tq::ref_action::adopt);
}

DeviceState::ref DeviceState::make_shutdown(const DeviceState& prev) {
  return ref(new DeviceState(prev.state_, true, prev.unmounting_, {}), tq::ref_action::adopt);
}

DeviceState::ref DeviceState::make(const DeviceState& prev, cdb::version version) {
  auto record = std::make_shared<cdb::block_state>(prev.block_state());
  record->version = version;
  repl::DeviceState views(std::move(record), prev.state_.node_states_, prev.state_.pool_states_,
                          prev.state_.domain_info_);
  return ref(new DeviceState(std::move(views), prev.shutdown_, prev.unmounting_, prev.rsets_), tq::ref_action::adopt);
}

DeviceState::ref DeviceState::make(const DeviceState& prev, const NodeEventState& event) {
  auto record = std::make_shared<cdb::block_state>(prev.block_state());
  record->version = event.version_;
  // A node event leaves the domain map alone; domains change by their own event.
  repl::DeviceState views(std::move(record), event.states_, event.pool_states_, prev.state_.domain_info_);
  return ref(new DeviceState(std::move(views), prev.shutdown_, prev.unmounting_, prev.rsets_), tq::ref_action::adopt);
}

}  // namespace repl::coordinator
