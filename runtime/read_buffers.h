// tq::read_buffers: the process's cache of large read-answer buffers.
// A target's read answer of 1 MiB, and a large frame received from a peer
// (a read answer among them), used to be about 1 MiB of heap each, freed
// once used; these come instead from fixed slots of one shared-memory
// object, mapped once for the life of the process and reused, so each read
// finds pages that are already there.
// The object is one of runtime/shared_object.h, named `name`: the process
// instance's stays mapped until the process ends, so a tool that copies the
// daemon's answers out of it (the driver stand-in) may map it too.
// Any thread may call alloc and free. A request the slots cannot take (too
// large, too small to be worth a slot, or every slot in use) and every
// request after the object could not be made falls back to the heap; alloc
// never fails but by std::bad_alloc. Under the address sanitizer a free
// slot, and the part of a used slot past its size, is poisoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tq {

class read_buffers {
 public:
  static constexpr size_t align = 4096;
  // One slot holds the largest read answer: 258 blocks of data and the
  // answer's head (8 bytes and 28 per block), in whole pages.
  static constexpr size_t slot_size = 260 * align;
  // Smaller buffers cost little from the heap and would waste a slot.
  static constexpr size_t min_slot_use = 64 << 10;
  static constexpr size_t default_slots = 32;
  static constexpr const char* name = "tqd-read-buffers";  // begins with shared_object_prefix

  // `slots` slots; the object is made at the first alloc that needs it.
  explicit read_buffers(size_t slots) : slots_(slots) {}
  ~read_buffers();
  read_buffers(const read_buffers&) = delete;
  read_buffers& operator=(const read_buffers&) = delete;

  // `size` bytes on a 4096-byte boundary; give back with free.
  void* alloc(size_t size);
  void free(void* p);
  // Whether p lies in the shared object (tests).
  bool shared(const void* p) const;
  size_t free_slots() const;

  // The process's instance (default_slots), never destroyed.
  static read_buffers& instance();

 private:
  bool map_locked();

  // Fixed after construction.
  const size_t slots_;
  // Guarded by mu_ (held only for a few instructions a call).
  mutable std::mutex mu_;
  uint8_t* base_ = nullptr;  // the mapping, once made
  bool tried_ = false;       // the object was made, or could not be
  std::vector<uint32_t> free_;
};

}  // namespace tq
