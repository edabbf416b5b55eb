// array_storage: raw, suitably aligned room for N elements of T whose
// constructor and destructor do nothing. The owner constructs and destroys
// elements one by one (bounded_vector, prealloc_allocator). Copying it
// copies nothing: the room belongs to its owner.
#pragma once

#include <cstddef>

template <class T, size_t N>
struct array_storage {
  array_storage() noexcept {}
  ~array_storage() {}
  array_storage(const array_storage&) noexcept {}
  array_storage& operator=(const array_storage&) noexcept { return *this; }

  T* data() noexcept { return a_; }
  const T* data() const noexcept { return a_; }
  T& operator[](size_t i) noexcept { return a_[i]; }
  const T& operator[](size_t i) const noexcept { return a_[i]; }

  union {
    T a_[N];
  };
};
