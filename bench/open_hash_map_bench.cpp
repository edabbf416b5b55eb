// tq::open_hash_map against std::unordered_map, both holding the same 64-bit
// keys with the identity hash the runtime's maps use, at load factor 0.8
// (the map's largest count before it grows), for tables of 2^12 buckets
// (inside L2), 2^16 (past L2), 2^20 (about L3) and 2^22 (far past L3; left
// out of the short form). Both sides get the same keys inserted in the same
// order, the same lookup sequences and the same element count, and each
// result feeds a sum kept alive to the end. Reports the time per operation
// of each and the ratio std / open for:
//  - find_hit, find_miss: independent lookups of random present / absent
//    keys (throughput: the CPU overlaps consecutive lookups);
//  - find_chain: lookups where each key depends on the previous result
//    (latency, as when a request finds its queue and then works on it);
//  - find_seq: independent lookups of keys that are consecutive sequence
//    numbers, as in the messenger's table of outstanding requests;
//  - insert_all: filling an empty table sized in advance on both sides;
//  - churn_runs: a table that keeps its count while the oldest key leaves
//    and a new one comes, the keys handed out in runs of 256 consecutive
//    ids from bases spread over 2^18 (as the state machines' ids are:
//    each worker takes a batch); and churn_runs_mixed, the same with
//    tq::mixed_hash on the open side. With the identity hash such runs
//    meet modulo the table size and pile up into clusters that linear
//    probing walks (the identity side runs at 2^12 and 2^16 only). Here,
//    on one thread, std::unordered_map's nodes come back from the thread's
//    own allocator cache and its prime-sized buckets keep a run's keys
//    side by side, so it is the faster; in the daemon, where requests join
//    on one worker and leave on another, the coordinator's table of
//    requests in flight cost node 0 ~0.5 us a write with tq::mixed_hash
//    against ~2 us with std::unordered_multiset (perf, same bench rounds).
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/open_hash_map.h"

namespace {

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }

// Elements held by a table of 2^lg buckets at load 0.8: one below the
// count at which the open map would grow.
size_t elements_for(int lg) { return (size_t{1} << lg) * 4 / 5 - 1; }

struct keys {
  std::vector<uint64_t> present, absent, lookup_order, seq, seq_order;
  std::vector<uint64_t> runs;  // churn_runs' stream of ids
  explicit keys(size_t n) {
    std::mt19937_64 rng(42);
    // Run bases: distinct multiples of 256 below 2^18, in random order; the
    // stream holds four times the table's count.
    std::vector<uint64_t> bases;
    for (uint64_t b = 0; b < (uint64_t{1} << 18); b += 256) bases.push_back(b);
    std::shuffle(bases.begin(), bases.end(), rng);
    for (size_t r = 0; runs.size() < 4 * n; ++r)
      for (uint64_t j = 0; j < 256; ++j) runs.push_back((uint64_t{r} << 32) | (bases[r % bases.size()] + j));
    std::vector<uint64_t> all;
    while (all.size() < 2 * n) all.push_back(rng());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::shuffle(all.begin(), all.end(), rng);
    present.assign(all.begin(), all.begin() + n);
    absent.assign(all.begin() + n, all.begin() + 2 * n - 2);
    lookup_order = present;
    std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
    for (uint64_t i = 0; i < n; ++i) seq.push_back(0x10000000 + i);
    seq_order = seq;
    std::shuffle(seq_order.begin(), seq_order.end(), rng);
  }
};
// The key sets of one size at a time: benchmarks run grouped by size.
const keys& keys_for(int lg) {
  static int cached_lg = -1;
  static std::unique_ptr<keys> cached;
  if (cached_lg != lg) {
    cached.reset();
    cached = std::make_unique<keys>(elements_for(lg));
    cached_lg = lg;
  }
  return *cached;
}

template <class Hash>
struct open_map_with {
  tq::open_hash_map<uint64_t, uint64_t, Hash> m;
  explicit open_map_with(int lg) : m(size_t{1} << lg) {}
  void insert(uint64_t k) { m.insert(k, k); }
  bool has(uint64_t k) { return m.find(k) != m.end(); }
  uint64_t get(uint64_t k) { return m.find(k)->value; }
  void erase(uint64_t k) { m.erase(k); }
  size_t buckets() const { return m.bucket_count(); }
};
using open_map = open_map_with<std::hash<uint64_t>>;
using open_mixed_map = open_map_with<tq::mixed_hash>;
struct std_map {
  std::unordered_map<uint64_t, uint64_t> m;
  explicit std_map(int lg) {
    m.max_load_factor(0.8f);
    m.reserve(elements_for(lg));
  }
  void insert(uint64_t k) { m.emplace(k, k); }
  bool has(uint64_t k) { return m.find(k) != m.end(); }
  uint64_t get(uint64_t k) { return m.find(k)->second; }
  void erase(uint64_t k) { m.erase(k); }
  size_t buckets() const { return m.bucket_count(); }
};

template <class M>
void find_hit(benchmark::State& state, int lg) {
  const auto& k = keys_for(lg);
  M m(lg);
  for (uint64_t x : k.present) m.insert(x);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.has(k.lookup_order[i]);
    if (++i == k.lookup_order.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["load"] = double(k.present.size()) / double(m.buckets());
}

template <class M>
void find_chain(benchmark::State& state, int lg) {
  const auto& k = keys_for(lg);
  M m(lg);
  for (uint64_t x : k.present) m.insert(x);
  const size_t n = k.lookup_order.size();
  uint64_t v = 0;
  size_t i = 0;
  for (auto _ : state) {
    // The next key depends on the value just found.
    size_t j = i + (v & 1);
    if (j >= n) j -= n;
    v = m.get(k.lookup_order[j]);
    if (++i == n) i = 0;
  }
  benchmark::DoNotOptimize(v);
}

template <class M>
void find_seq(benchmark::State& state, int lg) {
  const auto& k = keys_for(lg);
  M m(lg);
  for (uint64_t x : k.seq) m.insert(x);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.has(k.seq_order[i]);
    if (++i == k.seq_order.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
}

template <class M>
void find_miss(benchmark::State& state, int lg) {
  const auto& k = keys_for(lg);
  M m(lg);
  for (uint64_t x : k.present) m.insert(x);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.has(k.absent[i]);
    if (++i == k.absent.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
}

// Fills an empty table sized in advance; per element.
template <class M>
void insert_all(benchmark::State& state, int lg) {
  const auto& k = keys_for(lg);
  for (auto _ : state) {
    auto m = std::make_unique<M>(lg);
    for (uint64_t x : k.present) m->insert(x);
    benchmark::DoNotOptimize(m.get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(k.present.size()));
}

// The oldest key leaves and the next of the stream comes; per pair.
template <class M>
void churn_runs(benchmark::State& state, int lg) {
  const auto& k = keys_for(lg);
  const size_t n = elements_for(lg), total = k.runs.size();
  M m(lg);
  for (size_t i = 0; i < n; ++i) m.insert(k.runs[i]);
  size_t out = 0, in = n;
  for (auto _ : state) {
    m.erase(k.runs[out]);
    m.insert(k.runs[in]);
    if (++out == total) out = 0;
    if (++in == total) in = 0;
  }
  state.counters["buckets"] = double(m.buckets());
}

using bench_fn = void (*)(benchmark::State&, int);
struct op {
  const char* name;
  bench_fn open, std;
};
const op ops[] = {
    {"find_hit", find_hit<open_map>, find_hit<std_map>},
    {"find_chain", find_chain<open_map>, find_chain<std_map>},
    {"find_seq", find_seq<open_map>, find_seq<std_map>},
    {"find_miss", find_miss<open_map>, find_miss<std_map>},
    {"insert_all", insert_all<open_map>, insert_all<std_map>},
    {"churn_runs", churn_runs<open_map>, churn_runs<std_map>},
    {"churn_runs_mixed", churn_runs<open_mixed_map>, churn_runs<std_map>},
};

std::string bench_name(const char* op, const char* side, int lg) {
  return std::string(op) + "<" + side + ">/2^" + std::to_string(lg);
}

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<int> sizes{12, 16, 20};
  if (!short_run()) sizes.push_back(22);
  for (int lg : sizes)
    for (const op& o : ops) {
      // Past 2^16 buckets the identity hash's clusters make each churn
      // step walk tens of thousands of slots: minutes per run.
      const bool churn = std::string(o.name).rfind("churn", 0) == 0;
      if (lg > 16 && churn && (short_run() || std::string(o.name) == "churn_runs")) continue;
      benchmark::RegisterBenchmark(bench_name(o.name, "open_map", lg).c_str(), o.open, lg);
      benchmark::RegisterBenchmark(bench_name(o.name, "std_map", lg).c_str(), o.std, lg);
    }
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (int lg : sizes)
    for (const op& o : ops) {
      auto a = rep.ns.find(bench_name(o.name, "open_map", lg));
      auto b = rep.ns.find(bench_name(o.name, "std_map", lg));
      if (a == rep.ns.end() || b == rep.ns.end() || a->second <= 0) continue;
      printf("%-16s 2^%d buckets, load 0.8: std::unordered_map / tq::open_hash_map = %.2fx\n",
             o.name, lg, b->second / a->second);
    }
  benchmark::Shutdown();
  return 0;
}
