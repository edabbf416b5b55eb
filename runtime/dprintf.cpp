/*
 * Formats log lines into a fixed buffer and writes them to standard error. log_format and
 * log_vwrite share log_vformat, so a test sees the same layout that is logged. The threshold is
 * only stored here; log_write and log_vwrite do not consult it.
 */
#include "runtime/dprintf.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tq {

std::atomic<unsigned> curr_log_level{LOG_INFO};

namespace {

constexpr const char* kLevelNames[8] = {"EMERG", "ALERT", "CRIT", "ERROR",
                                        "WARN",  "NOTE",  "INFO", "DEBUG"};

size_t log_vformat(char* buf, size_t size, long epoch_seconds, unsigned level, const char* fmt,
                   va_list ap) {
  if (size == 0) return 0;
  time_t t = static_cast<time_t>(epoch_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  int n = snprintf(buf, size, "time=\"%d-%02d-%02d %.2d:%.2d:%.2dZ\" level=%s msg=\"",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   log_level_name(level));
  size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  // Keep room for the closing quote, the newline and the NUL.
  if (used + 3 < size) {
    int m = vsnprintf(buf + used, size - used - 2, fmt, ap);
    // vsnprintf returns the uncut length but stores at most size - used - 3 characters, so used is
    // capped to match. With size 80 and a 44-byte prefix, 500 characters are cut to 33: used
    // becomes 77, leaving bytes 77 to 79 for the ending.
    if (m > 0) used += static_cast<size_t>(m) < size - used - 2 ? static_cast<size_t>(m) : size - used - 3;
  } else {
    used = size - 3;
  }
  buf[used++] = '"';
  buf[used++] = '\n';
  buf[used] = '\0';
  return used;
}

}  // namespace

void set_log_level(unsigned level) { curr_log_level.store(level, std::memory_order_relaxed); }

const char* log_level_name(unsigned level) { return level < 8 ? kLevelNames[level] : "LVL"; }

size_t log_format(char* buf, size_t size, long epoch_seconds, unsigned level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = log_vformat(buf, size, epoch_seconds, level, fmt, ap);
  va_end(ap);
  return n;
}

void log_vwrite(unsigned level, const char* fmt, va_list ap) {
  int saved = errno;  // callers often log right before reading errno again
  char buf[4096];
  size_t n = log_vformat(buf, sizeof buf, static_cast<long>(time(nullptr)), level, fmt, ap);
  const char* p = buf;
  while (n > 0) {
    // A short write resumes after the bytes already taken, and EINTR retries; another error drops
    // the rest of the line.
    ssize_t w = ::write(2, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

void log_write(unsigned level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(level, fmt, ap);
  va_end(ap);
}

}  // namespace tq
