// The block timestamp map on the write path and on reads:
// - insert: 1-block inserts (record encoding, the log append call and the
//   map update under the map's mutex) from 8 threads, each writing its own
//   volume's 16384 blocks round and round, against inserts of the same keys
//   and values into one std::unordered_map under one std::mutex, in the
//   same run;
// - find: one lookup of 256 consecutive blocks (a 1 MiB read) with empty
//   level files, against 256 lookups in that plain map.
// The log behind the map only hands out positions, so the figures are the
// map's own. main prints min / median / max of the per-repetition ratios
// (map time / plain time).
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsstore/log.h"
#include "runtime/thread_ids.h"
#include "target/ts/map.h"

namespace {

constexpr uint64_t blocks_per_thread = 16384;

class bench_log : public ts::LogPort {
 public:
  ts::lsn_t append(Tx&, ts::LogRecord, const void*, size_t len, uint32_t, bool) override {
    return lsn_.fetch_add(16 + len, std::memory_order_relaxed);
  }
  ts::lsn_t commit_lsn(const Tx&) const override { return lsn_.load(std::memory_order_relaxed); }
  void acquire(ts::lsn_t, uint32_t) override {}
  void release(ts::lsn_t, uint32_t) override {}
  ts::lsn_t lsn() const override { return lsn_.load(std::memory_order_relaxed); }
  uint64_t size() const override { return 1ull << 40; }
  bool flush_started() const override { return false; }
  void register_pass_1_replay_handler(ts::LogRecord, ReplayHandler) override {}
  void register_replay_handler(ts::LogRecord, ReplayHandler) override {}
  void register_finalize_replay_handler(std::function<void()>) override {}
  void register_flush_handler(std::function<void()>) override {}

 private:
  std::atomic<ts::lsn_t> lsn_{4096};
};

runtime_config bench_config() {
  runtime_config c;
  c.timestamp_mem = 8 * blocks_per_thread * 2 * ts::TimestampMap::entry_charge;
  return c;
}

bench_log g_log;
ts::TimestampMap* g_map = nullptr;
std::mutex g_plain_lock;
std::unordered_map<ts::BlockLocator, ts::TimestampLSN, ts::BlockLocatorHash> g_plain;

void BM_ts_map_insert(benchmark::State& state) {
  Tx tx(nullptr);
  const dm::dev_id dev = 1000 + dm::dev_id(state.thread_index());
  uint64_t i = 0;
  for (auto _ : state) {
    const ts::BlockLocator bl(dev, (i % blocks_per_thread) * ts::block_size, 0);
    benchmark::DoNotOptimize(g_map->insert(tx, bl, 1, ts::Timestamp(2, ++i, net::node_id(4)), nullptr));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_plain_map_insert(benchmark::State& state) {
  const dm::dev_id dev = 1000 + dm::dev_id(state.thread_index());
  uint64_t i = 0;
  for (auto _ : state) {
    const ts::BlockLocator bl(dev, (i % blocks_per_thread) * ts::block_size, 0);
    std::lock_guard g(g_plain_lock);
    ++i;
    g_plain.insert_or_assign(bl, ts::TimestampLSN(ts::Timestamp(2, i, net::node_id(4)), i, 0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ts_map_find_256(benchmark::State& state) {
  net::Timestamp out[256];
  const ts::BlockLocator first(1000, 0, 0);
  for (auto _ : state) {
    g_map->find(first, 256, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}

void BM_plain_map_find_256(benchmark::State& state) {
  net::Timestamp out[256];
  const ts::BlockLocator first(1000, 0, 0);
  for (auto _ : state) {
    std::lock_guard g(g_plain_lock);
    for (uint32_t i = 0; i < 256; ++i) {
      auto it = g_plain.find(first.next(i));
      out[i] = it != g_plain.end() ? it->second.ts_.to_net() : net::Timestamp();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}

BENCHMARK(BM_ts_map_insert)->Threads(8)->UseRealTime();
BENCHMARK(BM_plain_map_insert)->Threads(8)->UseRealTime();
BENCHMARK(BM_ts_map_find_256);
BENCHMARK(BM_plain_map_find_256);

// Keeps every repetition's time per item.
class all_runs : public tq::bench::ratio_reporter {
 public:
  std::map<std::string, std::vector<double>> per_item_ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && it->second.value > 0) per_item_ns[r.run_name.function_name].push_back(1e9 / it->second.value);
    }
    ratio_reporter::ReportRuns(runs);
  }
};

void print_ratios(all_runs& rep, const std::string& mine, const std::string& base, const char* what) {
  const auto& a = rep.per_item_ns[mine];
  const auto& b = rep.per_item_ns[base];
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / b[i]);
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  printf("%s: map / plain time per item over %zu repetitions: min %.2f median %.2f max %.2f\n", what, r.size(),
         r.front(), r[r.size() / 2], r.back());
}

}  // namespace

int main(int argc, char** argv) {
  tq::thread::init_ids(16);
  ts::TimestampMap map(bench_config(), "/nonexistent", g_log, nullptr);
  g_map = &map;
  g_plain.reserve(2 * 8 * blocks_per_thread);
  {
    // The blocks the finds read, on both sides.
    Tx tx(nullptr);
    map.insert(tx, ts::BlockLocator(1000, 0, 0), 256, ts::Timestamp(2, 1, net::node_id(4)), nullptr);
    for (uint32_t i = 0; i < 256; ++i)
      g_plain.insert_or_assign(ts::BlockLocator(1000, i * ts::block_size, 0),
                               ts::TimestampLSN(ts::Timestamp(2, 1, net::node_id(4)), 4096, 0));
  }
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::string(std::getenv("TQ_BENCH_SHORT") ? "1" : "5");
  args.push_back(reps.data());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  all_runs rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  print_ratios(rep, "BM_ts_map_insert", "BM_plain_map_insert", "1-block insert, 8 threads");
  print_ratios(rep, "BM_ts_map_find_256", "BM_plain_map_find_256", "find of 256 blocks, empty levels");
  benchmark::Shutdown();
  return 0;
}
