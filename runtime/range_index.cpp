#include "runtime/range_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/data_buf.h"
#include "runtime/tq_assert.h"

namespace io {

range_index::iterator range_index::first_ending_after(io::off o) const noexcept {
  const size_t li = std::upper_bound(last_end_.begin(), last_end_.end(), o) - last_end_.begin();
  if (li == leaves_.size()) return end();
  const leaf& l = *leaves_[li];
  // The leaf's last end is after o, so the position is inside the leaf.
  const uint32_t pos = static_cast<uint32_t>(std::upper_bound(l.end, l.end + l.n, o) - l.end);
  return iterator(this, li, pos);
}

range_index::iterator range_index::find(const data_buf& b) const noexcept {
  // Ranges are never empty, so an indexed b is the first to end after its
  // own start.
  iterator it = first_ending_after(b.offset());
  if (it == end() || &*it != &b) return end();
  return it;
}

void range_index::add_leaf(size_t li, std::unique_ptr<leaf> l) {
  last_end_.insert(last_end_.begin() + li, l->end[l->n - 1]);
  leaves_.insert(leaves_.begin() + li, std::move(l));
}

void range_index::drop_leaf(size_t li) {
  last_end_.erase(last_end_.begin() + li);
  leaves_.erase(leaves_.begin() + li);
}

void range_index::merge_next(size_t li) {
  leaf& l = *leaves_[li];
  const leaf& r = *leaves_[li + 1];
  TQ_ASSERT(l.n + r.n <= kLeafSlots);
  std::copy(r.end, r.end + r.n, l.end + l.n);
  std::copy(r.buf, r.buf + r.n, l.buf + l.n);
  l.n += r.n;
  last_end_[li] = l.end[l.n - 1];
  drop_leaf(li + 1);
}

range_index::iterator range_index::insert(iterator pos, data_buf& b) {
  TQ_ASSERT(pos.idx_ == this);
  if (leaves_.empty()) {
    auto l = std::make_unique<leaf>();
    l->end[0] = b.end();
    l->buf[0] = &b;
    l->n = 1;
    add_leaf(0, std::move(l));
    ++size_;
    return iterator(this, 0, 0);
  }
  size_t li = pos.li_;
  uint32_t p = pos.pos_;
  if (li == leaves_.size()) {
    --li;
    p = leaves_[li]->n;
  } else if (p == 0 && li > 0 && leaves_[li - 1]->n < kLeafSlots) {
    // Between two leaves: the end of the earlier one, while it has room.
    --li;
    p = leaves_[li]->n;
  }
  // The order: the buffer before ends at or before b's start, the one
  // after starts at or after b's end.
  {
    const leaf& l = *leaves_[li];
    const io::off prev_end = p > 0 ? l.end[p - 1] : li > 0 ? last_end_[li - 1] : io::off(0);
    TQ_ASSERT((p == 0 && li == 0) || prev_end <= b.offset());
    const data_buf* next = p < l.n ? l.buf[p] : li + 1 < leaves_.size() ? leaves_[li + 1]->buf[0] : nullptr;
    TQ_ASSERT(next == nullptr || b.end() <= next->offset());
  }
  if (leaves_[li]->n == kLeafSlots) {
    // Full: the upper half moves to a new leaf after it.
    leaf& l = *leaves_[li];
    constexpr uint32_t half = kLeafSlots / 2;
    auto r = std::make_unique<leaf>();
    std::copy(l.end + half, l.end + kLeafSlots, r->end);
    std::copy(l.buf + half, l.buf + kLeafSlots, r->buf);
    r->n = kLeafSlots - half;
    l.n = half;
    last_end_[li] = l.end[half - 1];
    add_leaf(li + 1, std::move(r));
    if (p > half) {
      ++li;
      p -= half;
    }
  }
  leaf& l = *leaves_[li];
  std::copy_backward(l.end + p, l.end + l.n, l.end + l.n + 1);
  std::copy_backward(l.buf + p, l.buf + l.n, l.buf + l.n + 1);
  l.end[p] = b.end();
  l.buf[p] = &b;
  ++l.n;
  if (p == l.n - 1) last_end_[li] = b.end();
  ++size_;
  return iterator(this, li, p);
}

range_index::iterator range_index::erase(iterator it) {
  TQ_ASSERT(it.idx_ == this);
  TQ_ASSERT(it.li_ < leaves_.size());
  size_t li = it.li_;
  uint32_t p = it.pos_;
  leaf& l = *leaves_[li];
  TQ_ASSERT(p < l.n);
  std::copy(l.end + p + 1, l.end + l.n, l.end + p);
  std::copy(l.buf + p + 1, l.buf + l.n, l.buf + p);
  --l.n;
  --size_;
  if (l.n == 0) {
    drop_leaf(li);
    return at(li, 0);
  }
  if (p == l.n) last_end_[li] = l.end[l.n - 1];
  // A quarter-full leaf joins a neighbour when both fit in three quarters
  // of one, so that the leaves stay at least a quarter full on the whole
  // and the top array short.
  if (l.n < kLeafSlots / 4) {
    constexpr uint32_t fit = kLeafSlots * 3 / 4;
    if (li + 1 < leaves_.size() && l.n + leaves_[li + 1]->n <= fit) {
      merge_next(li);
    } else if (li > 0 && leaves_[li - 1]->n + l.n <= fit) {
      p += leaves_[li - 1]->n;
      --li;
      merge_next(li);
    }
  }
  return at(li, p);
}

}  // namespace io
