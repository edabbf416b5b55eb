// tq::open_hash_map against std::unordered_map, both holding the same 64-bit
// keys with the identity hash the runtime's maps use, at load factor 0.8
// (the map's largest count before it grows). Reports the time per operation
// of each and the ratio std / open for:
//  - find_hit, find_miss: independent lookups of random keys (throughput);
//  - find_chain: lookups where each key depends on the previous result
//    (latency, as when a request finds its queue and then works on it);
//  - find_seq: independent lookups of keys that are consecutive sequence
//    numbers, as in the messenger's table of outstanding requests;
//  - insert_all: filling an empty table, growth included.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/open_hash_map.h"

namespace {

// 2^16 buckets at 0.8 hold 52428 elements; the std map gets the same load.
constexpr size_t kBuckets = size_t{1} << 16;
constexpr size_t kElements = kBuckets * 4 / 5 - 1;

struct keys {
  std::vector<uint64_t> present, absent, lookup_order, seq, seq_order;
  keys() {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> all;
    while (all.size() < 2 * kElements) all.push_back(rng());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::shuffle(all.begin(), all.end(), rng);
    present.assign(all.begin(), all.begin() + kElements);
    absent.assign(all.begin() + kElements, all.begin() + 2 * kElements - 2);
    lookup_order = present;
    std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
    for (uint64_t i = 0; i < kElements; ++i) seq.push_back(0x10000000 + i);
    seq_order = seq;
    std::shuffle(seq_order.begin(), seq_order.end(), rng);
  }
};
const keys& the_keys() {
  static keys k;
  return k;
}

struct open_map {
  tq::open_hash_map<uint64_t, uint64_t> m;
  open_map() : m(kBuckets) {}
  void insert(uint64_t k) { m.insert(k, k); }
  bool has(uint64_t k) { return m.find(k) != m.end(); }
  uint64_t get(uint64_t k) { return m.find(k)->value; }
  size_t buckets() const { return m.bucket_count(); }
};
struct std_map {
  std::unordered_map<uint64_t, uint64_t> m;
  std_map() {
    m.max_load_factor(0.8f);
    m.reserve(kElements);
  }
  void insert(uint64_t k) { m.emplace(k, k); }
  bool has(uint64_t k) { return m.find(k) != m.end(); }
  uint64_t get(uint64_t k) { return m.find(k)->second; }
  size_t buckets() const { return m.bucket_count(); }
};

template <class M>
void find_hit(benchmark::State& state) {
  const auto& k = the_keys();
  M m;
  for (uint64_t x : k.present) m.insert(x);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.has(k.lookup_order[i]);
    if (++i == k.lookup_order.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["load"] = double(kElements) / double(m.buckets());
}

template <class M>
void find_chain(benchmark::State& state) {
  const auto& k = the_keys();
  M m;
  for (uint64_t x : k.present) m.insert(x);
  uint64_t v = 0;
  size_t i = 0;
  for (auto _ : state) {
    // The next key depends on the value just found.
    v = m.get(k.lookup_order[(i + (v & 1)) % k.lookup_order.size()]);
    ++i;
  }
  benchmark::DoNotOptimize(v);
}

template <class M>
void find_seq(benchmark::State& state) {
  const auto& k = the_keys();
  M m;
  for (uint64_t x : k.seq) m.insert(x);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.has(k.seq_order[i]);
    if (++i == k.seq_order.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
}

template <class M>
void find_miss(benchmark::State& state) {
  const auto& k = the_keys();
  M m;
  for (uint64_t x : k.present) m.insert(x);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.has(k.absent[i]);
    if (++i == k.absent.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
}

// Fills an empty default-sized table, growth included; per element.
template <class M>
void insert_all(benchmark::State& state) {
  const auto& k = the_keys();
  for (auto _ : state) {
    auto m = std::make_unique<M>();
    for (uint64_t x : k.present) m->insert(x);
    benchmark::DoNotOptimize(m.get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kElements));
}

BENCHMARK_TEMPLATE(find_hit, open_map);
BENCHMARK_TEMPLATE(find_hit, std_map);
BENCHMARK_TEMPLATE(find_chain, open_map);
BENCHMARK_TEMPLATE(find_chain, std_map);
BENCHMARK_TEMPLATE(find_seq, open_map);
BENCHMARK_TEMPLATE(find_seq, std_map);
BENCHMARK_TEMPLATE(find_miss, open_map);
BENCHMARK_TEMPLATE(find_miss, std_map);
BENCHMARK_TEMPLATE(insert_all, open_map);
BENCHMARK_TEMPLATE(insert_all, std_map);

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* op : {"find_hit", "find_chain", "find_seq", "find_miss", "insert_all"}) {
    auto a = rep.ns.find(std::string(op) + "<open_map>");
    auto b = rep.ns.find(std::string(op) + "<std_map>");
    if (a == rep.ns.end() || b == rep.ns.end() || a->second <= 0) continue;
    printf("%s at load 0.8: std::unordered_map / tq::open_hash_map = %.2fx\n", op,
           b->second / a->second);
  }
  benchmark::Shutdown();
  return 0;
}
