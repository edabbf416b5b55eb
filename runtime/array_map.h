// array_map and vector_map: an array or a vector indexed by an enumeration or
// an id type whose integer value is the position, so that a table per node
// id or per message id cannot be indexed by the wrong kind of number.
// Plain values, one thread at a time; at() checks the bound by assertion.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "runtime/tq_assert.h"

namespace tq::detail {
template <class Index>
constexpr size_t index_position(Index i) noexcept {
  if constexpr (std::is_enum_v<Index>)
    return static_cast<size_t>(static_cast<std::underlying_type_t<Index>>(i));
  else
    return static_cast<size_t>(i);
}
}  // namespace tq::detail

template <class T, class Index, size_t N>
class array_map : public std::array<T, N> {
  using base = std::array<T, N>;

 public:
  constexpr T& operator[](Index i) noexcept { return base::operator[](tq::detail::index_position(i)); }
  constexpr const T& operator[](Index i) const noexcept {
    return base::operator[](tq::detail::index_position(i));
  }
  constexpr T& at(Index i) noexcept {
    TQ_ASSERT(tq::detail::index_position(i) < N);
    return base::operator[](tq::detail::index_position(i));
  }
  constexpr const T& at(Index i) const noexcept {
    TQ_ASSERT(tq::detail::index_position(i) < N);
    return base::operator[](tq::detail::index_position(i));
  }
  using base::size;
};

template <class BaseVec, class Index>
class vector_map : public BaseVec {
 public:
  using BaseVec::BaseVec;
  using value_type = typename BaseVec::value_type;

  value_type& operator[](Index i) noexcept { return BaseVec::operator[](tq::detail::index_position(i)); }
  const value_type& operator[](Index i) const noexcept {
    return BaseVec::operator[](tq::detail::index_position(i));
  }
  value_type& at(Index i) noexcept {
    TQ_ASSERT(tq::detail::index_position(i) < BaseVec::size());
    return BaseVec::operator[](tq::detail::index_position(i));
  }
  const value_type& at(Index i) const noexcept {
    TQ_ASSERT(tq::detail::index_position(i) < BaseVec::size());
    return BaseVec::operator[](tq::detail::index_position(i));
  }
  using BaseVec::resize;
  using BaseVec::size;
  void reserve(size_t n) {
    if constexpr (requires(BaseVec& v) { v.reserve(n); }) BaseVec::reserve(n);
  }
};
