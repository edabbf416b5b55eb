// sched: queueing disciplines that decide which waiting work is served next.
//
// Weighted deficit round robin over the four origins (fixed list), over a
// dynamic set of queues keyed by a 64-bit tag such as a volume id (keyed
// list, sched_keyed.h), the two stacked (origin, then volume), and plain
// first-come-first-served. Nothing here locks: the owner (request scheduler,
// reservation pool, buffer pool, write log) holds its own lock around every
// call. Broken invariants end the process through assertions.
//
// Invariants of every list (checked where quoted text appears in asserts):
//  1. a queue is in queue_waiters_ exactly when it has items;
//  2. an empty queue has available_ == 0;
//  3. the current queue's credit covers its head item's cost;
//  4. whenever a queue has items, some queue is valid and curr_queue_ names
//     a valid one; with no valid queue curr_queue_ means nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "runtime/sched_queue.h"
#include "runtime/tq_assert.h"

namespace sched {

// Fixed list of exactly four queues indexed by origin.
template <class Queue, size_t MaxQueues>
class fixed_queue_list : public detail::drr_core<fixed_queue_list<Queue, MaxQueues>, Queue> {
  using core = detail::drr_core<fixed_queue_list<Queue, MaxQueues>, Queue>;
  friend core;

 public:
  using queue_type = Queue;
  static constexpr uint32_t no_queue = MaxQueues;

  // Without a weight list every origin gets weight 1 (per-thread pools).
  fixed_queue_list() {
    for (auto& q : queues_) q.weight_ = 1;
  }
  // Origins not listed keep weight 0 (served as weight 1, see sched_queue.h).
  explicit fixed_queue_list(std::vector<std::pair<io_origin, uint8_t>> item_types) {
    TQ_ASSERT(item_types.size() <= max_queues);
    std::sort(item_types.begin(), item_types.end());
    for (auto& [origin, weight] : item_types) {
      TQ_ASSERT(uint32_t(origin) < max_queues);
      queues_[origin].weight_ = weight;
    }
  }

  // The queue of an origin, for a push: the caller appends its item, then
  // calls pushed(index).
  uint32_t locate(io_origin origin, uint8_t /*weight*/) {
    TQ_ASSERT(uint32_t(origin) < max_queues);
    return uint32_t(origin);
  }
  void pushed(uint32_t index) { this->after_push(index); }

  const std::array<Queue, MaxQueues>& queues() const { return queues_; }
  std::array<Queue, MaxQueues>& queues() { return queues_; }

  // Read-only view of the round robin, for invariant checks.
  uint32_t curr_queue() const { return curr_queue_; }
  bool valid(uint32_t i) const { return valid_queues_.test(i); }
  bool waiting(uint32_t i) const { return queue_waiters_.test(i); }
  uint32_t num_slots() const { return MaxQueues; }

 private:
  static constexpr size_t max_queues = MaxQueues;
  Queue& queue_at(uint32_t i) { return queues_[i]; }
  const Queue& queue_at(uint32_t i) const { return queues_[i]; }
  uint32_t no_queue_value() const { return MaxQueues; }
  void check_next(uint32_t next_queue) const { TQ_ASSERT(next_queue < max_queues); }

  std::array<Queue, MaxQueues> queues_;
  uint32_t curr_queue_ = MaxQueues;
  detail::small_bits valid_queues_;
  detail::small_bits queue_waiters_;
};

// sched::drr over a list. Items are constructed in place; with a ring per
// queue the scheduler is single level, with another drr as the queue's items
// it is two level (origin, then volume).
template <class Item, class List>
class drr {
 public:
  using item_type = Item;
  using list_type = List;

  drr() = default;
  explicit drr(std::vector<std::pair<io_origin, uint8_t>> weights) : queue_list_(std::move(weights)) {}
  drr(drr&&) noexcept = default;
  drr& operator=(drr&&) noexcept = default;

  // Single level: the tag (origin or queue_parameters) and the item's
  // constructor arguments.
  template <class Key, class... Args>
  void emplace(Key key, Args&&... args)
    requires(!detail::is_drr<typename List::queue_type::items_type>)
  {
    uint32_t i = locate(key);
    queue_list_.queue_for_push(i).items_.emplace_back(std::forward<Args>(args)...);
    queue_list_.pushed(i);
  }

  // Two level: the origin, the inner queue's tag and weight, the item's
  // constructor arguments.
  template <class... Args>
  void emplace(io_origin origin, queue_parameters inner, Args&&... args)
    requires(detail::is_drr<typename List::queue_type::items_type>)
  {
    uint32_t i = queue_list_.locate(origin, 0);
    queue_list_.queue_for_push(i).items_.emplace(inner, std::forward<Args>(args)...);
    queue_list_.pushed(i);
  }

  Item& front() { return queue_list_.front_item(); }
  const Item& front() const { return const_cast<drr*>(this)->queue_list_.front_item(); }
  void pop() { queue_list_.pop(); }
  bool empty() const { return queue_list_.empty(); }
  uint64_t cost_of_front() const { return front().cost(); }

  const auto& queues() const { return queue_list_.queues(); }
  auto& queues() { return queue_list_.queues(); }
  const List& list() const { return queue_list_; }
  List& list() { return queue_list_; }

 private:
  uint32_t locate(io_origin o) { return queue_list_.locate(o, 0); }
  uint32_t locate(queue_parameters p) { return queue_list_.locate(p.tag, p.weight); }

  List queue_list_;
};

// First come, first served; the tag is ignored.
template <class Item, class Tag>
class fifo {
 public:
  fifo() = default;
  explicit fifo(const std::vector<std::pair<Tag, uint8_t>>&) {}
  void push(Tag, Item item) { items_.push_back(std::move(item)); }
  template <class... Args>
  void emplace(Tag, Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
  }
  Item& front() {
    TQ_ASSERT(!items_.empty());
    return items_.front();
  }
  void pop() {
    TQ_ASSERT(!items_.empty());
    items_.pop_front();
  }
  bool empty() const { return items_.empty(); }
  const std::deque<Item>& queues() const { return items_; }

 private:
  std::deque<Item> items_;
};

template <class Item>
using fifo_io_origin = fifo<Item, io_origin>;

template <class Item>
using drr_io_origin = drr<Item, fixed_queue_list<queue<ring<Item>>, 4>>;

}  // namespace sched
