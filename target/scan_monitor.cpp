/*
 * Holds one process-wide monitor pointer in an atomic, so a thread that loads it sees the
 * monitor's earlier setup.
 */
#include "target/scan_monitor.h"

#include <atomic>

namespace repl::target {

namespace {
std::atomic<ScanMonitor*> installed{nullptr};
}

ScanMonitor* scan_monitor() noexcept { return installed.load(std::memory_order_acquire); }

ScanMonitor* set_scan_monitor(ScanMonitor* m) noexcept { return installed.exchange(m, std::memory_order_acq_rel); }

}  // namespace repl::target
