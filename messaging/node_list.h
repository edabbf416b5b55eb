// dm::node_list: the up to five nodes of a replication set in 12 bytes;
// dm::node_subset: a set of slot positions of such a list.
//
// A node keeps its slot while others leave, so a list may have holes and a
// slot position is a node's identity within the list; subsets therefore name
// positions and take the base list as an argument. Both are plain values,
// copied where shared. Misuse (a full list, a foreign iterator, an unknown
// node) is a broken invariant; callers check outside input first.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/tq_assert.h"

namespace dm {

class node_list {
 public:
  static constexpr uint16_t sentinel = 0xFFFF;  // an empty slot
  static constexpr uint16_t end_mark = 0xFFFE;  // always in slot 5
  static constexpr int max_nodes = 5;

  // Walks the occupied slots from slot 0 upward and stops at slot 5.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = net::node_id16;
    using difference_type = std::ptrdiff_t;
    using pointer = const net::node_id16*;
    using reference = const net::node_id16&;

    iterator() = default;
    explicit iterator(const net::node_id16* p) noexcept : p_(p) { skip(); }
    reference operator*() const noexcept { return *p_; }
    pointer operator->() const noexcept { return p_; }
    iterator& operator++() noexcept {
      ++p_;
      skip();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      ++*this;
      return t;
    }
    // The slot this iterator stands on (0 to 5).
    int slot(const node_list& base) const noexcept { return static_cast<int>(p_ - base.slots_.data()); }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    // The end mark is not the sentinel, so the walk always stops at slot 5.
    void skip() noexcept {
      while (p_->val_ == sentinel) ++p_;
    }
    const net::node_id16* p_ = nullptr;
  };

  constexpr node_list() noexcept {
    for (int i = 0; i < max_nodes; ++i) slots_[i].val_ = sentinel;
    slots_[max_nodes].val_ = end_mark;
  }
  node_list(std::initializer_list<net::node_id> nodes) noexcept : node_list() {
    for (net::node_id n : nodes) push_back(n);
  }

  iterator begin() const noexcept { return iterator(slots_.data()); }
  iterator end() const noexcept { return iterator(slots_.data() + max_nodes); }
  const net::node_id16* all_begin() const noexcept { return slots_.data(); }
  const net::node_id16* all_end() const noexcept { return slots_.data() + max_nodes; }

  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Slot i, 0 to 5; writable slots are 0 to 4.
  net::node_id16 at(int i) const noexcept {
    TQ_ASSERT(i >= 0 && i <= max_nodes);
    return slots_[i];
  }
  net::node_id16 operator[](int i) const noexcept { return at(i); }
  bool slot_empty(int i) const noexcept { return at(i).val_ == sentinel; }
  void set(int i, net::node_id node) noexcept;
  void clear(int i) noexcept {
    TQ_ASSERT(i >= 0 && i < max_nodes);
    slots_[i].val_ = sentinel;
  }

  // The slot holding the node, or -1.
  int find(net::node_id node) const noexcept;

  // Writes the node into the lowest empty slot; a full list is a broken
  // invariant, and so is an id that cannot be stored in 16 bits.
  void push_back(net::node_id node) noexcept;
  void emplace_back(net::node_id node) noexcept { push_back(node); }

  // The nodes of new_list, each node that was in old_list kept at its slot.
  static node_list make_preserving_indices(const node_list& old_list, const node_list& new_list);

 private:
  std::array<net::node_id16, max_nodes + 1> slots_;
};

static_assert(sizeof(node_list) == 12);
static_assert(std::is_trivially_copyable_v<node_list>);

bool node_in_list(const node_list& list, net::node_id node) noexcept;
// Same node ids in any slots.
bool operator==(const node_list& a, const node_list& b) noexcept;
inline bool operator!=(const node_list& a, const node_list& b) noexcept { return !(a == b); }

class node_subset {
 public:
  // Walks the members, lowest position first, giving the base's node ids.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = net::node_id16;
    using difference_type = std::ptrdiff_t;
    using pointer = const net::node_id16*;
    using reference = net::node_id16;

    iterator(uint64_t bits, const node_list& base) noexcept : bits_(bits), base_(&base) {}
    net::node_id16 operator*() const noexcept {
      TQ_ASSERT(bits_);
      return base_->at(__builtin_ctzll(bits_));
    }
    iterator& operator++() noexcept {
      TQ_ASSERT(bits_);
      bits_ &= bits_ - 1;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iterator& lhs, const iterator& rhs) noexcept {
      TQ_ASSERT(lhs.base_ == rhs.base_);
      return lhs.bits_ == rhs.bits_;
    }

   private:
    uint64_t bits_;
    const node_list* base_;
  };

  // Walks the member positions, lowest first.
  class index_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int;
    using difference_type = std::ptrdiff_t;
    using pointer = const int*;
    using reference = int;

    explicit index_iterator(uint8_t bits) noexcept : bits_(bits) {}
    int operator*() const noexcept {
      TQ_ASSERT(bits_);
      return __builtin_ctz(bits_);
    }
    index_iterator& operator++() noexcept {
      TQ_ASSERT(bits_);
      bits_ &= static_cast<uint8_t>(bits_ - 1);
      return *this;
    }
    friend bool operator==(const index_iterator&, const index_iterator&) = default;

   private:
    uint8_t bits_;
  };

  // Adds every node written to it (nodes must be in the base).
  class insert_iterator {
   public:
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    insert_iterator(node_subset& s, const node_list& base) noexcept : s_(&s), base_(&base) {}
    insert_iterator& operator=(net::node_id node) noexcept {
      s_->add(node, *base_);
      return *this;
    }
    insert_iterator& operator*() noexcept { return *this; }
    insert_iterator& operator++() noexcept { return *this; }
    insert_iterator operator++(int) noexcept { return *this; }

   private:
    node_subset* s_;
    const node_list* base_;
  };

  constexpr node_subset() noexcept = default;
  constexpr explicit node_subset(uint8_t bits) noexcept : val_(bits) { TQ_ASSERT((bits & ~0x1F) == 0); }
  // Every occupied slot of the base.
  explicit node_subset(const node_list& base) noexcept;
  // The slots of base whose nodes appear in `nodes`.
  node_subset(const node_list& base, const node_list& nodes) noexcept;
  template <class It>
  node_subset(const node_list& base, It first, It last) noexcept {
    for (; first != last; ++first) {
      int pos = base.find(net::node_id(*first));
      if (pos >= 0) add(pos);
    }
  }

  iterator begin(const node_list& base) const noexcept { return iterator(val_, base); }
  iterator end(const node_list& base) const noexcept { return iterator(0, base); }
  index_iterator index_begin() const noexcept { return index_iterator(val_); }
  index_iterator index_end() const noexcept { return index_iterator(0); }
  insert_iterator inserter(const node_list& base) noexcept { return insert_iterator(*this, base); }

  // The node must be in the base (a broken invariant otherwise).
  void add(net::node_id node, const node_list& base) noexcept;
  // Adds the node when it is in the base; tells whether it was.
  bool add_if(net::node_id node, const node_list& base) noexcept;
  void remove(net::node_id node, const node_list& base) noexcept;
  bool has(net::node_id node, const node_list& base) const noexcept;
  void add(int pos) noexcept {
    TQ_ASSERT(pos >= 0 && pos < node_list::max_nodes);
    val_ |= static_cast<uint8_t>(1u << pos);
  }
  void remove(int pos) noexcept {
    TQ_ASSERT(pos >= 0 && pos < node_list::max_nodes);
    val_ &= static_cast<uint8_t>(~(1u << pos));
  }
  bool operator[](int pos) const noexcept {
    TQ_ASSERT(pos >= 0 && pos < node_list::max_nodes);
    return (val_ >> pos) & 1;
  }
  int count() const noexcept { return __builtin_popcount(val_); }
  bool any() const noexcept { return val_ != 0; }
  bool none() const noexcept { return val_ == 0; }
  void reset() noexcept { val_ = 0; }
  unsigned long to_ulong() const noexcept { return val_; }

  node_subset& operator|=(node_subset o) noexcept {
    val_ |= o.val_;
    return *this;
  }
  node_subset& operator&=(node_subset o) noexcept {
    val_ &= o.val_;
    return *this;
  }
  friend node_subset operator|(node_subset a, node_subset b) noexcept { return a |= b; }
  friend node_subset intersection(node_subset a, node_subset b) noexcept { return a &= b; }
  // Members of a that are not in b.
  friend node_subset difference(node_subset a, node_subset b) noexcept {
    return node_subset(static_cast<uint8_t>(a.val_ & ~b.val_));
  }
  friend bool operator==(node_subset, node_subset) = default;

  // The members' node ids packed from slot 0, in slot order of the base.
  node_list unpack(const node_list& base) const noexcept;
  // Re-expresses the subset over new_base; members whose node is not in
  // new_base are dropped.
  void rebase(const node_list& old_base, const node_list& new_base) noexcept;

  uint8_t val_ = 0;
};

static_assert(sizeof(node_subset) == 1);

namespace detail {
inline unsigned text_value(net::node_id16 v) { return v.val_; }
inline unsigned text_value(net::node_id v) { return v.val_; }
inline unsigned text_value(pool_id v) { return v.val_; }
}  // namespace detail

// The values in decimal separated by one blank, or "empty".
template <class It>
std::string node_list_to_string(It first, It last) {
  if (first == last) return "empty";
  std::string s;
  for (; first != last; ++first) {
    if (!s.empty()) s += ' ';
    s += std::to_string(detail::text_value(*first));
  }
  return s;
}

std::string to_string(const node_list& list);
std::string to_string(node_subset subset, const node_list& base);

}  // namespace dm
