// The extent record queued in the request scheduler: one extent I/O of the
// control plane for a coordinator device, run on a worker through the
// device's data store (process_grpc_request). Its cost is the extent's size.
#pragma once

#include <cstdint>

#include "control/engine/io_driver.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "runtime/req_sched.h"

namespace repl::coordinator {

struct extent_record {
  uint64_t size;  // the scheduler's cost: bytes of the extent
  grpc::rdwr_req req;
};

}  // namespace repl::coordinator

template <>
struct req::record_traits<repl::coordinator::extent_record> {
  static constexpr NewRequest::type kind = NewRequest::grpc;
  static void run(repl::coordinator::Device* dev, const repl::coordinator::extent_record& r) {
    dev->ds()->process_grpc_request(dev, r.req);
  }
};
