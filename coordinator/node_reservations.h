// req::node_reservation and the list a replicated request keeps them in.
//
// A reservation that waits in a node's credit pool is written by the
// granting thread through its address, and a granted one travels as event
// data by address too, so the list never moves an element: the first five
// live inside the list (no allocation for a set of up to five nodes), later
// ones in nodes of their own. Used by the request's own machine only.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>

#include "messaging/node_id.h"
#include "runtime/array_storage.h"
#include "runtime/reservation.h"

namespace req {

// Credits held on one node's link.
struct node_reservation : rm::reservation {
  explicit node_reservation(net::node_id node) : node_(node) {}
  const net::node_id node_;
};

class node_reservation_list {
 public:
  static constexpr size_t inline_size = 5;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = node_reservation;
    using difference_type = std::ptrdiff_t;
    using pointer = node_reservation*;
    using reference = node_reservation&;

    iterator(node_reservation_list* l, size_t i, std::list<node_reservation>::iterator o) : l_(l), i_(i), o_(o) {}
    reference operator*() const { return i_ < l_->inline_used_ ? l_->inline_[i_] : *o_; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      if (i_ < l_->inline_used_)
        ++i_;
      else
        ++o_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_ && a.o_ == b.o_; }

   private:
    node_reservation_list* l_;
    size_t i_;
    std::list<node_reservation>::iterator o_;
  };

  node_reservation_list() = default;
  node_reservation_list(const node_reservation_list&) = delete;
  node_reservation_list& operator=(const node_reservation_list&) = delete;
  ~node_reservation_list() { clear(); }

  node_reservation& emplace_back(net::node_id node) {
    if (inline_used_ < inline_size) return *new (&inline_[inline_used_++]) node_reservation(node);
    return more_.emplace_back(node);
  }
  // Every element must have given its credits back (a reservation asserts it).
  void clear() {
    for (size_t i = 0; i < inline_used_; ++i) inline_[i].~node_reservation();
    inline_used_ = 0;
    more_.clear();
  }
  size_t size() const { return inline_used_ + more_.size(); }
  bool empty() const { return size() == 0; }
  // True while no element lives outside the list itself.
  bool is_inline() const { return more_.empty(); }

  iterator begin() { return iterator(this, 0, more_.begin()); }
  iterator end() { return iterator(this, inline_used_, more_.end()); }

 private:
  array_storage<node_reservation, inline_size> inline_;
  size_t inline_used_ = 0;
  std::list<node_reservation> more_;
};

}  // namespace req
