/*
 * Checks ClusterStats through its public calls and reads results back through load(). Reports go
 * in through update_stats, reads are charged by select_node_for_io or reserve_nodes_for_io and
 * given back by finished_node_io, and op_started and op_ended move the node's own count. Each test
 * builds its own table, so no charge carries over. The last two tests cover calls that must abort
 * and choices made by several threads at once.
 */
#include "control/engine/cluster_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<ClusterStats> make(net::node_id self = 0) { return std::make_unique<ClusterStats>(self); }

// The position in the list is the node id: loads({0, 900}) reports 0 bytes for node 0 and 900 for
// node 1.
std::vector<node_load> loads(std::initializer_list<uint32_t> pending) {
  std::vector<node_load> v(pending.size());
  size_t i = 0;
  for (uint32_t p : pending) v[i++].st_.pending_io_ = p;
  return v;
}

TEST(ClusterStats, SelectsLeastLoadedNode) {
  struct Case {
    const char* name;
    std::vector<node_load> reported;  // node i's report
    std::vector<std::pair<uint32_t, uint64_t>> in_flight;  // reads already sent (node, bytes)
    dm::node_list list;
    uint32_t want;
  };
  // A node's load is its report plus its bytes in flight. In the fourth case node 1 stands at
  // 10000 and node 2 at 4000 + 4096 = 8096, so node 2 wins; in the fifth, node 2's 50 + 8192 loses
  // to 100.
  const Case cases[] = {
      {"equal load: earlier slot wins", loads({0, 0, 0, 0}), {}, {2, 1, 3}, 2},
      {"lowest report", loads({0, 900, 100, 500}), {}, {1, 2, 3}, 2},
      {"reads in flight count", loads({0, 100, 100}), {{1, 4096}}, {1, 2}, 2},
      {"high report passed over for lower sum", loads({0, 10000, 4000}), {{2, 4096}}, {1, 2}, 2},
      {"sum decides, not report alone", loads({0, 100, 50}), {{2, 8192}}, {1, 2}, 1},
      {"single node", loads({0, 7}), {}, {1}, 1},
  };
  for (const auto& c : cases) {
    auto cs = make(0);
    cs->update_stats(c.reported.data(), static_cast<uint32_t>(c.reported.size()));
    for (auto [node, bytes] : c.in_flight) cs->reserve_nodes_for_io({net::node_id(node)}, bytes);
    EXPECT_EQ(cs->select_node_for_io(c.list, 4096).val_, c.want) << c.name;
  }
}

TEST(ClusterStats, ChosenNodeCarriesTheReadUntilFinished) {
  auto cs = make(0);
  dm::node_list list{1, 2};
  EXPECT_EQ(cs->select_node_for_io(list, 4096).val_, 1u);
  EXPECT_EQ(cs->load(1).num_pending_.load(), 1u);
  EXPECT_EQ(cs->load(1).new_load_.load(), 4096u);
  // The next equal-size read goes to the other node, then back again.
  EXPECT_EQ(cs->select_node_for_io(list, 4096).val_, 2u);
  // Both nodes now carry 4096 bytes, so the tie goes to the earlier slot, node 1, which then has
  // two reads to finish.
  EXPECT_EQ(cs->select_node_for_io(list, 4096).val_, 1u);
  cs->finished_node_io(1, 4096);
  cs->finished_node_io(1, 4096);
  cs->finished_node_io(2, 4096);
  for (uint32_t n : {1u, 2u}) {
    EXPECT_EQ(cs->load(n).num_pending_.load(), 0u);
    EXPECT_EQ(cs->load(n).new_load_.load(), 0u);
  }
}

TEST(ClusterStats, ReserveChargesEveryNode) {
  auto cs = make(0);
  cs->reserve_nodes_for_io({3, 4, 5}, 8192);
  for (uint32_t n : {3u, 4u, 5u}) {
    EXPECT_EQ(cs->load(n).num_pending_.load(), 1u);
    EXPECT_EQ(cs->load(n).new_load_.load(), 8192u);
  }
  EXPECT_EQ(cs->load(6).num_pending_.load(), 0u);
}

TEST(ClusterStats, UpdateKeepsOwnEntryAndEntriesPastN) {
  auto cs = make(2);
  cs->op_started(5000);
  auto first = loads({10, 11, 12, 13, 14});
  first[4].cpu_ = 0.5f;
  cs->update_stats(first.data(), 5);
  auto second = loads({20, 21, 22});
  // This update covers nodes 0 to 2 only, so nodes 3 and 4 must still show the first update's
  // values.
  cs->update_stats(second.data(), 3);
  EXPECT_EQ(cs->load(0).reported_load_.st_.pending_io_.load(), 20u);
  EXPECT_EQ(cs->load(1).reported_load_.st_.pending_io_.load(), 21u);
  EXPECT_EQ(cs->load(2).reported_load_.st_.pending_io_.load(), 5000u) << "own entry is counted here";
  EXPECT_EQ(cs->load(3).reported_load_.st_.pending_io_.load(), 13u);
  EXPECT_EQ(cs->load(4).reported_load_.st_.pending_io_.load(), 14u);
  EXPECT_FLOAT_EQ(cs->load(4).reported_load_.cpu_, 0.5f);
  storage_load out(77);
  cs->fill_node_stats(&out);
  EXPECT_EQ(out.pending_io_.load(), 5000u);
}

TEST(ClusterStats, OwnPendingIoCounts) {
  auto cs = make(1);
  // The steps share one table, so each want is the running count. In the last step the low 32 bits
  // of 1 << 33 are 0: a size cut to 32 bits would subtract nothing and leave 1.
  struct Step {
    bool start;
    uint64_t size;
    uint32_t want;
  } steps[] = {
      {true, 4096, 4096},  {true, 8192, 12288}, {false, 4096, 8192},
      {false, 100000, 0},  // more than pending: 0, not a wrap
      {true, 1, 1},        {false, 1ull << 33, 0},  // compared on 64 bits
  };
  for (const auto& s : steps) {
    if (s.start)
      cs->op_started(s.size);
    else
      cs->op_ended(s.size);
    EXPECT_EQ(cs->load(1).reported_load_.st_.pending_io_.load(), s.want);
  }
}

TEST(ClusterStats, BrokenInvariantsAssert) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cs = make(0);
  auto big = std::vector<node_load>(ClusterStats::max_nodes);
  EXPECT_DEATH(cs->update_stats(big.data(), ClusterStats::max_nodes), "n < node_load_.size");
  EXPECT_DEATH(cs->select_node_for_io(dm::node_list(), 4096), "nodes.empty");
  EXPECT_DEATH(cs->finished_node_io(1, 4096), "num_pending_");
  // With one 10-byte read pending, the count check passes and the byte check has to stop the 4096.
  cs->reserve_nodes_for_io({1}, 10);
  EXPECT_DEATH(cs->finished_node_io(1, 4096), "new_load_");
  EXPECT_DEATH(cs->op_started(net::node_id(ClusterStats::max_nodes), 1), "node_load_.size");
}

// Readers choosing nodes while others finish: every charge is matched, so
// the counters return to zero.
TEST(ClusterStats, ConcurrentChoicesBalanceOut) {
  auto cs = make(0);
  dm::node_list list{1, 2, 3};
  constexpr int threads = 4, rounds = 20000;
  std::vector<std::thread> ts;
  // Indexed by node id; slot 0 stays at 0 because node 0 is not in the list.
  std::array<std::atomic<int>, 4> picked{};
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        net::node_id n = cs->select_node_for_io(list, 4096);
        picked[n.val_].fetch_add(1);
        cs->finished_node_io(n, 4096);
      }
    });
  for (auto& t : ts) t.join();
  for (uint32_t n : {1u, 2u, 3u}) {
    EXPECT_EQ(cs->load(n).num_pending_.load(), 0u);
    EXPECT_EQ(cs->load(n).new_load_.load(), 0u);
  }
  // Racing threads may split the reads unevenly, so only the total, 4 * 20000 = 80000, is checked.
  EXPECT_EQ(picked[1] + picked[2] + picked[3], threads * rounds);
}

}  // namespace
