/*
 * Checks the five-slot node list and the bit subsets laid over it, mostly by comparing raw slot
 * contents, so that the position of a hole counts as much as the nodes. slots() builds a list with
 * chosen holes and raw() reads all five slots back. In the subset cases bit i of val_ stands for
 * slot i of the base list passed to the call, so a mask means something only together with its
 * base. Misuse is covered by death tests.
 */
#include "messaging/node_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace dm {
namespace {

constexpr uint32_t E = node_list::sentinel;

// Slots given in order; E leaves a slot empty.
node_list slots(std::vector<uint32_t> v) {
  node_list l;
  // Skipped and trailing slots keep the sentinel of a new list, so {E, 3} reads back through raw()
  // as E, 3, E, E, E.
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != E) l.set(static_cast<int>(i), v[i]);
  return l;
}

std::vector<uint32_t> raw(const node_list& l) {
  std::vector<uint32_t> v;
  // all_begin to all_end covers the holes too, unlike begin to end, so the result has five entries
  // however few nodes are set.
  for (const auto* p = l.all_begin(); p != l.all_end(); ++p) v.push_back(p->val_);
  return v;
}

TEST(NodeList, NewListIsEmptyWithEndMark) {
  node_list l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.begin(), l.end());
  EXPECT_EQ(raw(l), (std::vector<uint32_t>{E, E, E, E, E}));
  // Index 5 lies past the five usable slots and holds the end mark; raw() does not reach it.
  EXPECT_EQ(l.at(5).val_, node_list::end_mark);
}

TEST(NodeList, IterationSkipsHolesAndStopsAtSlotFive) {
  node_list l = slots({E, 3, E, E, 9});
  std::vector<uint32_t> seen;
  for (auto n : l) seen.push_back(n.val_);
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l.begin().slot(l), 1);
  EXPECT_EQ(l.end().slot(l), 5);
}

TEST(NodeList, PushBackFillsLowestHole) {
  node_list l = slots({1, E, 3});
  // Slot 1 is the lowest hole, so 8 lands between 1 and 3; 9 and 10 then take slots 3 and 4.
  l.push_back(8);
  EXPECT_EQ(raw(l), (std::vector<uint32_t>{1, 8, 3, E, E}));
  l.push_back(9);
  l.push_back(10);
  EXPECT_EQ(l.size(), 5u);
  // With all five slots taken there is no hole to find, and the push dies instead of dropping the
  // node.
  EXPECT_DEATH(l.push_back(11), "it != all_end");
}

TEST(NodeList, MarkValuesAreNeverNodeIds) {
  node_list l;
  EXPECT_DEATH(l.push_back(0xFFFE), "");
  EXPECT_DEATH(l.push_back(0x10000), "");
  // Lookups are milder than push_back: an unusable id is answered with not found, even on a list
  // made of holes.
  EXPECT_EQ(l.find(0xFFFF), -1);
  EXPECT_FALSE(node_in_list(l, 0xFFFF));
}

TEST(NodeList, EqualityComparesNodesInAnySlot) {
  struct Case {
    std::vector<uint32_t> a, b;
    bool equal;
  } cases[] = {
      {{1, 2, 3}, {3, E, 1, 2}, true},
      {{1, 2}, {1, 2, 3}, false},
      {{}, {}, true},
      {{E, E, 4}, {4}, true},
      {{1, 1, 2}, {1, 2, 2}, false},  // multisets, not sets
      {{1, 2, 3}, {1, 2, 4}, false},
      {{5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(slots(c.a)) + " vs " + to_string(slots(c.b)));
    EXPECT_EQ(slots(c.a) == slots(c.b), c.equal);
    // Both orders are tried, since a one-way containment check would take {1, 2} for equal to {1,
    // 2, 3}.
    EXPECT_EQ(slots(c.b) == slots(c.a), c.equal);
    EXPECT_EQ(slots(c.a) != slots(c.b), !c.equal);
  }
}

// Nodes that stay keep their old slot and new ones fill the lowest free slots. From {4, 5, 6} to
// {4, 6, 7}, 4 and 6 stay in slots 0 and 2, and 7 takes slot 1, which 5 gave up.
TEST(NodeList, MakePreservingIndices) {
  struct Case {
    std::vector<uint32_t> old_list, new_list, want;
  } cases[] = {
      {{4, 5, 6}, {4, 6, 7}, {4, 7, 6, E, E}},
      {{4, 5, 6}, {4, 6}, {4, E, 6, E, E}},
      // Equal lists: the new list comes back as it is, slots included.
      {{4, 5, 6}, {6, E, 5, 4}, {6, E, 5, 4, E}},
      {{}, {2, 1}, {2, 1, E, E, E}},
      {{1, 2}, {}, {E, E, E, E, E}},
      {{E, 3, E, 5}, {5, 9, 8}, {9, 8, E, 5, E}},
  };
  for (const auto& c : cases) {
    node_list got = node_list::make_preserving_indices(slots(c.old_list), slots(c.new_list));
    EXPECT_EQ(raw(got), c.want) << to_string(got);
  }
}

TEST(NodeList, Text) {
  EXPECT_EQ(to_string(node_list{}), "empty");
  EXPECT_EQ(to_string(slots({7})), "7");
  // 0 is an ordinary node id and must be printed; only the holes are left out.
  EXPECT_EQ(to_string(slots({E, 65000, E, 0, 12})), "65000 0 12");
  std::vector<pool_id> pools;
  EXPECT_EQ(node_list_to_string(pools.begin(), pools.end()), "empty");
  pools = {pool_id(3), pool_id(4000000000u)};
  EXPECT_EQ(node_list_to_string(pools.begin(), pools.end()), "3 4000000000");
}

TEST(NodeSubset, OverListWithHole) {
  node_list base = slots({4, E, 6});
  node_subset s(uint8_t{0b101});
  std::vector<uint32_t> seen;
  for (auto it = s.begin(base); it != s.end(base); ++it) seen.push_back((*it).val_);
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 6}));
  // unpack closes the gap: 6 moves from slot 2 to slot 1, so the mask 0b101 no longer fits the
  // unpacked list.
  EXPECT_EQ(raw(s.unpack(base)), (std::vector<uint32_t>{4, 6, E, E, E}));
  EXPECT_EQ(to_string(s, base), "4 6");
  EXPECT_EQ(to_string(node_subset{}, base), "empty");
}

// rebase carries over the chosen nodes, not the bit positions. 0b110 over {1, 2, 3} names 2 and 3,
// which sit in slots 1 and 0 of {3, 2}, giving 0b011; nodes the new base lacks drop out.
TEST(NodeSubset, Rebase) {
  struct Case {
    std::vector<uint32_t> old_base;
    uint8_t bits;
    std::vector<uint32_t> new_base;
    uint8_t want;
  } cases[] = {
      {{4, E, 6}, 0b101, {6, 9, 4}, 0b101},
      {{4, E, 6}, 0b101, {9}, 0},
      {{1, 2, 3}, 0b110, {3, 2}, 0b011},
      {{1, 2, 3}, 0b001, {5, 4, 3, 2, 1}, 0b10000},
      {{1, E, 3}, 0b010, {1, 3}, 0},  // a bit on an empty slot names nobody
  };
  for (const auto& c : cases) {
    node_subset s(c.bits);
    s.rebase(slots(c.old_base), slots(c.new_base));
    EXPECT_EQ(s.val_, c.want) << to_string(slots(c.old_base)) << " -> " << to_string(slots(c.new_base));
  }
}

TEST(NodeSubset, SetOperationsByNode) {
  node_list base = slots({10, E, 30, 40});
  node_subset s;
  s.add(30, base);
  EXPECT_TRUE(s.has(30, base));
  EXPECT_FALSE(s.has(10, base));
  // add_if answers false for a node outside the base, while add treats the same case as a broken
  // precondition and dies.
  EXPECT_FALSE(s.add_if(99, base));
  EXPECT_TRUE(s.add_if(40, base));
  EXPECT_EQ(s.val_, 0b1100);
  EXPECT_EQ(s.count(), 2);
  s.remove(30, base);
  s.remove(99, base);  // not in the base: nothing happens
  EXPECT_EQ(s.val_, 0b1000);
  EXPECT_DEATH(s.add(99, base), "pos >= 0");

  node_subset all(base);
  EXPECT_EQ(all.val_, 0b1101);
  // 40 is in slot 3 and 10 in slot 0 of the base, while 7 is not in it and adds no bit, hence
  // 0b1001.
  node_subset some(base, slots({40, 7, 10}));
  EXPECT_EQ(some.val_, 0b1001);
  std::vector<uint32_t> ids{30, 77};
  EXPECT_EQ(node_subset(base, ids.begin(), ids.end()).val_, 0b0100);

  // The union works on bits alone, so bit 1 survives although slot 1 of base is a hole.
  EXPECT_EQ((some | node_subset(uint8_t{2})).val_, 0b1011);
  EXPECT_EQ(intersection(all, some).val_, 0b1001);
  EXPECT_EQ(difference(all, some).val_, 0b0100);
  EXPECT_TRUE(node_subset{}.none());
  EXPECT_TRUE(some.any());
  EXPECT_EQ(some.to_ulong(), 9ul);

  std::vector<int> pos(some.index_begin(), some.index_end());
  EXPECT_EQ(pos, (std::vector<int>{0, 3}));

  node_subset written;
  std::vector<uint32_t> src{40, 30};
  std::copy(src.begin(), src.end(), written.inserter(base));
  EXPECT_EQ(written.val_, 0b1100);
}

TEST(NodeSubset, IteratorMisuseIsABrokenInvariant) {
  node_list a = slots({1, 2});
  node_list b = slots({1, 2});
  node_subset s(uint8_t{1});
  // The lists hold equal nodes but are separate objects; iterators belong to one base object, and
  // comparing across two dies.
  EXPECT_DEATH((void)(s.begin(a) == s.begin(b)), "lhs.base_ == &rhs.base_|base_ == rhs.base_");
  auto end = s.end(a);
  EXPECT_DEATH(*end, "bits_");
  EXPECT_DEATH(++end, "bits_");
}

}  // namespace
}  // namespace dm
