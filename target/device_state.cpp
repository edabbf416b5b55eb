/*
 * Builds each snapshot completely before handing it out with its one initial reference, either
 * fresh from a volume state or as a changed copy of an earlier snapshot. Dropping the last
 * reference defers the free through RCU.
 */
#include "target/device_state.h"

#include "runtime/tq_rcu.h"

namespace repl::target {

DeviceState::ref DeviceState::make(net::node_id this_node, const cdb::block_state& state, NodeState node_state) {
  auto* s = new DeviceState();
  s->state_ = std::make_shared<const cdb::block_state>(state);
  s->this_node_state_ = node_state;
  s->has_local_storage_ = state.has_node(this_node);
  s->adding_local_storage_ = state.adding_node(this_node);
  return ref(s, tq::ref_action::adopt);
}

DeviceState::ref DeviceState::make(const DeviceState& s, cdb::version version) {
  return make(s, s.this_node_state_, version);
}

DeviceState::ref DeviceState::make(const DeviceState& s, NodeState node_state, cdb::version version) {
  // The copy constructor leaves the count at its initial 1, which adopt takes over without adding.
  auto* n = new DeviceState(s);
  auto copy = std::make_shared<cdb::block_state>(*s.state_);
  // The version is set on a private copy, because readers may still share the old state.
  copy->version = version;
  n->state_ = std::move(copy);
  n->this_node_state_ = node_state;
  return ref(n, tq::ref_action::adopt);
}

DeviceState::ref DeviceState::make_shutdown(const DeviceState& s) {
  auto* n = new DeviceState(s);
  n->shutdown_ = true;
  return ref(n, tq::ref_action::adopt);
}

void intrusive_ptr_release(DeviceState* p) noexcept {
  // Lock-free readers may still hold the raw pointer until a grace period.
  if (p->refcnt_.drop()) tq::rcu::defer_delete(p);
}

}  // namespace repl::target
