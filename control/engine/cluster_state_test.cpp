/*
 * Pins down how replication sets and volumes are built, edited and queried. Two helpers supply
 * records with fixed settings, so that a test spells out just the nodes, marks and pools it is
 * about. The set tests cover the slot positions behind the current marks, the asserted list
 * lengths and the packing after a removal. The volume tests then combine such sets to check copied
 * fields and lookups across more than one set.
 */
#include "control/engine/cluster_state.h"

#include <gtest/gtest.h>

namespace {

using dm::node_list;

// `nodes` and `pools` must have the same length, or the constructor asserts. The lists of new,
// removed and source nodes stay empty.
cdb::repl_set make_set(dm::rset_id id, node_list nodes, node_list current, std::vector<dm::pool_id> pools) {
  return cdb::repl_set(id, nodes, current, {}, {}, std::move(pools), {}, {});
}

// The plain integer arguments (5, 10, 64, 128, 999, 4) all differ, so swapping two of them in the
// constructor would show up in the field checks. `sets` is a by-value parameter and outlives the
// copy made from its data pointer.
cdb::block_state make_volume(std::vector<cdb::repl_set> sets) {
  return cdb::block_state(5, 10, ReplicationType::simple, AggregationType::basic, io::off(1 << 20), false,
                          false, net::node_id(1), false, static_cast<uint32_t>(sets.size()), sets.data(),
                          true, false, Cos::low, FlushMode::delayed, 64, 128, 999, 4, Xattr::cow_ondemand);
}

TEST(ReplSet, DefaultHasEmptyListsWithEndMark) {
  cdb::repl_set rs;
  EXPECT_EQ(rs.id, 0u);
  for (const node_list* l : {&rs.nodes, &rs.new_rset_nodes, &rs.new_rset_source_nodes, &rs.remove_nodes}) {
    EXPECT_TRUE(l->empty());
    EXPECT_EQ(l->at(5).val_, node_list::end_mark);
  }
  EXPECT_TRUE(rs.curr_nodes.none());
  EXPECT_TRUE(rs.pool_ids.empty());
  EXPECT_TRUE(rs.new_rset_pool_ids.empty());
}

// `current` is given in another order than `nodes`, which shows that a mark comes from the node's
// slot and not from its place in `current`. Node 42 has no slot, hence a count of 2.
TEST(ReplSet, CurrentNodesAreSlotPositionsAndStrangersAreIgnored) {
  auto rs = make_set(1, {7, 9, 11}, {11, 7, 42}, {1, 2, 3});
  EXPECT_TRUE(rs.curr_nodes[0]);
  EXPECT_FALSE(rs.curr_nodes[1]);
  EXPECT_TRUE(rs.curr_nodes[2]);
  EXPECT_EQ(rs.curr_nodes.count(), 2);
}

// The first statement has two nodes but one pool, the second one new node but no new pool. The
// patterns match the text of the asserted expressions, so rewording those in the constructor means
// changing them here too.
TEST(ReplSet, ConstructorAssertsPoolInvariants) {
  EXPECT_DEATH(make_set(1, {7, 9}, {}, {1}), "nodes.size\\(\\) == pool_ids.size\\(\\)");
  EXPECT_DEATH(cdb::repl_set(1, {}, {}, {3}, {}, {}, {}, {}),
               "new_rset_pool_ids.size\\(\\) == new_rset_nodes.size\\(\\)");
}

// The expected slots are those after packing: in the first row nodes 2 and 3 move from slots 1 and
// 2 to slots 0 and 1.
TEST(ReplSet, RemoveNode) {
  struct Case {
    const char* name;
    node_list nodes;
    node_list current;
    net::node_id remove;
    node_list want_nodes;
    std::vector<int> want_current_slots;
  };
  const Case cases[] = {
      {"first of three, others current", {1, 2, 3}, {2, 3}, 1, {2, 3}, {0, 1}},
      {"middle, all current", {1, 2, 3}, {1, 2, 3}, 2, {1, 3}, {0, 1}},
      {"last, first current", {1, 2, 3}, {1}, 3, {1, 2}, {0}},
      {"only node", {4}, {4}, 4, {}, {}},
      {"not in the set", {1, 2, 3}, {3}, 8, {1, 2, 3}, {2}},
  };
  for (const auto& c : cases) {
    // The pool value is arbitrary, but the count has to match the nodes for the set to be
    // constructed.
    std::vector<dm::pool_id> pools(c.nodes.size(), dm::pool_id(6));
    auto rs = make_set(0, c.nodes, c.current, pools);
    rs.remove_node(c.remove);
    // Same ids in the same slots: packed from slot 0, the rest empty.
    for (int i = 0; i <= node_list::max_nodes; ++i) EXPECT_EQ(rs.nodes.at(i), c.want_nodes.at(i)) << c.name << " slot " << i;
    std::vector<int> slots(rs.curr_nodes.index_begin(), rs.curr_nodes.index_end());
    EXPECT_EQ(slots, c.want_current_slots) << c.name;
    EXPECT_EQ(rs.pool_ids.size(), c.nodes.size()) << c.name << ": pools are the caller's to reset";
  }
}

TEST(BlockState, ConstructorCopiesFieldsAndFixesStripeSize) {
  auto v = make_volume({make_set(0, {1, 2}, {1, 2}, {10, 20}), make_set(1, {3}, {3}, {30})});
  EXPECT_EQ(v.dev_id, 5u);
  EXPECT_EQ(v.version, 10u);
  EXPECT_EQ(v.aggregation_state.type_, AggregationType::basic);
  EXPECT_EQ(v.aggregation_state.stripe_size_.to_long(), 524288);
  EXPECT_EQ(v.size.to_ulong(), 1u << 20);
  EXPECT_EQ(v.mounted_on, net::node_id(1));
  ASSERT_EQ(v.repl_sets.size(), 2u);
  EXPECT_EQ(v.repl_sets[1].id, 1u);
  EXPECT_TRUE(v.log_data);
  EXPECT_EQ(v.cos, Cos::low);
  EXPECT_EQ(v.flush_mode, FlushMode::delayed);
  EXPECT_EQ(v.early_ack_threshold, 64);
  EXPECT_EQ(v.queue_depth, 128);
  EXPECT_EQ(v.create_time, 999u);
  EXPECT_EQ(v.parent_id, 4u);
  EXPECT_EQ(v.xattr, Xattr::cow_ondemand);
  EXPECT_FALSE(v.proxy_write);
}

// Node 2 is in both sets with different pools, 20 and 21, so the result reveals which set was
// searched first.
TEST(BlockState, MembershipQueries) {
  auto first = make_set(0, {1, 2}, {1, 2}, {10, 20});
  auto second = make_set(1, {3, 2}, {3}, {30, 21});
  // The node and its pool are added together to keep the two lists equal in length; the
  // constructor's check has already run and would not notice a mismatch.
  second.new_rset_nodes.push_back(4);
  second.new_rset_pool_ids.push_back(40);
  auto v = make_volume({first, second});
  struct Case {
    net::node_id node;
    bool has, adding;
    uint32_t pool;
  };
  const Case cases[] = {
      {1, true, false, 10},
      {2, true, false, 20},  // the first set that holds the node wins
      {3, true, false, 30},  // only in the second set
      {4, false, true, dm::invalid_pool_id.val_},
      {9, false, false, dm::invalid_pool_id.val_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v.has_node(c.node), c.has) << c.node.val_;
    EXPECT_EQ(v.adding_node(c.node), c.adding) << c.node.val_;
    EXPECT_EQ(v.has_or_adding_node(c.node), c.has || c.adding) << c.node.val_;
    EXPECT_EQ(v.get_pool_id(c.node).val_, c.pool) << c.node.val_;
  }
}

}  // namespace
