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
// A device keeps a second set the other way round: the windows small
// writes filled with 4 KiB folios, let go before a large write lands in
// them, so that it gets large folios instead of paying for each small one.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
  // then unmarks it. Returns only once the windows `r` touches are
  // unmarked: a small write that finds its window marked while another
  // writer drops it waits for that drop to end. Drops of different windows
  // run at once (the lock is not held across one). Cheap while nothing is
  // marked.
  template <class Drop>
  void take(io::range r, Drop&& drop) {
    if (marked_.load(std::memory_order_acquire) == 0 || r.len() <= io::len(0)) return;
    const uint64_t last = (r.end().to_ulong() - 1) / window_size;
    std::unique_lock<std::mutex> g(lock_);
    for (uint64_t w = r.start().to_ulong() / window_size; w <= last; ++w) {
      while (test_locked(w)) {
        if (dropping_locked(w)) {
          dropped_.wait(g);
          continue;
        }
        dropping_.push_back(w);
        g.unlock();
        drop(io::range(io::off(w * window_size), io::len(int64_t(window_size))));
        g.lock();
        clear_locked(w);
        dropping_.erase(std::find(dropping_.begin(), dropping_.end(), w));
        dropped_.notify_all();
      }
    }
  }

  // Windows marked now.
  size_t marked() const { return marked_.load(std::memory_order_acquire); }

 private:
  bool test_locked(uint64_t w) const { return w / 64 < bits_.size() && (bits_[w / 64] >> (w % 64)) & 1u; }
  bool dropping_locked(uint64_t w) const {
    return std::find(dropping_.begin(), dropping_.end(), w) != dropping_.end();
  }
  void clear_locked(uint64_t w);

  // Leaf lock: nothing is taken while it is held, and the drops (system
  // calls on the replica's file) run without it.
  std::mutex lock_;
  std::condition_variable dropped_;  // a drop ended
  // Guarded by lock_: one bit a window, grown to the highest one marked
  // (64 KiB for a replica of 1 TiB written whole by large writes).
  std::vector<uint64_t> bits_;
  // Guarded by lock_: the windows being dropped now (at most one a
  // writeback worker).
  std::vector<uint64_t> dropping_;
  // The number of bits set: written under lock_ (release), read without it
  // (acquire) so that a write after a mark sees the mark.
  std::atomic<size_t> marked_{0};
};

}  // namespace io
