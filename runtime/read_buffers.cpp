#include "runtime/read_buffers.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/shared_object.h"
#include "runtime/tq_assert.h"

namespace tq {

read_buffers::~read_buffers() {
  if (base_ == nullptr) return;
  // A later mapping at these addresses starts unpoisoned.
  ASAN_UNPOISON_MEMORY_REGION(base_, slots_ * slot_size);
  ::munmap(base_, slots_ * slot_size);
}

read_buffers& read_buffers::instance() {
  static read_buffers* const b = new read_buffers(default_slots);
  return *b;
}

bool read_buffers::map_locked() {
  if (tried_) return base_ != nullptr;
  tried_ = true;
  if (slots_ == 0) return false;
  base_ = map_shared_object(name, slots_ * slot_size);
  if (base_ == nullptr) return false;
  free_.reserve(slots_);
  for (size_t i = slots_; i > 0; --i) free_.push_back(uint32_t(i - 1));
  // The address sanitizer knows nothing of this mapping: a free slot is
  // poisoned so that a use after free (the slot soon serves another
  // answer) is reported as it would be on the heap.
  ASAN_POISON_MEMORY_REGION(base_, slots_ * slot_size);
  return true;
}

void* read_buffers::alloc(size_t size) {
  if (size >= min_slot_use && size <= slot_size) {
    std::lock_guard g(mu_);
    if (map_locked() && !free_.empty()) {
      const uint32_t i = free_.back();
      free_.pop_back();
      uint8_t* slot = base_ + size_t(i) * slot_size;
      ASAN_UNPOISON_MEMORY_REGION(slot, size);
      return slot;
    }
  }
  void* p = nullptr;
  if (::posix_memalign(&p, align, size == 0 ? align : size) != 0) throw std::bad_alloc();
  return p;
}

void read_buffers::free(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard g(mu_);
    auto* b = static_cast<uint8_t*>(p);
    if (base_ != nullptr && b >= base_ && b < base_ + slots_ * slot_size) {
      const size_t at = size_t(b - base_);
      TQ_ASSERT(at % slot_size == 0);
      ASAN_POISON_MEMORY_REGION(b, slot_size);
      free_.push_back(uint32_t(at / slot_size));
      TQ_ASSERT(free_.size() <= slots_);
      return;
    }
  }
  std::free(p);
}

bool read_buffers::shared(const void* p) const {
  std::lock_guard g(mu_);
  const auto* b = static_cast<const uint8_t*>(p);
  return base_ != nullptr && b >= base_ && b < base_ + slots_ * slot_size;
}

size_t read_buffers::free_slots() const {
  std::lock_guard g(mu_);
  return free_.size();
}

}  // namespace tq
