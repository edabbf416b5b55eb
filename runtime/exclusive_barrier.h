// Shared/exclusive admission gates for state machines: any number inside in
// shared mode or exactly one exclusive, first come first served; once an
// exclusive request waits or is inside, new shared requests queue behind it.
// A queued machine later gets the event it named with the barrier as data,
// already counted inside.
//
// exclusive_barrier: no lock, one serialised context. exclusive_barrier_per_
// thread: any thread; shared entry and exit touch only the caller's slot
// while no exclusive request exists, everything else runs under lock_.
// Misuse ends the process (assertions). Events are queued, never run here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "runtime/assert_deleter.h"
#include "runtime/sm.h"
#include "runtime/spinlock.h"

namespace detail {
struct barrier_waiter {
  StateMachine* sm_;  // null: withdrawn
  sm::Event event_;
  bool exclusive_;
};
static_assert(sizeof(barrier_waiter) == 16);
}  // namespace detail

class exclusive_barrier {
 public:
  using acquired_instance = std::unique_ptr<exclusive_barrier, tq::assert_deleter<exclusive_barrier>>;

  exclusive_barrier() = default;
  exclusive_barrier(const exclusive_barrier&) = delete;
  exclusive_barrier& operator=(const exclusive_barrier&) = delete;

  acquired_instance enter(StateMachine& sm, sm::Event event);
  void enter(acquired_instance& held);
  acquired_instance enter_exclusive(StateMachine& sm, sm::Event event);
  acquired_instance try_enter();
  acquired_instance try_enter_exclusive();
  void leave(acquired_instance& held);
  bool exit_wait(StateMachine& sm);
  bool has_exclusive_waiters() const { return num_exclusive_ != 0; }
  bool can_enter() const { return count_ == 0 || (!owned_exclusive_ && queue_.empty()); }
  bool can_enter_exclusive() const { return count_ == 0; }
  uint32_t count() const { return count_; }

 private:
  void drop_withdrawn();
  void wake_waiters();
  void shared_wakeup();

  uint32_t count_ = 0;          // machines inside (1 when exclusive)
  uint32_t num_exclusive_ = 0;  // exclusive requests inside or queued
  bool owned_exclusive_ = false;
  std::deque<detail::barrier_waiter> queue_;  // oldest first
};

class exclusive_barrier_per_thread {
 public:
  using acquired_instance =
      std::unique_ptr<exclusive_barrier_per_thread, tq::assert_deleter<exclusive_barrier_per_thread>>;

  // One cache line per thread: the shared entry and exit of every
  // replicated write touch only the caller's slot, and slots of different
  // threads on one line would bounce it between their cores at every write
  // (bench/barrier_brlock_bench: with 16-byte slots 2 threads together did
  // fewer entries than one alone, 19 against 32 M/s; with a line each, 2-8
  // threads do 45-60 M/s).
  struct alignas(64) per_thread_count {
    std::atomic<int64_t> count{0};       // written by its thread (or under lock_ on the slow path)
    std::atomic<uint32_t> modifying{0};  // raised around every unlocked change of count
  };
  static_assert(sizeof(per_thread_count) == 64);

  exclusive_barrier_per_thread();
  exclusive_barrier_per_thread(const exclusive_barrier_per_thread&) = delete;
  exclusive_barrier_per_thread& operator=(const exclusive_barrier_per_thread&) = delete;

  acquired_instance enter(StateMachine& sm, sm::Event event);
  void enter(acquired_instance& held);
  acquired_instance enter_exclusive(StateMachine& sm, sm::Event event);
  acquired_instance try_enter();
  acquired_instance try_enter_exclusive();
  void leave(acquired_instance& held);
  bool exit_wait(StateMachine& sm);
  bool has_exclusive_waiters() const { return num_exclusive_.load(std::memory_order_relaxed) != 0; }
  int64_t count_unsafe();

 private:
  per_thread_count& my_count();
  acquired_instance enter_shared(StateMachine* sm, sm::Event event);
  void aggregate_shared_count();
  void drop_withdrawn();
  void wake_waiters();
  void shared_wakeup();

  // Fixed after construction.
  size_t num_counts_;
  std::unique_ptr<per_thread_count[]> counts_;
  // Shared holders folded out of the slots; changed atomically.
  std::atomic<int64_t> shared_count_{0};
  tq::spinlock lock_;
  // Exclusive requests inside or queued, plus transient increments while a
  // fold runs; incremented and decremented under lock_, read without it.
  std::atomic<uint32_t> num_exclusive_{0};
  // The machine inside is exclusive. Cleared by shared entries (which may be
  // lock-free) only while no exclusive request exists.
  std::atomic<bool> owned_exclusive_{false};
  std::deque<detail::barrier_waiter> queue_;  // guarded by lock_
};
