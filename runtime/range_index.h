// io::range_index: the ordered index under io::cache: data buffers whose
// byte ranges do not overlap, in ascending order. Two levels: leaves of up
// to kLeafSlots entries, each entry the buffer's end and start offsets
// beside its pointer, and one array with the last end of every leaf. Since
// the ranges are disjoint, the ends ascend with the starts, so a search
// reads ends only and follows no buffer: a binary search of the top array
// (small and shared by every operation, so mostly in the processor's
// cache) and one of a leaf (a few lines). The starts are there for the
// cache's overlap tests (does the buffer found begin before or after a
// range?), which would otherwise read the buffer itself: on the targets of
// bench/storage_road.sh (randwrite) that one load, a cache miss on the
// buffer next to each new write, was nine tenths of invalidate_locked's
// time, 3% of the daemons' samples. The red-black tree it replaced read one buffer,
// one cache miss, per level: ~15-20 on a cache of thousands of buffers.
// On node 0 of bench/replicated_write.sh the volume caches' share of the
// daemon's samples fell from 6.2% to 2.2% with it. bench/io_cache_bench.cpp,
// old and new alternating: a lookup among 4,096 cached buffers 44-73 ns
// against 68-92; add and remove the same within the noise; but on a small
// cache that stays in the processor's cache the tree is quicker (256
// buffers: lookup ~50 ns against ~30, add and remove ~200 against ~145).
//
// No lock of its own: the owner serialises every call. Iterators are
// positions, not node handles: every insert and erase invalidates all of
// them but returns a fresh one. An insert that would break the order, or
// an erase of end(), ends the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "runtime/io_types.h"

namespace io {

class data_buf;

class range_index {
  struct leaf;

 public:
  // 64 ends fill eight cache lines; a leaf splits in halves when full.
  static constexpr uint32_t kLeafSlots = 64;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = data_buf;
    using difference_type = std::ptrdiff_t;
    using pointer = data_buf*;
    using reference = data_buf&;

    iterator() noexcept = default;
    data_buf& operator*() const noexcept { return *leaf_->buf[pos_]; }
    data_buf* operator->() const noexcept { return leaf_->buf[pos_]; }
    // The buffer's range as indexed (its offset() and end()), read from
    // the leaf: no load of the buffer.
    io::off range_start() const noexcept { return io::off(leaf_->start[pos_]); }
    io::off range_end() const noexcept { return io::off(leaf_->end[pos_]); }
    iterator& operator++() noexcept {
      if (++pos_ == leaf_->n) *this = idx_->at(li_ + 1, 0);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.li_ == b.li_ && a.pos_ == b.pos_;
    }

   private:
    friend class range_index;
    iterator(const range_index* idx, size_t li, uint32_t pos) noexcept
        : idx_(idx), leaf_(li < idx->leaves_.size() ? idx->leaves_[li].get() : nullptr), li_(li), pos_(pos) {}

    const range_index* idx_ = nullptr;
    leaf* leaf_ = nullptr;
    size_t li_ = 0;
    uint32_t pos_ = 0;
  };

  range_index() = default;
  range_index(const range_index&) = delete;
  range_index& operator=(const range_index&) = delete;

  iterator begin() const noexcept { return at(0, 0); }
  iterator end() const noexcept { return iterator(this, leaves_.size(), 0); }
  bool empty() const noexcept { return size_ == 0; }
  size_t size() const noexcept { return size_; }

  // The first buffer that ends after `o` (the one holding byte `o`, if
  // any, else the first that starts after it), or end().
  iterator first_ending_after(io::off o) const noexcept;
  // The position of `b`, or end() when it is not indexed here.
  iterator find(const data_buf& b) const noexcept;
  // Puts `b` right before `pos` (end(): last) and returns its position.
  // `b` must end at or before the start of the buffer at `pos` and start at
  // or after the end of the one before.
  iterator insert(iterator pos, data_buf& b);
  // Takes out the buffer at `it` and returns the position of the next.
  iterator erase(iterator it);

 private:
  // Ends as plain numbers, the unused slots at the maximum: a search
  // counts the ends at or before an offset over all the slots, a loop the
  // compiler vectorises, with no branch to mispredict.
  struct leaf {
    leaf() noexcept { std::fill(end, end + kLeafSlots, kUnused); }
    uint64_t end[kLeafSlots];
    data_buf* buf[kLeafSlots];
    uint64_t start[kLeafSlots];  // [0, n) only
    uint32_t n = 0;
  };
  static constexpr uint64_t kUnused = ~uint64_t(0);

  // The position (li, pos), moved on to the next leaf when pos is past the
  // end of leaf li.
  iterator at(size_t li, uint32_t pos) const noexcept {
    if (li < leaves_.size() && pos == leaves_[li]->n) return iterator(this, li + 1, 0);
    return iterator(this, li, pos);
  }
  void add_leaf(size_t li, std::unique_ptr<leaf> l);
  void drop_leaf(size_t li);
  // Moves every entry of leaf li + 1 to the end of leaf li.
  void merge_next(size_t li);

  // last_end_[i] is the end of the last buffer of leaves_[i]; no leaf is
  // empty.
  std::vector<uint64_t> last_end_;
  std::vector<std::unique_ptr<leaf>> leaves_;
  size_t size_ = 0;
};

}  // namespace io
