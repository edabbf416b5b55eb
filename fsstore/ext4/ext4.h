// Ext4DeviceStore: the device store of a node whose pools are plain
// file-system directories. Each replica is one sparse regular file,
// POOL/ID/tqdev (directory 0700, file 0600), whose bytes are the volume's
// bytes at the same offsets. No snapshots, no checksums: the snapshot and
// difference operations answer -1 and the inspection ones keep the base's
// defaults. No lock and no state beyond the base's read-only pool table, so
// any thread may call; calls on one volume are ordered by the callers.
// Volumes only grow: a size below a file's length is refused with -22.
#pragma once

#include <string>

#include "fsstore/device_store.h"

class Ext4DeviceStore : public DeviceStore {
 public:
  // The volume id 0: no volume (the parent handed to the gc predicate).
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

 private:
  // The replica file opened for writing, or -1 after the WARN line of a
  // missing volume or pool.
  int open_device(dm::pool_id pool, dm::dev_id dev, int flags);
};
