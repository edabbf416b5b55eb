// The mapping every client read and write pays before it starts
// (Device::map_range: the set of each child from its offset, the child
// bound to that set's instance, the start event from the set's state), for
// a request of one child and one split into three, against a plain loop
// that binds the same children to the same instance pointers in the same
// run. main prints each case's time and its ratio to the loop of the same
// number of children; run with --benchmark_repetitions for min/median/max.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/range_repl_request.h"
#include "coordinator/transport_double.h"

namespace {

using namespace coordinator_testing;

// A child request that is never started: it only holds its set.
struct child_table {
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((sm::begin_user_states + 1) * sm::num_events);
  const char* names[sm::begin_user_states + 1] = {"MapChild::invalid", "MapChild::start", "MapChild::end",
                                                  "MapChild::run"};
  uint16_t watch[sm::begin_user_states + 1] = {};
  sm::TransitionTable table;
  child_table() {
    table.num_states_ = sm::begin_user_states;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.type_ = 246;
  }
};

class Child : public RangeReplRequest {
 public:
  Child(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& d, io::off off)
      : RangeReplRequest(table(), ds, d, tq::brlock_type::write, io::range(off, io::len(4096)), req::flags(),
                         req::no_kernel_id, nullptr, nullptr) {}
  static sm::TransitionTable& table() {
    static child_table t;
    return t.table;
  }
  void run() override {}
};

// Three clean sets of three nodes each, striped, as one node sees them.
struct volume_fx {
  std::shared_ptr<transport_double> transport = std::make_shared<transport_double>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  test_device dev{volume({record({1, 2, 3}, {1, 2, 3}, 0), record({4, 5, 6}, {4, 5, 6}, 1),
                          record({1, 4, 7}, {1, 4, 7}, 2)},
                         false, 7, 2)};

  repl::coordinator::Device::range_children children(int n) {
    repl::coordinator::Device::range_children c;
    const uint64_t stripe = dev.state()->block_state().aggregation_state.stripe_size_.to_ulong();
    for (int k = 0; k < n; ++k) {
      gc::ptr<repl::coordinator::Device> d(dev.dev.get());
      c.emplace_back(new Child(*ds, d, io::off(k * stripe + 512)));
    }
    return c;
  }
};

volume_fx& fx() {
  static volume_fx* f = new volume_fx();  // outlives the runs
  return *f;
}

void map_range(benchmark::State& state) {
  auto children = fx().children(int(state.range(0)));
  const repl::coordinator::Device& dev = *fx().dev.dev;
  unsigned creates = 0;
  for (auto _ : state) {
    const sm::Event e = dev.map_range(children);
    creates += e == sm::create;
  }
  benchmark::DoNotOptimize(creates);
  if (creates != state.iterations()) state.SkipWithError("a clean volume must start with create");
}

// The same children bound to the instances map_range finds, in a loop.
void plain_loop(benchmark::State& state) {
  auto children = fx().children(int(state.range(0)));
  const repl::coordinator::DeviceState* s = fx().dev.dev->state_ptr();
  std::vector<const ReplicationSetInstance*> ptrs;
  for (const auto& c : children) ptrs.push_back(repl::coordinator::Device::map_offset(*s, c->offset()));
  unsigned creates = 0;
  for (auto _ : state) {
    sm::Event e = sm::create;
    for (size_t k = 0; k < children.size(); ++k) {
      const ReplicationSetInstance* i = ptrs[k];
      benchmark::DoNotOptimize(i);
      children[k]->set_rset(i);
    }
    benchmark::DoNotOptimize(e);
    creates += e == sm::create;
  }
  benchmark::DoNotOptimize(creates);
}

BENCHMARK(plain_loop)->Arg(1)->Arg(3);
BENCHMARK(map_range)->Arg(1)->Arg(3);

}  // namespace

// Keeps every repetition's time, so that each repetition of map_range is
// compared with the same repetition of the loop.
class reps_reporter : public tq::bench::ratio_reporter {
 public:
  std::map<std::string, std::vector<double>> reps;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) reps[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    ratio_reporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  sm::testing::ensure_engine();
  benchmark::Initialize(&argc, argv);
  reps_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (const char* n : {"1", "3"}) {
    const auto& ours = rep.reps[std::string("map_range/") + n];
    const auto& base = rep.reps[std::string("plain_loop/") + n];
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < base.size(); ++i)
      if (base[i] > 0) ratios.push_back(ours[i] / base[i]);
    if (ratios.empty()) continue;
    std::sort(ratios.begin(), ratios.end());
    printf("map_range of %s child(ren) against the plain loop: ratio min %.2fx median %.2fx max %.2fx (%zu runs)\n", n,
           ratios.front(), ratios[ratios.size() / 2], ratios.back(), ratios.size());
  }
  benchmark::Shutdown();
  return 0;
}
