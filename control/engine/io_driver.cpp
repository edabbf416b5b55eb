// Checks and hand-off of extent records to the data path.
#include "control/engine/io_driver.h"

#include "runtime/dprintf.h"

namespace grpc {

void IoDriver::schedule_io(dm::dev_id volume, const rdwr_req& req) {
  tq::Status s = tq::Status::ok;
  if ((req.offset.to_ulong() & block_mask) != 0) {
    // Whatever the type: a flush carries offset 0 when well formed.
    s = tq::Status::invalid_value;
  } else if (!path_) {
    s = tq::Status::not_supported;
  } else {
    s = path_->submit(volume, req);
  }
  if (s.is_ok()) return;  // the data path completes it
  LOG_DEBUG("extent %lu of volume %lu refused: %d", static_cast<unsigned long>(req.req_id),
            static_cast<unsigned long>(uint64_t(volume)), s.value());
  if (cluster_) cluster_->block_state_op_complete(req.req_id, s);
}

}  // namespace grpc
