// tq::rcu_hash_map: a map over liburcu's lock-free resizable hash table.
//
// Lookups and iteration take no lock; the calling thread must be registered
// with tq::rcu and online, and may use what it found only until its next
// quiescent state. Writers (insert, erase, clear) must be registered and
// serialise among themselves with a lock of their own. Erased nodes are freed
// by liburcu's call_rcu thread after a grace period, so a value's destructor
// (e.g. dropping a counted reference) runs there. (Not defer_rcu: when its
// queue is full it waits for a grace period, which an online QSBR caller
// holds up itself.) A key is present at most once: insert keeps the node
// already there.
#pragma once

#include <urcu-qsbr.h>
#include <urcu/rculfhash.h>

#include <cstddef>
#include <functional>
#include <utility>

#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"

namespace tq {

template <typename Key, typename T, typename Hasher = std::hash<Key>>
class rcu_hash_map {
  // The table links its own node part; static_cast finds the rest.
  struct node : cds_lfht_node, rcu_head {
    template <typename... Args>
    explicit node(const Key& k, Args&&... args)
        : cds_lfht_node{}, rcu_head{}, key(k), value(std::forward<Args>(args)...) {
      cds_lfht_node_init(this);
    }
    Key key;
    T value;
  };

 public:
  class iterator {
   public:
    iterator() = default;
    Key& key() const { return node_of()->key; }
    T& value() const { return node_of()->value; }
    T& operator*() const { return value(); }
    T* operator->() const { return &value(); }
    iterator& operator++() {
      TQ_ASSERT(impl_.node != nullptr);
      cds_lfht_next(hash_, &impl_);
      return *this;
    }
    bool operator==(const iterator& o) const { return impl_.node == o.impl_.node; }
    bool operator!=(const iterator& o) const { return impl_.node != o.impl_.node; }
    explicit operator bool() const { return impl_.node != nullptr; }

   private:
    friend class rcu_hash_map;
    explicit iterator(cds_lfht* hash) : hash_(hash) { impl_.node = impl_.next = nullptr; }
    node* node_of() const {
      TQ_ASSERT(impl_.node != nullptr);
      rcu::tsan_observe(impl_.node);
      return static_cast<node*>(impl_.node);
    }
    cds_lfht* hash_ = nullptr;
    cds_lfht_iter impl_{};
  };

  rcu_hash_map() : impl_(cds_lfht_new(4, 4, 0, CDS_LFHT_AUTO_RESIZE, nullptr)) {
    TQ_ASSERT(impl_ != nullptr);
  }
  explicit rcu_hash_map(Hasher h) : rcu_hash_map() { hasher_ = std::move(h); }

  // No reader may use the map any more; the caller is registered.
  ~rcu_hash_map() {
    clear();
    // Destroying waits for a resize in flight, and the resize waits for a
    // grace period: an online caller would wait for itself.
    const bool online = rcu::is_online();
    if (online) rcu::thread_offline();
    int ret = cds_lfht_destroy(impl_, nullptr);
    if (online) rcu::thread_online();
    TQ_ASSERT(ret == 0);
  }
  rcu_hash_map(const rcu_hash_map&) = delete;
  rcu_hash_map& operator=(const rcu_hash_map&) = delete;

  iterator find(const Key& key) const {
    iterator it(impl_);
    cds_lfht_lookup(impl_, hash_of(key), &match, &key, &it.impl_);
    return it;
  }
  bool contains(const Key& key) const { return static_cast<bool>(find(key)); }

  // Adds {key, T(args...)} unless the key is present. Returns the node that is
  // in the map afterwards and whether it is the new one.
  template <typename... Args>
  std::pair<iterator, bool> emplace(const Key& key, Args&&... args) {
    auto* n = new node(key, std::forward<Args>(args)...);
    rcu::tsan_publish(n);
    cds_lfht_node* in = cds_lfht_add_unique(impl_, hash_of(key), &match, &key, n);
    bool added = in == n;
    // Never published: no reader can have seen it.
    if (!added) delete n;
    iterator it(impl_);
    it.impl_.node = in;
    return {it, added};
  }
  std::pair<iterator, bool> insert(const Key& key, const T& value) { return emplace(key, value); }
  std::pair<iterator, bool> insert(const Key& key, T&& value) { return emplace(key, std::move(value)); }

  // The value of key, default-constructed and added when absent.
  T& operator[](const Key& key) {
    iterator it = find(key);
    if (it) return it.value();
    return emplace(key).first.value();
  }

  // Returns whether the key was present.
  bool erase(const Key& key) {
    iterator it = find(key);
    if (!it) return false;
    return erase(it);
  }
  // False when another writer removed the node first.
  bool erase(iterator it) {
    if (!it) return false;
    if (cds_lfht_del(impl_, it.impl_.node) != 0) return false;
    retire(it.impl_.node);
    return true;
  }

  void clear() {
    cds_lfht_iter iter;
    cds_lfht_first(impl_, &iter);
    while (cds_lfht_node* n = cds_lfht_iter_get_node(&iter)) {
      if (cds_lfht_del(impl_, n) == 0) retire(n);
      cds_lfht_next(impl_, &iter);
    }
  }

  iterator begin() const {
    iterator it(impl_);
    cds_lfht_first(impl_, &it.impl_);
    return it;
  }
  iterator end() const { return iterator(impl_); }

  // Approximate while writers run.
  size_t size() const {
    long split_before = 0, split_after = 0;
    unsigned long count = 0;
    cds_lfht_count_nodes(impl_, &split_before, &count, &split_after);
    return count;
  }
  bool empty() const { return !begin(); }

 private:
  unsigned long hash_of(const Key& key) const { return static_cast<unsigned long>(hasher_(key)); }

  static int match(cds_lfht_node* n, const void* key) {
    rcu::tsan_observe(n);
    return static_cast<node*>(n)->key == *static_cast<const Key*>(key);
  }

  // Runs on liburcu's call_rcu thread after a grace period.
  static void node_deleter(rcu_head* head) {
    rcu::tsan_reclaim();
    delete static_cast<node*>(head);
  }

  // Never blocks, so online callers may retire.
  void retire(cds_lfht_node* n) {
    rcu::tsan_quiescent();
    call_rcu(static_cast<node*>(n), &node_deleter);
  }

  cds_lfht* impl_;
  Hasher hasher_{};
};

}  // namespace tq
