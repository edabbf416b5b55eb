// tq::refcnt: an atomic reference count, and tq::drop_ref_n on which every
// count in the runtime drops.
//
// Any thread may add or drop. The thread whose drop brings the count to zero
// gets true and must free the object. Dropping more references than are held
// is a broken invariant and ends the process.
#pragma once

#include <atomic>
#include <concepts>

#include "runtime/tq_assert.h"

namespace tq {

// Subtracts count with one atomic read-modify-write; true when the value
// before the subtraction equalled count (the caller now frees the object).
// acq_rel: the release publishes this thread's writes to the object to the
// thread that frees it, the acquire lets the freeing thread see them all.
template <std::integral T>
inline bool drop_ref_n(std::atomic<T>* refcnt, T count) noexcept {
  TQ_ASSERT(refcnt->load(std::memory_order_relaxed) >= count);
  return refcnt->fetch_sub(count, std::memory_order_acq_rel) == count;
}

template <std::integral T>
class refcnt {
 public:
  constexpr explicit refcnt(T initial = 0) noexcept : val_(initial) {}
  refcnt(const refcnt&) = delete;
  refcnt& operator=(const refcnt&) = delete;

  // Relaxed: taking a reference needs one already held, which orders it.
  void add() noexcept { val_.fetch_add(1, std::memory_order_relaxed); }
  void add_n(T n) noexcept { val_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] bool drop() noexcept { return drop_ref_n(&val_, T{1}); }
  [[nodiscard]] bool drop_n(T n) noexcept { return drop_ref_n(&val_, n); }
  T load() const noexcept { return val_.load(std::memory_order_relaxed); }
  // Acquire: a count seen here orders after the drops that made it so, so
  // that a zero means every released holder's last use happened before.
  T load_acquire() const noexcept { return val_.load(std::memory_order_acquire); }

 private:
  std::atomic<T> val_;
};

}  // namespace tq
