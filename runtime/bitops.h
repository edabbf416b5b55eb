// Round-robin search for the next set bit, used by the schedulers to pick
// the next non-empty queue after the one last served. Pure functions.
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstddef>
#include <cstdint>

#include "runtime/tq_assert.h"

namespace tq::bitops {

// The first set bit after `last`; when there is none, the first set bit
// from 0 (which may be `last` itself); the bitset's size when none is set.
// A `last` at or beyond the final index starts at 0.
inline size_t next_set(const boost::dynamic_bitset<uint64_t>& bits, size_t last) {
  using bitset = boost::dynamic_bitset<uint64_t>;
  if (!bits.empty() && last < bits.size() - 1) {
    size_t r = bits.find_next(last);
    if (r != bitset::npos) return r;
  }
  size_t r = bits.find_first();
  return r == bitset::npos ? bits.size() : r;
}

// The lowest set bit of `word` above `last` (0..63); when there is none, the
// lowest set bit at or below it. Callers test the word for zero first.
inline unsigned next_set(uint64_t word, unsigned last) {
  if (word == 0) TQ_ASSERT(0);
  uint64_t above = last >= 63 ? 0 : word & (~uint64_t{0} << (last + 1));
  return static_cast<unsigned>(__builtin_ctzll(above ? above : word));
}

}  // namespace tq::bitops
