/*
 * Builds the per-set view that requests consult: which slots are current, next, clean and written,
 * how many answers make a read or write quorum, and whether I/O can run at all. Nodes are sorted
 * once at construction, and subsets are slot bits that mean something only against that sorted
 * list. Changes go through copy constructors or setters, which recompute the derived fields:
 * domain groups first, then write nodes and read sizes. The quorum tests then only read those
 * fields. The free functions at the end translate between nodes, slots, pools and byte offsets,
 * and classify resyncs.
 */
#include "coordinator/rset_instance.h"

#include <algorithm>
#include <array>

#include "coordinator/device.h"
#include "coordinator/device_state.h"
#include "coordinator/rset.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace {

// Sorts the five slots ascending by node id, empty slots last, and moves the
// members of every subset along with their nodes.
dm::node_list sort_slots(const dm::node_list& nodes, std::initializer_list<dm::node_subset*> subsets) {
  // With slots 7, empty, 3, 5, empty, order becomes 2, 3, 0, 1, 4 and the sorted list starts 3, 5,
  // 7. A subset holding old slot 0 (node 7) then holds slot 2.
  std::array<int, dm::max_repl_nodes> order;  // new slot -> old slot
  for (int i = 0; i < dm::max_repl_nodes; ++i) order[i] = i;
  // The empty value 0xFFFF is above every node id, so it sorts last.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return nodes.at(a).val_ < nodes.at(b).val_; });
  dm::node_list sorted;
  for (int i = 0; i < dm::max_repl_nodes; ++i)
    if (!nodes.slot_empty(order[i])) sorted.set(i, net::node_id(nodes.at(order[i])));
  // Each subset is rebuilt in a local, because its old bits are still being read while the new
  // ones are set.
  for (dm::node_subset* s : subsets) {
    dm::node_subset moved;
    for (int i = 0; i < dm::max_repl_nodes; ++i)
      if ((*s)[order[i]]) moved.add(i);
    *s = moved;
  }
  return sorted;
}

}  // namespace

ReplicationSetInstance::ReplicationSetInstance(tq::intrusive_ptr<ReplicationSet> parent,
                                               const repl::coordinator::DeviceState& state,
                                               const cdb::repl_set& record, const dm::node_list& next_nodes,
                                               dm::rset_flags flags)
    : parent_(std::move(parent)),
      mounted_on_(state.block_state().mounted_on),
      version_(state.block_state().version),
      cdb_state_(record),
      next_nodes_(record.nodes, next_nodes),
      flags_(flags),
      node_states_(state.state_.node_states_),
      pool_states_(state.state_.pool_states_),
      domain_info_(state.state_.domain_info_) {
  // Both subsets were formed against record.nodes, so they must move in the same call that sorts
  // the nodes. The domain groups come next because they store slots of the sorted list, and the
  // read sizes come last because they sum over the groups.
  cdb_state_.nodes = sort_slots(record.nodes, {&cdb_state_.curr_nodes, &next_nodes_});
  init_node_domains();
  recalc_write_nodes();
  recalc_read_sizes();
  // Each pool id stays with its node in the new slot order.
  dm::set_pool_ids(record.nodes, cdb_state_.nodes, record.pool_ids, cdb_state_.pool_ids);
}

// Members are copied by name and the gc base starts afresh. A field added to the class must be
// added here too, or every derived copy loses it.
ReplicationSetInstance::ReplicationSetInstance(const ReplicationSetInstance& o)
    : gc::object(),
      parent_(o.parent_),
      mounted_on_(o.mounted_on_),
      version_(o.version_),
      cdb_state_(o.cdb_state_),
      clean_nodes_(o.clean_nodes_),
      next_nodes_(o.next_nodes_),
      write_nodes_(o.write_nodes_),
      write_quorum_size_(o.write_quorum_size_),
      min_read_size_(o.min_read_size_),
      read_quorum_size_(o.read_quorum_size_),
      flags_(o.flags_),
      node_states_(o.node_states_),
      pool_states_(o.pool_states_),
      domain_info_(o.domain_info_),
      nodes_per_domain_(o.nodes_per_domain_) {}

ReplicationSetInstance::ReplicationSetInstance(const ReplicationSetInstance& o, cdb::version version)
    : ReplicationSetInstance(o) {
  // No derived field depends on the version, so nothing is recomputed.
  version_ = version;
}

ReplicationSetInstance::ReplicationSetInstance(const ReplicationSetInstance& o, dm::rset_flags flags)
    : ReplicationSetInstance(o) {
  flags_ = flags;
  recalc_read_sizes();
}

ReplicationSetInstance::ReplicationSetInstance(const ReplicationSetInstance& o, node_state_ref node_states,
                                               pool_state_ref pool_states, cdb::domain_info_ref domain_info,
                                               cdb::version version)
    : ReplicationSetInstance(o) {
  // The views are replaced before the regrouping, which looks up each node's domain in the new
  // domain_info_.
  node_states_ = std::move(node_states);
  pool_states_ = std::move(pool_states);
  domain_info_ = std::move(domain_info);
  init_node_domains();
  // The all-ones version means "no new version": the copy then keeps the one it took from o.
  if (version != ~cdb::version(0)) version_ = version;
}

ReplicationSetInstance::ReplicationSetInstance(const ReplicationSetInstance& o, const NodeEventState& event)
    : ReplicationSetInstance(o, event.states_, event.pool_states_, o.domain_info_, event.version_) {}

ReplicationSetInstance::~ReplicationSetInstance() = default;

// The last release defers the deletion instead of freeing at once, since RCU readers may still
// hold the uncounted pointer from get_instance_ptr.
void intrusive_ptr_release(const ReplicationSetInstance* p) noexcept {
  if (p->refcnt_.drop()) gc::deferred_delete(const_cast<ReplicationSetInstance*>(p));
}

// ---- setters -----------------------------------------------------------------

void ReplicationSetInstance::set_clean_nodes(const dm::node_list& nodes) {
  // Whether clean equals current decides between reading one node and reading a quorum, so the
  // sizes follow every change of the clean nodes.
  clean_nodes_ = subset_of(nodes);
  recalc_read_sizes();
}

void ReplicationSetInstance::set_next_nodes(const dm::node_list& nodes) {
  next_nodes_ = subset_of(nodes);
  init_node_domains();
  recalc_write_nodes();
}

void ReplicationSetInstance::set_curr_nodes(const dm::node_list& nodes) {
  cdb_state_.curr_nodes = subset_of(nodes);
  // Groups must be rebuilt before recalc_read_sizes, which sums over them.
  init_node_domains();
  recalc_write_nodes();
  recalc_read_sizes();
}

// Unpacks the slots to node ids so that the list overload does all the recomputing.
void ReplicationSetInstance::set_curr_nodes(dm::node_subset nodes) { set_curr_nodes(nodes.unpack(this->nodes())); }

void ReplicationSetInstance::set_flags(dm::rset_flags flags) {
  flags_ = flags;
  recalc_read_sizes();
}

void ReplicationSetInstance::set_resync_switch(bool value) {
  flags_.set(dm::rset_flag::resync_switch_in_progress, value);
}

void ReplicationSetInstance::recalc_write_nodes() {
  // The quorum is a majority of the current nodes alone, though next nodes are written as well.
  // With current slots 0, 1, 2 and next slots 1, 2, 3, writes go to four nodes and the quorum size
  // is 2.
  write_quorum_size_ = static_cast<uint8_t>(cdb_state_.curr_nodes.count() / 2 + 1);
  write_nodes_ = cdb_state_.curr_nodes | next_nodes_;
}

bool ReplicationSetInstance::device_readonly() const {
  if (!parent_) return false;
  repl::coordinator::Device* dev = parent_->dev_ptr();
  if (!dev) return false;
  // Holds a counted reference to the device for the length of the call. Without a parent or a
  // device the set counts as writable.
  tq::intrusive_ptr<repl::coordinator::Device> hold(dev, tq::ref_action::clone);
  return hold->readonly();
}

void ReplicationSetInstance::recalc_read_sizes() {
  const dm::node_subset curr = cdb_state_.curr_nodes;
  const int c = curr.count();
  // When all current nodes are clean, or the device is read-only, one answer is enough. Two empty
  // subsets also compare equal, so a set without current nodes gets sizes of 1.
  if (device_readonly() || clean_nodes_ == curr) {
    min_read_size_ = 1;
    read_quorum_size_ = 1;
    return;
  }
  min_read_size_ = static_cast<uint8_t>(c);
  uint8_t sum = 0;  // 8 bits, as the field
  // Each domain contributes half its nodes, rounded up: groups of 3 and 2 give 2 + 1 = 3. Rounding
  // per domain can exceed the plain half, as three groups of 1 give 3 where (3 + 1) / 2 is 2.
  for (const domain_group& g : nodes_per_domain_) sum = static_cast<uint8_t>(sum + (g.first.count() + 1) / 2);
  // The plain half serves when no node was grouped. With 4 nodes it is 2, which together with a
  // write majority of 3 exceeds 4, so a read meets at least one node of the last quorum write.
  read_quorum_size_ = sum != 0 ? sum : static_cast<uint8_t>((c + 1) / 2);
}

// Groups the current nodes by domain id. Nodes being removed and nodes of inactive domains join no
// group, so the groups may cover fewer nodes than curr_nodes.
void ReplicationSetInstance::init_node_domains() {
  nodes_per_domain_.clear();
  const dm::node_list& list = nodes();
  for (auto it = cdb_state_.curr_nodes.index_begin(); it != cdb_state_.curr_nodes.index_end(); ++it) {
    const net::node_id node(list.at(*it));
    if (dm::node_in_list(cdb_state_.remove_nodes, node)) continue;
    const cdb::domain& d = domain_info_ ? domain_info_->domain_for_node(node) : cdb::domain_info::no_domain;
    if (d.state == cdb::DomainState::inactive) continue;
    auto g = std::find_if(nodes_per_domain_.begin(), nodes_per_domain_.end(),
                          [&](const domain_group& e) { return e.second == d.id; });
    // Continues with the iterator that insert returns, since the insertion may invalidate the old
    // one.
    if (g == nodes_per_domain_.end()) g = nodes_per_domain_.insert(g, domain_group(dm::node_subset(), d.id));
    g->first.add(dm::node_index(list, node));
  }
}

// ---- quorum tests ----------------------------------------------------------------

namespace {

// Domains bind writes only when the policy is strict and at least two groups exist; with a single
// group the overall count already decides.
bool strict_domains(const ReplicationSetInstance& i) {
  return i.nodes_per_domain().size() >= 2 && i.domain_info() && i.domain_info()->policy == cdb::DomainPolicy::strict;
}

}  // namespace

bool ReplicationSetInstance::has_write_quorum(const dm::node_subset& s) const {
  // The overall majority comes first, then a majority in each strict domain. With groups of 3 and
  // 2, three answers from the first group reach the size of 3 but fail on the second, which needs
  // 2.
  if (s.count() < write_quorum_size_) return false;
  if (!strict_domains(*this)) return true;
  for (const domain_group& g : nodes_per_domain_)
    if (intersection(s, g.first).count() < g.first.count() / 2 + 1) return false;
  return true;
}

bool ReplicationSetInstance::has_read_quorum(const dm::node_subset& s) const {
  if (s.count() < read_quorum_size_) return false;
  // A read size of 1 means any single node will do, so no domain shares are asked for.
  if (read_quorum_size_ == 1 || nodes_per_domain_.size() < 2) return true;
  // Whatever the policy: a read must see every domain's share.
  for (const domain_group& g : nodes_per_domain_)
    if (intersection(s, g.first).count() < (g.first.count() + 1) / 2) return false;
  return true;
}

// Weaker than a quorum: one node from each group is enough. Without strict domains even an empty
// set passes.
bool ReplicationSetInstance::has_domains(const dm::node_subset& s) const {
  if (!strict_domains(*this)) return true;
  for (const domain_group& g : nodes_per_domain_)
    if (intersection(s, g.first).none()) return false;
  return true;
}

bool ReplicationSetInstance::has_domains(const dm::node_list& nodes) const { return has_domains(subset_of(nodes)); }

ReplicationSetInstance::ReplIOState ReplicationSetInstance::repl_io_state() const {
  const dm::node_subset curr = cdb_state_.curr_nodes;
  // The result is ranked: one current node that is up with its pool up settles it as up, otherwise
  // full wins over down_error, and plain down remains when nothing was counted.
  if (curr.none()) return ReplIOState::down;
  int full = 0, down = 0;
  const dm::node_list& list = nodes();
  for (auto it = curr.index_begin(); it != curr.index_end(); ++it) {
    const net::node_id node(list.at(*it));
    // The views come from the control plane: a pool it did not list counts
    // as a pool that is not present rather than a broken invariant.
    const pool_status* pool = nullptr;
    // The node comes from the instance's own list, so node_pool_id finds it; pool_ids must still
    // have an entry for each node, or its assertion fires.
    if (pool_states_) pool = find_pool_state(*pool_states_, node, dm::node_pool_id(list, pool_ids(), node));
    const PoolState pstate = pool ? pool->state_ : PoolState::not_present;
    // A node the state view does not cover counts neither as full nor as down.
    if (!node_states_ || node.val_ >= node_states_->size()) continue;
    switch ((*node_states_)[node.val_]) {
      case NodeState::storage_down:
        ++full;
        break;
      case NodeState::down:
        // A down node counts towards down_error only once its pool is marked down for long; a
        // shorter outage leaves the result at plain down.
        if (pool && pool->down_for_long_) ++down;
        break;
      case NodeState::up:
        if (pstate == PoolState::up) return ReplIOState::up;
        if (pstate == PoolState::full)
          ++full;
        else
          ++down;
        break;
      case NodeState::not_present:
      case NodeState::add:
      case NodeState::remove:
        break;
    }
  }
  if (full > 0) return ReplIOState::full;
  if (down > 0) return ReplIOState::down_error;
  return ReplIOState::down;
}

// ---- free functions -------------------------------------------------------------

namespace dm {

// Pool ids run parallel to the list's iteration order, so the rank found here indexes pools
// directly. Nodes 3, 5, 7 with pools 10, 11, 12 give 11 for node 5. The node must be in the list.
pool_id node_pool_id(const node_list& nodes, const pool_list& pools, net::node_id node) {
  size_t rank = 0;
  auto it = nodes.begin();
  for (; it != nodes.end(); ++it, ++rank)
    if (net::node_id(*it) == node) break;
  TQ_ASSERT(it != nodes.end());
  TQ_ASSERT(rank < pools.size());
  return pools[rank];
}

void set_pool_ids(const node_list& old_nodes, const node_list& new_nodes, const pool_list& old_pools,
                  pool_list& new_pools) {
  // Old nodes 7, 3 with pools 20, 21 become 21, 20 for new nodes 3, 7. Entries added by the resize
  // start at 0, and a node missing from the old list leaves its entry untouched. The two pool
  // lists must be distinct objects, as the old one is read throughout.
  new_pools.resize(new_nodes.size(), pool_id(0));
  size_t i = 0;
  for (auto it = new_nodes.begin(); it != new_nodes.end(); ++it, ++i)
    if (old_nodes.find(net::node_id(*it)) >= 0) new_pools[i] = node_pool_id(old_nodes, old_pools, net::node_id(*it));
}

// Searches the raw slots, so the result is a slot number usable in a node_subset, unlike the rank
// in node_pool_id. An absent node ends in the assertion.
int node_index(const node_list& list, net::node_id node) {
  const net::node_id16* it = std::find(list.all_begin(), list.all_end(), net::node_id16(node));
  TQ_ASSERT(it != list.all_end());
  return static_cast<int>(it - list.all_begin());
}

uint32_t map_offset(const AggregationState& aggr, io::off offset, uint32_t num_sets) {
  switch (aggr.type_) {
    case AggregationType::none:
      return 0;
    case AggregationType::basic:
      // Stripes go round the sets in turn: with stripe size 4 and 3 sets, offset 22 lies in stripe
      // 5 and maps to set 2. Both the stripe size and num_sets must be nonzero.
      return static_cast<uint32_t>((offset.to_ulong() / aggr.stripe_size_.to_ulong()) % num_sets);
  }
  TQ_ASSERT(!"Not implemented");
  return 0;
}

bool is_trivial_resync(const ReplicationSetInstance& i) {
  // All next nodes are already clean, though the membership may still have to change: current 0,
  // 1, 2 with clean and next both 0, 1 is trivial but not a no-op. The any() test keeps two empty
  // subsets from passing as equal.
  return i.clean_nodes().any() && i.clean_nodes() == i.next_nodes() &&
         !i.flags().test(rset_flag::current_needs_resync);
}

bool is_noop_resync(const ReplicationSetInstance& i) {
  // Also requires next to equal current, so neither data nor membership would change.
  return i.clean_nodes().any() && i.clean_nodes() == i.next_nodes() && i.next_nodes() == i.curr_nodes() &&
         !i.flags().test(rset_flag::current_needs_resync);
}

cdb::version min_version(const std::vector<rset_instance_ref>& instances) {
  // Zero stands for "no instances"; front() must not be reached on an empty vector.
  if (instances.empty()) return 0;
  cdb::version v = instances.front()->version();
  for (const rset_instance_ref& i : instances) v = std::min(v, i->version());
  return v;
}

void print_rset(const char* caller, const ReplicationSetInstance& i) {
  // Returns before the node lists are turned into strings, which would be wasted work at lower log
  // levels.
  if (tq::curr_log_level.load(std::memory_order_relaxed) <= 5) return;
  const dm::node_list& n = i.nodes();
  const long dev = i.parent() ? static_cast<long>(i.parent()->dev_id()) : 0;
  LOG_INFO("%s: dev: %ld rset: %u node[ %s ] curr[ %s ] next[ %s ] new_rset [ %s ] remove [ %s ] pool_ids [ %s ]  "
           "new_pool_ids [ %s ]",
           caller, dev, i.repl_set_id(), to_string(n).c_str(), to_string(i.curr_nodes(), n).c_str(),
           to_string(i.next_nodes(), n).c_str(), to_string(i.new_rset_nodes()).c_str(),
           to_string(i.remove_nodes()).c_str(),
           node_list_to_string(i.pool_ids().begin(), i.pool_ids().end()).c_str(),
           node_list_to_string(i.new_rset_pool_ids().begin(), i.new_rset_pool_ids().end()).c_str());
}

}  // namespace dm

bool pool_online(const BlockState& state, dm::rset_id rset, net::node_id node) {
  const repl::DeviceState& views = state.device_state->state_;
  const cdb::block_state& block = *views.block_state_;
  TQ_ASSERT(rset < block.repl_sets.size());
  const cdb::repl_set& set = block.repl_sets[rset];
  // This test runs before the membership lookup, so a node that is unknown or not up yields false
  // without reaching the assertion below.
  if (!views.node_states_ || node.val_ >= views.node_states_->size() ||
      (*views.node_states_)[node.val_] != NodeState::up)
    return false;
  dm::pool_id pool;
  // The set's own nodes take precedence over new_rset_nodes, and each list is paired with its own
  // pool ids. A node that is up must be in one of them.
  if (set.nodes.find(node) >= 0) {
    pool = dm::node_pool_id(set.nodes, set.pool_ids, node);
  } else {
    auto itr = std::find(set.new_rset_nodes.begin(), set.new_rset_nodes.end(), net::node_id16(node));
    TQ_ASSERT(itr != set.new_rset_nodes.end());
    pool = dm::node_pool_id(set.new_rset_nodes, set.new_rset_pool_ids, node);
  }
  const pool_status* p = views.pool_states_ ? find_pool_state(*views.pool_states_, node, pool) : nullptr;
  // A pool missing from the view counts as offline.
  return p && p->state_ == PoolState::up;
}

dm::pool_list get_pool_list(const dm::pool_id* pools, unsigned count) {
  // A null pointer gives an empty list whatever the count says.
  if (!pools) return {};
  return dm::pool_list(pools, pools + count);
}
