// Snapshots of the native store, both figures from the same run, each
// reported as min/median/max of per-round figures with the load average
// (the machine is shared):
// - the time to create a snapshot of a volume with 1 GiB mapped against one
//   with 1 MiB mapped (aim: at most 1.5, a snapshot shares the block map
//   instead of copying it); the two kinds alternate, ratio per round;
// - block-map overwrites per second (one new data block per committed
//   transaction, at random mapped offsets) on a volume with a live
//   snapshot against one without (aim: at least 0.5); each round takes a
//   new snapshot of the first volume, so its overwrites pay the
//   copy-on-write of the nodes they reach and the snapshot-map records of
//   the blocks they replace.
// Data blocks are allocated from the pool but never written: nothing reads
// them.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_btree_update.h"
#include "vud/tw_test_util.h"
#include "vud/tw_vol.h"

namespace {

// Maps `blocks` blocks of volume `vid` from offset 0, 128 to a committed
// insert of newly allocated data blocks.
void map_blocks(uint64_t vid, uint64_t blocks) {
  vol* v = tw_volOf(vid);
  std::vector<uint32_t> crcs(128);
  for (uint64_t off = 0; off < blocks;) {
    uint32_t n = uint32_t(std::min<uint64_t>(128, blocks - off));
    uint64_t b;
    while ((b = tw_blockAlloc(v, n, false)) == TW_INVALID_BLOCK && n > 1) n /= 2;
    if (b == TW_INVALID_BLOCK) abort();
    for (uint32_t k = 0; k < n; ++k) crcs[k] = uint32_t((off + k) * 2654435761u);
    tranp* t = tw_tranInit(v);
    const btentry be{off, b, crcs[0], 1, 1};
    tw_vLock(v, true);
    tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off, n, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
    off += n;
  }
}

// `count` overwrites of single blocks at random offsets below `mapped`,
// each a new data block in its own committed transaction: per second.
double overwrites(uint64_t vid, uint64_t mapped, int count, uint64_t* rng, uint64_t* version) {
  vol* v = tw_volOf(vid);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    *rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t off = (*rng >> 17) % mapped;
    const uint64_t b = tw_blockAlloc(v, 1, false);
    if (b == TW_INVALID_BLOCK) abort();
    const uint32_t crc = uint32_t(b * 2654435761u);
    tranp* t = tw_tranInit(v);
    const btentry be{off, b, crc, ++*version, 1};
    tw_vLock(v, true);
    tw_btreeAddRecord(t, v, &be, nullptr, &crc, off, 1, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s > 0 ? count / s : 0;
}

void report(const char* what, const char* unit, const std::vector<double>& a, const char* a_name,
            const std::vector<double>& b, const char* b_name, const char* aim) {
  const tq::bench::spread sa = tq::bench::spread_of(a), sb = tq::bench::spread_of(b), r = tq::bench::ratios(a, b);
  printf("%s: %s %.1f/%.1f/%.1f %s, %s %.1f/%.1f/%.1f %s (min/median/max of %zu rounds)\n", what, a_name, sa.min,
         sa.median, sa.max, unit, b_name, sb.min, sb.median, sb.max, unit, std::min(a.size(), b.size()));
  printf("%s: ratio %.2f/%.2f/%.2f (min/median/max; aim %s), load average %s\n", what, r.min, r.median, r.max, aim,
         tq::bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = tq::bench::short_run(argc, argv);
  std::string dir = tw_test::test_dir() + "/vudsnap_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) abort();
  const std::string data = dir + "/data";
  {
    tw_test::store s;
    fflush(stderr);
    if (tw_pool(s.gv, 5, data.c_str(), 8ull << 30, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0) != 0)
      abort();
    const uint64_t big_blocks = (1ull << 30) / TW_BLOCK_SIZE, small_blocks = (1ull << 20) / TW_BLOCK_SIZE;
    const uint64_t big = tw_vcreate(s.gv, 5, 1, 0, 1ull << 30, false, true, nullptr);
    const uint64_t small = tw_vcreate(s.gv, 5, 2, 0, 1ull << 30, false, true, nullptr);
    if (big == TW_INVALID_VID || small == TW_INVALID_VID) abort();
    map_blocks(big, big_blocks);
    map_blocks(small, small_blocks);
    const int rounds = quick ? 5 : 41;
    uint64_t next_id = 1000;
    std::vector<double> tb, ts;
    for (int r = 0; r < rounds; ++r) {
      for (int which = 0; which < 2; ++which) {
        const uint64_t src = which == 0 ? big : small;
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t snap = tw_vcreate(s.gv, 5, next_id++, src, 0, true, true, nullptr);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (snap == TW_INVALID_VID) abort();
        (which == 0 ? tb : ts).push_back(us);
      }
    }
    report("snapshot creation", "us", tb, "1 GiB mapped", ts, "1 MiB mapped", "<= 1.5");

    // Two volumes of 64 MiB mapped: the first gets a new snapshot each
    // round, the second never has one; their rounds alternate.
    const uint64_t mapped = quick ? 4096 : 16384;
    const int count = quick ? 500 : 4000;
    const uint64_t snapped = tw_vcreate(s.gv, 5, 3, 0, mapped * TW_BLOCK_SIZE, false, true, nullptr);
    const uint64_t plain = tw_vcreate(s.gv, 5, 4, 0, mapped * TW_BLOCK_SIZE, false, true, nullptr);
    if (snapped == TW_INVALID_VID || plain == TW_INVALID_VID) abort();
    map_blocks(snapped, mapped);
    map_blocks(plain, mapped);
    uint64_t rng = 76, version = 1;
    std::vector<double> with, without;
    for (int r = 0; r < (quick ? 3 : 15); ++r) {
      if (tw_vcreate(s.gv, 5, next_id++, snapped, 0, true, true, nullptr) == TW_INVALID_VID) abort();
      with.push_back(overwrites(snapped, mapped, count, &rng, &version));
      without.push_back(overwrites(plain, mapped, count, &rng, &version));
    }
    report("block-map overwrites", "/s", with, "with a live snapshot", without, "without", ">= 0.5");
    fflush(stdout);
  }
  unlink(data.c_str());
  rmdir(dir.c_str());
  return 0;
}
