// repl::target::ScanMonitor: where device scans of a node's replicas report
// and keep their progress (the system monitor's scan status files). The
// control plane installs the process's monitor before the engine runs;
// without one (tools, unit tests that do not install theirs) scans refuse
// to start. Any thread may call; the monitor guards its own state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "messaging/cluster_types.h"
#include "runtime/status.h"

namespace repl::target {

struct scan_counts {
  uint64_t total = 0;    // bytes of the volume
  uint64_t scanned = 0;  // offset reached
  uint64_t corrected = 0;
  uint64_t uncorrectable = 0;
};

class ScanMonitor {
 public:
  virtual ~ScanMonitor() = default;
  // Offset reached per volume by an interrupted pass; empty when none.
  virtual std::map<dm::dev_id, uint64_t> last_blocks_scanned() = 0;
  // Starts a pass: 0, or non-zero when one is running.
  [[nodiscard]] virtual tq::Status scan_start() = 0;
  // Ends a pass that started no scan.
  virtual void scan_stop() = 0;
  // How the running pass ends when it is stopped: paused (resumable) or not.
  virtual void scan_stop_mode(bool pause) = 0;
  virtual bool scans_in_progress() = 0;
  virtual void device_scan_start(dm::dev_id dev, const scan_counts& c, const std::string& status) = 0;
  virtual void device_scan_update(dm::dev_id dev, const scan_counts& c, const std::string& status) = 0;
  virtual void device_scan_end(dm::dev_id dev, const scan_counts& c, const std::string& status) = 0;
  virtual std::string last_scan_status() = 0;
  virtual std::string running_scan_status() = 0;
};

// The process's monitor, null until one is installed.
ScanMonitor* scan_monitor() noexcept;
// Installs `m` (which must outlive its use); returns the one it replaces.
ScanMonitor* set_scan_monitor(ScanMonitor* m) noexcept;

}  // namespace repl::target
