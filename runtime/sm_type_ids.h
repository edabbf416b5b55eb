// Type ids of the machine tables of the data path, one list for the whole
// daemon: the coordinator's, the target side's and the engine's tables are
// registered by name at program load, and reading the registry by type id
// gives their names in this order. A table of a later machine takes the id
// listed here when it lands; until then its slot holds a placeholder table of
// the same name (sm::reserve_table). Constants only.
#pragma once

#include <cstdint>

namespace sm::type_id {

enum : uint32_t {
  WriteReplRequest = 1,
  WriteRequest = 2,
  WriteReplayRequest = 3,
  WriteQuorumRequest = 4,
  FlushRequest = 5,
  UnmountFlushRequest = 6,
  ReadReplRequest = 7,
  ReadRequest = 8,
  RecoverDataReplRequest = 9,
  RSet = 10,
  RemoveNode = 11,
  WriteRemoteRequest = 12,
  FlushRemoteRequest = 13,
  ReadRemoteRequest = 14,
  ReadWriteProxyRemoteRequest = 15,
  WriteClientRequest = 16,
  ReadClientRequest = 17,
  FlushClientRequest = 18,
  FlushSystemRequest = 19,
  WriteReplSendOnly = 20,
  PingRequest = 21,
  event_sink = 22,
  DeviceScanRequest = 23,
  DeviceScanRemoteRequest = 24,
  ReadCloneRemoteRequest = 25,
  SwitchLogData = 26,
  WriteBarrier = 27,
  FlushRSetRequest = 28,
  // Machines outside the named list: the write-done batcher, its per-node
  // queues and the coordinator's write-done handler.
  WriteDone = 29,
  WriteDoneAccumulator = 30,
  WriteDoneHandler = 31,
  // The file-system datastore's log flush machine and its batchers of
  // 64-bit values into write-log records.
  // The target's write-done request and storage release.
  WriteDoneRequest = 42,
  log_flush = 44,
  FreeDevStorage = 46,
  SyncDoneAccumulator = 65,
};

inline constexpr uint32_t first_named = WriteReplRequest;
inline constexpr uint32_t num_named = 28;

}  // namespace sm::type_id
