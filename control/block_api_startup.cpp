// The start-up functions of the block API that need no running engine: the
// init check and the consistency check of the node error record, and the
// scan-status texts before an engine runs.
#include "control/block_api.h"
#include "control/system_monitor.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_tp.h"

context_slot ds_context;

void context_slot::install(context_ptr ctx) noexcept {
  repl::Context* expected = nullptr;
  bool first = ptr_.compare_exchange_strong(expected, ctx.release(), std::memory_order_acq_rel);
  TQ_ASSERT(first);
}

const char* const scan_status_unavailable = "# TQ is initializing; scan status is not yet available";

int64_t block_init_check(cdb::version version, net::node_id identity, const std::string& base_dir) {
  tracepoint(tq, block_check_init, version, identity, base_dir.c_str());
  SystemMonitor::instance()->init(base_dir);
  return block_consistency_check();
}

int64_t block_consistency_check() {
  int r = SystemMonitor::instance()->consistency_check();
  if (r != 0) LOG_ERROR("%s: System Monitor consistency check failed err: %d", "int64_t block_consistency_check()", r);
  return r;
}

void block_consistency_check_clear() { SystemMonitor::instance()->clear_error(); }

std::string device_scan_last_status(repl::Context* ctx) {
  return ctx ? device_scan_last_status(*ctx) : std::string(scan_status_unavailable);
}

std::string device_scan_running_status(repl::Context* ctx) {
  return ctx ? device_scan_running_status(*ctx) : std::string(scan_status_unavailable);
}
