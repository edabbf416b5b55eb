// The block timestamp map on the write path and on reads:
// - insert: 1-block inserts (record encoding, the log append call and the
//   map update under the map's mutex) from 8 threads, each writing its own
//   volume's 16384 blocks round and round, against inserts of the same keys
//   and values into one std::unordered_map under one std::mutex, in the
//   same run;
// - find: one lookup of 256 consecutive blocks (a 1 MiB read) with empty
//   level files, against 256 lookups in that plain map;
// - write_cycle: a target's three steps of a 4 KiB write on a map of 256 Ki
//   blocks written before (a table larger than the cache): the insert with
//   its checksum, the write-done notice 32 writes later and the data's
//   stable mark 64 writes later, at random blocks; against the lookups a
//   node-based std::unordered_map made for the same steps (find and
//   emplace, find in the current and the empty previous map, find).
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
#include <random>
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

constexpr uint32_t cycle_vols = 4, cycle_blocks = 65536, cycle_depth = 64;

// The random blocks of the write cycle, the same on both sides.
struct cycle_blocks_list {
  std::vector<ts::BlockLocator> v;
  cycle_blocks_list() {
    std::mt19937_64 rng(5);
    v.resize(1 << 20);
    for (auto& b : v) b = ts::BlockLocator(2000 + rng() % cycle_vols, (rng() % cycle_blocks) * ts::block_size, 0);
  }
};
const cycle_blocks_list& cycle_list() {
  static const cycle_blocks_list l;
  return l;
}
const std::vector<ts::BlockLocator>& fill_order() {
  static const std::vector<ts::BlockLocator> v = [] {
    std::vector<ts::BlockLocator> o;
    for (uint32_t d = 0; d < cycle_vols; ++d)
      for (uint64_t b = 0; b < cycle_blocks; ++b) o.emplace_back(2000 + d, b * ts::block_size, 0);
    std::shuffle(o.begin(), o.end(), std::mt19937_64(9));
    return o;
  }();
  return v;
}

void BM_ts_map_write_cycle(benchmark::State& state) {
  static bench_log log;
  // The default memory bound: the map flushes past 327,680 entries.
  static ts::TimestampMap map(runtime_config(), "/nonexistent", log, nullptr);
  Tx tx(nullptr);
  const auto& blocks = cycle_list().v;
  const BlockChecksum csum = 0x1234;
  const net::node_id nodes[3] = {net::node_id(1), net::node_id(2), net::node_id(3)};
  alignas(8) uint8_t notice[net::write_done::size(3)];
  ts::lsn_t lsns[cycle_depth] = {};
  static bool filled = false;
  if (!filled) {
    // Every block once, in a random order, as random writes fill it.
    for (const ts::BlockLocator& bl : fill_order())
      map.insert(tx, bl, 1, ts::Timestamp(2, 1, net::node_id(4)), nullptr);
    filled = true;
  }
  uint64_t i = 0, t = 2;
  for (auto _ : state) {
    const ts::BlockLocator& bl = blocks[i % blocks.size()];
    lsns[i % cycle_depth] = map.insert(tx, bl, 1, ts::Timestamp(2, ++t, net::node_id(4)), &csum);
    if (i >= 32) {
      const ts::BlockLocator& d = blocks[(i - 32) % blocks.size()];
      new (notice) net::write_done(1, d.to_net(), ts::Timestamp(2, t, net::node_id(4)).to_net(), nodes, nodes + 3);
      map.write_done(tx, *reinterpret_cast<const net::write_done*>(notice));
    }
    if (i >= cycle_depth) {
      const ts::BlockLocator& d = blocks[(i - cycle_depth) % blocks.size()];
      map.data_stable(d.dev_id_, d.offset_, 1, 0, net::Timestamp(), lsns[i % cycle_depth]);
    }
    ++i;
  }
  // The checksummed records still waiting for their stable mark.
  for (uint64_t k = i > cycle_depth ? i - cycle_depth : 0; k < i; ++k) {
    const ts::BlockLocator& d = blocks[k % blocks.size()];
    map.data_stable(d.dev_id_, d.offset_, 1, 0, net::Timestamp(), lsns[k % cycle_depth]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_plain_map_write_cycle(benchmark::State& state) {
  using plain = std::unordered_map<ts::BlockLocator, ts::TimestampLSN, ts::BlockLocatorHash>;
  static plain curr, prev;
  static std::mutex lock;
  const auto& blocks = cycle_list().v;
  if (curr.empty()) {
    // As the map reserved it: twice the default bound.
    curr.reserve(2 * (runtime_config().timestamp_mem / ts::TimestampMap::entry_charge));
    for (const ts::BlockLocator& bl : fill_order())
      curr.emplace(bl, ts::TimestampLSN(ts::Timestamp(2, 1, net::node_id(4)), 4096, 0));
  }
  uint64_t i = 0, t = 2;
  for (auto _ : state) {
    {
      std::lock_guard g(lock);
      const ts::BlockLocator& bl = blocks[i % blocks.size()];
      auto it = curr.find(bl);
      if (it != curr.end()) {
        it->second.ts_ = ts::Timestamp(2, ++t, net::node_id(4));
        it->second.num_nodes_ = 0;
      } else {
        curr.emplace(bl, ts::TimestampLSN(ts::Timestamp(2, ++t, net::node_id(4)), i, 0));
      }
    }
    if (i >= 32) {
      std::lock_guard g(lock);
      const ts::BlockLocator& d = blocks[(i - 32) % blocks.size()];
      auto it = curr.find(d);
      auto pit = prev.find(d);
      benchmark::DoNotOptimize(pit);
      if (it != curr.end()) it->second.num_nodes_ = 3;
    }
    if (i >= cycle_depth) {
      std::lock_guard g(lock);
      auto it = curr.find(blocks[(i - cycle_depth) % blocks.size()]);
      if (it != curr.end()) it->second.lsn_ = i;
    }
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ts_map_insert)->Threads(8)->UseRealTime();
BENCHMARK(BM_plain_map_insert)->Threads(8)->UseRealTime();
BENCHMARK(BM_ts_map_find_256);
BENCHMARK(BM_plain_map_find_256);
BENCHMARK(BM_ts_map_write_cycle);
BENCHMARK(BM_plain_map_write_cycle);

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
  print_ratios(rep, "BM_ts_map_write_cycle", "BM_plain_map_write_cycle",
               "a 4 KiB write's insert, write-done and stable mark, 256 Ki blocks");
  benchmark::Shutdown();
  return 0;
}
