#include "runtime/blocking_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<long> enters{0};
std::atomic<long> leaves{0};
void count_enter() { enters.fetch_add(1, std::memory_order_relaxed); }
void count_leave() { leaves.fetch_add(1, std::memory_order_relaxed); }

// The pool installs its hooks while threads of the control plane already
// make guarded calls. A guard that began before a change ends with the pair
// it began with: every enter has its leave, and no leave comes alone.
TEST(BlockingGuard, HooksChangingUnderARunningGuardStayPaired) {
  const tq::blocking_hooks saved = tq::get_blocking_hooks();
  enters = 0;
  leaves = 0;
  constexpr long guards = 200000;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (long i = 0; i < guards; ++i) tq::blocking_guard g;
    done.store(true);
  });
  const tq::blocking_hooks counting{&count_enter, &count_leave};
  for (long i = 0; !done.load(); ++i) tq::set_blocking_hooks(i % 2 == 0 ? counting : tq::blocking_hooks{});
  caller.join();
  tq::set_blocking_hooks(saved);
  EXPECT_EQ(enters.load(), leaves.load());
}

TEST(BlockingGuard, NestedGuardsEachCallTheirPair) {
  const tq::blocking_hooks saved = tq::get_blocking_hooks();
  enters = 0;
  leaves = 0;
  tq::set_blocking_hooks({&count_enter, &count_leave});
  {
    tq::blocking_guard outer;
    {
      tq::blocking_guard inner;
      EXPECT_EQ(enters.load(), 2);
    }
    EXPECT_EQ(leaves.load(), 1);
    // A change inside a guard leaves the open guard with the pair it began with.
    tq::set_blocking_hooks({});
  }
  EXPECT_EQ(leaves.load(), 2);
  tq::set_blocking_hooks(saved);
}

}  // namespace
