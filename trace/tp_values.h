// What a tracepoint field records of an argument: the value conversion
// shared by every provider's field expressions.
//
// Integers and bool pass through; an enumeration records its numeric value;
// a one-member value type records its member: the byte types through their
// accessors (so that a signed length stays signed and sign-extends into a
// wider field), every other one (node and pool ids, flag words, node
// subsets, all unsigned) by the bits of its member. The field's own type
// then narrows (keeping the low-order bits) or widens the result. Pure
// functions; any thread, no failure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tq::trace {

namespace detail {
template <std::size_t N>
struct bits_of;
template <>
struct bits_of<1> { using type = uint8_t; };
template <>
struct bits_of<2> { using type = uint16_t; };
template <>
struct bits_of<4> { using type = uint32_t; };
template <>
struct bits_of<8> { using type = uint64_t; };
}  // namespace detail

// The number a field records for an argument. Value types are read by their
// bits rather than by an accessor so that the catalogue does not depend on
// each owner's spelling of it; the checks below reject any type whose bits
// are not exactly one integer (padding, odd sizes, pointers inside).
template <class T>
constexpr auto raw(const T& v) noexcept {
  if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (requires { v.to_long(); }) {  // io::len
    return v.to_long();
  } else if constexpr (requires { v.to_int(); }) {  // io::len32
    return v.to_int();
  } else if constexpr (requires { v.to_ulong(); }) {  // io::off
    return v.to_ulong();
  } else {
    static_assert(std::is_trivially_copyable_v<T>, "a traced value type must be trivially copyable");
    static_assert(std::has_unique_object_representations_v<T>,
                  "a traced value type must hold exactly one integer, without padding");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                  "a traced value type must be 1, 2, 4 or 8 bytes wide");
    return std::bit_cast<typename detail::bits_of<sizeof(T)>::type>(v);
  }
}

}  // namespace tq::trace
