// Process log: one line per message on standard error.
//
// Format: time="YYYY-MM-DD HH:MM:SSZ" level=NAME msg="TEXT"\n with the UTC
// time. Levels 0..7 (EMERG..DEBUG) come from one table of names; a message is
// written when its level is at or below curr_log_level (6, INFO, at start).
// Any thread may log; each line is written with one write(2) call so lines of
// different threads never interleave. Logging never fails the caller.
#pragma once

#include <atomic>
#include <cstdarg>

namespace tq {

enum log_level : unsigned {
  LOG_EMERG = 0,
  LOG_ALERT = 1,
  LOG_CRIT = 2,
  LOG_ERROR = 3,
  LOG_WARN = 4,
  LOG_NOTE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
};

// The process-wide threshold; read on every log call (relaxed: a changed
// threshold needs no ordering with anything else).
extern std::atomic<unsigned> curr_log_level;

void set_log_level(unsigned level);

// The name printed for a level ("ERROR"); "LVL" for values past the table.
const char* log_level_name(unsigned level);

// Writes one line unconditionally (callers test the threshold first).
void log_write(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(unsigned level, const char* fmt, va_list ap);

// Formats the line into buf (NUL-terminated, cut to size) and returns its
// length; exposed for tests of the exact format.
size_t log_format(char* buf, size_t size, long epoch_seconds, unsigned level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace tq

#define TQ_LOG(level, fmt, ...)                                                   \
  do {                                                                            \
    if (static_cast<unsigned>(level) <=                                           \
        ::tq::curr_log_level.load(std::memory_order_relaxed))                     \
      ::tq::log_write(static_cast<unsigned>(level), fmt, ##__VA_ARGS__);          \
  } while (0)

#define LOG_ERROR(fmt, ...) TQ_LOG(::tq::LOG_ERROR, fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) TQ_LOG(::tq::LOG_WARN, fmt, ##__VA_ARGS__)
#define LOG_NOTE(fmt, ...) TQ_LOG(::tq::LOG_NOTE, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) TQ_LOG(::tq::LOG_INFO, fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) TQ_LOG(::tq::LOG_DEBUG, fmt, ##__VA_ARGS__)
