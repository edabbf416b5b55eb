// ts::MergeState: the n-way merge of a replica's timestamp listing. Its
// inputs are sorted record vectors (the memory maps, copied and sorted) and
// level cursors; the merge gives one record per block, the newest, to the
// caller's accept test and output.
//
// One thread at a time; the cursors keep their files open while the merge
// runs, so no lock is held. Nothing here fails: a level cursor whose read
// failed (reported by the level) just ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/tq_assert.h"
#include "target/ts/seams.h"

namespace ts {

class MergeState {
 public:
  using mem_iterator = std::vector<disk::TimestampRecord>::const_iterator;

  // One input and its position; memory inputs are numbered first, in the
  // order they were added, then the level inputs.
  class MergeIterator {
   public:
    MergeIterator(int pos, mem_iterator it, mem_iterator end) : pos_(pos), is_mem_(true), it_(it), end_(end) {}
    MergeIterator(int pos, Levels::Cursor* cur) : pos_(pos), is_mem_(false), cur_(cur) {}
    const disk::TimestampRecord& operator*() const { return is_mem_ ? *it_ : cur_->record(); }
    MergeIterator& operator++() {
      if (is_mem_)
        ++it_;
      else
        cur_->next();
      return *this;
    }
    bool end() const { return is_mem_ ? it_ == end_ : cur_->at_end(); }
    int pos() const { return pos_; }

   private:
    int pos_;
    bool is_mem_;
    mem_iterator it_{}, end_{};
    Levels::Cursor* cur_ = nullptr;
  };

  MergeState() = default;
  MergeState(const MergeState&) = delete;
  MergeState& operator=(const MergeState&) = delete;

  // Inputs hold at least one record when added, and are all added before
  // the first merge_nway.
  void add(mem_iterator it, mem_iterator end) {
    TQ_ASSERT(it != end && ms_itr_.empty());
    ilist_mem_.emplace_back(it, end);
  }
  void add(std::unique_ptr<Levels::Cursor> cur) {
    TQ_ASSERT(cur && !cur->at_end() && ms_itr_.empty());
    ilist_disk_.push_back(std::move(cur));
  }

  // Writes to `out` (*out++ = record) the newest record of each block, in
  // block order, that `accept(record)` takes, until every input has ended
  // or `max` records were written; returns how many were written. A block
  // whose newest record is not taken is left out, older records and all.
  // Equal (version, time): the lower-numbered input's record. Runs again
  // from where the last call stopped.
  template <class Out, class Accept>
  uint64_t merge_nway(Out out, Accept&& accept, uint64_t max);

  // Every input has ended.
  bool ended() const {
    if (ms_itr_.empty()) return ilist_mem_.empty() && ilist_disk_.empty();
    return std::all_of(ms_itr_.begin(), ms_itr_.end(), [](const MergeIterator& m) { return m.end(); });
  }

 private:
  // Heap order: the top is the smallest block; for one block the newer
  // (version, time), then the lower input number.
  struct After {
    bool operator()(const MergeIterator* a, const MergeIterator* b) const {
      const disk::TimestampRecord& ra = **a;
      const disk::TimestampRecord& rb = **b;
      if (!(ra.bl_ == rb.bl_)) return rb.bl_ < ra.bl_;
      if (ra.ts_ < rb.ts_ || rb.ts_ < ra.ts_) return ra.ts_ < rb.ts_;
      return a->pos() > b->pos();
    }
  };

  void build() {
    if (!ms_itr_.empty()) return;
    ms_itr_.reserve(ilist_mem_.size() + ilist_disk_.size());
    for (const auto& [it, end] : ilist_mem_) ms_itr_.emplace_back(int(ms_itr_.size()), it, end);
    for (const auto& cur : ilist_disk_) ms_itr_.emplace_back(int(ms_itr_.size()), cur.get());
  }

  std::vector<std::pair<mem_iterator, mem_iterator>> ilist_mem_;
  std::vector<std::unique_ptr<Levels::Cursor>> ilist_disk_;
  std::vector<MergeIterator> ms_itr_;
};

template <class Out, class Accept>
uint64_t MergeState::merge_nway(Out out, Accept&& accept, uint64_t max) {
  build();
  std::vector<MergeIterator*> heap, taken;
  for (MergeIterator& m : ms_itr_)
    if (!m.end()) heap.push_back(&m);
  std::make_heap(heap.begin(), heap.end(), After());
  uint64_t count = 0;
  while (!heap.empty() && count < max) {
    std::pop_heap(heap.begin(), heap.end(), After());
    taken.assign(1, heap.back());
    heap.pop_back();
    const disk::TimestampRecord rec = **taken.front();
    // Every other input at the same block: its record is older (or an
    // equal one of a later input) and never reaches the output.
    while (!heap.empty() && (**heap.front()).bl_ == rec.bl_) {
      std::pop_heap(heap.begin(), heap.end(), After());
      taken.push_back(heap.back());
      heap.pop_back();
    }
    if (accept(rec)) {
      *out++ = rec;
      ++count;
    }
    for (MergeIterator* m : taken) {
      ++*m;
      if (m->end()) continue;
      heap.push_back(m);
      std::push_heap(heap.begin(), heap.end(), After());
    }
  }
  return count;
}

}  // namespace ts
