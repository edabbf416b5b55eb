// The report of an unrecoverable node error (a failed write or sync of the
// blocking file helpers, a broken log or store) from the runtime to the
// system monitor.
//
// The runtime cannot depend on the control side, so the monitor installs its
// report function here when it starts; until then the default writes an
// ERROR line and aborts. The states and alert type are numbered as the
// monitor's NodeErrState and AlertType. Any thread may report; the installed
// function may return (when a handler takes the error), in which case
// report_node_error returns too.
#pragma once

#include <cstdint>

namespace tq {

// NodeErrState values.
inline constexpr int32_t node_err_none = 0;
inline constexpr int32_t node_err_metadata = 1;
inline constexpr int32_t node_err_oos = 2;
// AlertType values raised by reports from below the control side.
inline constexpr int32_t node_alert_log_init_failed = 5;
inline constexpr int32_t node_alert_log_checksum_failure = 6;
// AlertType `invalid`: report without raising an alert.
inline constexpr int32_t node_alert_invalid = 9;

using node_error_report_fn = void (*)(int32_t state, const char* file, const char* function,
                                      int line, int32_t alert_type, void* alert_data);

// Installs the monitor's report (null restores the default); returns the
// previous one. Installed once at start-up, before workers run.
node_error_report_fn set_node_error_reporter(node_error_report_fn fn) noexcept;

void report_node_error(int32_t state, const char* file, const char* function, int line,
                       int32_t alert_type = node_alert_invalid, void* alert_data = nullptr);

}  // namespace tq
