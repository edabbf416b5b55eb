/*
 * Checks the error record both as raw bytes on disk and through the verdicts of
 * consistency_check(). Most tests use a fixture whose handler lets report() return, with a clock
 * that stands still until the test moves it. The tests of start() build their own monitors over a
 * prepared directory. The death tests run the process-wide monitor in a child that aborts, match
 * the order of its stderr output, and one then reads the record the child left behind.
 */
#include "control/system_monitor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "control/callback.h"
#include "control/callback_test_server.h"
#include "control/monitor_test_util.h"
#include "runtime/node_error.h"

namespace {

using tq::testing::read_file;
using tq::testing::temp_dir;
using tq::testing::write_file;
namespace fs = std::filesystem;

// Global because set_clock() takes a plain function pointer, which cannot carry a fixture's state.
time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

// A monitor over a private base directory that records errors without
// ending the process (a handler takes them).
struct MonitorFixture : ::testing::Test {
  temp_dir dir;
  // Declared after dir, so it is destroyed first: its recorder thread is joined while dir still
  // exists.
  SystemMonitor mon;
  std::vector<int> handled;
  void SetUp() override {
    mon.init(dir.path);
    // A null cluster means report() skips the alert and the wait for it.
    ASSERT_EQ(mon.start(nullptr), 0);
    mon.register_handler(NodeErrState::metadata,
                         [this](const SystemMonitor&, int code, std::string, int) { handled.push_back(code); });
    // Starts at the real time and then stands still, so tests can compare times exactly.
    fake_now = time(nullptr);
    mon.set_clock(fake_clock);
  }
  SystemMonitor::smon_err record() {
    SystemMonitor::smon_err r;
    EXPECT_EQ(mon.load_smon_file(r), 0);
    return r;
  }
  // report() takes the error number from errno, so it is set right before the call. The fixed
  // file, function and line reappear in the description.
  void report(int err) {
    errno = err;
    mon.report(NodeErrState::metadata, "store.cpp", "write_block", 42);
  }
  std::string rec_path() { return dir.path + "/sysmond/sysmon"; }
};

// Builds the expected sme_time: same format and local time as report(), brackets included.
std::string time_text(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "[%a %b %d %Y %T %Z]", &tm);
  return buf;
}

TEST_F(MonitorFixture, StartCreatesACleared4096ByteRecord) {
  std::string file = read_file(rec_path());
  ASSERT_EQ(file.size(), 4096u);
  // The magic 0x4E4F4D53 stored low byte first is 53 4D 4F 4E, which reads "SMON".
  EXPECT_EQ(file.substr(0, 4), "SMON");
  EXPECT_EQ(file[4], 1);
  // Bytes 5 to 7 are code, count and spare; the time follows at 8, the description at 40, and the
  // record ends at 552.
  EXPECT_EQ(file.substr(5, 3), std::string(3, '\0'));
  EXPECT_EQ(file.substr(8, 32), std::string("NONE") + std::string(28, '\0'));
  EXPECT_EQ(file.substr(40, 512), std::string("NONE") + std::string(508, '\0'));
  EXPECT_EQ(file.substr(552), std::string(4096 - 552, '\0'));
  struct stat st;
  ASSERT_EQ(stat(rec_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(mon.consistency_check(), 0);
}

TEST_F(MonitorFixture, FirstErrorWritesCountOneTimeAndDescription) {
  report(EIO);
  auto r = record();
  EXPECT_EQ(r.sme_magic, SystemMonitor::magic);
  EXPECT_EQ(r.sme_code, EIO);
  EXPECT_EQ(r.sme_count, 1);
  EXPECT_EQ(r.sme_spare, 0);
  EXPECT_EQ(std::string(r.sme_time), time_text(fake_now));
  EXPECT_EQ(std::string(r.sme_desc), std::string("[store.cpp:write_block:42:") + strerror(EIO) + "]");
  EXPECT_EQ(handled, std::vector<int>{EIO});
}

// The window runs from the first error, not the latest: the fourth comes after 29 * 60 = 1740 s,
// within 1800, and turns the verdict from 0 to -ENOSPC. The stored time stays that of the first
// error throughout.
TEST_F(MonitorFixture, SeriesCountsToFourWithinThirtyMinutes) {
  const time_t first = fake_now;
  const struct {
    time_t minutes;
    int count;
    int check;
  } steps[] = {{0, 1, 0}, {10, 2, 0}, {20, 3, 0}, {29, 4, -ENOSPC}};
  for (const auto& s : steps) {
    fake_now = first + s.minutes * 60;
    report(ENOSPC);
    auto r = record();
    EXPECT_EQ(r.sme_count, s.count) << s.minutes;
    EXPECT_EQ(std::string(r.sme_time), time_text(first)) << s.minutes;
    EXPECT_EQ(mon.consistency_check(), s.check) << s.minutes;
  }
}

TEST_F(MonitorFixture, ErrorAfterTheWindowStartsANewSeries) {
  const time_t first = fake_now;
  report(EIO);
  // 31 * 60 = 1860 s is past the 1800 s window, so the count restarts at 1 with a new time.
  fake_now = first + 31 * 60;
  report(EIO);
  auto r = record();
  EXPECT_EQ(r.sme_count, 1);
  EXPECT_EQ(std::string(r.sme_time), time_text(fake_now));
}

// An errno of 0 is recorded as EIO. The first report and the three in the loop make a count of 4,
// so the verdict turns negative.
TEST_F(MonitorFixture, ErrorWithoutErrnoStillRecordsAnError) {
  report(0);
  auto r = record();
  EXPECT_NE(r.sme_code, 0);
  for (int i = 0; i < 3; ++i) report(0);
  EXPECT_LT(mon.consistency_check(), 0);
}

TEST_F(MonitorFixture, UnreadableOldRecordFlagsTheNode) {
  // 100 bytes are fewer than the 552 of a record, so the read fails and report() counts on from 3.
  // The time is copied from a zeroed record, hence the empty text below.
  ASSERT_EQ(truncate(rec_path().c_str(), 100), 0);  // a short record
  report(EIO);
  auto r = record();
  EXPECT_EQ(r.sme_count, 4);
  EXPECT_EQ(std::string(r.sme_time), "");
  EXPECT_EQ(mon.consistency_check(), -EIO);
}

TEST_F(MonitorFixture, UnparsableTimeFlagsTheNode) {
  report(EIO);
  auto r = record();
  // The leading bracket is right, so it is strptime() that rejects this text.
  strcpy(r.sme_time, "[garbage]");
  int fd = open(rec_path().c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
  close(fd);
  report(EIO);
  EXPECT_EQ(record().sme_count, 4);
}

TEST_F(MonitorFixture, ErrorNumberWithoutAMessageFlagsTheNode) {
  // 200 has no message on Linux, so the count goes straight to 4, the time stays empty and the
  // description is the text strerror_r() makes up, which contains the number.
  report(200);
  auto r = record();
  EXPECT_EQ(r.sme_code, 200);
  EXPECT_EQ(r.sme_count, 4);
  EXPECT_EQ(std::string(r.sme_time), "");
  EXPECT_NE(std::string(r.sme_desc).find("200"), std::string::npos);
}

TEST_F(MonitorFixture, ConsistencyCheckVerdicts) {
  struct Case {
    const char* name;
    void (*edit)(SystemMonitor::smon_err&);
    int expect;
  };
  // Each case edits a freshly cleared record. A bad header gives 1, a count of 3 is still
  // tolerated, and counts from 4 up give the negated code.
  const Case cases[] = {
      {"cleared", [](SystemMonitor::smon_err&) {}, 0},
      {"spare set", [](SystemMonitor::smon_err& r) { r.sme_spare = 1; }, 1},
      {"bad magic", [](SystemMonitor::smon_err& r) { r.sme_magic = 0x1234; }, 1},
      {"newer version", [](SystemMonitor::smon_err& r) { r.sme_version = 2; }, 1},
      {"count 3", [](SystemMonitor::smon_err& r) { r.sme_code = 5; r.sme_count = 3; }, 0},
      {"count 4", [](SystemMonitor::smon_err& r) { r.sme_code = 5; r.sme_count = 4; }, -5},
      {"count 9", [](SystemMonitor::smon_err& r) { r.sme_code = 28; r.sme_count = 9; }, -28},
  };
  for (const auto& c : cases) {
    SystemMonitor::smon_err r;
    SystemMonitor::sme_init(r);
    c.edit(r);
    int fd = open(rec_path().c_str(), O_WRONLY);
    // Overwrites the first 552 bytes in place and keeps the file at 4096.
    ASSERT_EQ(pwrite(fd, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    close(fd);
    EXPECT_EQ(mon.consistency_check(), c.expect) << c.name;
  }
  fs::remove(rec_path());
  EXPECT_EQ(mon.consistency_check(), 0) << "missing record";
}

TEST_F(MonitorFixture, ClearErrorResetsTheRecordAndCreatesNothing) {
  // Four errors at the same fake time fall in one series and flag the node, so the 0 after
  // clear_error() shows a real change.
  for (int i = 0; i < 4; ++i) report(EIO);
  ASSERT_EQ(mon.consistency_check(), -EIO);
  mon.clear_error();
  EXPECT_EQ(mon.consistency_check(), 0);
  EXPECT_EQ(std::string(record().sme_time), "NONE");
  fs::remove(rec_path());
  mon.clear_error();
  EXPECT_FALSE(fs::exists(rec_path()));
}

// The control plane may send the init check while a consistency check of an
// earlier call still reads the record on another RPC thread: the check reads
// the flagged record under one of the directory's names, never a torn one.
TEST_F(MonitorFixture, InitOnOneThreadWhileAnotherChecksTheRecord) {
  for (int i = 0; i < 4; ++i) report(EIO);
  ASSERT_EQ(mon.consistency_check(), -EIO);
  // Two names of the same directory, of different lengths, so that each
  // init() rewrites the stored text.
  const std::string names[] = {dir.path, dir.path + "/./././././././././././././././."};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    while (!stop.load()) {
      // EXPECT macros are kept out of the thread; it counts wrong verdicts, and the total is read
      // after the join. A path read half changed would fail to open and give 0 instead of -EIO.
      if (mon.consistency_check() != -EIO) wrong.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) mon.init(names[i % 2]);
  stop.store(true);
  checker.join();
  EXPECT_EQ(wrong.load(), 0);
}
TEST(SystemMonitor, StartResetsARecordOfTheWrongSizeAndKeepsAGoodOne) {
  temp_dir dir;
  fs::create_directory(dir.path + "/sysmond");
  const std::string rec = dir.path + "/sysmond/sysmon";
  write_file(rec, std::string(100, 'x'));
  {
    // The scope ends this monitor, and with it its recorder and open file, before the record is
    // rewritten below.
    SystemMonitor mon;
    mon.init(dir.path);
    ASSERT_EQ(mon.start(nullptr), 0);
    EXPECT_EQ(fs::file_size(rec), 4096u);
    EXPECT_EQ(mon.consistency_check(), 0);
  }
  // A flagged record of the right size survives a restart.
  SystemMonitor::smon_err r;
  SystemMonitor::sme_init(r);
  r.sme_code = 5;
  r.sme_count = 4;
  // Patching the whole file keeps its size at 4096, so start() has no reason to reset it.
  std::string file = read_file(rec);
  memcpy(file.data(), &r, sizeof r);
  write_file(rec, file);
  SystemMonitor mon;
  mon.init(dir.path);
  ASSERT_EQ(mon.start(nullptr), 0);
  EXPECT_EQ(mon.consistency_check(), -5);
}

// The first start finds no record in the directory and moves the old one in, so its code 7 with
// count 4 gives -7. The second finds one there and leaves the old file where it is.
TEST(SystemMonitor, OldRecordMovesIntoTheDirectoryOnlyWhenItHasNone) {
  temp_dir dir;
  SystemMonitor::smon_err r;
  SystemMonitor::sme_init(r);
  r.sme_code = 7;
  r.sme_count = 4;
  std::string old(4096, '\0');
  memcpy(old.data(), &r, sizeof r);
  write_file(dir.path + "/sysmon", old);
  {
    SystemMonitor mon;
    mon.init(dir.path);
    ASSERT_EQ(mon.start(nullptr), 0);
    EXPECT_EQ(mon.consistency_check(), -7);
    EXPECT_FALSE(fs::exists(dir.path + "/sysmon"));
  }
  write_file(dir.path + "/sysmon", old);
  SystemMonitor mon;
  mon.init(dir.path);
  // Works before start(), as clear_error() opens the file itself. With the inner record cleared, a
  // verdict of 0 after the start proves that the old one, which would give -7, did not replace it.
  mon.clear_error();
  ASSERT_EQ(mon.start(nullptr), 0);
  EXPECT_EQ(mon.consistency_check(), 0);
  EXPECT_TRUE(fs::exists(dir.path + "/sysmon"));
}

TEST(SystemMonitor, RootThatIsNotADirectoryFailsStart) {
  temp_dir dir;
  write_file(dir.path + "/sysmond", "x");
  SystemMonitor mon;
  mon.init(dir.path);
  EXPECT_EQ(mon.start(nullptr), -ENOTDIR);
}

// A cluster interface that says on stderr when the process waited for its
// alert, so that a death test can see the order.
struct announcing_cluster : tq::testing::recording_cluster {
  void raise_alert(tq::AlertType t, void* d) override {
    recording_cluster::raise_alert(t, d);
    fprintf(stderr, "alert %d raised\n", static_cast<int>(t));
  }
  // Returning true tells report() that the alert arrived, so it goes on to the abort without
  // logging a missed delivery.
  bool wait_completed(std::chrono::milliseconds) override {
    fprintf(stderr, "alert delivered\n");
    return true;
  }
};

// Runs in the child. The exit with 3 on a failed start prints no abort message, so the death test
// then fails on its pattern. No handler is registered here, so report() ends in default_handler().
void report_and_die(const std::string& base) {
  SystemMonitor* mon = SystemMonitor::instance();
  mon->init(base);
  if (mon->start(std::make_shared<announcing_cluster>()) != 0) _exit(3);
  SystemMonitor::install_node_error_reporter();
  errno = ENOSPC;
  tq::report_node_error(tq::node_err_metadata, "log.cpp", "append", 7, 8, nullptr);
}

// The death test's child runs the test again from its start: it finds the
// parent's directory through the parent's pid.
std::string death_dir() {
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  // With a parent pid of 4711, parent and child both arrive at tqmon-death-4711.
  return (fs::temp_directory_path() / ("tqmon-death-" + std::to_string(child ? getppid() : getpid()))).string();
}

TEST(SystemMonitorDeathTest, ReportRecordsSendsTheAlertThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct dir_t {
    std::string path = death_dir();
    dir_t() { fs::create_directories(path); }
    ~dir_t() {
      // The child must leave the directory in place, because the parent reads the record after the
      // child has died.
      if (GTEST_FLAG_GET(internal_run_death_test).empty()) fs::remove_all(path);
    }
  } dir;
  // The pattern fixes the order: alert raised, wait finished, then the abort message. 28 is ENOSPC
  // on Linux.
  EXPECT_DEATH(report_and_die(dir.path),
               "alert 8 raised\nalert delivered\n.*Unrecoverable error 28 at fn: append line 7, calling ABORT");
  // Needs init() but no start(), since load_smon_file() opens the file by path.
  SystemMonitor mon;
  mon.init(dir.path);
  SystemMonitor::smon_err r;
  ASSERT_EQ(mon.load_smon_file(r), 0);
  EXPECT_EQ(r.sme_code, ENOSPC);
  EXPECT_EQ(r.sme_count, 1);
}

}  // namespace

namespace {

// End to end: the alert of a fatal error reaches a control plane over the
// real callback client before the process aborts.
void report_over_callback(const std::string& base) {
  tq::testing::CallbackServer server;
  server.announce();
  auto cb = std::make_shared<tq::Callback>(server.channel());
  // Started before the report so that callback events are handled while report() waits. Allocated
  // with new because destroying a std::thread that is still joinable calls std::terminate().
  new std::thread([cb] { cb->grpc_events_handler(); });  // lives until the process ends
  SystemMonitor* mon = SystemMonitor::instance();
  mon->init(base);
  if (mon->start(cb) != 0) _exit(3);
  // A local is enough for the payload: report() waits for the alert and then aborts, so this frame
  // does not end first.
  tq::alert_io_error_warn payload{4, 8192};
  errno = EIO;
  mon->report(NodeErrState::metadata, "io.cpp", "submit", 11, tq::AlertType::io_error_warn, &payload);
}

TEST(SystemMonitorDeathTest, AlertIsDeliveredBeforeTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct dir_t {
    // The suffix keeps this directory apart from that of the other death test, which has the same
    // pid in its name.
    std::string path = death_dir() + "-cb";
    dir_t() { fs::create_directories(path); }
    ~dir_t() {
      if (GTEST_FLAG_GET(internal_run_death_test).empty()) fs::remove_all(path);
    }
  } dir;
  EXPECT_DEATH(report_over_callback(dir.path),
               "callback server got RaiseAlert\n(.|\n)*Unrecoverable error 5 at fn: submit line 11, calling ABORT");
}

}  // namespace
