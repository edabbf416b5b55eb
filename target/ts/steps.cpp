/*
 * Keeps one process-wide hook pointer; at_step loads it once, so the null test and the call use
 * the same value.
 */
#include "target/ts/steps.h"

#include <atomic>

namespace ts {

namespace {
std::atomic<step_hook> hook{nullptr};
}  // namespace

step_hook set_step_hook(step_hook fn) { return hook.exchange(fn); }

void at_step(const char* step) {
  if (step_hook fn = hook.load(std::memory_order_acquire)) fn(step);
}

}  // namespace ts
