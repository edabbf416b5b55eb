// Hand-off rate between two threads: one producer pushes N 64-bit values one
// by one, the benchmark thread consumes them, as a machine's pending events
// or a thread's scan lists are drained. Compared in the same run with the
// obvious alternative: a mutex-guarded std::deque, pushed one value per lock
// and drained by swapping the whole deque out under the lock. main prints
// items per second of each and the ratio spsc / mutex+deque.
//
// A consumer that finds nothing yields its core, as a real one has other
// work: on a shared, oversubscribed machine a consumer spinning on an empty
// queue mostly steals time from its own producer.
//
// The var_spsc_queue row streams 32-byte records (the size of a writeback
// completion) from one producer under the queue's own spin lock to a
// consumer that ships segments.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/spsc_queue.h"
#include "runtime/var_spsc_queue.h"

namespace {

uint64_t items_per_iteration() { return std::getenv("TQ_BENCH_SHORT") ? 100'000 : 2'000'000; }

template <uint32_t Pre, uint32_t Alloc>
void spsc(benchmark::State& state) {
  const uint64_t n = items_per_iteration();
  for (auto _ : state) {
    tq::spsc_queue<uint64_t, Pre, Alloc> q;
    std::thread producer([&] {
      for (uint64_t i = 0; i < n; ++i) q.push_back(i);
    });
    uint64_t got = 0, sum = 0;
    while (got < n) {
      size_t k = q.consume_all([&](uint64_t& v) { sum += v; });
      if (k == 0) std::this_thread::yield();
      got += k;
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void mutex_deque(benchmark::State& state) {
  const uint64_t n = items_per_iteration();
  for (auto _ : state) {
    std::mutex m;
    std::deque<uint64_t> q;
    std::thread producer([&] {
      for (uint64_t i = 0; i < n; ++i) {
        std::lock_guard<std::mutex> g(m);
        q.push_back(i);
      }
    });
    uint64_t got = 0, sum = 0;
    std::deque<uint64_t> batch;
    while (got < n) {
      {
        std::lock_guard<std::mutex> g(m);
        batch.swap(q);
      }
      for (uint64_t v : batch) sum += v;
      if (batch.empty()) std::this_thread::yield();
      got += batch.size();
      batch.clear();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

struct rec32 {
  uint64_t a, b, c, d;
};

void var_spsc_32B(benchmark::State& state) {
  const uint64_t n = items_per_iteration();
  for (auto _ : state) {
    tq::var_spsc_queue q(4096);
    std::thread producer([&] {
      for (uint64_t i = 0; i < n; ++i) {
        auto g = q.write_lock();
        q.emplace_back_size<rec32>(sizeof(rec32), rec32{i, i, i, i});
      }
    });
    uint64_t bytes = 0, sum = 0;
    while (bytes < n * sizeof(rec32)) {
      auto m = q.read_segments([&](const void* p, size_t len) { sum += *static_cast<const unsigned char*>(p) + len; });
      if (m.start == m.end) std::this_thread::yield();
      bytes += m.end - m.start;
      q.release(m);
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// The queues' own cost without any cache-line transfer: one thread pushes
// a burst of 1024 and drains it. Stable on a busy machine, unlike the
// two-thread rows.
void deque_one_thread(benchmark::State& state) {
  std::deque<uint64_t> q;
  uint64_t sum = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < 1024; ++i) q.push_back(i);
    while (!q.empty()) {
      sum += q.front();
      q.pop_front();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}

void spsc_one_thread(benchmark::State& state) {
  tq::spsc_queue<uint64_t, 128, 1024> q;
  uint64_t sum = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < 1024; ++i) q.push_back(i);
    q.consume_all([&](uint64_t& v) { sum += v; });
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}

BENCHMARK(deque_one_thread);
BENCHMARK(spsc_one_thread);
BENCHMARK(mutex_deque)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(spsc, 128, 1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(spsc, 4, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(var_spsc_32B)->UseRealTime()->Unit(benchmark::kMillisecond);

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double base = 0, one = 0;
  for (const auto& [name, v] : rep.ips) {
    if (name.rfind("mutex_deque", 0) == 0) base = v;
    if (name == "deque_one_thread") one = v;
  }
  printf("\n");
  for (const auto& [name, v] : rep.ips) {
    bool single = name.find("one_thread") != std::string::npos;
    double b = single ? one : base;
    printf("%-36s %8.1f M items/s  (%.2fx %s)\n", name.c_str(), v / 1e6, b > 0 ? v / b : 0.0,
           single ? "std::deque, one thread" : "mutex+deque");
  }
  benchmark::Shutdown();
  return 0;
}
