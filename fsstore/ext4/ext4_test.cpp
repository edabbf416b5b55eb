// The ext4 device store and the store base on a real ext4 file system on a
// loop device, made and removed by the test. Each row gets pools 0 and 1
// of its own under a fresh base directory, built through the factory.
#include "fsstore/ext4/ext4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/loop_fs_test_util.h"

namespace {

using tq::testing::loop_fs;

// The expected log texts below spell sizes out in bytes (1048576 for one of these, 2097152 for
// two), so a change here must be carried into them.
constexpr uint64_t MiB = 1 << 20;
// Both flags matter: O_CREAT lets new_store make the directory and file, and only the O_RDWR
// access mode makes it set the file's length.
constexpr int rw = O_CREAT | O_RDWR;
const auto none = DeviceStore::Xattr::none;

// The defaults describe a path that could not be read; size -1 keeps that apart from a real file
// of length 0.
struct file_facts {
  bool exists = false;
  mode_t type = 0, perm = 0;
  int64_t size = -1, blocks = -1;
};

// A failed stat of whatever cause gives the defaults, so `exists == false` is the only sign of it.
// st_mode is split into the file type and the low 12 permission bits; st_blocks counts units of
// 512 bytes.
file_facts facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & S_IFMT, st.st_mode & 07777, int64_t(st.st_size), int64_t(st.st_blocks)};
}

// Redirects the process's stderr while `fn` runs. gtest allows one stderr capture at a time, so
// `fn` must not call capture itself.
std::string capture(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// One row's pools: base/0 and base/1 through the factory, opened by init.
struct Pools {
  std::string base;
  std::unique_ptr<DeviceStore> store;
  // The three path helpers build the expected layout without asking the store, so its own answers
  // can be checked against them: file(0, 7) is base/0/7/tqdev.
  std::string pool(int p) const { return base + "/" + std::to_string(p); }
  std::string vol(int p, dm::dev_id d) const { return pool(p) + "/" + std::to_string(d); }
  std::string file(int p, dm::dev_id d) const { return vol(p, d) + "/tqdev"; }
  // new_store, the descriptor closed at once.
  int make(int p, dm::dev_id d, uint64_t size, int flags = rw) {
    const int fd = store->new_store(dm::pool_id(p), d, io::off(size), flags, none);
    if (fd >= 0) ::close(fd);
    // Success becomes 0 whatever the descriptor's number was; a failure code passes through, which
    // lets rows tell -1 (a failed system call) from -22 (a refused size).
    return fd < 0 ? fd : 0;
  }
};

// A failed ASSERT inside `check` returns from that lambda only, so the rows after it still run.
struct Row {
  const char* name;
  std::function<void(Pools&)> check;
};

// clang-format off
const Row kRows[] = {
    {"the factory makes the base and pool directories 0700; init opens them", [](Pools& t) {
       EXPECT_EQ(facts(t.base).perm, 0700u);
       for (int p : {0, 1}) {
         const file_facts f = facts(t.pool(p));
         EXPECT_EQ(f.type, mode_t(S_IFDIR));
         EXPECT_EQ(f.perm, 0700u);
         EXPECT_EQ(t.store->ds_pool_base(dm::pool_id(p)), t.pool(p));
         // Borrowed, so not closed here: new_store and delete_store resolve volume names relative
         // to this descriptor.
         const int fd = t.store->ds_pool_fd(dm::pool_id(p));
         ASSERT_GE(fd, 0);
         EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
       }
       EXPECT_EQ(t.store->num_pools(), 2u);
       // Pools 0 and 1 exist, so 2 is the first id past them.
       EXPECT_EQ(t.store->ds_pool_fd(dm::pool_id(2)), -1);
       EXPECT_EQ(t.store->syncfs(dm::pool_id(0)), 0);
       EXPECT_EQ(t.store->syncfs(dm::pool_id(2)), -EBADF);
       // An existing directory is no error.
       EXPECT_EQ(t.store->init_pool(dm::pool_id(1)), 0);
     }},
    {"new_store makes POOL/7 (0700) and POOL/7/tqdev (0600) of the size, nothing allocated", [](Pools& t) {
       const int fd = t.store->new_store(dm::pool_id(0), 7, io::off(MiB), rw, none);
       ASSERT_GE(fd, 0);
       // `rw` carries no O_CLOEXEC; new_store adds it on its own.
       EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
       ::close(fd);
       EXPECT_EQ(facts(t.vol(0, 7)).type, mode_t(S_IFDIR));
       EXPECT_EQ(facts(t.vol(0, 7)).perm, 0700u);
       const file_facts f = facts(t.file(0, 7));
       EXPECT_EQ(f.type, mode_t(S_IFREG));
       EXPECT_EQ(f.perm, 0600u);
       EXPECT_EQ(f.size, int64_t(MiB));
       // The length is set with ftruncate, which writes no data: 1 MiB long, yet 0 blocks in use.
       EXPECT_EQ(f.blocks, 0);
       auto [rc, st] = t.store->usage(dm::pool_id(0), 7);
       EXPECT_EQ(rc, 0);
       EXPECT_EQ(st.blocks_physical, 0u);
       EXPECT_EQ(t.store->device_path(dm::pool_id(0), 7), t.file(0, 7));
     }},
    {"a larger size grows the file, the same leaves it, a read-only open never changes it", [](Pools& t) {
       ASSERT_EQ(t.make(0, 7, MiB), 0);
       ASSERT_EQ(t.make(0, 7, 2 * MiB), 0);
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(2 * MiB));
       // An equal size passes because the refusal tests for strictly greater: 2097152 > 2097152 is
       // false, and the truncate to the same length changes nothing.
       ASSERT_EQ(t.make(0, 7, 2 * MiB), 0);
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(2 * MiB));
       // O_CREAT alone has the access mode O_RDONLY, so new_store skips its whole size step in
       // these three cases. 4 and 8 MiB do not grow the 2 MiB file, and 1 MiB is not refused
       // although it is smaller.
       for (auto [flags, size] : {std::tuple{O_CREAT, 4 * MiB}, {O_RDONLY, 8 * MiB}, {O_RDONLY, MiB}}) {
         const int fd = t.store->new_store(dm::pool_id(0), 7, io::off(size), flags, none);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
         ::close(fd);
         EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(2 * MiB));
       }
       // A read-only volume's file is made empty and stays so.
       ASSERT_EQ(t.make(1, 8, MiB, O_CREAT), 0);
       EXPECT_EQ(facts(t.file(1, 8)).size, 0);
     }},
    {"a size below the file's length is refused with -22 and the file keeps its length", [](Pools& t) {
       ASSERT_EQ(t.make(0, 7, 2 * MiB), 0);
       int rc = 0;
       // new_store compares the lengths before it truncates, so the refusal comes while the file
       // is still whole.
       std::string log = capture([&] { rc = t.make(0, 7, MiB); });
       EXPECT_EQ(rc, -22);
       EXPECT_TRUE(has(log, "level=ERROR") && has(log, "new_store: volume 7 is 2097152 bytes, refusing to shrink it to 1048576")) << log;
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(2 * MiB));
       // resize makes the same check on a path of its own, and its log line starts with its own
       // name.
       log = capture([&] { rc = t.store->resize(dm::pool_id(0), 7, io::off(MiB)); });
       EXPECT_EQ(rc, -22);
       EXPECT_TRUE(has(log, "level=ERROR") && has(log, "resize: volume 7 is 2097152 bytes, refusing to shrink it to 1048576")) << log;
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(2 * MiB));
       EXPECT_EQ(t.store->resize(dm::pool_id(0), 7, io::off(3 * MiB)), 0);
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(3 * MiB));
       EXPECT_EQ(t.store->resize(dm::pool_id(0), 7, io::off(3 * MiB)), 0);
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(3 * MiB));
     }},
    {"discard of [4096, 12288) makes a hole: zeros, same length, 16 blocks less", [](Pools& t) {
       // The descriptor stays open through the row because discard works on a descriptor, not on a
       // pool and volume id.
       const int fd = t.store->new_store(dm::pool_id(0), 7, io::off(MiB), rw, none);
       ASSERT_GE(fd, 0);
       // 64 KiB of a non-zero byte, so that the zeros read back later can only come from the hole.
       std::vector<char> data(65536, char(0xAB));
       ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
       // Ext4 may put off allocating blocks for written data; the sync settles the allocation
       // before the first usage count is taken.
       ASSERT_EQ(::fsync(fd), 0);
       auto [rc0, before] = t.store->usage(dm::pool_id(0), 7);
       ASSERT_EQ(rc0, 0);
       // The range is given as begin and end, while fallocate takes offset and length: 4096 and
       // 12288 become offset 4096, length 8192.
       EXPECT_EQ(t.store->discard(fd, io::range(io::off(4096), io::off(12288))), 0);
       std::vector<char> back(data.size());
       ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
       for (size_t i = 0; i < back.size(); ++i) {
         const char want = i >= 4096 && i < 12288 ? 0 : char(0xAB);
         ASSERT_EQ(back[i], want) << "byte " << i;
       }
       auto [rc1, after] = t.store->usage(dm::pool_id(0), 7);
       ASSERT_EQ(rc1, 0);
       // 8192 bytes punched out / 512 bytes per block = 16 blocks.
       EXPECT_EQ(before.blocks_physical - after.blocks_physical, 16u);
       EXPECT_EQ(facts(t.file(0, 7)).size, int64_t(MiB));
       // A descriptor that is not a file: fallocate's -1.
       EXPECT_EQ(t.store->discard(-1, io::range(io::off(0), io::off(4096))), -1);
       ::close(fd);
     }},
    {"move_store renames the volume directory; a missing source or pool is -1", [](Pools& t) {
       ASSERT_EQ(t.make(0, 7, MiB), 0);
       // Only the directory is renamed; the tqdev inside moves with it, so its length is unchanged
       // under the new id.
       EXPECT_EQ(t.store->move_store(dm::pool_id(0), 7, 9), 0);
       EXPECT_FALSE(facts(t.vol(0, 7)).exists);
       EXPECT_EQ(facts(t.file(0, 9)).size, int64_t(MiB));
       tq::Status st;
       // The first move took directory 7 away, so the same source now gives ENOENT.
       std::string log = capture([&] { st = t.store->move_store(dm::pool_id(0), 7, 11); });
       EXPECT_EQ(st, -1);
       EXPECT_TRUE(has(log, "Failed to rename (" + t.vol(0, 7) + ") to (" + t.vol(0, 11) + "): " + strerror(ENOENT)))
           << log;
       log = capture([&] { st = t.store->move_store(dm::pool_id(5), 9, 12); });
       EXPECT_EQ(st, -1);
       EXPECT_TRUE(has(log, "Failed to rename (9) to (12)")) << log;
       // Volume 9 lives in pool 0; the failed move in pool 5 must not have touched it.
       EXPECT_TRUE(facts(t.file(0, 9)).exists);
     }},
    {"delete_store removes file and directory; a directory with more in it stays", [](Pools& t) {
       ASSERT_EQ(t.make(0, 7, MiB), 0);
       t.store->delete_store(dm::pool_id(0), 7);
       EXPECT_FALSE(facts(t.vol(0, 7)).exists);
       ASSERT_EQ(t.make(0, 8, MiB), 0);
       // delete_store unlinks tqdev first and then removes the directory. The extra file makes
       // that second step fail with ENOTEMPTY, after the replica's data is already gone.
       std::ofstream(t.vol(0, 8) + "/other") << "x";
       std::string log = capture([&] { t.store->delete_store(dm::pool_id(0), 8); });
       EXPECT_FALSE(facts(t.file(0, 8)).exists);
       EXPECT_TRUE(facts(t.vol(0, 8) + "/other").exists);
       EXPECT_TRUE(has(log, "Failed to unlink (" + t.vol(0, 8) + "): " + strerror(ENOTEMPTY))) << log;
       // A volume that is not there is nothing to delete: no line.
       log = capture([&] { t.store->delete_store(dm::pool_id(0), 12); });
       EXPECT_FALSE(has(log, "Failed to unlink")) << log;
     }},
    {"gc with a predicate claiming 7 deletes 9 and ignores a name that is not a number", [](Pools& t) {
       ASSERT_EQ(t.make(0, 7, MiB), 0);
       ASSERT_EQ(t.make(0, 9, MiB), 0);
       ASSERT_EQ(t.make(1, 7, MiB), 0);
       ASSERT_EQ(t.make(1, 10, MiB), 0);
       // strtoul turns this name into 0, which gc skips before it asks the predicate.
       std::ofstream(t.pool(0) + "/notes") << "x";
       std::vector<std::tuple<uint32_t, dm::dev_id, dm::dev_id>> asked;
       std::string log = capture([&] {
         t.store->gc([&](dm::pool_id p, dm::dev_id d, dm::dev_id parent) {
           asked.emplace_back(p.val_, d, parent);
           // True keeps a volume. The answer looks at the id alone, so 7 survives in both pools
           // while 9 and 10 go.
           return d == 7;
         });
       });
       EXPECT_TRUE(facts(t.file(0, 7)).exists);
       EXPECT_TRUE(facts(t.file(1, 7)).exists);
       EXPECT_FALSE(facts(t.vol(0, 9)).exists);
       EXPECT_FALSE(facts(t.vol(1, 10)).exists);
       EXPECT_TRUE(facts(t.pool(0) + "/notes").exists);
       EXPECT_TRUE(has(log, "level=INFO msg=\"gc: Deleting unreferenced volume: 9\"")) << log;
       EXPECT_TRUE(has(log, "gc: Deleting unreferenced volume: 10")) << log;
       // readdir gives entries in no fixed order, so the calls are sorted before they are
       // compared.
       std::sort(asked.begin(), asked.end());
       EXPECT_EQ(asked, (std::vector<std::tuple<uint32_t, dm::dev_id, dm::dev_id>>{
                            {0, 7, 0}, {0, 9, 0}, {1, 7, 0}, {1, 10, 0}}));
     }},
    {"usage and resize of a missing volume or pool are -22 with the WARN line", [](Pools& t) {
       // Pool 0 exists without volume 42, and pool 5 does not exist at all; both must end in the
       // same code and the same log line.
       for (uint32_t pool : {0u, 5u}) {
         SCOPED_TRACE(pool);
         std::pair<int, DeviceStore::device_stat> u;
         std::string log = capture([&] { u = t.store->usage(dm::pool_id(pool), 42); });
         EXPECT_EQ(u.first, -22);
         EXPECT_EQ(u.second.blocks_physical, 0u);
         const std::string path = t.store->device_path(dm::pool_id(pool), 42);
         const std::string line = "level=WARN msg=\"open_device: open(" + path + ") failed: " + strerror(ENOENT);
         EXPECT_TRUE(has(log, line)) << log;
         int rc = 0;
         log = capture([&] { rc = t.store->resize(dm::pool_id(pool), 42, io::off(MiB)); });
         EXPECT_EQ(rc, -22);
         EXPECT_TRUE(has(log, line)) << log;
       }
       EXPECT_EQ(t.store->device_path(dm::pool_id(5), 42), "");
     }},
    {"snapshots, differences and inspection are unsupported; modify changes nothing", [](Pools& t) {
       ASSERT_EQ(t.make(0, 7, MiB), 0);
       const file_facts f = facts(t.file(0, 7));
       EXPECT_EQ(t.store->clone_store(dm::pool_id(0), 7, 8, true), -1);
       EXPECT_FALSE(facts(t.vol(0, 8)).exists);
       // The output arguments start with recognisable values (one extent, 77, false), so an
       // unsupported call that wrote to them would show.
       std::vector<io::range> extents{io::range(io::off(1), io::off(2))};
       uint64_t size = 77;
       bool eof = false;
       std::atomic<int> cancel{0};
       EXPECT_EQ(t.store->diff(dm::pool_id(0), 7, 0, io::off(0), extents, 16, size, eof, &cancel), -1);
       EXPECT_EQ(extents.size(), 1u);
       EXPECT_EQ(size, 77u);
       EXPECT_FALSE(eof);
       EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), 7, size), -1);
       EXPECT_EQ(size, 77u);
       std::map<dm::dev_id, uint64_t> usage{{7, 0}};
       EXPECT_EQ(t.store->unique_blocks(dm::pool_id(0), usage), -1);
       EXPECT_EQ(usage, (std::map<dm::dev_id, uint64_t>{{7, 0}}));
       // Asking for read-only succeeds, but the file keeps its mode 0600 and its length.
       EXPECT_EQ(t.store->modify_store(dm::pool_id(0), 7, true), 0);
       EXPECT_EQ(facts(t.file(0, 7)).perm, f.perm);
       EXPECT_EQ(facts(t.file(0, 7)).size, f.size);
       EXPECT_EQ(t.store->bad_blocks(dm::pool_id(0), 7, 0), nullptr);
       auto it = t.store->make_csum_iterator(dm::pool_id(0), 7, 0);
       ASSERT_NE(it, nullptr);
       // The last offset, 1 << 40, lies far beyond the 1 MiB file: it gets the same null answer as
       // offsets inside it.
       for (uint64_t page : {0ull, 4096ull, 1ull << 40}) EXPECT_EQ(it->checksum_page(page), nullptr);
       EXPECT_EQ(it->checksum(), nullptr);
       EXPECT_EQ(it->csum_size(), 0u);
       EXPECT_EQ(it->status(), 0);
       EXPECT_FALSE(it->eof());
       EXPECT_FALSE(it->is_zero_page(nullptr));
     }},
    {"an open that may not create, of a volume not here, fails and makes nothing", [](Pools& t) {
       // None of these has O_CREAT, so new_store skips the mkdir and fails on opening the volume's
       // directory; that is why the message names 9 and not tqdev.
       for (int flags : {O_RDONLY, O_DIRECT, O_RDWR}) {
         SCOPED_TRACE(flags);
         int rc = 0;
         const std::string log = capture([&] { rc = t.make(0, 9, MiB, flags); });
         EXPECT_EQ(rc, -1);
         EXPECT_TRUE(has(log, "level=ERROR") && has(log, std::string("Failed to open (9): ") + strerror(ENOENT))) << log;
         EXPECT_FALSE(facts(t.vol(0, 9)).exists);
       }
       // The volume that is here opens without O_CREAT.
       ASSERT_EQ(t.make(0, 7, MiB), 0);
       EXPECT_EQ(t.make(0, 7, MiB, O_RDONLY), 0);
       // O_RDWR does enter the size step, and passes since the size equals the file's length.
       EXPECT_EQ(t.make(0, 7, MiB, O_RDWR), 0);
     }},
    {"new_store in a pool that is not here fails without making anything", [](Pools& t) {
       int rc = 0;
       // Pool 5 has descriptor -1, and a relative mkdirat on it fails with EBADF before anything
       // is made.
       const std::string log = capture([&] { rc = t.make(5, 7, MiB); });
       EXPECT_EQ(rc, -1);
       EXPECT_TRUE(has(log, std::string("Failed to mkdir (7): ") + strerror(EBADF))) << log;
     }},
};
// clang-format on

class Ext4Store : public ::testing::Test {
 protected:
  // Both tests share this one file system, so each must use base directories of its own.
  static void SetUpTestSuite() { fs_ = new loop_fs(); }
  static void TearDownTestSuite() {
    // The stores are locals of the tests and are gone by now, so none outlives the file system its
    // pools are on.
    delete fs_;
    fs_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so machines that cannot make the loop file
    // system report a skip, not a failure.
    if (fs_->path().empty()) GTEST_SKIP() << "no ext4 loop file system: " << fs_->why();
  }

  // Pools 0 and 1 under a fresh base directory, opened.
  Pools pools(const std::string& name) {
    Pools t;
    t.base = fs_->path() + "/" + name;
    config::Storage conf;
    conf.base_dir = t.base;
    conf.pool_type = config::PoolType::ext4;
    pool_state_list list{pool_status{dm::pool_id(0)}, pool_status{dm::pool_id(1)}};
    EXPECT_EQ(DeviceStore::check_config(conf, list), 0);
    // The factory makes the directories; the pool descriptors are opened later, by init.
    t.store = DeviceStore::make(conf, list);
    EXPECT_NE(dynamic_cast<Ext4DeviceStore*>(t.store.get()), nullptr);
    // EXPECT does not stop this function, and ASSERT cannot be used in one that returns a value,
    // so a null store is stepped over here and stopped by the caller.
    if (t.store) {
      EXPECT_EQ(t.store->init(), 0);
    }
    return t;
  }

  static loop_fs* fs_;
};
loop_fs* Ext4Store::fs_ = nullptr;

TEST_F(Ext4Store, Operations) {
  int n = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    // Rows reuse the same volume ids (7 above all); a directory per row (row0, row1, ...) keeps
    // one row's leftovers out of the next.
    Pools t = pools("row" + std::to_string(n++));
    ASSERT_NE(t.store, nullptr);
    r.check(t);
  }
}

// A pool path taken by a regular file: init stops there with -20.
TEST_F(Ext4Store, PoolPathThatIsAFileFailsInit) {
  const std::string base = fs_->path() + "/filepool";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  // The file must stand at pool 1's path before the factory runs, which is why the test makes the
  // base directory itself.
  std::ofstream(base + "/1") << "not a directory";
  config::Storage conf;
  conf.base_dir = base;
  conf.pool_type = config::PoolType::ext4;
  // The factory still returns a store here; the wrong file type is reported only when the pool is
  // opened.
  auto store = DeviceStore::make(conf, {pool_status{dm::pool_id(0)}, pool_status{dm::pool_id(1)}});
  ASSERT_NE(store, nullptr);
  int rc = 0;
  std::string log = capture([&] { rc = store->init_pool(dm::pool_id(1)); });
  // -20 is -ENOTDIR.
  EXPECT_EQ(rc, -20);
  EXPECT_TRUE(has(log, "level=ERROR msg=\"Not a directory (" + base + "/1)\"")) << log;
  EXPECT_EQ(store->ds_pool_fd(dm::pool_id(1)), -1);
  log = capture([&] { rc = store->init(); });
  EXPECT_EQ(rc, -20);
  EXPECT_TRUE(has(log, std::string("Failed to init pool (1): ") + strerror(ENOTDIR))) << log;
  // init had opened pool 0 before it stopped at pool 1, and that descriptor stays open after the
  // failure.
  EXPECT_GE(store->ds_pool_fd(dm::pool_id(0)), 0);
}

}  // namespace
