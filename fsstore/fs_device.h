// repl::target::Device: one replica of one volume on a node that runs the
// write-log datastore. Adds to the target device its replica's open file in
// the device store, one open snapshot descriptor for snapshot reads, and
// the log_data mode; it is also the writeback path's device (its file,
// pool, log and fsync waiters).
//
// Threads: built by the datastore's make_device without the datastore
// mutex; block_state_change runs with the datastore mutex held and takes
// the device mutex (lock order: datastore, device). fd_ is set before the
// device is published; requests read it without a lock. A failed resize of
// a held replica ends the process after a node-error report.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "fsstore/writeback_device.h"
#include "runtime/file_descriptor.h"
#include "target/device.h"

namespace repl::target {

class DataStore;
class DeviceScanRequest;

class Device final : public DeviceInterface, public io::writeback_device {
 public:
  // Replica-add snapshot ids of a volume: bit 60 and bit 61 set.
  static constexpr dm::dev_id repl_add_snap_bit_a = dm::dev_id(1) << 60;
  static constexpr dm::dev_id repl_add_snap_bit_b = dm::dev_id(1) << 61;

  Device(std::shared_ptr<DataStore> ds, const cdb::block_state& state);
  ~Device() override;

  // ---- DeviceInterface
  std::pair<tq::Status, device_stat> usage() override;
  void release_storage() override;
  void block_state_change(cdb::version version, BlockUpdateType type, const cdb::block_state& state,
                          node_state_ref nodes, cdb::op_id op, cdb::token token) override;
  void start_write_quiesce() override;
  ReplAddTargetRequestBase* make_new_txfer(rpc::uptr& msg) override;

  // A read descriptor of the snapshot `clone`; at most one is held, so
  // opening another replaces it. The device store's negative result when
  // it cannot be opened.
  int open_clone(dm::dev_id clone);
  // Forgets the snapshot's descriptor and deletes its storage.
  void remove_clone(dm::dev_id clone);
  dm::dev_id clone_id();

  // ---- device scan (device_scan_request.h), under scan_lock_
  // Starts a scan of the replica from `start` unless one is running; true
  // when this call started one.
  bool scan(off_t start);
  // Stops the running scan, if any (it ends "interrupted").
  void stop_scan();
  // The running scan ended or did not start.
  void clear_scan();
  bool scan_running();

  void set_fd(int fd) { fd_.reset(fd); }
  int fd() const { return fd_.get(); }
  DataStore& fs_ds() const { return *fs_ds_; }
  bool log_data() const { return log_data_.load(std::memory_order_acquire); }
  void set_log_data(bool v) { log_data_.store(v, std::memory_order_release); }

  // ---- io::writeback_device
  dm::dev_id wb_id() const override { return id(); }
  dm::pool_id wb_pool_id() const override { return ds_pool_id(); }
  int wb_fd() const override { return fd_.get(); }
  bool wb_async_io() const override { return async_io(); }
  bool wb_log_data() const override { return log_data(); }
  Log& wb_log() const override;
  void wb_add_ref() noexcept override { intrusive_ptr_add_ref(static_cast<DeviceInterface*>(this)); }
  void wb_release() noexcept override { intrusive_ptr_release(static_cast<DeviceInterface*>(this)); }

  friend void intrusive_ptr_add_ref(Device* d) noexcept { intrusive_ptr_add_ref(static_cast<DeviceInterface*>(d)); }
  friend void intrusive_ptr_release(Device* d) noexcept { intrusive_ptr_release(static_cast<DeviceInterface*>(d)); }

 private:
  // A new reference to this device, for a machine that works on it.
  tq::intrusive_ptr<DeviceInterface> self_ref();

  DataStore* const fs_ds_;
  unique_fd fd_;
  std::pair<dm::dev_id, unique_fd> clone_fd_{0, unique_fd()};  // lock()
  std::atomic<bool> log_data_;
  std::mutex scan_lock_;
  DeviceScanRequest* scan_ = nullptr;  // scan_lock_
};

}  // namespace repl::target
