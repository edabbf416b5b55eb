// The cost every data-path I/O pays for statistics: stats::Io::start plus
// complete (plain stores into the calling thread's own cache-line slot)
// against two baselines measured in the same run:
//  - shared_atomic: the same four counters as relaxed atomics in one shared
//    record, the obvious alternative the per-thread slots avoid;
//  - local_plain: the same updates on a thread-local record, the floor.
// Each runs on 1 and 4 threads; main prints shared_atomic / io and
// io / local_plain per thread count.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "control/engine/iostats.h"

namespace {

const stats::timestamp t0 = stats::timestamp() + std::chrono::hours(1);
const stats::timestamp t1 = t0 + std::chrono::microseconds(50);

stats::Io& the_io() {
  static stats::Io io;
  return io;
}

void io(benchmark::State& state) {
  stats::Io& c = the_io();
  for (auto _ : state) {
    auto s = c.start(stats::io_type::write, t0);
    c.complete(stats::io_type::write, io::len(4096), s, t1);
  }
  state.SetItemsProcessed(state.iterations());
}

struct alignas(64) shared_counters {
  std::atomic<uint64_t> ops{0}, bytes{0}, queue{0};
  std::atomic<int64_t> in_flight{0};
};
shared_counters g_shared;

void shared_atomic(benchmark::State& state) {
  for (auto _ : state) {
    g_shared.in_flight.fetch_add(1, std::memory_order_relaxed);
    g_shared.ops.fetch_add(1, std::memory_order_relaxed);
    g_shared.bytes.fetch_add(4096, std::memory_order_relaxed);
    g_shared.in_flight.fetch_sub(1, std::memory_order_relaxed);
    g_shared.queue.fetch_add(static_cast<uint64_t>((t1 - t0).count()), std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}

struct local_counters {
  uint64_t ops = 0, bytes = 0, queue = 0;
  int64_t in_flight = 0;
};

void local_plain(benchmark::State& state) {
  thread_local local_counters c;
  for (auto _ : state) {
    c.in_flight++;
    benchmark::ClobberMemory();
    c.ops++;
    c.bytes += 4096;
    c.in_flight--;
    c.queue += static_cast<uint64_t>((t1 - t0).count());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(io)->Threads(1)->Threads(4);
BENCHMARK(shared_atomic)->Threads(1)->Threads(4);
BENCHMARK(local_plain)->Threads(1)->Threads(4);

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* t : {"1", "4"}) {
    auto get = [&](const char* name) {
      auto it = rep.ns.find(std::string(name) + "/threads:" + t);
      return it == rep.ns.end() ? 0.0 : it->second;
    };
    double i = get("io"), a = get("shared_atomic"), p = get("local_plain");
    if (i <= 0 || p <= 0) continue;
    printf("threads %s: shared atomics / stats::Io = %.2fx, stats::Io / thread-local plain = %.2fx\n", t, a / i,
           i / p);
  }
  benchmark::Shutdown();
  return 0;
}
