// One 4 KiB kernel read on the coordinator's road, from the intake
// (process_request) to the data reply written to the driver, on a clean set
// (one replica read) and on a set that is not clean (all three read and
// compared), against one messenger request/reply round trip (two
// messengers in this process over loopback) in the same run. The reads run
// on the real data store, device and driver channel with three replicas of
// the transport double answering at once (zero blocks with their
// checksums, which the coordinator verifies).
//
// Figures: per round, the time of each read and of a round trip and their
// ratios; min/median/max of the ratios. Under callgrind
// (bench/read_road_callgrind.sh) each batch is instrumented alone and
// dumped ("read_clean", "read_unclean", "round_trip"), and the script
// reports instructions per read over instructions per round trip.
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
size_t batch() { return short_run() ? 8 : 100; }
int rounds() {
  if (short_run()) return 2;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

// Seconds per read over `n` reads, each from the intake to the reply.
double read_batch(write_fx& f, size_t n, const char* dump) {
  const size_t before = f.kernel.replies().size();
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(f.next_unique++);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  const auto t0 = clock_type::now();
  for (size_t i = 0; i < n; ++i) {
    f.issue(ids[i], tqd::TQD_READ, 4096 * i, 4096);
    if (!f.kernel.wait_replies(before + i + 1)) std::abort();
  }
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(dump);
  for (auto& [u, s] : f.kernel.replies())
    if (s != 0) std::abort();
  return secs / double(n);
}

using namespace bench_round_trip;

std::vector<double> g_clean, g_unclean, g_rtt;

void reads(bool unclean, std::vector<double>& out, benchmark::State& state) {
  write_fx f(road_options{.unclean = unclean});
  if (!unclean && !f.ok) {
    state.SkipWithError("the sets did not come up");
    return;
  }
  f.transport->keep_sent(false);
  (void)read_batch(f, 2, unclean ? "read_unclean" : "read_clean");  // warms the lists
  for (int i = 0; i < rounds(); ++i) out.push_back(read_batch(f, batch(), unclean ? "read_unclean" : "read_clean"));
}

void BM_rounds(benchmark::State& state) {
  for (auto _ : state) {
    // The read sides run on this thread (no workers) before the
    // messengers bring their workers.
    reads(false, g_clean, state);
    reads(true, g_unclean, state);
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
  if (g_rtt.empty() || g_clean.size() != g_rtt.size() || g_unclean.size() != g_rtt.size()) return 1;
  std::vector<double> clean, unclean;
  for (size_t i = 0; i < g_rtt.size(); ++i) {
    std::printf("round %zu: clean read %.2f us, read of three %.2f us, round trip %.2f us, ratios %.2f %.2f\n", i,
                g_clean[i] * 1e6, g_unclean[i] * 1e6, g_rtt[i] * 1e6, g_clean[i] / g_rtt[i], g_unclean[i] / g_rtt[i]);
    clean.push_back(g_clean[i] / g_rtt[i]);
    unclean.push_back(g_unclean[i] / g_rtt[i]);
  }
  const tq::bench::spread a = tq::bench::spread_of(clean), b = tq::bench::spread_of(unclean);
  std::printf("clean read/round trip (time): min %.2f median %.2f max %.2f\n", a.min, a.median, a.max);
  std::printf("read of three/round trip (time): min %.2f median %.2f max %.2f\n", b.min, b.median, b.max);
  return 0;
}
