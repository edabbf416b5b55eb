// Block allocation on a fragmented pool against the same on an empty one,
// in one run: allocations per second of 1-block runs and of whole-chunk
// (32768-block) runs. The fragmented pool has its first half of chunks with
// every fourth block free and the rest never used, so 1-block runs come from
// long extent lists and whole-chunk runs must pass over the fragmented
// chunks. Aim: ratio >= 0.5 for 1-block runs (first fit takes the first
// extent; the lists' length must not show). Whole-chunk runs: a figure.
//
// Also journaled bytes per changed byte of a metadata page, scattered
// changes (one byte in 16) against dense ones (a count, no aim): what the
// 12-byte gap merging of a commit leaves of a record header per change.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "vud/tw_alloc.h"
#include "vud/tw_test_util.h"

namespace {

bool g_short = false;

// A pool 5 on a sparse file, opened by a store of its own, with one volume
// that allocates.
struct bench_pool {
  std::string dir;
  std::unique_ptr<tw_test::store> s;
  pool* pl = nullptr;
  vol* v = nullptr;
  uint64_t chunks = 0;

  explicit bench_pool(bool fragmented) {
    std::string t = tw_test::test_dir() + "/vudalloc_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = t;
    s = std::make_unique<tw_test::store>();
    const uint64_t size = (g_short ? 1ull : 4ull) << 30;
    fflush(stderr);
    if (tw_pool(s->gv, 5, (dir + "/data").c_str(), size, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC,
                0) != 0)
      abort();
    pl = tw_getPool(s->gv, 5, true);
    v = tw_newVol(s->gv, pl);
    chunks = pl->pl_metaChunkStart;
    if (fragmented) fragment();
  }
  ~bench_pool() {
    tw_releaseChunks(v);
    tw_freeVolRecord(s->gv, v);
    tw_poolClose(s->gv, pl);
    s.reset();
    unlink((dir + "/data").c_str());
    rmdir(dir.c_str());
  }
  // The first half of the chunks allocated, then every fourth block of
  // them freed (from the top, so that each free joins the head of the
  // transaction's sorted list).
  void fragment() {
    const uint64_t n = chunks / 2;
    tranp* t = tw_tranInit(v);
    for (uint64_t c = 0; c < n; ++c) {
      const uint64_t b = tw_blockAlloc(v, TW_CHUNK_SIZE, false);
      if (b == TW_INVALID_BLOCK) abort();
      tw_tranAddBlocksAllocated(t, v, b, TW_CHUNK_SIZE);
    }
    tw_tranCommit(t, true);
    t = tw_tranInit(v);
    for (uint64_t b = 256 + n * TW_CHUNK_SIZE - 4; b >= 256; b -= 4) {
      tw_blockFree(t, v, b, 1, nullptr, false);
      if (b < 256 + 4) break;
    }
    tw_tranCommit(t, true);
  }
  // Gives runs taken by the benchmark back to their chunks without a
  // transaction (they never reached the bitmaps).
  void give_back(std::vector<uint64_t>& got, uint64_t n) {
    std::sort(got.begin(), got.end(), std::greater<uint64_t>());
    extent* list = nullptr;
    for (uint64_t b : got) tw_setExtent(v, b, n, list, &list);
    got.clear();
    tw_releaseFreedBlocks(v, list, false);
  }
};

std::unique_ptr<bench_pool> g_empty, g_fragmented;

void BM_alloc(benchmark::State& st, bench_pool** bpp, uint64_t n) {
  bench_pool* bp = *bpp;
  std::vector<uint64_t> got;
  for (auto _ : st) {
    uint64_t b = tw_blockAlloc(bp->v, n, false);
    if (b == TW_INVALID_BLOCK) {
      st.PauseTiming();
      bp->give_back(got, n);
      st.ResumeTiming();
      b = tw_blockAlloc(bp->v, n, false);
      if (b == TW_INVALID_BLOCK) {
        st.SkipWithError("pool cannot serve the run");
        break;
      }
    }
    got.push_back(b);
  }
  bp->give_back(got, n);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

bench_pool* g_empty_p = nullptr;
bench_pool* g_frag_p = nullptr;

// Journaled bytes (record headers and data) per changed byte of one page.
double journaled_per_byte(uint32_t stride, uint32_t changes) {
  struct counter {
    uint64_t bytes = 0;
    static void on(void* arg, const tw_jrecord& r) {
      if (r.type == TW_BLOCK_DATA) static_cast<counter*>(arg)->bytes += 33 + r.len;
    }
  } cnt;
  pool* pl = g_empty->pl;
  vol* v = g_empty->v;
  tranp* t = tw_tranInit(v);
  const uint64_t b = tw_blockAllocMeta(t, v);
  page* p = tw_getPageNewData(t, v, b);
  memset(p->p_data, 0, TW_BLOCK_SIZE);
  p->p_dvalid.store(1);
  tw_pageAddChange(v, p, 0, TW_BLOCK_SIZE);
  tw_tranAddPage(t, p);
  tw_tranCommit(t, false);
  pl->pl_gvol->gv_jrecorder = &counter::on;
  pl->pl_gvol->gv_jrecorderArg = &cnt;
  p = tw_getPage(t, v, b, true);
  for (uint32_t i = 0; i < changes; ++i) {
    p->p_data[i * stride] = uint8_t(i + 1);
    tw_pageAddChange(v, p, i * stride, 1);
  }
  tw_tranAddPage(t, p);
  tw_tranCommit(t, true);
  pl->pl_gvol->gv_jrecorder = nullptr;
  return double(cnt.bytes) / changes;
}

}  // namespace

int main(int argc, char** argv) {
  g_short = tq::bench::short_run(argc, argv);
  g_empty = std::make_unique<bench_pool>(false);
  g_fragmented = std::make_unique<bench_pool>(true);
  g_empty_p = g_empty.get();
  g_frag_p = g_fragmented.get();
  const int reps = g_short ? 1 : 3;
  for (uint64_t n : {uint64_t(1), TW_CHUNK_SIZE}) {
    const std::string suffix = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("alloc_empty" + suffix).c_str(), BM_alloc, &g_empty_p, n)->Repetitions(reps);
    benchmark::RegisterBenchmark(("alloc_fragmented" + suffix).c_str(), BM_alloc, &g_frag_p, n)->Repetitions(reps);
  }
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  for (uint64_t n : {uint64_t(1), TW_CHUNK_SIZE}) {
    auto fig = [&](const std::string& name) {
      double one = 0;
      const std::string prefix = name + "/" + std::to_string(n);
      for (const auto& [k, val] : rep.ips) {
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        if (k.size() > 7 && k.compare(k.size() - 7, 7, "_median") == 0) return val;
        one = val;
      }
      return one;
    };
    const double f = fig("alloc_fragmented"), e = fig("alloc_empty");
    printf("%llu-block runs: fragmented %.0f/s, empty %.0f/s, ratio %.2f%s\n", static_cast<unsigned long long>(n),
           f, e, e > 0 ? f / e : 0.0, n == 1 ? " (aim >= 0.5)" : "");
  }
  const double scattered = journaled_per_byte(16, 256), dense = journaled_per_byte(1, 256);
  printf("journaled bytes per changed byte: scattered (1 in 16) %.2f, dense %.2f, ratio %.1f\n", scattered, dense,
         dense > 0 ? scattered / dense : 0.0);
  g_fragmented.reset();
  g_empty.reset();
  return 0;
}
