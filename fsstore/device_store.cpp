/*
 * Checks the pool configuration, builds the configured back end, and gives back ends a shared
 * table of pool directories plus helpers for volumes kept as plain files. check_config has to pass
 * before make, whose constructors fill the table with paths only; init_pools then opens the
 * directories behind them. File operations look up a pool's path in that table and work through a
 * descriptor that closes on return. Failures come back as negative statuses, and the defaults at
 * the end answer for stores without the feature.
 */
#include "fsstore/device_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include "fsstore/btrfs/btrfs.h"
#include "fsstore/dmthin/dmthin.h"
#include "fsstore/ext4/ext4.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace {

std::string pool_dir(const std::string& base_dir, dm::pool_id pid) {
  return base_dir + "/" + std::to_string(pid.val_);
}

}  // namespace

// This relies on the strerror_r form that returns a char pointer. That pointer may refer to a
// static text instead of buf, so the result has to be built from the return value. The argument is
// a positive errno.
std::string DeviceStore::errstr(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// ---- factory -----------------------------------------------------------------

bool DeviceStore::supported_pool_type(config::PoolType t) noexcept { return config::pool_type_has_store(t); }

tq::Status DeviceStore::check_config(const config::Storage& storage_conf, const pool_state_list& pool_list) {
  if (!supported_pool_type(storage_conf.pool_type)) {
    LOG_ERROR("%s: pool type %s (%u) has no replica store", "device store", config::pool_type_name(storage_conf.pool_type),
              unsigned(storage_conf.pool_type));
    return tq::Status::invalid_value;
  }
  if (storage_conf.base_dir.empty()) {
    LOG_ERROR("%s: no base directory for the pools", "device store");
    return tq::Status::invalid_value;
  }
  if (pool_list.empty()) {
    LOG_ERROR("%s: no pool", "device store");
    return tq::Status::invalid_value;
  }
  // Ids 0 to 31 pass and 32 is refused. A repeated id passes too, because the constructor gives it
  // a single slot.
  for (const pool_status& p : pool_list)
    if (p.id_.val_ >= max_pools) {
      LOG_ERROR("%s: pool id %u out of range (%u pools at most)", "device store", p.id_.val_, max_pools);
      return tq::Status::invalid_value;
    }
  return tq::Status::ok;
}

std::unique_ptr<DeviceStore> DeviceStore::make(const config::Storage& storage_conf, const pool_state_list& pool_list) {
  TQ_ASSERT(!(pool_list.empty() || storage_conf.base_dir.empty()));
  // An existing directory is the normal case; anything worse shows in init().
  (void)::mkdir(storage_conf.base_dir.c_str(), 0700);
  // The id test mirrors the constructor's, so no directory is made for a pool that gets no slot.
  // Both take the path from pool_dir, which keeps the directory made here and the one recorded in
  // the table the same.
  for (const pool_status& p : pool_list)
    if (p.id_.val_ < max_pools) (void)::mkdir(pool_dir(storage_conf.base_dir, p.id_).c_str(), 0700);
  switch (storage_conf.pool_type) {
    case config::PoolType::ext4:
      return std::make_unique<Ext4DeviceStore>(pool_list, storage_conf);
    case config::PoolType::btrfs:
      return std::make_unique<BtrfsDeviceStore>(pool_list, storage_conf);
    case config::PoolType::dmthin:
      return std::make_unique<DmThinDeviceStore>(pool_list, storage_conf);
    default:
      // Refused by check_config before the factory.
      TQ_ASSERT(supported_pool_type(storage_conf.pool_type));
      // A type that supported_pool_type accepts but this switch does not list passes the assertion
      // and yields null, so a new back end needs both places changed together.
      return nullptr;
  }
}

// ---- volumes that are plain files ---------------------------------------------

tq::Status DeviceStore::rename_volume_dir(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) {
  const std::string base = ds_pool_base(pool);
  if (base.empty()) {
    // Never a rename relative to the root for a pool that is not here.
    LOG_ERROR("Failed to rename (%s) to (%s): %s", device_base(src).c_str(), device_base(dst).c_str(),
              errstr(ENOENT).c_str());
    return tq::Status::system_error;
  }
  const std::string from = base + "/" + device_base(src), to = base + "/" + device_base(dst);
  tq::blocking_guard g;
  // Both names lie in one pool directory. An existing empty destination directory is replaced,
  // while one with content makes the rename fail, so another volume's data is not overwritten.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved at once, since building the log line makes calls that may change errno.
    const int e = errno;
    LOG_ERROR("Failed to rename (%s) to (%s): %s", from.c_str(), to.c_str(), errstr(e).c_str());
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

// Returns open's plain -1 on failure, not a negated errno; the reason goes only to the log, and
// callers here turn it into invalid_value. On success the caller owns the descriptor.
int DeviceStore::open_file_device(dm::pool_id pool, dm::dev_id dev, int flags) {
  const std::string path = device_path(pool, dev);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    LOG_WARN("%s: open(%s) failed: %s", "open_device", path.c_str(), errstr(e).c_str());
  }
  return fd;
}

std::pair<int, DeviceStore::device_stat> DeviceStore::file_usage(dm::pool_id pool, dm::dev_id dev) {
  tq::blocking_guard g;
  unique_fd fd(open_file_device(pool, dev, O_RDONLY));
  if (!fd.valid()) return {tq::Status::invalid_value, device_stat{}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {-errno, device_stat{}};
  // st_blocks counts 512-byte units, the same as block_size, so it needs no conversion. It
  // measures allocation, not length: a sparse file that was only grown reports far less than its
  // size.
  return {0, device_stat{uint64_t(st.st_blocks)}};
}

// Only a refused ftruncate counts as a no; an unknown pool or a failed probe file returns 0.
// Growing the file allocates no data blocks, so this tests the size limit and not the free space.
int DeviceStore::can_hold(dm::pool_id pool, dm::dev_id dev, io::off size) {
  if (!has_pool(pool)) return 0;
  tq::blocking_guard g;
  unique_fd fd(::open(base_dir_[pool.val_].c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid()) return 0;
  if (::ftruncate(fd.get(), off_t(size.to_ulong())) == 0) return 0;
  const int e = errno;
  LOG_ERROR("volume %" PRIu64 ": pool %u cannot hold a replica of %ju bytes: %s", dev, pool.val_,
            uintmax_t(size.to_ulong()), errstr(e).c_str());
  return tq::Status::invalid_value;
}

int DeviceStore::file_resize(dm::pool_id pool, dm::dev_id dev, io::off size) {
  tq::blocking_guard g;
  unique_fd fd(open_file_device(pool, dev, O_RDWR));
  if (!fd.valid()) return tq::Status::invalid_value;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -errno;
  // Volumes only grow: a smaller size would cut off written data.
  if (uint64_t(st.st_size) > size.to_ulong()) {
    LOG_ERROR("%s: volume %" PRIu64 " is %jd bytes, refusing to shrink it to %ju", "resize", dev,
              intmax_t(st.st_size), uintmax_t(size.to_ulong()));
    return tq::Status::invalid_value;
  }
  // An equal size skips the call, so repeating a resize changes nothing. Growing from 1048576 to
  // 2097152 bytes adds a hole that reads as zeros.
  if (uint64_t(st.st_size) != size.to_ulong() && ::ftruncate(fd.get(), off_t(size.to_ulong())) != 0) {
    const int e = errno;
    LOG_ERROR("Failed to trunctate device (%" PRIu64 ") to size %ju: %s", dev, uintmax_t(size.to_ulong()),
              errstr(e).c_str());
    return -e;
  }
  return 0;
}

// ---- the pool table ----------------------------------------------------------

DeviceStore::DeviceStore(const pool_state_list& pool_list, const config::Storage& storage_conf) {
  for (const pool_status& p : pool_list) {
    // The list comes from the control plane: an id outside the table or
    // named twice takes no slot (check_config refuses the first).
    if (p.id_.val_ >= max_pools) {
      LOG_ERROR("%s: pool id %u out of range, skipped", "device store", p.id_.val_);
      continue;
    }
    // An empty path marks a free slot, so the first entry for an id wins and num_pools_ counts
    // distinct valid ids: a list of 3, 3, 40 leaves it at 1.
    if (!base_dir_[p.id_.val_].empty()) continue;
    update_pool(p.id_, pool_dir(storage_conf.base_dir, p.id_));
    ++num_pools_;
  }
}

// Sets the path alone; the pool count and the open descriptor are left to the callers.
void DeviceStore::update_pool(dm::pool_id pid, std::string base_dir) {
  TQ_ASSERT(pid.val_ < max_pools);
  base_dir_[pid.val_] = std::move(base_dir);
}

int DeviceStore::init_pool(dm::pool_id pid) {
  if (pid.val_ >= max_pools) return tq::Status::invalid_value;
  const std::string& path = base_dir_[pid.val_];
  // EEXIST is also reported when the path is a regular file, which is why the type is checked
  // after opening.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int e = errno;
    LOG_ERROR("Failed to make base dir %s: %s", path.c_str(), errstr(e).c_str());
    return -e;
  }
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    LOG_ERROR("Failed to open base_dir %s: %s", path.c_str(), errstr(e).c_str());
    return -e;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    LOG_ERROR("Failed to stat %s: %s", path.c_str(), errstr(e).c_str());
    return -e;
  }
  if (!S_ISDIR(st.st_mode)) {
    LOG_ERROR("Not a directory (%s)", path.c_str());
    return -ENOTDIR;
  }
  // Stored only after every check has passed, so a failed init_pool leaves the slot's descriptor
  // as it was.
  dir_fd_[pid.val_] = std::move(fd);
  return 0;
}

// Goes through the ids in ascending order and stops at the first failure; pools opened before it
// stay open.
int DeviceStore::init_pools() {
  // Counts down once per occupied slot, so with pools 0 and 5 it goes 2, 1, 0. Ending at zero
  // shows that the table and num_pools_ agree.
  uint32_t num_pools = num_pools_;
  for (uint32_t i = 0; i < max_pools; ++i) {
    if (base_dir_[i].empty()) continue;
    --num_pools;
    if (int rc = init_pool(dm::pool_id(i)); rc != 0) {
      LOG_ERROR("Failed to init pool (%d): %s", int(i), errstr(-rc).c_str());
      return rc;
    }
  }
  TQ_ASSERT(num_pools == 0);
  return 0;
}

std::string DeviceStore::device_base(dm::dev_id dev) { return std::to_string(dev); }

std::string DeviceStore::file_device_path(dm::pool_id pool, dm::dev_id dev) const {
  // Without this test an absent pool's empty base would turn volume 42 into "/42/tqdev", a path
  // from the root. With base "/data", pool 3 gives "/data/3/42/tqdev".
  if (!has_pool(pool)) return std::string();
  return ds_pool_base(pool) + "/" + device_base(dev) + "/" + device_name;
}

int DeviceStore::ds_pool_fd(dm::pool_id pid) const {
  return pid.val_ < max_pools ? dir_fd_[pid.val_].get() : -1;
}

std::string DeviceStore::ds_pool_base(dm::pool_id pid) const {
  return pid.val_ < max_pools ? base_dir_[pid.val_] : std::string();
}

// ---- defaults ----------------------------------------------------------------

int DeviceStore::syncfs(dm::pool_id pool) {
  tq::blocking_guard g;
  // Flushes the whole file system holding the directory, including other pools on it. A pool
  // without an open directory passes -1 and gets -EBADF.
  if (::syncfs(ds_pool_fd(pool)) != 0) return -errno;
  return 0;
}

tq::Status DeviceStore::unique_blocks(dm::pool_id, dm::dev_id, uint64_t&) { return tq::Status::system_error; }

tq::Status DeviceStore::unique_blocks(dm::pool_id, std::map<dm::dev_id, uint64_t>&) {
  return tq::Status::system_error;
}

std::unique_ptr<DeviceStore::bad_block_list> DeviceStore::bad_blocks(dm::pool_id, dm::dev_id, off_t) {
  return nullptr;
}

std::shared_ptr<BlockChecksumIterator> DeviceStore::make_csum_iterator(dm::pool_id, dm::dev_id, uint64_t) {
  // The caller gets an object, not null, but its eof() stays false while its checksums are null,
  // so a loop waiting for eof() alone would not end.
  return std::make_shared<BlockChecksumIterator>();
}
