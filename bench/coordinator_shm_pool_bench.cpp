// The write-log buffer pool's per-thread fast path: allocate and free 1 and
// 16 pages per iteration on 1 to 8 threads, against aligned_alloc/free of
// the same number of 4096-byte blocks (the baseline, same run); and log
// record write + release pairs. main prints the pool's figure as a ratio to
// the baseline at each thread count; the per-thread lists should keep it at
// 2x or better with 8 threads, where a shared allocator contends.
//
// The pool is the default one (256 MiB of data, 12 MiB of log) in a
// shared-memory object of this process, removed at the end; the short form
// run by CI uses a small one.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "coordinator/shm_pool.h"
#include "runtime/thread_ids.h"

namespace {

shm::buf_pool pool;

void pool_pages(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  iovec iov[16];
  for (auto _ : state) {
    if (!pool.try_alloc(iov, n)) {
      state.SkipWithError("the pool ran dry");
      break;
    }
    benchmark::DoNotOptimize(iov[0].iov_base);
    pool.free(iov, int(n));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void malloc_pages(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  void* p[16];
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) p[i] = std::aligned_alloc(4096, 4096);
    benchmark::DoNotOptimize(p[0]);
    for (size_t i = 0; i < n; ++i) std::free(p[i]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void log_write_release(benchmark::State& state) {
  rm::reservation res, none;
  net::Timestamp ts;
  uint64_t off = 0;
  for (auto _ : state) {
    if (!pool.log_try_reserve(res)) {
      state.SkipWithError("the record budget ran dry");
      break;
    }
    auto rec = pool.log_write(res, ts, 1, io::off(off += 4096), nullptr, 1, nullptr);
    pool.log_release(none, std::move(rec));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(malloc_pages)->Arg(1)->Arg(16)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(pool_pages)->Arg(1)->Arg(16)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(log_write_release)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Room for the benchmark's threads plus the main thread.
  tq::thread::init_ids(16);
  runtime_config conf = default_runtime_config();
  if (getenv("TQ_BENCH_SHORT") != nullptr) {
    conf.shm_data_size = 4 << 20;
    conf.shm_log_size = 2 << 20;
  }
  const std::string name = "tq-shm-pool-bench-" + std::to_string(getpid());
  if (int rc = pool.init(shm::buf_pool::version_, conf, name.c_str(), true, false); rc != 0) {
    fprintf(stderr, "pool init failed: %d\n", rc);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (int pages : {1, 16}) {
    for (int t = 1; t <= 8; t *= 2) {
      const std::string suffix = "/" + std::to_string(pages) + "/real_time/threads:" + std::to_string(t);
      const double base = rep.ips["malloc_pages" + suffix];
      const double v = rep.ips["pool_pages" + suffix];
      printf("%2d pages, threads %d: pool %.1f M allocs/s, aligned_alloc %.1f M allocs/s, ratio %.2fx\n", pages, t,
             v / 1e6, base / 1e6, base > 0 ? v / base : 0.0);
    }
  }
  for (int t = 1; t <= 8; t *= 2) {
    const double v = rep.ips["log_write_release/real_time/threads:" + std::to_string(t)];
    printf("log_write + log_release, threads %d: %.1f M pairs/s\n", t, v / 1e6);
  }
  pool.clear_and_unmap();
  shm_unlink(name.c_str());
  benchmark::Shutdown();
  return 0;
}
