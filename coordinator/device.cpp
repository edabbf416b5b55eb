/*
 * Keeps one volume's current state as a replaceable snapshot and passes cluster changes on to the
 * volume's replication sets and to the requests in flight. Changes to the record, node state or
 * version build a new DeviceState under lock_, store it, and then tell the sets, so that they find
 * the new state in place. Requests are reached by state machine id through a counted table under
 * active_requests_lock_, which is taken inside lock_ wherever both are held. state_lock_ is
 * innermost and covers just the load or swap of the snapshot pointer. Unmounting and shutdown
 * first publish a state that turns new work away, then tell the waiting requests to give up.
 */
#include "coordinator/device.h"

#include <algorithm>
#include <cstdint>

#include "control/engine/cluster_interface.h"
#include "coordinator/data_store.h"
#include "coordinator/device_request.h"
#include "coordinator/device_manager_ops.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "coordinator/flush_request.h"
#include "coordinator/volume_record.h"
#include "control/engine/notify.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace repl::coordinator {

Device::Device(std::shared_ptr<DataStore> ds, const repl::DeviceState& state)
    : ds_(std::move(ds)), id_(state.block_state_->dev_id), readonly_(state.block_state_->readonly) {
  // The data store refuses such records before it builds a device.
  TQ_ASSERT(check_volume_record(*state.block_state_, "Device").is_ok());
  curr_cdb_state_.store(DeviceState::make(tq::intrusive_ptr<Device>(this, tq::ref_action::clone), state));
  rset_degraded_.assign(state.block_state_->repl_sets.size(), false);
  setup_early_ack(*state.block_state_);
}

// The flush timer has to be stopped before the members go away.
Device::~Device() { stop_flush_timer(); }

// The counted reference keeps the caller's snapshot alive and unchanged even if a newer one is
// stored right after.
DeviceState::ref Device::state() const {
  std::lock_guard s(state_lock_);
  return curr_cdb_state_.load();
}

// Callers hold lock_, because they derive the next state from the current one and a concurrent
// change would otherwise be lost. state_lock_ alone only protects the swap against readers in
// state().
void Device::store_state(DeviceState::ref next) {
  std::lock_guard s(state_lock_);
  curr_cdb_state_.store(std::move(next));
}

std::vector<rset_instance_ref> Device::get_rset_instances() const {
  std::vector<rset_instance_ref> v;
  DeviceState::ref s = state();
  v.reserve(s->rsets_.size());
  for (const auto& set : s->rsets_) v.push_back(set->get_instance());
  return v;
}

std::vector<tq::intrusive_ptr<ReplicationSet>> Device::rsets() const { return state()->rsets_; }

// Tells a request how to start. A device that is shut down or unmounting answers sm::destroy with
// an empty list and takes no barriers; otherwise the instances come back in set order. Holding
// lock_ keeps the snapshot from being replaced, so a plain pointer to it is enough here.
std::vector<rset_instance_ref> Device::map_device(DeviceRequest& req, sm::Event& event, bool check_instances) {
  std::lock_guard g(lock_);
  const DeviceState* s = curr_cdb_state_.get();
  if (s->shutdown_ || s->unmounting_) {
    event = sm::destroy;
    return {};
  }
  std::vector<rset_instance_ref> instances;
  instances.reserve(s->rsets_.size());
  for (const auto& set : s->rsets_) instances.push_back(set->get_instance());
  std::lock_guard a(active_requests_lock_);
  event = sm::create;
  // The event is threaded through the sets: each result of calc_start_event is the input for the
  // next set, so an earlier set's outcome can influence the final one.
  if (check_instances)
    for (const rset_instance_ref& i : instances) event = calc_start_event(*this, *i, event);
  // Done under active_requests_lock_, the lock start_resync holds when it acquires barriers, so
  // the two cannot interleave.
  req.acquire_barriers_if(*this, instances);
  return instances;
}

// Registrations are counted per id: a request added twice and removed once is still active with
// count 1, and the entry goes away at 0.
void Device::add_active_request(StateMachine& m) {
  std::lock_guard a(active_requests_lock_);
  ++active_requests_.insert(m.id(), 0u).first->value;
}

void Device::remove_active_request(StateMachine& m) {
  std::lock_guard a(active_requests_lock_);
  auto it = active_requests_.find(m.id());
  if (it == active_requests_.end()) return;
  if (--it->value == 0) active_requests_.erase(it);
}

// Repeats each id as often as it is registered: counts {7: 2, 9: 1} give 7, 7, 9, so request 7
// gets an event twice. The caller holds active_requests_lock_.
std::vector<uint64_t> Device::active_ids_locked() const {
  std::vector<uint64_t> ids;
  ids.reserve(active_requests_.size());
  for (const auto& n : active_requests_) ids.insert(ids.end(), n.value, n.key);
  return ids;
}

// The ids are copied under the lock and the events sent after its release, so adding or removing
// requests does not wait for the whole loop. The number travels in the pointer value itself;
// receivers must not dereference it.
void Device::send_to_active_requests(sm::Event e, dm::rset_id rset) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard a(active_requests_lock_);
    ids = active_ids_locked();
  }
  // A request that ended meanwhile is simply not reached (its id is dead).
  for (uint64_t id : ids)
    (void)StateMachine::send_to_sm_id(id, e, reinterpret_cast<void*>(uintptr_t(rset)));
}

void Device::update_rset_state(dm::rset_id rset, bool up_to_date) {
  {
    // Flushes are delayed only for a while after the first set degraded.
    std::lock_guard g(lock_);
    if (rset_degraded_.size() <= rset) rset_degraded_.resize(rset + 1, false);
    // Must be computed before the flag is written below, or the first degraded set would already
    // count and the time would not be taken. Set 0 degrading at 10 stamps 10, set 1 at 20 leaves
    // it; once both have recovered, a failure at 50 stamps 50.
    const bool none = std::none_of(rset_degraded_.begin(), rset_degraded_.end(), [](bool b) { return b; });
    if (none && !up_to_date) rset_degraded_detected_timestamp_ = flush_now();
    rset_degraded_[rset] = !up_to_date;
  }
  std::lock_guard a(active_requests_lock_);
  if (rset_up_to_date_.size() <= rset) rset_up_to_date_.resize(rset + 1, false);
  rset_up_to_date_[rset] = up_to_date;
}

// A set that has not reported yet counts as not up to date.
bool Device::rset_up_to_date(dm::rset_id rset) const {
  std::lock_guard a(active_requests_lock_);
  return rset < rset_up_to_date_.size() && rset_up_to_date_[rset];
}

// Versions 7, 7, 6 hold the event back; 7, 7, 7 send it. A device that is shut down or has no sets
// skips the comparison and notifies at once.
void Device::rset_version_updated(dm::rset_id) {
  bool notify = true;
  {
    std::lock_guard g(lock_);
    const DeviceState* s = curr_cdb_state_.get();
    // The requests wait until the last set has caught up.
    if (!s->shutdown_ && !s->rsets_.empty()) {
      const ReplicationSetInstance* first = s->rsets_.front()->get_instance_ptr();
      for (const auto& set : s->rsets_) {
        const ReplicationSetInstance* i = set->get_instance_ptr();
        if (first && i && i->version() != first->version()) notify = false;
      }
    }
    std::lock_guard a(active_requests_lock_);
    // Counted even when no event goes out, and before sending, so a request woken by
    // version_change already reads the raised number.
    ++versions_updated_;
  }
  if (notify) send_to_active_requests(sm::version_change, dm::rset_id(0));  // no data
}

uint64_t Device::rset_versions_updated() const {
  std::lock_guard a(active_requests_lock_);
  return versions_updated_;
}

void Device::script_resyncs(std::optional<resync_script> s) {
  std::lock_guard a(active_requests_lock_);
  resync_script_ = s;
}

std::optional<resync_script> Device::resync_script_for_sets() const {
  std::lock_guard a(active_requests_lock_);
  return resync_script_;
}

namespace {
// Shared by all devices of the process. Null selects the request classes built in start_resync and
// start_repl_add_v2.
std::atomic<Device::resync_factory> resync_factory_{nullptr};
std::atomic<Device::repl_add_factory> repl_add_factory_{nullptr};
}  // namespace

void Device::set_resync_factory(resync_factory f) { resync_factory_.store(f); }
void Device::set_repl_add_factory(repl_add_factory f) { repl_add_factory_.store(f); }

// Returns the request without running it, or null when the device is shut down, unmounting or not
// attached here. In the null case the set also gets resync_failure, with the status code carried
// as the pointer value.
LinkedRequest* Device::start_resync(const rset_instance_ref& instance) {
  TQ_ASSERT(ds_);
  ReplicationSet* set = instance->parent();
  std::vector<uint64_t> ids;
  {
    std::lock_guard a(active_requests_lock_);
    const DeviceState* s = curr_cdb_state_.get();
    if (s->shutdown_ || s->unmounting_ || !attached_here(*s)) {
      const int32_t why = s->shutdown_ ? tq::Status::shutdown : tq::Status::no_entry;
      set->send_event(sm::resync_failure, reinterpret_cast<void*>(intptr_t(why)));
      return nullptr;
    }
    ids = active_ids_locked();
  }
  // Requests that wait on this set see the resync start.
  for (uint64_t id : ids)
    (void)StateMachine::send_to_sm_id(id, sm::resync_retry, reinterpret_cast<void*>(uintptr_t(set->repl_set_id())));
  std::lock_guard a(active_requests_lock_);
  // A resync script takes precedence over an installed factory. The factory is called with
  // active_requests_lock_ held, and its request is returned as it is; barriers are acquired here
  // only for the request built below.
  if (const resync_factory f = resync_factory_.load(); f && !resync_script_)
    return f(*ds_, tq::intrusive_ptr<Device>(this, tq::ref_action::clone), rset_instance_ref(instance));
  // The stand-in reads the device's resync form (under active_requests_lock_).
  auto* r = new ResyncStandIn(*ds_, tq::intrusive_ptr<Device>(this, tq::ref_action::clone), rset_instance_ref(instance),
                              resync_script_);
  r->acquire_barriers(*this, sm::create);
  return r;
}

// Unlike start_resync, a refusal is reported by the null return alone, and the request is already
// running when it is returned.
ReplAddChild* Device::start_repl_add_v2(const rset_instance_ref& instance) {
  TQ_ASSERT(ds_);
  {
    std::lock_guard a(active_requests_lock_);
    const DeviceState* s = curr_cdb_state_.get();
    if (s->shutdown_ || s->unmounting_ || !attached_here(*s)) return nullptr;
  }
  ReplAddChild* r = nullptr;
  if (const repl_add_factory f = repl_add_factory_.load())
    r = f(*ds_, tq::intrusive_ptr<Device>(this, tq::ref_action::clone), rset_instance_ref(instance));
  else
    r = new ReplAddStandIn(*ds_, tq::intrusive_ptr<Device>(this, tq::ref_action::clone), rset_instance_ref(instance));
  r->run();
  return r;
}

// Proposes a record and does not touch the device's own snapshot: it copies the current block
// state, replaces the version and the one set's entry, and hands the copy to the cluster.
// record.id is an index and must name an existing set.
void Device::update_cdb(cdb::version version, cdb::token token, const cdb::repl_set& record) {
  TQ_ASSERT(ds_);
  const DeviceState::ref cur = state();
  if (cur->shutdown_) return;  // a shut-down device proposes nothing
  cdb::block_state next = cur->block_state();
  TQ_ASSERT(record.id < next.repl_sets.size());
  next.version = version;
  next.repl_sets[record.id] = record;
  ds_->cluster().block_state_notify(&next, token);
}

// Takes lock_ itself; code that already holds it calls store_state directly.
void Device::publish(DeviceState::ref next) {
  std::lock_guard g(lock_);
  store_state(std::move(next));
}

void Device::shutdown() {
  std::vector<tq::intrusive_ptr<ReplicationSet>> sets;
  {
    std::lock_guard g(lock_);
    const DeviceState* s = curr_cdb_state_.get();
    if (s->shutdown_) return;
    // Copied first, because store_state may drop the last reference to the snapshot s points to.
    sets = s->rsets_;
    store_state(DeviceState::make_shutdown(*s));
    for (const auto& set : sets) set->shut_down();
  }
  // By now the shut-down state is visible, so map_device and start_resync refuse newcomers before
  // the waiting requests are told to give up.
  stop_flush_timer();
  // Requests that wait for a set give up: every set (0xFFFFFFFF).
  send_to_active_requests(sm::resync_failure, dm::rset_id(0xFFFFFFFFu));
}

namespace {

DeviceManagerOps* manager_of(const std::shared_ptr<DataStore>& ds) { return ds ? ds->device_manager() : nullptr; }

}  // namespace

net::node_id Device::mounted_on() const { return state()->block_state().mounted_on; }

bool Device::mounted() const { return ds_ && mounted_on() == ds_->identity(); }

bool Device::mounted_with_device() const { return mounted() && !state()->block_state().no_device; }

// Zero or a negative depth means 128; a positive one is used unchanged.
uint32_t Device::queue_depth() const {
  const int32_t q = state()->block_state().queue_depth;
  return q <= 0 ? 128u : static_cast<uint32_t>(q);
}

uint64_t Device::create_time() const { return state()->block_state().create_time; }

bool Device::abort_on_failure() const { return state()->block_state().abort_on_failure; }

// The capability is required in either case; after that, the data store's setting or the volume's
// own flag suffices.
bool Device::can_proxy_write() const {
  if (!ds_ || !ds_->capability_enabled(cdb::Capability::write_proxy)) return false;
  return ds_->proxy_writes() || state()->block_state().proxy_write;
}

bool Device::is_shutdown() const { return state()->shutdown_; }

bool Device::unmounting() const { return state()->unmounting_; }

tq::intrusive_ptr<ReplicationSet> Device::rset(dm::rset_id id) const {
  const DeviceState::ref s = state();
  TQ_ASSERT(id < s->rsets_.size());
  return s->rsets_[id];
}

// Takes the largest node list, counting the nodes of a new set too: 3 current and 4 new nodes give
// 4. Without any instance the result is 0.
uint32_t Device::replication_factor() const {
  uint32_t factor = 0;
  for (const rset_instance_ref& i : get_rset_instances()) {
    if (!i) continue;
    factor = std::max<uint32_t>(factor, static_cast<uint32_t>(i->nodes().size()));
    factor = std::max<uint32_t>(factor, static_cast<uint32_t>(i->new_rset_nodes().size()));
  }
  return factor;
}

void Device::set_minor(dev_t minor) {
  std::lock_guard g(minor_lock_);
  minor_ = minor;
  // The name is built from the volume id, not the minor: id 12 gives /dev/tqd/tqd12. Minor 0 means
  // no device and clears the name.
  dev_name_ = minor ? "/dev/tqd/tqd" + std::to_string(id_) : std::string();
}

dev_t Device::minor() const {
  std::lock_guard g(minor_lock_);
  return minor_;
}

std::string Device::dev_name() const {
  std::lock_guard g(minor_lock_);
  return dev_name_;
}

void Device::start() {
  for (const auto& set : rsets()) set->start();
}

void Device::update_nodes() {
  for (const auto& set : rsets()) set->update_nodes();
}

// Applies a new volume record by comparing the old and new mounted_on with this node. The
// operation is completed here, after lock_ is released, unless this change starts the unmount
// flush; then op_id goes to the flush.
void Device::block_state_change(const repl::DeviceState& next, cdb::op_id op_id, cdb::token token) {
  TQ_ASSERT(ds_);
  const net::node_id me = ds_->identity();
  DeviceManagerOps* dm = manager_of(ds_);
  tq::Status status = tq::Status::ok;
  bool finish = false;
  {
    std::unique_lock g(lock_);
    // A counted reference is needed: old_rec points into this snapshot and its size is still read
    // after store_state has replaced it.
    const DeviceState::ref cur = curr_cdb_state_.load();
    if (cur->shutdown_) {
      g.unlock();
      ds_->cluster().block_state_op_complete(op_id, tq::Status::ok);
      return;
    }
    const cdb::block_state& old_rec = cur->block_state();
    const cdb::block_state& new_rec = *next.block_state_;
    bool unmounting = cur->unmounting_;
    if (old_rec.mounted_on == me) {
      if (new_rec.mounted_on != me) {
        if (dm) dm->detach(*this);
        // If finish_io has already marked the device as unmounting, no second flush is started and
        // the operation is completed at the end of this method.
        finish = !unmounting;
        unmounting = true;
      }
      // The volume can stay mounted while its block device goes away; the result of try_detach
      // then becomes the operation's status.
      if (!old_rec.no_device && new_rec.no_device && dm) status = tq::Status(dm->try_detach(*this));
    } else if (new_rec.mounted_on == me) {
      // The volume comes back: a new life on this node.
      stats_.reset();
      // Statistics, barrier status and the last flush status start afresh, so an error from the
      // earlier mount is not carried over.
      repl_write_barrier_.reset_status();
      last_flush_status_.store(0, std::memory_order_relaxed);
      if (!new_rec.no_device && dm) (void)dm->attach(tq::intrusive_ptr<Device>(this, tq::ref_action::clone));
      unmounting = false;
    }
    const DeviceState::ref published = DeviceState::make(*cur, next, unmounting);
    // Stored before finish_io_locked and the sets' notifications, which rely on the new record and
    // the unmounting flag being visible.
    store_state(published);
    if (finish) {
      LOG_WARN("%d: unmounting device %ld without waiting for I/O to finish first", int(me.val_), long(id_));
      finish_io_locked(op_id);
    }
    for (const auto& set : published->rsets_) set->block_state_change(published, token);
    if (new_rec.size != old_rec.size && new_rec.mounted_on == me && !new_rec.no_device && dm) {
      const int r = dm->update_size(id_, new_rec.size.to_ulong());
      status = tq::Status(r);
      LOG_INFO("Node %d: resize kernel block device %ld to %lu(bytes) ret: %d", int(me.val_), long(id_),
               static_cast<unsigned long>(new_rec.size.to_ulong()), r);
    }
  }
  if (!finish) ds_->cluster().block_state_op_complete(op_id, status);
}

// Starts the unmount with the record unchanged. A later block_state_change that moves the volume
// away finds unmounting_ set and does not flush again.
void Device::finish_io(cdb::op_id op_id) {
  std::lock_guard g(lock_);
  const DeviceState::ref cur = curr_cdb_state_.load();
  store_state(DeviceState::make(*cur, cur->state_, true));
  finish_io_locked(op_id);
}

// The caller holds lock_ and has already stored a snapshot with unmounting_ set, so map_device
// admits no new requests while the ids are collected.
void Device::finish_io_locked(cdb::op_id op_id) {
  std::lock_guard a(active_requests_lock_);
  // Waiting requests give up (every set); the unmount flush then waits
  // them out.
  for (uint64_t id : active_ids_locked())
    (void)StateMachine::send_to_sm_id(id, sm::resync_failure, reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu)));
  // A device without a data store (tests of the snapshot alone) has no
  // operation to report and nobody to flush to.
  if (!ds_) return;
  gc::ptr<Device> self(this);
  auto* flush = new UnmountFlushRequest(*ds_, self, op_id);
  flush->run();
}

void Device::unmount_complete() {
  if (mounted() || !ds_) return;  // the volume came back meanwhile
  ds_->remove_device_from_map(id_);
}

// Each set receives its own reference to the event: the copy is detached into a raw pointer, and
// the receiver has to take it over. Sending under lock_ keeps the events in the order of the
// stored snapshots.
void Device::node_state_change(tq::intrusive_ptr<const NodeEventState> e) {
  std::vector<tq::intrusive_ptr<ReplicationSet>> sets;
  {
    std::lock_guard g(lock_);
    const DeviceState::ref cur = curr_cdb_state_.load();
    if (cur->shutdown_) return;
    store_state(DeviceState::make(*cur, *e));
    sets = cur->rsets_;
    for (const auto& set : sets)
      set->send_event(sm::node_state_change,
                      const_cast<NodeEventState*>(tq::intrusive_ptr<const NodeEventState>(e).detach()));
  }
  // Sent after lock_ is released. Here the payload is the id of the failed node, not of a set,
  // although it passes through the rset parameter.
  if (repl::node_state_to_event(e->state_) == sm::node_down)
    send_to_active_requests(sm::node_down, dm::rset_id(e->node_.val_));
}

void Device::domain_state_change(tq::intrusive_ptr<const DomainEventState> e) {
  std::lock_guard g(lock_);
  const DeviceState* cur = curr_cdb_state_.get();
  if (cur->shutdown_) return;
  for (const auto& set : cur->rsets_)
    set->send_event(sm::domain_state_change, const_cast<DomainEventState*>(tq::intrusive_ptr<const DomainEventState>(e).detach()));
}

void Device::node_down_for_long_timeout(tq::intrusive_ptr<const NodeDownForLongEvent> e) {
  std::lock_guard g(lock_);
  const DeviceState* cur = curr_cdb_state_.get();
  if (cur->shutdown_) return;
  // Only sets that have the node get the event, each with its own detached reference.
  for (const auto& set : cur->rsets_)
    if (set->has_node(e->node_))
      set->send_event(sm::node_down_for_long,
                      const_cast<NodeDownForLongEvent*>(tq::intrusive_ptr<const NodeDownForLongEvent>(e).detach()));
}

void Device::version_change_notify(cdb::version version) {
  std::lock_guard g(lock_);
  const DeviceState::ref cur = curr_cdb_state_.load();
  // The version is recorded even on a shut-down device; only the sets' notification is skipped
  // then.
  store_state(DeviceState::make(*cur, version));
  if (cur->shutdown_) return;
  for (const auto& set : cur->rsets_) set->version_change_notify(version);
}

// Every set gets the token, as update_cdb keeps no note of which set a proposal was made for.
void Device::block_state_notify_failed(cdb::token token) {
  std::lock_guard g(lock_);
  const DeviceState* cur = curr_cdb_state_.get();
  if (cur->shutdown_) return;
  for (const auto& set : cur->rsets_) set->block_state_notify_failed(token);
}

}  // namespace repl::coordinator
