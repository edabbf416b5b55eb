/*
 * Checks the thread and child-process helpers against the running system instead of mocks.
 * Scheduling, name and stack-size tests change a thread or the process and read the result back
 * from pthread calls or /proc. Child-process tests start small real programs found through PATH
 * and judge the wait status, the captured text and errno. Scheduling policy, default stack size
 * and blocking hooks outlive a single test, so the code that changes them also puts the earlier
 * value back.
 */
#include "runtime/tq_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct sched_state {
  int policy;
  int priority;
};

// Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value; if the query fails, the zeros set here are returned.
sched_state current(pthread_t t) {
  sched_param p{};
  int policy = 0;
  EXPECT_EQ(pthread_getschedparam(t, &policy, &p), 0);
  return {policy, p.sched_priority};
}

// Passes with or without the right to use real-time scheduling: a refusal must be EPERM with
// nothing changed, a success must give the top SCHED_RR priority.
TEST(SetSched, RefusalLeavesTheThreadAsItWas) {
  const pthread_t self = pthread_self();
  const sched_state before = current(self);
  const int err = tq::thread::set_sched(self, SCHED_RR, tq::thread::highest_priority);
  const sched_state after = current(self);
  if (err) {
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.priority, before.priority);
  } else {
    // With the privilege the highest SCHED_RR priority is what was asked.
    EXPECT_EQ(after.policy, SCHED_RR);
    EXPECT_EQ(after.priority, sched_get_priority_max(SCHED_RR));
    // The change hit the thread that runs the tests, so it is undone before later tests inherit
    // real-time scheduling.
    sched_param p{};
    p.sched_priority = before.priority;
    ASSERT_EQ(pthread_setschedparam(self, before.policy, &p), 0);
  }
}

// The 15 characters are what fits a 16-byte buffer beside its terminating NUL. In the last row the
// prefix alone has 16 characters, so its final dash and the 7 are both lost.
TEST(ThreadName, IsWhatProcShowsCutAtFifteenCharacters) {
  struct row {
    const char* prefix;
    int n;  // -1: no number
    const char* want;
  } rows[] = {{"timer", -1, "timer"},
              {"worker-", 12, "worker-12"},
              {"a-name-of-twenty-chars", -1, "a-name-of-twent"},
              {"prefix-too-long-", 7, "prefix-too-long"}};
  for (const auto& r : rows) {
    std::string got;
    // /proc/thread-self resolves to whichever thread opens it, so the name is set and read on the
    // same short-lived thread; the test runner keeps its own name.
    std::thread([&] {
      if (r.n < 0)
        tq::thread::set_name(r.prefix);
      else
        tq::thread::set_name(r.prefix, r.n);
      std::ifstream f("/proc/thread-self/comm");
      std::getline(f, got);
    }).join();
    EXPECT_EQ(got, r.want);
  }
}

TEST(DefaultStackSize, AppliesToThreadsStartedAfterIt) {
#ifdef __SANITIZE_THREAD__
  EXPECT_EQ(tq::thread::set_default_stack_size(384 * 1024), ENOTSUP);
  GTEST_SKIP() << "the thread sanitizer cannot start threads once a default is set";
#endif
  const size_t before = tq::thread::default_stack_size();
  constexpr size_t want = 384 * 1024;
  ASSERT_EQ(tq::thread::set_default_stack_size(want), 0);
  EXPECT_EQ(tq::thread::default_stack_size(), want);
  size_t got = 0;
  std::thread([&] {
    // Asks for the attributes of the running thread, not the default. A failed ASSERT only leaves
    // the lambda, after which got is still 0 and the comparison below fails.
    pthread_attr_t a;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &a), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&a, &got), 0);
    pthread_attr_destroy(&a);
  }).join();
  EXPECT_EQ(got, want);
  // The size is rejected while the attribute object is being filled in, before the process default
  // is touched, so the previous 384 KiB must still be in force.
  EXPECT_NE(tq::thread::set_default_stack_size(1), 0);  // below the minimum: refused
  EXPECT_EQ(tq::thread::default_stack_size(), want);
  ASSERT_EQ(tq::thread::set_default_stack_size(before), 0);
}

TEST(ValidateSched, AlwaysRestoresThePreviousPolicy) {
  const pthread_t self = pthread_self();
  const sched_state before = current(self);
  struct {
    int policy, priority;
  } cases[] = {{SCHED_RR, tq::thread::highest_priority}, {SCHED_OTHER, 0}, {SCHED_FIFO, 1}};
  // The results are ignored because the real-time cases depend on privilege; whether a case is
  // accepted or refused, the thread must end up as it began.
  for (auto c : cases) {
    (void)tq::thread::validate_sched(self, c.policy, c.priority);
    const sched_state after = current(self);
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.priority, before.priority);
  }
  EXPECT_EQ(tq::thread::validate_sched(self, SCHED_OTHER, 0), 0);
}

// Namespace scope lets the captureless hook lambdas reach the counters. Plain ints suffice while
// the guards are entered on the test thread alone.
int guard_enters = 0, guard_leaves = 0;

struct hooks_fixture : testing::Test {
  void SetUp() override {
    saved = tq::get_blocking_hooks();
    guard_enters = guard_leaves = 0;
    tq::set_blocking_hooks({[] { ++guard_enters; }, [] { ++guard_leaves; }});
  }
  void TearDown() override { tq::set_blocking_hooks(saved); }
  tq::blocking_hooks saved;
};

using BlockingHelpers = hooks_fixture;

// Five guarded calls are made: join, system, both forms of run_command and the timed wait. The
// lower bound is not an equality because the plain run_command enters a new guard whenever its
// wait is retried after EINTR.
TEST_F(BlockingHelpers, EveryHelperRunsInsideTheGuard) {
  std::thread t([] {});
  tq::thread::join(t);
  // A wait status carries the exit code in its second byte, so exit 3 comes back as 3 << 8, or
  // 768.
  EXPECT_EQ(tq::system("exit 3"), 3 << 8);
  std::vector<std::string> argv{"true"};
  EXPECT_EQ(tq::run_command(argv), 0);
  tq::command_output io;
  EXPECT_EQ(tq::run_command(argv, io), 0);
  std::mutex m;
  tq::condition_variable cv;
  std::unique_lock l(m);
  EXPECT_FALSE(cv.wait_for(l, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_GE(guard_enters, 5);
  EXPECT_EQ(guard_enters, guard_leaves);
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
  char dir[] = "/tmp/tq_run_commandXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/pwned";
  // A name carrying shell syntax reaches the program as one argument.
  const std::string hostile = "x; touch " + marker;
  // test -n succeeds for one non-empty argument, so status 0 together with the absent marker file
  // shows the text arrived whole and unexecuted.
  std::vector<std::string> argv{"test", "-n", hostile};
  EXPECT_EQ(tq::run_command(argv), 0);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
  // The same text through the shell helper would run the second command;
  // that is why tq::system is kept for constant command lines only.
  rmdir(dir);
}

TEST(RunCommand, ExitStatusAndStartFailures) {
  struct {
    std::vector<std::string> argv;
    int want_exit;  // -1: the child could not start
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"/nonexistent/program"}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    int st = tq::run_command(c.argv);
    if (c.want_exit < 0) {
      EXPECT_EQ(st, -1);
    } else {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), c.want_exit);
    }
  }
}

// What comes back of a child's output, line by line or whole, and what
// the limits do to a child that writes too much.
TEST(RunCommandOutput, LinesWholeOutputErrorsAndLimits) {
  // The limit rows write NUL bytes without a newline: 100000 of them against a 4096-byte line, and
  // 300000 against 200000 bytes of whole output. In the first row, "d" has no newline and is
  // delivered only at end of output.
  struct {
    const char* name;
    std::vector<std::string> argv;
    bool by_line;
    size_t max_line, max_out;
    int want_exit;  // -1: the call fails with E2BIG
    std::vector<std::string> want_lines;
    std::string want_out, want_err;
  } cases[] = {
      {"lines, the last without a newline", {"printf", "a\n\nb c\nd"}, true, 64, 1 << 20, 0, {"a", "", "b c", "d"}, "", ""},
      {"whole output", {"printf", "x y\nz\n"}, false, 64, 1 << 20, 0, {}, "x y\nz\n", ""},
      {"standard error and the exit status", {"sh", "-c", "echo out; echo oops >&2; exit 3"}, false, 64, 1 << 20, 3, {},
       "out\n", "oops\n"},
      {"standard input is empty", {"cat"}, false, 64, 1 << 20, 0, {}, "", ""},
      {"a line longer than max_line", {"head", "-c", "100000", "/dev/zero"}, true, 4096, 1 << 20, -1, {}, "", ""},
      {"more output than max_out", {"head", "-c", "300000", "/dev/zero"}, false, 64, 200000, -1, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::command_output io;
    std::vector<std::string> lines;
    // Leaving on_line empty is what selects whole-output capture into io.out.
    if (c.by_line) io.on_line = [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    };
    io.max_line = c.max_line;
    io.max_out = c.max_out;
    errno = 0;
    const int st = tq::run_command(c.argv, io);
    if (c.want_exit < 0) {
      EXPECT_EQ(st, -1);
      EXPECT_EQ(errno, E2BIG);
      // A chunk that would pass the limit is dropped whole, so the kept output never exceeds
      // max_out.
      EXPECT_LE(io.out.size(), c.max_out);
      continue;
    }
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), c.want_exit);
    EXPECT_EQ(lines, c.want_lines);
    EXPECT_EQ(io.out, c.want_out);
    EXPECT_EQ(io.err, c.want_err);
  }
}

// The callback accepts two lines and refuses the third. The rest of that chunk is discarded and
// the pipe closed, so seen stays at 3 even though yes writes many lines at once.
TEST(RunCommandOutput, StoppingEarlyEndsAnEndlessWriter) {
  tq::command_output io;
  int seen = 0;
  io.on_line = [&](std::string_view l) {
    EXPECT_EQ(l, "y");
    return ++seen < 3;
  };
  const int st = tq::run_command({"yes"}, io);
  EXPECT_EQ(seen, 3);
  // yes ends on the closed pipe (SIGPIPE, or EPIPE and an error exit).
  EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0)) << st;
}

TEST(RunCommandOutput, TheChildInheritsNoDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // Descriptors 0 to 2 are replaced in the capturing child and would exist there anyway; only a
  // number from 3 up can show that closing works.
  ASSERT_GE(fd, 3);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The plain form passes it on (the check works) ...
  const int plain = tq::run_command({"test", "-e", path});
  ASSERT_TRUE(WIFEXITED(plain));
  EXPECT_EQ(WEXITSTATUS(plain), 0);
  // ... the capturing form does not.
  tq::command_output io;
  const int st = tq::run_command({"test", "-e", path}, io);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  ::close(fd);
  EXPECT_EQ(tq::run_command({"/nonexistent/program"}, io), -1);
  EXPECT_EQ(tq::run_command({}, io), -1);
}

TEST(Waitpid, ReturnsTheChildsStatus) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the forked copy at once, without running exit handlers or flushing buffers
  // inherited from the test process.
  if (pid == 0) _exit(5);
  int st = 0;
  EXPECT_EQ(tq::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 5);
}

}  // namespace
