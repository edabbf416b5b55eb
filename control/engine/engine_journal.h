// JournalPart: an engine part that writes one INFO line for every start,
// stop and cluster change it receives, in the order received, then hands the
// call to the part it wraps (if any) and returns that part's answer.
//
// The daemon uses it in two ways: wrapped around a real part, so that an
// operator (and the end-to-end tests) can follow the fan-out order in the
// log; and alone, standing in for an engine part that this program does not
// have yet, which then takes every event and does nothing with it.
// Line format: "engine part <name>: <what>". Thread-safe as far as the
// wrapped part is; the journal itself keeps no state after construction.
#pragma once

#include <memory>
#include <string>

#include "control/engine/repl_context.h"

namespace repl {

class JournalPart final : public EnginePart {
 public:
  JournalPart(std::string name, std::shared_ptr<EnginePart> inner)
      : name_(std::move(name)), inner_(std::move(inner)) {}

  [[nodiscard]] tq::Status init(const cdb::ClusterState& state) override;
  void shutdown() override;
  [[nodiscard]] tq::Status node_state_change(const NodeEvent& e) override;
  void version_change(cdb::version v) override;
  // Asked of the wrapped part with no line: only what is applied is logged.
  [[nodiscard]] tq::Status check_block_state_change(cdb::version v, BlockUpdateType t, const cdb::block_state& b,
                                                    block_update_flags flags) override {
    return inner_ ? inner_->check_block_state_change(v, t, b, flags) : tq::Status::ok;
  }
  void block_state_change(cdb::version v, BlockUpdateType t, const cdb::block_state& b, cdb::op_id op,
                          cdb::token token, block_update_flags flags) override;
  void version_change_notify(dm::dev_id dev, cdb::version v) override;
  void domain_state_change(const DomainEvent& e) override;
  void runtime_config_change(const runtime_config& o) override;
  std::vector<net_stat> get_net_stats() const override { return inner_ ? inner_->get_net_stats() : std::vector<net_stat>{}; }

  const std::shared_ptr<EnginePart>& inner() const noexcept { return inner_; }

 private:
  // Both set by the constructor only.
  const std::string name_;
  const std::shared_ptr<EnginePart> inner_;  // may be null
};

}  // namespace repl
