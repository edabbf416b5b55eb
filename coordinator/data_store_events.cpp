// The control plane's events in the coordinator data store: node and domain
// changes (views, then every device), volume add, change and remove, and
// version notices.
#include <algorithm>
#include <utility>

#include "coordinator/data_store.h"
#include "coordinator/device_manager_ops.h"
#include "coordinator/volume_record.h"
#include "messaging/cluster_snapshot.h"
#include "runtime/dprintf.h"

namespace repl::coordinator {

namespace {

::NodeEvent node_event(const repl::NodeEvent& e) {
  return ::NodeEvent(e.version_, e.node_, e.state_, e.addr_, e.pool_status_list_, e.sw_version_, e.domain_id_);
}

}  // namespace

tq::Status DataStore::node_state_change(const repl::NodeEvent& event) {
  // The first report of this node up (or with its storage down) makes the
  // store go live, before the event itself.
  if (event.node_ == identity() && (event.state_ == NodeState::up || event.state_ == NodeState::storage_down) &&
      !stopped_.load(std::memory_order_acquire) && !up_.exchange(true, std::memory_order_acq_rel))
    tq::ignore(init(), "the kernel driver's reconcile reports its own failures");

  const node_state_ref states = transport_->node_states();
  std::lock_guard g(lock_);
  capabilities_.node_state_change(event.node_, event.sw_version_, event.state_);
  enabled_caps_.store(static_cast<unsigned>(capabilities_.enabled().to_ulong()), std::memory_order_relaxed);
  tq::intrusive_ptr<const NodeEventState> snapshot;
  {
    std::lock_guard v(views_lock_);
    pool_states_ = pools_down_.update(pool_states_, event.node_, event.state_, event.pool_status_list_);
    // A node that goes down keeps its domain; any other state moves it.
    cdb::domain_id domain =
        event.state_ == NodeState::down ? domain_info_->domain_for_node(event.node_).id : event.domain_id_;
    if (!domain.empty() && !cdb::find_index(domain_info_->domains, domain)) {
      // A domain the control plane never announced: the node stays where it is.
      LOG_ERROR("node %u: unknown failure domain %s in node event, domain unchanged", unsigned(event.node_.val_),
                domain.c_str());
      domain = domain_info_->domain_for_node(event.node_).id;
    }
    domain_info_ = cdb::domain_info::make(domain_info_, event.node_, domain);
    snapshot = NodeEventState::make(node_event(event), states, pool_states_, domain_info_);
  }
  for (auto& [id, dev] : devices_) dev->node_state_change(snapshot);
  version_ = std::max(version_, event.version_);
  return tq::Status::ok;
}

void DataStore::domain_state_change(const repl::DomainEvent& event) {
  const node_state_ref states = transport_->node_states();
  std::lock_guard g(lock_);
  LOG_INFO("domain %s state changed to %s", event.domain.id.c_str(),
           event.domain.state == cdb::DomainState::inactive ? "inactive" : "active");
  tq::intrusive_ptr<const DomainEventState> snapshot;
  {
    std::lock_guard v(views_lock_);
    domain_info_ = cdb::domain_info::make(domain_info_, event.domain, event.policy);
    snapshot = DomainEventState::make(event.version, states, pool_states_, domain_info_);
  }
  for (auto& [id, dev] : devices_) dev->domain_state_change(snapshot);
  version_ = std::max(version_, event.version);
}

tq::Status DataStore::check_block_state_change(cdb::version version, BlockUpdateType type,
                                               const cdb::block_state& state, block_update_flags flags) {
  const char* where = "block_state_change";
  const node_state_ref nodes = transport_->node_states();
  auto in_cluster = [&](net::node_id n) {
    return nodes && n.val_ < nodes->size() && (*nodes)[n.val_] != NodeState::not_present;
  };
  std::lock_guard g(lock_);
  auto known = device_states_.find(state.dev_id);
  const cdb::block_state* prev = known == device_states_.end() ? nullptr : known->second.get();
  // A repeated create of the same record changes nothing, whatever its
  // version; another record would silently change a volume that exists.
  if (type == BlockUpdateType::add && prev) {
    cdb::block_state same = state;
    same.version = prev->version;
    if (same == *prev) return tq::Status::ok;
    LOG_ERROR("%s: volume %lu refused: it exists with another record", where,
              static_cast<unsigned long>(state.dev_id));
    return tq::Status::exists;
  }
  // The control plane's versions only grow: an older one would take the
  // volume's requests back behind the replicas, which then answer them
  // stale for ever.
  const cdb::version given = type == BlockUpdateType::remove ? version : std::min(version, state.version);
  if (given < version_) {
    LOG_ERROR("%s: volume %lu refused: version %lu is older than the cluster's %lu", where,
              static_cast<unsigned long>(state.dev_id), static_cast<unsigned long>(given),
              static_cast<unsigned long>(version_));
    return tq::Status::stale;
  }
  switch (type) {
    case BlockUpdateType::add:
      return check_volume_request(state, nullptr, in_cluster, where);
    case BlockUpdateType::change:
      return check_volume_request(state, prev, in_cluster, where);
    case BlockUpdateType::remove:
      // A volume in use is unmounted first (or removed by force), as the
      // kernel driver refuses to remove a device that is held open.
      if (prev && prev->mounted_on != net::invalid_node_id && !flags.test(block_update_flag::detach_force)) {
        LOG_ERROR("%s: volume %lu refused: it is mounted on node %u; unmount it or remove it by force", where,
                  static_cast<unsigned long>(state.dev_id), prev->mounted_on.val_);
        return tq::Status::busy;
      }
      return tq::Status::ok;
  }
  return tq::Status::ok;
}

void DataStore::block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                                   cdb::op_id op_id, cdb::token token, block_update_flags) {
  switch (type) {
    case BlockUpdateType::add:
      make_device(state, op_id);
      return;
    case BlockUpdateType::change:
      update_device(state, op_id, token);
      return;
    case BlockUpdateType::remove:
      remove_device(state, version);
      // The volume is gone here once its device is: the operation ends.
      if (op_id != 0) cluster_->block_state_op_complete(op_id, tq::Status::ok);
      return;
  }
}

void DataStore::make_device(const cdb::block_state& state, cdb::op_id op_id) {
  if (!check_volume_record(state, "block_state_change").is_ok()) {
    if (op_id != 0) cluster_->block_state_op_complete(op_id, tq::Status::invalid_value);
    return;
  }
  {
    std::lock_guard g(lock_);
    device_states_[state.dev_id] = std::make_shared<const cdb::block_state>(state);
    if (up_.load(std::memory_order_acquire) && !shutdown_ && state.mounted_on == identity())
      (void)make_mounted_device(state);
  }
  version_change_notify(state.dev_id, state.version);
}

void DataStore::update_device(const cdb::block_state& state, cdb::op_id op_id, cdb::token token) {
  const node_state_ref states = transport_->node_states();
  std::lock_guard g(lock_);
  auto known = device_states_.find(state.dev_id);
  const tq::Status ok = known == device_states_.end()
                            ? check_volume_record(state, "block_state_change")
                            : check_volume_change(*known->second, state, "block_state_change");
  if (!ok.is_ok()) {
    // Nothing is stored: the device keeps the record it can serve.
    cluster_->block_state_op_complete(op_id, ok);
    return;
  }
  auto record = std::make_shared<const cdb::block_state>(state);
  device_states_[state.dev_id] = record;
  if (up_.load(std::memory_order_acquire) && !shutdown_) {
    auto it = devices_.find(state.dev_id);
    if (it != devices_.end()) {
      repl::DeviceState views = views_for(record);
      views.node_states_ = states;
      it->second->block_state_change(views, op_id, token);
    } else {
      if (state.mounted_on == identity()) (void)make_mounted_device(state);
      cluster_->block_state_op_complete(op_id, tq::Status::ok);
    }
    if (!capability_enabled(cdb::Capability::sparse_block_notify))
      for (auto& [id, dev] : devices_)
        if (id != state.dev_id) dev->version_change_notify(state.version);
  }
  version_ = std::max(version_, state.version);
}

void DataStore::remove_device(const cdb::block_state& state, cdb::version version) {
  version_change_notify(state.dev_id, version);
  {
    std::lock_guard g(lock_);
    device_states_.erase(state.dev_id);
    if (!up_.load(std::memory_order_acquire)) return;
  }
  remove_device_from_map(state.dev_id);
}

void DataStore::version_change_notify(dm::dev_id dev_id, cdb::version version) {
  std::lock_guard g(lock_);
  version_change_notify_locked(dev_id, version, capability_enabled(cdb::Capability::sparse_block_notify));
}

void DataStore::version_change_notify_locked(dm::dev_id dev_id, cdb::version version, bool only_named) {
  // The cluster's version never goes back.
  if (version < version_) return;
  if (up_.load(std::memory_order_acquire)) {
    if (only_named) {
      auto it = devices_.find(dev_id);
      if (it != devices_.end()) it->second->version_change_notify(version);
    } else {
      for (auto& [id, dev] : devices_) dev->version_change_notify(version);
    }
  }
  version_ = version;
}

void DataStore::version_change(cdb::version version) {
  std::lock_guard g(lock_);
  version_ = std::max(version_, version);
}

}  // namespace repl::coordinator
