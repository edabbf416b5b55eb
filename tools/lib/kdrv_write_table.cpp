/*
 * Keeps a shared-memory table in which each request in flight has at most one slot, chosen by the
 * low bits of its unique id. The constructor creates, seals and maps the file; publish, withdraw
 * and clear then change slots through rewrite, whose sequence number lets a reader in another
 * process detect a half-written entry. A unique of 0 marks an empty slot.
 */
#include "tools/lib/kdrv_write_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace kdrv {

write_table::write_table(uint32_t slots) {
  // The slot index is a mask, so the count must be a power of two: 8 & 7 is 0, but 6 & 5 is 4.
  // Each early return leaves head_ null, and ok() false.
  if (slots == 0 || (slots & (slots - 1)) != 0) return;
  const size_t bytes = tqd::write_table_bytes(slots);
  unique_fd f(memfd_create("tq-kdrv-writes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The size must be set before sealing, as the seals forbid changing it afterwards.
  if (!f.valid() || ftruncate(f.get(), static_cast<off_t>(bytes)) != 0 ||
      fcntl(f.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f.get(), 0);
  if (m == MAP_FAILED) return;
  fd_ = std::move(f);
  map_ = m;
  bytes_ = bytes;
  slots_n_ = slots;
  // A new file reads as zeros: every slot empty with an even sequence.
  auto* h = static_cast<tqd::write_table_head*>(m);
  h->magic = tqd::write_table_magic;
  h->version = tqd::write_table_version;
  h->slots = slots;
  slots_ = reinterpret_cast<tqd::write_table_slot*>(static_cast<uint8_t*>(m) + sizeof(tqd::write_table_head));
  head_ = h;
}

write_table::~write_table() {
  if (map_ != nullptr) munmap(map_, bytes_);
}

// An odd sequence means a change is under way: from 4 it goes to 5, then 6. The plain load and
// store suffice only with a single writer at a time.
void write_table::rewrite(tqd::write_table_slot& s, uint64_t unique, uint64_t addr, uint64_t len) {
  const uint64_t q = s.seq.load(std::memory_order_relaxed);
  s.seq.store(q + 1, std::memory_order_relaxed);
  // Orders the odd sequence before the new fields for a reader that sees
  // any of them.
  std::atomic_thread_fence(std::memory_order_release);
  s.unique.store(unique, std::memory_order_relaxed);
  s.addr.store(addr, std::memory_order_relaxed);
  s.len.store(len, std::memory_order_relaxed);
  // Publishes the fields with the even sequence.
  s.seq.store(q + 2, std::memory_order_release);
}

bool write_table::publish(uint64_t unique, const uint8_t* p, uint64_t len, bool read) {
  if (!ok() || unique == 0 || p == nullptr || (len & tqd::read_entry_bit)) return false;
  tqd::write_table_slot& s = slot(unique);
  // An occupied slot is not overwritten. With 8 slots, ids 3 and 11 share slot 3, so 11 is refused
  // until 3 is withdrawn.
  if (s.unique.load(std::memory_order_relaxed) != 0) return false;
  rewrite(s, unique, reinterpret_cast<uintptr_t>(p), read ? len | tqd::read_entry_bit : len);
  ++published_;
  return true;
}

bool write_table::holds_read(uint64_t unique, uint64_t len) const {
  if (!ok() || unique == 0) return false;
  const tqd::write_table_slot& s = slot_of(unique);
  return s.unique.load(std::memory_order_relaxed) == unique &&
         s.len.load(std::memory_order_relaxed) == (len | tqd::read_entry_bit);
}

void write_table::withdraw(uint64_t unique) {
  if (!ok() || unique == 0) return;
  tqd::write_table_slot& s = slot(unique);
  // The slot may hold another request if this one's publish was refused; that entry and the count
  // must stay.
  if (s.unique.load(std::memory_order_relaxed) != unique) return;
  rewrite(s, 0, 0, 0);
  --published_;
}

void write_table::clear() {
  if (!ok()) return;
  for (uint32_t i = 0; i < slots_n_; ++i)
    if (slots_[i].unique.load(std::memory_order_relaxed) != 0) rewrite(slots_[i], 0, 0, 0);
  published_ = 0;
}

}  // namespace kdrv
