// GoCppServiceImpl: the daemon's control-plane service, and the server that
// runs it (RunServer).
//
// Every method follows one frame: RCU registration and online (except
// BlockInitCheck and ShmOpProcess), the method's trace event, conversion and
// checks of the request, one block API call (control/block_api.h), the code
// in the reply's code field with the request's tag, and RPC status OK. A
// request that fails its checks gets -22 and an ERROR line; a method that
// needs a running engine answers no_engine before the first BlockInit. The
// methods whose reply has no code field carry a refusal's code as the
// reply's text, with an ERROR line naming the method (no_engine with a WARN
// line); the text is empty when the request was taken.
// Methods run on the RPC library's threads, several at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/status.h"
#include "service/gocpp.grpc.pb.h"

namespace config {
struct Storage;
}

class GoCppServiceImpl final : public service::GoCpp::Service {
 public:
  // The code of a method that needs a running engine when none runs.
  static constexpr tq::Status no_engine = tq::Status::not_supported;
  static constexpr int max_message_size = 20971520;

#define TQ_RPC(name, req, rep) \
  grpc::Status name(grpc::ServerContext* ctx, const common::req* request, common::rep* reply) override;
  TQ_RPC(BlockInitCheck, BlockInitCheckRequest, DiskError)
  TQ_RPC(BlockInit, BlockInitRequest, DiskError)
  TQ_RPC(BlockRepair, BlockInitRequest, DiskError)
  TQ_RPC(DefaultRuntimeConfig, Empty, RuntimeConfig)
  TQ_RPC(BlockConsistencyCheck, Empty, DiskError)
  TQ_RPC(BlockConsistencyCheckClear, Empty, Empty)
  TQ_RPC(BlockBytesUsed, BlockBytesUsedRequest, BlockBytesUsedResponse)
  TQ_RPC(GetBlockActiveRequests, BlockActiveRequest, BlockActiveResponse)
  TQ_RPC(BlockCreate, BlockState, DiskError)
  TQ_RPC(BlockMinor, BlockOpRequest, BlockMinorResponse)
  TQ_RPC(BlockStateClone, BlockStateCloneRequest, Empty)
  TQ_RPC(BlockCanClone, BlockCanClone, GenericBool)
  TQ_RPC(BlockUninit, BlockUninitRequest, Empty)
  TQ_RPC(DeviceScanStart, ScanStart, DiskError)
  TQ_RPC(DeviceScanStop, ScanStop, DiskError)
  TQ_RPC(DeviceScanStatus, Empty, ScanStatus)
  TQ_RPC(NodeDown, NodeRequest, Empty)
  TQ_RPC(NodeStorageDown, NodeRequestWithConfig, Empty)
  TQ_RPC(NodeUp, NodeRequestWithConfig, Empty)
  TQ_RPC(NodeAdd, NodeRequestWithConfig, Empty)
  TQ_RPC(NodeRemove, NodeRequest, Empty)
  TQ_RPC(BlockStateChange, BlockStateChangeRequest, Empty)
  TQ_RPC(BlockStateNotifyFailed, Generic, Empty)
  TQ_RPC(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty)
  TQ_RPC(StorageLoadGet, StorageLoad, StorageLoadResponse)
  TQ_RPC(DeviceStatusGet, DeviceStatusGetRequest, DeviceStatusGetResponse)
  TQ_RPC(NodeStatGet, NodeStat, NodeStat)
  TQ_RPC(UniqueBlocksSizeStatGet, UniqueBlocksSizeStatsRequest, UniqueBlocksSizeStatsResponse)
  TQ_RPC(Ping, PingRequest, GenericInt)
  TQ_RPC(MigrateCloudSnap, CloudSnapRequest, GenericInt)
  TQ_RPC(BlockRestore, BlockRestoreRequest, GenericInt)
  TQ_RPC(BlockQuiesce, BlockQuiesceRequest, GenericInt)
  TQ_RPC(BlockUnquiesce, BlockQuiesceRequest, GenericInt)
  TQ_RPC(BlockDiffExtents, ExtentGetRequest, ExtentGetResponse)
  TQ_RPC(BlockFinishIORequest, BlockFinishIORequest, Empty)
  TQ_RPC(DomainStateChange, DomainStateChangeNotifyRequest, Empty)
  TQ_RPC(RuntimeConfigChange, RuntimeConfigChangeRequest, Empty)
  TQ_RPC(ExtentReadWrite, ExtentRWRequest, GenericInt)
  TQ_RPC(ShmOpProcess, ShmOpRequest, ShmOpResponse)
  TQ_RPC(ClusterDbEventNotify, ClusterDbEvent, Empty)
#undef TQ_RPC

  // The attached extent I/O segment, as ExtentReadWrite sees it: its start
  // and its size as the system reports it; {0, 0} while none is attached.
  // With guard areas, `guard` bytes at its start and the `guard` bytes that
  // end `guard_end` bytes into it are read-only.
  struct shm_segment {
    uint64_t addr = 0;
    uint64_t len = 0;
    uint64_t guard = 0;
    uint64_t guard_end = 0;
  };
  shm_segment attached_segment() const noexcept;
  // The check of one extent of ExtentReadWrite: a data extent (read or
  // write) must lie inside the segment, its end strictly below the
  // segment's end, at a volume offset that keeps its end below 2^63; with
  // guard areas it must lie between them (a read into one would fault). A
  // flush passes. invalid_value otherwise.
  [[nodiscard]] static tq::Status check_extent(const shm_segment& seg, bool data, uint64_t buf, uint64_t length,
                                               uint64_t offset) noexcept;

 private:
  void set_segment(const shm_segment& seg) noexcept;

  // Written by ShmOpProcess under shm_mutex_ (which also orders attach and
  // detach), read by ExtentReadWrite on other RPC threads without a lock:
  // the pair is published under the sequence count shm_seq_ (odd while a
  // write is in progress), so a reader never sees one segment's address
  // with another's length.
  std::mutex shm_mutex_;
  std::atomic<uint64_t> shm_seq_{0};
  std::atomic<void*> grpc_shm_io_addr_{nullptr};
  std::atomic<uint64_t> grpc_shm_len_{0};
  std::atomic<uint64_t> grpc_shm_guard_{0};
  std::atomic<uint64_t> grpc_shm_guard_end_{0};
};

// A storage path from the control plane: absolute, without ".." components,
// shorter than PATH_MAX, naming an existing entry of the expected kind (a
// directory, or a block device or regular file where a device is expected)
// that does not lie on a kernel file system (proc, sysfs and the like). An
// empty path passes when it is not required (none given). A refusal gets an
// ERROR line naming the field (`what`) and invalid_value. The daemon writes
// there as root.
enum class storage_path { directory, device };
[[nodiscard]] tq::Status check_storage_path(const std::string& path, const char* what, storage_path kind,
                                            bool required);
// The base directory of BlockInitCheck: a required directory.
[[nodiscard]] tq::Status check_base_dir(const std::string& dir);
// Every path of BlockInit's storage configuration: the base directory
// (required), the metadata directory (required when the node has data
// pools), the journal device, and each pool's directory and devices.
[[nodiscard]] tq::Status check_storage_paths(const config::Storage& storage);

// The address the server listens on: RUK_C_GRPC_ADDR (default "127.0.0.1"),
// a colon and RUK_C_GRPC_PORT (default "9009").
std::string listen_address_from_env();

// Builds the callback client, starts its events thread, locks memory and
// serves until the process ends. Returns 1 when the server cannot start.
int RunServer();
