// Snapshots of the native store in the same run:
// - the time to create a snapshot of a volume with 1 GiB mapped against one
//   with 1 MiB mapped (aim: at most 1.5, a snapshot shares the block map
//   instead of copying it); the two kinds alternate, median of each;
// - block-map overwrites per second on a volume with a live snapshot
//   against one without: not measured here yet, since the copy-on-write it
//   stands for asks the snapshot maps, which the store does not have yet
//   (the program says so).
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
// insert (made-up data blocks: nothing reads them).
void map_blocks(uint64_t vid, uint64_t blocks, uint64_t first_block) {
  vol* v = tw_volOf(vid);
  std::vector<uint32_t> crcs(128);
  for (uint64_t off = 0; off < blocks; off += 128) {
    const uint32_t n = uint32_t(std::min<uint64_t>(128, blocks - off));
    for (uint32_t k = 0; k < n; ++k) crcs[k] = uint32_t((off + k) * 2654435761u);
    tranp* t = tw_tranInit(v);
    const btentry be{off, first_block + off, crcs[0], 1, 1};
    tw_vLock(v, true);
    tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off, n, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
    map_blocks(big, big_blocks, 300000);
    map_blocks(small, small_blocks, 600000);
    const int rounds = quick ? 5 : 41;
    std::vector<double> tb, ts;
    for (int r = 0; r < rounds; ++r) {
      for (int which = 0; which < 2; ++which) {
        const uint64_t src = which == 0 ? big : small;
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t snap = tw_vcreate(s.gv, 5, 1000 + uint64_t(r) * 2 + uint64_t(which), src, 0, true, true, nullptr);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (snap == TW_INVALID_VID) abort();
        (which == 0 ? tb : ts).push_back(us);
      }
    }
    const double b = median(tb), sm = median(ts);
    printf("snapshot creation: 1 GiB mapped %.1f us, 1 MiB mapped %.1f us (median of %d), ratio %.2f (aim <= 1.5)\n",
           b, sm, rounds, sm > 0 ? b / sm : 0.0);
    printf("block-map overwrites with a live snapshot / without: not measured (copy-on-write asks the snapshot maps, "
           "which are not built yet)\n");
    fflush(stdout);
  }
  unlink(data.c_str());
  rmdir(dir.c_str());
  return 0;
}
