// Conversion between the control plane's messages and the engine's records.
//
// No message type travels into the engine: the RPC handlers turn requests
// into the records of cluster_state.h, storage_config.h and cluster_stats.h
// with these functions, and statistics records back into messages. They are
// plain functions without state, callable from any thread; an absent
// sub-message reads as its default instance.
//
// Every count, list length and node id that comes from the control plane is
// checked here, before an engine type (whose constructors assert) sees it. A
// refused message gets an ERROR line saying what was wrong and
// tq::Status::invalid_value; the output is then unspecified and must not be
// used, and the engine is not called.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/common.pb.h"
#include "control/engine/cluster_state.h"
#include "control/engine/cluster_stats.h"
#include "control/engine/iostats.h"
#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "runtime/status.h"

// Node ids index the messenger's peer table and the load table: an id from
// the control plane must be below this (which also keeps it clear of the
// 16-bit list marks 0xFFFE and 0xFFFF).
inline constexpr uint32_t max_node_ids = ClusterStats::max_nodes;

// A node id from a message, checked against the id space.
[[nodiscard]] tq::Status node_id_from_message(uint64_t value, net::node_id& out);

// A path from a message: empty (none) or absolute, without ".." components
// or NUL bytes. `what` names the field in the ERROR line of a refusal.
[[nodiscard]] tq::Status check_path_from_message(const std::string& path, const char* what);

// Enumerations, message to engine. The fallback for a value the engine does
// not list is given with each.
NodeState get_enum_NodeState(int value);                           // not_present
Cos map_cos_level(int value);                                       // COS_LOW -> low, else high
cdb::DomainPolicy get_enum_DomainPolicy(int value);                 // EVENTUAL -> eventual, else strict
BlockDeviceMediumType get_enum_medium(int value);                   // magnetic
config::TargetDataStoreType get_enum_TargetDsType(int value);       // external_fs
ClusterDbEvent get_enum_ClusterDbEvent(int value);                  // connection_resumed
block_runtime_state get_enum_block_runtime_state(int value);        // invalid
common::BlockRuntimeState block_runtime_state_2_BlockRuntimeState(block_runtime_state s);  // INVALID

// Aggregation types by name: AGGR_TYPE_NONE is none and AGGR_TYPE_BASIC
// basic (the two enumerations number them differently). Any other value is
// refused (ERROR line naming the volume and the value).
[[nodiscard]] tq::Status get_enum_AggregationType(uint32_t value, dm::dev_id volume, AggregationType& out);
common::AggregationType aggregation_type_2_AggregationType(AggregationType t);  // AGGR_TYPE_NONE

// A volume update type. BLOCK_TRY_CHANGE is the change it names; any type
// the engine does not know is refused (ERROR line naming the volume and the
// type) so that nothing is removed by mistake.
[[nodiscard]] tq::Status get_enum_BlockUpdateType(int value, dm::dev_id volume, BlockUpdateType& out);
// The pool store for a pool type; a type without a store here is refused.
[[nodiscard]] tq::Status get_enum_PoolType(int value, config::PoolType& out);

// Volume states.
struct block_state_deleter {
  void operator()(cdb::block_state* p) const noexcept;
};
using block_state_ptr = std::unique_ptr<cdb::block_state, block_state_deleter>;

[[nodiscard]] tq::Status ReplSet_2_repl_set(const common::ReplSet& m, cdb::repl_set& out);
[[nodiscard]] tq::Status BlockState_2_block_state(const common::BlockState& m, block_state_ptr& out);
// The message of a proposed volume state. The fields the control plane does
// not read back (stripe size, journal, class of service, flush mode and the
// other tuning fields, each set's source nodes) are left at their defaults.
void block_state_2_BlockState(const cdb::block_state& s, common::BlockState* out);
// Frees a state made by BlockState_2_block_state; null is allowed.
void free_block_state(cdb::block_state* state);

// Nodes, domains, storage.
void SwVersion_2_sw_version(const common::SwVersion& m, dm::sw_version& out);
void NodeConfig_2_node_config(const common::NodeConfig& m, node_config& out);
// An unknown domain state leaves out.state as it was.
void Domain_to_domain(const common::Domain& m, cdb::domain& out);
config::storage_resource data_pool_storage_resource_parser(const common::StorageResourceType& m);
config::pool_info PoolInformation_2_pool_info(const common::PoolInformation& m);
void StorageLoad_2_storage_load(const common::StorageLoad& m, storage_load& out);

// Statistics, engine to message.
void disk_stat_2_DiskStat(const disk_stat& s, common::DiskStat* out);
void net_stat_2_NetStat(const net_stat& s, common::NetStat* out);
void pool_stat_2_PoolStat(const pool_stat& s, common::PoolStat* out);
void block_stat_2_BlockStat(const block_stat& s, common::BlockStat* out);
void target_vol_stat_2_TargetDsStat(const target_vol_stat& s, common::TargetDsStat* out);
void block_status_2_BlockStatus(const block_status& s, common::BlockStatus* out);

// A replication set's health for the control plane, from its runtime state
// and the membership of its current instance.
common::VolumeReplStatus rset_replication_status(block_runtime_state state, const cdb::repl_set& set);

// Whole requests.

// BlockInit: the cluster state and storage configuration (the runtime
// options are converted apart, with RuntimeConfig_2_runtime_config).
[[nodiscard]] tq::Status BlockInitRequest_2_cluster_state(const common::BlockInitRequest& m,
                                                          cdb::ClusterState& state, config::Storage& storage);

struct block_state_change {
  cdb::version version = 0;
  BlockUpdateType type = BlockUpdateType::change;
  block_state_ptr state;
  cdb::op_id op_id = 0;
  cdb::token token = 0;
  block_update_flags flags;
};
[[nodiscard]] tq::Status BlockStateChangeRequest_2_block_state_change(const common::BlockStateChangeRequest& m,
                                                                      block_state_change& out);

// ClusterStatsUpdate: entry i is node i; `n` must fit both the list and the
// load table.
[[nodiscard]] tq::Status ClusterStatsUpdateRequest_2_node_loads(const common::ClusterStatsUpdateRequest& m,
                                                                std::vector<node_load>& out);

// Runtime options (control/convert_options.cpp). There is no invalid
// option: values are truncated to the field's type, a duration of 0 leaves
// the field as it was, and unknown keys are ignored (with a WARN line naming
// the key, so a misspelt option is noticed).
using rt_option_map = google::protobuf::Map<std::string, uint64_t>;

// Sets `field` from options[key] when the key is present, logging the key
// and the value as received at INFO; the value is truncated to T (for bool:
// value != 0). Instances exist for int32_t, uint8_t, uint32_t, uint64_t,
// bool, common::ChecksumType and common::DebugLevel.
template <class T>
void set_rt_option(T& field, const char* key, const rt_option_map& options);

// The record for an option map: the defaults, replaced by the high-resource
// preset when rt_opts_conf_high is non-zero, then every known key applied.
runtime_config RuntimeConfig_2_runtime_config(const common::RuntimeConfig& options, bool storage_node);
runtime_config RuntimeConfig_2_runtime_config(const common::RuntimeConfig& options, bool storage_node,
                                              unsigned processors);

// The option map that gives `c` back through RuntimeConfig_2_runtime_config
// (every key, durations in their option's unit, rounded down): what the
// control plane is shown as the engine's defaults.
void runtime_config_2_RuntimeConfig(const runtime_config& c, common::RuntimeConfig* out);
