// ReplicationSetInstance: the membership of one replication set at one
// cluster version (which nodes hold replicas, which are current, clean and
// next, which receive writes, the quorum and read sizes derived from them)
// together with the node, pool and domain views it was derived from.
//
// An instance is built and adjusted by one thread (the set's machine) and is
// immutable once published; any thread then reads it without locks. The
// count is atomic; the last release hands the instance to gc::deferred_delete.
// Every failure here is a broken invariant (assertion).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/cluster_state.h"
#include "messaging/block_state_event.h"
#include "messaging/cluster_snapshot.h"
#include "messaging/domain_info.h"
#include "messaging/node_event.h"
#include "messaging/node_list.h"
#include "messaging/pool_status.h"
#include "runtime/flagset.h"
#include "runtime/gc.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/refcnt.h"

class ReplicationSet;
namespace repl::coordinator {
class DeviceState;
}

namespace dm {

inline constexpr int max_repl_nodes = node_list::max_nodes;

// Repair flags of an instance, by bit number.
enum class rset_flag : unsigned {
  resync_switch_in_progress = 0,  // a replica add is switching the set over
  current_needs_resync = 1,       // a removal shrank the set: resync even when clean
  remove_started = 2,             // the first node of remove_nodes is being removed
};
using rset_flags = flagset<rset_flag, unsigned char>;

using pool_list = std::vector<pool_id>;

}  // namespace dm

class ReplicationSetInstance : public gc::object {
 public:
  enum class ReplIOState : uint32_t { up = 0, full = 1, down = 2, down_error = 3 };
  // Current nodes of one active failure domain (in order of first appearance).
  using domain_group = std::pair<dm::node_subset, cdb::domain_id>;

  // From the cluster record: nodes sorted, subsets and pools following
  // their nodes, quorums and read sizes derived.
  ReplicationSetInstance(tq::intrusive_ptr<ReplicationSet> parent, const repl::coordinator::DeviceState& state,
                         const cdb::repl_set& record, const dm::node_list& next_nodes, dm::rset_flags flags);
  ReplicationSetInstance(const ReplicationSetInstance& o);
  ReplicationSetInstance(const ReplicationSetInstance& o, cdb::version version);
  ReplicationSetInstance(const ReplicationSetInstance& o, dm::rset_flags flags);
  // New views taken over; the version is kept when `version` is all ones.
  // Quorum and read sizes are copied, only the domain groups are rebuilt.
  ReplicationSetInstance(const ReplicationSetInstance& o, node_state_ref node_states, pool_state_ref pool_states,
                         cdb::domain_info_ref domain_info, cdb::version version);
  ReplicationSetInstance(const ReplicationSetInstance& o, const NodeEventState& event);
  ~ReplicationSetInstance() override;

  // ---- setters: only on an instance no other thread can see yet
  void set_clean_nodes(const dm::node_list& nodes);
  void set_next_nodes(const dm::node_list& nodes);
  void set_curr_nodes(const dm::node_list& nodes);
  void set_curr_nodes(dm::node_subset nodes);
  void set_flags(dm::rset_flags flags);
  void set_resync_switch(bool value);
  void recalc_write_nodes();
  void recalc_read_sizes();
  void init_node_domains();

  // ---- quorum and domain tests (subsets over nodes())
  bool has_write_quorum(const dm::node_subset& s) const;
  bool has_read_quorum(const dm::node_subset& s) const;
  bool has_domains(const dm::node_subset& s) const;
  bool has_domains(const dm::node_list& nodes) const;
  bool next_has_required_domains() const { return has_domains(next_nodes_); }
  ReplIOState repl_io_state() const;

  // ---- fields
  const dm::node_list& nodes() const { return cdb_state_.nodes; }
  dm::node_subset curr_nodes() const { return cdb_state_.curr_nodes; }
  dm::node_subset next_nodes() const { return next_nodes_; }
  dm::node_subset clean_nodes() const { return clean_nodes_; }
  dm::node_subset write_nodes() const { return write_nodes_; }
  uint8_t write_quorum_size() const { return write_quorum_size_; }
  uint8_t min_read_size() const { return min_read_size_; }
  uint8_t read_quorum_size() const { return read_quorum_size_; }
  cdb::version version() const { return version_; }
  dm::rset_flags flags() const { return flags_; }
  net::node_id mounted_on() const { return mounted_on_; }
  ReplicationSet* parent() const { return parent_.get(); }
  const cdb::repl_set& cdb_state() const { return cdb_state_; }
  const cdb::domain_info_ref& domain_info() const { return domain_info_; }
  dm::rset_id repl_set_id() const { return cdb_state_.id; }
  const std::vector<domain_group>& nodes_per_domain() const { return nodes_per_domain_; }

  dm::node_list curr_nodes_list() const { return cdb_state_.curr_nodes.unpack(nodes()); }
  dm::node_list next_nodes_list() const { return next_nodes_.unpack(nodes()); }
  dm::node_list clean_nodes_list() const { return clean_nodes_.unpack(nodes()); }
  const node_state_ref& node_states_ref() const { return node_states_; }
  const pool_state_ref& pool_states_ref() const { return pool_states_; }
  const dm::node_list& new_rset_nodes() const { return cdb_state_.new_rset_nodes; }
  const dm::node_list& new_rset_source_nodes() const { return cdb_state_.new_rset_source_nodes; }
  const dm::node_list& remove_nodes() const { return cdb_state_.remove_nodes; }
  const dm::pool_list& pool_ids() const { return cdb_state_.pool_ids; }
  const dm::pool_list& new_rset_pool_ids() const { return cdb_state_.new_rset_pool_ids; }
  const NodeStateList& node_states() const { return *node_states_; }
  const node_pool_status_list& pool_states() const { return *pool_states_; }

  friend void intrusive_ptr_add_ref(const ReplicationSetInstance* p) noexcept { p->refcnt_.add(); }
  friend void intrusive_ptr_release(const ReplicationSetInstance* p) noexcept;

 private:
  // Whether the volume's coordinator device is read-only (through the set).
  bool device_readonly() const;
  // A subset of the slots of nodes() that hold a node of the list.
  dm::node_subset subset_of(const dm::node_list& list) const { return dm::node_subset(nodes(), list); }

  // Fixed once published; set by the creating thread before that.
  tq::intrusive_ptr<ReplicationSet> parent_;
  mutable tq::refcnt<unsigned int> refcnt_{1};
  net::node_id mounted_on_;
  cdb::version version_ = 0;
  cdb::repl_set cdb_state_;
  dm::node_subset clean_nodes_;
  dm::node_subset next_nodes_;
  dm::node_subset write_nodes_;
  uint8_t write_quorum_size_ = 0;
  uint8_t min_read_size_ = 0;
  uint8_t read_quorum_size_ = 0;
  dm::rset_flags flags_;
  node_state_ref node_states_;
  pool_state_ref pool_states_;
  cdb::domain_info_ref domain_info_;
  std::vector<domain_group> nodes_per_domain_;
};

using rset_instance_ref = tq::intrusive_ptr<const ReplicationSetInstance>;

namespace dm {

// The pool of a node: the entry of `pools` at the node's rank among the
// occupied slots of `nodes`. The node must be in the list.
pool_id node_pool_id(const node_list& nodes, const pool_list& pools, net::node_id node);
// `new_pools` resized to the nodes of `new_nodes` (new entries 0); entry i
// becomes the pool of the i-th node of `new_nodes` as found in the old list
// and pools; a node absent from the old list keeps its entry.
void set_pool_ids(const node_list& old_nodes, const node_list& new_nodes, const pool_list& old_pools,
                  pool_list& new_pools);
// The slot of a node that must be in the list.
int node_index(const node_list& list, net::node_id node);
// The set index of a volume offset.
uint32_t map_offset(const AggregationState& aggr, io::off offset, uint32_t num_sets);
bool is_trivial_resync(const ReplicationSetInstance& i);
bool is_noop_resync(const ReplicationSetInstance& i);
// The lowest version of the instances; 0 for none.
cdb::version min_version(const std::vector<rset_instance_ref>& instances);
// One INFO line describing the instance, when the log threshold is above 5.
void print_rset(const char* caller, const ReplicationSetInstance& i);

}  // namespace dm

// Node up and its pool up in the block state's views; the pool is taken
// from `nodes` or else from `new_rset_nodes` of set `rset`.
bool pool_online(const BlockState& state, dm::rset_id rset, net::node_id node);
dm::pool_list get_pool_list(const dm::pool_id* pools, unsigned count);
