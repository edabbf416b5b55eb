// The block API functions that report a cluster change to the running
// engine: node, domain, volume and runtime-option changes, each fanned out
// by a Notifier on the calling RPC thread.
#include "control/block_api.h"
#include "control/engine/notify.h"
#include "runtime/dprintf.h"
#include "trace/tq_node_tp.h"
#include "trace/tq_tp.h"

namespace {

// A node event carrying the node's record; a missing record (the handler
// found none) gives the event an empty address, pool list and domain.
repl::NodeEvent record_event(cdb::version version, net::node_id node, NodeState state, const node_config* config) {
  // sw_version::current() fills the field that the record's sw_ver would supply, so the version is
  // set even without a record.
  if (!config) return {version, node, state, {}, {}, dm::sw_version::current(), {}};
  return {version, node, state, config->addr, config->pool_status_list, config->sw_ver, config->domain_id};
}

// Down and remove come without a config, so their events carry just version, node and state; the
// other fields match what record_event gives for a null config.
repl::NodeEvent bare_event(cdb::version version, net::node_id node, NodeState state) {
  return {version, node, state, {}, {}, dm::sw_version::current(), {}};
}

// Emits one pool_status trace event per pool in the record, so three pools give three events. The
// enabled check keeps the list from being walked while that tracepoint is off. A null config is
// accepted, because the callers pass theirs on unchecked.
void trace_pools(cdb::version version, net::node_id node, const node_config* config) {
  if (!config || !tracepoint_enabled(tq_node, pool_status)) return;
  for (const pool_status& p : config->pool_status_list) tracepoint(tq_node, pool_status, version, node, &p);
}

}  // namespace

tq::Status node_add(repl::Context& ctx, cdb::version version, net::node_id node, const node_config* config) {
  tracepoint(tq_node, node_add, version, node, config);
  trace_pools(version, node, config);
  // record_event copes with a null config, so a node without a record is still announced.
  return repl::Notifier(ctx).notify_node(record_event(version, node, NodeState::add, config));
}

tq::Status node_up(repl::Context& ctx, cdb::version version, net::node_id node, const node_config* config) {
  tracepoint(tq_node, node_up, version, node, config);
  trace_pools(version, node, config);
  return repl::Notifier(ctx).notify_node(record_event(version, node, NodeState::up, config));
}

tq::Status node_storage_down(repl::Context& ctx, cdb::version version, net::node_id node, const node_config* config) {
  tracepoint(tq_node, node_storage_down, version, node);
  trace_pools(version, node, config);
  return repl::Notifier(ctx).notify_node(record_event(version, node, NodeState::storage_down, config));
}

tq::Status node_down(repl::Context& ctx, cdb::version version, net::node_id node) {
  tracepoint(tq_node, node_down, version, node);
  return repl::Notifier(ctx).notify_node(bare_event(version, node, NodeState::down));
}

tq::Status node_remove(repl::Context& ctx, cdb::version version, net::node_id node) {
  LOG_INFO("block node_remove (version %lu, node ID %u)", static_cast<unsigned long>(version), node.val_);
  tracepoint(tq_node, node_remove, version, node);
  return repl::Notifier(ctx).notify_node(bare_event(version, node, NodeState::remove));
}

void domain_state_change(repl::Context& ctx, cdb::version version, const cdb::domain& domain,
                         cdb::DomainPolicy policy) {
  repl::Notifier(ctx).notify_domain_change(repl::DomainEvent{version, domain, policy});
}

void runtime_config_change(repl::Context& ctx, const runtime_config& options) {
  repl::Notifier(ctx).notify_runtime_config_change(options);
}

tq::Status block_state_change(repl::Context& ctx, cdb::version version, BlockUpdateType type,
                              cdb::block_state* state, cdb::op_id op_id, cdb::token token, block_update_flags flags) {
  if (!state) {
    LOG_ERROR("%s: no volume given", "block_state_change");
    return tq::Status::invalid_value;
  }
  // Tracing comes before the notify, so a change that is then refused still shows in the trace.
  // The replication sets follow as one event each, behind a check that skips the loop while their
  // tracepoint is off.
  tracepoint(tq, block_state_change, version, type, state, op_id, token);
  if (tracepoint_enabled(tq, block_state_rset))
    for (const cdb::repl_set& set : state->repl_sets) tracepoint(tq, block_state_rset, version, state, &set);
  const tq::Status s = repl::Notifier(ctx).notify_device(version, type, *state, op_id, token, flags);
  // A refused operation ends here, with the refusal as its outcome: no part
  // took it, so none would report it.
  if (!s.is_ok() && op_id != 0) ctx.cluster().block_state_op_complete(op_id, s);
  // The refusal is returned as well, so with a non-zero op id it is reported twice, by callback
  // and by result.
  return s;
}

// Checks the set count against the aggregation type, then announces the volume as a
// block_state_change of type add. Two sets with AggregationType::none give invalid_value, two sets
// with another type pass, and a single set passes with either.
int64_t block_create(repl::Context& ctx, cdb::block_state* state) {
  if (!state) {
    LOG_ERROR("%s: no volume given", "block_create");
    return tq::Status::invalid_value;
  }
  tracepoint(tq, block_create, state);
  const size_t sets = state->repl_sets.size();
  if (sets == 0) {
    LOG_ERROR("Minimum number of replication sets is 1, given: %lu", static_cast<unsigned long>(sets));
    return tq::Status::invalid_value;
  }
  // Without aggregation nothing stripes the volume over its sets.
  if (sets > 1 && state->aggregation_state.type_ == AggregationType::none) {
    LOG_ERROR("Only one replication set is allowed for no aggregation");
    return tq::Status::invalid_value;
  }
  // With op id 0 no completion is sent, so a refusal by the notifier comes back just as this
  // return value. The version announced is the record's own.
  return block_state_change(ctx, state->version, BlockUpdateType::add, state, 0, 0, block_update_flags{}).value();
}
