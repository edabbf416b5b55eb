// Keyed list of deficit-round-robin queues: one queue per 64-bit tag (a
// volume id), created on its first push with the weight the producer gives,
// kept in an open-addressing map whose slot index addresses two bit sets
// (waiting queues, valid queues). The map reports element moves so that the
// bit sets and the current queue follow. Every 2^20 pushes, queues that
// stayed empty through a whole period are dropped and the map shrinks.
// No locking: the owner serialises every call.
#pragma once

#include <boost/dynamic_bitset.hpp>

#include "runtime/open_hash_map.h"
#include "runtime/sched.h"

namespace sched {

template <class Queue>
class keyed_queue_list : public detail::drr_core<keyed_queue_list<Queue>, Queue> {
  using core = detail::drr_core<keyed_queue_list<Queue>, Queue>;
  friend core;

 public:
  using queue_type = Queue;
  static constexpr uint32_t compaction_period = 1u << 20;

  struct Watch {
    template <class Key, class T>
    void moved(void* map, size_t from, size_t to, const Key& key, T& value, bool erase) noexcept {
      list(map)->on_moved(from, to, key, value, erase);
    }
    template <class Node>
    void rehashed(void* map, Node* nodes, size_t num_nodes) noexcept {
      list(map)->on_rehashed(nodes, num_nodes);
    }
    // The map is the list's first member.
    static keyed_queue_list* list(void* map) { return reinterpret_cast<keyed_queue_list*>(map); }
  };
  using map_type = tq::open_hash_map<uint64_t, Queue, std::hash<uint64_t>, Watch>;

  keyed_queue_list() {
    TQ_ASSERT(static_cast<void*>(&queues_) == static_cast<void*>(this));
    queues_.set_max_load_factor(0.55f);
    valid_queues_.resize(queues_.bucket_count());
    queue_waiters_.resize(queues_.bucket_count());
  }
  explicit keyed_queue_list(const std::vector<std::pair<io_origin, uint8_t>>&) : keyed_queue_list() {}
  keyed_queue_list(const keyed_queue_list&) = delete;
  keyed_queue_list& operator=(const keyed_queue_list&) = delete;
  // Lists live inside the fixed list's array and are never moved once used.
  keyed_queue_list(keyed_queue_list&& o) noexcept : keyed_queue_list() { TQ_ASSERT(o.queues_.size() == 0); }

  // The slot of the tag's queue, created (neither waiting nor valid) on
  // first use with `weight`; a later weight does not change it.
  uint32_t locate(uint64_t tag, uint8_t weight) {
    auto it = queues_.find(tag);
    if (it != queues_.end()) return uint32_t(queues_.index(it));
    refresh_curr_key();
    auto [ins, inserted] = queues_.insert(tag, weight);
    const size_t i = queues_.index(ins);
    // The slot may hold bits of an element the insertion displaced.
    valid_queues_.reset(i);
    queue_waiters_.reset(i);
    return uint32_t(i);
  }

  void pushed(uint32_t index) {
    this->after_push(index);
    if (++num_ops_ % compaction_period == 0) compact();
  }

  const map_type& queues() const { return queues_; }
  map_type& queues() { return queues_; }
  size_t num_queues() const { return queues_.size(); }
  uint32_t curr_queue() const { return curr_queue_; }
  bool valid(size_t i) const { return valid_queues_.test(i); }
  bool waiting(size_t i) const { return queue_waiters_.test(i); }
  size_t num_slots() const { return queue_waiters_.size(); }
  uint64_t curr_key() const { return const_cast<map_type&>(queues_).iterator_at(curr_queue_)->key; }

 private:
  Queue& queue_at(uint32_t i) { return queues_.iterator_at(i)->value; }
  uint32_t no_queue_value() const { return uint32_t(valid_queues_.size()); }
  void check_next(uint32_t next_queue) const { TQ_ASSERT(next_queue < queue_waiters_.size()); }

  // Before anything may move slots. With no valid queue nothing is current,
  // and no stale key may match a moved queue.
  void refresh_curr_key() {
    curr_key_ = valid_queues_.any() ? queues_.iterator_at(curr_queue_)->key : ~uint64_t(0);
  }

  void set_bits(size_t i, Queue& q) {
    if (q.items_.empty()) {
      valid_queues_.reset(i);
      queue_waiters_.reset(i);
      return;
    }
    queue_waiters_.set(i);
    valid_queues_.set(i, q.available_ >= q.head_cost());
  }

  void on_moved(size_t from, size_t to, uint64_t key, Queue& value, bool erase) {
    if (erase) {
      valid_queues_.reset(from);
      queue_waiters_.reset(from);
    }
    set_bits(to, value);
    if (key == curr_key_) {
      bool valid = valid_queues_.test(to);
      TQ_ASSERT(valid);
      curr_queue_ = uint32_t(to);
    }
  }

  template <class Node>
  void on_rehashed(Node* nodes, size_t num_nodes) {
    valid_queues_.clear();
    queue_waiters_.clear();
    valid_queues_.resize(queues_.bucket_count());
    queue_waiters_.resize(queues_.bucket_count());
    for (auto it = queues_.begin(); it != queues_.end(); ++it) set_bits(queues_.index(it), it->value);
    if (valid_queues_.any()) {
      TQ_ASSERT(curr_queue_ < num_nodes);
      TQ_ASSERT(nodes[curr_queue_].valid);
      auto it = queues_.find(curr_key_);
      TQ_ASSERT(it != queues_.end());
      curr_queue_ = uint32_t(queues_.index(it));
    } else {
      curr_queue_ = no_queue_value();
    }
  }

  // Drops queues that stayed empty since the previous compaction.
  void compact() {
    refresh_curr_key();
    for (auto it = queues_.begin(); it != queues_.end();) {
      Queue& q = it->value;
      if (q.idle_) {
        it = queues_.erase_find_next(it);
        continue;
      }
      if (q.items_.empty()) q.idle_ = true;
      ++it;
    }
    refresh_curr_key();
    queues_.rehash(0);
  }

  map_type queues_;  // first member: the watcher finds the list through it
  uint32_t curr_queue_ = 0;
  uint32_t num_ops_ = 0;
  uint64_t curr_key_ = ~uint64_t(0);
  boost::dynamic_bitset<uint64_t> valid_queues_;
  boost::dynamic_bitset<uint64_t> queue_waiters_;
};

template <class Item>
using device_scheduler = drr<Item, keyed_queue_list<queue<ring<Item>>>>;

template <class Item>
using io_origin_device_scheduler = drr<Item, fixed_queue_list<queue<device_scheduler<Item>>, 4>>;

}  // namespace sched
