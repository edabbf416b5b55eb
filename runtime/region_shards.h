// Offsets of a volume cut into regions of 2^shift bytes, region i kept by
// shard i % count, for structures that keep their entries in shards under
// locks of their own (io::cache, tq::brlock_map). A set of shards is a
// 64-bit mask, so there are at most 64. Several shards' locks are always
// taken in ascending shard order, the one order every holder of more than
// one uses, so two operations never wait for each other's shards.
//
// Pure functions and a scoped hold; no state of their own.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "runtime/io_types.h"

namespace io {

inline uint64_t region_of(off o, unsigned shift) { return o.to_ulong() >> shift; }

// The end of the region that holds o.
inline off region_end(off o, unsigned shift) { return off((region_of(o, shift) + 1) << shift); }

// Calls f(part) for the part of r inside each region it touches, in
// ascending order; with one shard (a single region, whatever the offset)
// f(r) once. An empty r has no parts unless there is one shard.
template <class F>
void for_each_region_part(range r, uint32_t count, unsigned shift, F&& f) {
  if (count == 1) {
    f(r);
    return;
  }
  for (off at = r.start(); at < r.end();) {
    const off e = std::min(region_end(at, shift), r.end());
    f(range(at, e));
    at = e;
  }
}

// The mask of all `count` shards.
inline uint64_t all_shards_mask(uint32_t count) {
  return count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
}

// The shards whose regions r touches (r not empty).
inline uint64_t shards_mask_of(range r, uint32_t count, unsigned shift) {
  if (count == 1) return 1;
  const uint64_t first = region_of(r.start(), shift), last = region_of(r.end() - len(1), shift);
  if (last - first + 1 >= count) return all_shards_mask(count);
  uint64_t mask = 0;
  for (uint64_t i = first; i <= last; ++i) mask |= uint64_t(1) << (i % count);
  return mask;
}

// Holds the `lock` members of the shards in `mask`, taken in ascending
// order, until it ends.
template <class Shard>
class shard_locks {
 public:
  shard_locks(Shard* shards, uint64_t mask) : shards_(shards), mask_(mask) {
    for (uint64_t m = mask_; m; m &= m - 1) shards_[std::countr_zero(m)].lock.lock();
  }
  ~shard_locks() {
    for (uint64_t m = mask_; m; m &= m - 1) shards_[std::countr_zero(m)].lock.unlock();
  }
  shard_locks(const shard_locks&) = delete;
  shard_locks& operator=(const shard_locks&) = delete;

 private:
  Shard* const shards_;
  const uint64_t mask_;
};

}  // namespace io
