// The btrfs device store on a real btrfs file system on a loop device, made
// and removed by the suite. Each row gets pools 0 and 1 of its own under a
// fresh base directory, built through the factory.
#include "fsstore/btrfs/btrfs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fsstore/btrfs/btrfs_test_util.h"

namespace {

using namespace tq::testing;
using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Gives -1 for a path that cannot be statted, so a missing file is told from an empty one, which
// gives 0.
int64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives the n bytes or an empty vector: a failed open and a short read, such as a range past the
// end of the file, both come back empty, so a comparison with the expected bytes fails.
std::vector<char> read_file(const std::string& path, uint64_t off, size_t n) {
  std::vector<char> v(n);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, v.data(), n, off_t(off));
  ::close(fd);
  if (got != ssize_t(n)) return {};
  return v;
}

// Reads the inode flags through the file itself; -1 stands for a failed open or ioctl, as 0 is a
// valid set of flags.
int file_flags(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = -1;
  if (fd >= 0) {
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    ::close(fd);
  }
  return flags;
}

struct diff_result {
  tq::Status st;
  ranges got;
  uint64_t size;
  bool eof;
};

// Runs one diff on pool 0 from `begin` for at most `max` ranges. The outputs go in with stale
// values (the range [1, 2), size 77, eof true), so a diff that leaves them untouched shows up in
// the rows that expect no ranges and size 0. A nonzero cancel_value means the call is cancelled
// before it starts.
diff_result run_diff(BtrfsPools& t, dm::dev_id clone, dm::dev_id src, uint64_t begin, size_t max,
                     int cancel_value = 0) {
  std::vector<io::range> ext{io::range(io::off(1), io::off(2))};
  uint64_t size = 77;
  bool eof = true;
  std::atomic<int> cancel{cancel_value};
  diff_result r;
  r.st = t.store->diff(dm::pool_id(0), clone, src, io::off(begin), ext, max, size, eof, &cancel);
  for (const io::range& e : ext) r.got.emplace_back(e.start().to_ulong(), e.end().to_ulong());
  r.size = size;
  r.eof = eof;
  return r;
}

// Volume 7 of 8 MiB with data at [0, 64K) and [1M, 1M + 128K), snapshot 100
// of it; then [0, 4K) overwritten and [2M, 2M + 64K) written, snapshot 101.
void two_snapshots(BtrfsPools& t) {
  const int fd = t.open(7, 8 * MiB);
  ASSERT_GE(fd, 0);
  write_at(fd, 0, pattern(64 * KiB, 1));
  write_at(fd, 1 * MiB, pattern(128 * KiB, 2));
  ASSERT_EQ(t.store->clone_store(dm::pool_id(0), 7, 100, true), 0);
  // Written after snapshot 100, so copy-on-write puts these 4 KiB in a new extent: 101 differs
  // from 100 in [0, 4K) and still shares [4K, 64K).
  write_at(fd, 0, pattern(4 * KiB, 3));
  write_at(fd, 2 * MiB, pattern(64 * KiB, 4));
  ASSERT_EQ(t.store->clone_store(dm::pool_id(0), 7, 101, true), 0);
  ::close(fd);
}

struct Row {
  const char* name;
  std::function<void(BtrfsPools&)> check;
};

// clang-format off
const Row kRows[] = {
    {"new_store makes subvolume 7 with tqdev 0600 of the size; again it reuses both and only grows", [](BtrfsPools& t) {
       int fd = t.open(7, 1 * MiB);
       ASSERT_GE(fd, 0);
       EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
       write_at(fd, 0, pattern(4096, 9));
       ::close(fd);
       struct stat st {};
       ASSERT_EQ(::stat(t.vol(0, 7).c_str(), &st), 0);
       EXPECT_EQ(st.st_ino, 256u);  // a subvolume's root directory
       ASSERT_EQ(::stat(t.file(0, 7).c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0600u);
       EXPECT_EQ(st.st_size, int64_t(MiB));
       EXPECT_EQ(t.store->device_path(dm::pool_id(0), 7), t.file(0, 7));
       // Traced on the 1 MiB file: asking for 2 MiB grows it to 2, asking for 1 MiB leaves it at
       // 2, and asking for 8 MiB read-only, without O_CREAT, leaves it at 2 as well.
       for (auto [flags, size, want] : {std::tuple{O_CREAT | O_RDWR, 2 * MiB, 2 * MiB},
                                        {O_CREAT | O_RDWR, 1 * MiB, 2 * MiB},
                                        {O_RDONLY, 8 * MiB, 2 * MiB}}) {
         fd = t.store->new_store(dm::pool_id(0), 7, io::off(size), flags, DeviceStore::Xattr::none);
         ASSERT_GE(fd, 0);
         ::close(fd);
         EXPECT_EQ(size_of(t.file(0, 7)), int64_t(want));
       }
       // The bytes written before the three reopenings are still there, so new_store neither
       // truncated nor replaced the file.
       EXPECT_EQ(read_file(t.file(0, 7), 0, 4096), pattern(4096, 9));
       EXPECT_EQ(file_flags(t.file(0, 7)) & FS_NOCOW_FL, 0);
     }},
    {"cow_ondemand marks only a new empty file no-copy-on-write; its checksum iterator is empty", [](BtrfsPools& t) {
       int fd = t.store->new_store(dm::pool_id(0), 8, io::off(MiB), O_CREAT | O_RDWR, DeviceStore::Xattr::cow_ondemand);
       ASSERT_GE(fd, 0);
       ::close(fd);
       EXPECT_NE(file_flags(t.file(0, 8)) & FS_NOCOW_FL, 0);
       EXPECT_EQ(size_of(t.file(0, 8)), int64_t(MiB));
       // btrfs keeps no checksums for a no-copy-on-write file, which is why this iterator has
       // checksum size 0 and no entry for page 0.
       auto it = t.store->make_csum_iterator(dm::pool_id(0), 8, 0);
       ASSERT_NE(it, nullptr);
       EXPECT_EQ(it->csum_size(), 0u);
       EXPECT_EQ(it->checksum_page(0), nullptr);
       // A file that already has a size keeps copy-on-write.
       ASSERT_GE(fd = t.open(9, MiB), 0);
       ::close(fd);
       fd = t.store->new_store(dm::pool_id(0), 9, io::off(MiB), O_CREAT | O_RDWR, DeviceStore::Xattr::cow_ondemand);
       ASSERT_GE(fd, 0);
       ::close(fd);
       EXPECT_EQ(file_flags(t.file(0, 9)) & FS_NOCOW_FL, 0);
       auto it9 = t.store->make_csum_iterator(dm::pool_id(0), 9, 0);
       ASSERT_NE(it9, nullptr);
       EXPECT_EQ(it9->csum_size(), 4u);
       std::string log = capture([&] { EXPECT_EQ(t.store->make_csum_iterator(dm::pool_id(0), 12, 0), nullptr); });
       EXPECT_TRUE(has(log, "Failed to lookup subvolume " + t.file(0, 12) + " err 2")) << log;
     }},
    {"clone_store read-only and read-write hold the source's bytes; an existing snapshot id is 0 and untouched", [](BtrfsPools& t) {
       const int fd = t.open(7, MiB);
       ASSERT_GE(fd, 0);
       write_at(fd, 0, pattern(8192, 1));
       EXPECT_EQ(t.store->clone_store(dm::pool_id(0), 7, 20, true), 0);
       EXPECT_EQ(t.store->clone_store(dm::pool_id(0), 7, 21, false), 0);
       // The source changes after both snapshots, so they must go on showing pattern 1. The
       // repeated clone to 20 returns 0; had it taken a fresh snapshot, 20 would hold pattern 2 in
       // the loop below.
       write_at(fd, 0, pattern(8192, 2));
       EXPECT_EQ(t.store->clone_store(dm::pool_id(0), 7, 20, true), 0);
       ::close(fd);
       for (dm::dev_id c : {20, 21}) {
         SCOPED_TRACE(c);
         EXPECT_EQ(read_file(t.file(0, c), 0, 8192), pattern(8192, 1));
         EXPECT_EQ(size_of(t.file(0, c)), int64_t(MiB));
       }
       errno = 0;
       EXPECT_LT(::open(t.file(0, 20).c_str(), O_RDWR), 0);
       EXPECT_EQ(errno, EROFS);
       const int w = ::open(t.file(0, 21).c_str(), O_RDWR);
       EXPECT_GE(w, 0);
       ::close(w);
       tq::Status st;
       std::string log = capture([&] { st = t.store->clone_store(dm::pool_id(0), 42, 43, false); });
       EXPECT_EQ(st, -1);
       EXPECT_TRUE(has(log, "snap: Failed to open (" + t.vol(0, 42) + ")")) << log;
       EXPECT_TRUE(has(log, "Snap failed at (" + t.vol(0, 42) + ") for (43)")) << log;
     }},
    {"modify_store sets and clears read-only; move_store renames; delete_store of a missing one is silent", [](BtrfsPools& t) {
       int fd = t.open(7, MiB);
       ASSERT_GE(fd, 0);
       ::close(fd);
       // The read-only property sits on the subvolume, not on the file's mode, so an open for
       // writing fails with EROFS even for root.
       EXPECT_EQ(t.store->modify_store(dm::pool_id(0), 7, true), 0);
       errno = 0;
       EXPECT_LT(::open(t.file(0, 7).c_str(), O_RDWR), 0);
       EXPECT_EQ(errno, EROFS);
       EXPECT_EQ(t.store->modify_store(dm::pool_id(0), 7, false), 0);
       ASSERT_GE(fd = ::open(t.file(0, 7).c_str(), O_RDWR), 0);
       ::close(fd);
       tq::Status st;
       std::string log = capture([&] { st = t.store->modify_store(dm::pool_id(0), 42, true); });
       EXPECT_EQ(st, -1);
       EXPECT_TRUE(has(log, std::string("Failed to open subvol (42): ") + strerror(ENOENT))) << log;

       EXPECT_EQ(t.store->move_store(dm::pool_id(0), 7, 9), 0);
       EXPECT_FALSE(exists(t.vol(0, 7)));
       EXPECT_EQ(size_of(t.file(0, 9)), int64_t(MiB));
       log = capture([&] { st = t.store->move_store(dm::pool_id(0), 7, 11); });
       EXPECT_EQ(st, -1);
       EXPECT_TRUE(has(log, "Failed to rename (" + t.vol(0, 7) + ") to (" + t.vol(0, 11) + ")")) << log;

       log = capture([&] { t.store->delete_store(dm::pool_id(0), 9); });
       EXPECT_TRUE(log.empty()) << log;
       EXPECT_FALSE(exists(t.vol(0, 9)));
       log = capture([&] { t.store->delete_store(dm::pool_id(0), 9); });
       EXPECT_TRUE(log.empty()) << log;
     }},
    {"usage counts allocated 512-byte blocks; resize only grows; a missing volume is -22", [](BtrfsPools& t) {
       const int fd = t.open(7, MiB);
       ASSERT_GE(fd, 0);
       write_at(fd, 0, pattern(64 * KiB, 5));
       // Delayed allocation gives the data its blocks at writeback, so the file is synced before
       // the discard and again before usage counts blocks.
       ASSERT_EQ(::fsync(fd), 0);
       EXPECT_EQ(t.store->discard(fd, io::range(io::off(0), io::off(16 * KiB))), 0);
       ASSERT_EQ(::fsync(fd), 0);
       ::close(fd);
       auto [rc, st] = t.store->usage(dm::pool_id(0), 7);
       EXPECT_EQ(rc, 0);
       // 64 KiB written less 16 KiB discarded leaves 48 KiB, which is 96 blocks of 512 bytes.
       EXPECT_EQ(st.blocks_physical, 48 * KiB / 512);
       EXPECT_EQ(read_file(t.file(0, 7), 0, 16 * KiB), std::vector<char>(16 * KiB, 0));
       EXPECT_EQ(t.store->resize(dm::pool_id(0), 7, io::off(2 * MiB)), 0);
       EXPECT_EQ(size_of(t.file(0, 7)), int64_t(2 * MiB));
       int r = 0;
       std::string log = capture([&] { r = t.store->resize(dm::pool_id(0), 7, io::off(MiB)); });
       EXPECT_EQ(r, -22);
       EXPECT_EQ(size_of(t.file(0, 7)), int64_t(2 * MiB));
       log = capture([&] { r = t.store->usage(dm::pool_id(0), 42).first; });
       EXPECT_EQ(r, -22);
       EXPECT_TRUE(has(log, "level=WARN msg=\"open_device: open(" + t.file(0, 42) + ") failed")) << log;
       EXPECT_EQ(t.store->resize(dm::pool_id(0), 42, io::off(MiB)), -22);
     }},
    {"diff without an earlier snapshot: data, uncovered ranges and the tail, merged", [](BtrfsPools& t) {
       two_snapshots(t);
       // Source 0 stands for no earlier snapshot. Data [0, 64K), gap [64K, 1M), data [1M, 1M +
       // 128K) and the tail up to 8 MiB touch one another and come out as one range.
       diff_result r = run_diff(t, 100, 0, 0, 16);
       EXPECT_EQ(r.st, 0);
       EXPECT_EQ(r.got, (ranges{{0, 8 * MiB}}));
       EXPECT_TRUE(r.eof);
       EXPECT_EQ(r.size, 8 * MiB);
       // Touching ranges merge even when the list is full.
       r = run_diff(t, 100, 0, 0, 1);
       EXPECT_EQ(r.got, (ranges{{0, 8 * MiB}}));
       EXPECT_TRUE(r.eof);
     }},
    {"diff of identical snapshots: only what no extent covers and the tail", [](BtrfsPools& t) {
       two_snapshots(t);
       // Snapshot 102 of the unchanged snapshot 100 shares its extents, so both data ranges drop
       // out of the diff.
       ASSERT_EQ(t.store->clone_store(dm::pool_id(0), 100, 102, true), 0);
       const diff_result r = run_diff(t, 102, 100, 0, 16);
       EXPECT_EQ(r.st, 0);
       // Holes are reported although nothing in them changed: a range in the result means the
       // content may differ, not that it does.
       EXPECT_EQ(r.got, (ranges{{64 * KiB, 1 * MiB}, {1 * MiB + 128 * KiB, 8 * MiB}}));
       EXPECT_TRUE(r.eof);
       EXPECT_EQ(r.size, 8 * MiB);
     }},
    {"diff after known writes: exactly the rewritten block, the gaps, the new data and the tail", [](BtrfsPools& t) {
       two_snapshots(t);
       // Extents shared with 100, [4K, 64K) and [1M, 1M + 128K), are left out. The gap up to 2
       // MiB, the new data [2M, 2M + 64K) and the tail touch, so they merge into [1M + 128K, 8M).
       diff_result r = run_diff(t, 101, 100, 0, 16);
       EXPECT_EQ(r.st, 0);
       EXPECT_EQ(r.got, (ranges{{0, 4 * KiB}, {64 * KiB, 1 * MiB}, {1 * MiB + 128 * KiB, 8 * MiB}}));
       EXPECT_TRUE(r.eof);
       // Full after one range: eof false; the next call starts where it ended.
       r = run_diff(t, 101, 100, 0, 1);
       EXPECT_EQ(r.st, 0);
       EXPECT_EQ(r.got, (ranges{{0, 4 * KiB}}));
       EXPECT_FALSE(r.eof);
       // Begins at the end of the range just returned; the shared rest of the first extent, up to
       // 64 KiB, is passed over.
       r = run_diff(t, 101, 100, 4 * KiB, 1);
       EXPECT_EQ(r.got, (ranges{{64 * KiB, 1 * MiB}}));
       EXPECT_FALSE(r.eof);
       r = run_diff(t, 101, 100, 1 * MiB, 1);
       // The list is full after one range here too, but that range ends at the file size, so eof
       // is true.
       EXPECT_EQ(r.got, (ranges{{1 * MiB + 128 * KiB, 8 * MiB}}));
       EXPECT_TRUE(r.eof);
     }},
    {"diff of a missing clone is -2, a cancelled one -125, both with nothing", [](BtrfsPools& t) {
       two_snapshots(t);
       diff_result r;
       std::string log = capture([&] { r = run_diff(t, 555, 100, 0, 16); });
       // -2 is ENOENT. The empty list and size 0 show that a failed diff clears the values
       // run_diff preset.
       EXPECT_EQ(r.st, -2);
       EXPECT_TRUE(r.got.empty());
       EXPECT_EQ(r.size, 0u);
       EXPECT_TRUE(has(log, "get_volume_size: stat failed on subvolume " + t.vol(0, 555) + " errno 2")) << log;
       r = run_diff(t, 101, 100, 0, 16, 1);
       EXPECT_EQ(r.st, -125);
       EXPECT_TRUE(r.got.empty());
       EXPECT_EQ(r.size, 0u);
     }},
    {"unique_blocks: a map entry whose subvolume holds nothing alone keeps its value; a missing one fails", [](BtrfsPools& t) {
       int fd = t.open(7, MiB);
       ASSERT_GE(fd, 0);
       write_at(fd, 0, pattern(256 * KiB, 6));
       // Writes the data out first, so that its extents are allocated when unique_blocks counts
       // them.
       ASSERT_EQ(::syncfs(fd), 0);
       ::close(fd);
       std::map<dm::dev_id, uint64_t> m{{7, 0}};
       EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), m), 0);
       // A lower bound: the test fixes no exact figure, but the 256 KiB that no snapshot shares
       // must be in it.
       EXPECT_GE(m[7], 256 * KiB);
       std::map<dm::dev_id, uint64_t> none;
       EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), none), 0);
       std::map<dm::dev_id, uint64_t> missing{{7, 0}, {42, 5}};
       std::string log = capture([&] { EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), missing), -22); });
       EXPECT_TRUE(has(log, "Failed to lookup subvolume " + t.file(0, 42))) << log;
     }},
    {"gc deletes what the predicate does not claim, with the parent snapshot's id; dot names and other directories stay", [](BtrfsPools& t) {
       for (dm::dev_id d : {7, 9}) {
         const int fd = t.open(d, MiB);
         ASSERT_GE(fd, 0);
         ::close(fd);
       }
       ASSERT_EQ(t.store->clone_store(dm::pool_id(0), 7, 100, true), 0);
       // Neither the dot name nor anything below the plain directory may reach the predicate,
       // though other/12 is a subvolume with a numeric name.
       ASSERT_TRUE(command_ok({"btrfs", "-q", "subvolume", "create", t.pool(0) + "/.5"}));
       ASSERT_EQ(::mkdir((t.pool(0) + "/other").c_str(), 0700), 0);
       ASSERT_TRUE(command_ok({"btrfs", "-q", "subvolume", "create", t.pool(0) + "/other/12"}));
       // open gives -1 on failure and close(-1) fails, so this one check covers both calls.
       ASSERT_GE(::close(t.open(13, MiB, 1)), 0);
       std::vector<std::tuple<uint32_t, dm::dev_id, dm::dev_id>> asked;
       const std::string log = capture([&] {
         t.store->gc([&](dm::pool_id p, dm::dev_id d, dm::dev_id parent) {
           asked.emplace_back(p.val_, d, parent);
           return d == 7 || d == 100;
         });
       });
       // The order in which gc visits volumes is not part of the test; sorted, the tuples compare
       // by pool, volume and parent.
       std::sort(asked.begin(), asked.end());
       // Parent 0 stands for a volume that is no snapshot; 100 carries the id of 7, which it was
       // taken from.
       EXPECT_EQ(asked, (std::vector<std::tuple<uint32_t, dm::dev_id, dm::dev_id>>{
                            {0, 7, 0}, {0, 9, 0}, {0, 100, 7}, {1, 13, 0}}));
       EXPECT_TRUE(exists(t.file(0, 7)));
       EXPECT_TRUE(exists(t.file(0, 100)));
       EXPECT_FALSE(exists(t.vol(0, 9)));
       EXPECT_FALSE(exists(t.vol(1, 13)));
       EXPECT_TRUE(exists(t.pool(0) + "/.5"));
       EXPECT_TRUE(exists(t.pool(0) + "/other/12"));
       EXPECT_TRUE(has(log, "level=INFO msg=\"gc_pool: deleting unreferenced subvolume")) << log;
       EXPECT_TRUE(has(log, "gc_pool: done")) << log;
     }},
};
// clang-format on

class BtrfsStore : public BtrfsSuite {};

// Runs the rows in order, each under a base directory of its own (row0, row1 and so on), so volume
// ids can repeat between rows. A failed ASSERT inside a row returns from that row's lambda alone,
// and the rows after it still run.
TEST_F(BtrfsStore, Operations) {
  int n = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    BtrfsPools t = pools("row" + std::to_string(n++));
    ASSERT_NE(t.store, nullptr);
    r.check(t);
  }
}

}  // namespace
