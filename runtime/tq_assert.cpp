/*
 * Reports a broken invariant on stderr, then aborts.
 */
#include "runtime/tq_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tq {

void assert_fail(const char* cond, const char* file, int line, const char* func) noexcept {
  const char* base = strrchr(file, '/');
  // Without a slash strrchr gives null, so the path stays whole.
  base = base ? base + 1 : file;
  fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", base, line, func, cond);
  fflush(stderr);
  abort();
}

}  // namespace tq
