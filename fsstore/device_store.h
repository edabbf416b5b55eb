// DeviceStore: the replicas one node keeps in its pools (up to 32) when it
// runs the file-system datastore. The base owns the pool table (directory
// path and open directory per pool id); back ends keep each replica as a
// file, a btrfs subvolume or a thin volume. Every operation is a blocking
// call on the caller's thread; the table is written only by the constructor
// and init(), so any thread may call afterwards without a lock. Failures are
// returned (negative statuses) and logged; an unknown pool id fails the
// operation and never reaches a path outside the pools.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/storage_config.h"
#include "messaging/cluster_types.h"
#include "messaging/pool_status.h"
#include "runtime/file_descriptor.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

// The checksums a back end keeps for the 4096-byte pages of one replica.
// The base is an iterator over nothing.
class BlockChecksumIterator {
 public:
  virtual ~BlockChecksumIterator() = default;
  // Checksum bytes of the current page.
  virtual const char* checksum() const { return nullptr; }
  // Checksum bytes of the page at this byte address of the file system, or
  // null when the store keeps none for it.
  virtual const char* checksum_page(uint64_t address) { return nullptr; }
  virtual bool is_zero_page(const char* csum) const { return false; }
  virtual uint32_t csum_size() const { return 0; }
  // First error met, 0 while none.
  virtual tq::Status status() const { return tq::Status::ok; }
  // Past the replica's last checksum.
  virtual bool eof() const { return false; }
};

class DeviceStore {
 public:
  // Pool ids 0 to 31 have a slot in the table.
  static constexpr uint32_t max_pools = 32;
  // The unit of device_stat.
  static constexpr uint64_t block_size = 512;

  struct device_stat {
    uint64_t blocks_physical = 0;  // space allocated to the replica, in block_size units
  };

  // One unreadable extent of a replica.
  struct block_location {
    uint64_t logical = 0;   // byte offset in the replica
    uint64_t physical = 0;  // byte address in the file system or device
    uint64_t length = 0;    // bytes
  };

  // A back end's list of unreadable extents, owned by the caller.
  class bad_block_list {
   public:
    class iter_impl {
     public:
      virtual ~iter_impl() = default;
      virtual block_location& value() = 0;
      virtual void next() = 0;
      virtual bool operator==(const iter_impl& o) const = 0;
      bool operator!=(const iter_impl& o) const { return !(*this == o); }
    };
    class iterator {
     public:
      explicit iterator(std::unique_ptr<iter_impl> impl) : impl_(std::move(impl)) {}
      block_location& operator*() const { return impl_->value(); }
      iterator& operator++() {
        impl_->next();
        return *this;
      }
      bool operator==(const iterator& o) const { return *impl_ == *o.impl_; }
      bool operator!=(const iterator& o) const { return !(*this == o); }

     private:
      std::unique_ptr<iter_impl> impl_;
    };
    virtual ~bad_block_list() = default;
    virtual iterator begin() = 0;
    virtual iterator end() = 0;
  };

  // (pool, volume, parent volume) -> true keeps the stored replica.
  using gc_pred = std::function<bool(dm::pool_id, dm::dev_id, dm::dev_id)>;

  // The volume's attribute new_store hands to the back end.
  enum class Xattr : uint32_t { none = 0, cow_ondemand = 1 };

  // The pool types that have a back end; any other must be refused before
  // make() is reached (make cannot fail).
  static bool supported_pool_type(config::PoolType t) noexcept;
  // What make() needs of its inputs, which come from the control plane:
  // -22 with an ERROR line for an unsupported pool type, an empty base
  // directory, no pool, or a pool id outside the table.
  [[nodiscard]] static tq::Status check_config(const config::Storage& storage_conf, const pool_state_list& pool_list);
  // Makes the base directory and one directory per pool (mode 0700, an
  // existing one is fine) and builds the back end of the configured pool
  // type. A type without a back end in this program gives null after an
  // ERROR line.
  static std::unique_ptr<DeviceStore> make(const config::Storage& storage_conf, const pool_state_list& pool_list);

  // Fills the table: base_dir + "/" + pool id for each pool of the list.
  DeviceStore(const pool_state_list& pool_list, const config::Storage& storage_conf);
  // Closes every pool directory.
  virtual ~DeviceStore() = default;
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Opens every pool directory (and the back end's own checks); 0 or the
  // first failure's status. Once, before any other operation.
  virtual int init() = 0;
  // Makes the replica's object when missing and opens its data with
  // `oflags`; returns the descriptor (the caller owns it) or a negative
  // value. Opened for writing, a smaller replica grows to `size`; a replica
  // is never shrunk.
  virtual int new_store(dm::pool_id pool, dm::dev_id dev, io::off size, int oflags, Xattr xattr) = 0;
  // A point-in-time copy of `src` named `clone`; -1 without snapshots.
  virtual tq::Status clone_store(dm::pool_id pool, dm::dev_id src, dm::dev_id clone, bool readonly) = 0;
  // Everything written to the pool's file system made durable: 0 or -errno.
  virtual int syncfs(dm::pool_id pool);
  // Releases [start, end) of the replica open as `fd`, keeping its size.
  virtual int discard(int fd, io::range range) = 0;
  // Removes the replica and everything in it; failures are logged only.
  virtual void delete_store(dm::pool_id pool, dm::dev_id dev) = 0;
  virtual tq::Status modify_store(dm::pool_id pool, dm::dev_id dev, bool readonly) = 0;
  // Gives the replica of `src` the id `dst` in the same pool.
  virtual tq::Status move_store(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) = 0;
  // Deletes every replica of the pools that `valid_pred` does not claim.
  virtual void gc(const gc_pred& valid_pred) = 0;
  // {0, space allocated} or {negative status, 0}.
  virtual std::pair<int, device_stat> usage(dm::pool_id pool, dm::dev_id dev) = 0;
  // Grows the replica to `size`: 0 or a negative status.
  virtual int resize(dm::pool_id pool, dm::dev_id dev, io::off size) = 0;
  // The path the replica's data is opened through.
  virtual std::string device_path(dm::pool_id pool, dm::dev_id dev) const = 0;
  // Ranges of snapshot `clone` from `begin_offset` on that may differ from
  // snapshot `src` (0: none, every allocated range), at most `max_extents`;
  // -125 once *cancel is non-zero; -1 without snapshots.
  virtual tq::Status diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src, io::off begin_offset,
                          std::vector<io::range>& extents, size_t max_extents, uint64_t& volume_size, bool& eof,
                          std::atomic<int>* cancel) = 0;
  // Data held only by this replica; the base cannot tell (-1, nothing filled).
  virtual tq::Status unique_blocks(dm::pool_id pool, dm::dev_id dev, uint64_t& volume_size);
  // The same for every volume of the map (values preset to 0 by the caller).
  virtual tq::Status unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& volume_usage_map);
  // Unreadable extents from byte `start` on; null when the store cannot tell.
  virtual std::unique_ptr<bad_block_list> bad_blocks(dm::pool_id pool, dm::dev_id dev, off_t start);
  // The page checksums the store keeps from `begin_offset` on.
  virtual std::shared_ptr<BlockChecksumIterator> make_csum_iterator(dm::pool_id pool, dm::dev_id dev,
                                                                    uint64_t begin_offset);

  // Whether the pool's file system can hold a replica file of `size` bytes:
  // a nameless file (O_TMPFILE, gone when closed) is grown to it. 0, or
  // -22 with an ERROR line naming the volume and the system's reason (a
  // size past the file system's largest file); 0 where the pool cannot be
  // probed so (no directory, no O_TMPFILE): the grow itself then decides.
  int can_hold(dm::pool_id pool, dm::dev_id dev, io::off size);
  // Makes (0700) and opens the pool's directory read-only: 0, -errno, or
  // -20 when the path is not a directory; each failure logged at ERROR.
  int init_pool(dm::pool_id pid);
  // init_pool for every pool of the table: 0 or the first failure's status.
  int init_pools();
  // The open pool directory, -1 before init or for a pool not in the table.
  int ds_pool_fd(dm::pool_id pid) const;
  // The pool's directory, empty for a pool not in the table.
  std::string ds_pool_base(dm::pool_id pid) const;
  // True for a pool id of this node (it has a directory).
  bool has_pool(dm::pool_id pid) const { return pid.val_ < max_pools && !base_dir_[pid.val_].empty(); }
  uint32_t num_pools() const { return num_pools_; }

 protected:
  void update_pool(dm::pool_id pid, std::string base_dir);
  // The system's text of an errno value, for log lines.
  static std::string errstr(int err);

  // For stores that keep a volume as the file device_name in the pool's
  // directory device_base(volume): that directory's name (the volume id in
  // decimal) and the file's path. The path is empty for a pool this node
  // does not have: callers then fail on the empty name instead of reaching
  // a directory outside the pools.
  static std::string device_base(dm::dev_id dev);
  std::string file_device_path(dm::pool_id pool, dm::dev_id dev) const;
  static inline const std::string device_name{"tqdev"};

  // For stores whose volumes are plain files at device_path(): open one
  // (O_CLOEXEC added, a WARN line when it fails), its blocks in use, and
  // growing it (shrinking is refused -22: it would cut off written data).
  int open_file_device(dm::pool_id pool, dm::dev_id dev, int flags);
  std::pair<int, device_stat> file_usage(dm::pool_id pool, dm::dev_id dev);
  int file_resize(dm::pool_id pool, dm::dev_id dev, io::off size);
  // Renames volume src's directory to dst's in the pool (never relative to
  // the root for a pool this node lacks).
  tq::Status rename_volume_dir(dm::pool_id pool, dm::dev_id src, dm::dev_id dst);

  // Written by the constructor and init() only; read-only afterwards.
  std::string base_dir_[max_pools];
  unique_fd dir_fd_[max_pools];
  uint32_t num_pools_ = 0;
};
