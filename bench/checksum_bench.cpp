// Block checksum throughput: Checksum::calculate_block over 1 MiB of 4 KiB
// blocks (the largest I/O, one iovec), for every selectable algorithm, plus
// the CRC-32C portable table path, the older page routine, zlib's
// Adler-32 (the scalar form of AD32) and each vector form of AD32 this CPU
// has (AD32 itself takes the widest). Baselines in
// the same run: memcpy of the same 1 MiB (what moving the data costs) and a
// plain byte-sum loop (a cheap pass that reads every byte). The cold_ forms
// take their 1 MiB from memory instead of the cache. main prints GB/s per
// algorithm and its ratio to memcpy.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/adler32_simd.h"
#include "runtime/checksum.h"
#include "runtime/crc32c.h"

#include <zlib.h>

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr size_t kBlocks = kBytes / Checksum::block_size;

struct buffers {
  std::vector<unsigned char> src, dst;
  buffers() : src(kBytes), dst(kBytes) {
    std::mt19937 rng(1);
    for (auto& b : src) b = static_cast<unsigned char>(rng());
  }
};
buffers& bufs() {
  static buffers b;
  return b;
}

void memcpy_1MiB(benchmark::State& state) {
  auto& b = bufs();
  for (auto _ : state) {
    std::memcpy(b.dst.data(), b.src.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void byte_sum_1MiB(benchmark::State& state) {
  auto& b = bufs();
  for (auto _ : state) {
    uint64_t s = 0;
    for (size_t i = 0; i < kBytes; ++i) s += b.src[i];
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void blocks(benchmark::State& state, ChecksumType type) {
  auto& b = bufs();
  const Checksum* c = Checksum::instance_for_type(type);
  iovec iov{b.src.data(), kBytes};
  BlockChecksum out[kBlocks];
  for (auto _ : state) {
    c->calculate_block(out, &iov, 1, kBytes, false);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

template <uint32_t (*F)(uint32_t, const void*, size_t) noexcept>
void raw_per_block(benchmark::State& state) {
  auto& b = bufs();
  BlockChecksum out[kBlocks];
  for (auto _ : state) {
    for (size_t i = 0; i < kBlocks; ++i)
      out[i] = F(0, b.src.data() + i * Checksum::block_size, Checksum::block_size);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

uint32_t zlib_adler32(uint32_t acc, const void* p, size_t n) noexcept {
  return uint32_t(::adler32_z(acc, static_cast<const Bytef*>(p), n));
}

// One vector form of AD32 per block, skipped where the CPU lacks it.
void ad32_form(benchmark::State& state, uint32_t (*form)(uint32_t, const unsigned char*, size_t),
               bool (*have)()) {
  if (!have()) {
    state.SkipWithError("skipped: not on this CPU");
    return;
  }
  auto& b = bufs();
  BlockChecksum out[kBlocks];
  for (auto _ : state) {
    for (size_t i = 0; i < kBlocks; ++i) out[i] = form(0, b.src.data() + i * Checksum::block_size, Checksum::block_size);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// The same 1 MiB from memory rather than the cache: each pass takes the
// next slice of 128 MiB, so that its bytes were last touched a hundred
// slices ago (a write's data on a target is summed on receipt and again
// before its writeback, milliseconds and many writes after it arrived).
// Against the cached figures above it tells whether the checksum or the
// memory sets a cold pass's cost.
constexpr size_t kColdBytes = size_t(128) << 20;
unsigned char* cold_area() {
  static unsigned char* p = [] {
    auto* a = static_cast<unsigned char*>(std::aligned_alloc(4096, kColdBytes));
    std::mt19937 rng(2);
    for (size_t i = 0; i < kColdBytes; i += 64) std::memset(a + i, int(rng()), 64);
    return a;
  }();
  return p;
}

void cold_blocks(benchmark::State& state, ChecksumType type) {
  unsigned char* area = cold_area();
  const Checksum* c = Checksum::instance_for_type(type);
  BlockChecksum out[kBlocks];
  size_t at = 0;
  for (auto _ : state) {
    iovec iov{area + at, kBytes};
    c->calculate_block(out, &iov, 1, kBytes, false);
    benchmark::DoNotOptimize(out);
    at = (at + kBytes) % kColdBytes;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void cold_memcpy_1MiB(benchmark::State& state) {
  unsigned char* area = cold_area();
  auto& b = bufs();
  size_t at = 0;
  for (auto _ : state) {
    std::memcpy(b.dst.data(), area + at, kBytes);
    benchmark::ClobberMemory();
    at = (at + kBytes) % kColdBytes;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

BENCHMARK(memcpy_1MiB);
BENCHMARK(byte_sum_1MiB);
BENCHMARK_CAPTURE(blocks, NONE, ChecksumType::none);
BENCHMARK_CAPTURE(blocks, AD32, ChecksumType::adler32);
BENCHMARK_CAPTURE(blocks, CR32, ChecksumType::crc32);
BENCHMARK_CAPTURE(blocks, CRHW, ChecksumType::sse4crc32);
BENCHMARK_CAPTURE(blocks, XX32, ChecksumType::XXHASH);
BENCHMARK_TEMPLATE(raw_per_block, tq::crc32c::update_raw_portable)->Name("CRHW_portable_table");
BENCHMARK_TEMPLATE(raw_per_block, tq::crc32c::update_raw_legacy)->Name("CRHW_old_pages");
BENCHMARK_TEMPLATE(raw_per_block, zlib_adler32)->Name("AD32_zlib");
BENCHMARK_CAPTURE(ad32_form, AD32_avx2, tq::adler32_simd::avx2, tq::adler32_simd::have_avx2);
BENCHMARK_CAPTURE(ad32_form, AD32_avx512_vnni, tq::adler32_simd::avx512_vnni, tq::adler32_simd::have_avx512_vnni);
BENCHMARK(cold_memcpy_1MiB);
BENCHMARK_CAPTURE(cold_blocks, AD32, ChecksumType::adler32);
BENCHMARK_CAPTURE(cold_blocks, CRHW, ChecksumType::sse4crc32);

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double base = rep.bps.count("memcpy_1MiB") ? rep.bps["memcpy_1MiB"] : 0;
  printf("\nCRC-32C path: %s\n", tq::crc32c::hardware_accelerated() ? "SSE4.2 instruction" : "portable table");
  for (const auto& name : rep.order) {
    double v = rep.bps[name];
    if (name == "blocks/NONE") {
      printf("%-28s computes nothing: call cost only\n", name.c_str());
      continue;
    }
    printf("%-28s %7.2f GB/s  (%.2fx memcpy)\n", name.c_str(), v / 1e9, base > 0 ? v / base : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
