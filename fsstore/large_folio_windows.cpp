/*
 * Sets and clears window bits under the lock, keeping marked_ equal to the number set, so that
 * take() can return early at zero.
 */
#include "fsstore/large_folio_windows.h"

namespace io {

void large_folio_windows::mark(io::range r) {
  if (r.len() <= io::len(0)) return;
  std::lock_guard<std::mutex> g(lock_);
  // The end is exclusive: a range ending at 2 MiB touches window 0 only.
  const uint64_t last = (r.end().to_ulong() - 1) / window_size;
  if (last / 64 >= bits_.size()) bits_.resize(last / 64 + 1, 0);
  size_t n = marked_.load(std::memory_order_relaxed);
  for (uint64_t w = r.start().to_ulong() / window_size; w <= last; ++w) {
    const uint64_t bit = uint64_t(1) << (w % 64);
    if (bits_[w / 64] & bit) continue;
    bits_[w / 64] |= bit;
    ++n;
  }
  marked_.store(n, std::memory_order_release);
}

// Needs lock_ held and the bit set: clearing an unset bit would still lower the count.
void large_folio_windows::clear_locked(uint64_t w) {
  bits_[w / 64] &= ~(uint64_t(1) << (w % 64));
  marked_.store(marked_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

}  // namespace io
