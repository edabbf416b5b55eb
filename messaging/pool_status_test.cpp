/*
 * Checks the updating functions and the lookups of the pool status lists on small hand-made lists.
 * pools() gives all the records it builds one state, and nodes() reduces a list to its node ids so
 * that order and duplicates show. The lists are written in ascending node order, which the
 * bisecting lookups need.
 */
#include "messaging/pool_status.h"

#include <gtest/gtest.h>

namespace {

pool_state_list pools(std::initializer_list<uint32_t> ids, PoolState s = PoolState::up) {
  pool_state_list l;
  for (uint32_t id : ids) l.push_back(pool_status{dm::pool_id(id), s, false, Cos::none});
  return l;
}

std::vector<uint32_t> nodes(const node_pool_status_list& l) {
  std::vector<uint32_t> v;
  for (const auto& e : l) v.push_back(e.node_.val_);
  return v;
}

TEST(PoolStatus, UpdateInsertsSortedAndReplacesInPlace) {
  node_pool_status_list l{{3, pools({1})}, {9, pools({2})}};
  // 7 belongs between 3 and 9, so appending alone would not pass; the later update of 9 must not
  // add a second entry.
  auto a = update_pool_status(l, 7, pools({5, 6}));
  EXPECT_EQ(nodes(*a), (std::vector<uint32_t>{3, 7, 9}));
  auto b = update_pool_status(*a, 9, pools({8}, PoolState::full));
  EXPECT_EQ(nodes(*b), (std::vector<uint32_t>{3, 7, 9}));
  EXPECT_EQ(node_pools(*b, 9), pools({8}, PoolState::full));
  EXPECT_EQ(node_pools(*a, 9), pools({2}));  // the published list is untouched
  auto c = update_pool_status({}, 4, {});
  EXPECT_EQ(nodes(*c), (std::vector<uint32_t>{4}));
}

TEST(PoolStatus, Remove) {
  node_pool_status_list l{{3, pools({1})}, {7, pools({2})}, {9, pools({4})}};
  EXPECT_EQ(nodes(*remove_pool_status(l, 7)), (std::vector<uint32_t>{3, 9}));
  auto same = remove_pool_status(l, 5);
  EXPECT_EQ(*same, l);
  EXPECT_NE(same.get(), &l);
}

TEST(PoolStatus, Lookups) {
  node_pool_status_list l{{3, pools({1, 2})}, {7, pools({4}, PoolState::down)}};
  EXPECT_TRUE(node_pools(l, 5).empty());
  EXPECT_EQ(pool_state(l, 7, 4).state_, PoolState::down);
  EXPECT_EQ(pool_state(l, 3, 2).id_, dm::pool_id(2));
  EXPECT_EQ(find_pool_state(l, 3, 9), nullptr);
  // The search for node 4 lands on node 7, whose record must not be taken for it.
  EXPECT_EQ(find_pool_state(l, 4, 1), nullptr);
  ASSERT_NE(find_pool_state(l, 3, 1), nullptr);
  EXPECT_DEATH(pool_state(l, 4, 1), "itr->node_ == n|itr->node_ == node");
  EXPECT_DEATH(pool_state(l, 3, 9), "pool_itr != itr->pools_.end");
}

TEST(PoolStatus, OrderByIds) {
  EXPECT_LT((pool_status{dm::pool_id(1)}), (pool_status{dm::pool_id(2)}));
  EXPECT_LT(node_pool_status(1), node_pool_status(2));
}

}  // namespace
