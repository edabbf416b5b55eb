// tq::spsc_queue<T, num_prealloc, num_alloc>: a lock-free queue of
// fixed-size elements from one producing thread to one consuming thread.
//
// Elements live in a chain of ring nodes; the first node and its
// num_prealloc slots are inside the object, later nodes hold num_alloc slots
// each on the heap. Exactly one producer and one consumer at a time: users
// with several producers serialise them (a mutex, a machine's queue-locked
// flag). Allocation failure ends the process. Neither copied nor moved.
//
// Invariants:
// 1. Only the producer writes tail_, a node's write_ and next_; only the
//    consumer writes head_ and a node's read_.
// 2. A node's slot of position p is live while read_ <= p < write_ (free-
//    running, compared by difference); the producer writes a slot before
//    its release store of write_, and the consumer destroys or moves it out
//    before its release store of read_, which is when the slot may be reused.
// 3. A node is linked (next_ store, release) only once its predecessor is
//    full and with its own first element already written, so a consumer that
//    sees next_ set knows the predecessor's write_ is final once re-read.
// 4. The consumer leaves a node only when it is drained and linked; a heap
//    node is freed then, the inline node is never used again.
// No read-modify-write and no fence: on x86-64 all of these are plain moves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "runtime/tq_assert.h"

namespace tq {

template <class T, uint32_t num_prealloc, uint32_t num_alloc>
class spsc_queue {
  static_assert(num_prealloc > 0 && (num_prealloc & (num_prealloc - 1)) == 0);
  static_assert(num_alloc > 0 && (num_alloc & (num_alloc - 1)) == 0);

 public:
  struct node {
    explicit node(uint32_t mask) noexcept : mask_(mask) {}

    std::atomic<node*> next_{nullptr};  // producer writes, consumer reads
    const uint32_t mask_;               // slot count - 1
    std::atomic<uint32_t> read_{0};     // consumer writes
    std::atomic<uint32_t> write_{0};    // producer writes

    // The slots follow the header directly, in heap and inline nodes alike.
    T* slot(uint32_t pos) noexcept {
      return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + slot_offset) + (pos & mask_);
    }
  };

  spsc_queue() noexcept : head_(&room_.prealloc_node_), tail_(&room_.prealloc_node_) {}

  ~spsc_queue() {
    node* n = head_;
    while (n != nullptr) {
      node* next = n->next_.load(std::memory_order_acquire);
      for (uint32_t r = n->read_.load(std::memory_order_relaxed),
                    w = n->write_.load(std::memory_order_acquire);
           r != w; ++r)
        n->slot(r)->~T();
      release_node(n);
      n = next;
    }
  }

  spsc_queue(const spsc_queue&) = delete;
  spsc_queue& operator=(const spsc_queue&) = delete;

  // ---- producer

  template <class... Args>
  void emplace_back(Args&&... args) {
    node* t = tail_;
    const uint32_t w = t->write_.load(std::memory_order_relaxed);
    // Reading read_ pulls the cache line the consumer keeps writing, so the
    // producer re-reads it only when the last value it saw says full.
    // Acquire: the consumer is done with the slots we are about to reuse.
    if (w == write_limit_)
      write_limit_ = t->read_.load(std::memory_order_acquire) + t->mask_ + 1;
    if (w != write_limit_) {
      ::new (static_cast<void*>(t->slot(w))) T(std::forward<Args>(args)...);
      t->write_.store(w + 1, std::memory_order_release);  // publishes the slot
      return;
    }
    node* n = alloc_node();
    ::new (static_cast<void*>(n->slot(0))) T(std::forward<Args>(args)...);
    n->write_.store(1, std::memory_order_relaxed);  // published by the link below
    t->next_.store(n, std::memory_order_release);   // publishes n, its slot 0 and write_
    tail_ = n;
    write_limit_ = num_alloc;  // read_ 0, so slots up to position num_alloc
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  // ---- consumer

  bool empty() const noexcept {
    node* h = head_;
    if (h->read_.load(std::memory_order_relaxed) != h->write_.load(std::memory_order_acquire))
      return false;
    node* n = h->next_.load(std::memory_order_acquire);
    if (n == nullptr) return true;
    return n->read_.load(std::memory_order_relaxed) == n->write_.load(std::memory_order_acquire);
  }

  // The next element; the queue must not be empty.
  T& front() noexcept {
    node* h = ready_node();
    TQ_ASSERT(h != nullptr);
    return *h->slot(h->read_.load(std::memory_order_relaxed));
  }

  void pop_front() noexcept {
    node* h = ready_node();
    TQ_ASSERT(h != nullptr);
    const uint32_t r = h->read_.load(std::memory_order_relaxed);
    h->slot(r)->~T();
    h->read_.store(r + 1, std::memory_order_release);  // frees the slot for the producer
  }

  // Calls f(T&) on every element available, in order, destroying each after
  // the call; f must not throw. Returns the number of elements consumed.
  template <class F>
  size_t consume_all(F&& f) {
    size_t count = 0;
    node* h = head_;
    for (;;) {
      uint32_t r = h->read_.load(std::memory_order_relaxed);
      uint32_t w = h->write_.load(std::memory_order_acquire);
      node* n;
      for (;;) {
        for (; r != w; ++r, ++count) {
          T* e = h->slot(r);
          f(*e);
          e->~T();
          // Every store of read_ takes the producer's cache line away from
          // it; handing slots back in groups of 16 (and at the end of a run)
          // is enough for it (bench/spsc_queue_bench.cpp).
          if (((r + 1) & 15) == 0 || r + 1 == w) h->read_.store(r + 1, std::memory_order_release);
        }
        n = h->next_.load(std::memory_order_acquire);
        if (n == nullptr) return count;
        w = h->write_.load(std::memory_order_acquire);  // final now (invariant 3)
        if (r == w) break;
      }
      free_head(n);
      h = n;
    }
  }

  // Moves the next element out, frees its slot, then calls f(T&&) with it.
  // Returns false, without calling f, when the queue is empty.
  template <class F>
  bool consume_one_move(F&& f) {
    node* h = ready_node();
    if (h == nullptr) return false;
    const uint32_t r = h->read_.load(std::memory_order_relaxed);
    T* e = h->slot(r);
    T v(std::move(*e));
    e->~T();
    h->read_.store(r + 1, std::memory_order_release);
    f(std::move(v));
    return true;
  }

  // Makes `next` the head node, releasing the drained one unless it is the
  // inline node; returns the new head's read_ and write_.
  std::pair<uint32_t, uint32_t> free_head(node* next) noexcept {
    node* prev_head = head_;
    TQ_ASSERT(prev_head->write_ == prev_head->read_);
    head_ = next;
    release_node(prev_head);
    return {next->read_.load(std::memory_order_relaxed),
            next->write_.load(std::memory_order_acquire)};
  }

 private:
  friend struct spsc_queue_test_access;

  static constexpr size_t node_align = std::max(alignof(node), alignof(T));
  static constexpr size_t slot_offset = (sizeof(node) + alignof(T) - 1) / alignof(T) * alignof(T);

  struct alignas(node_align) inline_node {
    inline_node() noexcept : prealloc_node_(num_prealloc - 1) {}
    node prealloc_node_;
    alignas(T) unsigned char prealloc_events_[num_prealloc * sizeof(T)];
  };

  // The head node if it has an element, else the next node once the head is
  // drained (moving past it); null when the queue is empty. Consumer only.
  node* ready_node() noexcept {
    node* h = head_;
    const uint32_t r = h->read_.load(std::memory_order_relaxed);
    if (r != h->write_.load(std::memory_order_acquire)) return h;
    node* n = h->next_.load(std::memory_order_acquire);
    if (n == nullptr) return nullptr;
    if (r != h->write_.load(std::memory_order_acquire)) return h;  // more came before the link
    free_head(n);
    return n;  // linked with its first element (invariant 3)
  }

  static node* alloc_node() {
    void* mem = ::operator new(slot_offset + sizeof(T) * num_alloc, std::align_val_t{node_align});
    return ::new (mem) node(num_alloc - 1);
  }

  void release_node(node* n) noexcept {
    if (n == &room_.prealloc_node_) return;
    n->~node();
    ::operator delete(static_cast<void*>(n), std::align_val_t{node_align});
  }

  node* head_;  // the consumer's node; consumer only
  node* tail_;  // the producer's node; producer only
  // Producer only: tail_'s read_ + slot count as last loaded; tail_ is full
  // while its write_ equals it (and read_ has not moved since).
  uint32_t write_limit_ = num_prealloc;
  inline_node room_;

  static_assert(offsetof(inline_node, prealloc_events_) == slot_offset,
                "the inline slots must sit where node::slot looks for them");
};

}  // namespace tq
