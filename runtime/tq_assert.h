// Assertions for broken invariants. They stay on in every build: a failed
// one prints the condition and its source file and line on standard error
// and aborts. Never use them on input from outside the process (RPC fields,
// peer messages, driver records, files read back): check those and return a
// tq::Status instead.
#pragma once

namespace tq {
[[noreturn]] void assert_fail(const char* cond, const char* file, int line, const char* func) noexcept;
}

#define TQ_ASSERT(cond)                                                          \
  do {                                                                           \
    if (__builtin_expect(!(cond), 0))                                            \
      ::tq::assert_fail(#cond, __FILE__, __LINE__, __func__);                    \
  } while (0)
