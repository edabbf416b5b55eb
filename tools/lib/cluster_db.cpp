/*
 * Keeps the cluster's state in memory (nodes, domains, runtime options and volumes) and turns it
 * into the protobuf messages that describe it to the nodes. One counter, version_, orders the
 * changes: the mutators shown to raise it do so as they edit the state, and a request that carries
 * a version takes the value after that edit. The init requests read the state without changing it.
 * Edits to a volume's replica sets are checked first and then handed to change_volume as a
 * callback, while a node's own proposal is merged into the stored record. Messages are only built
 * and returned here; sending them is left to the caller.
 */
#include "tools/lib/cluster_db.h"

#include <algorithm>
#include <vector>

#include "messaging/cluster_types.h"

namespace tools {

namespace {
// Used both for the domain entry made in the constructor and for each node's domain id, so the
// nodes refer to a domain that init_request lists.
const char* const domain_name = "domain0";
// Name of the shared-memory write-log pool under /dev/shm (private per node).
const char* const shm_name = "bufpool.shm";
}  // namespace

// The sizes come from nodes_, not from the parameter, which is empty once moved from. This needs
// nodes_ to be declared before state_, pool_down_ and sw_ in the class, since members are
// initialised in declaration order. Nodes start as NODE_ADD and turn NODE_UP only through node_up.
cluster_db::cluster_db(std::vector<node_entry> nodes)
    : nodes_(std::move(nodes)), state_(nodes_.size(), common::NODE_ADD), pool_down_(nodes_.size(), false),
      sw_(nodes_.size(), dm::sw_version::current()) {
  domains_[domain_name] = common::DOMAIN_STATE_ACTIVE;
}

// Builds the message from the current state on each call, so a changed software version or pool
// state shows up in the next request that includes the node. The id indexes the per-node vectors
// unchecked and must be below the node count.
common::NodeConfig cluster_db::node_config(uint32_t id) const {
  common::NodeConfig c;
  c.set_state(state_[id]);
  c.set_addr("tcp://127.0.0.1:" + std::to_string(nodes_[id].msg_port));
  c.set_domain_id(domain_name);
  // Every node runs this very build unless told otherwise.
  const dm::sw_version sw = sw_[id];
  c.mutable_sw_ver()->set_major(sw.major);
  c.mutable_sw_ver()->set_minor(sw.minor);
  c.mutable_sw_ver()->set_revision(sw.revision);
  c.mutable_sw_ver()->set_patch(sw.patch);
  c.mutable_sw_ver()->set_build(sw.build);
  // One pool per node, with the node's id as pool id. init_request and add_volume number pools the
  // same way, and the three must agree.
  auto* p = c.add_pool_status_list();
  p->set_id(id);
  p->set_state(pool_down_[id] ? common::POOL_DOWN : common::POOL_UP);
  return c;
}

// Changes only what later messages report: version_ stays as it is and no request is built. An
// unknown id returns false.
bool cluster_db::set_sw_version(uint32_t id, const dm::sw_version& v) {
  if (id >= nodes_.size()) return false;
  sw_[id] = v;
  return true;
}

bool cluster_db::set_pool_down(uint32_t id, bool down) {
  if (id >= nodes_.size()) return false;
  pool_down_[id] = down;
  return true;
}

// The node must be a valid index. The version is the current one and is not raised by asking.
common::BlockInitCheckRequest cluster_db::init_check_request(uint32_t node, uint64_t tag) const {
  common::BlockInitCheckRequest r;
  r.set_version(version_);
  r.set_identity(node);
  r.set_base_dir(nodes_[node].base_dir);
  r.set_tag(tag);
  return r;
}

// A full picture of the cluster as of version_: all nodes, including the receiver itself, all
// volumes, domains and options, plus the receiver's own directories and pool. Being const, it can
// be built again for another node at the same version. The node must be a valid index.
common::BlockInitRequest cluster_db::init_request(uint32_t node, uint64_t tag) const {
  common::BlockInitRequest r;
  r.set_driver_type(common::BLOCK_DRIVER_NATIVE);
  r.set_identity(node);
  r.set_num_nodes(nodes_.size());
  for (uint32_t i = 0; i < nodes_.size(); ++i) *r.add_nodes() = node_config(i);
  r.set_num_devices(volumes_.size());
  for (const auto& [id, v] : volumes_) *r.add_devices() = v;
  r.set_base_dir(nodes_[node].base_dir);
  r.set_base_dir_md(nodes_[node].base_dir_md);
  r.set_shm_name(shm_name);
  r.set_context_id(0);
  r.set_version(version_);
  r.set_tag(tag);
  r.set_num_data_pools(1);
  const node_entry& n = nodes_[node];
  r.set_target_ds_type(n.native ? common::TARGET_DS_TYPE_VUD : common::TARGET_DS_TYPE_EXTERNAL_FS);
  r.set_data_pool_type(pool_type_);
  // The write log (the native store's journal) on a device of the node's
  // own; without one the write log is a file in the metadata directory.
  if (!n.journal_dev.empty()) r.set_journal_dev(n.journal_dev);
  auto* pool = r.add_data_pool_info();
  pool->set_base_dir(n.base_dir);
  pool->set_data_pool_id(node);
  // The native store's pool is a data file of this size under base_dir,
  // its metadata on the same file (a pool's base_dir_md would name a
  // separate metadata device).
  if (!n.native) pool->set_base_dir_md(n.base_dir_md);
  // Only a native store gets an id and size for its data pool; the other kind is described by its
  // two directories alone.
  if (n.native) {
    pool->mutable_data_pool()->set_id(std::to_string(node));
    pool->mutable_data_pool()->set_size(n.pool_size);
  }
  for (const auto& [id, state] : domains_) {
    auto* d = r.add_domains();
    d->set_id(id);
    d->set_state(state);
  }
  r.set_policy(common::DOMAIN_POLICY_STRICT);
  for (const auto& [name, value] : options_) (*r.mutable_rt_conf()->mutable_rt_options())[name] = value;
  return r;
}

// A repeat for a node that is already up still yields a request, but at the unchanged version:
// from version 7 the first call gives 8, and a second call gives 8 again. The index must be valid.
common::NodeRequestWithConfig cluster_db::node_up(uint32_t about, uint64_t tag) {
  if (state_[about] != common::NODE_UP) {
    state_[about] = common::NODE_UP;
    ++version_;
  }
  common::NodeRequestWithConfig r;
  r.set_version(version_);
  r.set_node_id(about);
  *r.mutable_node() = node_config(about);
  r.set_tag(tag);
  return r;
}

// Returns nothing for an unknown node or one already down, and then leaves version_ alone, so a
// caller has no message to send. A node still in NODE_ADD can go down too.
std::optional<common::NodeRequest> cluster_db::node_down(uint32_t about, uint64_t tag) {
  if (about >= nodes_.size() || state_[about] == common::NODE_DOWN) return std::nullopt;
  state_[about] = common::NODE_DOWN;
  common::NodeRequest r;
  r.set_version(++version_);
  r.set_node(about);
  r.set_tag(tag);
  return r;
}

// An id not seen before is inserted, and the version rises even when the state is the same as
// before.
common::DomainStateChangeNotifyRequest cluster_db::domain_change(const std::string& id, common::DomainState state,
                                                                 uint64_t tag) {
  domains_[id] = state;
  common::DomainStateChangeNotifyRequest r;
  r.set_version(++version_);
  r.mutable_domain()->set_id(id);
  r.mutable_domain()->set_state(state);
  r.set_update_type(common::DOMAIN_CHANGE_TYPE_UPDATE);
  r.set_policy(common::DOMAIN_POLICY_STRICT);
  r.set_tag(tag);
  return r;
}

// The request carries the whole option map, not just the entry that changed, so options set
// earlier are repeated in it.
common::RuntimeConfigChangeRequest cluster_db::option_change(const std::string& name, uint64_t value, uint64_t tag) {
  options_[name] = value;
  ++version_;
  common::RuntimeConfigChangeRequest r;
  for (const auto& [n, v] : options_) (*r.mutable_rt_conf()->mutable_rt_options())[n] = v;
  // Every node of this cluster holds data.
  r.set_is_storage_node(true);
  r.set_tag(tag);
  return r;
}

// Unlike the builders above, this accepts an out-of-range node and answers NODE_NOT_PRESENT.
common::NodeState cluster_db::state(uint32_t node) const {
  return node < state_.size() ? state_[node] : common::NODE_NOT_PRESENT;
}

// Creates a volume and lays its replica sets over the nodes. A dev_id already in use returns false
// before anything changes, leaving version_ and out as they were.
bool cluster_db::add_volume(uint64_t dev_id, uint64_t size, const volume_shape& shape, common::BlockState& out) {
  if (volumes_.count(dev_id)) return false;
  common::BlockState v;
  v.set_version(++version_);
  v.set_dev_id(dev_id);
  v.set_size(size);
  v.set_stripe_size(static_cast<uint32_t>(shape.stripe_size));
  // An explicit aggregation type wins; otherwise more than one set gives BASIC, and a single set
  // gives NONE.
  v.set_aggregation_type(shape.aggregation ? *shape.aggregation
                                           : shape.sets > 1 ? uint32_t(common::AGGR_TYPE_BASIC)
                                                            : uint32_t(common::AGGR_TYPE_NONE));
  v.set_mounted_on(shape.mounted_on);
  v.set_readonly(shape.readonly);
  v.set_journal(shape.log_data);
  v.set_async_io(shape.async_io);
  v.set_flush_mode(shape.flush_mode);
  v.set_early_ack_threshold(shape.early_ack_threshold);
  v.set_num_repl_sets(shape.sets);
  const uint32_t n = static_cast<uint32_t>(nodes_.size());
  // Zero replicas means all nodes, and the result is capped by the node count and by five. With 7
  // nodes, 0 replicas gives 5 and 3 gives 3; with 2 nodes, 3 replicas gives 2.
  const uint32_t width = std::min<uint32_t>(shape.replicas ? shape.replicas : n, std::min<uint32_t>(n, 5));
  for (uint32_t set = 0; set < shape.sets; ++set) {
    auto* rs = v.add_repl_sets();
    rs->set_id(set);
    rs->set_num_nodes(width);
    rs->set_num_curr_nodes(width);
    std::vector<uint32_t> members;
    // Each set starts one node further on, which spreads the sets over the cluster. With 4 nodes
    // and width 3, set 2 takes 2, 3, 0, sorted below to 0, 2, 3. As width is at most n, no node
    // appears twice, and with no nodes the loop does not run, so there is no modulo by zero.
    for (uint32_t i = 0; i < width; ++i) members.push_back((set + i) % n);
    std::sort(members.begin(), members.end());  // sets list their nodes in id order
    for (uint32_t node : members) {
      rs->add_nodes(node);
      rs->add_pool_ids(node);
      rs->add_curr_nodes(node);
    }
  }
  volumes_[dev_id] = v;
  out = v;
  return true;
}

// Records a snapshot as a volume of its own, copied from the parent and narrowed to the nodes in
// made. Fails without changes if the parent is unknown or snap_id is taken by any volume or
// snapshot.
bool cluster_db::add_snapshot(uint64_t dev_id, uint64_t snap_id, bool readonly, const std::vector<uint32_t>& made,
                              common::BlockState& out) {
  auto it = volumes_.find(dev_id);
  if (it == volumes_.end() || volumes_.count(snap_id)) return false;
  common::BlockState v = it->second;
  v.set_version(++version_);
  v.set_dev_id(snap_id);
  v.set_mounted_on(0xFFFFFFFFu);  // attached nowhere
  v.set_readonly(readonly);
  v.set_parent_id(dev_id);
  // The version stands in for a clock: a later snapshot gets a larger create time.
  v.set_create_time(version_);
  v.clear_tag();
  const auto in = [](const std::vector<uint32_t>& l, uint32_t n) { return std::find(l.begin(), l.end(), n) != l.end(); };
  for (common::ReplSet& rs : *v.mutable_repl_sets()) {
    // A copy is a copy of the members' data: an add or removal running on
    // the volume is none of the snapshot's.
    rs.clear_new_rset_nodes();
    rs.clear_new_rset_pool_ids();
    rs.clear_new_rset_source_nodes();
    rs.set_num_nr_nodes(0);
    rs.clear_remove_nodes();
    rs.set_num_remove_nodes(0);
    bool any = false;
    for (uint32_t n : rs.nodes()) any = any || in(made, n);
    // A set with none of its nodes in made keeps its full member list rather than becoming empty.
    if (!any) continue;
    // Built from an empty set, so only the fields filled in below survive. With nodes 0, 1, 2 and
    // made holding 0 and 2, the result lists 0 and 2, both counts are 2, and both nodes are
    // current whatever the parent's current list says.
    common::ReplSet kept;
    kept.set_id(rs.id());
    for (int i = 0; i < rs.nodes_size(); ++i) {
      if (!in(made, rs.nodes(i))) continue;
      kept.add_nodes(rs.nodes(i));
      if (i < rs.pool_ids_size()) kept.add_pool_ids(rs.pool_ids(i));
      kept.add_curr_nodes(rs.nodes(i));
    }
    kept.set_num_nodes(static_cast<uint32_t>(kept.nodes_size()));
    kept.set_num_curr_nodes(static_cast<uint32_t>(kept.curr_nodes_size()));
    rs = kept;
  }
  volumes_[snap_id] = v;
  out = v;
  return true;
}

// Starts adding a node to a set. Returns an empty string on success, otherwise the reason; all
// checks come before change_volume, so a refusal changes nothing. The set is an index into the
// volume's list, and pool is taken as given.
std::string cluster_db::add_node_to_set(uint64_t dev_id, uint32_t set, uint32_t node, uint32_t pool,
                                        const std::vector<uint32_t>& sources, uint64_t op_id,
                                        common::BlockStateChangeRequest& change) {
  auto it = volumes_.find(dev_id);
  if (it == volumes_.end()) return "no volume " + std::to_string(dev_id);
  if (set >= static_cast<uint32_t>(it->second.repl_sets_size()))
    return "volume " + std::to_string(dev_id) + " has no set " + std::to_string(set);
  if (node >= nodes_.size()) return "no node " + std::to_string(node);
  const common::ReplSet& rs = it->second.repl_sets(static_cast<int>(set));
  const auto holds = [](const google::protobuf::RepeatedField<uint32_t>& l, uint32_t n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  if (holds(rs.nodes(), node) || holds(rs.new_rset_nodes(), node))
    return "node " + std::to_string(node) + " is in set " + std::to_string(set) + " already";
  // The new node list is the set's whole membership once the add is done:
  // the members, the nodes already being added, and this one.
  const int added = rs.new_rset_nodes_size() == 0 ? rs.nodes_size() : rs.new_rset_nodes_size();
  // Nodes still being added count towards the limit: three members with two more under way are
  // refused, while four members with no add running may take a fifth.
  if (added >= 5) return "set " + std::to_string(set) + " holds five nodes";
  for (uint32_t s : sources)
    if (!holds(rs.curr_nodes(), s)) return "source " + std::to_string(s) + " is no current node of the set";
  (void)change_volume(dev_id, op_id, [&](common::BlockState& b) {
    common::ReplSet* r = b.mutable_repl_sets(static_cast<int>(set));
    // The first add copies the present members in, later ones only append. For members 0 and 1,
    // adding 2 gives 0, 1, 2 and a count of 3; adding 3 then gives 0, 1, 2, 3. The nodes list
    // itself stays untouched, which is what lets cancel_add undo this.
    if (r->new_rset_nodes_size() == 0) {
      for (uint32_t n : r->nodes()) r->add_new_rset_nodes(n);
      for (uint32_t p : r->pool_ids()) r->add_new_rset_pool_ids(p);
    }
    r->add_new_rset_nodes(node);
    r->add_new_rset_pool_ids(pool);
    r->set_num_nr_nodes(static_cast<uint32_t>(r->new_rset_nodes_size()));
    // A new source list replaces the earlier one; an empty one leaves the sources of an add
    // already running in place.
    if (!sources.empty()) {
      r->clear_new_rset_source_nodes();
      for (uint32_t s : sources) r->add_new_rset_source_nodes(s);
    }
  }, change);
  return "";
}

// Takes the node out of the member and current lists in one step, with the same return convention
// as add_node_to_set.
std::string cluster_db::remove_node_from_set(uint64_t dev_id, uint32_t set, uint32_t node, uint64_t op_id,
                                             common::BlockStateChangeRequest& change) {
  auto it = volumes_.find(dev_id);
  if (it == volumes_.end()) return "no volume " + std::to_string(dev_id);
  if (set >= static_cast<uint32_t>(it->second.repl_sets_size()))
    return "volume " + std::to_string(dev_id) + " has no set " + std::to_string(set);
  const common::ReplSet& rs = it->second.repl_sets(static_cast<int>(set));
  if (std::find(rs.nodes().begin(), rs.nodes().end(), node) == rs.nodes().end())
    return "node " + std::to_string(node) + " is no member of set " + std::to_string(set);
  if (rs.nodes_size() == 1) return "node " + std::to_string(node) + " is the last member of set " + std::to_string(set);
  // The new node list repeats the existing members, so a removal during an add would leave the
  // node listed there.
  if (rs.new_rset_nodes_size() != 0) return "set " + std::to_string(set) + " is adding a node";
  (void)change_volume(dev_id, op_id, [&](common::BlockState& b) {
    common::ReplSet* r = b.mutable_repl_sets(static_cast<int>(set));
    // Starts from a full copy so that the set's other fields carry over; only the three lists are
    // rebuilt.
    common::ReplSet kept = *r;
    kept.clear_nodes();
    kept.clear_pool_ids();
    kept.clear_curr_nodes();
    for (int i = 0; i < r->nodes_size(); ++i) {
      if (r->nodes(i) == node) continue;
      kept.add_nodes(r->nodes(i));
      if (i < r->pool_ids_size()) kept.add_pool_ids(r->pool_ids(i));
    }
    // Filtered on its own because the current nodes may be fewer than the members, so the two
    // counts can differ.
    for (uint32_t n : r->curr_nodes())
      if (n != node) kept.add_curr_nodes(n);
    kept.set_num_nodes(static_cast<uint32_t>(kept.nodes_size()));
    kept.set_num_curr_nodes(static_cast<uint32_t>(kept.curr_nodes_size()));
    *r = kept;
  }, change);
  return "";
}

// Drops all nodes being added to the set, not just the latest one. Clearing the new-node fields is
// enough, since an add leaves the member lists alone.
std::string cluster_db::cancel_add(uint64_t dev_id, uint32_t set, uint64_t op_id,
                                   common::BlockStateChangeRequest& change) {
  auto it = volumes_.find(dev_id);
  if (it == volumes_.end()) return "no volume " + std::to_string(dev_id);
  if (set >= static_cast<uint32_t>(it->second.repl_sets_size()))
    return "volume " + std::to_string(dev_id) + " has no set " + std::to_string(set);
  if (it->second.repl_sets(static_cast<int>(set)).new_rset_nodes_size() == 0)
    return "set " + std::to_string(set) + " adds no node";
  (void)change_volume(dev_id, op_id, [&](common::BlockState& b) {
    common::ReplSet* r = b.mutable_repl_sets(static_cast<int>(set));
    r->clear_new_rset_nodes();
    r->clear_new_rset_pool_ids();
    r->clear_new_rset_source_nodes();
    r->set_num_nr_nodes(0);
  }, change);
  return "";
}

// Merges a node's proposed volume state into the stored record and fills in the change to
// announce. An unknown volume returns false with change untouched.
bool cluster_db::apply_proposal(const common::BlockStateNotifyRequest& p, common::BlockStateChangeRequest& change) {
  auto it = volumes_.find(p.block_state().dev_id());
  if (it == volumes_.end()) return false;
  // Fields not overwritten below, such as the size and the set members, are taken from the
  // proposal. A new field owned by the control plane must join the list below, or a proposal will
  // replace its stored value.
  common::BlockState s = p.block_state();
  // A daemon's record leaves out what only the control plane sets: the
  // stored values stand.
  const common::BlockState& old = it->second;
  s.set_stripe_size(old.stripe_size());
  s.set_journal(old.journal());
  s.set_cos(old.cos());
  s.set_flush_mode(old.flush_mode());
  s.set_early_ack_threshold(old.early_ack_threshold());
  s.set_async_io(old.async_io());
  s.set_queue_depth(old.queue_depth());
  s.set_parent_id(old.parent_id());
  s.set_create_time(old.create_time());
  s.set_nodiscard(old.nodiscard());
  s.set_xattr(old.xattr());
  s.set_proxy_write(old.proxy_write());
  // The source nodes of a running add are the control plane's too: they
  // stand while the set still has new nodes, and go with the add.
  for (int i = 0; i < s.repl_sets_size() && i < old.repl_sets_size(); ++i) {
    // Sets are matched by position. Sources named in the proposal are dropped first, so a matched
    // set ends up with the stored ones or none.
    common::ReplSet* r = s.mutable_repl_sets(i);
    r->clear_new_rset_source_nodes();
    if (r->new_rset_nodes_size() != 0) *r->mutable_new_rset_source_nodes() = old.repl_sets(i).new_rset_source_nodes();
  }
  s.set_version(++version_);
  s.clear_tag();
  // old refers to this very entry, so the overwrite must come after the last read from it.
  it->second = s;
  change.Clear();
  change.set_version(version_);
  change.set_update_type(common::BLOCK_CHANGE);
  *change.mutable_block_state() = s;
  change.set_op_id(0);
  // Hands the proposal's token back, so the change can be matched to the proposal it answers.
  change.set_token(p.token());
  return true;
}

}  // namespace tools
