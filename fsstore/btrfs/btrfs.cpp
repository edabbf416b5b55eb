#include "fsstore/btrfs/btrfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "fsstore/btrfs/btrfs_bad_blocks.h"
#include "fsstore/btrfs/btrfs_tree_search.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"

namespace {

// Copies a name into an ioctl's fixed name field, always terminated.
template <size_t N>
void copy_name(char (&dst)[N], const std::string& name) {
  const size_t n = std::min(name.size(), N - 1);
  std::memcpy(dst, name.data(), n);
  dst[n] = '\0';
}

// The leading decimal number of a name, or nothing when it has none.
std::optional<uint64_t> leading_id(const std::string& name) {
  if (name.empty() || name[0] < '0' || name[0] > '9') return std::nullopt;
  return std::strtoull(name.c_str(), nullptr, 10);
}

std::string uuid_text(const uint8_t* u) {
  char b[40];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return b;
}

}  // namespace

int BtrfsDeviceStore::init() { return init_pools(); }

std::string BtrfsDeviceStore::device_path(dm::pool_id pool, dm::dev_id dev) const {
  return file_device_path(pool, dev);
}

// ---- subvolume primitives -----------------------------------------------------

int BtrfsDeviceStore::subvol_create(int base_fd, const std::string& name) {
  tq::blocking_guard g;
  btrfs_ioctl_vol_args args{};
  copy_name(args.name, name);
  if (::ioctl(base_fd, BTRFS_IOC_SUBVOL_CREATE, &args) != 0 && errno != EEXIST) {
    const int e = errno;
    LOG_ERROR("Failed to create btrfs subvol (%s): %s", name.c_str(), errstr(e).c_str());
    return -1;
  }
  const int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    LOG_ERROR("Failed to open dir (%s): %s", name.c_str(), errstr(e).c_str());
  }
  return fd;
}

int BtrfsDeviceStore::subvol_delete(int base_fd, const std::string& name) {
  tq::blocking_guard g;
  btrfs_ioctl_vol_args args{};
  copy_name(args.name, name);
  if (::ioctl(base_fd, BTRFS_IOC_SNAP_DESTROY, &args) != 0 && errno != ENOENT) {
    const int e = errno;
    LOG_ERROR("Failed to delete btrfs subvol (%s): %s", name.c_str(), errstr(e).c_str());
    return -1;
  }
  return 0;
}

tq::Status BtrfsDeviceStore::subvol_snap(int base_fd, const std::string& src, const std::string& name,
                                         bool readonly) {
  tq::blocking_guard g;
  unique_fd sfd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sfd.valid()) {
    const int e = errno;
    LOG_ERROR("snap: Failed to open (%s): %s", src.c_str(), errstr(e).c_str());
    return tq::Status::system_error;
  }
  btrfs_ioctl_vol_args_v2 args{};
  args.fd = sfd.get();
  args.flags = readonly ? BTRFS_SUBVOL_RDONLY : 0;
  copy_name(args.name, name);
  if (::ioctl(base_fd, BTRFS_IOC_SNAP_CREATE_V2, &args) != 0 && errno != EEXIST) {
    const int e = errno;
    LOG_ERROR("Failed to create btrfs snap (%s-> %s): %s", src.c_str(), name.c_str(), errstr(e).c_str());
    return e == ENOMEM ? tq::Status::no_mem : tq::Status::system_error;
  }
  return tq::Status::ok;
}

// ---- replicas ----------------------------------------------------------------

int BtrfsDeviceStore::new_store(dm::pool_id pool, dm::dev_id dev, io::off size, int oflags, Xattr xattr) {
  const std::string id = device_base(dev);
  unique_fd dir(subvol_create(ds_pool_fd(pool), id));
  if (!dir.valid()) return -1;
  unique_fd file(::openat(dir.get(), device_name.c_str(), oflags | O_CLOEXEC, 0600));
  if (!file.valid()) {
    const int e = errno;
    LOG_ERROR("Failed to open (%s): %s", id.c_str(), errstr(e).c_str());
    return -1;
  }
  if ((oflags & O_ACCMODE) != O_RDWR) return file.release();
  tq::blocking_guard g;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int e = errno;
    LOG_ERROR("Fstat failed for %s: %s", id.c_str(), errstr(e).c_str());
    return -1;
  }
  if (xattr == Xattr::cow_ondemand && st.st_size == 0) {
    // No copy-on-write for the new file, set directly on the descriptor
    // (btrfs grants it only while the file is empty).
    int flags = 0;
    if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_NOCOW_FL, ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0)) {
      const int e = errno;
      LOG_ERROR("%s: chattr failed for %s: %s", "new_store", device_path(pool, dev).c_str(), errstr(e).c_str());
      return -1;
    }
  }
  if (uint64_t(st.st_size) < size.to_ulong() && ::ftruncate(file.get(), off_t(size.to_ulong())) != 0) {
    const int e = errno;
    LOG_ERROR("Failed to trunctate (%s) to size %ju: %s", device_name.c_str(), uintmax_t(size.to_ulong()),
              errstr(e).c_str());
    return -1;
  }
  return file.release();
}

tq::Status BtrfsDeviceStore::clone_store(dm::pool_id pool, dm::dev_id src, dm::dev_id clone, bool readonly) {
  if (!has_pool(pool)) {
    LOG_ERROR("Snap failed at (%s) for (%s)", device_base(src).c_str(), device_base(clone).c_str());
    return tq::Status::system_error;
  }
  const std::string src_path = ds_pool_base(pool) + "/" + device_base(src);
  tq::Status st = subvol_snap(ds_pool_fd(pool), src_path, device_base(clone), readonly);
  if (st != 0) LOG_ERROR("Snap failed at (%s) for (%s)", src_path.c_str(), device_base(clone).c_str());
  return st;
}

int BtrfsDeviceStore::discard(int fd, io::range range) {
  tq::blocking_guard g;
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(range.start().to_ulong()),
                     off_t(range.len().to_ulong()));
}

void BtrfsDeviceStore::delete_store(dm::pool_id pool, dm::dev_id dev) {
  if (subvol_delete(ds_pool_fd(pool), device_base(dev)) != 0)
    LOG_ERROR("%s: failed to delete subvolume %ju at (%s) err: %d", "delete_store", uintmax_t(dev),
              ds_pool_base(pool).c_str(), -1);
}

tq::Status BtrfsDeviceStore::modify_store(dm::pool_id pool, dm::dev_id dev, bool readonly) {
  const std::string id = device_base(dev);
  tq::blocking_guard g;
  unique_fd fd(has_pool(pool) ? ::openat(ds_pool_fd(pool), id.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (!fd.valid()) {
    const int e = has_pool(pool) ? errno : ENOENT;
    LOG_ERROR("Failed to open subvol (%s): %s", id.c_str(), errstr(e).c_str());
    return tq::Status::system_error;
  }
  uint64_t flags = 0;
  if (::ioctl(fd.get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0) {
    const int e = errno;
    LOG_ERROR("Failed to get subvol flags for (%s): %s", id.c_str(), errstr(e).c_str());
    return tq::Status::system_error;
  }
  flags = readonly ? (flags | BTRFS_SUBVOL_RDONLY) : (flags & ~uint64_t(BTRFS_SUBVOL_RDONLY));
  if (::ioctl(fd.get(), BTRFS_IOC_SUBVOL_SETFLAGS, &flags) != 0) {
    const int e = errno;
    LOG_ERROR("Failed to set subvol flag for (%s): %s", id.c_str(), errstr(e).c_str());
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

tq::Status BtrfsDeviceStore::move_store(dm::pool_id pool, dm::dev_id src, dm::dev_id dst) {
  return rename_volume_dir(pool, src, dst);
}

int BtrfsDeviceStore::open_device(dm::pool_id pool, dm::dev_id dev, int flags) {
  return open_file_device(pool, dev, flags);
}

std::pair<int, DeviceStore::device_stat> BtrfsDeviceStore::usage(dm::pool_id pool, dm::dev_id dev) {
  return file_usage(pool, dev);
}

int BtrfsDeviceStore::resize(dm::pool_id pool, dm::dev_id dev, io::off size) { return file_resize(pool, dev, size); }

tq::Status BtrfsDeviceStore::btrfs_rootid(dm::pool_id pool, dm::dev_id dev, uint64_t& rootid) {
  const std::string path = device_path(pool, dev);
  unique_fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
  if (!fd.valid()) {
    LOG_ERROR("Failed to lookup subvolume %s err %d", path.c_str(), path.empty() ? ENOENT : errno);
    return tq::Status::invalid_value;
  }
  btrfs_ioctl_ino_lookup_args args{};
  args.treeid = 0;
  args.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (tq::ioctl(fd.get(), BTRFS_IOC_INO_LOOKUP, &args) != 0) {
    LOG_ERROR("ino lookup ioctl failed for pool %u dev %" PRIu64 " err %d", pool.val_, dev, errno);
    return tq::Status::system_error;
  }
  rootid = args.treeid;
  return tq::Status::ok;
}

// ---- differences ----------------------------------------------------------------

bool BtrfsDeviceStore::add_extent(std::vector<io::range>& extents, size_t max_extents, uint64_t offset,
                                  uint64_t len) {
  if (!extents.empty() && extents.back().end().to_ulong() == offset) {
    extents.back() = io::range(extents.back().start(), io::off(offset + len));
    return true;
  }
  if (extents.size() >= max_extents) return false;
  extents.emplace_back(io::off(offset), io::off(offset + len));
  return true;
}

tq::Status BtrfsDeviceStore::get_volume_size(const std::string& subvol_path, uint64_t& size) {
  struct stat st {};
  if (::stat((subvol_path + "/" + device_name).c_str(), &st) != 0) {
    const int e = errno;
    LOG_ERROR("%s: stat failed on subvolume %s errno %d", "get_volume_size", subvol_path.c_str(), e);
    return -e;
  }
  size = uint64_t(st.st_size);
  return tq::Status::ok;
}

tq::Status BtrfsDeviceStore::diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src, io::off begin_offset,
                                  std::vector<io::range>& extents, size_t max_extents, uint64_t& volume_size,
                                  bool& eof, std::atomic<int>* cancel) {
  tq::Status st = subvolume_extents_diff(pool, clone, src, begin_offset.to_ulong(), extents, max_extents,
                                         volume_size, eof, cancel);
  if (st != 0) {
    extents.clear();
    volume_size = 0;
  }
  return st;
}

tq::Status BtrfsDeviceStore::subvolume_extents_diff(dm::pool_id pool, dm::dev_id clone, dm::dev_id src,
                                                    uint64_t begin_offset, std::vector<io::range>& extents,
                                                    size_t max_extents, uint64_t& volume_size, bool& eof,
                                                    std::atomic<int>* cancel) {
  if (!has_pool(pool)) return tq::Status::no_entry;
  if (tq::Status st = get_volume_size(ds_pool_base(pool) + "/" + device_base(clone), volume_size); st != 0)
    return st == -ENOENT ? tq::Status::no_entry : tq::Status::system_error;
  eof = false;
  extents.clear();
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0; };

  std::optional<BtrfsExtentIterator> prev;
  if (src != invalid_id) {
    prev.emplace(*this, pool, src);
    prev->init(begin_offset);
  }
  BtrfsExtentIterator cur(*this, pool, clone);
  cur.init(begin_offset);
  uint64_t clone_offset = begin_offset;
  bool not_full = true;
  auto add = [&](uint64_t off, uint64_t len) {
    if (!add_extent(extents, max_extents, off, len)) not_full = false;
  };
  while (cur.status() == 0 && (!prev || prev->status() == 0) && !cur.eof() && not_full && !cancelled()) {
    const uint64_t o = cur.extent_start(), len = cur.extent_len(), end = o + len;
    if (clone_offset < o) {
      // No item covers [clone_offset, o): a hole of the file.
      add(clone_offset, o - clone_offset);
      if (not_full) clone_offset = o;
      continue;
    }
    if (!prev) {
      if (cur.physical_addr() != 0) add(o, len);
    } else if (prev->eof()) {
      add(o, len);
    } else if (cur.range_within(*prev)) {
      if (cur.generation() != prev->generation() || cur.physical_addr() != prev->physical_addr()) add(o, len);
      if (not_full && cur.extent_end() == prev->extent_end()) ++*prev;
    } else if (prev->ends_before(cur)) {
      ++*prev;
      continue;
    } else {
      add(o, len);
      if (not_full && end >= prev->extent_end()) ++*prev;
    }
    // A range that did not fit stays for the next call, which starts at
    // the end of the last range returned.
    if (!not_full) break;
    ++cur;
    clone_offset = std::max(clone_offset, end);
  }
  if (cur.status() == 0 && cur.eof() && not_full && !cancelled()) {
    eof = true;
    if (clone_offset < volume_size && !add_extent(extents, max_extents, clone_offset, volume_size - clone_offset))
      eof = false;
  }
  if (cancelled()) return tq::Status::canceled;
  if (cur.status() != 0) return cur.status();
  return prev ? prev->status() : tq::Status::ok;
}

// ---- exclusive bytes ------------------------------------------------------------

tq::Status BtrfsDeviceStore::unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& usage) {
  if (usage.empty()) return tq::Status::ok;
  std::unordered_map<uint64_t, uint64_t> per_root;
  BtrfsPhysExtentIterator it(*this, pool);
  if (it.status() != 0) return it.status();
  for (it.init(0); it.status() == 0 && !it.eof(); ++it)
    if (it.is_exclusive()) per_root[it.btrfs_extent_rootid()] += it.physical_extent_len();
  if (it.status() != 0) return it.status();
  for (auto& [dev, bytes] : usage) {
    uint64_t root = 0;
    if (tq::Status st = btrfs_rootid(pool, dev, root); st != 0) return st;
    if (auto f = per_root.find(root); f != per_root.end()) bytes = f->second;
  }
  return tq::Status::ok;
}

tq::Status BtrfsDeviceStore::unique_blocks(dm::pool_id pool, dm::dev_id dev, uint64_t& bytes) {
  std::map<dm::dev_id, uint64_t> m{{dev, 0}};
  tq::Status st = unique_blocks(pool, m);
  if (st == 0) bytes = m[dev];
  return st;
}

// ---- scans and checksums ----------------------------------------------------------

std::unique_ptr<DeviceStore::bad_block_list> BtrfsDeviceStore::bad_blocks(dm::pool_id pool, dm::dev_id dev,
                                                                          off_t start) {
  const std::string path = device_path(pool, dev);
  unique_fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = path.empty() ? ENOENT : errno;
    LOG_WARN("%s: open(%s) failed: %s", "bad_blocks", path.c_str(), errstr(e).c_str());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    LOG_WARN("%s: fstat on %s failed: %s", "bad_blocks", path.c_str(), errstr(e).c_str());
    return nullptr;
  }
  return std::make_unique<Btrfs_bad_block_list>(fd, path, st.st_size, start);
}

std::shared_ptr<BlockChecksumIterator> BtrfsDeviceStore::make_csum_iterator(dm::pool_id pool, dm::dev_id dev,
                                                                            uint64_t begin_offset) {
  const std::string path = dev != invalid_id ? device_path(pool, dev) : ds_pool_base(pool);
  unique_fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
  if (!fd.valid()) {
    LOG_ERROR("Failed to lookup subvolume %s err %d", path.c_str(), path.empty() ? ENOENT : errno);
    return nullptr;
  }
  int flags = 0;
  if (tq::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    LOG_ERROR("FS_IOC_GETFLAGS failed for subvolume %s err %d", path.c_str(), errno);
    return nullptr;
  }
  // btrfs keeps no checksums for a file without copy-on-write.
  if (flags & FS_NOCOW_FL) return std::make_shared<BlockChecksumIterator>();
  return std::make_shared<BtrfsChecksumIterator>(*this, pool, dev, begin_offset);
}

// ---- collection of unreferenced subvolumes ------------------------------------------

namespace {

// One subvolume of the file system, from the root tree.
struct objinfo {
  uint64_t objectid_ = 0;
  uint64_t ref_tree_ = 0;  // tree of the directory holding it; 0 without a back reference
  uint64_t dirid_ = 0;     // inode of that directory
  std::array<uint8_t, 16> uuid_{}, parent_uuid_{};
  std::string name_;
};

// Every subvolume with its back reference and uuids (BTRFS_IOC_TREE_SEARCH
// of the root tree); false after the log line when the listing fails.
bool list_subvolumes(int fd, std::map<uint64_t, objinfo>& out) {
  btrfs_ioctl_search_args args{};
  btrfs_ioctl_search_key& sk = args.key;
  sk.tree_id = BTRFS_ROOT_TREE_OBJECTID;
  sk.min_objectid = BTRFS_FIRST_FREE_OBJECTID;
  sk.max_objectid = BTRFS_LAST_FREE_OBJECTID;
  sk.min_type = BTRFS_ROOT_ITEM_KEY;
  sk.max_type = BTRFS_ROOT_BACKREF_KEY;
  sk.max_offset = ~0ull;
  sk.max_transid = ~0ull;
  for (;;) {
    sk.nr_items = 4096;
    if (tq::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) {
      const int e = errno;
      LOG_ERROR("%s: failed to list subvolumes: %d(%s)", "gc_pool", e, strerror(e));
      return false;
    }
    if (sk.nr_items == 0) return true;
    size_t off = 0;
    btrfs_ioctl_search_header h{};
    for (uint32_t i = 0; i < sk.nr_items; ++i) {
      if (off + sizeof h > sizeof args.buf) return true;
      std::memcpy(&h, args.buf + off, sizeof h);
      const char* data = args.buf + off + sizeof h;
      off += sizeof h + h.len;
      if (off > sizeof args.buf) return true;
      if (h.type == BTRFS_ROOT_BACKREF_KEY && h.len >= sizeof(btrfs_root_ref)) {
        btrfs_root_ref ref;
        std::memcpy(&ref, data, sizeof ref);
        const size_t n = std::min<size_t>(ref.name_len, h.len - sizeof ref);
        objinfo& o = out[h.objectid];
        o.objectid_ = h.objectid;
        o.ref_tree_ = h.offset;
        o.dirid_ = ref.dirid;
        o.name_.assign(data + sizeof ref, n);
        LOG_DEBUG("%s: got back ref obj 0x%llx back 0x%llx name %*s", "parse_search_item",
                  (unsigned long long)h.objectid, (unsigned long long)h.offset, int(n), o.name_.c_str());
      } else if (h.type == BTRFS_ROOT_ITEM_KEY && h.len >= offsetof(btrfs_root_item, parent_uuid) + 16) {
        objinfo& o = out[h.objectid];
        o.objectid_ = h.objectid;
        std::memcpy(o.uuid_.data(), data + offsetof(btrfs_root_item, uuid), 16);
        std::memcpy(o.parent_uuid_.data(), data + offsetof(btrfs_root_item, parent_uuid), 16);
        LOG_DEBUG("%s: got subvol 0x%llx uuid %s parent %s", "parse_search_item", (unsigned long long)h.objectid,
                  uuid_text(o.uuid_.data()).c_str(), uuid_text(o.parent_uuid_.data()).c_str());
      }
    }
    // Resume after the last item returned.
    sk.min_objectid = h.objectid;
    sk.min_type = h.type;
    sk.min_offset = h.offset + 1;
    if (sk.min_offset == 0) ++sk.min_type;
    if (sk.min_type > BTRFS_ROOT_BACKREF_KEY) {
      sk.min_type = BTRFS_ROOT_ITEM_KEY;
      sk.min_offset = 0;
      if (sk.min_objectid == sk.max_objectid) return true;
      ++sk.min_objectid;
    }
  }
}

}  // namespace

void BtrfsDeviceStore::gc(const gc_pred& valid_pred) {
  for (uint32_t i = 0; i < max_pools; ++i)
    if (!base_dir_[i].empty()) gc_pool(dm::pool_id(i), valid_pred);
}

void BtrfsDeviceStore::gc_pool(dm::pool_id pool, const gc_pred& valid_pred) {
  const std::string dir = ds_pool_base(pool);
  LOG_INFO("%s: delete unreferenced subvolumes dir %s", "DeviceStore GC", dir.c_str());
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    LOG_ERROR("%s: open base_dir failed: %d(%s)", "gc_pool", e, errstr(e).c_str());
    return;
  }
  std::map<uint64_t, objinfo> subvols;
  if (!list_subvolumes(fd.get(), subvols)) return;
  // Only subvolumes whose directory is this pool directory itself are the
  // pool's: its tree and inode, not a path that merely looks alike.
  btrfs_ioctl_ino_lookup_args self{};
  self.objectid = BTRFS_FIRST_FREE_OBJECTID;
  struct stat dst {};
  if (tq::ioctl(fd.get(), BTRFS_IOC_INO_LOOKUP, &self) != 0 || ::fstat(fd.get(), &dst) != 0) {
    const int e = errno;
    LOG_ERROR("%s: failed to list subvolumes: %d(%s)", "gc_pool", e, errstr(e).c_str());
    return;
  }
  std::map<std::array<uint8_t, 16>, const objinfo*> by_uuid;
  for (const auto& [id, o] : subvols)
    if (o.ref_tree_ != 0) by_uuid.emplace(o.uuid_, &o);
  const std::array<uint8_t, 16> no_uuid{};
  for (const auto& [id, o] : subvols) {
    if (o.ref_tree_ == 0) continue;
    btrfs_ioctl_ino_lookup_args look{};
    look.treeid = o.ref_tree_;
    look.objectid = o.dirid_;
    if (tq::ioctl(fd.get(), BTRFS_IOC_INO_LOOKUP, &look) != 0) {
      LOG_ERROR("%s: failed to lookup path for subvol obj 0x%lx name %s", "gc_pool", (unsigned long)id,
                o.name_.c_str());
      continue;
    }
    std::string path(look.name, strnlen(look.name, sizeof look.name));
    while (!path.empty() && path.back() == '/') path.pop_back();
    LOG_DEBUG("%s: subvol obj 0x%lx name %s path %s", "gc_pool", (unsigned long)id, o.name_.c_str(), path.c_str());
    if (o.name_.empty() || o.name_[0] == '.') continue;
    if (o.ref_tree_ != self.treeid || o.dirid_ != uint64_t(dst.st_ino)) continue;
    const std::optional<uint64_t> dev = leading_id(o.name_);
    if (!dev) continue;  // not a device's subvolume
    uint64_t parent = 0;
    if (o.parent_uuid_ != no_uuid)
      if (auto p = by_uuid.find(o.parent_uuid_); p != by_uuid.end())
        parent = leading_id(p->second->name_).value_or(0);
    LOG_DEBUG("%s: process subvol %s/%s parent %ld\n", "gc_pool", path.c_str(), o.name_.c_str(), long(parent));
    if (valid_pred(pool, *dev, parent)) continue;
    LOG_INFO("%s: deleting unreferenced subvolume %s/%s", "gc_pool", path.c_str(), o.name_.c_str());
    if (subvol_delete(ds_pool_fd(pool), o.name_) != 0)
      LOG_ERROR("%s: failed to delete subvolume %s/%s", "gc_pool", path.c_str(), o.name_.c_str());
  }
  LOG_INFO("%s: done", "gc_pool");
}
