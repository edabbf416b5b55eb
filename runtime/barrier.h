// Counting barriers: units of in-flight work enter and leave; a machine waits,
// without blocking a thread, until every unit that entered before its wait
// has left, and then gets the event it named with a wait_status (the first
// non-zero status of those units, and its tag). Waits complete strictly in
// the order they were made; a withdrawn wait stays in line but sends nothing.
//
// barrier: no lock, every call from one serialised context.
// barrier_per_thread: any worker thread; entering and leaving touch only the
// caller's own 64-byte slot until somebody waits. Callers of enter() are RCU
// readers (registered, online), since a retired instance is freed after a
// grace period. Misuse ends the process (assertions).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "runtime/assert_deleter.h"
#include "runtime/sm.h"
#include "runtime/spinlock.h"
#include "runtime/status.h"

// What a completion event carries in its pointer-sized data: the status in
// the low 32 bits and the tag in the high 32 bits.
struct wait_status {
  tq::Status status;
  uint32_t tag = 0;

  void* to_data() const {
    return reinterpret_cast<void*>(uintptr_t(uint32_t(status.value())) | (uintptr_t(tag) << 32));
  }
  static wait_status from_data(void* d) {
    const auto v = reinterpret_cast<uintptr_t>(d);
    return wait_status{tq::Status(int32_t(uint32_t(v))), uint32_t(v >> 32)};
  }
};
static_assert(sizeof(wait_status) == 8);

class barrier {
 public:
  struct instance {
    int32_t count_ = 0;  // units inside
    sm::Event completion_event_ = sm::success;
    uint32_t tag_ = 0;
    tq::Status status_;  // first non-zero status of a leaving unit
    bool valid_ = true;  // the wait still wants its event
    StateMachine* waiter_ = nullptr;
  };
  using acquired_instance = std::unique_ptr<instance, tq::assert_deleter<instance>>;

  barrier() { curr_ = &queue_.emplace_back(); }
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;

  acquired_instance enter() {
    ++curr_->count_;
    return acquired_instance(curr_);
  }
  // Nested work counts with the instance its holder belongs to.
  void enter(const acquired_instance& held) { ++held->count_; }
  void leave(acquired_instance& held, tq::Status status);
  void wait(StateMachine& sm, sm::Event completion_event, unsigned tag);
  bool exit_wait(StateMachine& sm);
  bool empty() const { return queue_.size() == 1 && curr_->count_ == 0; }
  void reset_status() {
    TQ_ASSERT(empty());
    curr_->status_ = tq::Status();
  }

 private:
  // Oldest first; the back is curr_. A deque keeps addresses stable.
  std::deque<instance> queue_;
  instance* curr_;
};

class barrier_per_thread {
 public:
  static constexpr int64_t waiter_bias = int64_t(1) << 62;

  // One thread's count; a thread may leave what another entered, so a
  // single slot can go negative.
  struct alignas(64) thread_count {
    std::atomic<int64_t> count{0};       // written only by its thread, under its flag
    std::atomic<uint32_t> modifying{0};  // raised around every change of count
  };
  static_assert(sizeof(thread_count) == 64);

  // A 64-byte header followed by one slot per thread id.
  struct alignas(64) instance {
    explicit instance(size_t slots) : num_slots_(slots) {}
    // Units still inside plus 1 while the previous instance is incomplete,
    // once the waiter has added the slot sum; before that, biased.
    std::atomic<int64_t> waiter_count_{waiter_bias};
    // Written by the waiter before it publishes waiter_.
    sm::Event completion_event_ = sm::success;
    uint32_t tag_ = 0;
    // First error wins; units leave from any thread.
    std::atomic<int32_t> status_{0};
    bool valid_ = true;  // guarded by the barrier's lock
    int64_t counts_sum_ = 0;
    std::atomic<StateMachine*> waiter_{nullptr};
    size_t num_slots_;

    thread_count* slots() { return reinterpret_cast<thread_count*>(reinterpret_cast<char*>(this) + 64); }
    thread_count& slot(size_t i) {
      TQ_ASSERT(i < num_slots_);
      return slots()[i];
    }
    static size_t alloc_size(size_t slots) { return 64 * (slots + 1); }
    // Units inside, without synchronisation.
    int64_t count_unsafe();
  };
  static_assert(sizeof(instance) == 64);
  using acquired_instance = std::unique_ptr<instance, tq::assert_deleter<instance>>;

  barrier_per_thread();
  ~barrier_per_thread();
  barrier_per_thread(const barrier_per_thread&) = delete;
  barrier_per_thread& operator=(const barrier_per_thread&) = delete;

  acquired_instance enter();
  void enter(const acquired_instance& held);
  void leave(acquired_instance& held, tq::Status status);
  void wait(StateMachine& sm, sm::Event completion_event, unsigned tag);
  bool exit_wait(StateMachine& sm);
  bool empty();
  void reset_status();

 private:
  static instance* make_instance();
  static void free_instance(instance* i);
  void complete_wait(instance* i);

  tq::spinlock lock_;
  // Guarded by lock_: oldest first, the back is the current instance.
  std::deque<instance*> queue_;
  // Published under lock_, read without it (release/acquire: a reader that
  // sees the pointer sees the constructed instance).
  std::atomic<instance*> curr_{nullptr};
};
