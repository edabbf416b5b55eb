/*
 * Tests the file helpers against a scripted system-call layer and against real calls on memory
 * files, and ends with a test of unique_fd. The FileHelpers fixture installs the functions of fake
 * as the call table, counting lambdas as the blocking hooks and record_report as the node-error
 * reporter. A test queues steps in fake::script, calls a helper, then checks the returned value,
 * the captured stderr and g_reports. TearDown restores the previous set-up and requires that no
 * step is left over and that the enter and leave hooks ran once per fake call. Script, counters
 * and reports are static or global, so SetUp clears them.
 */
#include "runtime/tqunistd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <deque>
#include <string>
#include <vector>

#include "runtime/blocking_guard.h"
#include "runtime/file_descriptor.h"
#include "runtime/node_error.h"

namespace {

using io::len;
using io::off;
using io::range;

// A scripted system-call layer: each call takes the next {result, errno}.
// A successful read fills the first `result` bytes with 'x'.
struct fake {
  // err is stored in errno whatever rc is, so a successful step should carry 0.
  struct step {
    ssize_t rc;
    int err;
  };
  // Static, because the call table holds plain function pointers that cannot carry an object.
  static inline std::deque<step> script;
  static inline int calls = 0;
  static inline off_t last_offset = -1;
  static inline size_t last_count = 0;
  static inline int last_iovcnt = 0;

  // Every fake call ends up here, so calls is the number of system calls a helper made. It is
  // raised before the empty check, which keeps the guard counts in TearDown matching even for an
  // unexpected call.
  static ssize_t next() {
    ++calls;
    if (script.empty()) {
      ADD_FAILURE() << "unexpected system call";
      errno = EINVAL;
      return -1;
    }
    // Copied, because pop_front destroys the queued element.
    step s = script.front();
    script.pop_front();
    errno = s.err;
    return s.rc;
  }
  static ssize_t pread(int, void* buf, size_t count, off_t offset) {
    last_offset = offset;
    last_count = count;
    ssize_t rc = next();
    // A scripted result must not exceed the caller's buffer, since rc bytes are written without a
    // check against count.
    if (rc > 0) memset(buf, 'x', static_cast<size_t>(rc));
    return rc;
  }
  static ssize_t preadv(int, const iovec* iov, int iovcnt, off_t offset) {
    last_offset = offset;
    last_iovcnt = iovcnt;
    const ssize_t rc = next();
    // Spreads the result over the list in order: 5000 bytes over two 4096-byte buffers fill the
    // first and 904 bytes of the second. A failure of -1 becomes 0, so nothing is written.
    size_t left = rc > 0 ? static_cast<size_t>(rc) : 0;
    for (int i = 0; left > 0 && i < iovcnt; ++i) {
      size_t n = std::min(left, iov[i].iov_len);
      memset(iov[i].iov_base, 'x', n);
      left -= n;
    }
    return rc;
  }
  static ssize_t pwrite(int, const void*, size_t count, off_t offset) {
    last_offset = offset;
    last_count = count;
    return next();
  }
  static ssize_t pwritev(int, const iovec*, int iovcnt, off_t offset) {
    // A vectored call has no byte count, so the number of buffers is recorded instead.
    last_offset = offset;
    last_iovcnt = iovcnt;
    return next();
  }
  static int fsync(int) { return static_cast<int>(next()); }
  static int ioctl(int, unsigned long, void*) { return static_cast<int>(next()); }
};

// One report as the reporter received it. The names are copied into strings, so an entry does not
// depend on the caller's pointers.
struct report_call {
  int32_t state;
  std::string file, function;
  int line;
  int32_t alert;
  int err;  // errno as the monitor reads it: the failure's
};
std::vector<report_call> g_reports;
// Returning normally counts as taking the report, so the failed helper returns too and the test
// can go on to check it.
void record_report(int32_t state, const char* file, const char* function, int line, int32_t alert,
                   void*) {
  // errno is read while the entry is being built, before push_back can allocate memory.
  g_reports.push_back({state, file, function, line, alert, errno});
}

// Raised by the hooks that SetUp installs and compared with fake::calls in TearDown.
int g_enter = 0, g_leave = 0;

// Swaps in the fakes before each test and puts the previous calls, hooks and reporter back
// afterwards, so that the plain TESTs in this program get the real calls.
class FileHelpers : public testing::Test {
 protected:
  void SetUp() override {
    // In this style the child of a death test runs the test binary again up to the EXPECT_DEATH
    // statement, instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three nulls stand for fstat, rename and fsync_dir, which therefore stay real here. A
    // test that wants them scripted must install its own table.
    prev_calls_ = tq::set_file_syscalls(
        {fake::pread, fake::preadv, fake::pwrite, fake::pwritev, fake::fsync, fake::ioctl, nullptr, nullptr, nullptr});
    prev_hooks_ = tq::get_blocking_hooks();
    tq::set_blocking_hooks({[] { ++g_enter; }, [] { ++g_leave; }});
    prev_reporter_ = tq::set_node_error_reporter(record_report);
    fake::script.clear();
    fake::calls = 0;
    g_reports.clear();
    g_enter = g_leave = 0;
  }
  void TearDown() override {
    tq::set_file_syscalls(prev_calls_);
    tq::set_blocking_hooks(prev_hooks_);
    tq::set_node_error_reporter(prev_reporter_);
    // A leftover step means that a helper made fewer calls than the test expected.
    EXPECT_TRUE(fake::script.empty()) << "calls left unmade";
    // Every system call ran inside exactly one guard.
    EXPECT_EQ(g_enter, fake::calls);
    EXPECT_EQ(g_leave, fake::calls);
  }

  tq::file_syscalls prev_calls_{};
  tq::blocking_hooks prev_hooks_{};
  tq::node_error_report_fn prev_reporter_ = nullptr;
};

// Sends the same results through pread and preadv, which must judge them alike.
TEST_F(FileHelpers, ReadResults) {
  struct Case {
    const char* what;
    fake::step step;
    int status;
    int64_t bytes;
  };
  // Short reads and end of file are successes with a smaller count; only EIO changes the status.
  const Case cases[] = {
      {"full", {8192, 0}, 0, 8192},
      {"short", {100, 0}, 0, 100},
      {"end of file", {0, 0}, 0, 0},
      {"EIO", {-1, EIO}, -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buf(8192);
    fake::script = {c.step};
    auto [status, n] = tq::pread(3, buf.data(), range(off(4096), len(8192)));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(n, len(c.bytes));
    EXPECT_EQ(fake::last_offset, 4096);
    EXPECT_EQ(fake::last_count, 8192u);

    // Two halves of one buffer, so the list adds up to the 8192 bytes of the range.
    iovec iov[2] = {{buf.data(), 4096}, {buf.data() + 4096, 4096}};
    // Queued again, because the pread above used up the step.
    fake::script = {c.step};
    auto [vstatus, vn] = tq::preadv(3, iov, 2, range(off(4096), len(8192)));
    EXPECT_EQ(vstatus, c.status);
    EXPECT_EQ(vn, len(c.bytes));
    EXPECT_EQ(fake::last_iovcnt, 2);
  }
}

TEST_F(FileHelpers, PreadExact) {
  struct Case {
    fake::step step;
    int status;
  };
  // One byte short is treated like no bytes at all, and EIO keeps its own status instead of
  // becoming -34.
  const Case cases[] = {{{512, 0}, 0}, {{0, 0}, -34}, {{511, 0}, -34}, {{-1, EIO}, -5}};
  for (const auto& c : cases) {
    char buf[512];
    fake::script = {c.step};
    EXPECT_EQ(tq::pread_exact(3, buf, range(off(0), len(512))), c.status) << c.step.rc;
  }
  // The page form reads one 4096-byte page at the offset.
  struct record {
    // Two 8-byte fields make 16 bytes, so the 256 records fill exactly the 4096 bytes the page
    // form reads.
    uint64_t a, b;
  } page[256];
  fake::script = {{4096, 0}};
  EXPECT_EQ(tq::pread_exact(3, page, off(8192)), 0);
  EXPECT_EQ(fake::last_offset, 8192);
  EXPECT_EQ(fake::last_count, 4096u);
}

TEST_F(FileHelpers, PreadDevZeroFillsOnlyAnEmptyRead) {
  // The filler differs from both 0 and the fake's 'x', so untouched bytes can be told from zeroed
  // and read ones.
  std::vector<char> buf(8192, '\xAA');
  fake::script = {{0, 0}};
  auto [status, n] = tq::pread_dev(3, buf.data(), range(off(1 << 20), len(8192)));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, len(8192));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(8192, '\0'));

  // The first read left zeros, which would hide a wrong zero fill in the next case.
  std::fill(buf.begin(), buf.end(), '\xAA');
  fake::script = {{4096, 0}};
  std::tie(status, n) = tq::pread_dev(3, buf.data(), range(off(0), len(8192)));
  EXPECT_EQ(n, len(4096));  // a short read is returned as it is
  // These two bytes are the last one read and the first one past it; the second keeps its filler,
  // so the tail was not zeroed.
  EXPECT_EQ(buf[4095], 'x');
  EXPECT_EQ(buf[4096], '\xAA');

  // EIO also comes with a length of 0, so the status is what keeps it from being taken for an
  // empty read.
  fake::script = {{-1, EIO}};
  std::tie(status, n) = tq::pread_dev(3, buf.data(), range(off(0), len(8192)));
  EXPECT_EQ(status, -5);
  EXPECT_EQ(n, len(0));
}

TEST_F(FileHelpers, PreadvDevZeroFillsEveryBuffer) {
  // Each buffer starts with a different nonzero value, so one that was skipped would show up in
  // the count of zeros.
  std::vector<char> a(4096, 1), b(4096, 2), c(4096, 3);
  iovec iov[3] = {{a.data(), 4096}, {b.data(), 4096}, {c.data(), 4096}};
  fake::script = {{0, 0}};
  auto [status, n] = tq::preadv_dev(3, iov, 3, range(off(0), len(12288)));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, len(12288));
  for (auto* v : {&a, &b, &c}) EXPECT_EQ(std::count(v->begin(), v->end(), 0), 4096);
}

TEST_F(FileHelpers, OtherReadErrorsLogAndAbort) {
  char buf[512];
  // The script is filled inside the lambda because only the death test's child runs it. In the
  // parent the script stays empty, as TearDown requires.
  auto bad_fd = [&] {
    fake::script = {{-1, EBADF}};
    (void)tq::pread(3, buf, range(off(4096), len(512)));
  };
  // The pattern is a regular expression matched against the child's stderr, hence the escaped
  // parentheses.
  EXPECT_DEATH(bad_fd(),
      "level=ERROR msg=\"read failed at 4096 for 512 bytes, read: -1 \\(Bad file descriptor\\)\"");
  iovec iov{buf, 512};
  auto bad_address = [&] {
    fake::script = {{-1, EFAULT}};
    (void)tq::preadv(3, &iov, 1, range(off(0), len(512)));
  };
  EXPECT_DEATH(bad_address(),
      "read failed at 0 for 512 bytes, read: -1 \\(Bad address\\)");
}

TEST_F(FileHelpers, WriteFailuresAreLoggedAndReported) {
  struct Case {
    fake::step step;
    const char* line;  // expected log text, null for none
    int err;           // the error number the monitor records
  };
  // A write of 0 bytes is a short write, not an end-of-file case. Short writes set no error of
  // their own, so EIO is expected in the report, while a real failure keeps its number.
  const Case cases[] = {
      {{8192, 0}, nullptr, 0},
      {{100, 0}, "write failed at 4096 for 8192 bytes, written: 100 (short write)", EIO},
      {{0, 0}, "write failed at 4096 for 8192 bytes, written: 0 (short write)", EIO},
      {{-1, ENOSPC}, "write failed at 4096 for 8192 bytes, written: -1 (No space left on device)", ENOSPC},
  };
  std::vector<char> buf(8192);
  iovec iov[2] = {{buf.data(), 4096}, {buf.data() + 4096, 4096}};
  // The name selects the helper and is also the function name the report must carry.
  for (const char* function : {"pwrite", "pwritev"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(function) + " " + std::to_string(c.step.rc));
      // Cleared for each case, so that the size check below counts this write's report alone.
      g_reports.clear();
      fake::script = {c.step};
      errno = EAGAIN;  // a leftover of some earlier call
      testing::internal::CaptureStderr();
      if (std::string(function) == "pwrite")
        tq::pwrite(3, buf.data(), range(off(4096), len(8192)));
      else
        tq::pwritev(3, io::data_desc(iov, 2), range(off(4096), len(8192)));
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(fake::last_offset, 4096);
      if (!c.line) {
        EXPECT_EQ(err, "");
        EXPECT_TRUE(g_reports.empty());
        continue;
      }
      // Searched as a substring, so text before level=ERROR is not checked, while the closing
      // quote and newline are.
      EXPECT_NE(err.find(std::string("level=ERROR msg=\"") + c.line + "\"\n"), std::string::npos) << err;
      // ASSERT rather than EXPECT, because the lines below index the first element.
      ASSERT_EQ(g_reports.size(), 1u);
      EXPECT_EQ(g_reports[0].state, tq::node_err_metadata);
      EXPECT_EQ(g_reports[0].file, "tqunistd.cpp");
      EXPECT_EQ(g_reports[0].function, function);
      // Only required to be positive, since the exact number moves whenever the source is edited.
      EXPECT_GT(g_reports[0].line, 0);
      EXPECT_EQ(g_reports[0].alert, tq::node_alert_invalid);
      EXPECT_EQ(g_reports[0].err, c.err);
    }
  }
}

TEST_F(FileHelpers, FsyncRetriesEexist) {
  struct Case {
    std::vector<fake::step> script;
    const char* line;  // expected log text, null when the sync succeeds
  };
  // Each script's length is also the number of calls expected. Two EEXIST results followed by
  // success leave no trace; three give up with a count of 3; EIO after one EEXIST stops at once
  // with a count of 1.
  const Case cases[] = {
      {{{0, 0}}, nullptr},
      {{{-1, EEXIST}, {-1, EEXIST}, {0, 0}}, nullptr},
      {{{-1, EEXIST}, {-1, EEXIST}, {-1, EEXIST}}, "fsync failed (retries: 3): 17(File exists)"},
      {{{-1, EIO}}, "fsync failed (retries: 0): 5(Input/output error)"},
      {{{-1, EEXIST}, {-1, EIO}}, "fsync failed (retries: 1): 5(Input/output error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.size());
    g_reports.clear();
    fake::script.assign(c.script.begin(), c.script.end());
    // fake::calls keeps growing across the cases, so each one measures the difference.
    const int calls_before = fake::calls;
    testing::internal::CaptureStderr();
    tq::fsync(3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake::calls - calls_before, static_cast<int>(c.script.size()));
    if (!c.line) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(g_reports.empty());
      continue;
    }
    EXPECT_NE(err.find(std::string("level=ERROR msg=\"") + c.line + "\"\n"), std::string::npos) << err;
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].function, "fsync");
    EXPECT_EQ(g_reports[0].state, tq::node_err_metadata);
    EXPECT_EQ(g_reports[0].alert, tq::node_alert_invalid);
    // The last step's errno is expected, because the result of the final attempt is the one
    // reported.
    EXPECT_EQ(g_reports[0].err, c.script.back().err);
  }
}

// The metadata calls return what the call gave (negated errno for the
// status forms), log nothing and report nothing; EEXIST from a sync is
// retried as for fsync.
TEST_F(FileHelpers, MetadataCallsLeaveFailuresToTheCaller) {
  // Replaces the fixture's table to script the last three calls as well. They go through
  // fake::next, so the guard counts still hold, and TearDown restores the set saved in SetUp.
  tq::set_file_syscalls({fake::pread, fake::preadv, fake::pwrite, fake::pwritev, fake::fsync, fake::ioctl,
                         [](int, struct stat*) { return static_cast<int>(fake::next()); },
                         [](const char*, const char*) { return static_cast<int>(fake::next()); },
                         [](int) { return static_cast<int>(fake::next()); }});
  char buf[16] = {};
  struct stat st;
  testing::internal::CaptureStderr();
  fake::script = {{-1, EBADF}, {0, 0}};
  EXPECT_EQ(tq::fstat(3, &st), -1);
  // Still the call's own errno, although the guard's leave hook has run since.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(tq::fstat(3, &st), 0);
  fake::script = {{-1, EXDEV}, {0, 0}};
  EXPECT_EQ(tq::rename("a", "b"), -EXDEV);
  EXPECT_EQ(tq::rename("a", "b"), 0);
  // The first try_fsync uses three steps, the second only the EIO, which is not retried.
  fake::script = {{-1, EEXIST}, {-1, EEXIST}, {0, 0}, {-1, EIO}};
  EXPECT_EQ(tq::try_fsync(3), 0);
  EXPECT_EQ(tq::try_fsync(3), -EIO);
  // The first fsync_dir stops after its third EEXIST, leaving EROFS for the second; a fourth
  // attempt would have consumed it.
  fake::script = {{-1, EEXIST}, {-1, EEXIST}, {-1, EEXIST}, {-1, EROFS}};
  EXPECT_EQ(tq::fsync_dir(3), -EEXIST);  // three calls at most
  EXPECT_EQ(tq::fsync_dir(3), -EROFS);
  // The middle step writes 5 of 16 bytes, which comes back as status 0 with the smaller count and
  // no report.
  fake::script = {{16, 0}, {5, 0}, {-1, ENOSPC}};
  EXPECT_EQ(tq::try_pwrite(3, buf, range(off(0), len(16))), std::make_pair(0, len(16)));
  EXPECT_EQ(tq::try_pwrite(3, buf, range(off(0), len(16))), std::make_pair(0, len(5)));
  EXPECT_EQ(tq::try_pwrite(3, buf, range(off(0), len(16))), std::make_pair(-ENOSPC, len(0)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(g_reports.empty());
}

// A layer that leaves entries null gets the real calls for them.
TEST(FileHelpersLayer, NullEntriesAreTheRealCalls) {
  // An all-null table, set in a plain TEST because the fixture would install its fakes.
  const tq::file_syscalls prev = tq::set_file_syscalls(tq::file_syscalls{});
  unique_fd fd(memfd_create("tqunistd_layer", 0));
  ASSERT_TRUE(fd.valid());
  tq::pwrite(fd.get(), "abcd", range(off(0), len(4)));
  struct stat st;
  EXPECT_EQ(tq::fstat(fd.get(), &st), 0);
  // The size proves that the four bytes reached a real file and that fstat filled the structure.
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(tq::try_fsync(fd.get()), 0);
  // Restoring returns the set that was in use, which shows what the null entries had become.
  const tq::file_syscalls mine = tq::set_file_syscalls(prev);
  EXPECT_EQ(mine.rename, tq::system_file_syscalls().rename);
  EXPECT_EQ(mine.fsync_dir, tq::system_file_syscalls().fsync_dir);
}

TEST_F(FileHelpers, IoctlReturnsTheCallsResult) {
  fake::script = {{-1, ENOTTY}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tq::ioctl(3, 0x1234, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  // A positive result is passed on as it is, not reduced to 0.
  fake::script = {{7, 0}};
  EXPECT_EQ(tq::ioctl(3, 0x1234, nullptr), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FileHelpers, WithoutAMonitorAFailedWriteEndsTheProcess) {
  char buf[16] = {};
  auto failed_write = [&] {
    // Removed inside the lambda, so only the child loses the recording reporter; with it the write
    // would return and the child would live on.
    tq::set_node_error_reporter(nullptr);
    fake::script = {{-1, EIO}};
    tq::pwrite(3, buf, range(off(0), len(16)));
  };
  EXPECT_DEATH(failed_write(),
      "write failed at 0 for 16 bytes, written: -1 \\(Input/output error\\)");
}

// The real calls on a memory file.
TEST(FileHelpersOnAFile, RealCalls) {
  unique_fd fd(memfd_create("tqunistd_test", 0));
  ASSERT_TRUE(fd.valid());
  std::string data(8192, 'd');
  tq::pwrite(fd.get(), data.data(), range(off(0), len(8192)));
  tq::fsync(fd.get());
  // Filled with a value other than 'd', so a read that left the buffer alone would fail the
  // comparison.
  std::vector<char> buf(8192, '\xAA');
  EXPECT_EQ(tq::pread_exact(fd.get(), buf.data(), range(off(0), len(8192))), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), data);
  // Past the end of the file: a device read gives zeros.
  auto [status, n] = tq::pread_dev(fd.get(), buf.data(), range(off(8192), len(8192)));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, len(8192));
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 8192);
  // The file ends at 8192, so a read of 8192 bytes from 4096 gets only 4096 and counts as short.
  EXPECT_EQ(tq::pread_exact(fd.get(), buf.data(), range(off(4096), len(8192))), -34);
  EXPECT_EQ(tq::ioctl(fd.get(), 0xdead, nullptr), -1);  // no such request
  EXPECT_EQ(errno, ENOTTY);
}

TEST(UniqueFd, OwnsOneDescriptor) {
  // F_GETFD only queries the descriptor and fails once it is closed, so the check does not disturb
  // ownership.
  auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    unique_fd a(p[0]);
    unique_fd b(std::move(a));
    // A moved-from object must give up the descriptor, or two owners would both close it.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    unique_fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), p[0]);
    EXPECT_TRUE(is_open(p[0]));
    c.reset(p[1]);  // closes the old one, takes the new one
    EXPECT_FALSE(is_open(p[0]));
    EXPECT_TRUE(is_open(p[1]));
    c.reset(p[1]);  // the same descriptor again stays open
    EXPECT_TRUE(is_open(p[1]));
  }
  // The end of the block destroyed c, which closed the descriptor it held.
  EXPECT_FALSE(is_open(p[1]));
  // Both earlier descriptors are closed by now, so p can take a fresh pair.
  ASSERT_EQ(pipe(p), 0);
  unique_fd r(p[0]);
  r.close();
  EXPECT_EQ(r.get(), -1);
  EXPECT_FALSE(is_open(p[0]));
  unique_fd w(p[1]);
  // After release the object no longer closes the descriptor, so it is still open and the test
  // closes it by hand.
  EXPECT_EQ(w.release(), p[1]);
  EXPECT_TRUE(is_open(p[1]));
  ::close(p[1]);
}

}  // namespace
