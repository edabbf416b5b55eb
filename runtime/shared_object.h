// Sealed shared-memory objects the process keeps mapped for its whole life.
// tq::map_shared_object makes a memfd of `bytes` (pages come only as they
// are touched), seals it against any change of size and maps it shared; the
// daemon's users never unmap theirs (only a test's own instance is unmapped
// when the test drops it). A process that copies the daemon's buffers (the
// driver stand-in) may rely on that: an address in a mapping of a sealed
// memfd whose name starts with shared_object_prefix keeps naming the same
// bytes until the daemon ends, so it may map the object itself and copy
// with memcpy. Any thread; a failure is logged and returns nullptr, and the
// caller then uses the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq {

inline constexpr const char* shared_object_prefix = "tqd-";

uint8_t* map_shared_object(const char* name, size_t bytes);

}  // namespace tq
