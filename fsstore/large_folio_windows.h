// io::large_folio_windows: the 2 MiB windows of one replica file whose
// page cache a large buffered write filled, so that those pages can be let
// go just before a small write lands among them. Writeback workers call
// it: a pool's sync marks the windows of its clean large buffers, and a
// small buffer's write takes (drops, then unmarks) the windows it
// touches. Nothing fails: the drop is advice, and a window left marked
// only costs one more drop later.
//
// Why: a large write leaves large folios behind. They make a large read
// of the same range cheap (a 1 MiB pread from 1 MiB folios costs about a
// fifth of one from 4 KiB folios), but every later small write into one
// walks all of the folio's blocks under the file's lock. Letting the pages
// go at the sync instead, as this list once did, costs the reads dearly:
// the kernel reads them back in 4 KiB folios whenever the reads do not
// form one stream on one descriptor, which interleaved 1 MiB reads of a
// replica never do.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/io_types.h"

namespace io {

class large_folio_windows {
 public:
  // The largest folio the page cache makes on x86-64 (a PMD): a window
  // holds whole folios, so dropping it lets each of them go.
  static constexpr uint64_t window_size = 2 << 20;

  // Marks every window that `r` touches.
  void mark(io::range r);

  // For every marked window that `r` touches: calls drop(window's range),
  // then unmarks it. The lock is held across the drops, so a small write
  // that finds a window unmarked comes after its drop. Cheap while nothing
  // is marked.
  template <class Drop>
  void take(io::range r, Drop&& drop) {
    if (marked_.load(std::memory_order_acquire) == 0 || r.len() <= io::len(0)) return;
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t last = (r.end().to_ulong() - 1) / window_size;
    for (uint64_t w = r.start().to_ulong() / window_size; w <= last; ++w) {
      if (!test_locked(w)) continue;
      drop(io::range(io::off(w * window_size), io::len(int64_t(window_size))));
      clear_locked(w);
    }
  }

  // Windows marked now.
  size_t marked() const { return marked_.load(std::memory_order_acquire); }

 private:
  bool test_locked(uint64_t w) const { return w / 64 < bits_.size() && (bits_[w / 64] >> (w % 64)) & 1u; }
  void clear_locked(uint64_t w);

  // Leaf lock: nothing is taken while it is held (the drop is a system
  // call on the replica's file).
  std::mutex lock_;
  // Guarded by lock_: one bit a window, grown to the highest one marked
  // (64 KiB for a replica of 1 TiB written whole in large pieces).
  std::vector<uint64_t> bits_;
  // The number of bits set: written under lock_ (release), read without it
  // (acquire) so that a write after a mark sees the mark.
  std::atomic<size_t> marked_{0};
};

}  // namespace io
