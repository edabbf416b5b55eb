// tq::var_spsc_queue: a byte stream of variable-size records from producers
// to one consumer, in a chain of fixed-size nodes.
//
// Producers append whole records while holding write_lock() (a spin lock);
// the single consumer reads, without the lock, every byte published so far
// as one segment per node, ships them, and hands the range back through
// release(). Records carry no header of their own and may span nodes; they
// are raw bytes, so their types must be trivially copyable. The queue always
// holds at least one node, and the node being written always has room.
// Allocation failure ends the process.
//
// Invariants:
// 1. Bytes [read_index_, write_index_) are published and unread; the node
//    covering stream position q starts at read_start_index_ plus a whole
//    multiple of num_alloc_, walking next pointers from read_node_.
// 2. A producer writes a record's bytes, and links any node they need,
//    before its release store of write_index_; the consumer loads
//    write_index_ with acquire before it reads bytes or follows links.
// 3. Only the consumer gives nodes up (to the spare slots or to the heap),
//    and only nodes it has fully released that already have a successor, so
//    write_node_ is never given up; the producer reuses a spare node only
//    after taking it out of its slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/cache_line.h"
#include "runtime/spinlock.h"
#include "runtime/tq_assert.h"

namespace tq {

class var_spsc_queue {
 public:
  // A next pointer followed by num_alloc_ data bytes, in one allocation.
  struct node {
    std::atomic<node*> next{nullptr};  // written by a producer, read by the consumer
    unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
  };

  // Stream positions [start, end) that the consumer hands back.
  struct mark {
    uint64_t start;
    uint64_t end;
  };

  // num_alloc: data bytes per node, a power of two.
  explicit var_spsc_queue(uint32_t num_alloc);
  ~var_spsc_queue();
  // Takes the positions and the nodes; the source keeps no node and may
  // only be destroyed.
  var_spsc_queue(var_spsc_queue&& o) noexcept;
  var_spsc_queue(const var_spsc_queue&) = delete;
  var_spsc_queue& operator=(const var_spsc_queue&) = delete;
  var_spsc_queue& operator=(var_spsc_queue&&) = delete;

  // ---- producers, each holding write_lock()

  [[nodiscard]] std::lock_guard<spinlock> write_lock() { return std::lock_guard<spinlock>(w.lock); }

  // Appends one record of type T, exactly `size` bytes long (T and whatever
  // its constructor writes behind it), built from args.
  template <class T, class... Args>
  void emplace_back_size(uint32_t size, Args&&... args);

  uint64_t writes_since_mark() const noexcept {
    return w.write_index_.load(std::memory_order_relaxed) - w.write_mark_;
  }
  void mark_write() noexcept { w.write_mark_ = w.write_index_.load(std::memory_order_relaxed); }

  // ---- the consumer

  // Calls f(const void* bytes, size_t n) for each node's part of the
  // unread bytes, in order, and returns their mark for release(). An empty
  // mark (start == end) means there was nothing to read.
  template <class F>
  mark read_segments(F&& f);

  // Hands back the bytes of a mark from read_segments; frees the nodes it
  // completes. Marks must be released in order and never reach past what
  // was written.
  void release(mark m);

  // One step of release: moves to the next node and frees the old one.
  void advance_read_node();

  uint64_t unread_bytes() const noexcept {
    return w.write_index_.load(std::memory_order_acquire) -
           r.read_index_.load(std::memory_order_relaxed);
  }

  // ---- node handling

  // A fresh node: the one the consumer last gave back if any, else a new
  // allocation.
  node* alloc_node();
  // Links a new node behind write_node_ and makes it the write node.
  void new_write_node();

 private:
  friend struct var_spsc_queue_test_access;

  void free_node(node* n) const noexcept;
  // Consumer: keeps a released node for the producer's next alloc_node.
  void recycle_node(node* n) noexcept;

  // The consumer's part: written only by the consumer.
  struct reader {
    uint32_t num_alloc_;
    std::atomic<uint64_t> read_index_{0};  // released up to here
    uint64_t read_start_index_ = 0;         // stream position of read_node_'s first byte
    node* read_node_ = nullptr;             // the oldest node still held
  } r;

  // Released nodes waiting for reuse. The stream moves to a new node every
  // num_alloc_ bytes; handing nodes back keeps the producer from allocating
  // what the consumer frees on another thread, whose arena trimming and
  // regrowth cost more than the copying itself (bench/spsc_queue_bench.cpp).
  // Each slot is a single-producer single-consumer hand-off in reverse: only
  // the consumer fills an empty slot (release store, after its last read of
  // the node), only the producer empties a full one (acquire load first).
  static constexpr int spare_slots = 4;
  std::atomic<node*> spare_[spare_slots] = {};

  // The producers' part, on its own cache line; guarded by `lock` except
  // write_index_, which the consumer reads.
  struct alignas(cache_line_size) writer {
    uint32_t num_alloc_;
    spinlock lock;
    // On a line of its own: the consumer polls it, and sharing a line with
    // the lock would cost each record two more line transfers.
    alignas(cache_line_size) std::atomic<uint64_t> write_index_{0};  // written up to here (release)
    alignas(cache_line_size) uint64_t write_mark_ = 0;  // write_index_ at the last mark_write
    node* write_node_ = nullptr;             // the node being written, never full
    std::vector<unsigned char> write_buf_;   // a record being built off-node
  } w;
};

template <class T, class... Args>
void var_spsc_queue::emplace_back_size(uint32_t size, Args&&... args) {
  static_assert(std::is_trivially_copyable_v<T>, "records travel as raw bytes");
  TQ_ASSERT(size >= sizeof(T));
  const uint32_t n = w.num_alloc_;
  const uint64_t p = w.write_index_.load(std::memory_order_relaxed);
  const uint32_t off = static_cast<uint32_t>(p & (n - 1));
  const uint32_t room = n - off;
  unsigned char* dst = w.write_node_->data() + off;
  if (room >= size && reinterpret_cast<uintptr_t>(dst) % alignof(T) == 0) {
    ::new (static_cast<void*>(dst)) T(std::forward<Args>(args)...);
  } else {
    // Crossing a node boundary, or an offset T may not live at: build the
    // record in the (suitably aligned) scratch buffer and copy its bytes.
    w.write_buf_.resize(size);
    ::new (static_cast<void*>(w.write_buf_.data())) T(std::forward<Args>(args)...);
    const unsigned char* src = w.write_buf_.data();
    uint32_t first = room < size ? room : size;
    std::memcpy(dst, src, first);
    for (uint32_t copied = first; copied < size;) {
      new_write_node();
      uint32_t part = size - copied < n ? size - copied : n;
      std::memcpy(w.write_node_->data(), src + copied, part);
      copied += part;
    }
  }
  const uint64_t end = p + size;
  w.write_index_.store(end, std::memory_order_release);  // publishes the record
  if ((end & (n - 1)) == 0) new_write_node();              // keep room in write_node_
}

template <class F>
var_spsc_queue::mark var_spsc_queue::read_segments(F&& f) {
  const uint64_t start = r.read_index_.load(std::memory_order_relaxed);
  const uint64_t end = w.write_index_.load(std::memory_order_acquire);
  if (start == end) return {start, end};
  const uint32_t n = r.num_alloc_;
  node* cur = r.read_node_;
  uint64_t cur_start = r.read_start_index_;
  while (start >= cur_start + n) {
    cur = cur->next.load(std::memory_order_acquire);
    TQ_ASSERT(cur != nullptr);
    cur_start += n;
  }
  for (uint64_t pos = start; pos < end;) {
    const uint32_t off = static_cast<uint32_t>(pos - cur_start);
    const uint64_t seg = std::min<uint64_t>(n - off, end - pos);
    f(static_cast<const void*>(cur->data() + off), static_cast<size_t>(seg));
    pos += seg;
    if (pos < end) {
      cur = cur->next.load(std::memory_order_acquire);
      TQ_ASSERT(cur != nullptr);
      cur_start += n;
    }
  }
  return {start, end};
}

}  // namespace tq
