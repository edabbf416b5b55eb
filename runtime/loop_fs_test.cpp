#include "runtime/loop_fs_test_util.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

using tq::testing::fs_type;
using tq::testing::loop_fs;
using tq::testing::loop_fs_options;

struct device_facts {
  int sector = 0;
  uint64_t bytes = 0;
};

device_facts facts_of(const std::string& dev) {
  device_facts f;
  int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  if (ioctl(fd, BLKSSZGET, &f.sector) != 0) f.sector = 0;
  if (ioctl(fd, BLKGETSIZE64, &f.bytes) != 0) f.bytes = 0;
  ::close(fd);
  return f;
}

// Each row makes a file system, checks what it is, writes a file on it, and
// checks that nothing is left once the fixture is gone.
TEST(LoopFs, MakesTheAskedFileSystemAndRemovesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  struct {
    const char* name;
    loop_fs_options opts;
    long magic;
    int sector;
    uint64_t bytes;
  } cases[] = {
      {"ext4", {fs_type::ext4, 0, 0}, EXT4_SUPER_MAGIC, 512, 64ull << 20},
      {"ext4 4k sectors", {fs_type::ext4, 4096, 0}, EXT4_SUPER_MAGIC, 4096, 64ull << 20},
      {"ext4 sized", {fs_type::ext4, 0, 96ull << 20}, EXT4_SUPER_MAGIC, 512, 96ull << 20},
      {"btrfs", {fs_type::btrfs, 0, 0}, BTRFS_SUPER_MAGIC, 512, 256ull << 20},
      {"btrfs 4k sectors", {fs_type::btrfs, 4096, 0}, BTRFS_SUPER_MAGIC, 4096, 256ull << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mnt, dev;
    {
      loop_fs fs(c.opts);
      ASSERT_FALSE(fs.path().empty()) << fs.why();
      mnt = fs.path();
      dev = fs.device();
      struct statfs sf {};
      ASSERT_EQ(statfs(mnt.c_str(), &sf), 0);
      EXPECT_EQ(static_cast<long>(sf.f_type), c.magic);
      device_facts f = facts_of(dev);
      EXPECT_EQ(f.sector, c.sector);
      EXPECT_EQ(f.bytes, c.bytes);
      // A file left open-and-closed inside must not keep the fixture from
      // tearing down.
      std::ofstream(mnt + "/data") << "x";
      EXPECT_TRUE(std::filesystem::exists(mnt + "/data"));
    }
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(mnt, ec));
    std::ifstream backing("/sys/block/" + dev.substr(5) + "/loop/backing_file");
    std::string b;
    EXPECT_FALSE(std::getline(backing, b) && b.find(std::filesystem::path(mnt).parent_path().string()) == 0) << dev << " still attached";
  }
}

TEST(LoopFs, ReportsAFailedStep) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // Far too small for btrfs: mkfs refuses and the fixture says so.
  loop_fs fs({fs_type::btrfs, 0, 1 << 20});
  EXPECT_TRUE(fs.path().empty());
  EXPECT_NE(fs.why().find("mkfs.btrfs"), std::string::npos) << fs.why();
}

}  // namespace
