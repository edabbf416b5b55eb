// The metadata directory must take a write at 2^48, where level files keep
// their page locators: the start fails with -27 on ext4 and goes on on
// btrfs, xfs and tmpfs, each a small file system made for the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/loop_fs_test_util.h"
#include "target/ts/levels.h"
#include "target/ts/map.h"
#include "target/ts/ts_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;

// A tmpfs of 1 MiB mounted on a fresh directory; path() is empty when it
// could not be made (why() says why).
class TinyTmpfs {
 public:
  TinyTmpfs() {
    std::string tmpl = tq::testing::test_base_dir() + "/tmpfs.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      why_ = "cannot make a directory under " + tq::testing::test_base_dir();
      return;
    }
    dir_ = tmpl;
    if (!tq::testing::command_ok({"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", dir_})) {
      why_ = "mount -t tmpfs failed (root is needed)";
      return;
    }
    path_ = dir_;
  }
  ~TinyTmpfs() {
    if (!path_.empty() && !tq::testing::command_ok({"umount", path_})) tq::testing::command_ok({"umount", "-l", path_});
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, path_, why_;
};

TEST(LevelDirCheck, FileSystemsTable) {
  struct Case {
    const char* name;
    int fs;  // a tq::testing::fs_type, or -1 for tmpfs
    int want;
  };
  const Case cases[] = {
      {"ext4 refuses the offset", int(tq::testing::fs_type::ext4), -27},
      {"btrfs", int(tq::testing::fs_type::btrfs), 0},
      {"xfs", int(tq::testing::fs_type::xfs), 0},
      {"tmpfs", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tq::testing::loop_fs> loop;
    std::unique_ptr<TinyTmpfs> tmpfs;
    std::string dir;
    if (c.fs < 0) {
      tmpfs = std::make_unique<TinyTmpfs>();
      dir = tmpfs->path();
      if (dir.empty()) GTEST_SKIP() << tmpfs->why();
    } else {
      loop = std::make_unique<tq::testing::loop_fs>(tq::testing::loop_fs_options{tq::testing::fs_type(c.fs), 0, 0});
      dir = loop->path();
      if (dir.empty()) GTEST_SKIP() << loop->why();
    }
    EXPECT_EQ(int(DiskLevels::check_dir(dir)), c.want);
    // The map's start runs the check first.
    FakeLog log;
    TimestampMap map(small_config(), dir, log, nullptr, std::make_unique<DiskLevels>(dir, 1 << 20, nullptr));
    EXPECT_EQ(int(map.init()), c.want);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + DiskLevels::probe_name));
    EXPECT_EQ(std::filesystem::exists(dir + "/timestamps.l1"), c.want == 0) << "level files made or not";
  }
}

// A directory that cannot be written at all fails the start with its errno.
TEST(LevelDirCheck, MissingDirectory) {
  const std::string dir = tq::testing::test_base_dir() + "/no-such-metadata-dir";
  EXPECT_EQ(int(DiskLevels::check_dir(dir)), -2);
}

}  // namespace
}  // namespace ts
