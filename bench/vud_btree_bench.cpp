// The block map against std::map on the same keys in the same run: lookups
// per second, one offset per lookup with its version pair (the read path's
// question), random keys of a tree built by the inserts below, warm cache
// (aim: ratio >= 0.5); inserts
// per second of random single-block writes, each in a transaction of its
// own that is committed (so journaled: record building included, no
// device), against std::map inserts of the same entries (a figure, no aim:
// the tree pays for pages, locks and its journal records).
//
// Also the journal bytes that one insert costs, record headers included: a
// random single-block write into a tree of the benchmark's keys, and a
// sequential 128-block write (a count each, no aim): what the per-change
// byte ranges of the tree leave in the journal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "vud/tw_btree_update.h"
#include "vud/tw_test_util.h"
#include "vud/tw_vol.h"

namespace {

bool g_short = false;

// A pool 5 on a sparse file, opened by a store of its own, with one volume
// that has a header block and an empty block map.
struct bench_volume {
  tw_test::pool_file pf{4ull << 30, "vudbtree"};
  pool* pl = pf.pl;
  vol* v = nullptr;

  bench_volume() {
    v = tw_newVol(pf.s->gv, pl);
    // Replaced blocks go straight back to the pool (there is no trash can
    // here): the random writes of the journal count may hit a key twice.
    v->vl_removing.store(true);
    v->vl_header.vh_magic = TW_VOLUME_MAGIC;
    v->vl_header.vh_id = 1;
    tranp* tr = tw_tranInit(pl->pl_rvol);
    v->vl_block = tw_blockAllocMeta(tr, pl->pl_rvol);
    page* p = tw_getPageNewData(tr, pl->pl_rvol, v->vl_block);
    memset(p->p_data, 0, TW_BLOCK_SIZE);
    p->p_dvalid.store(1);
    tw_updateVolumeHeader(tr, v, p);
    tw_tranCommit(tr, true);
    tr = tw_tranInit(v);
    v->vl_header.vh_root = tw_btreeRootInit(tr, v, TW_BTREE_VOLUME);
    v->vl_header.vh_snapRoot = TW_INVALID_BLOCK;
    tw_updateVolumeHeader(tr, v);
    tw_tranCommit(tr, true);
  }
  ~bench_volume() {
    tw_releaseChunks(v);
    tw_freeVolRecord(pf.s->gv, v);
  }
  // `n` fresh data blocks, in runs of at most a chunk.
  std::vector<uint64_t> blocks(uint64_t n) {
    std::vector<uint64_t> b;
    while (b.size() < n) {
      const uint64_t k = std::min<uint64_t>(n - b.size(), 4096);
      const uint64_t first = tw_blockAlloc(v, k, false);
      if (first == TW_INVALID_BLOCK) abort();
      for (uint64_t i = 0; i < k; ++i) b.push_back(first + i);
    }
    return b;
  }
  // One insert of `count` entries from `off`, committed.
  void insert(uint64_t off, uint32_t count, uint64_t block, const uint32_t* crcs, uint64_t version) {
    tranp* t = tw_tranInit(v);
    const btentry be{off, block, crcs[0], version, 1};
    tw_vLock(v, true);
    tw_btreeAddRecord(t, v, &be, nullptr, crcs, off, count, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
  }
};

std::vector<uint64_t> g_keys;

uint64_t key_count() { return g_short ? 2000 : 100000; }

void BM_tree_insert(benchmark::State& st) {
  auto bv = std::make_unique<bench_volume>();
  const std::vector<uint64_t> blocks = bv->blocks(g_keys.size());
  size_t i = 0;
  for (auto _ : st) {
    const uint32_t crc = uint32_t(blocks[i] * 2654435761u);
    bv->insert(g_keys[i], 1, blocks[i], &crc, i + 1);
    ++i;
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_map_insert(benchmark::State& st) {
  std::map<uint64_t, btentry> m;
  size_t i = 0;
  for (auto _ : st) {
    const uint64_t b = 1000 + i;
    m[g_keys[i]] = btentry{g_keys[i], b, uint32_t(b * 2654435761u), i + 1, 1};
    ++i;
  }
  benchmark::DoNotOptimize(m);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// Journal bytes per insert (record headers and payloads of every record),
// averaged over `n` inserts made by `step`.
struct journal_bytes {
  uint64_t bytes = 0;
  static void on(void* arg, const tw_jrecord& r) {
    const uint64_t len = r.type == TW_BLOCK_DATA || r.type == TW_COMMIT ? r.len : 0;
    static_cast<journal_bytes*>(arg)->bytes += tw_journalRecordSize(r.type, len);
  }
};

double bytes_per_insert(bench_volume& bv, uint64_t n, uint32_t run, bool sequential) {
  std::mt19937_64 rng(11);
  const std::vector<uint64_t> blocks = bv.blocks(n * run);
  std::vector<uint32_t> crcs(run);
  journal_bytes jb;
  gvol* gv = bv.pl->pl_gvol;
  gv->gv_jrecorder = &journal_bytes::on;
  gv->gv_jrecorderArg = &jb;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t off = sequential ? (uint64_t(1) << 40) + i * run : rng() % (uint64_t(1) << 30);
    for (uint32_t k = 0; k < run; ++k) crcs[k] = uint32_t((blocks[i * run] + k) * 2654435761u);
    bv.insert(off, run, blocks[i * run], crcs.data(), i + 1);
  }
  gv->gv_jrecorder = nullptr;
  return double(jb.bytes) / double(n);
}

// Lookups: a volume whose block map holds every key (built through the
// inserts), the same entries in a std::map, and the keys in a shuffled
// order both look up in turn.
struct lookup_set {
  bench_volume bv;
  std::map<uint64_t, btentry> model;
  std::vector<uint64_t> order;
  lookup_set() {
    const std::vector<uint64_t> blocks = bv.blocks(g_keys.size());
    for (size_t i = 0; i < g_keys.size(); ++i) {
      const uint32_t crc = uint32_t(blocks[i] * 2654435761u);
      bv.insert(g_keys[i], 1, blocks[i], &crc, i + 1);
      model[g_keys[i]] = btentry{g_keys[i], blocks[i], crc, i + 1, 1};
    }
    order = g_keys;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  }
  // Every key found with its block (and every node in the cache).
  bool verify() {
    for (uint64_t k : order) {
      btentry e{};
      tw_btreeLookup(bv.v, k, 1, &e, true);
      if (e.be_block != model[k].be_block || e.be_version != model[k].be_version) return false;
    }
    return true;
  }
};
lookup_set* g_lookups = nullptr;

void BM_tree_lookup(benchmark::State& st) {
  size_t i = 0;
  uint64_t sum = 0;
  btentry e{};
  for (auto _ : st) {
    tw_btreeLookup(g_lookups->bv.v, g_lookups->order[i], 1, &e, true);
    sum += e.be_block;
    if (++i == g_lookups->order.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_map_lookup(benchmark::State& st) {
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : st) {
    sum += g_lookups->model.find(g_lookups->order[i])->second.be_block;
    if (++i == g_lookups->order.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  g_short = tq::bench::short_run(argc, argv);
  std::mt19937_64 rng(5);
  std::set<uint64_t> seen;
  while (g_keys.size() < key_count()) {
    const uint64_t k = rng() % (uint64_t(1) << 30);
    if (seen.insert(k).second) g_keys.push_back(k);
  }
  const int reps = g_short ? 1 : 3;
  const auto n = int64_t(g_keys.size());
  benchmark::RegisterBenchmark("insert_map", BM_map_insert)->Iterations(n)->Repetitions(reps);
  benchmark::RegisterBenchmark("insert_tree", BM_tree_insert)->Iterations(n)->Repetitions(reps);
  auto lookups = std::make_unique<lookup_set>();
  g_lookups = lookups.get();
  if (!g_lookups->verify()) {
    fprintf(stderr, "a lookup found another block than was inserted\n");
    return 1;
  }
  benchmark::RegisterBenchmark("lookup_map", BM_map_lookup)->Repetitions(reps);
  benchmark::RegisterBenchmark("lookup_tree", BM_tree_lookup)->Repetitions(reps);
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  const double tree = rep.figure(rep.ips, "insert_tree"), map = rep.figure(rep.ips, "insert_map");
  printf("inserts: tree %.0f/s (each committed), std::map %.0f/s, ratio %.3f\n", tree, map,
         map > 0 ? tree / map : 0.0);
  const double tl = rep.figure(rep.ips, "lookup_tree"), ml = rep.figure(rep.ips, "lookup_map");
  printf("lookups of %zu keys: tree %.0f/s, std::map %.0f/s, ratio %.2f (aim >= 0.5)\n", g_lookups->order.size(), tl,
         ml, ml > 0 ? tl / ml : 0.0);
  lookups.reset();
  {
    bench_volume bv;
    const uint64_t n = g_short ? 500 : 20000;
    bytes_per_insert(bv, n, 1, false);  // a tree of n keys first
    const double single = bytes_per_insert(bv, n, 1, false);
    const double seq = bytes_per_insert(bv, g_short ? 20 : 500, 128, true);
    printf("journal bytes per insert: random single block %.0f, sequential 128 blocks %.0f (%.1f per block)\n",
           single, seq, seq / 128);
  }
  return 0;
}
