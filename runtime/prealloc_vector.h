// prealloc_allocator and prealloc_vector: a vector that keeps its first N
// elements inside itself and allocates only when it grows past N.
//
// The allocator carries room for N elements (s_) and hands it out for any
// request of at most N elements, the heap otherwise. Its room is part of the
// allocator object, so an allocator is never copied or moved: a copy would
// either share that room or leave a container pointing into the source. A
// std::vector declared with this allocator directly can therefore be neither
// copied nor moved (it does not compile); its owner reserves N at
// construction so the room is handed out once, while it holds elements.
//
// prealloc_vector does that reservation itself and adds copy and move that
// transfer elements, never storage: a moved-to vector owns its own room, and
// the source is left empty on its own room. Plain values, one thread at a
// time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "runtime/array_storage.h"

template <class T, size_t N>
class prealloc_allocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;
  template <class U>
  struct rebind {
    using other = prealloc_allocator<U, N>;
  };

  prealloc_allocator() noexcept = default;
  prealloc_allocator(const prealloc_allocator&) = delete;
  prealloc_allocator& operator=(const prealloc_allocator&) = delete;

  T* allocate(size_t n) {
    if (n <= N) return s_.data();
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, size_t) noexcept {
    if (p != s_.data()) ::operator delete(p, std::align_val_t{alignof(T)});
  }
  bool is_inline(const T* p) const noexcept { return p == s_.data(); }

  // Storage from one allocator can be released only by that allocator.
  friend bool operator==(const prealloc_allocator& a, const prealloc_allocator& b) noexcept {
    return &a == &b;
  }

 private:
  array_storage<T, N> s_;
};

template <class T, size_t prealloc_size>
class prealloc_vector : public std::vector<T, prealloc_allocator<T, prealloc_size>> {
  using base = std::vector<T, prealloc_allocator<T, prealloc_size>>;

 public:
  prealloc_vector() { base::reserve(prealloc_size); }
  prealloc_vector(std::initializer_list<T> il) : prealloc_vector() {
    base::insert(base::end(), il.begin(), il.end());
  }
  template <std::input_iterator It>
  prealloc_vector(It first, It last) : prealloc_vector() {
    base::insert(base::end(), first, last);
  }
  explicit prealloc_vector(size_t n) : prealloc_vector() { base::resize(n); }

  prealloc_vector(const prealloc_vector& o) : prealloc_vector() {
    base::insert(base::end(), o.begin(), o.end());
  }
  // Moves the elements one by one into this vector's own room (or one heap
  // block of its own); the source keeps its storage and ends up empty.
  prealloc_vector(prealloc_vector&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
      : prealloc_vector() {
    take(o);
  }
  prealloc_vector& operator=(const prealloc_vector& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  prealloc_vector& operator=(prealloc_vector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      base::clear();
      take(o);
    }
    return *this;
  }

  // std::vector::assign copies the allocator on reallocation; these keep
  // the elements on this vector's own storage instead.
  template <std::input_iterator It>
  void assign(It first, It last) {
    base::clear();
    base::insert(base::end(), first, last);
  }
  void assign(std::initializer_list<T> il) { assign(il.begin(), il.end()); }
  void assign(size_t n, const T& v) {
    base::clear();
    base::insert(base::end(), n, v);
  }

  // True while the elements live in the inline room.
  bool is_inline() const noexcept { return base::capacity() <= prealloc_size; }

  void swap(prealloc_vector& o) {
    prealloc_vector tmp(std::move(*this));
    *this = std::move(o);
    o = std::move(tmp);
  }
  friend void swap(prealloc_vector& a, prealloc_vector& b) { a.swap(b); }

  // Rebuilding in a temporary container would hand out a second inline room.
  void shrink_to_fit() = delete;

 private:
  void take(prealloc_vector& o) {
    base::reserve(o.size());
    for (T& e : o) base::emplace_back(std::move(e));
    o.clear();
  }
};
