// Test helpers for the btrfs store: one small btrfs file system on a loop
// device per test suite (made in SetUpTestSuite, removed in
// TearDownTestSuite, also when a test fails), pools under a fresh base
// directory per case, and readers of what the kernel says about a file
// (FIEMAP extents, the logical-to-device mapping of the chunk tree).
#pragma once

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsstore/btrfs/btrfs.h"
#include "runtime/loop_fs_test_util.h"

namespace tq::testing {

constexpr uint64_t KiB = 1024, MiB = 1 << 20;

inline std::string capture(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

inline bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Pools 0 and 1 of a btrfs store under base, made through the factory.
struct BtrfsPools {
  std::string base;
  std::unique_ptr<DeviceStore> store;
  BtrfsDeviceStore& bs() { return static_cast<BtrfsDeviceStore&>(*store); }
  std::string pool(int p) const { return base + "/" + std::to_string(p); }
  std::string vol(int p, dm::dev_id d) const { return pool(p) + "/" + std::to_string(d); }
  std::string file(int p, dm::dev_id d) const { return vol(p, d) + "/tqdev"; }

  // The replica opened read-write with `size`; the test closes it.
  int open(dm::dev_id d, uint64_t size, int pool = 0) {
    return store->new_store(dm::pool_id(pool), d, io::off(size), O_CREAT | O_RDWR, DeviceStore::Xattr::none);
  }
};

inline BtrfsPools make_btrfs_pools(const std::string& base) {
  BtrfsPools t;
  t.base = base;
  config::Storage conf;
  conf.base_dir = base;
  conf.pool_type = config::PoolType::btrfs;
  pool_state_list list{pool_status{dm::pool_id(0)}, pool_status{dm::pool_id(1)}};
  t.store = DeviceStore::make(conf, list);
  EXPECT_NE(dynamic_cast<BtrfsDeviceStore*>(t.store.get()), nullptr);
  if (t.store) {
    EXPECT_EQ(t.store->init(), 0);
  }
  return t;
}

// Bytes that differ from block to block and from run to run of `seed`.
inline std::vector<char> pattern(size_t n, uint32_t seed) {
  std::vector<char> v(n);
  std::mt19937 rng(seed);
  for (auto& c : v) c = char(rng());
  return v;
}

inline void write_at(int fd, uint64_t off, const std::vector<char>& data) {
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(off)), ssize_t(data.size()));
}

struct fiemap_ext {
  uint64_t logical, physical, length;
  uint32_t flags;
};

// The file's extents as FIEMAP gives them, after syncing the file.
inline std::vector<fiemap_ext> fiemap_of(int fd) {
  std::vector<uint64_t> buf((sizeof(fiemap) + 512 * sizeof(fiemap_extent)) / 8 + 1);
  auto* fm = reinterpret_cast<fiemap*>(buf.data());
  fm->fm_start = 0;
  fm->fm_length = ~0ull;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 512;
  std::vector<fiemap_ext> out;
  if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return out;
  for (uint32_t i = 0; i < fm->fm_mapped_extents; ++i)
    out.push_back({fm->fm_extents[i].fe_logical, fm->fm_extents[i].fe_physical, fm->fm_extents[i].fe_length,
                   fm->fm_extents[i].fe_flags});
  return out;
}

// The byte offset on the (single) device of a btrfs logical address, from
// the chunk tree; ~0 when no chunk maps it.
inline uint64_t device_offset(int fs_fd, uint64_t logical) {
  btrfs_ioctl_search_args args{};
  auto& sk = args.key;
  sk.tree_id = BTRFS_CHUNK_TREE_OBJECTID;
  sk.min_objectid = sk.max_objectid = BTRFS_FIRST_CHUNK_TREE_OBJECTID;
  sk.min_type = sk.max_type = BTRFS_CHUNK_ITEM_KEY;
  sk.max_offset = ~0ull;
  sk.max_transid = ~0ull;
  sk.nr_items = 4096;
  if (::ioctl(fs_fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) return ~0ull;
  size_t off = 0;
  for (uint32_t i = 0; i < sk.nr_items; ++i) {
    btrfs_ioctl_search_header h;
    std::memcpy(&h, args.buf + off, sizeof h);
    const char* data = args.buf + off + sizeof h;
    off += sizeof h + h.len;
    if (h.type != BTRFS_CHUNK_ITEM_KEY) continue;
    btrfs_chunk c;
    std::memcpy(&c, data, sizeof c);
    if (logical >= h.offset && logical < h.offset + c.length) return c.stripe.offset + (logical - h.offset);
  }
  return ~0ull;
}

// Damages the 4 KiB block at byte `logical` of the file open as `fd`, on
// the single-device btrfs file system mounted at `mount_dir` whose loop
// device is backed by `image`: the block is overwritten in the image,
// under the mounted file system, then the file's pages leave the page
// cache, so the next read of the block goes to the device and fails its
// checksum. Gives the block's btrfs address (as FIEMAP reports it), ~0
// when a step fails. A remount would not do: any mount namespace made
// while the file system is mounted (a cluster node or tracing harness of a
// test running beside this one) keeps a copy of the mount, and with it the
// file system and the healthy data it has cached.
inline uint64_t damage_block(const std::string& mount_dir, const std::string& image, int fd, uint64_t logical) {
  if (::fsync(fd) != 0) return ~0ull;
  uint64_t physical = ~0ull;
  for (const fiemap_ext& e : fiemap_of(fd))
    if (logical >= e.logical && logical < e.logical + e.length) physical = e.physical + (logical - e.logical);
  if (physical == ~0ull) return ~0ull;
  const int mfd = ::open(mount_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mfd < 0) return ~0ull;
  const uint64_t on_device = device_offset(mfd, physical);
  ::close(mfd);
  if (on_device == ~0ull) return ~0ull;
  const int ifd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (ifd < 0) return ~0ull;
  const std::vector<char> junk = pattern(4096, 99);
  const bool written = ::pwrite(ifd, junk.data(), junk.size(), off_t(on_device)) == ssize_t(junk.size()) &&
                       ::fsync(ifd) == 0;
  ::close(ifd);
  if (!written || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return ~0ull;
  return physical;
}

// The same on a fixture's file system.
inline uint64_t damage_block(const loop_fs& fs, int fd, uint64_t logical) {
  return damage_block(fs.path(), fs.image(), fd, logical);
}

// A suite's btrfs file system, shared by its tests.
class BtrfsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fs_ = new loop_fs(loop_fs_options{fs_type::btrfs, 0, 0}); }
  static void TearDownTestSuite() {
    delete fs_;
    fs_ = nullptr;
  }
  void SetUp() override {
    if (fs_->path().empty()) GTEST_SKIP() << "no btrfs loop file system: " << fs_->why();
  }
  BtrfsPools pools(const std::string& name) { return make_btrfs_pools(fs_->path() + "/" + name); }

  static inline loop_fs* fs_ = nullptr;
};

}  // namespace tq::testing
