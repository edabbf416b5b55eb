// The quorum tests every replicated write and read asks of its membership
// (ReplicationSetInstance::has_write_quorum / has_read_quorum), over all 32
// subsets of a set of five current nodes, with 0, 1 and 3 failure-domain
// groups (every node in an inactive domain; no domains at all; a strict
// policy over three domains), against the plain popcount-and-compare loop
// over the same subsets in the same run. main prints each case's time per
// test and its ratio to the loop; the case without domains should stay
// within 1.5x of the loop.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <cstdio>

#include "coordinator/coordinator_test_util.h"

namespace {

using namespace coordinator_testing;

// A set of five current nodes, none clean, with `groups` domain groups.
rset_instance_ref instance(int groups) {
  cluster_view v;
  if (groups == 0) {
    v.domains = {{"gone", cdb::DomainState::inactive}};
    v.node_domains = {{1, "gone"}, {2, "gone"}, {3, "gone"}, {4, "gone"}, {5, "gone"}};
  } else if (groups == 3) {
    v.policy = cdb::DomainPolicy::strict;
    v.domains = {{"a", cdb::DomainState::active}, {"b", cdb::DomainState::active}, {"c", cdb::DomainState::active}};
    v.node_domains = {{1, "a"}, {2, "a"}, {3, "b"}, {4, "b"}, {5, "c"}};
  }
  static std::vector<std::unique_ptr<test_device>> keep;  // the sets outlive the runs
  keep.push_back(std::make_unique<test_device>(volume({record({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5})}), v));
  return keep.back()->instance();
}

void quorum(benchmark::State& state, int groups) {
  rset_instance_ref i = instance(groups);
  if (int(i->nodes_per_domain().size()) != groups) state.SkipWithError("unexpected domain groups");
  unsigned yes = 0;
  for (auto _ : state) {
    for (uint8_t b = 0; b < 32; ++b) {
      dm::node_subset s(b);
      benchmark::DoNotOptimize(s);
      yes += i->has_write_quorum(s);
      yes += i->has_read_quorum(s);
    }
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}

// The same 64 tests as bare counts against the two sizes.
void popcount_loop(benchmark::State& state) {
  rset_instance_ref i = instance(1);
  const unsigned w = i->write_quorum_size(), r = i->read_quorum_size();
  unsigned yes = 0;
  for (auto _ : state) {
    for (uint8_t b = 0; b < 32; ++b) {
      dm::node_subset s(b);
      benchmark::DoNotOptimize(s);
      yes += unsigned(__builtin_popcount(s.val_)) >= w;
      yes += unsigned(__builtin_popcount(s.val_)) >= r;
    }
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}

BENCHMARK(popcount_loop);
BENCHMARK_CAPTURE(quorum, no_groups, 0);
BENCHMARK_CAPTURE(quorum, no_domains, 1);
BENCHMARK_CAPTURE(quorum, three_domains_strict, 3);

}  // namespace

int main(int argc, char** argv) {
  sm::testing::ensure_engine();
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double base = rep.ns.count("popcount_loop") ? rep.ns["popcount_loop"] : 0;
  printf("\n");
  for (const auto& [name, ns] : rep.ns)
    printf("%-36s %7.2f ns per 64 tests  (%.2fx the popcount loop)\n", name.c_str(), ns, base > 0 ? ns / base : 0.0);
  benchmark::Shutdown();
  return 0;
}
