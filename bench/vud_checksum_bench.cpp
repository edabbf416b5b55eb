// The native store's block checksum against the runtime's CRC-32C over the
// same 4 KiB blocks: both are the processor's crc32 instruction, so the
// ratio tw_checksum / crc32c::extend should be about 1 (aim >= 0.95).
#include <stdio.h>

#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/crc32c.h"
#include "vud/tw_internal.h"

namespace {

constexpr size_t kBlocks = 256;  // 1 MiB: stays in the cache

struct blocks {
  std::vector<uint8_t> data;
  blocks() : data(kBlocks * TW_BLOCK_SIZE) {
    std::mt19937_64 rng(1);
    for (auto& b : data) b = uint8_t(rng());
  }
};
blocks g_blocks;

void BM_tw_checksum(benchmark::State& st) {
  uint32_t acc = 0;
  for (auto _ : st)
    for (size_t i = 0; i < kBlocks; ++i) acc ^= tw_checksum(&g_blocks.data[i * TW_BLOCK_SIZE], 0);
  benchmark::DoNotOptimize(acc);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBlocks * TW_BLOCK_SIZE));
}

void BM_crc32c_extend(benchmark::State& st) {
  uint32_t acc = 0;
  for (auto _ : st)
    for (size_t i = 0; i < kBlocks; ++i) acc ^= tq::crc32c::extend(0, &g_blocks.data[i * TW_BLOCK_SIZE], TW_BLOCK_SIZE);
  benchmark::DoNotOptimize(acc);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBlocks * TW_BLOCK_SIZE));
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_form = tq::bench::short_run(argc, argv);
  const int reps = short_form ? 1 : 5;
  // Alternate the sides so that drift of a shared machine hits both.
  benchmark::RegisterBenchmark("tw_checksum", BM_tw_checksum)->Repetitions(reps);
  benchmark::RegisterBenchmark("crc32c_extend", BM_crc32c_extend)->Repetitions(reps);
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // The median of the repetitions, else the one run ("name/repeats:N...").
  auto fig = [&](const std::string& name) {
    double one = 0;
    for (const auto& [n, v] : rep.bps) {
      if (n.compare(0, name.size() + 1, name + "/") != 0 && n != name) continue;
      if (n.size() > 7 && n.compare(n.size() - 7, 7, "_median") == 0) return v;
      one = v;
    }
    return one;
  };
  const double a = fig("tw_checksum"), b = fig("crc32c_extend");
  printf("tw_checksum %.2f GB/s, crc32c::extend %.2f GB/s, ratio %.2f (aim >= 0.95)\n", a / 1e9, b / 1e9,
         b > 0 ? a / b : 0.0);
  return 0;
}
