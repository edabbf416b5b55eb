// Byte-level access to node-to-node wire bodies.
//
// Bodies are little-endian structures sent byte for byte. Where a field can
// lie at an offset that is not a multiple of its alignment (a read/write body
// after an odd number of proxy targets, timestamps after an odd number of
// checksums, write-done records packed back to back), it is read and written
// with these memcpy-based helpers, never through a cast pointer. Pure
// functions; any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "wire bodies are sent byte for byte and must be little-endian");

namespace wire {

template <class T>
T load(const void* p) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::array<std::byte, sizeof(T)> raw;
  std::memcpy(raw.data(), p, sizeof(T));
  return std::bit_cast<T>(raw);
}

template <class T>
void store(void* p, const T& v) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof(T));
}

inline const uint8_t* at(const void* p, size_t off) noexcept { return static_cast<const uint8_t*>(p) + off; }
inline uint8_t* at(void* p, size_t off) noexcept { return static_cast<uint8_t*>(p) + off; }

}  // namespace wire
