// The extent I/O driver: takes one extent record of the control plane's
// shared-memory I/O (ExtentReadWrite, through the block API's block_io),
// checks it and hands it to the data path, which completes it later through
// block_state_op_complete with the extent's request id. Every record gets exactly one completion: a refusal
// here is reported at once on the calling RPC thread; without a data path
// each extent completes with not_supported.
//
// One driver per runtime context (repl::Context owns it); schedule_io may be
// called from several RPC threads at once and takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

namespace grpc {

// One extent request of the control plane's shared-memory extent I/O.
struct rdwr_req {
  enum class io_type : uint32_t { read = 0, write = 1, flush = 2 };
  io_type type = io_type::read;
  void* buf = nullptr;
  io::len size{};
  io::off offset{};
  cdb::op_id req_id = 0;

  static rdwr_req read_request(void* buf, io::len size, io::off offset, cdb::op_id id) {
    return {io_type::read, buf, size, offset, id};
  }
  static rdwr_req write_request(void* buf, io::len size, io::off offset, cdb::op_id id) {
    return {io_type::write, buf, size, offset, id};
  }
  static rdwr_req flush_request(cdb::op_id id) { return {io_type::flush, nullptr, io::len{}, io::off{}, id}; }
};

// The narrow view of the data path (the coordinator) the driver needs.
// submit() either accepts the record, promising one later completion through
// the cluster interface, or refuses it with a negative status that the driver
// reports itself. Implementations are thread-safe.
class ExtentPath {
 public:
  virtual ~ExtentPath() = default;
  [[nodiscard]] virtual tq::Status submit(dm::dev_id volume, const rdwr_req& req) = 0;
};

class IoDriver {
 public:
  // Volume offsets of extents are whole 4096-byte blocks.
  static constexpr uint64_t block_mask = 4096 - 1;

  // `path` may be null (no data path in this program yet).
  IoDriver(std::shared_ptr<ExtentPath> path, std::shared_ptr<ClusterInterface> cluster)
      : path_(std::move(path)), cluster_(std::move(cluster)) {}

  // Checks and queues one extent, or completes it at once with its failure.
  void schedule_io(dm::dev_id volume, const rdwr_req& req);

 private:
  // Both set by the constructor only.
  std::shared_ptr<ExtentPath> path_;
  std::shared_ptr<ClusterInterface> cluster_;
};

}  // namespace grpc
