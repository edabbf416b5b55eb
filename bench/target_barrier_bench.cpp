// The target barrier, which every target request enters and completes:
// - entry + completion pairs (try_enter + complete of the request kind) per
//   second on 1 to 8 threads, against one shared atomic counter incremented
//   and decremented by the same threads in the same run; main prints the
//   ratio of the total rates at each thread count (the per-thread slots are
//   meant to keep it growing with the threads: 4x or more at 8);
// - the time from the completion of the last entry before a wait to the
//   waiter's event running, with 8 other threads entering and completing on
//   the same barrier, against the same with no other thread busy.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_rcu.h"
#include "target/target_barrier.h"

namespace {

using repl::target::Barrier;
using repl::target::EventSet;
using repl::target::EventType;

const std::array<sm::Event, 4> kCompletion = {sm::success, sm::write_complete, sm::writeback_complete,
                                              sm::flush_complete};
constexpr EventSet kRequest{EventType::request};

// Made on first use, after the thread ids are sized.
Barrier& tbar() {
  static Barrier b(kCompletion);
  return b;
}
std::atomic<int64_t>& counter() {
  static std::atomic<int64_t> c{0};
  return c;
}

void atomic_counter(benchmark::State& state) {
  auto& c = counter();
  for (auto _ : state) {
    c.fetch_add(1, std::memory_order_acq_rel);
    c.fetch_sub(1, std::memory_order_acq_rel);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void target_barrier(benchmark::State& state) {
  tq::rcu::register_thread();
  auto& b = tbar();
  for (auto _ : state) {
    auto ai = b.try_enter(kRequest);
    b.complete(ai, kRequest);
  }
  tq::rcu::unregister_thread();
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(atomic_counter)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(target_barrier)->ThreadRange(1, 8)->UseRealTime();

// Busy threads enter and complete on `b` until stopped, passing quiescent
// states so that finished generations can be freed.
class busy_threads {
 public:
  busy_threads(Barrier& b, int n) {
    for (int i = 0; i < n; ++i)
      ts_.emplace_back([this, &b] {
        tq::rcu::register_thread();
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 64; ++k) {
            auto ai = b.try_enter(kRequest);
            b.complete(ai, kRequest);
          }
          tq::rcu::quiescent_state();
        }
        tq::rcu::unregister_thread();
      });
  }
  ~busy_threads() {
    stop_.store(true);
    for (auto& t : ts_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> ts_;
};

std::vector<double> g_latency_us[2];

// One entry, a wait behind it, then the entry's completion: the waiter's
// event is queued by the completing call and run here at once.
void wait_latency(benchmark::State& state) {
  const int busy = int(state.range(0));
  sm::testing::ensure_engine();
  sm::testing::drain();
  Barrier b(kCompletion);
  auto* m = new sm::testing::Recorder();
  m->run_start_event(sm::create, nullptr);
  tq::rcu::register_thread();
  auto& lat = g_latency_us[busy ? 1 : 0];
  lat.clear();
  {
    busy_threads others(b, busy);
    size_t n = 0;
    for (auto _ : state) {
      auto ai = b.try_enter(kRequest);
      (void)b.wait(*m, kRequest, EventSet());
      const size_t seen = m->count.load(std::memory_order_acquire);
      const auto t0 = std::chrono::steady_clock::now();
      b.complete(ai, kRequest);
      while (m->count.load(std::memory_order_acquire) == seen) StateMachine::engine_.run_events();
      const auto t1 = std::chrono::steady_clock::now();
      const double s = std::chrono::duration<double>(t1 - t0).count();
      state.SetIterationTime(s);
      lat.push_back(s * 1e6);
      if (++n % 4096 == 0) {
        // The engine's scan frees the generations the waits retired.
        tq::rcu::thread_offline();
        StateMachine::engine_.watchdog_run();
        tq::rcu::thread_online();
      }
      tq::rcu::quiescent_state();
    }
  }
  tq::rcu::thread_offline();
  for (int i = 0; i < 3; ++i) StateMachine::engine_.watchdog_run();
  tq::rcu::unregister_thread();
  m->release();
  sm::testing::drain();
}

BENCHMARK(wait_latency)->Arg(0)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

using tq::bench::ratio_reporter;

// Prints min/median/p99/max and returns the median.
double print_percentiles(const char* what, std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  printf("%s: min %.2f us, median %.2f us, p99 %.2f us, max %.2f us (%zu waits)\n", what, v.front(), at(0.5),
         at(0.99), v.back(), v.size());
  return at(0.5);
}

}  // namespace

int main(int argc, char** argv) {
  // Room for the benchmark's threads, the busy threads and the main thread.
  tq::thread::init_ids(16);
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (int t = 1; t <= 8; t *= 2) {
    const std::string suffix = "/real_time/threads:" + std::to_string(t);
    const double base = rep.ips["atomic_counter" + suffix];
    const double v = rep.ips["target_barrier" + suffix];
    printf("target barrier threads %d: %.1f M pairs/s (%.1f M per thread), shared atomic %.1f M pairs/s, "
           "ratio %.2fx\n",
           t, v / 1e6, v / 1e6 / t, base / 1e6, base > 0 ? v / base : 0.0);
  }
  const double idle = print_percentiles("completion to waiter's event, idle", g_latency_us[0]);
  const double busy = print_percentiles("completion to waiter's event, 8 busy threads", g_latency_us[1]);
  if (idle > 0) printf("median latency with 8 busy threads / idle: %.2fx\n", busy / idle);
  benchmark::Shutdown();
  return 0;
}
