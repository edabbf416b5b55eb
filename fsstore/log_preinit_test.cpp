// Log::preinit: the log file gets the no-copy-on-write flag on a real btrfs
// with its content unchanged; every failure leaves the old log in place; and
// a process ended at any step of the replacement, with unsynced data lost and
// an unsynced rename either kept or undone, leaves a log that opens with its
// content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "control/engine/storage_config.h"
#include "fsstore/log.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/tqunistd.h"

namespace {

using log_test::report_recorder;

constexpr uint64_t kSize = 16 * 4096;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A log of 16 pages with records in its first pages, as a datastore leaves it.
std::string make_log(const std::string& path) {
  log_test::stream s(4096, 8, 0);
  for (int i = 0; i < 5; ++i) {
    s.record(log_test::t_user_data, std::string(3000 + i * 1000, char('a' + i)), i + 1);
    s.commit(i + 1);
  }
  EXPECT_TRUE(log_test::write_log_file(path, log_test::file_header(8, kSize), kSize, s.placed()));
  return read_all(path);
}

int file_flags(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  int flags = -1;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return flags;
}

ino_t inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string run_preinit(const std::string& journal, const std::string& dir, bool* dio = nullptr) {
  Log log(Log::options{}, Log::path(journal, dir));
  testing::internal::CaptureStderr();
  log.preinit(journal, dir);
  if (dio) *dio = log.direct_io();
  return testing::internal::GetCapturedStderr();
}

TEST(LogPreinit, BtrfsLogFileBecomesNoCow) {
  tq::testing::loop_fs fs(tq::testing::loop_fs_options{tq::testing::fs_type::btrfs, 4096, 0});
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  const std::string dir = fs.path(), path = dir + "/log";
  const std::string content = make_log(path);
  ASSERT_EQ(file_flags(path) & FS_NOCOW_FL, 0);

  std::string err = run_preinit("", dir);
  EXPECT_NE(err.find(log_test::log_line("INFO", "preinit: Datacow disabled for log")), std::string::npos) << err;
  EXPECT_NE(file_flags(path) & FS_NOCOW_FL, 0);
  EXPECT_EQ(read_all(path), content);
  EXPECT_FALSE(std::filesystem::exists(dir + "/log.nocow"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Already without copy-on-write: left alone (same file, nothing logged).
  const ino_t ino = inode(path);
  err = run_preinit("", dir);
  EXPECT_EQ(err, "");
  EXPECT_EQ(inode(path), ino);
  EXPECT_EQ(read_all(path), content);

  // The log opens as it was.
  Log log(Log::options{}, path);
  report_recorder rec;
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.init(), 0);
  testing::internal::GetCapturedStderr();
}

TEST(LogPreinit, JournalDeviceIsOnlyMarkedForDirectIo) {
  log_test::temp_dir dir;
  const std::string path = dir.path + "/log";
  make_log(path);
  const ino_t ino = inode(path);
  bool dio = false;
  EXPECT_EQ(run_preinit("/dev/journal", dir.path, &dio), "");
  EXPECT_TRUE(dio);
  EXPECT_EQ(inode(path), ino);
  EXPECT_EQ(Log::path("/dev/journal", dir.path), "/dev/journal");
  EXPECT_EQ(Log::path("", dir.path), dir.path + "/log");
  config::Storage storage;
  storage.base_dir_md = dir.path;
  EXPECT_EQ(Log::path(storage), dir.path + "/log");
  storage.journal_device = "/dev/journal";
  EXPECT_EQ(Log::path(storage), "/dev/journal");
  Log log(Log::options{}, "/dev/journal");
  log.preinit(storage);
  EXPECT_TRUE(log.direct_io());
  // No log file: nothing to do.
  EXPECT_EQ(run_preinit("", dir.path + "/none"), "");
}

// The file-system calls of preinit, with faults and a crash model:
// - GETFLAGS/SETFLAGS act on a flag word kept here, so any file system will do;
// - writes not yet followed by an fsync of their file are lost at a crash
//   (the file is cut to 0, as delayed allocation may leave it);
// - a rename not yet followed by a sync of its directory is, at a crash,
//   either kept or undone (the replaced file is kept aside until the sync).
struct fake_fs {
  static inline int calls = 0;
  static inline int crash_at = 0;  // end the process before this call (0: never)
  static inline bool rename_survives = false;
  static inline std::set<int> dirty;
  static inline std::string renamed_from, renamed_to;
  static inline std::vector<int> flags_of_fd;
  // Faults: the call that fails (by name) with an errno.
  static inline std::string fail_call;
  static inline int fail_errno = 0;

  static bool step(const char* name) {
    ++calls;
    if (crash_at != 0 && calls == crash_at) crash();
    if (fail_call == name) {
      errno = fail_errno;
      return false;
    }
    return true;
  }
  [[noreturn]] static void crash() {
    for (int fd : dirty) (void)::ftruncate(fd, 0);
    if (!renamed_to.empty()) {
      const std::string kept = renamed_to + ".kept";
      if (rename_survives) {
        ::unlink(kept.c_str());
      } else {
        (void)::rename(renamed_to.c_str(), renamed_from.c_str());
        (void)::rename(kept.c_str(), renamed_to.c_str());
      }
    }
    _exit(0);
  }

  static ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    if (!step("pread")) return -1;
    return ::pread(fd, buf, n, off);
  }
  static ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (!step("pwrite")) return -1;
    if (fail_call == "short write") return ssize_t(n / 2);
    dirty.insert(fd);
    return ::pwrite(fd, buf, n, off);
  }
  static int fsync(int fd) {
    if (!step("fsync")) return -1;
    dirty.erase(fd);
    return ::fsync(fd);
  }
  static int ioctl(int fd, unsigned long req, void* arg) {
    if (!step(req == FS_IOC_GETFLAGS ? "getflags" : "setflags")) return -1;
    if (req == FS_IOC_GETFLAGS) {
      *static_cast<int*>(arg) = 0;
      return 0;
    }
    return 0;
  }
  static int fstat(int fd, struct stat* st) {
    if (!step("fstat")) return -1;
    return ::fstat(fd, st);
  }
  static int rename(const char* from, const char* to) {
    if (!step("rename")) return -1;
    const std::string kept = std::string(to) + ".kept";
    (void)::link(to, kept.c_str());
    renamed_from = from;
    renamed_to = to;
    return ::rename(from, to);
  }
  static int fsync_dir(int fd) {
    if (!step("fsync_dir")) return -1;
    if (!renamed_to.empty()) ::unlink((renamed_to + ".kept").c_str());
    renamed_to.clear();
    return ::fsync(fd);
  }

  fake_fs() {
    calls = crash_at = 0;
    rename_survives = false;
    dirty.clear();
    renamed_from.clear();
    renamed_to.clear();
    fail_call.clear();
    fail_errno = 0;
    prev_ = tq::set_file_syscalls({fake_fs::pread, nullptr, fake_fs::pwrite, nullptr, fake_fs::fsync,
                                   fake_fs::ioctl, fake_fs::fstat, fake_fs::rename, fake_fs::fsync_dir});
  }
  ~fake_fs() { tq::set_file_syscalls(prev_); }
  tq::file_syscalls prev_;
};

TEST(LogPreinit, FailuresLeaveTheLogInPlace) {
  struct Case {
    const char* call;
    int err;
    std::string line;    // the INFO line that says why
    bool replaced;       // the log was replaced all the same
  };
  const Case cases[] = {
      {"setflags", EOPNOTSUPP, "preinit: setflags failed: " + std::string(strerror(EOPNOTSUPP)), false},
      {"fstat", EIO, "preinit: stat failed: " + std::string(strerror(EIO)), false},
      {"short write", 0, "preinit: copy failed: size: " + std::to_string(kSize + 4096) + " copied: 0 last err: Success",
       false},
      {"pwrite", ENOSPC,
       "preinit: copy failed: size: " + std::to_string(kSize + 4096) + " copied: 0 last err: " + strerror(ENOSPC),
       false},
      {"fsync", EIO, "preinit: sync failed: " + std::string(strerror(EIO)), false},
      {"rename", EXDEV, "Rename failed: " + std::string(strerror(EXDEV)), false},
      {"fsync_dir", EIO, "preinit: directory sync failed: " + std::string(strerror(EIO)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    log_test::temp_dir dir;
    const std::string path = dir.path + "/log";
    const std::string content = make_log(path);
    const ino_t ino = inode(path);
    std::string err;
    {
      fake_fs fs;
      fake_fs::fail_call = c.call;
      fake_fs::fail_errno = c.err;
      err = run_preinit("", dir.path);
    }
    EXPECT_NE(err.find(log_test::log_line("INFO", c.line)), std::string::npos) << err;
    EXPECT_EQ(read_all(path), content);
    EXPECT_EQ(inode(path) != ino, c.replaced);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/log.nocow"));
  }
  // A leftover "log.nocow" that cannot be removed stops it before anything.
  log_test::temp_dir dir;
  const std::string content = make_log(dir.path + "/log");
  ASSERT_EQ(mkdir((dir.path + "/log.nocow").c_str(), 0700), 0);
  ASSERT_TRUE(std::ofstream(dir.path + "/log.nocow/x").good());
  fake_fs fs;
  const std::string err = run_preinit("", dir.path);
  EXPECT_NE(err.find(log_test::log_line("INFO", "preinit: unlink failed: " + std::string(strerror(EISDIR)))),
            std::string::npos)
      << err;
  EXPECT_EQ(read_all(dir.path + "/log"), content);
}

// Ends a child at every call preinit makes, under both outcomes of an
// unsynced rename; the log must open with its content each time.
TEST(LogPreinit, CrashAtEveryStepKeepsTheLog) {
  int total = 0;
  {
    log_test::temp_dir dir;
    make_log(dir.path + "/log");
    fake_fs fs;
    run_preinit("", dir.path);
    total = fake_fs::calls;
  }
  ASSERT_GT(total, 10);
  for (int at = 1; at <= total + 1; ++at) {
    for (bool survives : {false, true}) {
      SCOPED_TRACE(testing::Message() << "crash before call " << at << (survives ? ", rename kept" : ", rename undone"));
      log_test::temp_dir dir;
      const std::string path = dir.path + "/log";
      const std::string content = make_log(path);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        fake_fs fs;
        fake_fs::crash_at = at;
        fake_fs::rename_survives = survives;
        Log log(Log::options{}, path);
        log.preinit("", dir.path);
        fake_fs::crash();  // after the last call: what is not synced is lost all the same
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(read_all(path), content);
      Log log(Log::options{}, path);
      report_recorder rec;
      testing::internal::CaptureStderr();
      EXPECT_EQ(log.init(), 0);
      testing::internal::GetCapturedStderr();
    }
  }
}

}  // namespace
