// Bounded waits for tests: poll a condition (yielding) until it holds or a
// deadline passes, so that no test sleeps for a guessed time and none hangs.
#pragma once

#include <chrono>
#include <thread>

namespace tq::testing {

// True when pred() held before `limit` passed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace tq::testing
