// tq::open_hash_map and tq::open_hash_set: open-addressing hash containers
// for the runtime's hot paths (scheduler queue lists, outstanding requests,
// the engine's collectable objects).
//
// One power-of-two array of nodes holds every element (one allocation per
// table size, none per element). Lookup is linear probing with Robin Hood
// displacement; deletion shifts the following run back (no tombstones).
// Each node stores the low 62 bits of its hash, compared before the key and
// used for displacements without calling the hasher again. A Watch policy
// learns of every element move so an owner can keep per-bucket side tables
// in step.
//
// Not thread-safe: every owner serialises all calls, iteration included.
// Growth happens when the element count reaches rehash_at_ (bucket count
// times the load factor, truncated); a load factor must lie in (0, 1).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "runtime/assert_deleter.h"
#include "runtime/tq_assert.h"

namespace tq {

// One bucket. key and value are constructed only while valid is set; an
// invalid node is raw memory. last marks the final slot of the array and
// belongs to the slot, never to the element in it.
template <class Key, class T>
struct open_hash_node {
  open_hash_node() noexcept {}
  ~open_hash_node() {}
  open_hash_node(const open_hash_node&) = delete;
  open_hash_node& operator=(const open_hash_node&) = delete;

  // valid, last and hash read as one word (bit 0, bit 1, bits 2-63), so
  // that a probe tests a slot's state and hash with one load and compare.
  uint64_t meta() const noexcept {
    uint64_t w;
    std::memcpy(&w, static_cast<const void*>(this), sizeof w);
    return w;
  }

  uint64_t valid : 1;
  uint64_t last : 1;
  uint64_t hash : 62;
  union {
    Key key;
  };
  union {
    T value;
  };
};

// The first word holds valid, last and hash; key and value follow.
static_assert(sizeof(open_hash_node<uint64_t, uint64_t>) == 24);

namespace detail {

struct empty {};

// The watcher of maps whose owners keep no per-bucket state.
struct null_watch {
  template <class Key, class T>
  void moved(void*, size_t, size_t, const Key&, T&, bool) noexcept {}
  template <class Node>
  void rehashed(void*, Node*, size_t) noexcept {}
};

}  // namespace detail

// A hasher for 64-bit keys whose low bits are not spread: ids handed out in
// runs, several runs alive at once. std::hash<uint64_t> is the identity, and
// with linear probing two runs that meet modulo the table size pile up into
// one long cluster that every insertion walks. This one mixes every bit of
// the key into the low ones (the 64-bit finalizer of MurmurHash3).
struct mixed_hash {
  size_t operator()(uint64_t v) const noexcept {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ULL;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};

template <class Key, class T, class Hash = std::hash<Key>, class Watch = detail::null_watch>
class open_hash_map {
 public:
  using node = open_hash_node<Key, T>;
  using key_type = Key;
  using mapped_type = T;
  static constexpr size_t default_capacity = 4;
  static constexpr uint64_t hash_mask = (uint64_t{1} << 62) - 1;
  // Slots from the home bucket that a lookup reads before it branches on
  // them (see find): 6 holds 91% of present keys at load 0.8 and spans
  // three cache lines; 8 was no faster on random keys and slower in tables
  // that fit in L2.
  static constexpr size_t find_window = 6;

  template <class N>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = node;
    using difference_type = std::ptrdiff_t;
    using pointer = N*;
    using reference = N&;

    basic_iterator() noexcept = default;
    explicit basic_iterator(N* n) noexcept : node_(n) {}
    template <class M>
      requires std::is_convertible_v<M*, N*>
    basic_iterator(basic_iterator<M> o) noexcept : node_(o.node_) {}  // NOLINT

    N& operator*() const noexcept { return *node_; }
    N* operator->() const noexcept { return node_; }
    // The last bit tells where the array ends: the iterator knows no map.
    basic_iterator& operator++() noexcept {
      for (;;) {
        if (node_->last) {
          ++node_;
          return *this;
        }
        ++node_;
        if (node_->valid) return *this;
      }
    }
    basic_iterator operator++(int) noexcept {
      basic_iterator r = *this;
      ++*this;
      return r;
    }
    friend bool operator==(basic_iterator a, basic_iterator b) noexcept { return a.node_ == b.node_; }

    N* node_ = nullptr;
  };
  using iterator = basic_iterator<node>;
  using const_iterator = basic_iterator<const node>;

  open_hash_map() : open_hash_map(default_capacity) {}
  explicit open_hash_map(size_t buckets, Hash hasher = Hash(), Watch watcher = Watch())
      : hasher_(std::move(hasher)), watcher_(std::move(watcher)) {
    num_buckets_ = buckets < 4 ? 4 : next_power2(buckets);
    rehash_at_ = calc_rehash_at();
    alloc_nodes();
  }
  ~open_hash_map() { destroy_all(); }

  open_hash_map(const open_hash_map&) = delete;
  open_hash_map& operator=(const open_hash_map&) = delete;
  // The source keeps no array afterwards; it may only be destroyed or
  // assigned to.
  open_hash_map(open_hash_map&& o) noexcept
      : hasher_(std::move(o.hasher_)), watcher_(std::move(o.watcher_)) {
    take(o);
  }
  open_hash_map& operator=(open_hash_map&& o) noexcept {
    if (this != &o) {
      destroy_all();
      take(o);
    }
    return *this;
  }

  size_t size() const noexcept { return num_elements_; }
  bool empty() const noexcept { return num_elements_ == 0; }
  size_t bucket_count() const noexcept { return num_buckets_; }
  float load_factor() const noexcept {
    return static_cast<float>(num_elements_) / static_cast<float>(num_buckets_);
  }
  float max_load_factor() const noexcept { return max_load_factor_; }
  // The element count at which the next insertion grows the table.
  size_t rehash_threshold() const noexcept { return rehash_at_; }

  void set_max_load_factor(float f) {
    TQ_ASSERT(f > 0.0f && f < 1.0f);
    max_load_factor_ = f;
    rehash_at_ = calc_rehash_at();
    if (rehash_at_ < num_elements_)
      rehash(next_power2(static_cast<size_t>(
          std::ceil(static_cast<float>(num_elements_) / max_load_factor_))));
  }

  iterator begin() noexcept { return first_valid(0); }
  iterator end() noexcept { return iterator(nodes_.get() + num_buckets_); }
  const_iterator begin() const noexcept { return const_cast<open_hash_map*>(this)->begin(); }
  const_iterator end() const noexcept { return const_iterator(nodes_.get() + num_buckets_); }

  size_t index(const_iterator it) const noexcept {
    return static_cast<size_t>(it.node_ - nodes_.get());
  }
  iterator iterator_at(size_t index) noexcept { return iterator(nodes_.get() + index); }

  // Independent lookups into a table larger than the cache overlap in the
  // CPU only while its branch predictions hold. A probe loop branching on
  // each slot cannot predict where it ends: at load 0.8 a present random key
  // lies 0, 1, 2, 3+ slots past its home in 31%, 23%, 15%, 31% of cases, and
  // each wrong guess waits for the cache miss before later lookups resume.
  // So find tests the home slot alone (where sequential keys always are),
  // then takes the first match among the next slots of a fixed window with
  // conditional moves and branches once on the outcome. In
  // bench/open_hash_map_bench (2^16 buckets, random keys, ratio to
  // std::unordered_map) hits went from 0.6-0.7x to 1.2-1.4x and misses from
  // 0.9-1.0x to 1.5-2.1x.
  iterator find(const Key& key) noexcept {
    const uint64_t h = calc_hash(key);
    // The first word of a matching node: this hash and the valid bit.
    const uint64_t want = (h << 2) | 1;
    const size_t home = bucket(h);
    node* w = nodes_.get() + home;
    // The last bit is masked off before comparing.
    if ((w->meta() & ~uint64_t{2}) == want && w->key == key) return iterator(w);
    // The window must not reach the final slot: then no node in it has the
    // last bit set and its first word is compared whole.
    if (home + find_window < num_buckets_) [[likely]] {
      node* hit = nullptr;
      for (size_t d = find_window; --d > 0;) hit = w[d].meta() == want ? w + d : hit;
      if (hit) [[likely]] {
        if (hit->key == key) [[likely]] return iterator(hit);
        // Another key with the same 62-bit hash: walk from the start.
        return probe(key, want, home, 0);
      }
      // A probe that has passed a resident closer to home (or an empty
      // slot) passes one at every later slot too, because a run keeps its
      // elements in the order of their home buckets. So the window's last
      // slot tells whether the probe ends inside the window.
      constexpr size_t d = find_window - 1;
      const uint64_t m = w[d].meta();
      if (!(m & 1) || d > (((home + d) - (m >> 2)) & (num_buckets_ - 1))) return end();
      return probe(key, want, home + find_window, find_window);
    }
    return probe(key, want, home, 0);
  }
  const_iterator find(const Key& key) const noexcept {
    return const_cast<open_hash_map*>(this)->find(key);
  }
  bool contains(const Key& key) const noexcept { return find(key) != end(); }

  // (iterator, true) for a new element built from args; (iterator to the
  // present one, false) otherwise, args unused.
  template <class... Args>
  std::pair<iterator, bool> insert(const Key& key, Args&&... args) {
    return insert_impl(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> insert(Key&& key, Args&&... args) {
    return insert_impl(std::move(key), std::forward<Args>(args)...);
  }

  // Returns whether an element was removed.
  bool erase(const Key& key) {
    iterator it = find(key);
    if (it == end()) return false;
    erase_at_index(*it.node_, index(it));
    return true;
  }
  void erase(iterator it) { erase_at_index(*it.node_, index(it)); }

  // Erases at it and returns where a loop over the table continues: it
  // again when the backward shift refilled its slot. An element shifted
  // from slot 0 into the last slot is visited twice by such a loop.
  iterator erase_find_next(iterator it) {
    const size_t i = index(it);
    erase_at_index(*it.node_, i);
    if (it.node_->valid) return it;
    return ++it;
  }

  // Rebuilds with at least n buckets, never fewer than the elements need;
  // rehash(0) shrinks to the smallest size they allow.
  void rehash(size_t n) {
    size_t target = std::max(n, calc_desired_capacity());
    target = target < 4 ? 4 : next_power2(target);
    if (target == num_buckets_) return;

    std::unique_ptr<node, void_deleter<node>> old(nodes_.release());
    const size_t old_n = num_buckets_;
    num_buckets_ = target;
    num_elements_ = 0;
    rehash_at_ = calc_rehash_at();
    alloc_nodes();
    rehash_in_progress_ = 1;
    node* o = old.get();
    for (size_t i = 0; i < old_n; ++i)
      if (o[i].valid) insert_impl(std::move(o[i].key), std::move(o[i].value));
    watcher_.rehashed(static_cast<void*>(this), o, old_n);
    for (size_t i = 0; i < old_n; ++i)
      if (o[i].valid) destroy_element(o[i]);
    rehash_in_progress_ = 0;
  }

  Hash& hasher() noexcept { return hasher_; }
  Watch& watcher() noexcept { return watcher_; }

 private:
  static constexpr size_t next_power2(size_t v) noexcept {
    if (v == 0 || (v & (v - 1)) == 0) return v;
    return size_t{1} << (64 - __builtin_clzll(v));
  }
  uint64_t calc_hash(const Key& key) const noexcept {
    return static_cast<uint64_t>(hasher_(key)) & hash_mask;
  }
  size_t bucket(uint64_t h) const noexcept { return static_cast<size_t>(h) & (num_buckets_ - 1); }
  size_t next_index(size_t i) const noexcept { return (i + 1) & (num_buckets_ - 1); }
  size_t node_displacement(size_t i) const noexcept {
    return (i - bucket(nodes_.get()[i].hash)) & (num_buckets_ - 1);
  }
  size_t calc_rehash_at() const noexcept {
    return static_cast<size_t>(static_cast<float>(num_buckets_) * max_load_factor_);
  }
  size_t calc_desired_capacity() const noexcept {
    return next_power2(
        static_cast<size_t>(std::ceil(static_cast<float>(num_elements_) / max_load_factor_)));
  }

  void alloc_nodes() {
    nodes_.reset(static_cast<node*>(::operator new(num_buckets_ * sizeof(node))));
    node* n = nodes_.get();
    for (size_t i = 0; i < num_buckets_; ++i) {
      ::new (static_cast<void*>(n + i)) node();
      n[i].valid = 0;
      n[i].last = 0;
      n[i].hash = 0;
    }
    n[num_buckets_ - 1].last = 1;
  }

  static void destroy_element(node& n) noexcept {
    std::destroy_at(&n.key);
    std::destroy_at(&n.value);
    n.valid = 0;
  }
  void destroy_all() noexcept {
    if (!nodes_) return;
    node* n = nodes_.get();
    for (size_t i = 0; i < num_buckets_; ++i)
      if (n[i].valid) destroy_element(n[i]);
    nodes_.reset();
    num_elements_ = 0;
  }
  void take(open_hash_map& o) noexcept {
    rehash_at_ = o.rehash_at_;
    num_elements_ = o.num_elements_;
    num_buckets_ = o.num_buckets_;
    nodes_ = std::move(o.nodes_);
    max_load_factor_ = o.max_load_factor_;
    o.num_elements_ = 0;
  }

  iterator first_valid(size_t from) noexcept {
    node* n = nodes_.get();
    for (size_t i = from; i < num_buckets_; ++i)
      if (n[i].valid) return iterator(n + i);
    return end();
  }

  template <class K, class V>
  static void construct_in(node& slot, uint64_t h, K&& key, V&& value) {
    std::construct_at(&slot.key, std::forward<K>(key));
    std::construct_at(&slot.value, std::forward<V>(value));
    slot.hash = h;
    slot.valid = 1;
  }
  template <class K, class... Args>
  void construct_new(node& slot, uint64_t h, K&& key, Args&&... args) {
    std::construct_at(&slot.key, std::forward<K>(key));
    std::construct_at(&slot.value, std::forward<Args>(args)...);
    slot.hash = h;
    slot.valid = 1;
    ++num_elements_;
  }

  // The plain probe from slot i, d slots past the home bucket: a match of
  // hash and then key ends it with the slot; an empty slot, or a resident
  // closer to its home than d (the key would have taken its slot), ends it
  // with end().
  iterator probe(const Key& key, uint64_t want, size_t i, size_t d) noexcept {
    const size_t mask = num_buckets_ - 1;
    node* n = nodes_.get();
    for (i &= mask;; ++d, i = (i + 1) & mask) {
      const uint64_t w = n[i].meta();
      // The last bit is masked off before comparing.
      if ((w & ~uint64_t{2}) == want && n[i].key == key) return iterator(n + i);
      if (!(w & 1) || d > ((i - (w >> 2)) & mask)) return end();
    }
  }

  void notify_moved(size_t from, size_t to, bool erase) {
    if (rehash_in_progress_) return;
    node& n = nodes_.get()[to];
    watcher_.moved(static_cast<void*>(this), from, to, n.key, n.value, erase);
  }

  template <class K, class... Args>
  std::pair<iterator, bool> insert_impl(K&& key, Args&&... args) {
    if (num_elements_ == rehash_at_) {
      // Grows before the lookup, so also when the key is already present.
      rehash(next_power2(static_cast<size_t>(
          std::ceil(static_cast<float>(num_elements_ + 1) / max_load_factor_))));
      TQ_ASSERT(num_elements_ < rehash_at_);
    }
    if (num_elements_ == num_buckets_) TQ_ASSERT(false);

    const uint64_t h = calc_hash(key);
    size_t i = bucket(h);
    node* n = nodes_.get();
    if (!n[i].valid) {
      construct_new(n[i], h, std::forward<K>(key), std::forward<Args>(args)...);
      return {iterator(n + i), true};
    }
    if (n[i].hash == h && n[i].key == key) return {iterator(n + i), false};
    for (size_t d = 1;; ++d) {
      i = next_index(i);
      if (!n[i].valid) {
        construct_new(n[i], h, std::forward<K>(key), std::forward<Args>(args)...);
        return {iterator(n + i), true};
      }
      if (n[i].hash == h && n[i].key == key) return {iterator(n + i), false};
      const size_t r = node_displacement(i);
      if (r < d) {
        // The newcomer is further from home: it takes the slot and the
        // resident moves on.
        const uint64_t carried_hash = n[i].hash;
        Key carried_key(std::move(n[i].key));
        T carried_value(std::move(n[i].value));
        destroy_element(n[i]);
        construct_new(n[i], h, std::forward<K>(key), std::forward<Args>(args)...);
        displace_node(carried_hash, carried_key, carried_value, i, r);
        return {iterator(n + i), true};
      }
    }
  }

  // Places a carried element further on from slot index, where its
  // displacement is `displacement`, evicting residents closer to home.
  // Each move is reported from the slot the element left, which is not the
  // previous slot when the carried element passed residents further from
  // home than itself.
  void displace_node(uint64_t hash, Key& key, T& value, size_t index, size_t displacement) {
    node* n = nodes_.get();
    size_t origin = index;
    for (;;) {
      index = next_index(index);
      node& slot = n[index];
      if (!slot.valid) {
        construct_in(slot, hash, std::move(key), std::move(value));
        notify_moved(origin, index, false);
        return;
      }
      const size_t r = node_displacement(index);
      ++displacement;
      if (r < displacement) {
        const uint64_t h = slot.hash;
        slot.hash = hash;
        hash = h;
        using std::swap;
        swap(slot.key, key);
        swap(slot.value, value);
        notify_moved(origin, index, false);
        origin = index;
        displacement = r;
      }
    }
  }

  // Backward-shift deletion: the run after the erased slot moves back one
  // slot until an empty slot or an element in its home bucket.
  void erase_at_index(node& victim, size_t index) {
    --num_elements_;
    destroy_element(victim);
    node* n = nodes_.get();
    for (;;) {
      const size_t next = next_index(index);
      if (!n[next].valid || node_displacement(next) == 0) return;
      construct_in(n[index], n[next].hash, std::move(n[next].key), std::move(n[next].value));
      destroy_element(n[next]);
      notify_moved(next, index, true);
      index = next;
    }
  }

  uint64_t rehash_at_ : 63 = 0;
  uint64_t rehash_in_progress_ : 1 = 0;
  size_t num_elements_ = 0;
  size_t num_buckets_ = 0;
  [[no_unique_address]] Hash hasher_;
  [[no_unique_address]] Watch watcher_;
  std::unique_ptr<node, void_deleter<node>> nodes_;
  float max_load_factor_ = 0.8f;
};

// The set form: a map whose values are empty.
template <class Key, class Hash = std::hash<Key>, class Watch = detail::null_watch>
class open_hash_set {
  using map_type = open_hash_map<Key, detail::empty, Hash, Watch>;

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Key;
    using difference_type = std::ptrdiff_t;
    using pointer = const Key*;
    using reference = const Key&;

    iterator() noexcept = default;
    explicit iterator(typename map_type::iterator it) noexcept : it_(it) {}
    const Key& operator*() const noexcept { return it_->key; }
    const Key* operator->() const noexcept { return &it_->key; }
    iterator& operator++() noexcept {
      ++it_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator r = *this;
      ++it_;
      return r;
    }
    friend bool operator==(iterator a, iterator b) noexcept { return a.it_ == b.it_; }

    typename map_type::iterator it_;
  };

  open_hash_set() = default;
  explicit open_hash_set(size_t buckets, Hash hasher = Hash(), Watch watcher = Watch())
      : map_(buckets, std::move(hasher), std::move(watcher)) {}

  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  size_t bucket_count() const noexcept { return map_.bucket_count(); }
  float load_factor() const noexcept { return map_.load_factor(); }
  float max_load_factor() const noexcept { return map_.max_load_factor(); }
  size_t rehash_threshold() const noexcept { return map_.rehash_threshold(); }
  void set_max_load_factor(float f) { map_.set_max_load_factor(f); }

  iterator begin() noexcept { return iterator(map_.begin()); }
  iterator end() noexcept { return iterator(map_.end()); }
  iterator find(const Key& key) noexcept { return iterator(map_.find(key)); }
  bool contains(const Key& key) const noexcept { return map_.contains(key); }
  std::pair<iterator, bool> insert(const Key& key) {
    auto [it, ok] = map_.insert(key);
    return {iterator(it), ok};
  }
  std::pair<iterator, bool> insert(Key&& key) {
    auto [it, ok] = map_.insert(std::move(key));
    return {iterator(it), ok};
  }
  bool erase(const Key& key) { return map_.erase(key); }
  void erase(iterator it) { map_.erase(it.it_); }
  iterator erase_find_next(iterator it) { return iterator(map_.erase_find_next(it.it_)); }
  void rehash(size_t n) { map_.rehash(n); }
  size_t index(iterator it) const noexcept { return map_.index(it.it_); }
  iterator iterator_at(size_t i) noexcept { return iterator(map_.iterator_at(i)); }

 private:
  map_type map_;
};

}  // namespace tq
