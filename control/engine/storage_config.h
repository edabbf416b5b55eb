// config::Storage: the node's storage configuration as the control plane
// sends it at engine start (pools with their devices, the journal device,
// which target datastore to run). A plain value, built by the conversion and
// handed by constant reference to the engine's start; never changed after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/block_medium.h"  // BlockDeviceMediumType

namespace config {

// The store that keeps the replicas of a file-system datastore.
enum class PoolType : uint32_t { btrfs = 0, dmthin = 1, mdraid = 2, ext4 = 3 };

// The name of a pool type in log lines; "unknown" for a value outside it.
constexpr const char* pool_type_name(PoolType t) noexcept {
  switch (t) {
    case PoolType::btrfs: return "btrfs";
    case PoolType::dmthin: return "dmthin";
    case PoolType::mdraid: return "mdraid";
    case PoolType::ext4: return "ext4";
  }
  return "unknown";
}

// Whether the file-system datastore has a replica store for the type.
constexpr bool pool_type_has_store(PoolType t) noexcept {
  return t == PoolType::btrfs || t == PoolType::dmthin || t == PoolType::ext4;
}

enum class TargetDataStoreType : uint32_t {
  external_fs = 0,  // the file-system datastore
  vud = 1,          // the native volume store
};

// One device or file of a pool.
struct storage_resource {
  int32_t pool_id = 0;
  std::string path;
  BlockDeviceMediumType medium = STORAGE_MEDIUM_MAGNETIC;
  uint64_t iops = 0;
  uint64_t size = 0;  // bytes
  uint64_t used = 0;  // bytes
  bool metadata = false;
  bool cache = false;

  friend bool operator==(const storage_resource&, const storage_resource&) = default;
};

// One data pool of this node.
struct pool_info {
  std::string base_dir;
  std::string base_dir_md;
  uint32_t data_pool_id = 0;
  storage_resource data_pool;
  storage_resource metadata;
  storage_resource journal;

  friend bool operator==(const pool_info&, const pool_info&) = default;
};

struct Storage {
  std::string base_dir;
  std::string base_dir_md;
  std::string journal_device;  // empty: the write log lives in a file
  PoolType pool_type = PoolType::btrfs;
  std::string pool_name;
  TargetDataStoreType target_ds_type = TargetDataStoreType::external_fs;
  std::vector<config::pool_info> pool_info;

  friend bool operator==(const Storage&, const Storage&) = default;
};

}  // namespace config
