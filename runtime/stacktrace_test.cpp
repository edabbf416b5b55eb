/*
 * Checks the stack dump by its text: each test points descriptor 2 at a memory file around one
 * dump, reached directly, through deep recursion or by raising SIGUSR1, then searches or counts
 * what was written.
 */
#include "runtime/stacktrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// Runs f with descriptor 2 sent to a memory file and returns what was
// written there.
template <class F>
std::string capture_fd2(F f) {
  int mem = memfd_create("stacktrace_test", 0);
  EXPECT_GE(mem, 0);
  fflush(stderr);
  int saved = dup(2);
  dup2(mem, 2);
  f();
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  // Descriptor 2 was a duplicate of mem, so its writes moved their shared offset to the end; pread
  // starts at 0 regardless.
  while ((n = pread(mem, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(mem);
  return out;
}

__attribute__((noinline)) void recurse(int depth) {
  if (depth == 0)
    tq::dump_stacktrace();
  else
    recurse(depth - 1);
  asm volatile("" ::: "memory");  // keeps the recursion from becoming a loop
}

TEST(StackDump, WritesTheBacktraceToStandardError) {
  std::string out = capture_fd2([] { tq::dump_stacktrace(); });
  EXPECT_NE(out.find("tq_runtime_tests"), std::string::npos) << out;
  EXPECT_EQ(out.find("level="), std::string::npos);  // no log prefix
}

TEST(StackDump, AtMost64Frames) {
  // Depth 200 gives 201 nested calls, well past the limit, so exactly 64 lines must come out.
  std::string out = capture_fd2([] { recurse(200); });
  auto lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_EQ(lines, 64);
}

TEST(StackDump, Sigusr1PrintsIt) {
  ASSERT_EQ(tq::install_stack_dump_handler(), 0);
  // raise returns only after the handler has run, so the capture is complete.
  std::string out = capture_fd2([] { raise(SIGUSR1); });
  EXPECT_NE(out.find("tq_runtime_tests"), std::string::npos) << out;
  signal(SIGUSR1, SIG_DFL);
}

}  // namespace
