// Write-log space: one reserve and one unreserve of a 4 KiB record per
// iteration, on 1 to 8 threads at once, against the least a shared space
// account can cost: a pair of counters (log and ring space) under one mutex,
// taken and given back the same way. main prints the log's rate as a ratio
// to that baseline at each thread count; the log also computes the
// reservation size and keeps its fair queue, so a ratio near 1 means those
// cost nothing next to the shared lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "bench/bench_util.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "fsstore/log.h"
#include "fsstore/log_test_util.h"
#include "runtime/dprintf.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_mutex.h"

namespace {

constexpr uint64_t kLogSize = 64ull << 20;

struct bench_log {
  std::string dir;
  std::unique_ptr<Log> log;
  bench_log() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tqlogbench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    const std::string path = dir + "/log";
    if (!log_test::write_log_file(path, log_test::file_header(8, kLogSize), kLogSize)) abort();
    log = std::make_unique<Log>(Log::options{}, path);
    tq::set_log_level(tq::LOG_WARN);
    if (log->init() != 0) abort();
    log->init_new_page(0);
    log->calc_available();
  }
  ~bench_log() {
    log.reset();
    std::filesystem::remove_all(dir);
  }
};

bench_log& the_log() {
  static bench_log b;
  return b;
}

// The baseline: two counters under one mutex.
struct counter_pair {
  tq::mutex lock;
  uint64_t available = kLogSize, buf_available = 16ull << 20;
  bool take(uint64_t n) {
    std::lock_guard<tq::mutex> g(lock);
    if (available < n || buf_available < n) return false;
    available -= n;
    buf_available -= n;
    return true;
  }
  void give(uint64_t n) {
    std::lock_guard<tq::mutex> g(lock);
    available += n;
    buf_available += n;
  }
};

counter_pair& counters() {
  static counter_pair c;
  return c;
}

void mutex_counters(benchmark::State& state) {
  counter_pair& c = counters();
  const uint64_t n = 4096 + 2 * 4096 + 80 * 3;  // what the log reserves for one 4 KiB record
  for (auto _ : state) {
    if (c.take(n)) c.give(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void log_reserve(benchmark::State& state) {
  Log& log = *the_log().log;
  Tx tx(nullptr);
  const sched::parameters p(sched::user_io, sched::queue_parameters{uint64_t(state.thread_index()), 1}, 4096);
  for (auto _ : state) {
    log.reserve(tx, 1, 4096, p);
    log.unreserve(tx);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(mutex_counters)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(log_reserve)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tq::thread::init_ids(16);
  benchmark::Initialize(&argc, argv);
  the_log();
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (int t = 1; t <= 8; t *= 2) {
    const std::string suffix = "/real_time/threads:" + std::to_string(t);
    const double base = rep.ips["mutex_counters" + suffix];
    const double v = rep.ips["log_reserve" + suffix];
    printf("threads %d: log %.2f M pairs/s, mutex counters %.2f M pairs/s, ratio %.2fx\n", t, v / 1e6, base / 1e6,
           base > 0 ? v / base : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
