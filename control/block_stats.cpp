// The block API functions that answer from what the runtime context itself
// holds (the node load table, the messenger's peer traffic, the state
// machine engine, the system monitor's scan files) and the stop notice of
// BlockUninit.
#include <mutex>

#include "control/block_api.h"
#include "control/coordinator_part.h"
#include "control/engine/repl_context.h"
#include "control/system_monitor.h"
#include "control/target_store.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"

int64_t block_active_requests(active_requests* out) {
  TQ_ASSERT(out != nullptr);
  long count = 0;
  StateMachine::dump_sms(&count);
  out->reqt_cnts = count;
  return 0;
}

void cdb_event(repl::Context*, ClusterDbEvent event) {
  // While the control plane has lost its database, machines waiting for a
  // cluster change cannot get one: their watch times must not fire.
  StateMachine::change_timeout_check(event == ClusterDbEvent::connection_resumed);
}

void block_uninit(repl::Context& ctx) { ctx.cluster().shutdown(); }

int64_t block_dump_stats(repl::Context&) {
  // The file-system datastore has nothing to dump; the native volume store
  // is not part of this program yet.
  return 0;
}

void cluster_stats_update(repl::Context& ctx, const node_load* loads, uint32_t n) {
  if (n >= ClusterStats::max_nodes) return;  // the handler refuses it first
  ctx.cluster_stats().update_stats(loads, n);
}

int32_t storage_load_get(repl::Context& ctx, storage_load* out) {
  ctx.cluster_stats().fill_node_stats(out);
  return 0;
}

void node_stats_get(repl::Context& ctx, node_stat* out) {
  // The record points into arrays that stay valid until the next call. They
  // are kept per RPC thread, so that two calls at once (two control-plane
  // threads) never replace each other's arrays while they are read.
  thread_local std::vector<block_stat> volumes;
  thread_local std::vector<net_stat> peers;
  volumes.clear();
  if (auto ds = coordinator_of(ctx)) volumes = ds->get_block_stats();
  out->vol_stats = volumes.data();
  out->num_vols = static_cast<uint32_t>(volumes.size());
  peers.clear();
  if (auto m = ctx.messenger()) peers = m->get_net_stats();
  out->net_stats = peers.data();
  out->num_nodes = static_cast<uint32_t>(peers.size());
  // The target datastore's figures: its pools, its write log and the
  // timestamp records of its replicas.
  if (repl::target::DataStoreInterface* ds = target_store(ctx)) {
    ds->fill_node_stats(out);
    ds->fill_stats(out->target_vol_stats);
  }
}

// The scan files are the system monitor's, whichever datastore runs.
std::string device_scan_last_status(repl::Context&) { return SystemMonitor::instance()->last_scan_status(); }
std::string device_scan_running_status(repl::Context&) { return SystemMonitor::instance()->running_scan_status(); }
