// bounded_vector: a vector of at most N elements kept inside the object; it
// never allocates. Exceeding N is a broken invariant and ends the process,
// so it is only for counts the code itself bounds (never sized by a peer).
// A plain value, one thread at a time; copies and moves are element-wise.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "runtime/array_storage.h"
#include "runtime/tq_assert.h"

// Elements occupy slots 0 to size_ - 1 of s_, and size_ alone says which slots hold live objects.
// Growth goes through emplace_back, which constructs in the next slot; shrinking goes through
// pop_back, which destroys the last one. Constructors, assignments, clear and resize are built on
// these two. Elements never shift to other slots, so a pointer to one stays good until that
// element is destroyed.
template <class T, size_t N, class S = size_t>
class bounded_vector {
 public:
  using value_type = T;
  using size_type = S;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  bounded_vector() noexcept = default;
  template <std::input_iterator It>
  bounded_vector(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  bounded_vector(std::initializer_list<T> il) : bounded_vector(il.begin(), il.end()) {}
  bounded_vector(const bounded_vector& o) : bounded_vector(o.begin(), o.end()) {}
  // The source's elements are moved from one by one and then destroyed, so o ends empty, and
  // pointers into o do not carry over.
  bounded_vector(bounded_vector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    for (T& e : o) emplace_back(std::move(e));
    o.clear();
  }
  bounded_vector& operator=(const bounded_vector& o) {
    // Without this test, self-assignment would clear the very elements it is about to copy.
    if (this != &o) {
      clear();
      for (const T& e : o) push_back(e);
    }
    return *this;
  }
  bounded_vector& operator=(bounded_vector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      clear();
      for (T& e : o) emplace_back(std::move(e));
      o.clear();
    }
    return *this;
  }
  ~bounded_vector() { std::destroy(begin(), end()); }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    TQ_ASSERT(size_ < N);
    T* p = ::new (static_cast<void*>(s_.data() + size_)) T(std::forward<Args>(args)...);
    // Counted only once constructed: if T's constructor throws, size_ still covers just the live
    // elements. With N = 4, size_ 3 passes the check and becomes 4; the next call fails it.
    ++size_;
    return *p;
  }
  void pop_back() noexcept {
    TQ_ASSERT(size_ > 0);
    --size_;
    std::destroy_at(s_.data() + size_);
  }
  void clear() noexcept {
    // Destroyed from the back, as pop_back would.
    while (size_ > 0) pop_back();
  }
  void resize(size_t n) {
    TQ_ASSERT(n <= N);
    while (size_ > n) pop_back();
    while (size_ < n) emplace_back();
  }

  T& at(size_t i) noexcept {
    TQ_ASSERT(i < size_);
    return s_[i];
  }
  const T& at(size_t i) const noexcept {
    TQ_ASSERT(i < size_);
    return s_[i];
  }
  // Unlike at(), the index is not checked; front() and back() likewise need a non-empty vector.
  T& operator[](size_t i) noexcept { return s_[i]; }
  const T& operator[](size_t i) const noexcept { return s_[i]; }
  T& front() noexcept { return s_[0]; }
  const T& front() const noexcept { return s_[0]; }
  T& back() noexcept { return s_[size_ - 1]; }
  const T& back() const noexcept { return s_[size_ - 1]; }
  T* data() noexcept { return s_.data(); }
  const T* data() const noexcept { return s_.data(); }

  iterator begin() noexcept { return s_.data(); }
  iterator end() noexcept { return s_.data() + size_; }
  const_iterator begin() const noexcept { return s_.data(); }
  const_iterator end() const noexcept { return s_.data() + size_; }

  S size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr size_t capacity() noexcept { return N; }
  static constexpr size_t max_size() noexcept { return N; }

 private:
  // S must be able to represent N itself, the count when full.
  S size_ = 0;
  array_storage<T, N> s_;
};
