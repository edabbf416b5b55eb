/*
 * Checks the text of formatted log lines, the runtime threshold and the Status error type. The
 * format tests pass a fixed time to log_format, so their results do not depend on the clock. The
 * threshold test captures standard error and goes through the macros, because the level check
 * lives there.
 */
#include "runtime/dprintf.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/status.h"

namespace {

TEST(LogFormat, PrefixLevelAndQuoting) {
  struct Case {
    unsigned level;
    const char* name;
  };
  const Case cases[] = {{0, "EMERG"}, {1, "ALERT"}, {2, "CRIT"}, {3, "ERROR"},
                        {4, "WARN"},  {5, "NOTE"},  {6, "INFO"}, {7, "DEBUG"}};
  for (const auto& c : cases) {
    char buf[256];
    // 2026-12-14 05:06:07 UTC
    size_t n = tq::log_format(buf, sizeof buf, 1797224767L, c.level, "x=%d", 42);
    std::string want = std::string("time=\"2026-12-14 05:06:07Z\" level=") + c.name + " msg=\"x=42\"\n";
    EXPECT_EQ(std::string(buf, n), want);
  }
}

TEST(LogFormat, LongMessageIsCutButStillClosed) {
  char buf[80];
  std::string big(500, 'a');
  size_t n = tq::log_format(buf, sizeof buf, 0, tq::LOG_INFO, "%s", big.c_str());
  // This must be an ASSERT, since the next lines index back from n. Here n is 79, one less than
  // the buffer.
  ASSERT_LT(n, sizeof buf);
  EXPECT_EQ(buf[n - 1], '\n');
  EXPECT_EQ(buf[n - 2], '"');
  EXPECT_EQ(std::string(buf, 10), "time=\"1970");
}

TEST(LogLevel, ThresholdStartsAtInfoAndFilters) {
  EXPECT_EQ(tq::curr_log_level.load(), 6u);
  testing::internal::CaptureStderr();
  LOG_DEBUG("hidden %d", 1);
  LOG_INFO("shown %d", 2);
  tq::set_log_level(7);
  LOG_DEBUG("now shown %d", 3);
  // The threshold is process-wide, so it goes back to its starting value for tests that run later.
  tq::set_log_level(6);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=INFO msg=\"shown 2\"\n"), std::string::npos);
  EXPECT_NE(out.find("level=DEBUG msg=\"now shown 3\"\n"), std::string::npos);
}

TEST(Status, NamedValuesAndFirstErrorWins) {
  EXPECT_EQ(tq::Status(tq::Status::stale), -116);
  EXPECT_STREQ(tq::Status(-5).name(), "io_error");
  EXPECT_EQ(tq::Status(-34).name(), nullptr);
  tq::Status s;
  s.update(tq::Status::io_error);
  // The status already holds io_error, so this second error must not replace it.
  s.update(tq::Status::busy);
  EXPECT_EQ(s, tq::Status::io_error);
  EXPECT_FALSE(s.is_ok());
}

}  // namespace
