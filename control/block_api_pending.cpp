// Block API functions whose engine (runtime context, datastores, messenger,
// state-machine engine) is not part of this program yet. Each answers
// tq::Status::not_supported where it has a result and does nothing where it
// has none; no context can exist, so the context functions are unreachable
// through the handlers (which check ds_context first). The engine replaces
// this file.
#include "control/block_api.h"
#include "runtime/tq_assert.h"
#include "trace/tq_tp.h"

namespace {
constexpr tq::Status pending = tq::Status::not_supported;
}

int64_t block_repair(const runtime_config*, const std::string&, const std::string&) { return pending; }

void block_state_clone(repl::Context&, cdb::block_state* state, dm::dev_id, cdb::op_id op_id,
                       const std::string& mount_path, bool, bool, const std::string&, std::vector<net::node_id>) {
  if (!state) return;
  tracepoint(tq, block_state_clone, op_id, mount_path.c_str(), state);
  if (tracepoint_enabled(tq, block_state_rset))
    for (const cdb::repl_set& set : state->repl_sets) tracepoint(tq, block_state_rset, state->version, state, &set);
}
void block_state_notify_failed(repl::Context&, cdb::token token) { tracepoint(tq, block_state_notify_failed, token); }
int32_t block_quiesce(repl::Context&, dm::dev_id, cdb::op_id, const std::string&, const std::string&, uint32_t) {
  return pending;
}
int32_t block_unquiesce(repl::Context&, dm::dev_id) { return pending; }
int32_t block_restore(repl::Context&, dm::dev_id, dm::dev_id, cdb::op_id) { return pending; }
void ping(repl::Context&, net::node_id, cdb::op_id) {}
void block_finish_io(repl::Context&, dm::dev_id, cdb::op_id) {}
int32_t block_minor(repl::Context&, cdb::block_state*, int*) { return pending; }
bool block_can_clone(repl::Context&, dm::dev_id) { return false; }
int64_t block_bytes_used(repl::Context&, dm::dev_id, uint64_t*) { return pending; }
tq::Status block_migrate(repl::Context&, dm::dev_id, dm::dev_id) { return pending; }
diff_extents block_diff_extents(repl::Context&, dm::pool_id, dm::dev_id, dm::dev_id, dm::dev_id, io::off, uint32_t) {
  diff_extents d;
  d.status = pending;
  return d;
}
unique_blocks_size_stat_map get_unique_blocks_size_stat(repl::Context&, dm::pool_id) { return {}; }
tq::Status device_status_get(repl::Context&, dm::dev_id, block_status*, uint32_t) { return pending; }
std::vector<std::pair<dm::dev_id, std::vector<std::pair<dm::rset_id, common::VolumeReplStatus>>>>
devices_repl_status(repl::Context&) {
  return {};
}
tq::Status device_scan_start(repl::Context&, bool) { return pending; }
int64_t device_scan_stop(repl::Context&, bool) { return pending; }
std::string device_scan_last_status(repl::Context&) { return scan_status_unavailable; }
std::string device_scan_running_status(repl::Context&) { return scan_status_unavailable; }
