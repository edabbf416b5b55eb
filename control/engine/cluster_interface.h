// ClusterInterface: how the engine tells the control plane what an RPC reply
// cannot carry (a proposed volume state, the end of an operation, the end of
// engine start-up, an unresponsive peer, raised and cleared alerts).
//
// Every operation returns at once and reports nothing to its caller; any
// thread may call. The one implementation is tq::Callback
// (control/callback.h), whose failures end the process. Tests implement it
// to watch what the engine says.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "control/engine/cluster_state.h"
#include "runtime/status.h"

namespace tq {

// The engine's alert kinds; the values equal the schema's common::AlertType
// (ALERT_TS_HIGH_USAGE 0 ... IO_ERROR_WARN 8). `invalid` means no alert.
// They live in tq:: because the tracing headers name the schema's enum
// `AlertType` at global scope.
enum class AlertType : int32_t {
  ts_high_usage = 0,
  scan_complete = 1,
  repl_add_version_mismatch = 2,
  extent_diff_slow = 3,
  ts_init_failed = 4,
  log_init_failed = 5,
  log_checksum_failure = 6,
  driver_init_failed = 7,
  io_error_warn = 8,
  invalid = 9,
};

// Why a peer is reported: half of the allowed heartbeats went unanswered
// (warning) or all of them did (mark_down).
enum class NodeDownNotificationType : int32_t { warning = 0, mark_down = 1 };

// Alert payloads, passed as the alert data pointer of raise_alert and
// clear_alert (repl_add_version_mismatch instead carries the volume id in
// the pointer value itself; the three *_init_failed kinds carry none).
struct alert_ts_usage {
  uint64_t sz = 0;
};
struct alert_scan_complete {
  uint64_t corrected = 0;
  uint64_t uncorrectable = 0;
};
struct alert_extent_diff_slow {
  dm::dev_id dev_id = 0;
  dm::dev_id clone_id = 0;
  dm::dev_id prev_clone_id = 0;
  io::off offset{};
  alert_extent_diff_slow(dm::dev_id dev, dm::dev_id clone, dm::dev_id prev, io::off off)
      : dev_id(dev), clone_id(clone), prev_clone_id(prev), offset(off) {}
};
struct alert_log_checksum_failure {
  uint64_t lsn = 0;
};
struct alert_io_error_warn {
  uint64_t dev_id = 0;
  uint64_t offset = 0;
};

}  // namespace tq

class ClusterInterface {
 public:
  virtual ~ClusterInterface() = default;
  virtual void node_down_notify(net::node_id node, tq::NodeDownNotificationType type) = 0;
  // `state` is read during the call only; the caller keeps it.
  virtual void block_state_notify(cdb::block_state* state, cdb::token token) = 0;
  virtual void block_ready() = 0;
  virtual void raise_alert(tq::AlertType type, void* alert_data) = 0;
  virtual void clear_alert(tq::AlertType type, void* alert_data) = 0;
  virtual void block_state_op_complete(cdb::op_id id, tq::Status status) = 0;
  virtual void block_state_clone_complete(cdb::op_id id, tq::Status status,
                                          const std::vector<net::node_id16>& nodes) = 0;
  // From here on a failed callback ends the process without a core.
  virtual void shutdown() = 0;
  // Waits, at most `timeout`, until every call made before it was delivered;
  // true when they were. Used before the process ends on purpose, so that a
  // last alert is not lost with the process.
  virtual bool wait_completed(std::chrono::milliseconds timeout) {
    (void)timeout;
    return true;
  }
};
