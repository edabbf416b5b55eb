// Block API functions whose engine part (the coordinator datastore, the
// target datastores) is not part of this program yet.
// Each answers tq::Status::not_supported where it has a result. Operations
// whose outcome the control plane awaits through a callback (keyed by their
// op id) complete at once through that callback, so that nothing waits for
// an outcome that cannot come. The engine parts replace these functions.
#include "control/block_api.h"
#include "control/engine/repl_context.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_tp.h"

namespace {
constexpr tq::Status pending = tq::Status::not_supported;
}

void block_state_clone(repl::Context& ctx, cdb::block_state* state, dm::dev_id, cdb::op_id op_id,
                       const std::string& mount_path, bool, bool, const std::string&, std::vector<net::node_id>) {
  if (state) {
    tracepoint(tq, block_state_clone, op_id, mount_path.c_str(), state);
    if (tracepoint_enabled(tq, block_state_rset))
      for (const cdb::repl_set& set : state->repl_sets) tracepoint(tq, block_state_rset, state->version, state, &set);
  }
  ctx.cluster().block_state_clone_complete(op_id, pending, {});
}
int32_t block_restore(repl::Context&, dm::dev_id, dm::dev_id, cdb::op_id) { return pending; }
int32_t block_minor(repl::Context&, cdb::block_state*, int*) { return pending; }
std::vector<std::pair<dm::dev_id, std::vector<std::pair<dm::rset_id, common::VolumeReplStatus>>>>
devices_repl_status(repl::Context&) {
  return {};
}
