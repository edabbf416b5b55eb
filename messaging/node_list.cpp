/*
 * Implements slot-based node lists and the position bitmasks over them. Subset operations that
 * take a node id first turn it into a slot with find, then work on that slot's bit, so a subset
 * has meaning only beside its base list. When the base changes, rebase carries the bits over by
 * node id.
 */
#include "messaging/node_list.h"

#include <algorithm>

namespace dm {

size_t node_list::size() const noexcept {
  size_t n = 0;
  for (int i = 0; i < max_nodes; ++i) n += slots_[i].val_ != sentinel;
  return n;
}

void node_list::set(int i, net::node_id node) noexcept {
  TQ_ASSERT(i >= 0 && i < max_nodes);
  TQ_ASSERT(node.val_ < end_mark);
  slots_[i] = net::node_id16(node);
}

int node_list::find(net::node_id node) const noexcept {
  // Without this check a search for 0xFFFF would match an empty slot.
  if (node.val_ >= end_mark) return -1;
  for (int i = 0; i < max_nodes; ++i)
    if (slots_[i].val_ == node.val_) return i;
  return -1;
}

void node_list::push_back(net::node_id node) noexcept {
  TQ_ASSERT(node.val_ < end_mark);
  auto it = std::find_if(slots_.begin(), slots_.begin() + max_nodes,
                         [](net::node_id16 s) { return s.val_ == sentinel; });
  // Slot 5 holds the end mark that stops iteration, so a full list must not be written through
  // here.
  TQ_ASSERT(it != all_end());
  *it = net::node_id16(node);
}

node_list node_list::make_preserving_indices(const node_list& old_list, const node_list& new_list) {
  if (old_list == new_list) return new_list;
  node_list result;
  for (int i = 0; i < max_nodes; ++i) {
    if (old_list.slot_empty(i)) continue;
    if (new_list.find(old_list.slots_[i]) >= 0) result.slots_[i] = old_list.slots_[i];
  }
  // Survivors already hold their old slots, so newcomers fill the lowest holes: old 1 2 3 with new
  // 3 4 1 gives 1 4 3.
  for (net::node_id16 n : new_list)
    if (result.find(n) < 0) result.push_back(n);
  return result;
}

bool node_in_list(const node_list& list, net::node_id node) noexcept {
  for (net::node_id16 n : list)
    if (n.val_ == node.val_) return true;
  return false;
}

bool operator==(const node_list& a, const node_list& b) noexcept {
  constexpr int n = node_list::max_nodes;
  if (std::equal(a.all_begin(), a.all_end(), b.all_begin())) return true;
  if (a.size() != b.size()) return false;
  // Holes may sit anywhere: compare the slots as multisets. The sentinel is
  // the largest 16-bit value, so empty slots sort last.
  std::array<uint16_t, n> sa, sb;
  for (int i = 0; i < n; ++i) {
    sa[i] = a.at(i).val_;
    sb[i] = b.at(i).val_;
  }
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  // Slots 7, empty, 9 and slots 9, 7 both sort to 7, 9 and three sentinels, hence equal.
  return sa == sb;
}

node_subset::node_subset(const node_list& base) noexcept {
  for (int i = 0; i < node_list::max_nodes; ++i)
    if (!base.slot_empty(i)) add(i);
}

node_subset::node_subset(const node_list& base, const node_list& nodes) noexcept {
  for (int i = 0; i < node_list::max_nodes; ++i)
    if (!base.slot_empty(i) && nodes.find(base.at(i)) >= 0) add(i);
}

void node_subset::add(net::node_id node, const node_list& base) noexcept {
  int pos = base.find(node);
  TQ_ASSERT(pos >= 0);
  add(pos);
}

// Unlike add, tolerates a node outside the base and leaves the subset unchanged.
bool node_subset::add_if(net::node_id node, const node_list& base) noexcept {
  int pos = base.find(node);
  if (pos < 0) return false;
  add(pos);
  return true;
}

void node_subset::remove(net::node_id node, const node_list& base) noexcept {
  int pos = base.find(node);
  if (pos >= 0) remove(pos);
}

bool node_subset::has(net::node_id node, const node_list& base) const noexcept {
  int pos = base.find(node);
  return pos >= 0 && (*this)[pos];
}

// Holes close up, so positions can shift: bits 0 and 2 over 4, empty, 9 give 4 9 in slots 0 and 1.
node_list node_subset::unpack(const node_list& base) const noexcept {
  node_list out;
  for (int i = 0; i < node_list::max_nodes; ++i)
    if ((*this)[i] && !base.slot_empty(i)) out.push_back(base.at(i));
  return out;
}

// Bits 0 and 2 over 4 5 6 become bits 1 and 0 over 6 4. The result gathers in a separate subset
// because the old bits are still being read.
void node_subset::rebase(const node_list& old_base, const node_list& new_base) noexcept {
  node_subset out;
  for (int i = 0; i < node_list::max_nodes; ++i) {
    if (!(*this)[i] || old_base.slot_empty(i)) continue;
    int j = new_base.find(old_base.at(i));
    if (j >= 0) out.add(j);
  }
  val_ = out.val_;
}

std::string to_string(const node_list& list) { return node_list_to_string(list.begin(), list.end()); }

std::string to_string(node_subset subset, const node_list& base) {
  return node_list_to_string(subset.begin(base), subset.end(base));
}

}  // namespace dm
