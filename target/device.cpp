#include "target/device.h"

#include <algorithm>

#include "runtime/dprintf.h"
#include "target/data_store.h"

namespace repl::target {

std::atomic<bool> DeviceInterface::read_checksum_{false};

DeviceInterface::DeviceInterface(std::shared_ptr<DataStoreInterface> ds, const cdb::block_state& st)
    : barrier({sm::success, sm::write_complete, sm::writeback_complete, sm::flush_complete}),
      ds_(std::move(ds)),
      curr_cdb_state_(DeviceState::make(ds_->identity(), st, ds_->this_node_state())),
      id_(st.dev_id),
      readonly_(st.readonly),
      async_io_(st.async_io) {}

DeviceInterface::~DeviceInterface() {
  if (repl_add_req_) repl_add_req_->release();
}

void DeviceInterface::replace_state(DeviceState::ref next) {
  // store() publishes with release and frees the old snapshot only after a
  // grace period, so a reader that found it keeps a valid one.
  curr_cdb_state_.store(std::move(next));
}

void DeviceInterface::shutdown() {
  replace_state(DeviceState::make_shutdown(*device_state()));
  std::lock_guard g(lock_);
  fail_repl_add_locked();
}

void DeviceInterface::version_change_notify(cdb::version version) {
  std::lock_guard g(lock_);
  const DeviceState& cur = *device_state();
  if (version <= cur.version()) return;
  replace_state(DeviceState::make(cur, version));
}

void DeviceInterface::node_state_change(const tq::intrusive_ptr<const NodeEventState>& event) {
  std::lock_guard g(lock_);
  const DeviceState& cur = *device_state();
  if (cur.shutdown()) return;
  const cdb::block_state& st = cur.state();
  if (event->state_ == NodeState::down && (st.has_or_adding_node(event->node_) || st.mounted_on == event->node_))
    start_write_quiesce();
  NodeState mine = NodeState::not_present;
  const net::node_id me = ds_->identity();
  if (event->states_ && me.val_ < event->states_->size()) mine = (*event->states_)[me.val_];
  // The snapshot's version only grows: an event that reaches this node
  // after a newer change would otherwise take the replica back behind its
  // coordinators, whose requests then wait for a version that never comes.
  replace_state(DeviceState::make(cur, mine, std::max(cur.version(), event->version_)));
}

void DeviceInterface::set_device_runtime_config(const runtime_config& conf) {
  if (conf.read_chksum_target || !conf.read_chksum_coordinator) {
    read_checksum_.store(conf.read_chksum_target, std::memory_order_seq_cst);
    return;
  }
  LOG_WARN("%s: cannot disable target read checksum, coordinator read checksum is on",
           "set_device_runtime_config");
}

}  // namespace repl::target
