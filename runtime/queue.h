// tq::queue<T, N>: a growable ring queue with room for N elements inside the
// object, pushed at either end and popped at the front.
//
// No lock of its own: one thread at a time, under its owner's lock or
// ownership (the engine's run queue, a machine's self events, scheduler
// device queues, waiter lists). The capacity is a power of two and doubles
// when full; the inline room is used until the first growth and never again.
// Allocation failure ends the process. front/back/pop_front on an empty
// queue are caller errors: owners test empty() first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/array_storage.h"
#include "runtime/tq_assert.h"

namespace tq {

namespace detail {
template <class T, uint32_t N>
struct queue_room {
  array_storage<T, N> prealloc_events_;
  T* data() noexcept { return prealloc_events_.data(); }
  const T* data() const noexcept { return prealloc_events_.data(); }
};
template <class T>
struct queue_room<T, 0> {
  T* data() noexcept { return nullptr; }
  const T* data() const noexcept { return nullptr; }
};
}  // namespace detail

template <class T, uint32_t N>
class queue {
  static_assert((N & (N - 1)) == 0, "the inline room must be a power of two (or 0)");

 public:
  // The heap capacity of a queue without inline room.
  static constexpr uint32_t no_prealloc_size_ = 16;

  queue() {
    if constexpr (N > 0) {
      start_ = room_.data();
      mask_ = N - 1;
    } else {
      start_ = allocate(no_prealloc_size_);
      mask_ = no_prealloc_size_ - 1;
    }
  }

  ~queue() { destroy(); }

  queue(const queue&) = delete;
  queue& operator=(const queue&) = delete;

  // Only queues without inline room move (as values of hash maps): the
  // source keeps a fresh empty heap buffer, so it stays usable.
  queue(queue&& o) noexcept
    requires(N == 0)
      : start_(o.start_), mask_(o.mask_), head_(o.head_), tail_(o.tail_) {
    o.reset_to_fresh_buffer();
  }
  queue& operator=(queue&& o) noexcept
    requires(N == 0)
  {
    if (this != &o) {
      destroy();
      start_ = o.start_;
      mask_ = o.mask_;
      head_ = o.head_;
      tail_ = o.tail_;
      o.reset_to_fresh_buffer();
    }
    return *this;
  }

  bool empty() const noexcept { return head_ == tail_; }
  uint32_t size() const noexcept { return tail_ - head_; }
  bool full() const noexcept { return tail_ - head_ == mask_ + 1; }
  uint32_t capacity() const noexcept { return mask_ + 1; }

  T& front() noexcept { return start_[head_ & mask_]; }
  const T& front() const noexcept { return start_[head_ & mask_]; }
  T& back() noexcept { return start_[(tail_ - 1) & mask_]; }
  const T& back() const noexcept { return start_[(tail_ - 1) & mask_]; }

  void pop_front() noexcept {
    start_[head_ & mask_].~T();
    ++head_;
  }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (full()) return grow_and_emplace(false, std::forward<Args>(args)...);
    T* p = ::new (static_cast<void*>(&start_[tail_ & mask_])) T(std::forward<Args>(args)...);
    ++tail_;
    return *p;
  }

  template <class... Args>
  T& emplace_front(Args&&... args) {
    if (full()) return grow_and_emplace(true, std::forward<Args>(args)...);
    T* p = ::new (static_cast<void*>(&start_[(head_ - 1) & mask_])) T(std::forward<Args>(args)...);
    --head_;  // only after the element exists, so a throwing constructor leaves no hole
    return *p;
  }

  // Moves the elements, in order, to slots 0 onward of a heap array of twice
  // the capacity (head_ 0, tail_ the old size).
  void grow() {
    T* bigger = allocate(2 * capacity());
    move_into(bigger);
  }

  template <class Q, class V>
  class iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    iter() = default;
    iter(Q* q, uint32_t pos) : q_(q), pos_(pos) {}
    V& operator*() const { return q_->start_[pos_ & q_->mask_]; }
    V* operator->() const { return &**this; }
    iter& operator++() {
      ++pos_;
      return *this;
    }
    iter operator++(int) {
      iter t = *this;
      ++pos_;
      return t;
    }
    bool operator==(const iter& o) const { return pos_ == o.pos_; }

   private:
    Q* q_ = nullptr;
    uint32_t pos_ = 0;
  };
  using iterator = iter<queue, T>;
  using const_iterator = iter<const queue, const T>;

  iterator begin() noexcept { return {this, head_}; }
  iterator end() noexcept { return {this, tail_}; }
  const_iterator begin() const noexcept { return {this, head_}; }
  const_iterator end() const noexcept { return {this, tail_}; }

 private:
  friend struct queue_test_access;

  // Growth with the new element built first, in the slot grow() followed by
  // the push would give it, so that arguments referring to an element of
  // this queue are read before that element moves.
  template <class... Args>
  T& grow_and_emplace(bool at_front, Args&&... args) {
    const uint32_t cap = capacity();
    T* bigger = allocate(2 * cap);
    T* p;
    try {
      p = ::new (static_cast<void*>(&bigger[at_front ? 2 * cap - 1 : cap])) T(std::forward<Args>(args)...);
    } catch (...) {
      ::operator delete(bigger, std::align_val_t{alignof(T)});
      throw;
    }
    move_into(bigger);
    if (at_front)
      --head_;
    else
      ++tail_;
    return *p;
  }

  void move_into(T* bigger) noexcept {
    uint32_t n = 0;
    for (uint32_t p = head_; p != tail_; ++p, ++n) {
      T& e = start_[p & mask_];
      ::new (static_cast<void*>(&bigger[n])) T(std::move(e));
      e.~T();
    }
    release_buffer();
    start_ = bigger;
    head_ = 0;
    tail_ = n;
    mask_ = 2 * mask_ + 1;
  }

  static T* allocate(uint32_t n) {
    TQ_ASSERT(n != 0);  // a capacity past 2^31 would wrap
    return static_cast<T*>(::operator new(sizeof(T) * n, std::align_val_t{alignof(T)}));
  }
  bool is_inline() const noexcept {
    if constexpr (N > 0)
      return start_ == room_.data();
    else
      return false;
  }
  void release_buffer() noexcept {
    if (!is_inline()) ::operator delete(start_, std::align_val_t{alignof(T)});
  }
  void destroy() noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (uint32_t p = head_; p != tail_; ++p) start_[p & mask_].~T();
    release_buffer();
  }
  void reset_to_fresh_buffer() {
    start_ = allocate(no_prealloc_size_);
    mask_ = no_prealloc_size_ - 1;
    head_ = tail_ = 0;
  }

  // All owned by the one thread using the queue.
  T* start_;       // the inline room or a heap array
  uint32_t mask_;  // capacity - 1
  uint32_t head_ = 0;  // free-running count of elements taken at the front
  uint32_t tail_ = 0;  // free-running count of elements added at the back
  [[no_unique_address]] detail::queue_room<T, N> room_;
};

}  // namespace tq
