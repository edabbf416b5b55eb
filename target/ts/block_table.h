// ts::BlockTable: the block timestamp map's table, block -> TimestampLSN.
// Entries live in a slab of fixed chunks and never move while they are in
// the table; a compact open-addressing index (linear probing, 8 bytes a
// slot: 32 bits of the key's hash and the entry's slab position) finds
// them. A lookup reads one index slot and the entry: two cache misses in a
// table larger than the cache, where a node-based std::unordered_map reads
// the bucket, the node before and the node (three), after a modulo by a
// prime. A run of blocks finds its slots eight to a cache line (hash()).
// bench/target_ts_map_bench measures both.
//
// Because entries stay where they are, a walk by slab position survives
// inserts and erases between its steps (the map's checkpoint scans the
// table in steps, giving up the lock between them): every entry present
// from the walk's start to its end is visited exactly once; an entry
// inserted meanwhile may or may not be. Erased positions are reused.
//
// Not thread-safe: the owner serialises every call (TimestampMap: lock_).
// Pointers to values stay valid until that entry is erased or the table
// is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "target/ts/types.h"

namespace ts {

class BlockTable {
 public:
  using pos_t = uint32_t;

  BlockTable() = default;
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Room in the index for n entries without growing it.
  void reserve(size_t n);

  // The entry's value, or null.
  TimestampLSN* find(const BlockLocator& key) noexcept {
    if (size_ == 0) return nullptr;
    const uint64_t s = index_[probe(key, hash(key))];
    return s == 0 ? nullptr : &entry(slot_pos(s)).value;
  }
  const TimestampLSN* find(const BlockLocator& key) const noexcept {
    return const_cast<BlockTable*>(this)->find(key);
  }
  // (the value, true) for a new entry holding v; (the present value,
  // false) otherwise, v unused. One probe either way.
  std::pair<TimestampLSN*, bool> try_emplace(const BlockLocator& key, const TimestampLSN& v);
  // Returns whether an entry was removed.
  bool erase(const BlockLocator& key) noexcept;
  // Starts loading key's home index slot: loops over a run of blocks ask
  // a few blocks ahead, so that the misses of their lookups overlap.
  void prefetch(const BlockLocator& key) const noexcept {
    if (size_ != 0) __builtin_prefetch(&index_[hash(key) & mask_]);
  }

  // Calls f(const BlockLocator&, const TimestampLSN&) for every entry, in
  // slab order.
  template <class F>
  void for_each(F&& f) const {
    for (pos_t p = 0; p < used_; ++p) {
      const Entry& e = entry(p);
      if (e.live) f(e.key, e.value);
    }
  }

  // The walk in steps: calls f(const BlockLocator&, TimestampLSN&) for the
  // entries at positions [from, from + n) and returns the position the
  // next step starts at; the walk has ended when that is walk_end().
  pos_t walk_end() const noexcept { return used_; }
  template <class F>
  pos_t walk(pos_t from, size_t n, F&& f) {
    pos_t p = from;
    for (; p < used_ && n > 0; ++p, --n) {
      Entry& e = entry(p);
      if (e.live) f(e.key, e.value);
    }
    return p;
  }

 private:
  // 2048 entries of 88 bytes: 176 KiB a chunk.
  static constexpr unsigned chunk_shift = 11;
  static constexpr pos_t chunk_size = pos_t(1) << chunk_shift;
  static constexpr pos_t no_pos = ~pos_t(0);
  // Blocks of a group share their home's cache line (hash).
  static constexpr unsigned group_shift = 3;

  struct Entry {
    BlockLocator key;
    TimestampLSN value;
    uint32_t live = 0;
    pos_t next_free = no_pos;
  };

  // An index slot: the hash's 32 bits above, the slab position + 1 below;
  // 0 is an empty slot. A key's home slot is its hash's low bits.
  static uint64_t slot(uint32_t hash, pos_t pos) noexcept { return (uint64_t(hash) << 32) | (uint64_t(pos) + 1); }
  static uint32_t slot_hash(uint64_t s) noexcept { return uint32_t(s >> 32); }
  static pos_t slot_pos(uint64_t s) noexcept { return pos_t(s) - 1; }
  // The eight blocks of an aligned 32 KiB group are homed in the eight
  // slots of one cache line, so that a run of blocks (a large write, a
  // read) reads a line per eight lookups. The groups themselves are spread
  // by a multiply that carries every bit of volume, set and group number
  // into the high half (offsets in a power-of-two stride, such as file
  // systems' group headers, would otherwise share a few homes).
  static uint32_t hash(const BlockLocator& b) noexcept {
    const uint64_t g = (b.offset_ >> (group_shift + 12)) ^ (uint64_t(b.dev_id_) << 40) ^
                       (uint64_t(b.repl_set_id_) << 56) ^ (uint64_t(b.repl_set_id_) >> 8);
    const uint64_t v = (g + 1) * 0x9e3779b97f4a7c15ULL;
    constexpr uint32_t in_group = (1u << group_shift) - 1;
    return (uint32_t(v >> 32) & ~in_group) | (uint32_t(b.offset_ >> 12) & in_group);
  }

  Entry& entry(pos_t p) noexcept { return chunks_[p >> chunk_shift][p & (chunk_size - 1)]; }
  const Entry& entry(pos_t p) const noexcept { return chunks_[p >> chunk_shift][p & (chunk_size - 1)]; }
  // The index slot holding key, or the empty slot ending its probe.
  size_t probe(const BlockLocator& key, uint32_t h) const noexcept {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t s = index_[i];
      if (s == 0) return i;
      if (slot_hash(s) == h && entry(slot_pos(s)).key == key) return i;
    }
  }
  pos_t alloc_entry();
  void grow_index(size_t min_slots);

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  pos_t used_ = 0;  // positions ever handed out (the slab's high-water mark)
  pos_t free_ = no_pos;  // erased positions, linked through next_free
  size_t size_ = 0;
  struct index_free {
    void operator()(uint64_t* p) const noexcept { ::operator delete[](p, std::align_val_t(64)); }
  };
  using index_ptr = std::unique_ptr<uint64_t[], index_free>;
  index_ptr index_;
  size_t mask_ = 0;  // index slots - 1; no index while size_ and mask_ are 0
  size_t grow_at_ = 0;  // the size at which the next insert grows the index
};

}  // namespace ts
