// repl::coordinator::DeviceManager: the kernel block devices of the volumes
// mounted on this node. It owns the kernel-driver channel (tqd::Tqd), keeps
// the 612-slot map from kernel minor to coordinator device that the intake
// reads without a lock, attaches and detaches kernel devices as volumes are
// mounted and unmounted, and at go-live reconciles the devices the driver
// reported at start with the volumes the cluster has mounted here.
//
// Map changes run under lock_ on any control-plane thread; readers of the
// map use RCU (a dropped device is freed after a grace period). Driver
// refusals are logged and returned; a minor the map cannot hold is refused.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "control/engine/repl_context.h"
#include "coordinator/device.h"
#include "coordinator/device_manager_ops.h"
#include "coordinator/tqd.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_rcu.h"

namespace repl::coordinator {

class DataStore;

class DeviceManager : public DeviceManagerOps, public repl::DeviceManagerPart, public tqd::minor_map {
 public:
  // The most volumes that may be mounted on one node.
  static constexpr uint32_t max_mounted = 512;

  // `ds` may be null (no coordinator: only the channel is run). `throttle`
  // replaces the process's driver-init alert throttle (tests).
  explicit DeviceManager(std::shared_ptr<DataStore> ds, tqd::alert_throttle* throttle = nullptr);
  ~DeviceManager() override;

  // ---- engine start and stop (repl::DeviceManagerPart)
  // A control device that does not exist is a node without a kernel driver:
  // logged, alerted, and the data store is left without a device manager
  // (0 is returned). Any other failure to open or enumerate is returned.
  [[nodiscard]] tq::Status init(const std::string& control_device, const runtime_config& conf) override;
  // The same over a descriptor already open (tests).
  [[nodiscard]] tq::Status init_fd(unique_fd fd, tqd::transport::form f);
  void shutdown() override;

  // ---- DeviceManagerOps
  int attach(const tq::intrusive_ptr<Device>& dev) override;
  void attach_if_mounted(const tq::intrusive_ptr<Device>& dev) override;
  void detach(Device& dev) override;
  int try_detach(Device& dev) override;
  int update_size(dm::dev_id volume, uint64_t size) override;
  [[nodiscard]] tq::Status reconcile() override;
  bool fastpath_supported() const override { return driver_->fastpath_supported(); }

  int driver_remove(dm::dev_id dev_id);
  void assign_minor(const tq::intrusive_ptr<Device>& dev, uint64_t minor);
  void remove_minor(Device& dev);
  tq::intrusive_ptr<Device> find_minor(uint64_t minor) const;
  Device* find_minor_ptr(uint64_t minor) const override;
  void remove_devices();
  void remove_unmounted();

  tqd::Tqd& driver() { return *driver_; }
  const std::vector<tqd::tqd_dev_id>& kernel_devs() const { return kernel_devs_; }

 private:
  tq::Status finish_init(tq::Status opened);
  std::vector<tq::intrusive_ptr<Device>> sorted_devices() const;
  static bool minor_in_range(uint64_t minor) { return minor != 0 && minor < tqd::minor_slots; }

  // Fixed after construction.
  const std::shared_ptr<DataStore> ds_;
  const std::unique_ptr<tqd::Tqd> driver_;

  mutable tq::mutex lock_;  // every change of the map, and find_minor
  std::array<tq::rcu::intrusive_ptr<Device>, tqd::minor_slots> minor_dev_map_;
  // Set by init, used by the reconcile (both on the control plane's thread).
  std::vector<tqd::tqd_dev_id> kernel_devs_;
  std::vector<uint8_t> pending_requests_buf_;
  std::atomic<bool> shutdown_{false};
  bool reconciled_ = false;
};

}  // namespace repl::coordinator
