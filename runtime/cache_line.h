// The cache-line size the runtime pads shared data to, so that counters
// written by different threads never share a line.
#pragma once

#include <cstddef>

namespace tq {
inline constexpr size_t cache_line_size = 64;
}
