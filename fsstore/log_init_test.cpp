// Opening a write log: every refusal with its message and errno, on a log
// file and on a loop block device with 4096-byte sectors; the logs that open;
// the reset of a log that is not open; the real report path ending the
// process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "control/system_monitor.h"
#include "fsstore/log.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/tqunistd.h"

namespace {

using log_test::report_recorder;
using tq::testing::fs_type;
using tq::testing::loop_fs;

constexpr uint64_t kPage = 4096;
// One page for each of the 16 segments, 65536 bytes, the smallest data area that opens with
// 4096-byte pages.
constexpr uint64_t k16Pages = 16 * kPage;

// Fails one kind of call the log makes while opening; the rest are real.
struct init_faults {
  // These are static because the syscall table takes plain function pointers, which carry no
  // object. Zero lets the call through to the system.
  static inline int fstat_errno = 0;
  static inline int pread_errno = 0;
  // Only this request fails. The sector size query can therefore succeed while the device size
  // query after it fails.
  static inline unsigned long ioctl_request = 0;
  static inline int ioctl_errno = 0;

  static int fstat(int fd, struct stat* st) {
    if (fstat_errno != 0) {
      errno = fstat_errno;
      return -1;
    }
    return ::fstat(fd, st);
  }
  // Returns -1 with errno set, as the system call does, so the log's own error handling turns it
  // into the -5 seen in the messages.
  static ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    if (pread_errno != 0) {
      errno = pread_errno;
      return -1;
    }
    return ::pread(fd, buf, n, off);
  }
  static int ioctl(int fd, unsigned long req, void* arg) {
    if (ioctl_errno != 0 && req == ioctl_request) {
      errno = ioctl_errno;
      return -1;
    }
    return ::ioctl(fd, req, arg);
  }

  init_faults() {
    // The entries are positional: pread is first, ioctl sixth and fstat seventh. A change in the
    // order of tq::file_syscalls must be followed here.
    prev_ = tq::set_file_syscalls({init_faults::pread, nullptr, nullptr, nullptr, nullptr, init_faults::ioctl,
                                   init_faults::fstat, nullptr, nullptr});
  }
  // Puts the earlier table back and clears the static settings, so that a fault set for one row
  // cannot reach the next.
  ~init_faults() {
    tq::set_file_syscalls(prev_);
    fstat_errno = pread_errno = ioctl_errno = 0;
    ioctl_request = 0;
  }
  tq::file_syscalls prev_;
};

// One way to open a log: the path and how the log is set up before init.
struct log_place {
  std::string path;
  // True sets the log up through preinit before it is opened, false leaves it as constructed.
  bool device;
};

// What one open attempt left behind, kept after the Log is gone. The size, page size and checksum
// fields keep their defaults unless status is 0.
struct outcome {
  tq::Status status;
  std::string err;  // standard error of the call
  std::vector<report_recorder::report> reports;
  uint64_t size = 0, page_size = 0;
  bool checksummed = false;
};

// Runs one init on a fresh Log, so rows share no log state. Faults the caller has installed stay
// in force for the whole call.
outcome open_log(const log_place& where) {
  Log log(Log::options{}, where.path);
  if (where.device) log.preinit(where.path, "/nonexistent");
  // The recorder must exist before init runs. It takes the report and returns, where the real
  // reporter would end the process and the test with it.
  report_recorder rec;
  testing::internal::CaptureStderr();
  outcome o;
  o.status = log.init();
  o.err = testing::internal::GetCapturedStderr();
  o.reports = report_recorder::reports();
  // After a refusal the size and page size may come from the rejected log, so they are read only
  // on success.
  if (o.status == 0) {
    o.size = log.size();
    o.page_size = log.page_size();
    o.checksummed = log.checksummed();
  }
  return o;
}

// A refusal row: how the log is broken, the message and errno.
struct refusal {
  const char* what;
  std::function<void(const std::string& path)> prepare;  // makes the broken log at path
  // Called once init_faults is installed, and only sets its static fields. A null function leaves
  // the real system calls in place.
  std::function<void()> fault;                             // sets a failing call, or null
  std::string message;                                     // %P stands for the path
  int err;
};

// Replaces each %P, so a row can be written without knowing where its log will lie. A message
// without the mark comes back unchanged.
std::string with_path(std::string msg, const std::string& path) {
  for (size_t at; (at = msg.find("%P")) != std::string::npos;) msg.replace(at, 2, path);
  return msg;
}

// Checks that one refusal tells the same story in three places: the negative errno as status, the
// logged line, and a single report with the positive errno.
void expect_refused(const refusal& r, const outcome& o, const std::string& path) {
  EXPECT_EQ(o.status, -r.err);
  EXPECT_NE(o.err.find(log_test::log_line("ERROR", with_path(r.message, path))), std::string::npos) << o.err;
  // An assertion, not an expectation, because the lines below index the first report.
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].state, tq::node_err_metadata);
  EXPECT_EQ(o.reports[0].alert, tq::node_alert_log_init_failed);
  // The checks run in open_checked, but the report must name init.
  EXPECT_EQ(o.reports[0].function, "init");
  EXPECT_EQ(o.reports[0].err, r.err);
}

// The expected text comes from the C library rather than from a literal, so the rows do not depend
// on its wording.
std::string errtext(int err) { return strerror(err); }

// The header's size and the real data size are separate, so a test can make a header that
// disagrees with its file.
void make_file(const std::string& path, uint32_t version, uint64_t header_size, uint64_t data_size) {
  ASSERT_TRUE(log_test::write_log_file(path, log_test::file_header(version, header_size), data_size));
}

TEST(LogInit, RefusalsOnAFile) {
  log_test::temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/log";
  // Builds a prepare step whose header and data sizes agree, leaving the version or the size
  // itself as the only thing to refuse. The inner lambda copies v and sz because it runs after
  // this call has returned.
  auto header = [](uint32_t v, uint64_t sz) { return [=](const std::string& p) { make_file(p, v, sz, sz); }; };
  // Each row gets past the checks before the one it names, so the order follows open_checked. The
  // long version 7 file has 65536 + 8192 = 73728 bytes against the 69632 its header asks for. The
  // version 5 row has no size in its header, so 65636 bytes of data reach the multiple check and
  // leave 100 over. The short header logs -34 yet is refused with EIO.
  const refusal rows[] = {
      {"open fails", [](const std::string&) {}, nullptr,
       "init: Can't open journal %P: 2(" + errtext(ENOENT) + ")", ENOENT},
      {"fstat fails", header(8, k16Pages), [] { init_faults::fstat_errno = EOVERFLOW; },
       "init: Fstat failed: 75(" + errtext(EOVERFLOW) + ")", EOVERFLOW},
      {"a fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, nullptr,
       "init: Journal device is neither regular file nor block device", EINVAL},
      {"header read fails", header(8, k16Pages), [] { init_faults::pread_errno = EIO; },
       "Can't read journal header: -5", EIO},
      {"short header", [](const std::string& p) { std::ofstream(p) << "LOG"; }, nullptr,
       "Can't read journal header: -34", EIO},
      {"bad magic",
       [](const std::string& p) { ASSERT_TRUE(log_test::write_log_file(p, log_test::file_header(8, k16Pages, 0x474F4D), k16Pages)); },
       nullptr, "Bad journal header magic", EBADMSG},
      {"version 9", header(9, k16Pages), nullptr, "Journal header version 9 is too high", EBADMSG},
      {"version 4", header(4, k16Pages), nullptr, "Journal header version 4 is too low", EBADMSG},
      {"version 7 file longer than its header says",
       [](const std::string& p) { make_file(p, 7, k16Pages, k16Pages + kPage); }, nullptr,
       "init: Journal file size " + std::to_string(k16Pages + 2 * kPage) + " does not match " +
           std::to_string(k16Pages + kPage),
       EBADMSG},
      {"size not a page multiple", header(8, k16Pages + 512), nullptr, "Size is not a multiple of page size\n",
       EINVAL},
      {"version 5 size not a page multiple", [](const std::string& p) { make_file(p, 5, 0, k16Pages + 100); },
       nullptr, "Size is not a multiple of page size\n", EINVAL},
      {"24 pages", header(8, 24 * kPage), nullptr, "Segment size is not a multiple of page size\n", EINVAL},
      {"empty data area", [](const std::string& p) { make_file(p, 5, 0, 0); }, nullptr,
       "init: Journal size 0 is below one page per segment", EINVAL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Clears what the last row left. The first row needs the path to be missing, and mkfifo fails
    // on a path that exists.
    std::filesystem::remove(path);
    r.prepare(path);
    // Faults go in after prepare, so they cover only the open. The optional ends with the
    // iteration and takes them out again.
    std::optional<init_faults> faults;
    if (r.fault) {
      faults.emplace();
      r.fault();
    }
    expect_refused(r, open_log({path, false}), path);
  }
}

TEST(LogInit, LogFilesThatOpen) {
  log_test::temp_dir dir;
  const std::string path = dir.path + "/log";
  struct Case {
    uint32_t version;
    uint64_t header_size, data_size;
    bool checksummed;
  };
  // The sizes give 1, 2, 3 and 5 pages per segment. Versions 5 and 6 carry header sizes that
  // differ from the file, so these rows would fail if the header were used. Checksums start at
  // version 6.
  const Case cases[] = {
      {8, k16Pages, k16Pages, true},       // one page per segment
      {7, 32 * kPage, 32 * kPage, true},   //
      {6, 0, 48 * kPage, true},            // size from the file
      {5, 12345, 16 * 5 * kPage, false},   // the header's size is not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    make_file(path, c.version, c.header_size, c.data_size);
    const outcome o = open_log({path, false});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.reports.empty());
    EXPECT_EQ(o.size, c.data_size);
    EXPECT_EQ(o.page_size, uint64_t(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(o.checksummed, c.checksummed);
    EXPECT_NE(o.err.find(log_test::log_line("INFO", "init: Using Log: " + path + " size: " +
                                                        std::to_string(c.data_size))),
              std::string::npos)
        << o.err;
    // True only if both checksum lines were logged, one naming the path and one the checksum type.
    const bool says = o.err.find(log_test::log_line("INFO", "Using checksummed log file: " + path)) !=
                          std::string::npos &&
                      o.err.find(log_test::log_line("INFO", "Using checksum: CRHW for the log file")) !=
                          std::string::npos;
    EXPECT_EQ(says, c.checksummed) << o.err;
  }
}

// The same checks on a whole block device with 4096-byte sectors.
class LogInitOnADevice : public testing::Test {
 protected:
  // Makes a bare device of the given size with 4096-byte sectors and no file system. If it cannot
  // be set up, path() is empty and why() gives the reason, and the tests then skip.
  static std::unique_ptr<loop_fs> make(uint64_t size) {
    auto d = std::make_unique<loop_fs>(tq::testing::loop_fs_options{fs_type::none, 4096, size});
    return d;
  }
};

TEST_F(LogInitOnADevice, Refusals) {
  auto dev = make(128ull << 20);  // just below what a version-5 or 6 header needs
  if (dev->path().empty()) GTEST_SKIP() << dev->why();
  const std::string path = dev->device();
  // Writes just the header page, since a device's length is fixed and cannot be made to match the
  // header.
  auto header = [](uint32_t v, uint64_t sz) {
    return [=](const std::string& p) { ASSERT_TRUE(log_test::write_log_header(p, log_test::file_header(v, sz))); };
  };
  log_test::temp_dir dir;
  const std::string missing = dir.path + "/no-such-device";
  const std::string fifo = dir.path + "/fifo";
  // Versions 5 and 6 need 134217728 + 4096 = 134221824 bytes whatever their header says, one page
  // more than this device has. The version 8 row reaches the same sum through its own header size.
  // With 4096-byte sectors, 65536 + 512 leaves 512 over and fails the first multiple check.
  const refusal rows[] = {
      {"fstat fails", header(8, k16Pages), [] { init_faults::fstat_errno = EIO; },
       "init: Fstat failed: 5(" + errtext(EIO) + ")", EIO},
      {"header read fails", header(8, k16Pages), [] { init_faults::pread_errno = EIO; },
       "Can't read journal header: -5", EIO},
      {"bad magic",
       [](const std::string& p) {
         ASSERT_TRUE(log_test::write_log_header(p, log_test::file_header(8, k16Pages, 0x11111111)));
       },
       nullptr, "Bad journal header magic", EBADMSG},
      {"version 9", header(9, k16Pages), nullptr, "Journal header version 9 is too high", EBADMSG},
      {"sector size unknown", header(8, k16Pages),
       [] {
         // The real BLKGETSIZE64 would still work, but the open ends before it is asked.
         init_faults::ioctl_request = BLKSSZGET;
         init_faults::ioctl_errno = ENOTTY;
       },
       "init: Can't determine journal device sector size: 25(" + errtext(ENOTTY) + ")", ENOTTY},
      {"device size unknown", header(8, k16Pages),
       [] {
         // BLKSSZGET still goes to the device here, so the open gets past the sector check and
         // fails on the size.
         init_faults::ioctl_request = BLKGETSIZE64;
         init_faults::ioctl_errno = EIO;
       },
       "init: Failed to get block device size: 5(" + errtext(EIO) + ")", EIO},
      {"version 5 needs 128 MiB + 4096", header(5, 0), nullptr,
       "init: Journal device size 134217728 is not sufficient should be at least 134221824", EOVERFLOW},
      {"version 6 needs 128 MiB + 4096", header(6, k16Pages), nullptr,
       "init: Journal device size 134217728 is not sufficient should be at least 134221824", EOVERFLOW},
      {"version 8 larger than the device", header(8, 128ull << 20), nullptr,
       "init: Journal device size 134217728 is not sufficient should be at least 134221824", EOVERFLOW},
      {"size not a sector multiple", header(8, k16Pages + 512), nullptr, "Size is not a multiple of page size\n",
       EINVAL},
      {"24 pages", header(8, 24 * kPage), nullptr, "Segment size is not a multiple of page size\n", EINVAL},
  };
  // Nothing is removed between rows; every prepare writes a new header over the last one.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.prepare(path);
    std::optional<init_faults> faults;
    if (r.fault) {
      faults.emplace();
      r.fault();
    }
    expect_refused(r, open_log({path, true}), path);
  }
  // The two rows that are about the path rather than the device.
  const refusal open_fails{"open fails", nullptr, nullptr,
                           "init: Can't open journal %P: 2(" + errtext(ENOENT) + ")", ENOENT};
  // Called without the loop, so the null prepare is never run; expect_refused reads only the
  // message and errno.
  expect_refused(open_fails, open_log({missing, true}), missing);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const refusal neither{"a fifo", nullptr, nullptr, "init: Journal device is neither regular file nor block device",
                        EINVAL};
  // Opened without direct I/O, which a fifo does not take.
  expect_refused(neither, open_log({fifo, false}), fifo);
}

TEST_F(LogInitOnADevice, DevicesThatOpen) {
  auto exact = make((128ull << 20) + kPage);  // the least a version-5 or 6 header needs
  if (exact->path().empty()) GTEST_SKIP() << exact->why();
  struct Case {
    uint32_t version;
    uint64_t header_size, expected_size;
  };
  // The device is exactly 134221824 bytes, so the rows with 128 MiB of data fill it and test the
  // edge of the size check. The 999 in the version 6 header must be ignored, as it is no multiple
  // of a page. The 16-page rows show that a device may be longer than its log.
  const Case cases[] = {
      {5, 0, 128ull << 20},
      {6, 999, 128ull << 20},
      {7, k16Pages, k16Pages},
      {8, k16Pages, k16Pages},
      {8, 128ull << 20, 128ull << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(log_test::write_log_header(exact->device(), log_test::file_header(c.version, c.header_size)));
    const outcome o = open_log({exact->device(), true});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.size, c.expected_size);
    // The page size is the device's sector size, not the system page size used for files.
    EXPECT_EQ(o.page_size, kPage);
    EXPECT_EQ(o.checksummed, c.version >= 6);
  }
}

TEST(LogReset, Table) {
  log_test::temp_dir dir;
  const std::string file = dir.path + "/log";
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> prepare;
    int status;
    // The error line expected, or null when the row checks for none.
    const char* line;
  };
  // A path below a regular file fails with ENOTDIR, which reset must pass on, unlike the ENOENT of
  // the missing row. That last row also makes the file again after the file row has removed it,
  // and the end of the test relies on it.
  const Case cases[] = {
      {"missing", dir.path + "/none", [] {}, 0, nullptr},
      {"file", file, [&] { make_file(file, 8, k16Pages, k16Pages); }, 0, nullptr},
      {"directory", dir.path + "/d", [&] { ASSERT_EQ(mkdir((dir.path + "/d").c_str(), 0700), 0); }, -15,
       "reset: log device is neither regular file nor block device"},
      {"stat fails", file + "/x", [&] { make_file(file, 8, k16Pages, k16Pages); }, -ENOTDIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    // The log is never opened, as reset asserts that it has no descriptor.
    Log log(Log::options{}, c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log.reset(), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(log_test::log_line("INFO", "Resetting log..")), std::string::npos);
    if (c.line) {
      EXPECT_NE(err.find(log_test::log_line("ERROR", c.line)), std::string::npos) << err;
    }
  }
  testing::internal::CaptureStderr();
  // The file left by the last row is reset once more, this time to see that it is really gone.
  EXPECT_EQ(Log(Log::options{}, file).reset(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(LogReset, DeviceHeaderIsZeroed) {
  loop_fs dev(tq::testing::loop_fs_options{fs_type::none, 4096, 1 << 20});
  if (dev.path().empty()) GTEST_SKIP() << dev.why();
  ASSERT_TRUE(log_test::write_log_header(dev.device(), log_test::file_header(8, k16Pages)));
  // Data after the header stays as it was.
  {
    int fd = ::open(dev.device().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Placed right behind the 4096-byte header page, where a reset that wrote too much would
    // destroy it.
    ASSERT_EQ(::pwrite(fd, "data", 4, 4096), 4);
    ::close(fd);
  }
  Log log(Log::options{}, dev.device());
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.reset(), 0);
  testing::internal::GetCapturedStderr();
  // The header page plus the four bytes of data behind it.
  std::vector<char> buf(4100);
  int fd = ::open(dev.device().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  ::close(fd);
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 4096, 0), 4096);
  EXPECT_EQ(std::string(buf.data() + 4096, 4), "data");
  // A reset log no longer opens.
  const outcome o = open_log({dev.device(), true});
  // The zeroed magic is the first thing open_checked finds wrong, so the refusal is EBADMSG.
  EXPECT_EQ(o.status, -EBADMSG);
}

// Without a test's reporter the refusal goes to the system monitor, which
// records errno in the node's error record and ends the process.
TEST(LogInitDeathTest, RefusalEndsTheProcessThroughTheMonitor) {
#if defined(__SANITIZE_THREAD__)
  // The forked child starts the monitor's thread, and the thread sanitizer
  // refuses new threads after a fork of a process that already has threads.
  GTEST_SKIP() << "threads cannot start in a forked child under the thread sanitizer";
#endif
  // Forked, not re-run: the parent reads the record the child left in the
  // directory it made.
  GTEST_FLAG_SET(death_test_style, "fast");
  log_test::temp_dir dir;
  const std::string missing = dir.path + "/log";
  // Runs in the child. The monitor must be started and its reporter installed before init, or the
  // refusal would not reach it.
  auto open_missing = [&] {
    SystemMonitor::instance()->init(dir.path);
    // An abort here also kills the child, but without the expected output, so the test fails
    // instead of passing by accident.
    if (SystemMonitor::instance()->start(nullptr) != 0) abort();
    SystemMonitor::install_node_error_reporter();
    Log log(Log::options{}, missing);
    tq::ignore(log.init(), "the report ends the process");
  };
  // The pattern wants both the log's own line and the monitor's, in that order, so dying for some
  // other reason does not count.
  EXPECT_DEATH(open_missing(), "Can't open journal .*log: 2\\(.*Unrecoverable error 2 at fn: init");
  std::ifstream rec(dir.path + SystemMonitor::devstatus, std::ios::binary);
  SystemMonitor::smon_err e{};
  // The whole record must be there; a missing or short file fails the read.
  ASSERT_TRUE(rec.read(reinterpret_cast<char*>(&e), sizeof e));
  // The errno that init_failed set just before its report has to survive into the record.
  EXPECT_EQ(e.sme_code, ENOENT);
  EXPECT_NE(std::string(e.sme_desc).find(":init:"), std::string::npos) << e.sme_desc;
}

}  // namespace
