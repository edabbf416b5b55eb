// The ticket lock: turns in ticket order under contention, and waiting
// threads inside a blocking guard.
#include "fsstore/dmthin/ticket_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/blocking_guard.h"

namespace {

std::atomic<int> enters{0}, leaves{0};

TEST(TicketLock, TurnsInTicketOrderWithWaitersGuarded) {
  const tq::blocking_hooks saved = tq::get_blocking_hooks();
  tq::set_blocking_hooks({[] { ++enters; }, [] { ++leaves; }});
  tq::ticket_lock lock;
  // The main thread holds the first turn while the others line up with
  // tickets taken in a known order, then start waiting in reverse order.
  const uint64_t first = lock.take();
  lock.wait(first);
  EXPECT_EQ(enters.load(), 0);  // a served ticket does not wait
  constexpr int n = 8;
  uint64_t tickets[n];
  for (uint64_t& t : tickets) t = lock.take();
  std::mutex m;
  std::vector<uint64_t> served;
  std::atomic<int> in_turn{0};
  std::vector<std::thread> threads;
  for (int i = n - 1; i >= 0; --i)
    threads.emplace_back([&, t = tickets[i]] {
      lock.wait(t);
      EXPECT_EQ(in_turn.fetch_add(1), 0);  // one turn at a time
      {
        std::lock_guard l(m);
        served.push_back(t);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      in_turn.fetch_sub(1);
      lock.next();
    });
  // Every waiter is parked inside its guard before the first turn ends.
  for (int i = 0; i < 2000 && enters.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(enters.load(), n);
  EXPECT_EQ(leaves.load(), 0);
  lock.next();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, std::vector<uint64_t>(std::begin(tickets), std::end(tickets)));
  EXPECT_EQ(leaves.load(), enters.load());
  {
    tq::ticket_lock::turn t(lock);  // the lock is free again
  }
  tq::set_blocking_hooks(saved);
}

// Many threads taking turns at once: no turn overlaps another and none is
// lost.
TEST(TicketLock, ContendedTurnsNeverOverlap) {
  tq::ticket_lock lock;
  std::atomic<int> inside{0}, overlaps{0};
  int count = 0;  // written in turns only
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 300; ++j) {
        tq::ticket_lock::turn t(lock);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++count;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, 6 * 300);
}

}  // namespace
