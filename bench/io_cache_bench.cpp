// io::cache against a std::map from start offset to buffer under the same
// mutex, on the target's workload: 4 KiB writes at random blocks of a
// volume, each added when it arrives and removed some writes later (after
// its writeback), so that some writes supersede cached ones. Reports the
// time per operation of each and the ratio std::map / io::cache for:
//  - add_remove: one add and one remove (the cache's own cost; buffers are
//    made before the run and reused);
//  - lookup: the first cached buffer overlapping a random 4 KiB range.
// Two sizes: 256 writes cached on a 16 MiB volume (everything stays in the
// processor's cache), and 4,096 on a 256 MiB one, the size the daemons'
// caches reach under the replicated write bench (1,500-10,000 buffers),
// where a search through a tree of buffers misses the cache at each level.
// A third figure spreads add_remove over 64 volumes (below).
// Both sides see aligned, equal-sized writes, where no cut is ever needed,
// so the map needs no range logic of its own.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "runtime/data_buf.h"
#include "runtime/io_cache.h"
#include "runtime/tq_mutex.h"

namespace {

constexpr uint64_t kBlock = 4096;
// The two sizes: writes cached at once, and the volume's blocks. The ring
// of buffers made before the run holds four times the writes cached.
const std::vector<std::pair<int64_t, int64_t>> kSizes = {{256, 4096}, {4096, 65536}};

class bench_buf final : public io::data_buf {
 public:
  explicit bench_buf(uint64_t block) : data_buf(io::range(io::off(block * kBlock), io::len(kBlock))) {}
  io::data_desc get_data() override { return io::data_desc(&iov_, 1); }

 private:
  iovec iov_{nullptr, kBlock};
};

std::vector<io::ref> make_ring(size_t n, uint64_t volume_blocks, uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::vector<io::ref> ring;
  for (size_t i = 0; i < n; ++i) ring.emplace_back(new bench_buf(rng() % volume_blocks), tq::ref_action::adopt);
  return ring;
}

struct range_cache {
  io::cache c{false};
  void add(io::data_buf& b) { c.add(b); }
  void remove(io::data_buf& b) { b.remove_from_cache(); }
  bool lookup(uint64_t off) { return bool(c.lookup(io::off(off), io::len(kBlock))); }
};

struct std_map {
  tq::mutex lock;
  std::map<uint64_t, io::data_buf*> m;
  void add(io::data_buf& b) {
    std::lock_guard<tq::mutex> g(lock);
    m[b.offset().to_ulong()] = &b;  // replaces what it supersedes
  }
  void remove(io::data_buf& b) {
    std::lock_guard<tq::mutex> g(lock);
    auto it = m.find(b.offset().to_ulong());
    if (it != m.end() && it->second == &b) m.erase(it);
  }
  bool lookup(uint64_t off) {
    std::lock_guard<tq::mutex> g(lock);
    auto it = m.upper_bound(off + kBlock - 1);
    if (it == m.begin()) return false;
    --it;
    return it->first + kBlock > off;
  }
};

template <class C>
void add_remove(benchmark::State& state) {
  const size_t kInFlight = static_cast<size_t>(state.range(0));
  const size_t kRing = 4 * kInFlight;
  auto ring = make_ring(kRing, static_cast<uint64_t>(state.range(1)));
  C c;
  size_t i = 0;
  for (; i < kInFlight; ++i) c.add(*ring[i]);
  for (auto _ : state) {
    c.remove(*ring[(i - kInFlight) % kRing]);
    c.add(*ring[i % kRing]);
    ++i;
  }
  for (size_t j = i - kInFlight; j < i; ++j) c.remove(*ring[j % kRing]);
}

template <class C>
void lookup(benchmark::State& state) {
  const size_t kInFlight = static_cast<size_t>(state.range(0));
  const uint64_t kVolumeBlocks = static_cast<uint64_t>(state.range(1));
  auto ring = make_ring(4 * kInFlight, kVolumeBlocks);
  C c;
  for (size_t i = 0; i < kInFlight; ++i) c.add(*ring[i]);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> offs(4096);
  for (auto& o : offs) o = (rng() % (kVolumeBlocks * kBlock)) & ~uint64_t(511);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += c.lookup(offs[i]);
    if (++i == offs.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  for (size_t j = 0; j < kInFlight; ++j) c.remove(*ring[j]);
}

// add_remove over many volumes at once, one operation on each in turn, as
// a daemon's workers do between other work: the caches together far exceed
// the processor's caches, so a search meets them cold, as in the daemon.
template <class C>
void add_remove_spread(benchmark::State& state) {
  const size_t vols = static_cast<size_t>(state.range(0));
  const size_t in_flight = static_cast<size_t>(state.range(1));
  const size_t ring_n = 4 * in_flight;
  std::vector<std::unique_ptr<C>> caches;
  std::vector<std::vector<io::ref>> rings;
  std::vector<size_t> next(vols, in_flight);
  for (size_t v = 0; v < vols; ++v) {
    caches.push_back(std::make_unique<C>());
    rings.push_back(make_ring(ring_n, static_cast<uint64_t>(state.range(2)), 42 + v));
    for (size_t i = 0; i < in_flight; ++i) caches[v]->add(*rings[v][i]);
  }
  size_t v = 0;
  for (auto _ : state) {
    size_t& i = next[v];
    caches[v]->remove(*rings[v][(i - in_flight) % ring_n]);
    caches[v]->add(*rings[v][i % ring_n]);
    ++i;
    if (++v == vols) v = 0;
  }
  for (size_t w = 0; w < vols; ++w)
    for (size_t j = next[w] - in_flight; j < next[w]; ++j) caches[w]->remove(*rings[w][j % ring_n]);
}

BENCHMARK_TEMPLATE(add_remove, range_cache)->Args({256, 4096})->Args({4096, 65536});
BENCHMARK_TEMPLATE(add_remove, std_map)->Args({256, 4096})->Args({4096, 65536});
BENCHMARK_TEMPLATE(add_remove_spread, range_cache)->Args({64, 2048, 32768});
BENCHMARK_TEMPLATE(add_remove_spread, std_map)->Args({64, 2048, 32768});
BENCHMARK_TEMPLATE(lookup, range_cache)->Args({256, 4096})->Args({4096, 65536});
BENCHMARK_TEMPLATE(lookup, std_map)->Args({256, 4096})->Args({4096, 65536});

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* op : {"add_remove", "lookup"}) {
    for (const auto& [in_flight, blocks] : kSizes) {
      const std::string args = "/" + std::to_string(in_flight) + "/" + std::to_string(blocks);
      auto a = rep.ns.find(std::string(op) + "<range_cache>" + args);
      auto b = rep.ns.find(std::string(op) + "<std_map>" + args);
      if (a == rep.ns.end() || b == rep.ns.end() || a->second <= 0) continue;
      printf("%s, %lld writes cached over %lld blocks: std::map / io::cache = %.2fx\n", op,
             static_cast<long long>(in_flight), static_cast<long long>(blocks), b->second / a->second);
    }
  }
  {
    const std::string args = "/64/2048/32768";
    auto a = rep.ns.find("add_remove_spread<range_cache>" + args);
    auto b = rep.ns.find("add_remove_spread<std_map>" + args);
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0)
      printf("add_remove over 64 volumes, 2048 writes cached on each: std::map / io::cache = %.2fx\n",
             b->second / a->second);
  }
  benchmark::Shutdown();
  return 0;
}
