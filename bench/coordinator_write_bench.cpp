// One 4 KiB kernel write on the coordinator's road, from the intake
// (process_request) to the status reply written to the driver, against one
// messenger request/reply round trip (two messengers in this process over
// loopback, as messenger_bench makes them) in the same run. The write runs
// on the real data store, device, shared-memory pool and driver channel with
// three replicas of the transport double answering at once; the replicas'
// flush notices and the write's end come after the reply and are not
// counted.
//
// Figures: per round, the time of a write and of a round trip and their
// ratio; min/median/max of the ratios. Under callgrind
// (bench/write_road_callgrind.sh: valgrind --tool=callgrind
// --instr-atstart=no) each side's batch is instrumented alone and dumped
// ("write", "round_trip"), and the script reports instructions per write
// over instructions per round trip, which is the stable figure.
// TQ_BENCH_ROUNDS sets the rounds (5); the short form (TQ_BENCH_SHORT=1)
// runs two rounds of a few operations only to prove the program runs.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "bench/bench_util.h"
#include "bench/messenger_round_trip.h"
#include "coordinator/write_road_test_util.h"
#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace coordinator_testing;
using namespace std::chrono_literals;

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }
// Writes per batch stay cached until the batch's notices: they must fit the
// test pool's pages and log records.
size_t batch() { return short_run() ? 8 : 100; }
int rounds() {
  if (short_run()) return 2;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

// Seconds per write over `n` writes, each from the intake to the reply.
double write_batch(write_fx& f, size_t n) {
  const size_t before = f.kernel.replies().size();
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(f.stage(W, 4096));
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  const auto t0 = clock_type::now();
  for (size_t i = 0; i < n; ++i) {
    f.issue(ids[i], W, 4096 * i, 4096);
    if (!f.kernel.wait_replies(before + i + 1)) std::abort();
  }
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT("write");
  f.notify(sm::flush_complete, {1, 2, 3});
  return secs / double(n);
}

using namespace bench_round_trip;

std::vector<double> g_write, g_rtt;

void BM_rounds(benchmark::State& state) {
  for (auto _ : state) {
    // The write side runs on this thread (no workers) before the
    // messengers bring their workers.
    {
      write_fx f;
      if (!f.ok) {
        state.SkipWithError("the sets did not come up");
        return;
      }
      f.transport->keep_whole(false);  // the replicas' copies are not the road's
      (void)write_batch(f, 2);         // warms the pool's and the engine's lists
      for (int i = 0; i < rounds(); ++i) g_write.push_back(write_batch(f, batch()));
    }
    auto pair = make_pair();
    (void)round_trip_batch(*pair, 2);  // opens the links
    for (int i = 0; i < rounds(); ++i) {
      const double t = round_trip_batch(*pair, batch());
      if (t == 0) {
        state.SkipWithError("the round trips failed");
        return;
      }
      g_rtt.push_back(t);
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_rounds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_write.empty() || g_rtt.size() != g_write.size()) return 1;
  std::vector<double> ratios;
  for (size_t i = 0; i < g_write.size(); ++i) {
    std::printf("round %zu: write %.2f us, round trip %.2f us, write/round trip %.2f\n", i, g_write[i] * 1e6,
                g_rtt[i] * 1e6, g_write[i] / g_rtt[i]);
    ratios.push_back(g_write[i] / g_rtt[i]);
  }
  const tq::bench::spread s = tq::bench::spread_of(ratios);
  std::printf("write/round trip (time): min %.2f median %.2f max %.2f\n", s.min, s.median, s.max);
  return 0;
}
