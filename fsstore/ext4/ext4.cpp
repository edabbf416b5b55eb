#include "fsstore/ext4/ext4.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

int Ext4DeviceStore::init() { return init_pools(); }

std::string Ext4DeviceStore::device_path(dm::pool_id pool, dm::dev_id dev) const {
  return file_device_path(pool, dev);
}

int Ext4DeviceStore::new_store(dm::pool_id pool, dm::dev_id dev, io::off size, int oflags, Xattr) {
  const std::string id = device_base(dev);
  const int pool_fd = ds_pool_fd(pool);
  // Only an open that may create the file makes its directory: opening what
  // is not here (a snapshot, which this store never has) leaves nothing.
  if ((oflags & O_CREAT) != 0 && ::mkdirat(pool_fd, id.c_str(), 0700) != 0 && errno != EEXIST) {
    const int e = errno;
    LOG_ERROR("Failed to mkdir (%s): %s", id.c_str(), errstr(e).c_str());
    return -1;
  }
  unique_fd dir(::openat(pool_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    const int e = errno;
    LOG_ERROR("Failed to open (%s): %s", id.c_str(), errstr(e).c_str());
    return -1;
  }
  unique_fd file(::openat(dir.get(), device_name.c_str(), oflags | O_CLOEXEC, 0600));
  if (!file.valid()) {
    const int e = errno;
    LOG_ERROR("Failed to open (%s): %s", id.c_str(), errstr(e).c_str());
    return -1;
  }
  if ((oflags & O_ACCMODE) == O_RDWR) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      const int e = errno;
      LOG_ERROR("Failed to stat (%s): %s", id.c_str(), errstr(e).c_str());
      return -1;
    }
    // The size comes from the volume's record: a smaller one than the file
    // would cut off written data, so it is refused and the file kept.
    if (uint64_t(st.st_size) > size.to_ulong()) {
      LOG_ERROR("%s: volume %" PRIu64 " is %jd bytes, refusing to shrink it to %ju", "new_store", dev,
                intmax_t(st.st_size), uintmax_t(size.to_ulong()));
      return tq::Status::invalid_value;
    }
    if (::ftruncate(file.get(), off_t(size.to_ulong())) != 0) {
      const int e = errno;
      LOG_ERROR("Failed to trunctate (%s) to size %ju: %s", device_name.c_str(), uintmax_t(size.to_ulong()),
                errstr(e).c_str());
      return -1;
    }
  }
  return file.release();
}

tq::Status Ext4DeviceStore::clone_store(dm::pool_id, dm::dev_id, dm::dev_id, bool) {
  return tq::Status::system_error;
}

int Ext4DeviceStore::discard(int fd, io::range range) {
  tq::blocking_guard g;
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(range.start().to_ulong()),
                     off_t(range.len().to_ulong()));
}

void Ext4DeviceStore::delete_store(dm::pool_id pool, dm::dev_id dev) {
  // A replica that was never made (a volume's replica-add snapshots, most
  // often) is nothing to delete: only real failures are logged.
  const std::string path = device_path(pool, dev);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    LOG_ERROR("Failed to unlink (%s): %s", path.c_str(), errstr(e).c_str());
  }
  const std::string id = device_base(dev);
  if (::unlinkat(ds_pool_fd(pool), id.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int e = errno;
    LOG_ERROR("Failed to unlink (%s/%s): %s", ds_pool_base(pool).c_str(), id.c_str(), errstr(e).c_str());
  }
}

tq::Status Ext4DeviceStore::modify_store(dm::pool_id, dm::dev_id, bool) { return tq::Status::ok; }

tq::Status Ext4DeviceStore::move_store(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) {
  return rename_volume_dir(pool, src, dst);
}

void Ext4DeviceStore::gc(const gc_pred& valid_pred) {
  // Every pool of the table, also when the ids have gaps.
  for (uint32_t i = 0; i < max_pools; ++i) {
    if (base_dir_[i].empty()) continue;
    const dm::pool_id pid(i);
    DIR* d = ::opendir(base_dir_[i].c_str());
    if (d == nullptr) {
      const int e = errno;
      LOG_ERROR("%s: Open(%s) failed: %s", "gc", base_dir_[i].c_str(), errstr(e).c_str());
      return;
    }
    while (dirent* ent = ::readdir(d)) {
      // Base 0 as the names have always been read; ".", ".." and names
      // that are not numbers give 0, which is no volume.
      const dm::dev_id id = std::strtoul(ent->d_name, nullptr, 0);
      if (id == 0) continue;
      if (valid_pred(pid, id, invalid_id)) continue;
      LOG_INFO("%s: Deleting unreferenced volume: %" PRIu64, "gc", id);
      delete_store(pid, id);
    }
    ::closedir(d);
  }
}

int Ext4DeviceStore::open_device(dm::pool_id pool, dm::dev_id dev, int flags) {
  return open_file_device(pool, dev, flags);
}

std::pair<int, DeviceStore::device_stat> Ext4DeviceStore::usage(dm::pool_id pool, dm::dev_id dev) {
  return file_usage(pool, dev);
}

int Ext4DeviceStore::resize(dm::pool_id pool, dm::dev_id dev, io::off size) { return file_resize(pool, dev, size); }

tq::Status Ext4DeviceStore::diff(dm::pool_id, dm::dev_id, dm::dev_id, io::off, std::vector<io::range>&, size_t,
                                 uint64_t&, bool&, std::atomic<int>*) {
  return tq::Status::system_error;
}
