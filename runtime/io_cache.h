// io::cache: the data buffers of one volume whose bytes are newer than the
// storage below, indexed by byte range. The newest data wins: adding a
// buffer removes every cached byte it overlaps, cutting older buffers into
// pieces of their roots; with dependency tracking the new buffer is also
// recorded as waiting for each older buffer's writeback.
//
// Any worker may call. The index is kept in shards, each an ordered index
// under a lock of its own: the volume is cut into regions of 2^region_shift
// bytes, region i belongs to shard i % shards, and every cached entry lies
// inside one region (a buffer that crosses a region boundary is cached as
// pieces of itself, one per region). An operation takes the locks of the
// shards its range touches, in ascending shard order, and holds them for
// its whole run, so it is atomic as with one lock; operations on ranges of
// different shards run side by side. A cache of one shard keeps every
// buffer whole in one index. A root's dependents list is appended under the
// lock of the shard holding the piece cut, and also under dep_lock_ when
// the root's pieces lie in several regions.
//
// The cache holds one reference per cached entry; references it hands out
// stay valid after the call. Callbacks (empty callbacks from remove, the f
// of apply) run under the shard locks and must not call back into the same
// cache. Buffers keep a pointer to the cache they were added to: their
// owners remove them before the cache is destroyed. Broken invariants (a
// buffer added twice, an empty buffer) end the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/data_buf.h"
#include "runtime/prealloc_vector.h"
#include "runtime/range_index.h"
#include "runtime/region_shards.h"
#include "runtime/tq_mutex.h"

namespace io {

class cache {
 public:
  using CacheEmptyCallback = std::function<void(tq::Status)>;

  // Regions of 1 MiB: a write of up to 1 MiB aligned to its size stays
  // whole, and 4 KiB writes spread over every shard.
  static constexpr unsigned default_region_shift = 20;
  static constexpr uint32_t max_shards = 64;

  // shards: 1 to max_shards.
  explicit cache(bool track_dependencies, uint32_t shards = 1, unsigned region_shift = default_region_shift);
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;
  // Calls the registered empty callbacks with io_error, then drops every
  // cached buffer.
  ~cache();

  // Caches `buf` (a buffer not in any cache, with at least one byte) over
  // whatever it overlaps; the cache takes its own reference.
  void add(data_buf& buf);
  // Removes every cached byte of `range` without adding anything.
  void invalidate(io::range range);
  // Removes `buf`, or the pieces cut from it; then, if the cache is empty,
  // calls the empty callbacks with 0 and forgets them.
  void remove(data_buf& buf);

  // The cached buffer with the lowest start that overlaps [off, off + len),
  // or null.
  ref lookup(io::off off, io::len len);
  ref lookup(io::range r) { return lookup(r.start(), r.len()); }
  // The first cached buffer that ends after `off`, or null.
  ref lookup_next(io::off off);

  // Calls f(io::range part, ref buf) for each cached buffer overlapping
  // `range`, in ascending order, `part` clipped to `range`; gaps are not
  // reported. f runs under the shard locks.
  template <class F>
  void apply(io::range range, F&& f);

  // Calls `cb` when the cache next becomes empty (from remove), or at once
  // with 0 if it is empty now.
  void add_cache_empty_cb(CacheEmptyCallback cb);

  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  // Cached entries: buffers cached whole and pieces.
  size_t size() const { return count_.load(std::memory_order_acquire); }

  // Tests force interleavings here: "emptied" runs in remove after the
  // last entry left (shard locks held), before the empty callbacks are
  // looked at. Set only while no operation runs.
  void set_sync_point(std::function<void(const char*)> f) { sync_point_ = std::move(f); }

 private:
  using iterator = range_index::iterator;
  // References the cache gave up while holding its locks: dropped after
  // they are released, so that a buffer's dispose() never runs under them
  // (it may end a request that uses this cache again). Inline room keeps
  // the usual add and remove free of allocation.
  using drop_list = prealloc_vector<data_buf*, 16>;

  struct alignas(64) shard {
    tq::mutex lock;
    // Guarded by lock: the cached entries of the shard's regions by start
    // offset, none overlapping, none crossing a region boundary.
    range_index map;
  };
  // One operation's changes: the references to drop after the locks, and
  // the change of the entry count, made once at the end of the operation
  // (never a passing zero while a buffer is cut).
  struct op {
    drop_list drops;
    long delta = 0;
  };
  // Holds the locks of the shards in `mask`, taken in ascending order.
  struct locked : shard_locks<shard> {
    locked(cache& c, uint64_t mask) : shard_locks<shard>(c.shards_.get(), mask) {}
  };

  uint64_t region(io::off o) const { return region_of(o, region_shift_); }
  shard& shard_at(io::off o) const { return shards_[region(o) % nshards_]; }
  uint64_t all_shards() const { return all_shards_mask(nshards_); }
  // The shards a non-empty range touches.
  uint64_t shards_of(io::range r) const { return shards_mask_of(r, nshards_, region_shift_); }
  // Calls f(shard&, part) for each region `r` touches, in ascending order,
  // with the part of r inside it (adds of buffers crossing regions, and
  // applies over fewer regions than shards).
  template <class F>
  void for_each_region(io::range r, F&& f) const;

  // The rest run with the shard's lock held.
  iterator insert_locked(shard& s, iterator hint, data_buf& b, op& o);
  iterator erase_locked(shard& s, iterator it, op& o);
  iterator split(shard& s, iterator it, io::len len, op& o);
  iterator invalidate_locked(shard& s, io::range range, data_buf* newer, op& o);
  // Records that `newer` waits for the writeback of the cached `older`.
  void record_dependent(data_buf& older, data_buf& newer);
  // Applies o's count change; when it empties the cache, calls and forgets
  // the empty callbacks (only remove asks for this).
  void settle(op& o, bool call_empty);
  static void drop_all(drop_list& drops) noexcept;

  // Fixed at construction.
  const bool track_dependencies_;
  const uint32_t nshards_;
  const unsigned region_shift_;
  const std::unique_ptr<shard[]> shards_;
  // Entries over every shard, changed under the locks of the shards an
  // operation holds; read without a lock.
  std::atomic<size_t> count_{0};
  // Taken after shard locks, or alone: the callbacks, in registration
  // order.
  tq::mutex cb_lock_;
  std::vector<CacheEmptyCallback> empty_cache_cb_;
  // Taken after shard locks: appends to the dependents list of a root cached
  // across regions.
  tq::mutex dep_lock_;
  std::function<void(const char*)> sync_point_;
};

template <class F>
void cache::for_each_region(io::range r, F&& f) const {
  for_each_region_part(r, nshards_, region_shift_, [&](io::range part) { f(shard_at(part.start()), part); });
}

template <class F>
void cache::apply(io::range range, F&& f) {
  if (io::empty(range)) return;
  locked g(*this, shards_of(range));
  auto report = [&](const iterator& it) {
    const io::off s = std::max(it.range_start(), range.start()), e = std::min(it.range_end(), range.end());
    f(io::range(s, e), ref(&*it, tq::ref_action::clone));
  };
  if (nshards_ == 1 || region(range.end() - io::len(1)) - region(range.start()) < nshards_) {
    // A region at a time: one search each.
    for_each_region(range, [&](shard& s, io::range part) {
      for (auto it = s.map.first_ending_after(part.start()); it != s.map.end(); ++it) {
        if (it.range_start() >= part.end()) break;
        report(it);
      }
    });
    return;
  }
  // A range over more regions than shards: the shards' entries merged by
  // start, one search per shard.
  iterator its[max_shards];
  for (uint32_t i = 0; i < nshards_; ++i) its[i] = shards_[i].map.first_ending_after(range.start());
  for (;;) {
    int best = -1;
    for (uint32_t i = 0; i < nshards_; ++i) {
      if (its[i] == shards_[i].map.end() || its[i].range_start() >= range.end()) continue;
      if (best < 0 || its[i].range_start() < its[best].range_start()) best = int(i);
    }
    if (best < 0) return;
    report(its[best]);
    ++its[best];
  }
}

}  // namespace io
