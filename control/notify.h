// Notifier: hands one cluster change to every engine part that keeps a view
// of the cluster, in one fixed order (messenger, then coordinator datastore,
// then target datastore), synchronously on the calling RPC thread.
//
// Built on the stack from the running context for one call; it holds the
// parts alive until the fan-out ends. Parts that do not exist are skipped.
#pragma once

#include <memory>

#include "control/repl_context.h"

namespace repl {

class Notifier {
 public:
  explicit Notifier(const Context& ctx)
      : messenger_(ctx.messenger()), coordinator_(ctx.coordinator_ds()), target_(ctx.target_ds()) {}

  void notify_node(const NodeEvent& event);
  // Only add, change and remove are delivered; the flags go to the
  // coordinator alone.
  void notify_device(cdb::version version, BlockUpdateType type, const cdb::block_state& volume, cdb::op_id op_id,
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

}  // namespace repl
