// The block API's quiesce and snapshot commands: the coordinator data
// store's quiesce of a volume's I/O (with the freeze of its mounted file
// system), the lift of a running one, snapshots and restores. A context
// without a coordinator answers -95.
#include "control/block_api.h"
#include "control/coordinator_part.h"
#include "control/engine/repl_context.h"
#include "trace/tq_tp.h"

int32_t block_quiesce(repl::Context& ctx, dm::dev_id volume, cdb::op_id op_id, const std::string& mount_path,
                      const std::string& quiesce_id, uint32_t timeout_sec) {
  // The shared pointer keeps the data store alive until the call below returns, even if other
  // references to it are dropped meanwhile.
  const std::shared_ptr<repl::coordinator::DataStore> ds = coordinator_of(ctx);
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  repl::coordinator::DataStore::quiesce_args a;
  a.op_id = op_id;
  a.mount_path = mount_path;
  a.quiesce_id = quiesce_id;
  a.timeout_sec = timeout_sec;
  return ds->block_quiesce(volume, a).value();
}

int32_t block_unquiesce(repl::Context& ctx, dm::dev_id volume) {
  const std::shared_ptr<repl::coordinator::DataStore> ds = coordinator_of(ctx);
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  return ds->block_unquiesce(volume).value();
}

// Returns nothing, so a refusal made here goes out through block_state_clone_complete under the
// same op id, with an empty node list.
void block_state_clone(repl::Context& ctx, cdb::block_state* state, dm::dev_id global_id, cdb::op_id op_id,
                       const std::string& mount_path, bool readonly, bool freezefs, const std::string& quiesce_id,
                       std::vector<net::node_id> skip_nodes) {
  // The trace reads the record's sets, hence the null guard. It runs before the coordinator check,
  // so a request refused there is still traced.
  if (state) {
    tracepoint(tq, block_state_clone, op_id, mount_path.c_str(), state);
    if (tracepoint_enabled(tq, block_state_rset))
      for (const cdb::repl_set& set : state->repl_sets) tracepoint(tq, block_state_rset, state->version, state, &set);
  }
  const std::shared_ptr<repl::coordinator::DataStore> ds = coordinator_of(ctx);
  if (!ds || !state) {
    // A missing coordinator takes precedence: if state is null too, the answer is not_supported,
    // not invalid_value.
    ctx.cluster().block_state_clone_complete(op_id, !ds ? tq::Status::not_supported : tq::Status::invalid_value, {});
    return;
  }
  repl::coordinator::DataStore::clone_args a;
  a.clone_id = global_id;
  a.op_id = op_id;
  a.mount_path = mount_path;
  a.readonly = readonly;
  a.freezefs = freezefs;
  a.quiesce_id = quiesce_id;
  // The list was taken by value, so it can be moved on without another copy; skip_nodes must not
  // be read after this.
  a.skip_nodes = std::move(skip_nodes);
  ds->block_state_clone(*state, a);
}

int32_t block_restore(repl::Context& ctx, dm::dev_id volume, dm::dev_id snap, cdb::op_id op_id) {
  const std::shared_ptr<repl::coordinator::DataStore> ds = coordinator_of(ctx);
  // Unlike in block_state_clone, this refusal is just the return value; no completion is sent for
  // op_id.
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  return ds->block_restore(volume, snap, op_id).value();
}
