/*
 * Turns control plane messages into the engine's records and the engine's statistics back into
 * messages, keeping no state between calls. A request converter works from the outside in: it
 * checks counts against list lengths, then converts the nested messages, and passes the first
 * refusal straight up to its caller. BlockInitRequest_2_cluster_state and
 * BlockStateChangeRequest_2_block_state_change both go through BlockState_2_block_state, which in
 * turn calls ReplSet_2_repl_set and the node id check for each list. Order matters inside these:
 * nodes are read before the members that refer to them, and domains before the nodes that name
 * them. Converters towards messages have no refusal path and append to repeated fields, so they
 * expect an empty message.
 */
#include "control/convert.h"

#include <cinttypes>
#include <cstdlib>

#include "runtime/dprintf.h"
#include "runtime/path_check.h"

namespace {

constexpr tq::Status invalid = tq::Status::invalid_value;

// Appends the first `count` ids of `ids` to `list`, refusing ids outside the
// id space, a sixth node and a node already listed. `what` names the list
// in the log line.
template <class Ids>
tq::Status append_nodes(const Ids& ids, uint64_t count, dm::node_list& list, const char* what, uint32_t set) {
  // The caller guarantees that `count` is no larger than `ids`, either through count_fits or by
  // passing the list's own length; nothing here checks the index again.
  for (uint64_t i = 0; i < count; ++i) {
    net::node_id node;
    // node_id_from_message refuses without logging, so the line naming the set and the list has to
    // be written here.
    if (tq::Status s = node_id_from_message(ids[static_cast<int>(i)], node); !s.is_ok()) {
      LOG_ERROR("replication set %" PRIu32 ": %s holds node id %" PRIu32 ", refused", set, what,
                static_cast<uint32_t>(ids[static_cast<int>(i)]));
      return s;
    }
    // Tested before the push so that the list never grows past its capacity. It also comes before
    // the duplicate test, so a repeated node arriving at a full list is reported as too many
    // nodes.
    if (list.size() == dm::node_list::max_nodes) {
      LOG_ERROR("replication set %" PRIu32 ": %s has more than %d nodes, refused", set, what,
                dm::node_list::max_nodes);
      return invalid;
    }
    // A node in two slots would upset the health calculation: ReplSet_2_repl_set marks at most one
    // slot per node id as current, so rset_replication_status would see fewer current members than
    // nodes and report DEGRADED even with every node current.
    if (list.find(node) >= 0) {
      LOG_ERROR("replication set %" PRIu32 ": %s names node %" PRIu32 " twice, refused", set, what, node.val_);
      return invalid;
    }
    list.push_back(node);
  }
  return tq::Status::ok;
}

// A count that indexes the lists it describes must fit every one of them.
bool count_fits(uint64_t count, int size, const char* what, uint32_t set) {
  // A count below the list length is accepted and the surplus entries are not read: with a count
  // of 2 and 3 entries, the third is ignored. The size is widened to 64 bits so that a huge count
  // is compared by its full value.
  if (count <= static_cast<uint64_t>(size)) return true;
  LOG_ERROR("replication set %" PRIu32 ": %s is %" PRIu64 " but the list has %d entries, refused", set, what,
            count, size);
  return false;
}

}  // namespace

// The range test runs on the full 64-bit value, before narrowing. Narrowed first, 4294967297 would
// become node 1 and pass. On refusal `out` keeps its old value.
tq::Status node_id_from_message(uint64_t value, net::node_id& out) {
  if (value >= max_node_ids) return invalid;
  out = net::node_id(static_cast<uint32_t>(value));
  return tq::Status::ok;
}

// An empty path means that none was given and passes, so a caller that needs a path must test for
// emptiness itself.
tq::Status check_path_from_message(const std::string& path, const char* what) {
  if (path.empty()) return tq::Status::ok;
  if (tq::is_plain_absolute_path(path)) return tq::Status::ok;
  LOG_ERROR("%s \"%s\" is not an absolute path without \"..\", refused", what, path.c_str());
  return invalid;
}

// Matches constants by name, so the two enumerations need not share their numbering.
NodeState get_enum_NodeState(int value) {
  switch (value) {
    case common::NODE_ADD: return NodeState::add;
    case common::NODE_UP: return NodeState::up;
    case common::NODE_STORAGE_DOWN: return NodeState::storage_down;
    case common::NODE_DOWN: return NodeState::down;
    case common::NODE_REMOVE: return NodeState::remove;
    default: return NodeState::not_present;
  }
}

Cos map_cos_level(int value) { return value == common::COS_LOW ? Cos::low : Cos::high; }

cdb::DomainPolicy get_enum_DomainPolicy(int value) {
  return value == common::DOMAIN_POLICY_EVENTUAL ? cdb::DomainPolicy::eventual : cdb::DomainPolicy::strict;
}

// The medium arrives as a bare number: 1 is SSD and 2 is NVMe, while 0 and everything else count
// as magnetic.
BlockDeviceMediumType get_enum_medium(int value) {
  switch (value) {
    case 1: return STORAGE_MEDIUM_SSD;
    case 2: return STORAGE_MEDIUM_NVME;
    default: return STORAGE_MEDIUM_MAGNETIC;
  }
}

config::TargetDataStoreType get_enum_TargetDsType(int value) {
  return value == common::TARGET_DS_TYPE_VUD ? config::TargetDataStoreType::vud
                                             : config::TargetDataStoreType::external_fs;
}

ClusterDbEvent get_enum_ClusterDbEvent(int value) {
  return value == common::CONNECTION_STOPPED ? ClusterDbEvent::connection_stopped
                                             : ClusterDbEvent::connection_resumed;
}

// Reverses block_runtime_state_2_BlockRuntimeState. The four states listed survive a round trip,
// and so does invalid, by way of the default branch in both directions.
block_runtime_state get_enum_block_runtime_state(int value) {
  switch (value) {
    case common::BLOCK_STATE_CLEAN: return block_runtime_state::clean;
    case common::BLOCK_STATE_RESYNC: return block_runtime_state::resync;
    case common::BLOCK_STATE_RESYNC_FAILED: return block_runtime_state::resync_failed;
    case common::BLOCK_STATE_MAX: return block_runtime_state::max;
    default: return block_runtime_state::invalid;
  }
}

common::BlockRuntimeState block_runtime_state_2_BlockRuntimeState(block_runtime_state s) {
  switch (s) {
    case block_runtime_state::clean: return common::BLOCK_STATE_CLEAN;
    case block_runtime_state::resync: return common::BLOCK_STATE_RESYNC;
    case block_runtime_state::resync_failed: return common::BLOCK_STATE_RESYNC_FAILED;
    case block_runtime_state::max: return common::BLOCK_STATE_MAX;
    default: return common::BLOCK_STATE_INVALID;
  }
}

// `out` is written only when the value is accepted. Callers pass an uninitialised variable, so
// they must test the status before reading it.
tq::Status get_enum_AggregationType(uint32_t value, dm::dev_id volume, AggregationType& out) {
  switch (value) {
    case common::AGGR_TYPE_NONE: out = AggregationType::none; return tq::Status::ok;
    case common::AGGR_TYPE_BASIC: out = AggregationType::basic; return tq::Status::ok;
    default:
      LOG_ERROR("volume %" PRIu64 ": unknown aggregation type %" PRIu32 ", refused", volume, value);
      return invalid;
  }
}

common::AggregationType aggregation_type_2_AggregationType(AggregationType t) {
  return t == AggregationType::basic ? common::AGGR_TYPE_BASIC : common::AGGR_TYPE_NONE;
}

// A change and a try-change give the same engine type, so code after this point cannot tell them
// apart by type. On refusal `out` keeps its old value.
tq::Status get_enum_BlockUpdateType(int value, dm::dev_id volume, BlockUpdateType& out) {
  switch (value) {
    case common::BLOCK_ADD: out = BlockUpdateType::add; return tq::Status::ok;
    case common::BLOCK_CHANGE:
    case common::BLOCK_TRY_CHANGE: out = BlockUpdateType::change; return tq::Status::ok;
    case common::BLOCK_REMOVE: out = BlockUpdateType::remove; return tq::Status::ok;
    default:
      LOG_ERROR("volume %" PRIu64 ": unknown update type %d, volume left unchanged", volume, value);
      return invalid;
  }
}

// As with the aggregation type, `out` is left unwritten on refusal, and
// BlockInitRequest_2_cluster_state returns before using it.
tq::Status get_enum_PoolType(int value, config::PoolType& out) {
  switch (value) {
    case common::POOLTYPE_BTRFS: out = config::PoolType::btrfs; return tq::Status::ok;
    case common::POOLTYPE_DMTHIN: out = config::PoolType::dmthin; return tq::Status::ok;
    case common::POOLTYPE_MDRAID: out = config::PoolType::mdraid; return tq::Status::ok;
    case common::POOLTYPE_EXT4: out = config::PoolType::ext4; return tq::Status::ok;
    default:
      // Storing replicas in a store of another kind than the pool holds
      // would put them where the operator does not expect them.
      LOG_ERROR("pool type %d has no replica store in this daemon, refused", value);
      return invalid;
  }
}

// Goes through free_block_state so that a state is released in one way, whether its smart pointer
// expires or it is freed by hand.
void block_state_deleter::operator()(cdb::block_state* p) const noexcept { free_block_state(p); }

// Pairs with the `new` in BlockState_2_block_state. A state still owned by a block_state_ptr must
// be taken out with release() first, or it would be deleted twice.
void free_block_state(cdb::block_state* state) { delete state; }

// Builds the set in dependency order: counts first, then `nodes`, then the current members as
// positions within `nodes`, and last the lists for a membership change. A refusal part way leaves
// `out` partly filled.
tq::Status ReplSet_2_repl_set(const common::ReplSet& m, cdb::repl_set& out) {
  out = cdb::repl_set();
  const uint32_t set = m.id();
  out.id = set;
  // All counts are tested before anything is read, so the loops below can index freely. A node
  // count is held against both the node list and its pool list, because one index reads both: 3
  // nodes with only 2 pool ids are refused.
  if (!count_fits(m.num_nodes(), m.nodes_size(), "num_nodes", set) ||
      !count_fits(m.num_nodes(), m.pool_ids_size(), "num_nodes (pools)", set) ||
      !count_fits(m.num_curr_nodes(), m.curr_nodes_size(), "num_curr_nodes", set) ||
      !count_fits(m.num_nr_nodes(), m.new_rset_nodes_size(), "num_nr_nodes", set) ||
      !count_fits(m.num_nr_nodes(), m.new_rset_pool_ids_size(), "num_nr_nodes (pools)", set) ||
      !count_fits(m.num_remove_nodes(), m.remove_nodes_size(), "num_remove_nodes", set))
    return invalid;

  if (tq::Status s = append_nodes(m.nodes(), m.num_nodes(), out.nodes, "nodes", set); !s.is_ok()) return s;
  // Keeps pool_ids parallel to nodes: entry i is the pool of the i-th node.
  // block_state_2_BlockState relies on this when it looks up a pool by the node's slot.
  for (uint32_t i = 0; i < m.num_nodes(); ++i) out.pool_ids.emplace_back(m.pool_ids(static_cast<int>(i)));

  // Current members are stored as slot positions in `nodes`, not as ids. With nodes 4, 7, 9 and
  // current nodes 9, 4, positions 2 and 0 are added. The order of `nodes` therefore must not
  // change afterwards without adjusting curr_nodes.
  for (uint32_t i = 0; i < m.num_curr_nodes(); ++i) {
    uint32_t id = m.curr_nodes(static_cast<int>(i));
    // An id outside the id space is treated as not found without being looked up, so a value that
    // the list uses as an internal mark cannot match a slot.
    int pos = id < max_node_ids ? out.nodes.find(net::node_id(id)) : -1;
    if (pos < 0) {
      LOG_ERROR("replication set %" PRIu32 ": current node %" PRIu32 " is not one of its nodes, refused", set, id);
      return invalid;
    }
    // A member named twice would add the same position again and leave fewer distinct members than
    // num_curr_nodes claims.
    if (out.curr_nodes.has(net::node_id(id), out.nodes)) {
      LOG_ERROR("replication set %" PRIu32 ": current node %" PRIu32 " is named twice, refused", set, id);
      return invalid;
    }
    out.curr_nodes.add(pos);
  }

  // With num_nr_nodes at 0 nothing is appended and the new set and its pools stay empty, which is
  // accepted. Unlike the current nodes, these need not appear in `nodes`.
  if (tq::Status s = append_nodes(m.new_rset_nodes(), m.num_nr_nodes(), out.new_rset_nodes, "new_rset_nodes", set);
      !s.is_ok())
    return s;
  for (uint32_t i = 0; i < m.num_nr_nodes(); ++i)
    out.new_rset_pool_ids.emplace_back(m.new_rset_pool_ids(static_cast<int>(i)));

  if (tq::Status s = append_nodes(m.remove_nodes(), m.num_remove_nodes(), out.remove_nodes, "remove_nodes", set);
      !s.is_ok())
    return s;
  // The source nodes come without a separate count, so the list's own length serves, which meets
  // append_nodes' condition by itself. They have no pool ids either.
  return append_nodes(m.new_rset_source_nodes(), static_cast<uint64_t>(m.new_rset_source_nodes_size()),
                      out.new_rset_source_nodes, "new_rset_source_nodes", set);
}

// `out` is emptied first and filled only after every check has passed, so a refusal leaves it null
// rather than holding a half-built state.
tq::Status BlockState_2_block_state(const common::BlockState& m, block_state_ptr& out) {
  out.reset();
  // Fewer sets than the list holds is accepted, and the extra ones are ignored. This check also
  // bounds the allocation of `sets` below by what was really received.
  if (m.num_repl_sets() > static_cast<uint32_t>(m.repl_sets_size())) {
    LOG_ERROR("volume %" PRIu64 ": num_repl_sets is %" PRIu32 " but %d sets are given, refused", m.dev_id(),
              m.num_repl_sets(), m.repl_sets_size());
    return invalid;
  }
  net::node_id mounted_on(m.mounted_on());
  // invalid_node_id lies outside the id space but is let through unchanged; every other value must
  // be a real node id.
  if (mounted_on != net::invalid_node_id && mounted_on.val_ >= max_node_ids) {
    LOG_ERROR("volume %" PRIu64 ": mounted on node id %" PRIu32 ", refused", m.dev_id(), mounted_on.val_);
    return invalid;
  }
  // Left uninitialised because get_enum_AggregationType sets it whenever it returns ok, and any
  // other result leaves the function.
  AggregationType aggregation;
  if (tq::Status s = get_enum_AggregationType(m.aggregation_type(), m.dev_id(), aggregation); !s.is_ok()) return s;
  std::vector<cdb::repl_set> sets(m.num_repl_sets());
  for (uint32_t i = 0; i < m.num_repl_sets(); ++i) {
    if (tq::Status s = ReplSet_2_repl_set(m.repl_sets(static_cast<int>(i)), sets[i]); !s.is_ok()) {
      // ReplSet_2_repl_set knows only the set's own id, so this second line adds the volume and
      // the set's index in the message.
      LOG_ERROR("volume %" PRIu64 ": replication set %" PRIu32 " refused", m.dev_id(), i);
      return s;
    }
  }
  // The message's state, stripe_size, nodiscard and tag are not carried:
  // the stripe size is the engine's own.
  out.reset(new cdb::block_state(
      m.dev_id(), m.version(), static_cast<ReplicationType>(m.replication_type()),
      aggregation, io::off(m.size()), m.abort_on_failure() != 0,
      m.readonly(), mounted_on, m.no_device(), static_cast<uint32_t>(sets.size()), sets.data(), m.journal(),
      m.async_io(), map_cos_level(m.cos()), static_cast<FlushMode>(m.flush_mode()), m.early_ack_threshold(),
      m.queue_depth(), m.create_time(), m.parent_id(), static_cast<Xattr>(m.xattr())));
  out->proxy_write = m.proxy_write();
  return tq::Status::ok;
}

// Single fields of `out` are overwritten but its replication sets are appended, so a message that
// already holds sets would end up with both old and new ones.
void block_state_2_BlockState(const cdb::block_state& s, common::BlockState* out) {
  // Occupied slots in slot order, each with the pool of its slot.
  auto nodes = [](const dm::node_list& list, const std::vector<dm::pool_id>* pools, auto* ids, auto* pool_ids) {
    // Visits every slot instead of stopping after size() entries, because an occupied slot may
    // follow an empty one. With slots 0 and 2 occupied, the message gets those two ids side by
    // side, with pools 0 and 2 next to them.
    for (int j = 0; j < dm::node_list::max_nodes; ++j) {
      if (list.slot_empty(j)) continue;
      ids->Add(list.at(j).val_);
      if (pools) {
        // The pool list must reach the slot index, not just the number of nodes: a node in slot 2
        // needs three pool entries even if slot 1 is empty.
        TQ_ASSERT(static_cast<size_t>(j) < pools->size());
        pool_ids->Add((*pools)[j].val_);
      }
    }
    return static_cast<uint32_t>(list.size());
  };
  out->set_version(s.version);
  out->set_dev_id(s.dev_id);
  out->set_replication_type(static_cast<uint32_t>(s.replication_type));
  out->set_aggregation_type(static_cast<uint32_t>(aggregation_type_2_AggregationType(s.aggregation_state.type_)));
  // The engine's record does not carry the message's state, so there is nothing to send back and
  // the field is fixed at 0.
  out->set_state(0);
  out->set_size(s.size.to_ulong());
  // invalid_node_id goes out as its raw number, which BlockState_2_block_state accepts again.
  out->set_mounted_on(s.mounted_on.val_);
  out->set_num_repl_sets(static_cast<uint32_t>(s.repl_sets.size()));
  out->set_abort_on_failure(s.abort_on_failure ? 1 : 0);
  out->set_readonly(s.readonly);
  out->set_no_device(s.no_device);
  for (const cdb::repl_set& rs : s.repl_sets) {
    common::ReplSet* m = out->add_repl_sets();
    m->set_id(rs.id);
    m->set_num_nodes(nodes(rs.nodes, &rs.pool_ids, m->mutable_nodes(), m->mutable_pool_ids()));
    m->set_num_curr_nodes(static_cast<uint32_t>(rs.curr_nodes.count()));
    // The iterator needs rs.nodes to turn the stored positions back into node ids.
    for (auto it = rs.curr_nodes.begin(rs.nodes); it != rs.curr_nodes.end(rs.nodes); ++it)
      m->add_curr_nodes((*it).val_);
    m->set_num_nr_nodes(
        nodes(rs.new_rset_nodes, &rs.new_rset_pool_ids, m->mutable_new_rset_nodes(), m->mutable_new_rset_pool_ids()));
    // Removed nodes have no pools. The null pointer is cast to a concrete type because the
    // lambda's `auto*` parameter cannot be deduced from a plain nullptr; it is not dereferenced,
    // since `pools` is null too.
    m->set_num_remove_nodes(nodes(rs.remove_nodes, nullptr, m->mutable_remove_nodes(),
                                  static_cast<google::protobuf::RepeatedField<uint32_t>*>(nullptr)));
  }
}

// The first four parts keep only their low 8 bits, so 256 would become 0; the build is passed on
// without a cast.
void SwVersion_2_sw_version(const common::SwVersion& m, dm::sw_version& out) {
  out.major = static_cast<uint8_t>(m.major());
  out.minor = static_cast<uint8_t>(m.minor());
  out.revision = static_cast<uint8_t>(m.revision());
  out.patch = static_cast<uint8_t>(m.patch());
  out.build = m.build();
}

void NodeConfig_2_node_config(const common::NodeConfig& m, node_config& out) {
  // Starts from a fresh record so that pool entries from an earlier use of `out` do not remain in
  // front of those appended below.
  out = node_config();
  out.sw_ver = dm::sw_version::current();
  out.state = get_enum_NodeState(m.state());
  out.addr = m.addr();
  out.domain_id = m.domain_id();
  out.pool_status_list.reserve(static_cast<size_t>(m.pool_status_list_size()));
  for (const auto& p : m.pool_status_list()) {
    pool_status ps;
    ps.id_ = dm::pool_id(p.id());
    ps.state_ = static_cast<PoolState>(p.state());
    // The message is not consulted for this mark; each pool starts with it cleared.
    ps.down_for_long_ = false;
    ps.cos_ = map_cos_level(p.cos());
    out.pool_status_list.push_back(ps);
  }
  SwVersion_2_sw_version(m.sw_ver(), out.sw_ver);
}

void Domain_to_domain(const common::Domain& m, cdb::domain& out) {
  out.id = m.id();
  switch (m.state()) {
    case common::DOMAIN_STATE_ACTIVE: out.state = cdb::DomainState::active; break;
    case common::DOMAIN_STATE_INACTIVE: out.state = cdb::DomainState::inactive; break;
    // BlockInitRequest_2_cluster_state passes a newly made domain, so there an unknown state
    // leaves the record's initial value in place.
    default: break;
  }
}

config::storage_resource data_pool_storage_resource_parser(const common::StorageResourceType& m) {
  config::storage_resource r;
  // The pool id arrives as text. strtol reads the leading number and reports nothing here: "12"
  // gives 12, "12abc" also gives 12, and text without a leading number gives 0.
  r.pool_id = static_cast<int32_t>(std::strtol(m.id().c_str(), nullptr, 10));
  r.path = m.path();
  r.medium = get_enum_medium(m.medium());
  r.iops = m.iops();
  r.size = m.size();
  r.used = m.used();
  r.metadata = m.metadata();
  r.cache = m.cache();
  return r;
}

config::pool_info PoolInformation_2_pool_info(const common::PoolInformation& m) {
  config::pool_info p;
  // Cuts the path at its first NUL byte, so a padded "/data" followed by NULs becomes "/data".
  // Without a NUL, find returns npos and substr keeps the whole string. The cut must precede the
  // path check in BlockInitRequest_2_cluster_state, and it does not cover the device paths of the
  // three resources.
  p.base_dir = m.base_dir().substr(0, m.base_dir().find('\0'));
  // The native store keeps a pool's metadata on this device when it is set.
  p.base_dir_md = m.base_dir_md().substr(0, m.base_dir_md().find('\0'));
  p.data_pool_id = m.data_pool_id();
  p.data_pool = data_pool_storage_resource_parser(m.data_pool());
  p.metadata = data_pool_storage_resource_parser(m.metadata());
  p.journal = data_pool_storage_resource_parser(m.journal());
  return p;
}

void StorageLoad_2_storage_load(const common::StorageLoad& m, storage_load& out) {
  out.pending_io_.store(m.pending_io());
}

void disk_stat_2_DiskStat(const disk_stat& s, common::DiskStat* out) {
  out->set_bytes_read(s.bytes_read);
  out->set_num_reads(s.num_reads);
  out->set_bytes_written(s.bytes_written);
  out->set_num_writes(s.num_writes);
  out->set_io_depth(s.io_depth);
  out->set_read_ms(s.read_ms);
  out->set_write_ms(s.write_ms);
  out->set_num_slow_reads(s.num_slow_reads);
  out->set_num_slow_writes(s.num_slow_writes);
  out->set_num_slow_flushes(s.num_slow_flushes);
}

void net_stat_2_NetStat(const net_stat& s, common::NetStat* out) {
  out->set_bytes_sent(s.bytes_sent);
  out->set_bytes_received(s.bytes_received);
  out->set_reservation_waits(s.reservation_waits);
  out->set_reservation_wake_ups(s.reservation_wake_ups);
}

void pool_stat_2_PoolStat(const pool_stat& s, common::PoolStat* out) {
  out->set_pool_id(s.pool_id.val_);
  out->set_bytes_flushed(s.bytes_flushed);
  out->set_num_flushes(s.num_flushes);
  out->set_flush_ms(s.flush_ms);
  out->set_bytes_used(s.bytes_used);
  // The write counters go into the nested disk statistics, while the pool's own fields take the
  // flush and usage figures. The nested read, depth and slow-operation counters are not set here.
  common::DiskStat* d = out->mutable_s();
  d->set_bytes_written(s.bytes_written);
  d->set_num_writes(s.num_writes);
  d->set_write_ms(s.write_ms);
}

void block_stat_2_BlockStat(const block_stat& s, common::BlockStat* out) {
  out->set_dev_id(s.dev_id);
  disk_stat_2_DiskStat(s.s, out->mutable_s());
}

// Per-node records are appended, so reusing a filled message would keep the earlier entries in
// front.
void target_vol_stat_2_TargetDsStat(const target_vol_stat& s, common::TargetDsStat* out) {
  out->set_dev_id(s.dev_id_);
  out->set_repl_set_id(s.repl_set_id_);
  out->set_timestamp_records(s.num_timestamp_records);
  for (const node_value_pair& p : s.num_timestamp_records_per_node) {
    auto* r = out->add_records_per_node();
    r->set_node(p.node.val_);
    r->set_records(p.value);
  }
}

void block_status_2_BlockStatus(const block_status& s, common::BlockStatus* out) {
  // Taking the array by reference to its exact size lets the compiler reject a list of another
  // length; the assertion then keeps the count within that size. Only the first n entries are
  // sent.
  auto nodes = [](uint32_t n, const net::node_id (&ids)[block_status::max_nodes], auto* list) {
    TQ_ASSERT(n <= block_status::max_nodes);
    for (uint32_t i = 0; i < n; ++i) list->Add(ids[i].val_);
  };
  out->set_id(s.id);
  out->set_state(block_runtime_state_2_BlockRuntimeState(s.state));
  out->set_num_curr_nodes(s.num_curr_nodes);
  nodes(s.num_curr_nodes, s.curr_nodes, out->mutable_curr_nodes());
  out->set_num_next_nodes(s.num_next_nodes);
  nodes(s.num_next_nodes, s.next_nodes, out->mutable_next_nodes());
  out->set_num_read_nodes(s.num_read_nodes);
  nodes(s.num_read_nodes, s.read_nodes, out->mutable_read_nodes());
  out->set_num_write_nodes(s.num_write_nodes);
  nodes(s.num_write_nodes, s.write_nodes, out->mutable_write_nodes());
  out->set_num_records(s.num_records);
  // All slots are sent, whatever the node counts above say. records_per_node has no node id beside
  // each value, so its meaning depends on position, and leaving out a slot would shift the ones
  // after it.
  for (int i = 0; i < block_status::max_nodes; ++i) {
    auto* r = out->add_resync_blocks();
    r->set_node(s.resync_blocks[i].node.val_);
    r->set_value(s.resync_blocks[i].value);
    auto* f = out->add_fullresync_blocks();
    f->set_node(s.fullresync_blocks[i].node.val_);
    f->set_value(s.fullresync_blocks[i].value);
    out->add_records_per_node(s.records_per_node[i]);
  }
  out->set_read_quorum(s.read_quorum);
  out->set_write_quorum(s.write_quorum);
}

// The runtime state takes precedence over membership: a set in resync with 2 of 3 nodes current is
// RESYNC, not DEGRADED. In any other state but resync_failed, 2 of 3 gives DEGRADED and 3 of 3
// gives UP. A set without nodes also gives UP, as 0 is not less than 0.
common::VolumeReplStatus rset_replication_status(block_runtime_state state, const cdb::repl_set& set) {
  if (state == block_runtime_state::resync) return common::RESYNC;
  if (state == block_runtime_state::resync_failed) return common::NOT_IN_QUORUM;
  return static_cast<size_t>(set.curr_nodes.count()) < set.nodes.size() ? common::DEGRADED : common::UP;
}

// Both outputs are reset first and filled in step, so after a refusal they may hold part of the
// request.
tq::Status BlockInitRequest_2_cluster_state(const common::BlockInitRequest& m, cdb::ClusterState& state,
                                            config::Storage& storage) {
  state = cdb::ClusterState();
  storage = config::Storage();
  struct Count {
    const char* name;
    uint64_t count;
    int size;
  };
  // Counts are widened to 64 bits so that one loop can test them all. Once they fit their lists,
  // the int casts on the indexes below cannot overflow, and the reserve and resize calls are
  // bounded by what was received.
  for (const Count& c : {Count{"num_devices", m.num_devices(), m.devices_size()},
                         Count{"num_nodes", m.num_nodes(), m.nodes_size()},
                         Count{"num_data_pools", m.num_data_pools(), m.data_pool_info_size()}}) {
    if (c.count > static_cast<uint64_t>(c.size)) {
      LOG_ERROR("engine start: %s is %" PRIu64 " but the list has %d entries, refused", c.name, c.count, c.size);
      return invalid;
    }
  }
  // Node records are indexed by node id.
  if (m.num_nodes() > max_node_ids) {
    LOG_ERROR("engine start: %" PRIu64 " nodes, more than the %" PRIu32 " node ids, refused", m.num_nodes(),
              max_node_ids);
    return invalid;
  }
  config::PoolType pool_type;
  if (tq::Status s = get_enum_PoolType(m.data_pool_type(), pool_type); !s.is_ok()) return s;

  state.version = m.version();
  state.devices.reserve(m.num_devices());
  for (uint64_t i = 0; i < m.num_devices(); ++i) {
    block_state_ptr bs;
    if (tq::Status s = BlockState_2_block_state(m.devices(static_cast<int>(i)), bs); !s.is_ok()) return s;
    // Moves the contents out of the heap object; `bs` then frees the emptied object at the end of
    // each round.
    state.devices.push_back(std::move(*bs));
  }
  // Domains must be complete before the nodes are converted, because each node's domain is looked
  // up among them.
  for (const auto& d : m.domains()) {
    cdb::domain dom;
    Domain_to_domain(d, dom);
    state.domain_info.domains.push_back(std::move(dom));
  }
  state.domain_info.policy = get_enum_DomainPolicy(m.policy());
  state.nodes.resize(m.num_nodes());
  for (uint64_t i = 0; i < m.num_nodes(); ++i) {
    NodeConfig_2_node_config(m.nodes(static_cast<int>(i)), state.nodes[i]);
    // The domain map of the engine requires every named domain to exist.
    const cdb::domain_id& dom = state.nodes[i].domain_id;
    // A node without a domain is accepted; only a name that is given has to be found.
    if (!dom.empty() && !cdb::find_index(state.domain_info.domains, dom)) {
      LOG_ERROR("engine start: node %" PRIu64 " is in domain \"%s\", which is not among the domains, refused", i,
                dom.c_str());
      return invalid;
    }
  }

  storage.base_dir = m.base_dir();
  storage.base_dir_md = m.base_dir_md();
  storage.journal_device = m.journal_dev();
  storage.pool_type = pool_type;
  storage.target_ds_type = get_enum_TargetDsType(m.target_ds_type());
  storage.pool_info.reserve(m.num_data_pools());
  for (uint32_t i = 0; i < m.num_data_pools(); ++i)
    storage.pool_info.push_back(PoolInformation_2_pool_info(m.data_pool_info(static_cast<int>(i))));
  // Paths reach file and device calls later: check them once here.
  struct Path {
    const char* what;
    const std::string& path;
  };
  // These entries refer to strings inside `storage` instead of copying them, so pool_info must be
  // complete by now: growing it later could move its elements and leave the references dangling.
  std::vector<Path> paths = {{"base_dir", storage.base_dir}, {"base_dir_md", storage.base_dir_md},
                             {"journal_dev", storage.journal_device}};
  for (const config::pool_info& p : storage.pool_info) {
    paths.push_back({"pool base_dir", p.base_dir});
    paths.push_back({"pool base_dir_md", p.base_dir_md});
    for (const config::storage_resource* r : {&p.data_pool, &p.metadata, &p.journal})
      paths.push_back({"pool device path", r->path});
  }
  // Empty paths pass, so optional devices may be left out. The first bad path ends the conversion,
  // after everything else has been filled in.
  for (const Path& p : paths)
    if (tq::Status s = check_path_from_message(p.path, p.what); !s.is_ok()) return s;
  return tq::Status::ok;
}

// The update type is checked before the state, so an unknown type is refused without converting
// the volume. The state is converted for every type, so even a removal needs a block state that
// passes all checks.
tq::Status BlockStateChangeRequest_2_block_state_change(const common::BlockStateChangeRequest& m,
                                                        block_state_change& out) {
  out = block_state_change();
  if (tq::Status s = get_enum_BlockUpdateType(m.update_type(), m.block_state().dev_id(), out.type); !s.is_ok())
    return s;
  if (tq::Status s = BlockState_2_block_state(m.block_state(), out.state); !s.is_ok()) return s;
  out.version = m.version();
  out.op_id = m.op_id();
  out.token = m.token();
  // Only the low 32 bits of the flags are kept.
  out.flags = block_update_flags(static_cast<uint32_t>(m.flags()));
  return tq::Status::ok;
}

// A count of 0 is valid and yields an empty vector.
tq::Status ClusterStatsUpdateRequest_2_node_loads(const common::ClusterStatsUpdateRequest& m,
                                                  std::vector<node_load>& out) {
  out.clear();
  if (m.n() > static_cast<uint64_t>(m.node_load_size()) || m.n() >= ClusterStats::max_nodes) {
    LOG_ERROR("load update: n is %" PRIu64 " with %d loads given and a table of %" PRIu32 " nodes, refused", m.n(),
              m.node_load_size(), ClusterStats::max_nodes);
    return invalid;
  }
  out.resize(m.n());
  for (uint64_t i = 0; i < m.n(); ++i) {
    const auto& l = m.node_load(static_cast<int>(i));
    // Relaxed order is enough while the caller has not yet shared `out` with another thread;
    // handing the vector over has to provide any ordering needed.
    out[i].st_.pending_io_.store(l.st().pending_io(), std::memory_order_relaxed);
    out[i].cpu_ = l.cpu();
    out[i].memory_ = l.memory();
  }
  return tq::Status::ok;
}
