// tq::safe_counter: an unsigned counter whose wrap in either direction is a
// broken invariant (the process ends) instead of a silent huge value.
// A plain value, used by one thread at a time.
#pragma once

#include <concepts>

#include "runtime/tq_assert.h"

namespace tq {

template <std::unsigned_integral T>
class safe_counter {
 public:
  constexpr safe_counter() noexcept = default;
  constexpr explicit safe_counter(T v) noexcept : val_(v) {}

  safe_counter& operator++() noexcept {
    ++val_;
    TQ_ASSERT(val_ != 0);
    return *this;
  }
  safe_counter& operator--() noexcept {
    TQ_ASSERT(val_ != 0);
    --val_;
    return *this;
  }
  T operator++(int) noexcept {
    T old = val_;
    ++*this;
    return old;
  }
  T operator--(int) noexcept {
    T old = val_;
    --*this;
    return old;
  }

  constexpr T value() const noexcept { return val_; }
  constexpr operator T() const noexcept { return val_; }  // NOLINT: reads as the count

 private:
  T val_ = 0;
};

}  // namespace tq
