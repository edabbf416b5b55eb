/*
 * Keeps a target node's view of its devices and applies cluster events to it. device_states_ holds
 * the latest state of each device, devices_ the loaded objects, and index_ a snapshot of devices_
 * that is searched without lock_. A lookup tries the snapshot, then the map, and at last builds
 * the device from its state. To take a device out, the code publishes a snapshot without it,
 * erases it from the map and then shuts it down outside the lock. shutdown() bars further builds,
 * so unload_devices() called after it leaves the map empty for good.
 */
#include "target/data_store.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "runtime/dprintf.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"

namespace repl::target {

namespace {

// user_weight is read only when user_io is true. The resync pool passes false and 0, and so has
// shares for resync and repl_add alone.
std::vector<std::pair<sched::io_origin, unsigned char>> weights(const runtime_config& c, bool user_io,
                                                                uint8_t user_weight) {
  std::vector<std::pair<sched::io_origin, unsigned char>> w{{sched::resync, c.resync_weight}};
  if (user_io) w.emplace_back(sched::user_io, user_weight);
  w.emplace_back(sched::repl_add, c.repl_add_weight);
  return w;
}

constexpr float budget_error_ratio = 0.2f;

}  // namespace

DataStoreInterface::DataStoreInterface(std::shared_ptr<ClusterInterface> cluster, std::shared_ptr<ClusterStats> stats,
                                       std::shared_ptr<NodeTransport> transport, const runtime_config& conf,
                                       const cdb::ClusterState& state, const config::Storage& storage,
                                       DoneBatchers batchers, std::shared_ptr<ReplAddStatusStore> repl_add_store)
    : cluster_(std::move(cluster)),
      cluster_stats_(std::move(stats)),
      transport_(std::move(transport)),
      identity_(transport_->identity()),
      version_(state.version),
      capabilities_(state.nodes),
      enabled_caps_(capabilities_.enabled()),
      repladd_checksum_(conf.repladd_checksum),
      resync_pool_(conf.resync_mem / 2, budget_error_ratio, weights(conf, false, 0)),
      read_memory_pool_(conf.remote_read_mem, budget_error_ratio, weights(conf, true, conf.read_weight)),
      writeback_pool_(conf.writeback_cache_mem, budget_error_ratio, weights(conf, true, conf.write_weight)),
      read_on_restart_pool_(conf.read_on_restart_limit_, budget_error_ratio, weights(conf, true, conf.write_weight)),
      repl_add_req_pool_(conf.num_repl_add, {}),
      clone_req_pool_(conf.num_target_clones, {}),
      batchers_(std::move(batchers)),
      repl_add_store_(std::move(repl_add_store)),
      flush_done_flush_timer_([this](tq::timer_list::timer& t) {
        batchers_.flush_done->flush_all();
        tq::timer_list::instance.add(t, flush_done_flush_period);
      }),
      device_idle_timer_([this](tq::timer_list::timer& t) {
        // The timer is added again only after the pass, so the period counts from the end of one
        // pass to the start of the next.
        unload_idle_devices();
        tq::timer_list::instance.add(t, device_idle_period_);
      }),
      device_idle_period_(conf.target_device_idle_timeout) {
  TQ_ASSERT(batchers_.flush_done && batchers_.writeback_done);
  // The read-checksum switch starts from the options the node starts with,
  // as the coordinator's does: a coordinator verifying reads must find the
  // targets filling in checksums.
  DeviceInterface::set_device_runtime_config(conf);
  auto* pools = new pool_state_list();
  // A node id beyond the node list leaves the pool list empty, which makes this node a storage
  // head below.
  if (identity_.val_ < state.nodes.size()) *pools = state.nodes[identity_.val_].pool_status_list;
  // A node with no pool, or with every pool down, stores nothing: a
  // storage head.
  is_storage_head_ = true;
  for (const pool_status& p : *pools)
    if (p.state_ != PoolState::down) is_storage_head_ = false;
  my_pools_.store(pools, std::memory_order_release);
  if (storage.pool_type == config::PoolType::dmthin) repladd_checksum_ = false;
  // A state is kept only for devices this node holds or is being given, but the replica-add
  // clean-up looks at every device of the cluster.
  for (const cdb::block_state& b : state.devices) {
    if (b.has_or_adding_node(identity_)) device_states_[b.dev_id] = std::make_shared<const cdb::block_state>(b);
    cleanup_repl_add_status(b);
  }
}

DataStoreInterface::~DataStoreInterface() {
  // Deleted at once, without a grace period, so no lookup may be running any more. The index goes
  // before the map because it holds bare pointers to the map's devices.
  delete index_.load(std::memory_order_acquire);
  devices_.clear();
  delete my_pools_.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- lookup

DeviceInterface* DataStoreInterface::get_device_ptr(dm::dev_id id) {
  // The pointer returned from here carries no reference of its own: the caller must be an RCU
  // reader for as long as it uses the device, since an event or the idle timer can take it out of
  // the map meanwhile.
  const device_index* index = index_.load(std::memory_order_acquire);
  DeviceInterface* d = index ? index->find(id) : nullptr;
  // The snapshot can lag behind, as a new device enters the map before its snapshot is out. A look
  // at the map here spares such a lookup the mutex.
  if (d == nullptr)
    if (auto it = devices_.find(id)) d = it.value().get();
  if (d) {
    // A device in use is not idle; the mark is read first so that the hot
    // path writes the device's line only after an idle tick.
    if (d->check_idle()) d->reset_idle();
    return d;
  }
  // The map's reference keeps the device once published.
  return get_device(id).get();
}

tq::intrusive_ptr<DeviceInterface> DataStoreInterface::get_device(dm::dev_id id) {
  std::unique_lock g(lock_);
  return get_device_locked(id, g);
}

tq::intrusive_ptr<DeviceInterface> DataStoreInterface::get_device_locked(dm::dev_id id,
                                                                        std::unique_lock<tq::mutex>& g) {
  TQ_ASSERT(g.owns_lock());
  if (auto it = devices_.find(id)) {
    tq::intrusive_ptr<DeviceInterface> d = it.value().load();
    d->reset_idle();
    return d;
  }
  return get_device_locked_miss(id, g);
}

// Builds a device with lock_ released, then checks under the lock whether the result is still
// wanted. The caller gets the lock back, but anything it read under the lock before the call may
// have changed. Returns null when the node has no state for the device or is shutting down.
tq::intrusive_ptr<DeviceInterface> DataStoreInterface::get_device_locked_miss(dm::dev_id id,
                                                                             std::unique_lock<tq::mutex>& g) {
  tq::intrusive_ptr<DeviceInterface> built;
  for (;;) {
    if (auto it = devices_.find(id)) {
      // Another thread published one first; ours (if any) is dropped.
      tq::intrusive_ptr<DeviceInterface> d = it.value().load();
      d->reset_idle();
      return d;
    }
    // Tested on every pass, in the same hold of the lock that publishes the device. A shutdown
    // that arrives during a build therefore wins, and the finished device is dropped.
    if (shutdown_) return nullptr;
    auto st = device_states_.find(id);
    if (st == device_states_.end()) return nullptr;
    // Say the build began from version 5 and an event stored version 6 meanwhile: the versions
    // differ, the device is not published, and the loop builds again from 6. Publishing the old
    // one would lose that event, as it was sent only to devices already in the map.
    if (built && built->version() == st->second->version) {
      devices_.emplace(id, tq::intrusive_ptr<DeviceInterface>(built));
      publish_index();
      return built;
    }
    // Built from an older state, or not yet: build from the current one
    // without the lock, then look again.
    state_ref state = st->second;
    // The local reference keeps this state alive while unlocked, even if an event replaces or
    // erases the map's entry.
    g.unlock();
    tq::intrusive_ptr<DeviceInterface> next = make_device(*state);
    built = nullptr;  // the last reference goes to deferred deletion
    g.lock();
    built = std::move(next);
    TQ_ASSERT(built);
  }
}

// Builds a new snapshot from the map and swaps it in; lock_ must be held. Ids in leaving are
// skipped although the map still has them, so that callers can publish first and erase afterwards.
// In the other order the current snapshot would point at a device whose map reference is gone.
void DataStoreInterface::publish_index(const std::vector<dm::dev_id>& leaving) {
  auto* next = new device_index;
  size_t n = 0;
  // Leaving devices are counted too, which can only make the table roomier. Four devices fit the
  // initial 8 slots; five need 10 and get 16. The capacity stays a power of two because mask
  // replaces a division.
  for (auto it = devices_.begin(); it != devices_.end(); ++it) ++n;
  // At most half full, so that a miss ends on an empty slot soon.
  size_t cap = 8;
  while (cap < 2 * n) cap *= 2;
  next->mask = cap - 1;
  next->slots.resize(cap);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    const dm::dev_id id = it.key();
    if (std::find(leaving.begin(), leaving.end(), id) != leaving.end()) continue;
    // Linear probing that wraps at the end: with 8 slots, an id whose home 7 is taken goes to slot
    // 0. Half the slots or more stay empty, so a free one turns up.
    size_t i = device_index::home(id, next->mask);
    while (next->slots[i].dev != nullptr) i = (i + 1) & next->mask;
    next->slots[i] = {id, it.value().get()};
  }
  retire_index(index_.exchange(next, std::memory_order_acq_rel));
}

// Lookups may still be walking the old snapshot, so its deletion waits until the readers of that
// time are done. The first snapshot replaces none, hence the null test.
void DataStoreInterface::retire_index(const device_index* old) {
  if (old == nullptr) return;
  tq::rcu::tsan_quiescent();
  call_rcu(const_cast<device_index*>(old), [](rcu_head* h) {
    tq::rcu::tsan_reclaim();
    delete static_cast<device_index*>(h);
  });
}

// Takes a reference to each device under the lock, so the caller can walk the list unlocked while
// devices are removed from the map.
std::vector<tq::intrusive_ptr<DeviceInterface>> DataStoreInterface::devices_int() {
  std::lock_guard g(lock_);
  std::vector<tq::intrusive_ptr<DeviceInterface>> out;
  for (auto it = devices_.begin(); it != devices_.end(); ++it) out.push_back(it.value().load());
  return out;
}

// The copy shares the state objects with the map. It stays consistent because events put a new
// object in an entry and do not edit the old one.
std::unordered_map<dm::dev_id, DataStoreInterface::state_ref> DataStoreInterface::devices_states() {
  std::lock_guard g(lock_);
  return device_states_;
}

// Answers from the states and not from the loaded devices, so a device that was never loaded, or
// was unloaded as idle, counts as well. Both unnamed arguments are ignored.
bool DataStoreInterface::device_has_storage(dm::pool_id, dm::dev_id id, dm::dev_id) {
  std::lock_guard g(lock_);
  return device_states_.count(id) != 0;
}

std::vector<pool_stat> DataStoreInterface::pool_stats() const {
  std::vector<pool_stat> out;
  for (const pool_status& p : my_pools()) {
    pool_stat s;
    s.pool_id = p.id_;
    pool_io_stats(s);
    out.push_back(s);
  }
  return out;
}

// Seeds the result with a zero for each device of the pool and lets unique_blocks() fill in the
// counts after lock_ is released. An empty map is returned for a storage head, for a pool that is
// down or not on this node, and for a failed count.
std::map<dm::dev_id, uint64_t> DataStoreInterface::unique_blocks_size(dm::pool_id pool) {
  if (is_storage_head_) return {};
  std::map<dm::dev_id, uint64_t> usage;
  {
    std::lock_guard g(lock_);
    bool here = false;
    for (const pool_status& p : my_pools())
      if (p.id_ == pool && p.state_ != PoolState::down) here = true;
    if (!here) return {};
    for (const auto& [id, st] : device_states_)
      if (st->get_pool_id(identity_) == pool) usage[id] = 0;
  }
  const tq::Status st = unique_blocks(pool, usage);
  if (!st.is_ok()) {
    // Counts that were never taken are no answer: the caller gets none.
    if (st != tq::Status::not_supported)
      LOG_ERROR("unique blocks of pool %u: error %d\n", unsigned(pool.val_), int(st));
    return {};
  }
  return usage;
}

tq::Status DataStoreInterface::unique_blocks(dm::pool_id, std::map<dm::dev_id, uint64_t>&) {
  return tq::Status::not_supported;
}

// The pool must be one of this node's: an unknown id ends in a failed assertion and not in a
// default state.
PoolState DataStoreInterface::pool_state(dm::pool_id pool) const {
  const pool_state_list& pools = my_pools();
  for (const pool_status& p : pools)
    if (p.id_ == pool) return p.state_;
  tq::assert_fail("pool_itr != pools->end()", __FILE__, __LINE__, __func__);
}

// ---------------------------------------------------------------- events

void DataStoreInterface::renew_states(cdb::version version) {
  // renew_state() only assigns to an entry that exists. It neither inserts nor erases, so this
  // walk over the same map stays valid.
  for (auto& [id, st] : device_states_) renew_state(id, version);
}

void DataStoreInterface::renew_state(dm::dev_id id, cdb::version version) {
  auto it = device_states_.find(id);
  // Versions only grow: an older event keeps the newer state.
  if (it == device_states_.end() || it->second->version >= version) return;
  // A new copy: a builder may be reading the old one without the lock.
  auto copy = std::make_shared<cdb::block_state>(*it->second);
  copy->version = version;
  it->second = std::move(copy);
}

tq::Status DataStoreInterface::node_state_change(const repl::NodeEvent& event) {
  node_state_ref states = transport_->node_states();
  std::lock_guard g(lock_);
  capabilities_.node_state_change(event.node_, event.sw_version_, event.state_);
  publish_caps();
  // An event without a pool list leaves the current one in place. A replaced list is deleted
  // later, as it is read through my_pools() without lock_.
  if (event.node_ == identity_ && !event.pool_status_list_.empty()) {
    const pool_state_list* old =
        my_pools_.exchange(new pool_state_list(event.pool_status_list_), std::memory_order_acq_rel);
    tq::rcu::defer_delete(const_cast<pool_state_list*>(old));
  }
  ::NodeEvent ev(event.version_, event.node_, event.state_, event.addr_, event.pool_status_list_,
                 event.sw_version_, event.domain_id_);
  tq::intrusive_ptr<const NodeEventState> snap = NodeEventState::make(ev, states, nullptr, nullptr);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) it.value().get()->node_state_change(snap);
  renew_states(event.version_);
  // A node that is missing from the states, or has no states to look in, counts as not present.
  set_this_node_state(states && identity_.val_ < states->size() ? (*states)[identity_.val_]
                                                                 : NodeState::not_present);
  version_change(event.version_);
  return tq::Status::ok;
}

void DataStoreInterface::domain_state_change(const repl::DomainEvent& event) {
  {
    std::lock_guard g(lock_);
    renew_states(event.version);
    for (auto it = devices_.begin(); it != devices_.end(); ++it)
      it.value().get()->version_change_notify(event.version);
  }
  version_change(event.version);
}

void DataStoreInterface::block_state_change(cdb::version version, BlockUpdateType type,
                                            const cdb::block_state& state, cdb::op_id op, cdb::token token,
                                            block_update_flags) {
  switch (type) {
    case BlockUpdateType::add:
      device_added(state);
      return;
    case BlockUpdateType::change:
      update_device(version, type, state, op, token);
      return;
    case BlockUpdateType::remove:
      remove_device(state.dev_id, version);
      return;
  }
}

// Only records the state; the device object is built by the first lookup that needs it. The guard
// ends before version_change_notify(), which takes lock_ itself.
void DataStoreInterface::device_added(const cdb::block_state& state) {
  if (state.has_or_adding_node(identity_)) {
    std::lock_guard g(lock_);
    device_states_[state.dev_id] = std::make_shared<const cdb::block_state>(state);
  }
  version_change_notify(state.dev_id, state.version);
}

void DataStoreInterface::update_device(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                                       cdb::op_id op, cdb::token token) {
  node_state_ref states = transport_->node_states();
  std::unique_lock g(lock_);
  // Loads the device from its previous state when it was not loaded yet.
  tq::intrusive_ptr<DeviceInterface> dev = get_device_locked(state.dev_id, g);
  if (dev) dev->block_state_change(version, type, state, states, op, token);
  // When this node has left the device, only the state goes. The loaded object stays in the map,
  // already told of the change, until it is removed or unloaded.
  if (state.has_or_adding_node(identity_))
    device_states_[state.dev_id] = std::make_shared<const cdb::block_state>(state);
  else
    device_states_.erase(state.dev_id);
  // Without this capability the other devices must follow the version as well: if one device
  // changes at version 12, those at 11 move to 12 here. With it they keep the version they have.
  if (!capability(cdb::Capability::sparse_block_notify)) {
    for (auto& [id, st] : device_states_)
      if (id != state.dev_id) renew_state(id, version);
    for (auto it = devices_.begin(); it != devices_.end(); ++it)
      if (it.key() != state.dev_id) it.value().get()->version_change_notify(version);
  }
  version_change(version);
}

void DataStoreInterface::remove_device(dm::dev_id id, cdb::version version) {
  version_change_notify(id, version);
  std::unique_lock g(lock_);
  // Loads a device that has a state but was never loaded, so that its
  // stored replica is released too.
  tq::intrusive_ptr<DeviceInterface> dev = get_device_locked(id, g);
  // Without a state nobody can load the device again once the lock is free. A builder that is at
  // work unlocked finds the state missing on its next pass and returns null.
  device_states_.erase(id);
  if (!dev) return;
  publish_index({id});
  devices_.erase(id);
  g.unlock();
  // Shut down first: a request that reads the device's state after the
  // release's barrier wait began must find it shut down (a request that
  // read it before is refused at the barrier).
  dev->shutdown();
  free_dev_storage(dev);
}

// Brings devices up to a version that changed nothing else about them. A version already reached
// returns early: at 12, both 11 and 12 do nothing. version_ is raised last, after the devices and
// states were renewed under the same lock.
void DataStoreInterface::version_change_notify(dm::dev_id id, cdb::version version) {
  std::lock_guard g(lock_);
  if (version <= this->version()) return;
  if (capability(cdb::Capability::sparse_block_notify)) {
    renew_state(id, version);
    if (auto it = devices_.find(id)) it.value().get()->version_change_notify(version);
  } else {
    renew_states(version);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) it.value().get()->version_change_notify(version);
  }
  version_change(version);
}

void DataStoreInterface::version_change(cdb::version version) {
  // The highest version seen: an event that arrives after a newer one does
  // not take it back (the node state it carries still applies).
  cdb::version cur = version_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the loop ends as soon as another thread has stored the same
  // or a higher version.
  while (cur < version && !version_.compare_exchange_weak(cur, version, std::memory_order_acq_rel)) {
  }
  // Queued through the engine's scan, never a direct call: safe under lock_.
  sm::for_each(
      sm::Filter{sm::Filter::target_ds, this},
      [version](StateMachine& m) { m.send_event(sm::version_change, reinterpret_cast<void*>(uintptr_t(version))); },
      [] {});
}

// An unchanged limit causes neither a log line nor an adjust(), so an update of other settings
// leaves these two pools alone.
void DataStoreInterface::runtime_config_change(const runtime_config& conf) {
  if (conf.writeback_cache_mem != writeback_pool_.pending_max_val()) {
    LOG_INFO("rtconf update: updating writeback pool max to %lu", (unsigned long)conf.writeback_cache_mem);
    writeback_pool_.adjust(conf.writeback_cache_mem, 0);
  }
  if (conf.remote_read_mem != read_memory_pool_.pending_max_val()) {
    LOG_INFO("rtconf update: updating read memory pool max to %lu", (unsigned long)conf.remote_read_mem);
    read_memory_pool_.adjust(conf.remote_read_mem, 0);
  }
  writeback_runtime_config_change(conf);
  DeviceInterface::set_device_runtime_config(conf);
}

void DataStoreInterface::arm_flush_done_timer() {
  tq::timer_list::instance.add(flush_done_flush_timer_, flush_done_flush_period);
}

void DataStoreInterface::arm_device_idle_timer() {
  // A period of 0 would tick without pause.
  if (device_idle_period_ <= tq::timer_list::duration::zero()) return;
  tq::timer_list::instance.add(device_idle_timer_, device_idle_period_);
}

// Unloading takes two ticks: the first marks a device idle, the next one unloads it unless a
// lookup cleared the mark. With ticks at 10 and 20 minutes, a device last looked up at minute 1
// goes after 19 minutes, one looked up at minute 9 after 11. A device with a non-empty barrier is
// passed over. The state stays, so a later lookup loads the device again.
void DataStoreInterface::unload_idle_devices() {
  std::vector<tq::intrusive_ptr<DeviceInterface>> idle;
  {
    std::lock_guard g(lock_);
    std::vector<dm::dev_id> leaving;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      DeviceInterface* d = it.value().get();
      if (!d->barrier.empty()) continue;
      if (!d->check_idle()) {
        d->set_idle();
        continue;
      }
      // This reference keeps the device alive past the erase, for the shutdown after the lock.
      // Erasing waits until the walk is over.
      idle.push_back(it.value().load());
      leaving.push_back(it.key());
    }
    if (!leaving.empty()) {
      publish_index(leaving);
      for (dm::dev_id id : leaving) devices_.erase(id);
    }
  }
  // Out of the map: no replacement of the snapshot races with the shutdown.
  for (auto& d : idle) {
    d->shutdown();
    LOG_INFO("%d: unloaded idle device %ld\n", int(identity_.val_), long(d->id()));
  }
}

tq::Status DataStoreInterface::init(const cdb::ClusterState&) {
  if (tq::Status st = pre_device_init(); !st.is_ok()) return st;
  return post_device_init();
}

// Arms the flush timer only; idle unloading starts with a separate call of
// arm_device_idle_timer().
tq::Status DataStoreInterface::post_device_init() {
  arm_flush_done_timer();
  return tq::Status::ok;
}

// ---------------------------------------------------------------- storage operations

tq::Status DataStoreInterface::release_storage(dm::pool_id, dm::dev_id) { return tq::Status::not_supported; }

tq::Status DataStoreInterface::clone(dm::dev_id source, dm::dev_id, bool) {
  // Tested first, so that a missing source is reported as such and not as an unsupported
  // operation. The lookup also loads the source if needed.
  if (!get_device(source)) return tq::Status::no_device;
  return tq::Status::not_supported;
}

tq::Status DataStoreInterface::modify(dm::dev_id, bool) { return tq::Status::not_supported; }

tq::Status DataStoreInterface::move(dm::dev_id, dm::dev_id, dm::dev_id) { return tq::Status::not_supported; }

tq::Status DataStoreInterface::migrate(dm::pool_id, dm::dev_id, dm::dev_id destination) {
  if (!get_device(destination)) return tq::Status::no_device;
  return tq::Status::not_supported;
}

std::pair<tq::Status, device_stat> DataStoreInterface::usage(dm::pool_id, dm::dev_id) {
  return {tq::Status::not_supported, device_stat{}};
}

tq::Status DataStoreInterface::resize(dm::pool_id, dm::dev_id, io::off) { return tq::Status::not_supported; }

diff_extents DataStoreInterface::block_diff_extents(dm::pool_id, dm::dev_id, dm::dev_id, dm::dev_id, io::off,
                                                    uint32_t, std::atomic<int>*) {
  // The last batch, so that a caller walking batches stops.
  diff_extents d;
  d.status = tq::Status::not_supported;
  d.eof = true;
  return d;
}

void DataStoreInterface::fill_node_stats(node_stat* out) { out->pool_stats = pool_stats(); }

// The order matters: the flag stops new devices, then the timers go, and only then the batchers,
// because the flush timer's callback uses flush_done. The timer list may not have been set up yet,
// hence the test.
void DataStoreInterface::shutdown() {
  {
    std::lock_guard g(lock_);
    shutdown_ = true;
  }
  if (tq::timer_list::instance.initialized()) {
    tq::timer_list::instance.del(flush_done_flush_timer_);
    tq::timer_list::instance.del(device_idle_timer_);
  }
  batchers_.flush_done->destroy();
  batchers_.writeback_done->destroy();
}

// References are collected under the lock and the devices shut down after it. Call shutdown()
// before this, or a lookup could load a device again from its remaining state.
void DataStoreInterface::unload_devices() {
  std::vector<tq::intrusive_ptr<DeviceInterface>> gone;
  {
    std::lock_guard g(lock_);
    std::vector<dm::dev_id> leaving;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      gone.push_back(it.value().load());
      leaving.push_back(it.key());
    }
    publish_index(leaving);
    for (dm::dev_id id : leaving) devices_.erase(id);
  }
  for (auto& d : gone) d->shutdown();
}

// Repeats the scan until a whole pass meets no machine of this datastore. New requests must have
// been stopped before, or the loop may not end. met is a local captured by reference, so the scan
// has to be the synchronous one.
void DataStoreInterface::wait_requests_drained() {
  for (;;) {
    bool met = false;
    sm::for_each_sync(sm::Filter{sm::Filter::target_ds, this}, [&met](StateMachine&) { met = true; });
    if (!met) return;
  }
}

}  // namespace repl::target
