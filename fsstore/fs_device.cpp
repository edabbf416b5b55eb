#include "fsstore/fs_device.h"

#include "fsstore/device_scan_request.h"

#include <fcntl.h>

#include <cstring>

#include "fsstore/fs_data_store.h"
#include "fsstore/repl_add_target_request.h"
#include "fsstore/write_barrier.h"
#include "fsstore/writeback.h"
#include "runtime/dprintf.h"
#include "target/free_dev_storage.h"

namespace repl::target {

Device::Device(std::shared_ptr<DataStore> ds, const cdb::block_state& state)
    : DeviceInterface(std::static_pointer_cast<DataStoreInterface>(ds), state),
      fs_ds_(ds.get()),
      log_data_(state.log_data) {
  set_ds_pool_id(state.get_pool_id(ds->DataStoreInterface::identity()));
}

Device::~Device() {
  clone_fds_.clear();
  set_fd(-1);
}

void Device::set_fd(int fd) {
  const int old = fd_.exchange(fd, std::memory_order_acq_rel);
  if (old >= 0 && old != fd) unique_fd closing(old);
}

Log& Device::wb_log() const { return fs_ds_->log(); }

std::pair<tq::Status, device_stat> Device::usage() {
  if (ds_pool_id() == dm::invalid_pool_id) return {tq::Status::no_entry, {}};
  return fs_ds_->usage(ds_pool_id(), id());
}

void Device::release_storage() {
  {
    std::lock_guard g(lock());
    if (fd() < 0) return;
    set_fd(-1);
    clone_fds_.clear();
  }
  const dm::pool_id pool = ds_pool_id();
  for (dm::dev_id d : {id(), id() | repl_add_snap_bit_a, id() | repl_add_snap_bit_b})
    tq::ignore(fs_ds_->release_storage(pool, d), "the device store logs its own failure");
}

void Device::block_state_change(cdb::version, BlockUpdateType type, const cdb::block_state& state,
                                node_state_ref nodes, cdb::op_id, cdb::token) {
  std::unique_lock g(lock());
  if (is_shutdown()) return;
  const net::node_id me = fs_ds_->DataStoreInterface::identity();
  const io::off old_size = size();
  // Logging data its volume does not ask for, on its flushes: a change that
  // still does not ask for it leaves that to the quiet that ends it.
  const bool automatic = auto_log_data();
  const io::off new_size = state.size;
  const bool removed = device_state()->state().has_or_adding_node(me) && !state.has_or_adding_node(me);
  NodeState my_state = NodeState::not_present;
  if (nodes && me.val_ < nodes->size()) my_state = (*nodes)[me.val_];
  replace_state(DeviceState::make(me, state, my_state));
  fs_ds_->cleanup_repl_add_status(state);
  (void)type;

  if (log_data() != state.log_data && !(automatic && !state.log_data)) {
    LOG_INFO("node %d changing log data %d->%d for device %ld", int(me.val_), int(log_data()), int(state.log_data),
             long(id()));
    // A replica held here switches at a quiet point (the machine sets the
    // mode); for a node outside the volume the mode changes at once.
    if (state.has_or_adding_node(me))
      (new SwitchLogData(self_ref(), state.log_data))->send_start_event(sm::create, nullptr);
    else
      set_log_data(state.log_data);
  }
  if (removed) {
    // No longer in any set: the replica and its replica-add snapshots go,
    // but only once the requests, flushes and cached writes that may
    // still use the descriptor have drained. The release runs on a worker:
    // nothing here closes or deletes a file under the datastore mutex.
    LOG_INFO("Removing device %ld storage on %d.", long(id()), int(me.val_));
    // A replica add running here fails; the storage goes after it (the
    // release waits for its create barrier).
    fail_repl_add_locked();
    g.unlock();
    (new FreeDevStorage(self_ref()))->run();
    return;
  }
  if (new_size != old_size && state.has_node(me)) {
    const dm::pool_id pool = ds_pool_id();
    g.unlock();
    // The change was checked before it reached any part (a shrink, or a
    // size the pool cannot hold, is refused there); a grow that fails even
    // so leaves this replica short and is logged, while the node serves on:
    // reads and writes past its end then fail on this replica alone.
    tq::Status st = fs_ds_->resize(pool, id(), new_size);
    if (!st.is_ok()) LOG_ERROR("Device resize failed: %d", st.value());
  }
}

void Device::start_write_quiesce() { (new WriteBarrier(self_ref()))->send_start_event(sm::create, nullptr); }

bool Device::auto_log_data() const { return log_data() && !device_state()->state().log_data; }

void Device::flush_for_auto_log_data(bool frequent) {
  const uint64_t bytes = bytes_since_flush_.exchange(0, std::memory_order_relaxed);
  if (!frequent || bytes > auto_log_max_bytes || log_data() || auto_switching_.load(std::memory_order_acquire))
    return;
  const DeviceState* s = device_state();
  if (s->shutdown() || fd() < 0 || s->state().log_data || !s->state().has_node(fs_ds_->DataStoreInterface::identity()))
    return;
  start_auto_switch(true);
}

void Device::write_for_auto_log_data() {
  if (!log_data() || auto_switching_.load(std::memory_order_acquire)) return;
  const DeviceState* s = device_state();
  if (s->shutdown() || s->state().log_data) return;
  if (io::writeback_list::instance_.flushed_within(*this, auto_log_quiet)) return;
  start_auto_switch(false);
}

void Device::start_auto_switch(bool log_data) {
  bool idle = false;
  if (!auto_switching_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  LOG_INFO("node %d changing log data %d->%d for device %ld on its flushes",
           int(fs_ds_->DataStoreInterface::identity().val_), int(!log_data), int(log_data), long(id()));
  // The switch waits for every request before it to end, and a write's
  // ends once its data is stable: the data already in the file is synced
  // now rather than by the list's timer.
  io::writeback_list::instance_.flush_device_bufs(*this);
  (new SwitchLogData(self_ref(), log_data, true))->send_start_event(sm::create, nullptr);
}

tq::intrusive_ptr<DeviceInterface> Device::self_ref() {
  return tq::intrusive_ptr<DeviceInterface>(static_cast<DeviceInterface*>(this), tq::ref_action::clone);
}

ReplAddTargetRequestBase* Device::make_new_txfer(rpc::uptr& msg) {
  // The routing checked the body's size, the set and the pool.
  const ReplAddTargetRequestBase::params p = ReplAddTargetRequestBase::params_of(*msg);
  tq::intrusive_ptr<Device> self(this, tq::ref_action::clone);
  return new ReplAddTargetRequest(std::move(msg), *fs_ds_, std::move(self), device_state()->state_ref(), p);
}

bool Device::clone_open(dm::dev_id clone) {
  std::lock_guard g(lock());
  return clone_fds_.count(clone) != 0;
}

int Device::open_clone(dm::dev_id clone) {
  {
    std::lock_guard g(lock());
    if (auto it = clone_fds_.find(clone); it != clone_fds_.end()) return it->second.get();
  }
  DeviceStore* store = fs_ds_->device_store();
  if (store == nullptr) return -int(ENODEV);
  const int fd = store->new_store(ds_pool_id(), clone, size(), async_io() ? O_DIRECT : 0, DeviceStore::Xattr(uint32_t(xattr())));
  if (fd < 0) return fd;
  unique_fd opened(fd);
  std::lock_guard g(lock());
  // Another open of the same snapshot may have come first: its descriptor
  // stays, ours is closed.
  auto [it, inserted] = clone_fds_.try_emplace(clone);
  if (inserted) it->second = std::move(opened);
  return it->second.get();
}

void Device::remove_clone(dm::dev_id clone) {
  unique_fd closing;
  {
    std::lock_guard g(lock());
    if (auto it = clone_fds_.find(clone); it != clone_fds_.end()) {
      closing = std::move(it->second);
      clone_fds_.erase(it);
    }
  }
  closing.close();
  if (ds_pool_id() != dm::invalid_pool_id)
    tq::ignore(fs_ds_->release_storage(ds_pool_id(), clone), "the device store logs its own failure");
}

// ---------------------------------------------------------------- scans

bool Device::scan(off_t start) {
  DeviceScanRequest* r = nullptr;
  {
    std::lock_guard g(scan_lock_);
    if (scan_ != nullptr) return false;
    tq::intrusive_ptr<Device> self(this, tq::ref_action::clone);
    r = new DeviceScanRequest(*fs_ds_, std::move(self), start);
    scan_ = r;
  }
  return r->start_scan();
}

void Device::stop_scan() {
  std::lock_guard g(scan_lock_);
  if (scan_ == nullptr) return;
  scan_->request_stop();
  scan_->send_event(sm::timer_expired, nullptr);
}

void Device::clear_scan() {
  std::lock_guard g(scan_lock_);
  scan_ = nullptr;
}

bool Device::scan_running() {
  std::lock_guard g(scan_lock_);
  return scan_ != nullptr;
}

}  // namespace repl::target
