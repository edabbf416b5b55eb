// The thin-pool store's sync of a pool against a plain fsync loop over the
// same device files, side by side round by round.
//
//  - syncfs: DmThinDeviceStore::syncfs of a pool holding 64 thin volumes,
//    over the lvm command layer (its runner answers the reports from
//    memory and counts every invocation). After the first sync the volume
//    list is in memory, so expect 0 lvm invocations per sync and a ratio
//    near 1: the sync is the 64 opens and fsyncs.
//  - baseline: open, fsync and close of the same 64 files in a loop.
// Before each side of a round every file gets 4 KiB of new data, so both
// flush the same amount. The "devices" are 1 MiB sparse files in a
// temporary directory under /tmp (or $TQ_BENCH_DIR).
// Short form (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): 3 rounds;
// else 30.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "fsstore/dmthin/dmthin.h"
#include "fsstore/dmthin/lvm_command.h"
#include "runtime/dprintf.h"

namespace {

constexpr int volumes = 64;
constexpr uint64_t vol_size = 1 << 20;

int g_rounds = 30;
std::string g_dir;
std::unique_ptr<DmThinDeviceStore> g_store;
std::vector<std::string> g_paths;
long g_lvm_runs = 0;
std::vector<double> g_sync_s, g_loop_s;

void dirty_all(int round) {
  const std::string block(4096, char('a' + round % 26));
  for (const std::string& p : g_paths) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, block.data(), block.size(), off_t(round % 256) * 4096) != ssize_t(block.size()))
      std::abort();
    ::close(fd);
  }
}

double fsync_loop() {
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& p : g_paths) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void setup() {
  const char* base = getenv("TQ_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tq_dmthin_bench.XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  const std::string dev = g_dir + "/dev";
  std::filesystem::create_directories(dev + "/tq0");
  std::string lvs = "  tqpool|1073741824|thin-pool|||0.00|active\n";
  for (int i = 1; i <= volumes; ++i) {
    lvs += "  " + std::to_string(i) + "|" + std::to_string(vol_size) + "|thin|" + std::to_string(i) + "||0.00|active\n";
    const std::string p = dev + "/tq0/" + std::to_string(i);
    const int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t(vol_size)) != 0) std::abort();
    ::close(fd);
    g_paths.push_back(p);
  }
  auto lib = std::make_shared<lvm::CommandLibrary>(
      [lvs](const std::vector<std::string>& argv, std::string& out, std::string&) {
        ++g_lvm_runs;
        out = argv[1] == "vgs" ? "tq0|4194304\n" : lvs;
        return 0;
      });
  DmThinDeviceStore::Env env;
  env.lvm = lib;
  env.dev_dir = dev;
  config::Storage conf;
  conf.base_dir = g_dir + "/base";
  conf.pool_type = config::PoolType::dmthin;
  conf.pool_name = "tq";
  std::filesystem::create_directories(conf.base_dir);
  g_store = std::make_unique<DmThinDeviceStore>(pool_state_list{pool_status{dm::pool_id(0)}}, conf, env);
  // The first sync reads the group and its volumes.
  if (g_store->syncfs(dm::pool_id(0)) != 0) std::abort();
  g_lvm_runs = 0;
}

void BM_syncfs_64_volumes(benchmark::State& st) {
  int round = 0;
  for (auto _ : st) {
    dirty_all(2 * round);
    const auto t0 = std::chrono::steady_clock::now();
    if (g_store->syncfs(dm::pool_id(0)) != 0) std::abort();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(s);
    dirty_all(2 * round + 1);
    g_sync_s.push_back(s);
    g_loop_s.push_back(fsync_loop());
    ++round;
  }
  st.counters["lvm_runs_per_sync"] = double(g_lvm_runs) / double(round);
}

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) g_rounds = 3;
  tq::set_log_level(tq::LOG_WARN);
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_syncfs_64_volumes", BM_syncfs_64_volumes)
      ->UseManualTime()
      ->Iterations(g_rounds)
      ->Unit(benchmark::kMicrosecond);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto s = tq::bench::ratios(g_sync_s, g_loop_s);
  printf("\nsyncfs of 64 thin volumes / fsync loop over the same 64 files: min %.2f median %.2f max %.2f (%zu rounds)\n",
         s.min, s.median, s.max, g_sync_s.size());
  printf("lvm invocations per sync: %.2f (%ld in %zu syncs)\n", double(g_lvm_runs) / double(g_sync_s.size()),
         g_lvm_runs, g_sync_s.size());
  g_store.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
