// Test double of the kernel devices (DeviceManagerOps): records every call
// with the volume it names and answers try_detach, update_size and
// reconcile as the test sets. Like the real manager it reads the device's
// record and sets its minor from inside the calls (which a volume change
// makes with the device's lock held). Thread-safe (one mutex); test-only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "coordinator/device.h"
#include "coordinator/device_manager_ops.h"

namespace coordinator_testing {

class device_manager_double : public repl::coordinator::DeviceManagerOps {
 public:
  struct call {
    std::string op;  // attach, attach_if_mounted, detach, try_detach, update_size, reconcile
    dm::dev_id volume;
    uint64_t size;  // update_size only
    friend bool operator==(const call&, const call&) = default;
  };

  int attach(const tq::intrusive_ptr<repl::coordinator::Device>& dev) override {
    (void)dev->queue_depth();
    dev->set_minor(dev->id() % 600 + 1);
    note("attach", dev->id());
    return 0;
  }
  void attach_if_mounted(const tq::intrusive_ptr<repl::coordinator::Device>& dev) override {
    if (dev->mounted_with_device()) note("attach_if_mounted", dev->id());
  }
  void detach(repl::coordinator::Device& dev) override {
    (void)dev.mounted_on();
    dev.set_minor(0);
    note("detach", dev.id());
  }
  int try_detach(repl::coordinator::Device& dev) override {
    (void)dev.mounted_with_device();
    note("try_detach", dev.id());
    std::lock_guard g(lock_);
    return try_detach_result;
  }
  int update_size(dm::dev_id volume, uint64_t size) override {
    note("update_size", volume, size);
    std::lock_guard g(lock_);
    return update_size_result;
  }
  tq::Status reconcile() override {
    note("reconcile", 0);
    return tq::Status::ok;
  }

  std::vector<call> calls() const {
    std::lock_guard g(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard g(lock_);
    calls_.clear();
  }

  // Set before the calls they answer.
  int try_detach_result = 0;
  int update_size_result = 0;

 private:
  void note(const char* op, dm::dev_id v, uint64_t size = 0) {
    std::lock_guard g(lock_);
    calls_.push_back(call{op, v, size});
  }
  mutable std::mutex lock_;
  std::vector<call> calls_;
};

}  // namespace coordinator_testing
