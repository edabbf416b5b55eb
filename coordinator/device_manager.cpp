/*
 * Ties the driver's kernel devices to coordinator devices in two stages. Start opens the channel,
 * stores the devices and pending requests the driver reports, and installs the request handler;
 * reconcile later matches those devices with the volumes by id, and only then schedules the
 * pending requests and starts I/O. Attaching and detaching ask the driver first and change the
 * minor map once it has agreed, through assign_minor and remove_minor. A device minor of 0 means
 * that no kernel device is attached.
 */
#include "coordinator/device_manager.h"

#include <algorithm>
#include <cerrno>

#include "coordinator/data_store.h"
#include "coordinator/flush_request.h"
#include "coordinator/write_request.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace repl::coordinator {

namespace {
// Must give the same order as sorted_devices, because reconcile and remove_unmounted walk both
// lists side by side.
bool by_dev_id(const tqd::tqd_dev_id& a, const tqd::tqd_dev_id& b) { return a.dev_id < b.dev_id; }
}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<DataStore> ds, tqd::alert_throttle* throttle)
    : ds_(std::move(ds)), driver_(std::make_unique<tqd::Tqd>(throttle)) {}

DeviceManager::~DeviceManager() {
  if (!shutdown_.load()) shutdown();
}

tq::Status DeviceManager::init(const std::string& control_device, const runtime_config& conf) {
  const tq::Status opened = driver_->init(control_device, *this, conf);
  if (opened.value() != -ENOENT) return finish_init(opened);
  // No control device at all: this node has no kernel driver (a daemon
  // started outside its node's namespace). Volumes are served to peers and
  // to the control plane's extent I/O, without kernel devices; the
  // coordinator stops asking for them.
  LOG_ERROR("%s: no kernel driver at %s: serving without kernel devices\n", "init", control_device.c_str());
  if (ds_) {
    driver_->driver_init_failed_alert(ds_->cluster());
    // Cleared only while the data store still points at this manager, so another one installed
    // there is left alone.
    if (ds_->device_manager() == this) ds_->set_device_manager(nullptr);
  }
  return tq::Status::ok;
}

tq::Status DeviceManager::init_fd(unique_fd fd, tqd::transport::form f) {
  return finish_init(driver_->init_fd(std::move(fd), f, *this));
}

// A failed open skips the enumeration and is returned unchanged. The handler, page pool and flush
// runner are installed only when both steps succeed; a failure of either raises the alert.
tq::Status DeviceManager::finish_init(tq::Status opened) {
  tq::Status s = opened;
  if (s.is_ok()) {
    tqd::Tqd::enumeration e = driver_->enumerate();
    s = e.status;
    if (s.is_ok()) {
      kernel_devs_ = std::move(e.devices);
      pending_requests_buf_ = std::move(e.pending);
      // The data path serves the driver's records from now on.
      tqd::Tqd::set_request_handler(&process_request);
      // The release stores pair with the acquire loads in Device, so a thread that sees the
      // pointer also sees the object behind it.
      Device::page_pool_.store(&shm_page_pool_view(), std::memory_order_release);
      Device::flush_runner_.store(&request_flush_runner(), std::memory_order_release);
    }
  }
  if (!s.is_ok() && ds_) driver_->driver_init_failed_alert(ds_->cluster());
  return s;
}

void DeviceManager::shutdown() {
  // Set before the devices go: from here on driver_remove does nothing. detach calls the driver
  // directly and still works, which is why the channel is closed last.
  shutdown_.store(true);
  remove_devices();
  driver_->shutdown();
}

int DeviceManager::attach(const tq::intrusive_ptr<Device>& dev) {
  uint32_t minor = 0;
  tq::Status s = driver_->attach(dev, minor);
  if (!s.is_ok()) {
    LOG_ERROR("dm::attach kernel attach returned error %d", s.value());
    return -1;
  }
  if (!minor_in_range(minor)) {
    // The map has no slot for it: take the device away again.
    LOG_ERROR("%s: driver gave dev %ld minor %u outside 1-%u: device removed\n", "attach", (long)dev->id(), minor,
              tqd::minor_slots - 1);
    tq::ignore(driver_->remove(dev->id(), true), "the attach fails either way");
    return -1;
  }
  assign_minor(dev, minor);
  return 0;
}

void DeviceManager::attach_if_mounted(const tq::intrusive_ptr<Device>& dev) {
  if (!dev->mounted_with_device()) return;
  LOG_NOTE("%s: dev %ld should be mounted but is not", "attach_if_mounted", (long)dev->id());
  uint32_t minor = 0;
  tq::Status s = driver_->attach(dev, minor);
  if (s.is_ok() && !minor_in_range(minor)) {
    LOG_ERROR("%s: driver gave dev %ld minor %u outside 1-%u: device removed\n", "attach_if_mounted",
              (long)dev->id(), minor, tqd::minor_slots - 1);
    tq::ignore(driver_->remove(dev->id(), true), "the attach fails either way");
    // Turns the refused minor into an ordinary failure, so that the branch below logs it and no
    // map slot is assigned.
    s = tq::Status::io_error;
  }
  if (!s.is_ok()) {
    LOG_WARN("%s: failed to attach dev %ld (%dev)", "attach_if_mounted", (long)dev->id(), s.value());
    return;
  }
  assign_minor(dev, minor);
}

void DeviceManager::detach(Device& dev) {
  if (dev.minor() == 0) return;
  LOG_INFO("detaching dev %lu", (unsigned long)dev.id());
  const tq::Status s = driver_->remove(dev.id(), true);
  // -2 (ENOENT) means the driver no longer has the device, which is as good as a removal. After
  // any other error the map entry and the minor stay as they were.
  if (s.is_ok() || s.value() == -2) {
    remove_minor(dev);
    return;
  }
  LOG_ERROR("%s: failed to force remove device: %d", "detach", s.value());
}

// Unlike detach this does not force the removal. A busy device gives -16 (EBUSY), passed on so the
// caller can tell it from other failures, which give -1; in both cases the map is unchanged.
int DeviceManager::try_detach(Device& dev) {
  const tq::Status s = driver_->remove(dev.id(), false);
  if (s.value() == -16) return -16;
  if (s.is_ok() || s.value() == -2) {
    remove_minor(dev);
    return 0;
  }
  return -1;
}

int DeviceManager::update_size(dm::dev_id volume, uint64_t size) {
  return driver_->update_size(volume, size).value();
}

int DeviceManager::driver_remove(dm::dev_id dev_id) {
  if (shutdown_.load()) return 0;
  const tq::Status s = driver_->remove(dev_id, true);
  // Anything but success or an already absent device trips the assertion. The minor map is not
  // touched here.
  TQ_ASSERT(s.is_ok() || s.value() == -2);
  return 0;
}

void DeviceManager::assign_minor(const tq::intrusive_ptr<Device>& dev, uint64_t minor) {
  TQ_ASSERT(minor < tqd::minor_slots);
  std::lock_guard g(lock_);
  // A slot must be empty before it is assigned; overwriting one would leave its former device with
  // a minor that leads elsewhere.
  TQ_ASSERT(minor_dev_map_[minor].get() == nullptr);
  minor_dev_map_[minor].store(dev);
  dev->set_minor(static_cast<dev_t>(minor));
}

void DeviceManager::remove_minor(Device& dev) {
  std::lock_guard g(lock_);
  const dev_t minor = dev.minor();
  // The slot is cleared only if it still holds this very device, so a stale minor cannot drop
  // another device's entry.
  if (minor < tqd::minor_slots && minor_dev_map_[minor].get() == &dev) minor_dev_map_[minor].reset();
  dev.set_minor(0);
}

tq::intrusive_ptr<Device> DeviceManager::find_minor(uint64_t minor) const {
  if (minor >= tqd::minor_slots) return {};
  std::lock_guard g(lock_);
  return minor_dev_map_[minor].load();
}

Device* DeviceManager::find_minor_ptr(uint64_t minor) const {
  if (minor >= tqd::minor_slots) return nullptr;
  // Returns a bare pointer without a reference or the lock, so the caller must be inside an RCU
  // read section for as long as it uses it. find_minor returns a counted reference instead.
  return minor_dev_map_[minor].get();
}

std::vector<tq::intrusive_ptr<Device>> DeviceManager::sorted_devices() const {
  std::vector<tq::intrusive_ptr<Device>> v;
  if (ds_) v = ds_->devices();
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  return v;
}

tq::Status DeviceManager::reconcile() {
  if (reconciled_) return tq::Status::ok;
  // Set before the work starts, so a second call returns ok without repeating any of it.
  reconciled_ = true;
  // Entries whose minor the map cannot hold are not taken over: they go
  // from the kernel now, and their volumes are attached anew below.
  std::vector<tqd::tqd_dev_id> usable;
  for (const tqd::tqd_dev_id& k : kernel_devs_) {
    if (minor_in_range(k.local_minor)) {
      usable.push_back(k);
      continue;
    }
    LOG_ERROR("%s: dev %ld has minor %u outside 1-%u: removed from kernel\n", "reconcile", (long)k.dev_id,
              k.local_minor, tqd::minor_slots - 1);
    driver_remove(k.dev_id);
  }
  kernel_devs_ = std::move(usable);
  std::sort(kernel_devs_.begin(), kernel_devs_.end(), by_dev_id);
  const auto devs = sorted_devices();
  size_t k = 0;
  // With kernel devices 3 and 5 and volumes 4 and 5, volume 4 finds no match and is attached if
  // mounted, and 5 takes over its existing minor. Device 3 is passed over here and removed by
  // remove_unmounted.
  for (const auto& dev : devs) {
    while (k < kernel_devs_.size() && kernel_devs_[k].dev_id < dev->id()) ++k;
    if (k < kernel_devs_.size() && kernel_devs_[k].dev_id == dev->id()) {
      // A match that should not be mounted gets no minor here; remove_unmounted takes it out of
      // the kernel.
      if (dev->mounted_with_device()) {
        LOG_NOTE("%s: dev %ld already mounted", "reconcile", (long)dev->id());
        assign_minor(dev, kernel_devs_[k].local_minor);
      }
      ++k;
      continue;
    }
    attach_if_mounted(dev);
  }
  // Scheduled after the loop, when the devices taken over are in the minor map.
  if (!pending_requests_buf_.empty()) {
    driver_->schedule_requests(pending_requests_buf_.data(), pending_requests_buf_.size());
    pending_requests_buf_.clear();
  }
  remove_unmounted();
  driver_->init_io();
  return tq::Status::ok;
}

void DeviceManager::remove_unmounted() {
  LOG_INFO("Cleaning unwanted devices...");
  const auto devs = sorted_devices();
  size_t d = 0;
  // The same walk with the kernel's list leading. Devices attached by reconcile are not in that
  // list, so they are not considered for removal.
  for (const tqd::tqd_dev_id& k : kernel_devs_) {
    while (d < devs.size() && devs[d]->id() < k.dev_id) ++d;
    if (d == devs.size() || k.dev_id < devs[d]->id()) {
      LOG_NOTE("%s: no match for dev %ld, remove from kernel", "remove_unmounted", (long)k.dev_id);
      driver_remove(k.dev_id);
      continue;
    }
    if (!devs[d]->mounted_with_device()) {
      LOG_NOTE("%s: dev %ld should not be mounted, remove from kernel", "remove_unmounted", (long)k.dev_id);
      driver_remove(k.dev_id);
    }
    ++d;
  }
  LOG_NOTE("%s: Done removing unwanted attached devices", "remove_unmounted");
}

void DeviceManager::remove_devices() {
  if (!ds_) return;
  for (const auto& dev : ds_->devices()) {
    if (dev->minor() == 0 || !dev->mounted_with_device()) continue;
    detach(*dev);
    // Sent after the detach whether or not the driver agreed to it, since detach only logs a
    // refusal.
    dev->send_to_active_requests(sm::resync_failure, static_cast<dm::rset_id>(-1));
  }
}

}  // namespace repl::coordinator
