// io::cache: the data buffers of one volume whose bytes are newer than the
// storage below, indexed by byte range. The newest data wins: adding a
// buffer removes every cached byte it overlaps, cutting older buffers into
// pieces of their roots; with dependency tracking the new buffer is also
// recorded as waiting for each older buffer's writeback.
//
// Any worker may call; lock_ serialises every operation. The cache holds one
// reference per cached buffer; references it hands out stay valid after the
// call. Callbacks (empty callbacks from remove, the f of apply) run under
// lock_ and must not call back into the same cache. Buffers keep a pointer
// to the cache they were added to: their owners remove them before the
// cache is destroyed. Broken invariants (a buffer added twice, an empty
// buffer) end the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/data_buf.h"
#include "runtime/prealloc_vector.h"
#include "runtime/range_index.h"
#include "runtime/tq_mutex.h"

namespace io {

class cache {
 public:
  using CacheEmptyCallback = std::function<void(tq::Status)>;

  explicit cache(bool track_dependencies) noexcept : track_dependencies_(track_dependencies) {}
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
  // reported. f runs under lock_.
  template <class F>
  void apply(io::range range, F&& f);

  // Calls `cb` when the cache next becomes empty (from remove), or at once
  // with 0 if it is empty now.
  void add_cache_empty_cb(CacheEmptyCallback cb);

  bool empty();
  size_t size();

 private:
  using iterator = range_index::iterator;
  // References the cache gave up while holding lock_: dropped after it is
  // released, so that a buffer's dispose() never runs under the lock (it
  // may end a request that uses this cache again). Inline room keeps the
  // usual add and remove free of allocation.
  using drop_list = prealloc_vector<data_buf*, 16>;

  // The rest run with lock_ held.
  iterator first_ending_after(io::off o) { return map_.first_ending_after(o); }
  iterator insert_locked(iterator hint, data_buf& b);
  iterator erase_locked(iterator it, drop_list& drops);
  iterator split(iterator it, io::len len, drop_list& drops);
  iterator invalidate_locked(io::range range, data_buf* newer, drop_list& drops);
  static void drop_all(drop_list& drops) noexcept;

  tq::mutex lock_;
  // Guarded by lock_: the cached buffers by start offset, none overlapping.
  range_index map_;
  // Guarded by lock_, in registration order.
  std::vector<CacheEmptyCallback> empty_cache_cb_;
  // Fixed at construction.
  const bool track_dependencies_;
};

template <class F>
void cache::apply(io::range range, F&& f) {
  std::lock_guard<tq::mutex> g(lock_);
  for (auto it = first_ending_after(range.start()); !io::empty(range) && it != map_.end(); ++it) {
    if (it.range_start() >= range.end()) break;
    if (range.start() < it.range_start()) range = io::range(it.range_start(), range.end());
    const io::off part_end = std::min(it.range_end(), range.end());
    f(io::range(range.start(), part_end), ref(&*it, tq::ref_action::clone));
    if (part_end == range.end()) break;
    range = io::range(part_end, range.end());
  }
}

}  // namespace io
