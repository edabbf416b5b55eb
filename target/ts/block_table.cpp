#include "target/ts/block_table.h"

#include <bit>
#include <cstring>
#include <new>

#include "runtime/tq_assert.h"

namespace ts {

namespace {

// The index grows past three quarters full: a lookup of a present key then
// reads 2.5 slots on average (linear probing), mostly in its home's line.
constexpr size_t load_num = 3, load_den = 4;
constexpr size_t min_slots = 16;

size_t slots_for(size_t n) {
  const size_t want = n * load_den / load_num + 1;
  return std::bit_ceil(want < min_slots ? min_slots : want);
}

}  // namespace

void BlockTable::reserve(size_t n) {
  if (n >= grow_at_) grow_index(slots_for(n));
}

std::pair<TimestampLSN*, bool> BlockTable::try_emplace(const BlockLocator& key, const TimestampLSN& v) {
  if (size_ + 1 > grow_at_) grow_index(slots_for(size_ + 1));
  const uint32_t h = hash(key);
  const size_t i = probe(key, h);
  if (index_[i] != 0) return {&entry(slot_pos(index_[i])).value, false};
  const pos_t p = alloc_entry();
  Entry& e = entry(p);
  e.key = key;
  e.value = v;
  e.live = 1;
  index_[i] = slot(h, p);
  ++size_;
  return {&e.value, true};
}

bool BlockTable::erase(const BlockLocator& key) noexcept {
  if (size_ == 0) return false;
  size_t i = probe(key, hash(key));
  const uint64_t s = index_[i];
  if (s == 0) return false;
  Entry& e = entry(slot_pos(s));
  e.live = 0;
  e.next_free = free_;
  free_ = slot_pos(s);
  --size_;
  // Backward shift: each later slot of the run whose home is not between
  // the hole and it moves into the hole, so no probe meets an empty slot
  // before its key.
  for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
    const uint64_t t = index_[j];
    if (t == 0) break;
    const size_t home = slot_hash(t) & mask_;
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      index_[i] = t;
      i = j;
    }
  }
  index_[i] = 0;
  return true;
}

BlockTable::pos_t BlockTable::alloc_entry() {
  if (free_ != no_pos) {
    const pos_t p = free_;
    free_ = entry(p).next_free;
    return p;
  }
  TQ_ASSERT(used_ < no_pos - 1);
  if ((used_ & (chunk_size - 1)) == 0) chunks_.push_back(std::make_unique<Entry[]>(chunk_size));
  return used_++;
}

void BlockTable::grow_index(size_t slots) {
  if (slots <= mask_ + 1 && index_) return;
  // Lines of 8 slots, each line a group's home (hash); zeroed: all empty.
  index_ptr next(static_cast<uint64_t*>(::operator new[](slots * sizeof(uint64_t), std::align_val_t(64))));
  std::memset(next.get(), 0, slots * sizeof(uint64_t));
  const size_t mask = slots - 1;
  for (size_t k = 0; index_ && k <= mask_; ++k) {
    const uint64_t s = index_[k];
    if (s == 0) continue;
    size_t i = slot_hash(s) & mask;
    while (next[i] != 0) i = (i + 1) & mask;
    next[i] = s;
  }
  index_ = std::move(next);
  mask_ = mask;
  grow_at_ = slots / load_den * load_num;
}

}  // namespace ts
