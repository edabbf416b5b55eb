// The journal lines of the engine parts: one line per call, written before
// the wrapped part acts, so that the log shows the order in which the
// fan-out reached the parts.
#include "control/engine/engine_journal.h"

#include "runtime/dprintf.h"

namespace repl {
namespace {

// Returns string literals, so the pointer stays valid for the log call. There is no default case,
// which lets the compiler warn when an enumerator is added but not named here.
const char* state_name(NodeState s) {
  switch (s) {
    case NodeState::not_present:
      return "not_present";
    case NodeState::add:
      return "add";
    case NodeState::up:
      return "up";
    case NodeState::storage_down:
      return "storage_down";
    case NodeState::down:
      return "down";
    case NodeState::remove:
      return "remove";
  }
  // Reached by a value outside the enumerators, so that %s still gets a string.
  return "unknown";
}

const char* update_name(BlockUpdateType t) {
  switch (t) {
    case BlockUpdateType::add:
      return "add";
    case BlockUpdateType::change:
      return "change";
    case BlockUpdateType::remove:
      return "remove";
  }
  return "unknown";
}

// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast matches
// %lu on both.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

// The start line appears even when the wrapped part then fails; its status goes back to the caller
// unlogged.
tq::Status JournalPart::init(const cdb::ClusterState& state) {
  LOG_INFO("engine part %s: start at version %lu", name_.c_str(), ul(state.version));
  return inner_ ? inner_->init(state) : tq::Status::ok;
}

void JournalPart::shutdown() {
  LOG_INFO("engine part %s: stop", name_.c_str());
  if (inner_) inner_->shutdown();
}

// The one call that can write two lines: the event before the wrapped part acts, and the refusal
// with its status number after. Without a wrapped part the status is ok, so the second line never
// follows.
tq::Status JournalPart::node_state_change(const NodeEvent& e) {
  LOG_INFO("engine part %s: node %u %s, version %lu", name_.c_str(), e.node_.val_, state_name(e.state_),
           ul(e.version_));
  tq::Status s = inner_ ? inner_->node_state_change(e) : tq::Status::ok;
  if (!s.is_ok()) LOG_INFO("engine part %s: node %u event refused: %d", name_.c_str(), e.node_.val_, s.value());
  return s;
}

void JournalPart::version_change(cdb::version v) {
  LOG_INFO("engine part %s: cluster version %lu", name_.c_str(), ul(v));
  if (inner_) inner_->version_change(v);
}

// The flags are handed on but not logged. Nothing is returned, so a refusal has to come earlier,
// from check_block_state_change.
void JournalPart::block_state_change(cdb::version v, BlockUpdateType t, const cdb::block_state& b, cdb::op_id op,
                                     cdb::token token, block_update_flags flags) {
  LOG_INFO("engine part %s: volume %lu %s, version %lu, op %lu, token %lu", name_.c_str(), ul(b.dev_id),
           update_name(t), ul(v), ul(op), ul(token));
  if (inner_) inner_->block_state_change(v, t, b, op, token, flags);
}

void JournalPart::version_change_notify(dm::dev_id dev, cdb::version v) {
  LOG_INFO("engine part %s: volume %lu at version %lu", name_.c_str(), ul(dev), ul(v));
  if (inner_) inner_->version_change_notify(dev, v);
}

// Every state other than active is logged as inactive.
void JournalPart::domain_state_change(const DomainEvent& e) {
  LOG_INFO("engine part %s: domain '%s' %s, version %lu", name_.c_str(), e.domain.id.c_str(),
           e.domain.state == cdb::DomainState::active ? "active" : "inactive", ul(e.version));
  if (inner_) inner_->domain_state_change(e);
}

// Only the thread count is logged; the wrapped part gets the whole set of options.
void JournalPart::runtime_config_change(const runtime_config& o) {
  LOG_INFO("engine part %s: runtime options, %u threads", name_.c_str(), static_cast<unsigned>(o.num_threads));
  if (inner_) inner_->runtime_config_change(o);
}

}  // namespace repl
