// The engine's records of the cluster as the control plane describes it:
// the whole view handed to the engine at start (cdb::ClusterState), one
// node's configuration (node_config), one volume (cdb::block_state) with its
// replication sets (cdb::repl_set).
//
// Plain values built by the control-plane conversion (control/convert.h),
// which checks every count and node id first; the constructors here assert
// their invariants, so they are never fed unchecked outside input. Once
// built they are copied into immutable snapshots and not changed in place,
// except through repl_set::remove_node. Any thread may read a record it
// holds; none is shared for writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/cluster_types.h"
#include "messaging/domain_info.h"
#include "messaging/node_id.h"
#include "messaging/node_list.h"
#include "messaging/pool_status.h"
#include "runtime/flagset.h"
#include "runtime/io_types.h"

namespace cdb {
using op_id = uint64_t;  // a control-plane operation, reported back on completion
}  // namespace cdb

namespace net {
// The id of no node (a volume attached nowhere).
inline constexpr node_id invalid_node_id{0xFFFFFFFFu};
}  // namespace net

namespace dm {
// The pool of a node that is in no replication set.
inline constexpr pool_id invalid_pool_id{0xFFFFFFFFu};
}  // namespace dm

enum class ReplicationType : uint32_t { simple = 1 };
enum class AggregationType : uint32_t { none = 1, basic = 2 };
enum class FlushMode : uint32_t { strict = 0, delayed = 1, skip = 4 };
enum class Xattr : uint32_t { none = 0, cow_ondemand = 1 };

// What a volume-state change does to the volume.
enum class BlockUpdateType : uint32_t { add = 0, change = 1, remove = 2 };
enum class block_update_flag : uint32_t { none = 0, detach_force = 1 };
using block_update_flags = flagset<block_update_flag, unsigned int>;
enum class CloneSetType : uint32_t { curr_set = 0, node_set = 1 };
enum class ClusterDbEvent : uint32_t { connection_stopped = 0, connection_resumed = 1 };

namespace dm {

// How a volume is striped over its replication sets.
struct AggregationState {
  io::len stripe_size_;
  AggregationType type_ = AggregationType::none;

  friend bool operator==(const AggregationState&, const AggregationState&) = default;
};

}  // namespace dm

// One node of the cluster as the cluster database knows it.
struct node_config {
  NodeState state = NodeState::not_present;
  std::string addr;  // address for the node-to-node protocol
  dm::sw_version sw_ver;
  std::vector<pool_status> pool_status_list;
  cdb::domain_id domain_id;

  friend bool operator==(const node_config&, const node_config&) = default;
};

namespace cdb {

// One replication set of a volume. Invariants (asserted by the list
// constructor): pool_ids has one entry per node of `nodes`, by slot
// position, and new_rset_pool_ids one per node of new_rset_nodes.
struct repl_set {
  dm::rset_id id = 0;
  dm::node_list nodes;
  std::vector<dm::pool_id> pool_ids;
  dm::node_subset curr_nodes;  // slots of `nodes` whose replicas are current
  dm::node_list new_rset_nodes;
  std::vector<dm::pool_id> new_rset_pool_ids;
  dm::node_list new_rset_source_nodes;
  dm::node_list remove_nodes;

  repl_set() = default;
  // `current` names nodes; each one found in `nodes` marks its slot, and a
  // current node outside `nodes` is ignored.
  repl_set(dm::rset_id id, const dm::node_list& nodes, const dm::node_list& current,
           const dm::node_list& new_rset_nodes, const dm::node_list& remove_nodes,
           std::vector<dm::pool_id> pool_ids, std::vector<dm::pool_id> new_rset_pool_ids,
           const dm::node_list& new_rset_source_nodes);

  // Deletes the node from `nodes`, closing the gap, and keeps every current
  // node marked at its new slot. pool_ids is left for the caller to reset.
  // A node that is not in the set changes nothing.
  void remove_node(net::node_id node);

  friend bool operator==(const repl_set&, const repl_set&) = default;
};

// One volume.
struct block_state {
  static constexpr int64_t default_stripe_size = 512 * 1024;

  cdb::version version = 0;
  dm::dev_id dev_id = 0;
  ReplicationType replication_type = ReplicationType::simple;
  dm::AggregationState aggregation_state;
  io::off size;
  net::node_id mounted_on = net::invalid_node_id;  // its coordinator
  std::vector<repl_set> repl_sets;                  // in stripe order
  bool no_device = false;                           // no kernel block device
  bool abort_on_failure = false;
  bool readonly = false;
  bool log_data = false;
  bool async_io = false;
  Cos cos = Cos::none;
  FlushMode flush_mode = FlushMode::strict;
  int32_t early_ack_threshold = 0;
  int32_t queue_depth = 0;
  uint64_t create_time = 0;
  dm::dev_id parent_id = 0;
  Xattr xattr = Xattr::none;
  bool proxy_write = false;

  block_state() = default;
  // Copies the fields and the `num_sets` sets at `sets`; the stripe size is
  // always default_stripe_size. proxy_write is set by the caller afterwards.
  block_state(dm::dev_id dev_id, cdb::version version, ReplicationType replication_type,
              AggregationType aggregation, io::off size, bool abort_on_failure, bool readonly,
              net::node_id mounted_on, bool no_device, uint32_t num_sets, const repl_set* sets,
              bool log_data, bool async_io, Cos cos, FlushMode flush_mode, int32_t early_ack_threshold,
              int32_t queue_depth, uint64_t create_time, dm::dev_id parent_id, Xattr xattr);

  // The node holds a replica of some set.
  bool has_node(net::node_id node) const noexcept;
  // The node is being added to some set.
  bool adding_node(net::node_id node) const noexcept;
  bool has_or_adding_node(net::node_id node) const noexcept { return has_node(node) || adding_node(node); }
  // The node's pool in the first set that holds it; invalid_pool_id if none.
  dm::pool_id get_pool_id(net::node_id node) const noexcept;

  friend bool operator==(const block_state&, const block_state&) = default;
};

struct cluster_domain_state {
  std::vector<domain> domains;
  DomainPolicy policy = DomainPolicy::eventual;

  friend bool operator==(const cluster_domain_state&, const cluster_domain_state&) = default;
};

// The cluster database's view handed to the engine at start.
struct ClusterState {
  cdb::version version = 0;
  std::vector<node_config> nodes;  // record i describes node i
  std::vector<block_state> devices;
  cluster_domain_state domain_info;
};

}  // namespace cdb
