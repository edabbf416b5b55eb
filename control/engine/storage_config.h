// config::Storage: the node's storage configuration as the control plane
// sends it at engine start (pools with their devices, the journal device,
// which target datastore to run). A plain value, built by the conversion and
// handed by constant reference to the engine's start; never changed after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The medium of a storage device.
enum BlockDeviceMediumType : uint32_t {
  STORAGE_MEDIUM_MAGNETIC = 0,
  STORAGE_MEDIUM_SSD = 1,
  STORAGE_MEDIUM_NVME = 2,
};

namespace config {

// The store that keeps the replicas of a file-system datastore.
enum class PoolType : uint32_t { btrfs = 0, dmthin = 1, mdraid = 2, ext4 = 3 };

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
