// Notifier: hands one cluster change to every engine part that keeps a view
// of the cluster, in one fixed order (messenger, then coordinator datastore,
// then target datastore), synchronously on the calling RPC thread.
//
// Built on the stack from the running context for one call; it holds the
// parts alive until the fan-out ends. Parts that do not exist are skipped.
#pragma once

#include <memory>

#include "control/engine/repl_context.h"
#include "runtime/sm_event.h"

namespace repl {

class Notifier {
 public:
  explicit Notifier(const Context& ctx)
      : messenger_(ctx.messenger()), coordinator_(ctx.coordinator_ds()), target_(ctx.target_ds()) {}

  // A part that refuses the event (see EnginePart) stops the fan-out: the
  // parts after it never see an event the one before could not take. Its
  // status is returned; 0 when every part took the event.
  [[nodiscard]] tq::Status notify_node(const NodeEvent& event);
  // Only add, change and remove are delivered; the flags go to the
  // coordinator alone. Every part checks the event first (messenger,
  // coordinator, target): the first refusal is returned and no part is
  // told; 0 when the event was delivered (or is of a type nobody takes).
  [[nodiscard]] tq::Status notify_device(cdb::version version, BlockUpdateType type, const cdb::block_state& volume, cdb::op_id op_id,
                     cdb::token token, block_update_flags flags);
  void notify_version(dm::dev_id volume, cdb::version version);
  void notify_domain_change(const DomainEvent& event);
  // The messenger keeps no runtime options.
  void notify_runtime_config_change(const runtime_config& options);

 private:
  std::shared_ptr<EnginePart> messenger_;
  std::shared_ptr<EnginePart> coordinator_;
  std::shared_ptr<EnginePart> target_;
};

// The event a coordinator machine receives for a node's new state: up and
// storage_down have their own events; every other state (down, and also
// not_present, add and remove) means the node cannot serve the machine.
sm::Event node_state_to_event(NodeState state) noexcept;

}  // namespace repl
