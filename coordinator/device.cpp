#include "coordinator/device.h"

#include "coordinator/device_request.h"
#include "coordinator/rset.h"

namespace repl::coordinator {

Device::Device(std::shared_ptr<DataStore> ds, const repl::DeviceState& state)
    : ds_(std::move(ds)), id_(state.block_state_->dev_id), readonly_(state.block_state_->readonly) {
  curr_cdb_state_.store(DeviceState::make(tq::intrusive_ptr<Device>(this, tq::ref_action::clone), state));
}

Device::~Device() = default;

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
  (void)check_instances;  // the sets' states do not refine the event yet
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
  req.acquire_barriers_if(*this, instances);
  return instances;
}

void Device::publish(DeviceState::ref next) {
  std::lock_guard g(lock_);
  curr_cdb_state_.store(std::move(next));
}

void Device::shutdown() {
  std::lock_guard g(lock_);
  const DeviceState* s = curr_cdb_state_.get();
  if (s->shutdown_) return;
  curr_cdb_state_.store(DeviceState::make_shutdown(*s));
}

}  // namespace repl::coordinator
