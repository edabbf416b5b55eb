// Building blocks of the deficit-round-robin schedulers (sched.h): the
// origin and parameter types producers hand over, one queue with its credit,
// and the round-robin algorithm shared by the fixed and the keyed lists.
// No locking: the scheduler's owner serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/queue.h"
#include "runtime/tq_assert.h"

namespace sched {

enum io_origin : uint32_t {
  resync = 0,
  repl_add = 1,
  user_io = 2,
  net_io = 3,
};

// The key and weight of a second-level queue (a volume id, weight 1).
struct queue_parameters {
  uint64_t tag = 0;
  uint8_t weight = 1;
};

// What a producer states about a piece of scheduled work; cost is bytes on
// the data path.
struct parameters {
  io_origin origin = user_io;
  queue_parameters device_queue;
  uint64_t cost = 0;
  parameters() = default;
  parameters(io_origin o, queue_parameters q, uint64_t c) : origin(o), device_queue(q), cost(c) {}
};

// The growable ring of one queue's items.
template <class Item>
using ring = tq::queue<Item, 0>;

template <class Item, class List>
class drr;

namespace detail {
template <class T>
inline constexpr bool is_drr = false;
template <class Item, class List>
inline constexpr bool is_drr<drr<Item, List>> = true;
}  // namespace detail

// One queue of a list: its weight, its credit (deficit counter, in the
// items' cost unit) and its items (a ring, or a whole inner scheduler).
template <class Items>
struct queue {
  using items_type = Items;

  uint8_t weight_ = 0;
  bool idle_ = false;       // empty through a whole compaction period (keyed lists)
  uint64_t available_ = 0;  // credit
  Items items_;

  queue() = default;
  explicit queue(uint8_t weight) : weight_(weight) {}
  queue(queue&&) noexcept = default;
  queue& operator=(queue&&) noexcept = default;

  // A weight of 0 would divide by zero when a refill starts at this queue
  // and starve it when a refill starts elsewhere: it is served as weight 1.
  uint64_t weight() const { return weight_ ? weight_ : 1; }
  uint64_t head_cost() const { return items_.front().cost(); }
  decltype(auto) head() {
    if constexpr (detail::is_drr<Items>)
      return items_.front();
    else
      return (items_.front());
  }
  void pop_item() {
    if constexpr (detail::is_drr<Items>)
      items_.pop();
    else
      items_.pop_front();
  }
};

namespace detail {

// Bit set of up to 64 queues with the interface of boost::dynamic_bitset
// that the algorithm uses.
struct small_bits {
  static constexpr size_t npos = size_t(-1);
  uint64_t w = 0;
  bool test(size_t i) const { return (w >> i) & 1; }
  void set(size_t i) { w |= uint64_t(1) << i; }
  void reset(size_t i) { w &= ~(uint64_t(1) << i); }
  bool any() const { return w != 0; }
  bool none() const { return w == 0; }
  size_t count() const { return size_t(__builtin_popcountll(w)); }
  size_t find_first() const { return w ? size_t(__builtin_ctzll(w)) : npos; }
  size_t find_next(size_t i) const {
    if (i >= 63) return npos;
    uint64_t rest = w & (~uint64_t(0) << (i + 1));
    return rest ? size_t(__builtin_ctzll(rest)) : npos;
  }
};

// The first set bit after `after` in circular order (`after` itself when it
// is the only one); `after` may be past the end (no current queue).
template <class Bits>
size_t next_after(const Bits& bits, size_t after) {
  size_t n = after < bits.size() ? bits.find_next(after) : size_t(-1);
  if (n == size_t(-1)) n = bits.find_first();
  return n;
}
inline size_t next_after(const small_bits& bits, size_t after) {
  size_t n = bits.find_next(after);
  if (n == small_bits::npos) n = bits.find_first();
  return n;
}

// The round robin shared by both list shapes. List provides queue_at(i),
// num_slots(), check_next(i), curr_queue_, valid_queues_, queue_waiters_
// and no_queue.
template <class List, class Queue>
class drr_core {
 public:
  bool empty() const { return self().queue_waiters_.none(); }

  Queue& queue_for_push(uint32_t i) { return self().queue_at(i); }

  decltype(auto) front_item() {
    List& l = self();
    TQ_ASSERT(l.valid_queues_.any());
    return l.queue_at(l.curr_queue_).head();
  }

  void pop() {
    List& l = self();
    const uint32_t s = l.curr_queue_;
    Queue& q = l.queue_at(s);
    TQ_ASSERT(!q.items_.empty());
    TQ_ASSERT(q.available_ >= q.items_.front().cost());
    q.available_ -= q.items_.front().cost();
    q.pop_item();
    if (q.items_.empty()) {
      l.valid_queues_.reset(s);
      l.queue_waiters_.reset(s);
      q.available_ = 0;  // leftover credit is not carried to the next burst
    } else {
      const uint64_t head = q.head_cost();
      if (q.available_ >= head) return;
      if (l.queue_waiters_.count() == 1) {
        // Alone: no point in a refill, give it exactly what its head needs.
        q.available_ = head;
        return;
      }
      l.valid_queues_.reset(s);
    }
    if (l.valid_queues_.any()) {
      l.curr_queue_ = uint32_t(next_after(l.valid_queues_, s));
      return;
    }
    if (l.queue_waiters_.any()) {
      add_credits(s);
      return;
    }
    l.curr_queue_ = l.no_queue_value();
  }

 protected:
  // After an item was appended to queue i: it waits, and becomes current
  // only when nothing else is being served (a push never preempts).
  void after_push(uint32_t i) {
    List& l = self();
    Queue& q = l.queue_at(i);
    q.idle_ = false;
    l.queue_waiters_.set(i);
    if (l.valid_queues_.none()) {
      q.available_ += q.head_cost();
      l.valid_queues_.set(i);
      l.curr_queue_ = i;
    }
  }

  // Refill: the quantum is the head cost of the next waiting queue N; every
  // other waiting queue gets quantum * weight / weight(N).
  void add_credits(uint32_t s) {
    List& l = self();
    const uint32_t next_queue = uint32_t(next_after(l.queue_waiters_, s));
    l.check_next(next_queue);
    Queue& n = l.queue_at(next_queue);
    const uint64_t quantum = n.head_cost();
    n.available_ += quantum;
    l.valid_queues_.set(next_queue);
    for (uint32_t j = uint32_t(next_after(l.queue_waiters_, next_queue)); j != next_queue;
         j = uint32_t(next_after(l.queue_waiters_, j))) {
      Queue& q = l.queue_at(j);
      q.available_ += quantum * q.weight() / n.weight();
      const uint64_t head = q.head_cost();
      if (head == 0 || q.available_ >= head) l.valid_queues_.set(j);
    }
    l.curr_queue_ = next_queue;
  }

 private:
  List& self() { return static_cast<List&>(*this); }
  const List& self() const { return static_cast<const List&>(*this); }
};

}  // namespace detail
}  // namespace sched
