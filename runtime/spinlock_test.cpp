// tq::spinlock: mutual exclusion with more threads than processors (so that
// holders get preempted and waiters go through their yield), and try_lock
// against a holder on another thread.
#include "runtime/spinlock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Spinlock, ExcludesWithMoreThreadsThanProcessors) {
  tq::spinlock lock;
  // Two plain counters changed apart inside the section: a second holder
  // would see them differ, or lose an increment.
  uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  const int threads = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
  constexpr int rounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard g(lock);
        if (a != b) torn.fetch_add(1, std::memory_order_relaxed);
        ++a;
        if (i % 64 == 0) std::this_thread::yield();  // a holder that loses its processor
        ++b;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, uint64_t(threads) * rounds);
  EXPECT_EQ(b, a);
}

TEST(Spinlock, TryLockFailsWhileAnotherThreadHoldsIt) {
  tq::spinlock lock;
  std::atomic<int> step{0};
  std::thread holder([&] {
    std::lock_guard g(lock);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(lock.try_lock());
  step.store(2);
  holder.join();
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock()) << "not recursive";
  lock.unlock();
}

}  // namespace
