// rm::reservation and the waiter record shared by every reservation pool.
//
// A reservation is a machine's own token of units granted by one pool; it is
// touched by the thread running its machine, except while its request waits
// in a pool: then the granting thread adds the units, under the pool's lock,
// before the machine's event is queued. Misuse (destroying a token that still
// holds units, taking out more than it holds) is a broken invariant.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/sm.h"
#include "runtime/tq_assert.h"

namespace rm {

enum class LockPolicy : uint32_t { thread_unsafe = 0, thread_safe = 1, per_thread = 2 };

class reservation {
 public:
  reservation() = default;
  // Splits `val` units off `other`.
  reservation(reservation& other, uint64_t val) {
    TQ_ASSERT(other.reserved_ >= val);
    other.reserved_ -= val;
    reserved_ = val;
  }
  reservation(reservation&& o) noexcept : reserved_(o.reserved_) { o.reserved_ = 0; }
  reservation& operator=(reservation&& o) noexcept {
    TQ_ASSERT(!reserved_);
    reserved_ = o.reserved_;
    o.reserved_ = 0;
    return *this;
  }
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;
  // Units go back to their pool (or are consumed) before the token goes.
  ~reservation() { TQ_ASSERT(!reserved_); }

  uint64_t reserved() const { return reserved_; }
  // Only pools call it, when they grant.
  void create(uint64_t size) {
    TQ_ASSERT(reserved_ + size >= reserved_);
    reserved_ += size;
  }
  // The units now pay for something else (a log record, a message on the
  // wire); its owner returns the count to the pool later.
  void consume(uint64_t size) {
    TQ_ASSERT(reserved_ >= size);
    reserved_ -= size;
  }

 private:
  uint64_t reserved_ = 0;
};

namespace detail {

// One queued request. The owner keeps the machine and the reservation in
// place until the event arrives or the waiter is cancelled.
struct waiter {
  waiter(StateMachine* sm, reservation* res, uint64_t val, sm::Event event)
      : sm_(sm), res_(res), val_(val), event_(event) {}
  StateMachine* sm_;
  reservation* res_;  // null once cancelled
  uint64_t val_;
  sm::Event event_;

  uint64_t cost() const { return val_; }
  bool cancelled() const { return res_ == nullptr; }
  // Under the pool's lock; the waiter is dropped silently when it reaches
  // the front and its units would fit.
  void cancel() {
    sm_ = nullptr;
    res_ = nullptr;
  }
};

struct null_mutex {
  void lock() {}
  void unlock() {}
  bool try_lock() { return true; }
};

// A count written only under the pool's lock but read without it by the
// unlocked queries (available(), allocated()); relaxed atomics keep those
// reads defined without costing the locked writers anything on x86-64.
class locked_count {
 public:
  locked_count(uint64_t v = 0) : v_(v) {}
  locked_count(const locked_count& o) : v_(o.get()) {}
  locked_count& operator=(const locked_count& o) {
    set(o.get());
    return *this;
  }
  locked_count& operator=(uint64_t v) {
    set(v);
    return *this;
  }
  operator uint64_t() const { return get(); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(uint64_t v) { v_.store(v, std::memory_order_relaxed); }
  locked_count& operator+=(uint64_t d) {
    set(get() + d);
    return *this;
  }
  locked_count& operator-=(uint64_t d) {
    set(get() - d);
    return *this;
  }

 private:
  std::atomic<uint64_t> v_;
};

}  // namespace detail
}  // namespace rm
