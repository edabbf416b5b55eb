// 4 KiB synchronous direct writes through the store's tw_writeBlock against
// fio (psync engine, direct=1) on the same file, alternating the two sides.
// Reports each side's IOPS and the ratio tw_writeBlock / fio (aim >= 0.8).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/vud_bench_util.h"
#include "vud/tw_internal.h"
#include "vud/tw_test_util.h"

namespace {

// Defaults for a full run. main may shrink them, and does so before the file is filled and the
// benchmarks run, since both read them.
struct settings {
  double seconds = 2.0;
  int rounds = 3;
  uint64_t file_size = uint64_t{64} << 20;
};
settings g_set;
std::string g_file;
// One entry per completed round. A round that ends in SkipWithError adds nothing, and main reads
// both vectors only after the runs.
std::vector<double> g_tw_iops, g_fio_iops;

void BM_tw_writeBlock(benchmark::State& st) {
  for (auto _ : st) {
    tw_test::store s;
    int fd = open(g_file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
      st.SkipWithError("cannot open the file");
      return;
    }
    tw_test::test_pool p(s.gv, fd, g_set.file_size / TW_BLOCK_SIZE);
    // O_DIRECT transfers generally need an aligned buffer, which a plain vector would not
    // guarantee.
    kaio_test::aligned_buf buf(TW_BLOCK_SIZE);
    memset(buf.data(), 0x5a, TW_BLOCK_SIZE);
    const uint64_t blocks = g_set.file_size / TW_BLOCK_SIZE;
    // The fixed seed makes each round write the same sequence of block numbers.
    std::mt19937_64 rng(7);
    uint64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(g_set.seconds);
    auto now = start;
    while (now < end) {
      // The clock is read once per 64 writes, which keeps its cost out of the rate. Block numbers
      // run from 1 to blocks - 1, so block 0 is never written: with 16384 blocks, 1 to 16383.
      for (int i = 0; i < 64; ++i, ++n) tw_writeBlock(fd, p.rvol(), buf.data(), 1 + rng() % (blocks - 1), blocks);
      now = std::chrono::steady_clock::now();
    }
    // The last batch may pass the deadline, so the rate divides by the time really spent, not by
    // g_set.seconds.
    const double secs = std::chrono::duration<double>(now - start).count();
    st.SetIterationTime(secs);
    g_tw_iops.push_back(double(n) / secs);
    st.counters["iops"] = double(n) / secs;
    close(fd);
  }
}

void BM_fio_psync(benchmark::State& st) {
  for (auto _ : st) {
    const std::string json = tq::bench::run_fio("vud_write_bench", g_file, g_set.file_size, g_set.seconds,
                                                {"--ioengine=psync", "--rw=randwrite", "--bs=4k"});
    // Empty output becomes -1, so one test below covers both a missing result and a zero rate.
    const double iops = json.empty() ? -1 : tq::bench::fio_write_iops(json);
    if (iops <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    // Reports the requested duration, so the time spent starting fio is not counted.
    st.SetIterationTime(g_set.seconds);
    g_fio_iops.push_back(iops);
    st.counters["iops"] = iops;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_set.seconds = 0.2;
    g_set.rounds = 1;
    g_set.file_size = uint64_t{8} << 20;
  }
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "vud_write_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_file = dir.path() + "/bench.data";
  if (!tq::bench::fill_file(g_file, g_set.file_size)) return 1;
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    // Registering the two sides in turn is what alternates them, and Iterations(1) makes each
    // registration one timed run.
    benchmark::RegisterBenchmark(("tw_writeBlock_4k" + tag).c_str(), BM_tw_writeBlock)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fio_psync_direct_4k" + tag).c_str(), BM_fio_psync)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto r = tq::bench::ratios(g_tw_iops, g_fio_iops);
  printf("tw_writeBlock 4 KiB direct: %.0f IOPS; fio psync: %.0f IOPS; ratio %.2f (min %.2f max %.2f; aim >= 0.8)\n",
         tq::bench::spread_of(g_tw_iops).median, tq::bench::spread_of(g_fio_iops).median, r.median, r.min, r.max);
  unlink(g_file.c_str());
  return 0;
}
