/*
 * Runs a node's life cycle between the two sides of the queue. release() moves the read position
 * and steps past finished nodes, recycle_node() parks them in spare slots, and alloc_node()
 * empties those slots before it turns to the heap. Construction, move and destruction touch the
 * reader's and the writer's fields together, so they need both sides at rest.
 */
#include "runtime/var_spsc_queue.h"

namespace tq {

var_spsc_queue::var_spsc_queue(uint32_t num_alloc) {
  TQ_ASSERT(num_alloc != 0 && (num_alloc & (num_alloc - 1)) == 0);
  r.num_alloc_ = num_alloc;
  w.num_alloc_ = num_alloc;
  node* first = alloc_node();
  r.read_node_ = first;
  w.write_node_ = first;
}

// Parked spare nodes stay behind in the source, whose destructor frees them; its null read_node_
// then ends the chain walk at once.
var_spsc_queue::var_spsc_queue(var_spsc_queue&& o) noexcept {
  r.num_alloc_ = o.r.num_alloc_;
  r.read_index_.store(o.r.read_index_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  r.read_start_index_ = o.r.read_start_index_;
  r.read_node_ = std::exchange(o.r.read_node_, nullptr);
  w.num_alloc_ = o.w.num_alloc_;
  w.write_index_.store(o.w.write_index_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  w.write_mark_ = o.w.write_mark_;
  w.write_node_ = std::exchange(o.w.write_node_, nullptr);
}

var_spsc_queue::~var_spsc_queue() {
  for (node* n = r.read_node_; n != nullptr;) {
    node* next = n->next.load(std::memory_order_acquire);
    free_node(n);
    n = next;
  }
  for (auto& slot : spare_)
    if (node* n = slot.load(std::memory_order_acquire)) free_node(n);
}

var_spsc_queue::node* var_spsc_queue::alloc_node() {
  for (auto& slot : spare_) {
    // Acquire: the consumer is done reading the spare node's bytes.
    if (node* n = slot.load(std::memory_order_acquire)) {
      slot.store(nullptr, std::memory_order_relaxed);
      // A recycled node still points at its old successor; left in place, that link would lead the
      // consumer into the wrong node.
      n->next.store(nullptr, std::memory_order_relaxed);
      return n;
    }
  }
  void* mem = ::operator new(sizeof(node) + w.num_alloc_);
  return ::new (mem) node;
}

void var_spsc_queue::recycle_node(node* n) noexcept {
  for (auto& slot : spare_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      // Release: our reads of n come before the producer rewrites it.
      slot.store(n, std::memory_order_release);
      return;
    }
  }
  free_node(n);
}

void var_spsc_queue::free_node(node* n) const noexcept {
  n->~node();
  ::operator delete(static_cast<void*>(n));
}

void var_spsc_queue::new_write_node() {
  node* n = alloc_node();
  w.write_node_->next.store(n, std::memory_order_release);
  w.write_node_ = n;
}

void var_spsc_queue::release(mark m) {
  const uint64_t read = r.read_index_.load(std::memory_order_relaxed);
  TQ_ASSERT(read == m.start);
  if (m.start == m.end) return;
  // A mark can only come from what read_segments saw.
  TQ_ASSERT(m.start < m.end && m.end <= w.write_index_.load(std::memory_order_acquire));
  r.read_index_.store(m.end, std::memory_order_relaxed);
  // With 64-byte nodes starting at 0, an end of 200 gives up three nodes and stops, as 200 < 256.
  // The link can still be null when the end falls on a boundary, because a record is published
  // before the next node is linked; that node then waits for a later release.
  while (m.end >= r.read_start_index_ + r.num_alloc_ &&
         r.read_node_->next.load(std::memory_order_acquire) != nullptr)
    advance_read_node();
}

void var_spsc_queue::advance_read_node() {
  node* old = r.read_node_;
  node* next = old->next.load(std::memory_order_acquire);
  TQ_ASSERT(next != nullptr);
  r.read_node_ = next;
  r.read_start_index_ += r.num_alloc_;
  recycle_node(old);
}

}  // namespace tq
