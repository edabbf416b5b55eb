#include "control/engine/io_error_alert.h"

#include "runtime/dprintf.h"

void alert_io_error_warning(ClusterInterface& cluster, int node_id, uint64_t dev_id, uint64_t offset) {
  LOG_WARN("I/O error: node %d dev %ld offset %ld", node_id, static_cast<long>(dev_id), static_cast<long>(offset));
  tq::alert_io_error_warn alert;
  alert.dev_id = dev_id;
  alert.offset = offset;
  // The callback copies what it needs before it returns.
  cluster.raise_alert(tq::AlertType::io_error_warn, &alert);
}
