#include "coordinator/device.h"

#include <algorithm>
#include <cstdint>

#include "control/engine/cluster_interface.h"
#include "coordinator/data_store.h"
#include "coordinator/device_request.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "runtime/tq_assert.h"

namespace repl::coordinator {

Device::Device(std::shared_ptr<DataStore> ds, const repl::DeviceState& state)
    : ds_(std::move(ds)), id_(state.block_state_->dev_id), readonly_(state.block_state_->readonly) {
  curr_cdb_state_.store(DeviceState::make(tq::intrusive_ptr<Device>(this, tq::ref_action::clone), state));
  rset_degraded_.assign(state.block_state_->repl_sets.size(), false);
  setup_early_ack(*state.block_state_);
}

Device::~Device() { stop_flush_timer(); }

DeviceState::ref Device::state() const {
  std::lock_guard g(lock_);
  return curr_cdb_state_.load();
}

std::vector<rset_instance_ref> Device::get_rset_instances() const {
  std::vector<rset_instance_ref> v;
  DeviceState::ref s = state();
  v.reserve(s->rsets_.size());
  for (const auto& set : s->rsets_) v.push_back(set->get_instance());
  return v;
}

std::vector<tq::intrusive_ptr<ReplicationSet>> Device::rsets() const { return state()->rsets_; }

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
  if (check_instances)
    for (const rset_instance_ref& i : instances) event = calc_start_event(*this, *i, event);
  req.acquire_barriers_if(*this, instances);
  return instances;
}

void Device::add_active_request(StateMachine& m) {
  std::lock_guard a(active_requests_lock_);
  active_requests_.push_back(m.id());
}

void Device::remove_active_request(StateMachine& m) {
  std::lock_guard a(active_requests_lock_);
  auto it = std::find(active_requests_.begin(), active_requests_.end(), m.id());
  if (it != active_requests_.end()) active_requests_.erase(it);
}

void Device::send_to_active_requests(sm::Event e, dm::rset_id rset) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard a(active_requests_lock_);
    ids = active_requests_;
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
    const bool none = std::none_of(rset_degraded_.begin(), rset_degraded_.end(), [](bool b) { return b; });
    if (none && !up_to_date) rset_degraded_detected_timestamp_ = flush_now();
    rset_degraded_[rset] = !up_to_date;
  }
  std::lock_guard a(active_requests_lock_);
  if (rset_up_to_date_.size() <= rset) rset_up_to_date_.resize(rset + 1, false);
  rset_up_to_date_[rset] = up_to_date;
}

bool Device::rset_up_to_date(dm::rset_id rset) const {
  std::lock_guard a(active_requests_lock_);
  return rset < rset_up_to_date_.size() && rset_up_to_date_[rset];
}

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

ResyncRequest* Device::start_resync(const rset_instance_ref& instance) {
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
    ids = active_requests_;
  }
  // Requests that wait on this set see the resync start.
  for (uint64_t id : ids)
    (void)StateMachine::send_to_sm_id(id, sm::resync_retry, reinterpret_cast<void*>(uintptr_t(set->repl_set_id())));
  // The request reads the device's resync form (under active_requests_lock_).
  auto* r = new ResyncRequest(*ds_, tq::intrusive_ptr<Device>(this, tq::ref_action::clone), rset_instance_ref(instance));
  std::lock_guard a(active_requests_lock_);
  r->acquire_barriers(*this, sm::create);
  return r;
}

ReplAddRequest* Device::start_repl_add_v2(const rset_instance_ref& instance) {
  TQ_ASSERT(ds_);
  {
    std::lock_guard a(active_requests_lock_);
    const DeviceState* s = curr_cdb_state_.get();
    if (s->shutdown_ || s->unmounting_ || !attached_here(*s)) return nullptr;
  }
  auto* r = new ReplAddRequest(*ds_, tq::intrusive_ptr<Device>(this, tq::ref_action::clone), rset_instance_ref(instance));
  r->run();
  return r;
}

void Device::update_cdb(cdb::version version, cdb::token token, const cdb::repl_set& record) {
  TQ_ASSERT(ds_);
  cdb::block_state next = state()->block_state();
  TQ_ASSERT(record.id < next.repl_sets.size());
  next.version = version;
  next.repl_sets[record.id] = record;
  ds_->cluster().block_state_notify(&next, token);
}

void Device::publish(DeviceState::ref next) {
  std::lock_guard g(lock_);
  curr_cdb_state_.store(std::move(next));
}

void Device::shutdown() {
  {
    std::lock_guard g(lock_);
    const DeviceState* s = curr_cdb_state_.get();
    if (s->shutdown_) return;
    curr_cdb_state_.store(DeviceState::make_shutdown(*s));
  }
  stop_flush_timer();
}

}  // namespace repl::coordinator
