// Writeback onto a real ext4 file system on a loop device (needs root):
// buffers written through native AIO on an O_DIRECT file and through
// pwritev read back equal after the pool's sync, and their zero blocks
// and replayed discards leave holes; a large buffer's pages leave the page
// cache once the sync made them clean.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fsstore/writeback_test_util.h"
#include "runtime/loop_fs_test_util.h"

namespace {

using namespace wb_test;

// The pool's file system: syncfs of its directory, fdatasync of a replica,
// holes punched in place.
class ext4_store : public io::writeback_store {
 public:
  explicit ext4_store(int dir_fd) : dir_fd_(dir_fd) {}
  int syncfs(dm::pool_id) override {
    ++syncs;
    return ::syncfs(dir_fd_) == 0 ? 0 : -errno;
  }
  int discard(int fd, io::range r) override {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(r.start().to_ulong()),
                       off_t(r.len().to_long()));
  }
  int sync_file(dm::pool_id, int fd) override {
    ++file_syncs;
    return ::fdatasync(fd) == 0 ? 0 : -errno;
  }
  std::atomic<int> syncs{0}, file_syncs{0};

 private:
  int dir_fd_;
};

struct aio_hooks final : io::kaio::pool_hooks {
  void work_added(size_t) override {}
  void work_consumed() override {}
  void work_done() override {}
  void wake_up_workers(size_t) override {}
};

// True when [off, off + len) of the file is one hole.
bool is_hole(int fd, off_t off, off_t len) {
  const off_t h = ::lseek(fd, off, SEEK_HOLE);
  if (h != off) return false;
  const off_t d = ::lseek(fd, off, SEEK_DATA);
  return d == -1 || d >= off + len;
}

TEST(WritebackExt4, AioAndPwritevReadBackEqualAndZerosAreHoles) {
  tq::testing::loop_fs fs;
  if (fs.path().empty()) GTEST_SKIP() << "no ext4 loop file system: " << fs.why();
  const int dir = ::open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto store = std::make_shared<ext4_store>(dir);
  auto& wb = io::writeback_list::instance_;
  const long baseline = pending_items();
  wb.init_conf(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  wb.init(store, nullptr);
  aio_hooks hooks;
  io::kaio k(&hooks, 64);
  wb.set_aio(&k);
  Log log{Log::options{}, "unused"};

  struct Case {
    const char* what;
    bool aio;
  };
  for (const Case c : {Case{"native AIO on an O_DIRECT file", true}, Case{"pwritev", false}}) {
    SCOPED_TRACE(c.what);
    const std::string path = fs.path() + (c.aio ? "/aio" : "/sync");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (c.aio ? O_DIRECT : 0), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4 * MiB), 0);
    fake_device dev(log, dm::pool_id(0), fd, c.aio);
    // Whole data, data with a zero block, a replayed discard over data
    // written first, and a 1 MiB buffer.
    buf_ref whole = make_buf(dev, 0, "DDDD", 'a');
    buf_ref runs = make_buf(dev, 64 * kBlock, "DZZD", 'k');
    buf_ref under = make_buf(dev, 128 * kBlock, "DD", 'u');
    buf_ref big = make_buf(dev, MiB, std::string(256, 'D'), 'b');
    for (auto* b : {whole.get(), runs.get(), under.get(), big.get()}) b->done_dependency();
    run_all(wb);
    buf_ref discard = make_buf(dev, 128 * kBlock, "DD", 'u', true);
    discard->done_dependency();
    run_all(wb);
    for (int i = 0; i < 2000; ++i) {
      bool all = true;
      for (auto* b : {whole.get(), runs.get(), under.get(), big.get(), discard.get()}) all = all && b->write_dones == 1;
      if (all) break;
      pollfd p{k.poll_fd(), POLLIN, 0};
      (void)poll(&p, 1, 10);
      io::kaio::run(&k);
    }
    const int syncs = store->syncs.load(), file_syncs = store->file_syncs.load();
    settle(wb);
    EXPECT_EQ(store->file_syncs.load(), file_syncs + 1) << "one sync of the replica's file made them stable";
    EXPECT_EQ(store->syncs.load(), syncs) << "not of the whole file system";
    for (auto* b : {whole.get(), runs.get(), under.get(), big.get(), discard.get()})
      EXPECT_EQ(b->flushed.load(), 1);

    // Read back through a descriptor without O_DIRECT after the sync.
    const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rfd, 0);
    for (auto* b : {whole.get(), runs.get(), big.get()}) {
      std::string back(size_t(b->len().to_long()), '\0');
      ASSERT_EQ(::pread(rfd, back.data(), back.size(), off_t(b->offset().to_ulong())), ssize_t(back.size()));
      EXPECT_TRUE(back == b->bytes()) << "at " << b->offset().to_ulong();
    }
    EXPECT_TRUE(is_hole(rfd, 65 * kBlock, 2 * kBlock)) << "zero blocks were punched out";
    EXPECT_FALSE(is_hole(rfd, 64 * kBlock, kBlock));
    EXPECT_TRUE(is_hole(rfd, 128 * kBlock, 2 * kBlock)) << "the discard left a hole";
    ::close(rfd);
    ::close(fd);
  }
  wb.set_aio(nullptr);
  testing::internal::CaptureStderr();
  wb.shutdown();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pending_items(), baseline);
  ::close(dir);
}

// Pages of [off, off + len) of the file in the page cache.
size_t resident_pages(int fd, off_t off, size_t len) {
  void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, off);
  if (m == MAP_FAILED) return SIZE_MAX;
  std::vector<unsigned char> v(len / size_t(kBlock));
  size_t n = SIZE_MAX;
  if (::mincore(m, len, v.data()) == 0) n = size_t(std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; }));
  ::munmap(m, len);
  return n;
}

// A 1 MiB write through the page cache leaves a large folio, which the
// pool's sync keeps for reads. A small write into its window lets it go
// first and lands in a page of its own; a second one there drops nothing.
// The file holds every byte written throughout.
TEST(WritebackExt4, ASmallWriteLetsALargeBuffersPagesGoBeforeItLands) {
  tq::testing::loop_fs fs;
  if (fs.path().empty()) GTEST_SKIP() << "no ext4 loop file system: " << fs.why();
  const int dir = ::open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto store = std::make_shared<ext4_store>(dir);
  auto& wb = io::writeback_list::instance_;
  const long baseline = pending_items();
  wb.init_conf(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  wb.init(store, nullptr);
  Log log{Log::options{}, "unused"};
  const std::string path = fs.path() + "/replica";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4 * MiB), 0);
  fake_device dev(log, dm::pool_id(0), fd);
  buf_ref big = make_buf(dev, MiB, std::string(256, 'D'), 'b');
  big->done_dependency();
  run_all(wb);
  ASSERT_EQ(big->write_dones.load(), 1);
  EXPECT_EQ(resident_pages(fd, off_t(MiB), size_t(MiB)), 256u) << "dirty: in the page cache until the sync";
  settle(wb);
  EXPECT_EQ(big->flushed.load(), 1);
  EXPECT_EQ(resident_pages(fd, off_t(MiB), size_t(MiB)), 256u) << "clean after the sync: kept";
  std::string want = big->bytes();
  const auto write_small = [&](int64_t block, char fill) {
    buf_ref small = make_buf(dev, MiB + block * kBlock, "D", fill);
    small->done_dependency();
    settle(wb);
    EXPECT_EQ(small->flushed.load(), 1);
    want.replace(size_t(block * kBlock), size_t(kBlock), small->bytes());
  };
  write_small(8, 's');
  EXPECT_EQ(resident_pages(fd, off_t(MiB), size_t(MiB)), 1u) << "the large folio went before the small write";
  write_small(16, 't');
  EXPECT_EQ(resident_pages(fd, off_t(MiB), size_t(MiB)), 2u) << "nothing more to let go";
  std::string back(size_t(MiB), '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), off_t(MiB)), ssize_t(back.size()));
  EXPECT_TRUE(back == want) << "the data is in the file";
  ::close(fd);
  testing::internal::CaptureStderr();
  wb.shutdown();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pending_items(), baseline);
  ::close(dir);
}

}  // namespace
