#include "runtime/node_error.h"

#include <atomic>
#include <cstdlib>

#include "runtime/dprintf.h"

namespace tq {

namespace {

void default_report(int32_t state, const char* file, const char* function, int line,
                    int32_t alert_type, void*) {
  LOG_ERROR("unrecoverable node error %d at %s:%s:%d (alert %d), no system monitor: aborting",
            state, file, function, line, alert_type);
  abort();
}

// Acquire/release: the monitor's state set up before installing is seen by
// a thread that calls the installed function.
std::atomic<node_error_report_fn> g_reporter{default_report};

}  // namespace

node_error_report_fn set_node_error_reporter(node_error_report_fn fn) noexcept {
  return g_reporter.exchange(fn ? fn : default_report, std::memory_order_acq_rel);
}

void report_node_error(int32_t state, const char* file, const char* function, int line,
                       int32_t alert_type, void* alert_data) {
  g_reporter.load(std::memory_order_acquire)(state, file, function, line, alert_type, alert_data);
}

}  // namespace tq
