/*
 * Checks what a replication set instance derives from a cluster record and the node, pool and
 * domain views: quorum and read sizes, domain groups, I/O state, slot order and the write nodes.
 * Most tests run a table of rows, build a test device from a volume and compare the instance it
 * publishes with the row. Published instances are const, so tests of the setters work on a local
 * copy. The free functions and their assertions are tested at the end without a running set.
 */
#include "coordinator/rset_instance.h"

#include <gtest/gtest.h>

#include "coordinator/coordinator_test_util.h"

namespace {

using namespace coordinator_testing;

// Slots follow the order of the vector, so a test that needs a hole in the list calls set() with a
// slot number instead.
dm::node_list list_of(std::vector<uint32_t> nodes) {
  dm::node_list l;
  for (uint32_t n : nodes) l.push_back(n);
  return l;
}

// The bits stand for slots of i.nodes(), not for node ids, so the result has a meaning only
// together with the instance it was made for.
dm::node_subset subset_of(const ReplicationSetInstance& i, std::vector<uint32_t> nodes) {
  return dm::node_subset(i.nodes(), list_of(nodes));
}

// An instance of set 0 of the device, built again from `rec` with the
// device's current views (the set's machine as parent).
rset_instance_ref instance_from(const test_device& d, const cdb::repl_set& rec, std::vector<uint32_t> next,
                                dm::rset_flags flags = {}) {
  // The state is kept in a local so that the reference passed to the constructor stays valid. A
  // new instance starts with a count of 1, and adopt takes over that first reference; adding
  // another would leave the instance alive for ever.
  auto st = d.state();
  return rset_instance_ref(new ReplicationSetInstance(st->rsets_.at(0), *st, rec, list_of(next), flags),
                           tq::ref_action::adopt);
}

// The write quorum is a majority, c / 2 + 1, whether or not the set is clean or read-only. With c
// = 4 that is 3, so the unclean read quorum is 4 + 1 - 3 = 2, while the minimum read size is the
// full 4.
TEST(RsetInstance, QuorumAndReadSizesByCurrentNodes) {
  struct Case {
    int c;
    bool clean, readonly;
    int write_q, min_read, read_q;
  };
  // Without domains read quorum + write quorum = c + 1 while unclean; a
  // clean or read-only set reads one replica.
  const Case cases[] = {
      {1, false, false, 1, 1, 1}, {2, false, false, 2, 2, 1}, {3, false, false, 2, 3, 2},
      {4, false, false, 3, 4, 2}, {5, false, false, 3, 5, 3}, {1, true, false, 1, 1, 1},
      {3, true, false, 2, 1, 1},  {5, true, false, 3, 1, 1},  {3, false, true, 2, 1, 1},
      {5, false, true, 3, 1, 1},  {2, false, true, 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "c=" << c.c << " clean=" << c.clean << " ro=" << c.readonly);
    std::vector<uint32_t> nodes;
    for (int n = 1; n <= c.c; ++n) nodes.push_back(n);
    // Read-only is a property of the volume that the instance asks for through its parent set, so
    // it has to be given here and cannot be set on the copy below.
    test_device d(volume({record(nodes, nodes)}, c.readonly));
    rset_instance_ref base = d.instance();
    ReplicationSetInstance i(*base);
    // The setter derives the read sizes again by itself: with c = 3 the minimum read size goes
    // from 3 to 1 and the read quorum from 2 to 1.
    if (c.clean) i.set_clean_nodes(list_of(nodes));
    EXPECT_EQ(i.write_quorum_size(), c.write_q);
    EXPECT_EQ(i.min_read_size(), c.min_read);
    EXPECT_EQ(i.read_quorum_size(), c.read_q);
    EXPECT_EQ(i.write_nodes(), i.curr_nodes());  // next = current at creation
    EXPECT_EQ(i.version(), 7u);
  }
}

// Under the strict policy a write needs a majority inside each group: 2 of {1, 2} and 1 of {3}. A
// read needs 2 + 1 - 2 = 1 node of the first group and the one node of the second, so {1, 3} reads
// but does not write. Under the eventual policy a write just counts nodes, so {1, 2} writes, yet
// it still fails the read test for lack of domain b.
TEST(RsetInstance, DomainGroupsStrictAndEventual) {
  // P=1, Q=2 in domain "a", R=3 in domain "b".
  struct Case {
    cdb::DomainPolicy policy;
    std::vector<uint32_t> s;
    bool write, read, domains;
  };
  const auto strict = cdb::DomainPolicy::strict, eventual = cdb::DomainPolicy::eventual;
  const Case cases[] = {
      {strict, {1, 3}, false, true, true},  // P, R: the first group needs both P and Q to write
      {strict, {1, 2}, false, false, false},  // P, Q: no R
      {strict, {1, 2, 3}, true, true, true},
      {strict, {2, 3}, false, true, true},
      {eventual, {1, 3}, true, true, true},  // groups ignored but by the read test
      {eventual, {1, 2}, true, false, true},
      {eventual, {1, 2, 3}, true, true, true},
      {eventual, {3}, false, false, true},   // below the quorum sizes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy=" << int(c.policy) << " s.size=" << c.s.size() << " first="
                                    << c.s.front());
    cluster_view v;
    v.policy = c.policy;
    v.domains = {{"a", cdb::DomainState::active}, {"b", cdb::DomainState::active}};
    v.node_domains = {{1, "a"}, {2, "a"}, {3, "b"}};
    test_device d(volume({record({1, 2, 3}, {1, 2, 3})}), v);
    rset_instance_ref i = d.instance();
    ASSERT_EQ(i->nodes_per_domain().size(), 2u);
    EXPECT_EQ(i->write_quorum_size(), 2);
    EXPECT_EQ(i->read_quorum_size(), 2);
    const dm::node_subset s = subset_of(*i, c.s);
    EXPECT_EQ(i->has_write_quorum(s), c.write);
    EXPECT_EQ(i->has_read_quorum(s), c.read);
    EXPECT_EQ(i->has_domains(s), c.domains);
    // The list overload has to agree with the subset overload for the same nodes.
    EXPECT_EQ(i->has_domains(list_of(c.s)), c.domains);
  }
}

// A current node in an inactive domain, or one being removed, is left out of the groups, but nodes
// without a domain are kept together in a group of their own.
TEST(RsetInstance, NodesOutsideActiveDomainsAreInNoGroup) {
  struct Case {
    const char* what;
    std::vector<std::pair<net::node_id, cdb::domain_id>> node_domains;
    dm::node_list remove;
    size_t groups;
    // Expected node counts in the order in which the groups first appear among the current nodes.
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"no domains at all: one group of every current node", {}, {}, 1, {3}},
      {"inactive domain c holds node 3", {{1, "a"}, {2, "b"}, {3, "c"}}, {}, 2, {1, 1}},
      {"node 2 being removed", {{1, "a"}, {2, "a"}, {3, "b"}}, list_of({2}), 2, {1, 1}},
      {"nodes without a domain form their own group", {{1, "a"}}, {}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_view v;
    v.policy = cdb::DomainPolicy::strict;
    v.domains = {{"a", cdb::DomainState::active}, {"b", cdb::DomainState::active},
                 {"c", cdb::DomainState::inactive}};
    v.node_domains = c.node_domains;
    test_device d(volume({record({1, 2, 3}, {1, 2, 3}, 0, c.remove)}), v);
    rset_instance_ref i = d.instance();
    // Has to stop the test on a mismatch, because the loop below indexes the groups by the
    // expected count.
    ASSERT_EQ(i->nodes_per_domain().size(), c.groups);
    for (size_t g = 0; g < c.groups; ++g) EXPECT_EQ(size_t(i->nodes_per_domain()[g].first.count()), c.sizes[g]);
  }
  // A single group: the per-group rules do not apply, {1, 2} writes.
  test_device d(volume({record({1, 2, 3}, {1, 2, 3})}));
  rset_instance_ref i = d.instance();
  EXPECT_TRUE(i->has_write_quorum(subset_of(*i, {1, 2})));
  EXPECT_TRUE(i->has_domains(subset_of(*i, {3})));
}

// The rows fix the order of precedence. An up node on an up pool decides for up even after a worse
// node, full wins over a plain down node, and down_error needs a pool that is down under an up
// node, or down for long under a down node.
TEST(RsetInstance, ReplIoState) {
  using S = ReplicationSetInstance::ReplIOState;
  struct Case {
    const char* what;
    // Just the current nodes vary; the record's nodes stay 1, 2, 3 in each row, so a row also
    // shows that the other nodes do not count.
    std::vector<uint32_t> current;
    std::vector<std::pair<uint32_t, NodeState>> nodes;
    std::vector<std::tuple<uint32_t, PoolState, bool>> pools;
    S want;
  };
  const Case cases[] = {
      {"no current node", {}, {}, {}, S::down},
      {"every node up", {1, 2}, {}, {}, S::up},
      {"one node down, pool down for long", {1}, {{1, NodeState::down}}, {{1, PoolState::down, true}}, S::down_error},
      {"one node down, pool not down for long", {1}, {{1, NodeState::down}}, {}, S::down},
      {"up on a full pool, another down", {1, 2}, {{2, NodeState::down}}, {{1, PoolState::full, false}}, S::full},
      {"storage down counts as full", {1}, {{1, NodeState::storage_down}}, {}, S::full},
      {"up on a down pool", {1}, {}, {{1, PoolState::down, false}}, S::down_error},
      {"a later node up ends the scan", {1, 2}, {{1, NodeState::storage_down}}, {}, S::up},
      {"add, remove and not present count nothing",
       {1, 2, 3},
       {{1, NodeState::add}, {2, NodeState::remove}, {3, NodeState::not_present}},
       {},
       S::down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_view v;
    for (auto& [n, s] : c.nodes) v.states[n] = s;
    for (auto& [n, s, l] : c.pools) v.set_pool(n, s, l);
    test_device d(volume({record({1, 2, 3}, c.current)}), v);
    EXPECT_EQ(d.instance()->repl_io_state(), c.want);
  }
  // A node id past the node-state list is skipped; a node without a pool
  // record counts as on a pool that is not there.
  cluster_view v;
  // Leaves states for ids 0 and 1, so node 5 lies past the end. Erasing pool entry 1 takes away
  // the record of node 1, which is still up; that node alone then gives down_error.
  v.states.resize(2);
  v.pools.erase(v.pools.begin() + 1);
  test_device d(volume({record({1, 5}, {1, 5})}), v);
  EXPECT_EQ(d.instance()->repl_io_state(), S::down_error);
}

TEST(RsetInstance, UnsortedRecordKeepsPoolsAndSubsetsWithTheirNodes) {
  // Slots: 5, empty, 2, 4 (a hole where a node left), pools 105, 102, 104.
  dm::node_list nodes;
  nodes.set(0, 5);
  nodes.set(2, 2);
  nodes.set(3, 4);
  // Pools are listed per occupied slot, so the hole has no entry: three pools go with four slots.
  cdb::repl_set rec(3, nodes, list_of({5, 4}), {}, {}, {pool_of(5), pool_of(2), pool_of(4)}, {}, {});
  // Supplies the parent set and the views; its own record of node 1 plays no part in the instance
  // built from rec.
  test_device d(volume({record({1}, {1})}));
  rset_instance_ref i = instance_from(d, rec, {2, 5});
  EXPECT_EQ(i->nodes().at(0).val_, 2);
  EXPECT_EQ(i->nodes().at(1).val_, 4);
  EXPECT_EQ(i->nodes().at(2).val_, 5);
  EXPECT_TRUE(i->nodes().slot_empty(3) && i->nodes().slot_empty(4));
  // The record had nodes 5 and 4 in slots 0 and 3, and sorting moves them to slots 2 and 1. Bits
  // carried over unchanged would name node 2 and an empty slot.
  EXPECT_EQ(i->curr_nodes_list(), list_of({4, 5}));
  EXPECT_EQ(i->next_nodes_list(), list_of({2, 5}));
  // Write nodes are the union of current {4, 5} and next {2, 5}.
  EXPECT_EQ(i->write_nodes(), subset_of(*i, {2, 4, 5}));
  for (uint32_t n : {2, 4, 5}) EXPECT_EQ(dm::node_pool_id(i->nodes(), i->pool_ids(), n), pool_of(n)) << n;
  EXPECT_EQ(i->repl_set_id(), 3u);
  // Next nodes outside the set are ignored.
  EXPECT_EQ(instance_from(d, rec, {7, 2})->next_nodes_list(), list_of({2}));
}

TEST(RsetInstance, CopiesAndSetters) {
  test_device d(volume({record({1, 2, 3}, {1, 2})}));
  rset_instance_ref base = d.instance();
  ReplicationSetInstance v9(*base, cdb::version(9));
  EXPECT_EQ(v9.version(), 9u);
  EXPECT_EQ(v9.parent(), base->parent());

  // The flags copy recomputes the read sizes; the rest is kept.
  ReplicationSetInstance i(*base);
  i.set_clean_nodes(list_of({1, 2}));
  EXPECT_EQ(i.min_read_size(), 1);
  // Node 3 becomes current without being clean, so the set counts as unclean again and the minimum
  // read size returns to the number of current nodes.
  i.set_curr_nodes(list_of({1, 2, 3}));
  EXPECT_EQ(i.write_quorum_size(), 2);
  EXPECT_EQ(i.min_read_size(), 3);
  // Node 9 is not in the set and is dropped, so the union with the current nodes stays 1, 2, 3.
  i.set_next_nodes(list_of({1, 3, 9}));
  EXPECT_EQ(i.write_nodes(), subset_of(i, {1, 2, 3}));
  i.set_curr_nodes(subset_of(i, {3}));
  EXPECT_EQ(i.write_quorum_size(), 1);
  EXPECT_TRUE(dm::is_trivial_resync(i) == false);
  // Next and clean are now both {1, 3} while current is {3}: trivial, but not a no-op.
  i.set_clean_nodes(list_of({1, 3}));
  EXPECT_TRUE(dm::is_trivial_resync(i));
  EXPECT_FALSE(dm::is_noop_resync(i));
  i.set_resync_switch(true);
  EXPECT_TRUE(i.flags().test(dm::rset_flag::resync_switch_in_progress));
  // The flags given replace the old ones instead of being merged, which is why the switch flag is
  // gone. current_needs_resync alone makes the resync non-trivial, although clean and next have
  // not changed.
  ReplicationSetInstance f(i, dm::rset_flags(dm::rset_flag::current_needs_resync));
  EXPECT_FALSE(f.flags().test(dm::rset_flag::resync_switch_in_progress));
  EXPECT_FALSE(dm::is_trivial_resync(f));

  // New views: version kept for all ones, groups rebuilt, sizes copied.
  cluster_view v;
  v.policy = cdb::DomainPolicy::strict;
  v.domains = {{"a", cdb::DomainState::active}, {"b", cdb::DomainState::active}};
  v.node_domains = {{1, "a"}, {2, "b"}};
  ReplicationSetInstance nv(*base, std::make_shared<NodeStateList>(v.states),
                            std::make_shared<node_pool_status_list>(v.pools),
                            cdb::domain_info::make(v.policy, v.domains, v.node_domains), ~cdb::version(0));
  EXPECT_EQ(nv.version(), base->version());
  EXPECT_EQ(nv.nodes_per_domain().size(), 2u);
  EXPECT_EQ(nv.read_quorum_size(), base->read_quorum_size());
  EXPECT_TRUE(nv.next_has_required_domains());
  nv.set_next_nodes(list_of({1}));
  EXPECT_FALSE(nv.next_has_required_domains());  // no node of domain b
}

TEST(RsetInstance, FreeFunctions) {
  EXPECT_EQ(dm::min_version({}), 0u);
  test_device d(volume({record({1, 2}, {1, 2}), record({3}, {3}, 1)}, false, 11));
  EXPECT_EQ(dm::min_version(d.dev->get_rset_instances()), 11u);
  std::vector<rset_instance_ref> v{rset_instance_ref(new ReplicationSetInstance(*d.instance(), cdb::version(4)),
                                                     tq::ref_action::adopt),
                                   d.instance()};
  EXPECT_EQ(dm::min_version(v), 4u);

  // The offset is divided by the unit and taken modulo the number of sets: 3 MiB / 1 MiB = 3, and
  // 3 % 2 = 1. Bytes within a unit do not matter, so 4 MiB + 5 gives 4 % 2 = 0.
  const dm::AggregationState basic{io::len(1 << 20), AggregationType::basic};
  EXPECT_EQ(dm::map_offset(basic, io::off(3 << 20), 2), 1u);
  EXPECT_EQ(dm::map_offset(basic, io::off((4 << 20) + 5), 2), 0u);
  EXPECT_EQ(dm::map_offset({io::len(1 << 20), AggregationType::none}, io::off(7 << 20), 3), 0u);

  // set_pool_ids: new order, a node absent from the old list keeps 0.
  dm::pool_list pools;
  // The output list starts empty and is resized to three zero entries before the pools are looked
  // up by node.
  dm::set_pool_ids(list_of({4, 2}), list_of({2, 9, 4}), {pool_of(4), pool_of(2)}, pools);
  EXPECT_EQ(pools, (dm::pool_list{pool_of(2), dm::pool_id(0), pool_of(4)}));
  EXPECT_EQ(get_pool_list(nullptr, 3), dm::pool_list{});
  const dm::pool_id raw[] = {dm::pool_id(5), dm::pool_id(6)};
  EXPECT_EQ(get_pool_list(raw, 2), (dm::pool_list{5, 6}));

  // pool_online reads the node's pool from nodes or from new_rset_nodes.
  cluster_view cv;
  // Node 2 is up, but a full pool does not count as online. Node 3 fails the other half of the
  // test: it is down on a good pool.
  cv.set_pool(2, PoolState::full);
  cv.states[3] = NodeState::down;
  cdb::repl_set rec = record({1, 2, 3}, {1, 2, 3});
  rec.new_rset_nodes = list_of({4});
  rec.new_rset_pool_ids = {pool_of(4)};
  test_device pd(volume({rec}), cv);
  BlockState bs(pd.state(), 0);
  EXPECT_TRUE(pool_online(bs, 0, 1));
  EXPECT_FALSE(pool_online(bs, 0, 2));
  EXPECT_FALSE(pool_online(bs, 0, 3));
  EXPECT_TRUE(pool_online(bs, 0, 4));
}

// The patterns match the text of the failing assertion, so renaming a variable in one of those
// conditions breaks this test too. Parentheses are escaped because the patterns are regular
// expressions.
TEST(RsetInstanceDeathTest, BrokenInvariants) {
  EXPECT_DEATH(dm::node_pool_id(list_of({1, 2}), {1, 2}, 3), "it != nodes.end\\(\\)");
  EXPECT_DEATH(dm::node_index(list_of({1, 2}), 3), "it != list.all_end\\(\\)");
  EXPECT_DEATH(dm::map_offset({io::len(4096), AggregationType(7)}, io::off(0), 1), "Not implemented");
}

}  // namespace
