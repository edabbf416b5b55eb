// The fan-out order matters: the messenger learns a new cluster version
// before the coordinator acts on it, and the coordinator creates a volume's
// device before the target sees the volume.
#include "control/engine/notify.h"

namespace repl {

sm::Event node_state_to_event(NodeState state) noexcept {
  switch (state) {
    case NodeState::up:
      return sm::node_up;
    case NodeState::storage_down:
      return sm::node_storage_down;
    // Also reached by a value that matches no enumerator, so a machine gets an event whatever the
    // input.
    default:
      return sm::node_down;
  }
}

// There is no check pass here as in notify_device: if the target refuses, the messenger and the
// coordinator have already taken the event and keep it.
tq::Status Notifier::notify_node(const NodeEvent& event) {
  for (EnginePart* part : {messenger_.get(), coordinator_.get(), target_.get()}) {
    if (!part) continue;
    if (tq::Status s = part->node_state_change(event); !s.is_ok()) return s;
  }
  return tq::Status::ok;
}

tq::Status Notifier::notify_device(cdb::version version, BlockUpdateType type, const cdb::block_state& volume,
                                   cdb::op_id op_id, cdb::token token, block_update_flags flags) {
  switch (type) {
    case BlockUpdateType::add:
    case BlockUpdateType::change:
    case BlockUpdateType::remove:
      break;
    default:
      return tq::Status::ok;  // a type from a newer control plane: nothing to tell
  }
  // This loop must finish before the first delivery below: the delivering calls return nothing, so
  // a part can refuse only here. It walks pointers to the members, which avoids copying the shared
  // owners.
  for (const auto* part : {&messenger_, &coordinator_, &target_}) {
    if (!*part) continue;
    if (tq::Status s = (*part)->check_block_state_change(version, type, volume, flags); !s.is_ok()) return s;
  }
  if (messenger_) messenger_->version_change(version);
  if (coordinator_) coordinator_->block_state_change(version, type, volume, op_id, token, flags);
  // The target is delivered empty flags, although its check above was given the real ones.
  if (target_) target_->block_state_change(version, type, volume, op_id, token, block_update_flags{});
  return tq::Status::ok;
}

// No part can refuse this, so all that exist are told. The messenger gets the version alone,
// without the volume it belongs to.
void Notifier::notify_version(dm::dev_id volume, cdb::version version) {
  if (messenger_) messenger_->version_change(version);
  if (coordinator_) coordinator_->version_change_notify(volume, version);
  if (target_) target_->version_change_notify(volume, version);
}

// Nothing is returned by the parts, so one cannot keep the event from the next.
void Notifier::notify_domain_change(const DomainEvent& event) {
  if (messenger_) messenger_->domain_state_change(event);
  if (coordinator_) coordinator_->domain_state_change(event);
  if (target_) target_->domain_state_change(event);
}

void Notifier::notify_runtime_config_change(const runtime_config& options) {
  if (coordinator_) coordinator_->runtime_config_change(options);
  if (target_) target_->runtime_config_change(options);
}

}  // namespace repl
