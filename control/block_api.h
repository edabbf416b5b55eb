// The block API: the flat functions through which the control-plane RPC
// handlers (control/service.h) reach the storage engine, and the one place
// where the handlers meet the engine.
//
// Functions taking repl::Context& need a running engine (the handler checks
// ds_context first); the start-up functions, cdb_event and the scan-status
// functions do not. Codes are tq::Status values (0 or a negative errno),
// widened where the reply field is 64-bit. Each runs on the calling RPC
// thread; several may run at once. The running engine is held in
// ds_context (context_slot.h); until it runs, the functions that need it
// report tq::Status::not_supported.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/common.pb.h"
#include "control/context_slot.h"
#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "control/engine/cluster_stats.h"
#include "control/engine/io_driver.h"
#include "control/engine/iostats.h"
#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

struct active_requests {
  int64_t reqt_cnts = 0;
};

struct diff_extents {
  tq::Status status;
  bool eof = false;
  uint64_t truncate_size = 0;
  std::vector<io::range> extents;
};

using unique_blocks_size_stat_map = std::map<dm::dev_id, uint64_t>;

// The scan-status text while no engine runs.
extern const char* const scan_status_unavailable;

// ---- start-up (no running engine needed) ----------------------------------
std::pair<int32_t, context_ptr> block_init(net::node_id identity, const runtime_config& options,
                                           const cdb::ClusterState& state, const config::Storage& storage,
                                           const std::string& shm_name, uint32_t context_id,
                                           std::shared_ptr<ClusterInterface> cluster);
int64_t block_init_check(cdb::version version, net::node_id identity, const std::string& base_dir);
int64_t block_consistency_check();
void block_consistency_check_clear();
int64_t block_repair(const runtime_config* options, const std::string& base_dir, const std::string& base_dir_md);
int64_t block_active_requests(active_requests* out);
void cdb_event(repl::Context* ctx, ClusterDbEvent event);
std::string device_scan_last_status(repl::Context* ctx);
std::string device_scan_running_status(repl::Context* ctx);

// ---- on a running engine ----------------------------------------------------
// BlockUninit: marks the context's callback interface as shutting down.
void block_uninit(repl::Context& ctx);
// Node events: 0, or the status of the engine part that refused the event
// (then the parts after it were not told).
tq::Status node_add(repl::Context& ctx, cdb::version version, net::node_id node, const node_config* config);
tq::Status node_up(repl::Context& ctx, cdb::version version, net::node_id node, const node_config* config);
tq::Status node_storage_down(repl::Context& ctx, cdb::version version, net::node_id node, const node_config* config);
tq::Status node_down(repl::Context& ctx, cdb::version version, net::node_id node);
tq::Status node_remove(repl::Context& ctx, cdb::version version, net::node_id node);
void domain_state_change(repl::Context& ctx, cdb::version version, const cdb::domain& domain,
                         cdb::DomainPolicy policy);
void runtime_config_change(repl::Context& ctx, const runtime_config& options);
// Adds a volume (op id 0, token 0, no flags); invalid_value for a volume
// without replication sets or with several sets and no aggregation, else
// block_state_change's status.
int64_t block_create(repl::Context& ctx, cdb::block_state* state);
// Hands a volume event to the engine parts. A part that refuses it (see
// Notifier::notify_device) leaves every part untouched; the refusal is
// returned and, for an operation (op id not 0), reported as its completion.
tq::Status block_state_change(repl::Context& ctx, cdb::version version, BlockUpdateType type, cdb::block_state* state,
                        cdb::op_id op_id, cdb::token token, block_update_flags flags);
void block_state_clone(repl::Context& ctx, cdb::block_state* state, dm::dev_id global_id, cdb::op_id op_id,
                       const std::string& mount_path, bool readonly, bool freezefs, const std::string& quiesce_id,
                       std::vector<net::node_id> skip_nodes);
void block_state_notify_failed(repl::Context& ctx, cdb::token token);
int32_t block_quiesce(repl::Context& ctx, dm::dev_id volume, cdb::op_id op_id, const std::string& mount_path,
                      const std::string& quiesce_id, uint32_t timeout_sec);
int32_t block_unquiesce(repl::Context& ctx, dm::dev_id volume);
int32_t block_restore(repl::Context& ctx, dm::dev_id volume, dm::dev_id snap, cdb::op_id op_id);
void ping(repl::Context& ctx, net::node_id node, cdb::op_id op_id);
void block_finish_io(repl::Context& ctx, dm::dev_id volume, cdb::op_id op_id);
int32_t block_minor(repl::Context& ctx, cdb::block_state* state, int* minor);
bool block_can_clone(repl::Context& ctx, dm::dev_id volume);
int64_t block_bytes_used(repl::Context& ctx, dm::dev_id volume, uint64_t* bytes);
tq::Status block_migrate(repl::Context& ctx, dm::dev_id source, dm::dev_id destination);
diff_extents block_diff_extents(repl::Context& ctx, dm::pool_id pool, dm::dev_id volume, dm::dev_id snap,
                                dm::dev_id prev_snap, io::off offset, uint32_t max_extents);
unique_blocks_size_stat_map get_unique_blocks_size_stat(repl::Context& ctx, dm::pool_id pool);
int64_t block_dump_stats(repl::Context& ctx);
// One record per replication set of the volume, in set order, at most
// `max_count`; -2 when no coordinator device of the volume is here.
tq::Status device_status_get(repl::Context& ctx, dm::dev_id volume, std::vector<block_status>& out,
                             uint32_t max_count);
void node_stats_get(repl::Context& ctx, node_stat* out);
// The coordinator's devices with the replication status of each set.
std::vector<std::pair<dm::dev_id, std::vector<std::pair<dm::rset_id, common::VolumeReplStatus>>>>
devices_repl_status(repl::Context& ctx);
void cluster_stats_update(repl::Context& ctx, const node_load* loads, uint32_t n);
int32_t storage_load_get(repl::Context& ctx, storage_load* out);
void block_io(repl::Context& ctx, dm::dev_id volume, const grpc::rdwr_req& req);
tq::Status device_scan_start(repl::Context& ctx, bool resume);
int64_t device_scan_stop(repl::Context& ctx, bool pause);
std::string device_scan_last_status(repl::Context& ctx);
std::string device_scan_running_status(repl::Context& ctx);
