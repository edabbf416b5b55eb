// Snapshot maps: a free asks the map of the snapshot that governs the
// volume (and, through PASS_THROUGH, older ones), a volume with a parent
// sorts its frees by its own map, and new blocks are registered in the
// newest snapshot's map and in the volume's own map. Real volumes of a
// store; the maps read back through the look-up and by a walk of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vud/tw_btree_update_test_util.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_snap.h"
#include "vud/tw_vol.h"

namespace {

using tw_test::journal_store;
using tw_test::range;
constexpr uint64_t kGiB = 1ull << 30;
constexpr int kNone = -1;  // not recorded

vol* create(journal_store& s, uint64_t id, vol* source = nullptr, bool ro = false) {
  testing::internal::CaptureStderr();
  const uint64_t vid = tw_vcreate(s.gv, 5, id, reinterpret_cast<uintptr_t>(source), source != nullptr ? 0 : kGiB,
                                  ro, true, nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(vid, 0u);
  EXPECT_NE(vid, TW_INVALID_VID);
  return tw_volOf(vid);
}

// What v's map says about `block`: its state, or kNone.
int state_of(vol* v, uint64_t block) {
  tw_vLock(v, false);
  uint64_t n;
  snapState st = TW_BLOCK_NOT_SHARED;
  const bool found = tw_snapBtreeLookup(nullptr, v, block, &n, &st, false);
  tw_vUnlock(v);
  EXPECT_NE(n, 0u);
  return found ? int(st) : kNone;
}

std::vector<range> ranges_of(vol* v) { return tw_test::walk(v, TW_BTREE_SNAPSHOT).ranges; }

// Replaced data blocks skip the trash can here: they go straight to the
// freed runs of the transaction, and the test sees which they were.
std::vector<uint64_t> g_trashed;
struct trash_to_freed {
  tw_spaceHooks saved = tw_hooks;
  trash_to_freed() {
    g_trashed.clear();
    tw_hooks.trashcanAdd = [](tranp* t, vol* v, uint64_t block, btentry*) {
      g_trashed.push_back(block);
      tw_extentFree(t, v, block, 1, nullptr);
    };
  }
  ~trash_to_freed() { tw_hooks = saved; }
};

// Maps offsets off.. of v to `n` new consecutive data blocks in a
// transaction committed under the volume lock (as the updater does);
// returns the first block.
uint64_t map_new(vol* v, uint64_t off, uint32_t n) {
  const uint64_t b = tw_blockAlloc(v, n, false);
  EXPECT_NE(b, TW_INVALID_BLOCK);
  std::vector<uint32_t> crcs(n, 0);
  tranp* t = tw_tranInit(v);
  const btentry be{off, b, 0, 1, 0};
  tw_vLock(v, true);
  tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off, n, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
  tw_tranCommit(t, true);
  tw_vUnlock(v);
  return b;
}

bool in_runs(const extent* e, uint64_t block) {
  for (; e != nullptr; e = e->ex_next)
    if (block >= e->ex_start && block < e->ex_start + e->ex_count) return true;
  return false;
}

// Frees one block of v as a replaced block-map entry's block would be;
// true when it really became free.
bool free_one(vol* v, uint64_t block) {
  tranp* t = tw_tranInit(v);
  tw_vLock(v, true);
  tw_blockFree(t, v, block, 1, nullptr, true);
  const bool freed = in_runs(t->t_fextents, block);
  tw_tranCommit(t, true);
  tw_vUnlock(v);
  return freed;
}

void put_state(vol* v, uint64_t block, int st) {
  if (st == kNone) return;
  tranp* t = tw_tranInit(v);
  tw_vLock(v, true);
  tw_snapBtreeAdd(t, v, block, 1, snapState(st), true);
  tw_tranCommit(t, true);
  tw_vUnlock(v);
}

// A free of a base volume's block asks its newest snapshot's map; a
// PASS_THROUGH hands the question to the next older snapshot.
TEST(TwSnap, AFreeAsksTheSnapshotsThatGovernTheVolume) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* base = create(s, 1);
  const uint64_t first = map_new(base, 0, 8);
  vol* s1 = create(s, 11, base, true);
  vol* s2 = create(s, 12, base, true);
  ASSERT_EQ(base->vl_child, s2);
  ASSERT_EQ(s2->vl_older, s1);
  const int NS = TW_BLOCK_NOT_SHARED, SH = TW_BLOCK_SHARED, PT = TW_BLOCK_PASS_THROUGH;
  struct row {
    const char* name;
    int s2_before, s1_before;
    bool freed;
    int s2_after, s1_after;
  };
  const row rows[] = {
      {"not recorded in the newest: part of it, which alone holds it now", kNone, kNone, false, SH, kNone},
      {"NOT_SHARED in the newest: came after it, really free", NS, kNone, true, NS, kNone},
      {"PASS_THROUGH, not recorded in the older: the older keeps it", PT, kNone, false, PT, SH},
      {"PASS_THROUGH, NOT_SHARED in the older: really free", PT, NS, true, PT, NS},
      {"PASS_THROUGH in both and nothing older: really free", PT, PT, true, PT, PT},
  };
  // A block the base allocated after the snapshots is implicitly not part
  // of the read-only snapshots: freed, and nothing recorded anywhere.
  const uint64_t later = map_new(base, 100, 1);
  ASSERT_GT(later, s2->vl_header.vh_lblock);
  const std::vector<range> s2_ranges = ranges_of(s2), s1_ranges = ranges_of(s1);
  EXPECT_EQ(state_of(s2, later), NS);
  EXPECT_TRUE(free_one(base, later));
  EXPECT_EQ(ranges_of(s2), s2_ranges);
  EXPECT_EQ(ranges_of(s1), s1_ranges);
  uint64_t block = first;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    put_state(s2, block, r.s2_before);
    put_state(s1, block, r.s1_before);
    EXPECT_EQ(free_one(base, block), r.freed);
    EXPECT_EQ(state_of(s2, block), r.s2_after);
    EXPECT_EQ(state_of(s1, block), r.s1_after);
    ++block;
  }
}

// A clone's own map about its own blocks: what it allocates is SHARED
// there; freeing one turns it NOT_SHARED and frees it; an inherited block
// it lets go becomes PASS_THROUGH and stays with the parent.
TEST(TwSnap, AVolumeWithAParentSortsItsFreesByItsOwnMap) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  trash_to_freed trash;  // over the store's own trash can
  vol* base = create(s, 1);
  const uint64_t inherited = map_new(base, 0, 4);
  vol* clone = create(s, 21, base, false);
  ASSERT_EQ(clone->vl_parent, base);
  EXPECT_EQ(state_of(clone, inherited), kNone) << "inherited from the parent";

  // The clone writes offset 0 (inherited block) and offset 50 (new).
  const uint64_t own = map_new(clone, 50, 1);
  EXPECT_EQ(state_of(clone, own), TW_BLOCK_SHARED) << "a new block of a volume with a parent";
  const uint64_t over = map_new(clone, 0, 1);
  EXPECT_EQ(state_of(clone, over), TW_BLOCK_SHARED);
  EXPECT_EQ(state_of(clone, inherited), TW_BLOCK_PASS_THROUGH) << "an inherited block it no longer uses";
  EXPECT_TRUE(g_trashed.empty()) << "the parent still maps the inherited block";

  // Overwriting its own block frees it for good.
  map_new(clone, 50, 1);
  EXPECT_EQ(state_of(clone, own), TW_BLOCK_NOT_SHARED) << "its own block, freed";
  EXPECT_EQ(g_trashed, std::vector<uint64_t>{own});

  // The parent, meanwhile, still maps its block: its free now is real (no
  // snapshot of the base holds it; the clone's map is no snapshot's).
  std::vector<btentry> e(1);
  tw_btreeLookup(base, 0, 1, e.data(), false);
  EXPECT_EQ(+e[0].be_block, inherited);
}

// Registering new blocks: NOT_SHARED in the newest snapshot's map, cut at
// a read-only snapshot's largest block and at its tear-down mark (the
// older neighbour answers below it), SHARED in the volume's own map.
TEST(TwSnap, NewBlocksAreRegisteredInTheGoverningMap) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* base = create(s, 1);
  map_new(base, 0, 64);
  vol* s1 = create(s, 11, base, true);
  vol* s2 = create(s, 12, base, true);
  const uint64_t top = s2->vl_header.vh_lblock;  // both snapshots' largest data block
  ASSERT_EQ(s1->vl_header.vh_lblock, top);
  const int NS = TW_BLOCK_NOT_SHARED;
  struct row {
    const char* name;
    vol* from;
    uint64_t start, count;
    uint64_t mark;  // the newest snapshot's tear-down mark, 0 none
    std::vector<range> s2_new, s1_new;
  };
  const row rows[] = {
      {"wholly above the read-only snapshot's largest block: nothing", base, top + 10, 4, 0, {}, {}},
      {"across the largest block: the part below it", base, top - 1, 4, 0, {{top - 1, 2, snapState(NS)}}, {}},
      {"below a tear-down mark: the older neighbour's map",
       base,
       top - 40,
       8,
       top - 36,
       {{top - 36, 4, snapState(NS)}},
       {{top - 40, 4, snapState(NS)}}},
      {"a snapshot's new blocks: its older neighbour's map, and its own", s2, top - 20, 2, 0, {},
       {{top - 20, 2, snapState(NS)}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<range> s2_before = ranges_of(s2), s1_before = ranges_of(s1);
    const vheader saved = s2->vl_header;
    if (r.mark != 0) {
      s2->vl_header.vh_snapBlock = r.mark;
      s2->vl_header.vh_state = TW_VOLUME_DESTROY;
    }
    tranp* t = tw_tranInit(r.from);
    tw_vLock(r.from, true);
    tw_updateSnapshotBtree(t, r.from, r.start, r.count);
    tw_tranCommit(t, true);
    tw_vUnlock(r.from);
    if (r.mark != 0) {
      s2->vl_header.vh_snapBlock = saved.vh_snapBlock;
      s2->vl_header.vh_state = saved.vh_state;
    }
    auto added = [](std::vector<range> before, std::vector<range> after) {
      std::vector<range> out;
      for (const range& a : after)
        if (std::find(before.begin(), before.end(), a) == before.end()) out.push_back(a);
      return out;
    };
    // s2 registering its own blocks also records them SHARED in its map.
    std::vector<range> want_s2 = r.s2_new;
    if (r.from == s2) want_s2.push_back(range{r.start, r.count, TW_BLOCK_SHARED});
    EXPECT_EQ(added(s2_before, ranges_of(s2)), want_s2);
    EXPECT_EQ(added(s1_before, ranges_of(s1)), r.s1_new);
  }
}

}  // namespace
