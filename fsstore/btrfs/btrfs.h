// BtrfsDeviceStore: the device store of a node whose pools are btrfs file
// systems. Each volume is one subvolume POOL/ID holding the replica file
// "tqdev" (0600); a snapshot of a volume is a btrfs snapshot beside it,
// named by the snapshot's own id. Differences between snapshots, bytes a
// subvolume holds alone and per-block checksums are read from btrfs
// metadata (btrfs_tree_search.h); unreadable blocks come from the bad-block
// scan (btrfs_bad_blocks.h).
//
// No lock and no state beyond the base's read-only pool table: any thread
// may call; each call blocks the caller (system calls inside the blocking
// guard). Failures are returned and logged; nothing half-made stays open.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fsstore/device_store.h"

class BtrfsDeviceStore : public DeviceStore {
 public:
  // The device id 0: no device (in diff: no earlier snapshot).
  static constexpr dm::dev_id invalid_id = 0;

  using DeviceStore::DeviceStore;

  int init() override;
  int new_store(dm::pool_id pool, dm::dev_id dev, io::off size, int oflags, Xattr xattr) override;
  tq::Status clone_store(dm::pool_id pool, dm::dev_id src, dm::dev_id clone, bool readonly) override;
  int discard(int fd, io::range range) override;
  void delete_store(dm::pool_id pool, dm::dev_id dev) override;
  tq::Status modify_store(dm::pool_id pool, dm::dev_id dev, bool readonly) override;
  tq::Status move_store(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) override;
  void gc(const gc_pred& valid_pred) override;
  std::pair<int, device_stat> usage(dm::pool_id pool, dm::dev_id dev) override;
  int resize(dm::pool_id pool, dm::dev_id dev, io::off size) override;
  std::string device_path(dm::pool_id pool, dm::dev_id dev) const override;
  tq::Status diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src, io::off begin_offset,
                  std::vector<io::range>& extents, size_t max_extents, uint64_t& volume_size, bool& eof,
                  std::atomic<int>* cancel) override;
  tq::Status unique_blocks(dm::pool_id pool, dm::dev_id dev, uint64_t& bytes) override;
  tq::Status unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& usage) override;
  std::unique_ptr<bad_block_list> bad_blocks(dm::pool_id pool, dm::dev_id dev, off_t start) override;
  std::shared_ptr<BlockChecksumIterator> make_csum_iterator(dm::pool_id pool, dm::dev_id dev,
                                                            uint64_t begin_offset) override;

  // The id of the subvolume tree that holds the device's replica file.
  tq::Status btrfs_rootid(dm::pool_id pool, dm::dev_id dev, uint64_t& rootid);

  // Appends [offset, offset + len) to `extents`, extending the last range
  // when it ends at `offset` (also when the list is full); false when a new
  // range would pass `max_extents`.
  static bool add_extent(std::vector<io::range>& extents, size_t max_extents, uint64_t offset, uint64_t len);

 private:
  // Creates subvolume `name` (an existing one is fine) and opens it: the
  // directory's descriptor, or negative.
  int subvol_create(int base_fd, const std::string& name);
  // Destroys subvolume `name`: 0 (also when missing) or -1.
  int subvol_delete(int base_fd, const std::string& name);
  // Snapshot of the subvolume at path `src` named `name`: 0 (also when it
  // exists), -12 or -1.
  tq::Status subvol_snap(int base_fd, const std::string& src, const std::string& name, bool readonly);
  void gc_pool(dm::pool_id pool, const gc_pred& valid_pred);
  tq::Status subvolume_extents_diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src, uint64_t begin_offset,
                                    std::vector<io::range>& extents, size_t max_extents, uint64_t& volume_size,
                                    bool& eof, std::atomic<int>* cancel);
  tq::Status get_volume_size(const std::string& subvol_path, uint64_t& size);
  // The replica file opened with `flags`, or -1 after the WARN line.
  int open_device(dm::pool_id pool, dm::dev_id dev, int flags);
};
