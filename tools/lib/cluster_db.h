// The control-plane stand-in's cluster database: nodes, their pools (one per
// node, over the node's own directories), one domain, the volumes, the
// runtime options every daemon starts with, and one cluster version that
// every change raises. It builds the requests the control plane sends
// (BlockInit, node events, BlockCreate), applies volume-state proposals and
// marks nodes down. Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "callback/cppgo.grpc.pb.h"
#include "common/common.pb.h"
#include "messaging/cluster_types.h"
#include "tools/lib/cluster_nodes.h"

namespace tools {

class cluster_db {
 public:
  explicit cluster_db(std::vector<node_entry> nodes);

  uint64_t version() const { return version_; }
  const std::vector<node_entry>& nodes() const { return nodes_; }

  common::BlockInitCheckRequest init_check_request(uint32_t node, uint64_t tag) const;
  common::BlockInitRequest init_request(uint32_t node, uint64_t tag) const;

  // Marks `about` up (a new version) and returns the event for any daemon.
  common::NodeRequestWithConfig node_up(uint32_t about, uint64_t tag);

  // Marks `about` down with a new version and returns the event every live
  // daemon must be sent; nothing (and no new version) when it is already
  // down or is no node of the cluster.
  std::optional<common::NodeRequest> node_down(uint32_t about, uint64_t tag);

  // The node's state in the database; NODE_NOT_PRESENT past the last node.
  common::NodeState state(uint32_t node) const;

  // The type of every node's pool in later BlockInits (ext4 unless set).
  void set_pool_type(common::PoolType t) { pool_type_ = t; }
  common::PoolType pool_type() const { return pool_type_; }

  // Reports node `id`'s pool down (or up again) in the node's record that
  // later BlockInits and node events carry: a node whose pools are all
  // down stores nothing (a storage head). False for no node of the cluster.
  bool set_pool_down(uint32_t id, bool down);

  // The software version node `id` is announced with in later BlockInits
  // and node events (this build's own unless set): a cluster capability is
  // on only while every node's version supports it. False for no node.
  bool set_sw_version(uint32_t id, const dm::sw_version& v);

  // A runtime option every later BlockInit carries (rt_conf).
  void set_option(const std::string& name, uint64_t value) { options_[name] = value; }

  // Sets a domain's state (a new id adds the domain) with a new version and
  // returns the change every live daemon must be sent; later BlockInits
  // carry the domain too.
  common::DomainStateChangeNotifyRequest domain_change(const std::string& id, common::DomainState state,
                                                       uint64_t tag);

  // Sets a runtime option with a new version and returns the change every
  // live daemon must be sent: all the options, so that a daemon holds the
  // same set as one initialised now.
  common::RuntimeConfigChangeRequest option_change(const std::string& name, uint64_t value, uint64_t tag);

  // How a new volume is laid out. Set i holds `replicas` nodes starting at
  // node i (wrapping), each node's pool being its id; 0 replicas means every
  // node, at most five.
  struct volume_shape {
    uint64_t stripe_size = 1024 * 1024;  // four times 256 KiB
    std::optional<uint32_t> aggregation;  // the schema's value; none for one set, basic for several
    uint32_t sets = 1;
    uint32_t replicas = 0;
    uint32_t mounted_on = 0;
    bool readonly = false;
    bool log_data = false;  // the targets log the data, not only its timestamps
    bool async_io = false;  // replica files opened O_DIRECT, written back by native AIO
    common::FlushMode flush_mode = common::FLUSH_MODE_STRICT;
    // Percentage of the coordinator's write-log pool in use up to which
    // writes are acknowledged once staged there; 0: never early.
    int32_t early_ack_threshold = 0;
  };
  // Adds a volume (a new version). Fails (returns false) when the id is
  // taken.
  bool add_volume(uint64_t dev_id, uint64_t size, common::BlockState& out) {
    return add_volume(dev_id, size, volume_shape{}, out);
  }
  bool add_volume(uint64_t dev_id, uint64_t size, const volume_shape& shape, common::BlockState& out);

  // Records a snapshot the daemons made of volume dev_id as volume snap_id
  // (a new version): the volume's layout, attached nowhere, its parent the
  // volume, created at that version. Its sets list only the nodes of
  // `made` (those that reported their copy, with their pools) and add or
  // remove none: a daemon takes a snapshot as held here when its record
  // lists the node. A set none of whose nodes is in `made` (or an empty
  // `made`: not reported) keeps its members. BlockCreate of snap_id then
  // tells the daemons. False when the volume is unknown or snap_id is taken.
  bool add_snapshot(uint64_t dev_id, uint64_t snap_id, bool readonly, const std::vector<uint32_t>& made,
                    common::BlockState& out);
  // The control plane changes a known volume (a new version): `edit` is
  // applied to its record and `change` is what every daemon must be sent,
  // under `op_id`. False for an unknown volume.
  template <class Edit>
  bool change_volume(uint64_t dev_id, uint64_t op_id, Edit edit, common::BlockStateChangeRequest& change) {
    auto it = volumes_.find(dev_id);
    if (it == volumes_.end()) return false;
    edit(it->second);
    it->second.set_version(++version_);
    change.Clear();
    change.set_version(version_);
    change.set_update_type(common::BLOCK_CHANGE);
    *change.mutable_block_state() = it->second;
    change.set_op_id(op_id);
    return true;
  }

  // Starts adding `node`, with its pool `pool`, to set `set` of a known
  // volume, as the control plane starts a replica add (a new version): the
  // node joins the set's new nodes and its pool the new pools; `sources`,
  // when not empty, become the set's source nodes (the current nodes the
  // new replica may copy from). `change` is what every daemon must be sent,
  // under `op_id`. Returns what is wrong, and changes nothing, when the
  // volume or set is unknown, the node is no node of the cluster or already
  // in the set (or being added to it), the set would hold more than five
  // nodes, or a source is not a current node of the set; else "".
  std::string add_node_to_set(uint64_t dev_id, uint32_t set, uint32_t node, uint32_t pool,
                              const std::vector<uint32_t>& sources, uint64_t op_id,
                              common::BlockStateChangeRequest& change);
  // Takes `node` out of set `set` of a known volume, as the control plane
  // moves a replica off a node (a new version): it leaves the members,
  // their pools and the current nodes; the node's daemon releases its
  // replica. `change` is what every daemon must be sent, under `op_id`.
  // Returns what is wrong, and changes nothing, when the volume or set is
  // unknown, the node is no member of the set, it is the set's last member,
  // or an add runs on the set; else "".
  std::string remove_node_from_set(uint64_t dev_id, uint32_t set, uint32_t node, uint64_t op_id,
                                   common::BlockStateChangeRequest& change);
  // Cancels the add running on set `set` of a known volume, as the control
  // plane does (a new version): the set's new nodes, new pools and source
  // nodes are emptied, its members stay. Returns what is wrong, and changes
  // nothing, when the volume or set is unknown or the set adds no node;
  // else "".
  std::string cancel_add(uint64_t dev_id, uint32_t set, uint64_t op_id, common::BlockStateChangeRequest& change);

  // A daemon proposed a new state for a volume. A known volume takes it with
  // a new version and `change` is what every daemon must be sent; an unknown
  // one is refused (returns false) and the proposer is told with
  // BlockStateNotifyFailed.
  bool apply_proposal(const common::BlockStateNotifyRequest& p, common::BlockStateChangeRequest& change);

  const std::map<uint64_t, common::BlockState>& volumes() const { return volumes_; }

 private:
  common::NodeConfig node_config(uint32_t id) const;

  std::vector<node_entry> nodes_;
  std::vector<common::NodeState> state_;
  std::vector<bool> pool_down_;
  std::vector<dm::sw_version> sw_;
  common::PoolType pool_type_ = common::POOLTYPE_EXT4;
  std::map<uint64_t, common::BlockState> volumes_;
  std::map<std::string, uint64_t> options_;
  std::map<std::string, common::DomainState> domains_;
  uint64_t version_ = 1;
};

}  // namespace tools
