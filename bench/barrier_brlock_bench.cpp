// Barriers and byte-range locks on 1 to 8 threads, each against a plain
// baseline measured in the same run:
// - counting barrier (barrier_per_thread) enter + leave, and the shared path
//   of exclusive_barrier_per_thread (try_enter + leave), against a counter
//   under one mutex with a condition variable signalled when it drains;
// - brlock_map acquire + release of non-overlapping ranges (each thread its
//   own part of one map), against a std::map of ranges under one mutex;
// - the same with the threads' 4 KiB blocks spread over 256 MiB, as random
//   writes of one volume are, a map of 16 shards (by 1 MiB region, as the
//   coordinator's volumes have) against a map of one.
// main prints every figure as a ratio to its baseline at the same thread
// count. Every replicated write enters a barrier and takes a range lock, so
// these are costs the data path pays per request.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "runtime/barrier.h"
#include "runtime/brlock.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_rcu.h"

namespace {

// The baseline gate: units in flight under one mutex; the last one out
// wakes whoever waits for the count to drain.
struct mutex_barrier {
  std::mutex m;
  std::condition_variable cv;
  int64_t count = 0;
  void enter() {
    std::lock_guard<std::mutex> g(m);
    ++count;
  }
  void leave() {
    std::lock_guard<std::mutex> g(m);
    if (--count == 0) cv.notify_all();
  }
};

// Made on first use, after the thread ids are sized.
mutex_barrier& mbar() {
  static mutex_barrier b;
  return b;
}
barrier_per_thread& cbar() {
  static barrier_per_thread b;
  return b;
}
exclusive_barrier_per_thread& xbar() {
  static exclusive_barrier_per_thread b;
  return b;
}

void mutex_cv(benchmark::State& state) {
  auto& b = mbar();
  for (auto _ : state) {
    b.enter();
    b.leave();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void counting(benchmark::State& state) {
  tq::rcu::register_thread();
  auto& b = cbar();
  for (auto _ : state) {
    auto i = b.enter();
    b.leave(i, tq::Status::ok);
  }
  tq::rcu::unregister_thread();
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void shared_exclusive(benchmark::State& state) {
  auto& b = xbar();
  for (auto _ : state) {
    auto i = b.try_enter();
    if (i) b.leave(i);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(mutex_cv)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(counting)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(shared_exclusive)->ThreadRange(1, 8)->UseRealTime();

// Each thread cycles through its own 64 blocks of the volume, so no two
// ranges ever overlap and every acquire is granted at once.
constexpr uint64_t kBlock = 4096, kPerThread = 64;

struct map_baseline {
  std::mutex m;
  std::map<uint64_t, uint64_t> held;  // start -> end
};
map_baseline& base_map() {
  static map_baseline b;
  return b;
}
tq::brlock_map& lock_map() {
  static tq::brlock_map m;
  return m;
}

void std_map(benchmark::State& state) {
  auto& b = base_map();
  const uint64_t first = uint64_t(state.thread_index()) * kPerThread;
  uint64_t n = 0;
  for (auto _ : state) {
    const uint64_t s = (first + n++ % kPerThread) * kBlock;
    {
      std::lock_guard<std::mutex> g(b.m);
      b.held.emplace(s, s + kBlock);
    }
    {
      std::lock_guard<std::mutex> g(b.m);
      b.held.erase(s);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void brlock_map(benchmark::State& state) {
  auto& m = lock_map();
  const uint64_t first = uint64_t(state.thread_index()) * kPerThread;
  uint64_t n = 0;
  tq::brlock l;
  for (auto _ : state) {
    const uint64_t s = (first + n++ % kPerThread) * kBlock;
    l.reset(tq::brlock_type::write, io::range(io::off(s), io::off(s + kBlock)), nullptr);
    m.acquire(l);
    m.release(l);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Thread t's blocks: every 64th block from block t, over 256 MiB, so that
// consecutive locks of a thread fall in different 1 MiB regions and no two
// threads' locks overlap.
template <uint32_t Shards>
void brlock_spread(benchmark::State& state) {
  static tq::brlock_map m(Shards);
  const uint64_t t = uint64_t(state.thread_index());
  uint64_t n = 0;
  tq::brlock l;
  for (auto _ : state) {
    const uint64_t s = ((n++ % 1024) * 64 + t) * kBlock;
    l.reset(tq::brlock_type::write, io::range(io::off(s), io::off(s + kBlock)), nullptr);
    m.acquire(l);
    m.release(l);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
void brlock_spread_one(benchmark::State& state) { brlock_spread<1>(state); }
void brlock_spread_sharded(benchmark::State& state) { brlock_spread<16>(state); }

BENCHMARK(std_map)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(brlock_map)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(brlock_spread_one)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(brlock_spread_sharded)->ThreadRange(1, 8)->UseRealTime();

using tq::bench::ratio_reporter;

void print_ratios(ratio_reporter& rep, const char* what, const char* base, const char* name) {
  for (int t = 1; t <= 8; t *= 2) {
    const std::string suffix = "/real_time/threads:" + std::to_string(t);
    const double b = rep.ips[std::string(base) + suffix];
    const double v = rep.ips[std::string(name) + suffix];
    printf("%s threads %d: %.1f M ops/s, %s %.1f M ops/s, ratio %.2fx\n", what, t, v / 1e6, base, b / 1e6,
           b > 0 ? v / b : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Room for the benchmark's threads plus the main thread.
  tq::thread::init_ids(16);
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  print_ratios(rep, "counting barrier", "mutex_cv", "counting");
  print_ratios(rep, "shared/exclusive barrier (shared)", "mutex_cv", "shared_exclusive");
  print_ratios(rep, "byte-range lock", "std_map", "brlock_map");
  print_ratios(rep, "byte-range lock, 16 shards", "brlock_spread_one", "brlock_spread_sharded");
  benchmark::Shutdown();
  return 0;
}
