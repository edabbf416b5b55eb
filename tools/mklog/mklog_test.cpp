// tq-mklog: its argument checks, and logs it prepares on a file and on a
// loop device that the daemon's log then opens with the exact size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "runtime/loop_fs_test_util.h"

// Runs the built tool as a child process, then judges it by its exit status, its captured messages
// and the bytes left at the target path. Targets are filled with 0xAA first, so zeros read back
// afterwards must come from the tool. Successful runs are also opened through Log, which ties the
// header the tool writes to the code that reads it. The scratch directory of each run holds the
// captured output, which the next run there overwrites.
extern char** environ;

namespace {

struct result {
  // Stays -1 when the spawn fails or a signal ends the tool, so neither can pass for an exit
  // status.
  int code = -1;
  std::string out;  // standard output and error together
};

// argv borrows pointers into the strings of args, so the program name goes in before any pointer
// is taken; a later insert would move the strings and leave the pointers dangling.
result run_tool(std::vector<std::string> args, const std::string& scratch) {
  args.insert(args.begin(), TQ_MKLOG_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = scratch + "/tool.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the action that opens descriptor 1: file actions run in order, and this one copies
  // whatever 1 is by then.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  result r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_path);
  r.out.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// A failed open or short read gives an empty string, which then fails the comparison with any
// non-empty expected content.
std::string read_range(const std::string& path, uint64_t off, size_t len) {
  std::string buf(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::pread(fd, buf.data(), len, off_t(off)) != ssize_t(len)) buf.clear();
  if (fd >= 0) ::close(fd);
  return buf;
}

// Reports size 0 unless init succeeds, so a size left by an earlier call cannot satisfy a later
// check.
tq::Status open_log(const std::string& path, bool device, uint64_t* size) {
  Log log(Log::options{}, path);
  if (device) log.preinit(path, "/nonexistent");
  log_test::report_recorder rec;
  testing::internal::CaptureStderr();
  tq::Status st = log.init();
  testing::internal::GetCapturedStderr();
  *size = st == 0 ? log.size() : 0;
  return st;
}

TEST(MkLog, ArgumentChecks) {
  log_test::temp_dir dir;
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // With 4096-byte pages the unit is 65536 bytes: 65537 leaves 1 over and 96K leaves 32768.
  // 99999999999999 itself fits in 64 bits, but exceeds the 17179869183 that can still be shifted
  // left by 30 for G.
  const Case cases[] = {
      {{}, "no path"},
      {{"--size", "64K", "log"}, "must be absolute"},
      {{"--size", "64K", dir.path + "/../log"}, "must not contain \"..\""},
      {{"--size", "64K", dir.path}, "regular file or a block device"},
      {{"--size", "64K", fifo}, "regular file or a block device"},
      {{dir.path + "/log"}, "a log file needs --size"},
      {{"--size", "65537", dir.path + "/log"}, "multiple of 16 pages"},
      {{"--size", "96K", dir.path + "/log"}, "multiple of 16 pages"},
      {{"--size", "0", dir.path + "/log"}, "multiple of 16 pages"},
      {{"--size", "12X", dir.path + "/log"}, "--size takes"},
      {{"--size", "99999999999999G", dir.path + "/log"}, "--size takes"},
      {{"--version", "9", "--size", "64K", dir.path + "/log"}, "--version takes 5 to 8"},
      {{"--version", "4", "--size", "64K", dir.path + "/log"}, "--version takes 5 to 8"},
      {{"--force", dir.path + "/log"}, "unknown option"},
      {{"--size", "64K", dir.path + "/a", dir.path + "/b"}, "one path only"},
      {{"--size"}, "a value is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const result r = run_tool(c.args, dir.path);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // Arguments are checked before the tool's open with O_CREAT, so a refused call must not leave
    // a new file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/log"));
  }
}

TEST(MkLog, LogFiles) {
  log_test::temp_dir dir;
  const std::string path = dir.path + "/log";
  struct Case {
    const char* version;
    const char* size;
    uint64_t bytes;
  };
  // 64K is exactly one unit of 16 pages of 4096 bytes, the smallest log accepted with that page
  // size. Version 5 takes 128K here because the fixed 128 MiB applies to devices only.
  const Case cases[] = {{"8", "64K", 65536}, {"7", "1M", 1 << 20}, {"5", "128K", 131072}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Whatever was there goes: the data area reads as zeros.
    { std::ofstream(path) << std::string(300000, '\xAA'); }
    const result r = run_tool({"--version", c.version, "--size", c.size, path}, dir.path);
    ASSERT_EQ(r.code, 0) << r.out;
    const auto hdr = log_test::file_header(uint32_t(std::stoul(c.version)), c.bytes);
    EXPECT_EQ(read_range(path, 0, 4096), std::string(hdr.begin(), hdr.end()));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), c.bytes + 4096);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // st_blocks counts 512-byte units. The limit of 16384 bytes leaves room for the header page,
    // yet is well below even the smallest data area here, 65536 bytes.
    EXPECT_LE(uint64_t(st.st_blocks) * 512, 16384u) << "the data area is sparse";
    EXPECT_EQ(read_range(path, 4096, 4096), std::string(4096, '\0'));
    uint64_t size = 0;
    EXPECT_EQ(open_log(path, false, &size), 0);
    EXPECT_EQ(size, c.bytes);
  }
}

TEST(MkLog, JournalDevice) {
  tq::testing::loop_fs dev(tq::testing::loop_fs_options{tq::testing::fs_type::none, 4096, 2 << 20});
  // Without a usable loop device the test is skipped, not failed. The same path later serves as
  // scratch directory for the tool's output.
  if (dev.path().empty()) GTEST_SKIP() << dev.why();
  const std::string path = dev.device();
  {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string junk(2 << 20, '\xAA');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    ::close(fd);
  }
  // Too large, or an old version that needs 128 MiB: nothing is written.
  result r = run_tool({"--size", "4M", path}, dev.path());
  // 4M is a valid multiple, so this is status 1 (does not fit) and not 2: 4194304 + 4096 = 4198400
  // bytes are needed.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("holds 2097152 bytes, the log needs 4198400"), std::string::npos) << r.out;
  r = run_tool({"--version", "6", path}, dev.path());
  EXPECT_EQ(r.code, 1);
  // Four bytes are enough to show this, since preparing a device starts by zeroing its header
  // page.
  EXPECT_EQ(read_range(path, 0, 4), "\xAA\xAA\xAA\xAA");
  // By default the largest log the device holds: 30 units of 16 sectors.
  r = run_tool({path}, dev.path());
  ASSERT_EQ(r.code, 0) << r.out;
  // Of 2097152 bytes, 2093056 remain after the header; they hold 31 whole units of 65536 bytes (16
  // sectors of 4096), which is 2031616.
  const uint64_t expect = (2 << 20) - 65536;
  const auto hdr = log_test::file_header(8, expect);
  EXPECT_EQ(read_range(path, 0, 4096), std::string(hdr.begin(), hdr.end()));
  EXPECT_EQ(read_range(path, 4096, expect), std::string(expect, '\0'));
  uint64_t size = 0;
  EXPECT_EQ(open_log(path, true, &size), 0);
  EXPECT_EQ(size, expect);
  // An exact size.
  r = run_tool({"--size", "64K", path}, dev.path());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(open_log(path, true, &size), 0);
  // The device still has room for far more, so the size has to come from the rewritten header and
  // not from the device or the previous log.
  EXPECT_EQ(size, 65536u);
}

}  // namespace
