// Metadata page-cache hits per second against a mutex-guarded
// std::unordered_map of 4 KiB buffers holding the same blocks, at 1 and 8
// threads: a hit is a lookup, a shared lock of the page, a read of its first
// word and the release. Aim: ratio >= 1 at 1 thread, >= 2 at 8 (the cache's
// striped bucket mutexes against one map mutex).
#include <stdio.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "vud/tw_internal.h"
#include "vud/tw_test_util.h"

namespace {

constexpr uint64_t kPages = 16384;

struct cache {
  tw_test::temp_file f{tw_test::test_dir(), (kPages + 512) * TW_BLOCK_SIZE};
  tw_test::store s{[] {
    vud_config c{};
    c.pool_page_max = kPages * 2;
    return c;
  }()};
  tw_test::test_pool p{s.gv, f.fd, kPages + 512};
  cache() {
    for (uint64_t b = 256; b < 256 + kPages; ++b) {
      page* pg = tw_getPage(nullptr, p.rvol(), b | TW_META_BLOCK, false);  // zero blocks verify
      tw_releaseDirtyPage(nullptr, pg, true);
    }
  }
};
std::unique_ptr<cache> g_cache;

struct map_cache {
  std::mutex lock;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages;
  map_cache() {
    for (uint64_t b = 256; b < 256 + kPages; ++b) pages[b | TW_META_BLOCK].reset(new uint8_t[TW_BLOCK_SIZE]());
  }
};
std::unique_ptr<map_cache> g_map;

void BM_page_cache_hit(benchmark::State& st) {
  std::mt19937_64 rng(uint64_t(st.thread_index()) + 1);
  vol* v = g_cache->p.rvol();
  uint64_t acc = 0;
  for (auto _ : st) {
    const uint64_t b = (256 + rng() % kPages) | TW_META_BLOCK;
    page* pg = tw_getPage(nullptr, v, b, false);
    acc += pg->p_data[8];
    tw_releaseDirtyPage(nullptr, pg, true);
  }
  benchmark::DoNotOptimize(acc);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_locked_map_hit(benchmark::State& st) {
  std::mt19937_64 rng(uint64_t(st.thread_index()) + 1);
  uint64_t acc = 0;
  for (auto _ : st) {
    const uint64_t b = (256 + rng() % kPages) | TW_META_BLOCK;
    std::lock_guard<std::mutex> g(g_map->lock);
    acc += g_map->pages.find(b)->second[8];
  }
  benchmark::DoNotOptimize(acc);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_form = tq::bench::short_run(argc, argv);
  g_cache = std::make_unique<cache>();
  g_map = std::make_unique<map_cache>();
  const int reps = short_form ? 1 : 3;
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("page_cache_hit", BM_page_cache_hit)->Threads(threads)->UseRealTime()->Repetitions(reps);
    benchmark::RegisterBenchmark("locked_map_hit", BM_locked_map_hit)->Threads(threads)->UseRealTime()->Repetitions(reps);
  }
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  for (int threads : {1, 8}) {
    // The median of the repetitions, else the one run, of this thread count.
    auto fig = [&](const std::string& name) {
      double one = 0;
      const std::string t = "threads:" + std::to_string(threads);
      for (const auto& [n, v] : rep.ips) {
        if (n.compare(0, name.size() + 1, name + "/") != 0 || n.find(t) == std::string::npos) continue;
        if (n.size() > 7 && n.compare(n.size() - 7, 7, "_median") == 0) return v;
        one = v;
      }
      return one;
    };
    const double a = fig("page_cache_hit"), b = fig("locked_map_hit");
    printf("%d thread(s): page cache %.2f M hits/s, locked map %.2f M hits/s, ratio %.2f (aim >= %d)\n", threads,
           a / 1e6, b / 1e6, b > 0 ? a / b : 0.0, threads == 1 ? 1 : 2);
  }
  g_cache.reset();
  return 0;
}
