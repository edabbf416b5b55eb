// DeviceManagerOps: what the coordinator asks of the kernel block devices of
// its volumes (attach, forced and unforced detach, resize, and the reconcile
// at go-live). The kernel driver's device manager implements it; until the
// daemon has one, the data store has none and every call is skipped; tests
// give a recording double.
//
// Called by the data store and the devices on control-plane threads (and on
// the worker that ends an unmount), with a device's lock held for attach,
// detach, try_detach and update_size. Results are the driver's codes.
#pragma once

#include <cstdint>

#include "messaging/net_types.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/status.h"

namespace repl::coordinator {

class Device;

class DeviceManagerOps {
 public:
  virtual ~DeviceManagerOps() = default;
  // Makes the volume's kernel device: 0, or -1 when the driver refuses.
  virtual int attach(const tq::intrusive_ptr<Device>& dev) = 0;
  // Attaches when the volume is mounted here with a device; only logs a failure.
  virtual void attach_if_mounted(const tq::intrusive_ptr<Device>& dev) = 0;
  // Forced removal of the volume's kernel device, when it has one.
  virtual void detach(Device& dev) = 0;
  // Unforced removal: 0 (removed or already gone), -16 (in use) or -1.
  virtual int try_detach(Device& dev) = 0;
  // Resizes the volume's kernel device; the driver's result.
  virtual int update_size(dm::dev_id volume, uint64_t size) = 0;
  // The start-up reconcile with the kernel's devices (go-live).
  [[nodiscard]] virtual tq::Status reconcile() = 0;
  virtual bool fastpath_supported() const { return false; }
};

}  // namespace repl::coordinator
