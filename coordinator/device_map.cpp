// The device operations that meet a request with the volume's replication
// sets: which set instances it maps to and with which event it starts, the
// admission of quiesces, the snapshot check and instance refreshes.
//
// map_range and calc_start_event read the current snapshot without a lock
// (RCU); the others take lock_, then active_requests_lock_ where they admit.
#include <algorithm>

#include "coordinator/device.h"
#include "coordinator/device_request.h"
#include "coordinator/range_repl_request.h"
#include "coordinator/rset.h"
#include "coordinator/data_store.h"
#include "coordinator/quiesce_state.h"

namespace repl::coordinator {

namespace {

// Either flag closes the device to new work: map_range and quiesce answer such a snapshot with
// destroy before they look at its sets.
bool closed(const DeviceState& s) { return s.shutdown_ || s.unmounting_; }

}  // namespace

// False too when the device has no data store, which abort_on_resync_failure then treats like a
// mount on another node.
bool Device::attached_here(const DeviceState& s) const {
  return ds_ && s.block_state().mounted_on == ds_->identity();
}

// A writable volume passes only if each set has an instance of exactly one node: sets of 1 and 3
// nodes together give false. A set without an instance also refuses.
bool Device::can_read_in_storage_down() const {
  if (readonly_) return true;
  const DeviceState* s = curr_cdb_state_.get();
  for (const auto& set : s->rsets_) {
    const ReplicationSetInstance* i = set->get_instance_ptr();
    if (!i || i->nodes().size() != 1) return false;
  }
  return true;
}

// Only a set in resync_failed changes the event. A resync_failure passed in is kept, so a caller
// can thread one event through several sets without losing it; other events are replaced, for
// example storage_full by need_resync when this set's I/O is up.
sm::Event calc_start_event(const Device& dev, const ReplicationSetInstance& rset, sm::Event event) {
  if (rset.parent()->state() != ReplicationSet::resync_failed || event == sm::resync_failure) return event;
  const DeviceState* s = dev.state_ptr();
  // Comes before the I/O state, so an aborting volume or one mounted elsewhere fails even where
  // storage_full or need_resync would follow.
  if (dm::abort_on_resync_failure(dev, *s)) return sm::resync_failure;
  switch (rset.repl_io_state()) {
    case ReplicationSetInstance::ReplIOState::full:
      return dev.can_read_in_storage_down() ? sm::storage_full : sm::resync_failure;
    case ReplicationSetInstance::ReplIOState::down_error:
      return sm::resync_failure;
    case ReplicationSetInstance::ReplIOState::up:
    case ReplicationSetInstance::ReplIOState::down:
      break;
  }
  return sm::need_resync;
}

const ReplicationSetInstance* Device::map_offset(const DeviceState& state, io::off offset) {
  const uint32_t n = uint32_t(state.rsets_.size());
  TQ_ASSERT(n > 0);  // only a shut-down snapshot has no sets
  return state.rsets_[dm::map_offset(state.block_state().aggregation_state, offset, n)]->get_instance_ptr();
}

sm::Event Device::map_range(const range_children& reqs) const {
  // Loaded once, so all children are mapped against the same snapshot even if another is published
  // during the loop.
  const DeviceState* s = curr_cdb_state_.get();
  if (closed(*s)) return sm::destroy;
  sm::Event event = sm::create;
  for (const auto& child : reqs) {
    const ReplicationSetInstance* i = map_offset(*s, child->offset());
    if (!i) return sm::destroy;  // the set was destroyed: the device is going
    child->set_rset(i);
    // Each child's result is the next one's input: a resync_failure from one set stays
    // resync_failure over the clean sets after it.
    event = calc_start_event(*this, *i, event);
  }
  return event;
}

std::vector<rset_instance_ref> Device::quiesce(DeviceRequest& req, sm::Event& event, dm::rset_id rset_id) {
  std::lock_guard g(lock_);
  const DeviceState* s = curr_cdb_state_.get();
  if (closed(*s)) {
    event = sm::destroy;
    return {};
  }
  // rset_id narrows only this check; the instances collected below are those of all the sets.
  const bool unclean = std::any_of(s->rsets_.begin(), s->rsets_.end(), [&](const auto& set) {
    return rset_matches(*set, rset_id) && set->state() != ReplicationSet::clean;
  });
  std::vector<rset_instance_ref> instances;
  instances.reserve(s->rsets_.size());
  for (const auto& set : s->rsets_) instances.push_back(set->get_instance());
  std::lock_guard a(active_requests_lock_);
  // Barrier check and acquisition share one hold of active_requests_lock_, so a second quiesce
  // cannot pass between them. A quiesce in progress is reported ahead of an unclean set, and both
  // refusals still return the instances.
  if (quiesce_barrier_.has_exclusive_waiters())
    event = sm::quiesce_in_progress;
  else if (unclean)
    event = sm::resync_failure;
  else {
    event = sm::create;
    req.acquire_barriers(*this, instances);
  }
  return instances;
}

// Goes from a possibly outdated instance through its parent set to the current one, and judges
// that one afresh from create.
std::pair<rset_instance_ref, sm::Event> Device::refresh_instance(const ReplicationSetInstance& rset) const {
  std::lock_guard g(lock_);
  const DeviceState* s = curr_cdb_state_.get();
  if (s->shutdown_ || s->unmounting_ || !attached_here(*s)) return {nullptr, sm::destroy};
  rset_instance_ref i = rset.parent()->get_instance();
  if (!i) return {nullptr, sm::destroy};
  const sm::Event e = calc_start_event(*this, *i, sm::create);
  return {std::move(i), e};
}

std::pair<gc::ptr<ReplicationSetInstance>, sm::Event> Device::refresh_instance_ptr(
    const ReplicationSetInstance& rset) const {
  std::lock_guard g(lock_);
  const DeviceState* s = curr_cdb_state_.get();
  if (s->shutdown_ || s->unmounting_ || !attached_here(*s)) return {gc::ptr<ReplicationSetInstance>(), sm::destroy};
  const ReplicationSetInstance* i = rset.parent()->get_instance_ptr();
  if (!i) return {gc::ptr<ReplicationSetInstance>(), sm::destroy};
  return {gc::ptr<ReplicationSetInstance>(const_cast<ReplicationSetInstance*>(i)),
          calc_start_event(*this, *i, sm::create)};
}

// True also when no set matches rset_id. The degraded check applies to node_set clones alone, so a
// clean set with one current node of two still allows curr_set.
bool Device::can_clone(dm::rset_id rset_id, CloneSetType clone_set) const {
  std::lock_guard g(lock_);
  const DeviceState* s = curr_cdb_state_.get();
  if (s->shutdown_ || !attached_here(*s) || s->unmounting_) return false;
  for (const auto& set : s->rsets_) {
    if (!rset_matches(*set, rset_id)) continue;
    if (set->state() != ReplicationSet::clean) return false;
    if (clone_set == CloneSetType::node_set && set->is_degraded()) return false;
  }
  return true;
}

void Device::exit_wait_quiesce_barrier(LinkedRequest& req) {
  std::lock_guard a(active_requests_lock_);
  req.exit_barrier_wait(quiesce_barrier_);
}

void Device::set_quiesce_state(QuiesceState* s) {
  std::lock_guard g(lock_);
  quiesce_state_ = s;
}

// A state that has since been replaced must not unlink its successor, hence the comparison.
void Device::clear_quiesce_state(QuiesceState* s) {
  std::lock_guard g(lock_);
  if (quiesce_state_ == s) quiesce_state_ = nullptr;
}

tq::Status Device::block_unquiesce() {
  std::lock_guard g(lock_);
  if (quiesce_state_) quiesce_state_->unquiesce();
  return tq::Status::ok;
}

bool Device::wait_quiesce(StateMachine& req, const std::string& quiesce_id) {
  std::lock_guard g(lock_);
  return quiesce_state_ && quiesce_state_->wait_quiesce(req, quiesce_id);
}

void Device::remove_wait_quiesce(StateMachine& req) {
  std::lock_guard g(lock_);
  if (quiesce_state_) quiesce_state_->remove_wait_quiesce(req);
}

// Tests and unlinks under the same lock_ that wait_quiesce takes, so no waiter can join through
// the device in between.
bool Device::reset_quiesce_if_empty(QuiesceState& s) {
  std::lock_guard g(lock_);
  if (!s.empty()) return false;
  if (quiesce_state_ == &s) quiesce_state_ = nullptr;
  return true;
}

// An rset_id of -1 matches every set.
bool Device::rset_matches(const ReplicationSet& rset, dm::rset_id rset_id) {
  return rset_id == dm::rset_id(-1) || rset.repl_set_id() == rset_id;
}

}  // namespace repl::coordinator

namespace dm {

bool abort_on_resync_failure(const repl::coordinator::Device& dev, const repl::coordinator::DeviceState& state) {
  return state.block_state().abort_on_failure || !dev.attached_here(state);
}

bool abort_on_resync_failure(const repl::coordinator::Device& dev) {
  return abort_on_resync_failure(dev, *dev.state());
}

}  // namespace dm
