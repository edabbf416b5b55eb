#include "runtime/range_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/data_buf.h"
#include "runtime/tq_assert.h"

namespace io {

namespace {

// The number of values at or before o in the ascending a[0, n): a binary
// search whose steps are conditional moves, not branches (a search's
// branches follow the offsets and mispredict half the time).
size_t count_at_or_before(const uint64_t* a, size_t n, uint64_t o) noexcept {
  if (n == 0) return 0;
  const uint64_t* b = a;
  while (n > 1) {
    const size_t half = n / 2;
    b = b[half] <= o ? b + half : b;
    n -= half;
  }
  return static_cast<size_t>(b - a) + (*b <= o);
}

}  // namespace

range_index::iterator range_index::first_ending_after(io::off at) const noexcept {
  const uint64_t o = at.to_ulong();
  const size_t li = count_at_or_before(last_end_.data(), last_end_.size(), o);
  if (li == leaves_.size()) return end();
  const leaf& l = *leaves_[li];
  // The leaf's last end is after o, so the position is inside the leaf.
  // Four independent counts: the eight lines of ends are loaded in
  // parallel rather than one compare after another.
  uint32_t c[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < kLeafSlots; i += 4) {
    c[0] += l.end[i] <= o;
    c[1] += l.end[i + 1] <= o;
    c[2] += l.end[i + 2] <= o;
    c[3] += l.end[i + 3] <= o;
  }
  return iterator(this, li, c[0] + c[1] + c[2] + c[3]);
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
  std::copy(r.end, r.end + r.n, l.end + l.n);  // r's unused ends follow
  std::copy(r.buf, r.buf + r.n, l.buf + l.n);
  std::copy(r.start, r.start + r.n, l.start + l.n);
  l.n += r.n;
  last_end_[li] = l.end[l.n - 1];
  drop_leaf(li + 1);
}

range_index::iterator range_index::insert(iterator pos, data_buf& b) {
  TQ_ASSERT(pos.idx_ == this);
  if (leaves_.empty()) {
    auto l = std::make_unique<leaf>();
    l->end[0] = b.end().to_ulong();
    l->buf[0] = &b;
    l->start[0] = b.offset().to_ulong();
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
  // after starts at or after b's end (both read from the leaves, not from
  // the buffers).
  {
    const leaf& l = *leaves_[li];
    const uint64_t prev_end = p > 0 ? l.end[p - 1] : li > 0 ? last_end_[li - 1] : 0;
    TQ_ASSERT(prev_end <= b.offset().to_ulong());
    const uint64_t next_offset =
        p < l.n ? l.start[p] : li + 1 < leaves_.size() ? leaves_[li + 1]->start[0] : kUnused;
    TQ_ASSERT(b.end().to_ulong() <= next_offset);
  }
  if (leaves_[li]->n == kLeafSlots) {
    // Full: the upper half moves to a new leaf after it.
    leaf& l = *leaves_[li];
    constexpr uint32_t half = kLeafSlots / 2;
    auto r = std::make_unique<leaf>();
    std::copy(l.end + half, l.end + kLeafSlots, r->end);
    std::copy(l.buf + half, l.buf + kLeafSlots, r->buf);
    std::copy(l.start + half, l.start + kLeafSlots, r->start);
    r->n = kLeafSlots - half;
    l.n = half;
    std::fill(l.end + half, l.end + kLeafSlots, kUnused);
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
  std::copy_backward(l.start + p, l.start + l.n, l.start + l.n + 1);
  l.end[p] = b.end().to_ulong();
  l.buf[p] = &b;
  l.start[p] = b.offset().to_ulong();
  ++l.n;
  if (p == l.n - 1) last_end_[li] = l.end[p];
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
  std::copy(l.start + p + 1, l.start + l.n, l.start + p);
  --l.n;
  l.end[l.n] = kUnused;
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
