// Reservation pools: one take and one return of a few units per iteration,
// on 1 to 8 threads at once, for the per-thread pool (lock-free caches) and
// the thread-safe pool (one mutex), which is the baseline. main prints each
// per-thread figure as a ratio to the thread-safe pool at the same thread
// count: the per-thread caches should keep the ratio growing with threads.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <cstdio>
#include <map>
#include <string>

#include "runtime/reservation_pool.h"
#include "runtime/thread_ids.h"

namespace {

using safe_pool = rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin>;
using pt_pool = rm::pool<rm::LockPolicy::per_thread, sched::fifo_io_origin>;

// Made on first use, after the thread ids are sized.
safe_pool& safe() {
  static safe_pool p(1 << 20, {});
  return p;
}
pt_pool& per_thread() {
  static pt_pool p(1 << 20, 0.2f, {});
  return p;
}

template <class Pool>
void take_return(benchmark::State& state, Pool& p) {
  rm::reservation r;
  for (auto _ : state) {
    if (p.try_acquire(4, r)) p.release(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void thread_safe(benchmark::State& s) { take_return(s, safe()); }
void per_thread_pool(benchmark::State& s) { take_return(s, per_thread()); }

BENCHMARK(thread_safe)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(per_thread_pool)->ThreadRange(1, 8)->UseRealTime();

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  // Room for the benchmark's threads plus the main thread.
  tq::thread::init_ids(16);
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (int t = 1; t <= 8; t *= 2) {
    const std::string suffix = "/real_time/threads:" + std::to_string(t);
    const double base = rep.ips["thread_safe" + suffix];
    const double v = rep.ips["per_thread_pool" + suffix];
    printf("threads %d: per-thread %.1f M ops/s, thread-safe %.1f M ops/s, ratio %.2fx\n", t, v / 1e6, base / 1e6,
           base > 0 ? v / base : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
