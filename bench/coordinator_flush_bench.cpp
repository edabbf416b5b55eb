// A write-then-flush loop at queue depth 1 on the coordinator's road: a
// 4 KiB kernel write, then a kernel flush, each waited for, against three
// replicas of the transport double that answer at once. The flush is timed
// from the intake to its status reply, in the two flush modes of a volume:
// strict (the flush sends a flush message to every replica and waits until
// the write has ended, i.e. until the replicas reported it flushed, which
// the loop delivers right after the flush is issued) and delayed (the
// device folds the flush into the timer's system flush and answers once
// the replicas answered the earlier writes; the timer never fires here).
// Both rigs acknowledge writes early, so the writes are alike.
//
// Figures: per round, the median flush time of each mode and their ratio
// strict/delayed; min/median/max of the ratios. TQ_BENCH_ROUNDS sets the
// rounds (5); the short form (TQ_BENCH_SHORT=1) runs two rounds of a few
// flushes only to prove the program runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_util.h"
#include "coordinator/flush_request.h"
#include "coordinator/write_road_test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace coordinator_testing;
using repl::coordinator::Device;

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }
size_t batch() { return short_run() ? 4 : 200; }
int rounds() {
  if (short_run()) return 2;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

clock_type::time_point frozen_now() { return clock_type::time_point{}; }

// Median seconds per flush over `n` write-then-flush steps in `mode`.
double flush_batch(FlushMode mode, size_t n) {
  // The delayed-flush timer on a wheel that is never turned.
  tq::timer_list wheel{&frozen_now};
  wheel.init_without_thread();
  tq::timer_list* const timers = Device::flush_timers;
  const int count_high = Device::device_flush_count_high.load();
  Device::flush_timers = &wheel;
  Device::flush_runner_.store(&repl::coordinator::request_flush_runner());
  std::vector<double> times;
  {
    write_fx f(road_options{.early_ack_percent = 100, .flush_mode = mode});
    if (!f.ok) std::abort();
    // The store applies the default options: every flush is delayed here.
    Device::device_flush_count_high.store(1 << 30);
    f.transport->keep_whole(false);
    size_t replies = f.kernel.replies().size();
    for (size_t i = 0; i < n; ++i) {
      const uint64_t w = f.stage(W, 4096);
      f.issue(w, W, 4096 * (i % 64), 4096);
      if (!f.kernel.wait_replies(++replies)) std::abort();
      const uint64_t write_sm = write_fx::body(f.transport->sent_messages().back()).ts_.sm_id();
      const uint64_t u = f.stage(W, 0);
      const auto t0 = clock_type::now();
      f.issue(u, W, 0, 0, 1 /* flush */);
      if (mode == FlushMode::strict)
        for (uint32_t node : {1u, 2u, 3u})
          (void)StateMachine::send_to_sm_id_if_accepted(write_sm, sm::flush_complete,
                                                        reinterpret_cast<void*>(uintptr_t(node)));
      f.drain();
      if (!f.kernel.wait_replies(++replies)) std::abort();
      times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
      if (mode != FlushMode::strict)
        for (uint32_t node : {1u, 2u, 3u})
          (void)StateMachine::send_to_sm_id_if_accepted(write_sm, sm::flush_complete,
                                                        reinterpret_cast<void*>(uintptr_t(node)));
      f.drain();
    }
    f.dev->stop_flush_timer();
  }
  Device::flush_runner_.store(nullptr);
  Device::device_flush_count_high.store(count_high);
  Device::flush_timers = timers;
  wheel.shutdown();
  return tq::bench::spread_of(times).median;
}

std::vector<double> g_strict, g_delayed;

void BM_rounds(benchmark::State& state) {
  for (auto _ : state) {
    (void)flush_batch(FlushMode::strict, 2);  // warms the pool's and the engine's lists
    for (int i = 0; i < rounds(); ++i) {
      // Alternate which mode runs first.
      if (i % 2 == 0) {
        g_strict.push_back(flush_batch(FlushMode::strict, batch()));
        g_delayed.push_back(flush_batch(FlushMode::delayed, batch()));
      } else {
        g_delayed.push_back(flush_batch(FlushMode::delayed, batch()));
        g_strict.push_back(flush_batch(FlushMode::strict, batch()));
      }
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
  if (g_strict.empty() || g_strict.size() != g_delayed.size()) return 1;
  for (size_t i = 0; i < g_strict.size(); ++i)
    std::printf("round %zu: strict flush %.2f us, delayed flush %.2f us, strict/delayed %.2f\n", i,
                g_strict[i] * 1e6, g_delayed[i] * 1e6, g_strict[i] / g_delayed[i]);
  const tq::bench::spread s = tq::bench::ratios(g_strict, g_delayed);
  std::printf("strict/delayed flush latency: min %.2f median %.2f max %.2f\n", s.min, s.median, s.max);
  return 0;
}
