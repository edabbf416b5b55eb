// Removal of deleted volumes: the chains relinked in memory and on disk,
// the snapshot maps handed on or freed, the family's one removal thread,
// the leaf-by-leaf passes of a map torn down while a neighbour is writable,
// a stop that waits for a removal, and the offline checker's view of the
// pool after each.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/vudck/vudck_format.h"
#include "vud/tw_remove.h"
#include "vud/tw_snap.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t B = TW_BLOCK_SIZE;
constexpr uint64_t kVolBytes = 64ull << 20;

vol* V(uint64_t vid) { return reinterpret_cast<vol*>(uintptr_t(vid)); }
uint64_t vid_of(vol* v) { return uint64_t(reinterpret_cast<uintptr_t>(v)); }

template <class F>
std::string quiet(F&& f) {
  journal_store::capture();
  f();
  return journal_store::captured();
}

// The volume with `id` in any state (hidden ones too), or null.
vol* find(pool* pl, uint64_t id) {
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  for (vol* v = pl->pl_vols; v != nullptr; v = v->vl_next)
    if (v->vl_header.vh_id == id) return v;
  return nullptr;
}

vol* create(journal_store& s, uint64_t id, vol* source = nullptr, bool ro = false) {
  uint64_t vid = 0;
  quiet([&] { vid = tw_vcreate(s.gv, 5, id, source != nullptr ? vid_of(source) : 0, source ? 0 : kVolBytes, ro,
                               true, nullptr); });
  EXPECT_NE(vid, TW_INVALID_VID) << "volume " << id;
  return V(vid);
}

// Waits until no removal thread of the pool runs.
bool removals_done(journal_store& s) {
  return tw_test::eventually([&] {
    std::lock_guard<std::mutex> g(s.pl->pl_vlock);
    return s.pl->pl_deleteCount == 0;
  });
}

// Deletes the volumes with these ids (in this order) and waits until their
// removals are over.
void remove_ids(journal_store& s, const std::vector<uint64_t>& ids) {
  quiet([&] {
    for (uint64_t id : ids) {
      vol* v = tw_getVol(s.pl, id);
      ASSERT_NE(v, nullptr) << "volume " << id;
      ASSERT_EQ(tw_vdelete(vid_of(v)), 0);
    }
    ASSERT_TRUE(removals_done(s));
  });
}

// The chains as the store holds them: top-level volumes newest first, each
// with its snapshots newest first, e.g. "3 1[11 10]".
std::string chains(pool* pl) {
  std::lock_guard<std::mutex> g(pl->pl_vlock);
  std::string out;
  for (vol* v = pl->pl_vhead; v != nullptr; v = v->vl_older) {
    if (!out.empty()) out += " ";
    out += std::to_string(v->vl_header.vh_id);
    if (v->vl_child == nullptr) continue;
    out += "[";
    for (vol* c = v->vl_child; c != nullptr; c = c->vl_older) {
      out += std::to_string(c->vl_header.vh_id);
      if (c->vl_older != nullptr) out += " ";
    }
    out += "]";
  }
  return out;
}

vheader disk_header(const std::string& ppath, uint64_t block) {
  const auto b = tw_test::read_file_block(ppath, tw_getActualBlock(block));
  vheader h;
  memcpy(&h, b.data(), sizeof h);
  return h;
}

uint64_t disk_vroot(const std::string& ppath) {
  const auto b = tw_test::read_file_block(ppath, 0);
  uint64_t r;
  memcpy(&r, b.data() + offsetof(super, sb_vroot), sizeof r);
  return r;
}

// Whether the bitmap marks `block` allocated (from the page cache).
bool allocated(pool* pl, uint64_t block) {
  const uint64_t bit = tw_convertBlockForBitmap(pl, block) % TW_CHUNK_SIZE;
  page* p = tw_getPage(nullptr, pl->pl_rvol, tw_chunkBitmapBlock(pl, tw_findChunkFromBlock(pl, block)), false);
  const bool set = (p->p_data[bit / 8] >> (bit % 8)) & 1;
  p->p_lock.unlock_shared();
  tw_releasePage(p);
  return set;
}

// The state v's snapshot map records for `block`, or -1.
int map_state(vol* v, uint64_t block) {
  tw_vLock(v, false);
  uint64_t n = 0;
  snapState st = TW_BLOCK_NOT_SHARED;
  const bool found = tw_snapBtreeLookup(nullptr, v, block, &n, &st, false);
  tw_vUnlock(v);
  return found ? int(st) : -1;
}

// ---- Chains ----

TEST(TwRemove, RemovalRelinksTheChainsInMemoryAndOnDisk) {
  // Each row builds its volumes in order ({id, source id or 0}; snapshots
  // are read-only), removes some and says what the chains and the headers
  // on disk must be afterwards.
  struct made {
    uint64_t id, source;
  };
  using blocks = std::map<uint64_t, uint64_t>;  // id -> header block
  struct row {
    const char* name;
    std::vector<made> make;
    std::vector<uint64_t> remove;
    const char* after;
    std::function<void(const std::string& ppath, blocks& b)> disk;
  };
  const std::vector<made> family = {{1, 0}, {2, 0}, {3, 0}, {10, 1}, {11, 1}, {12, 1}};
  const row rows[] = {
      {"the newest top-level volume: sb_vroot moves to the next", family, {3}, "2 1[12 11 10]",
       [](const std::string& p, blocks& b) { EXPECT_EQ(disk_vroot(p), b[2]); }},
      {"the only volume: sb_vroot becomes 0", {{1, 0}}, {1}, "",
       [](const std::string& p, blocks&) { EXPECT_EQ(disk_vroot(p), 0u); }},
      {"a middle top-level volume: its neighbours are linked", family, {2}, "3 1[12 11 10]",
       [](const std::string& p, blocks& b) {
         EXPECT_EQ(disk_vroot(p), b[3]);
         EXPECT_EQ(disk_header(p, b[3]).vh_nblock, b[1]);
       }},
      {"the newest snapshot: the base's vh_snap moves to the next older", family, {12}, "3 2 1[11 10]",
       [](const std::string& p, blocks& b) { EXPECT_EQ(disk_header(p, b[1]).vh_snap, b[11]); }},
      {"the only snapshot: the base's vh_snap becomes 0", {{1, 0}, {10, 1}}, {10}, "1",
       [](const std::string& p, blocks& b) { EXPECT_EQ(disk_header(p, b[1]).vh_snap, 0u); }},
      {"a middle snapshot: its neighbours are linked", family, {11}, "3 2 1[12 10]",
       [](const std::string& p, blocks& b) {
         EXPECT_EQ(disk_header(p, b[12]).vh_nblock, b[10]);
         EXPECT_EQ(disk_header(p, b[12]).vh_oldSnap, 0);
       }},
      {"the oldest snapshot: vh_oldSnap passes to the newer neighbour", family, {10}, "3 2 1[12 11]",
       [](const std::string& p, blocks& b) {
         EXPECT_EQ(disk_header(p, b[11]).vh_nblock, 0u);
         EXPECT_EQ(disk_header(p, b[11]).vh_oldSnap, 1);
       }},
      {"a whole family, snapshots first", family, {11, 1, 12, 10}, "3 2",
       [](const std::string& p, blocks& b) { EXPECT_EQ(disk_header(p, b[2]).vh_nblock, 0u); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal_store s;
    ASSERT_EQ(s.start(), 0) << s.log;
    blocks b;
    for (const made& m : r.make) {
      vol* src = m.source != 0 ? tw_getVol(s.pl, m.source) : nullptr;
      vol* v = create(s, m.id, src, src != nullptr);
      ASSERT_NE(v, nullptr);
      b[m.id] = v->vl_block;
      // Something in every volume, so that its trees hold blocks.
      if (src == nullptr) tw_test::write_blocks(s.ppath(), v, m.id, {uint8_t(m.id), uint8_t(m.id + 1)});
    }
    ASSERT_NO_FATAL_FAILURE(remove_ids(s, r.remove));
    EXPECT_EQ(chains(s.pl), r.after);
    s.stop();
    r.disk(s.ppath(), b);
    EXPECT_EQ(tw_test::reach_problems(s.ppath()), std::vector<std::string>{}) << "after the removal";
    ASSERT_EQ(s.start(), 0) << s.log;
    EXPECT_EQ(chains(s.pl), r.after) << "after a restart";
  }
}

TEST(TwRemove, AHiddenBaseStaysUntilItsSnapshotsAreGone) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* base = create(s, 1);
  tw_test::write_blocks(s.ppath(), base, 0, {0x11, 0x12, 0x13});
  create(s, 10, base, true);
  ASSERT_NO_FATAL_FAILURE(remove_ids(s, {1}));
  EXPECT_EQ(chains(s.pl), "1[10]") << "the base waits, hidden";
  EXPECT_EQ(tw_getVol(s.pl, 1), nullptr);
  EXPECT_EQ(find(s.pl, 1)->vl_header.vh_state, TW_VOLUME_HIDDEN);
  EXPECT_FALSE(find(s.pl, 1)->vl_deleteInProgress) << "its thread ended";
  ASSERT_NO_FATAL_FAILURE(remove_ids(s, {10}));
  EXPECT_EQ(chains(s.pl), "") << "the snapshot's removal takes the base with it";
  s.stop();
  EXPECT_EQ(disk_vroot(s.ppath()), 0u);
  EXPECT_EQ(tw_test::reach_problems(s.ppath()), std::vector<std::string>{});
}

TEST(TwRemove, AMoveOntoAFreeIdAsksForARemovalThatFindsNothing) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* v = create(s, 1);
  tw_test::write_blocks(s.ppath(), v, 0, {0x21});
  const std::string out = quiet([&] {
    EXPECT_EQ(tw_vmove(vid_of(v), 50), 0);
    EXPECT_TRUE(removals_done(s));
  });
  EXPECT_NE(out.find("7 Removing volume 50 after restore\n"), std::string::npos) << out;
  EXPECT_EQ(tw_getVol(s.pl, 50), v) << "the volume stays, active";
  EXPECT_FALSE(v->vl_deletePending || v->vl_deleteInProgress);
  s.stop();
  std::string why;
  EXPECT_EQ(tw_test::exported(s.dir, s.ppath(), 50, &why).substr(0, B),
            std::string(reinterpret_cast<const char*>(tw_test::block_bytes(0, 0x21).data()), B))
      << why;
}

TEST(TwRemove, AHiddenVolumeWhoseBlockMapWasFreedStartsAndGoes) {
  // As a removal stopped between the commit of its block map's tear-down
  // and the unlink leaves it: hidden, with no block-map root.
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  create(s, 1);
  vol* v = create(s, 2);
  const uint64_t header = v->vl_block, root = v->vl_header.vh_root;
  s.stop();
  auto b = tw_test::read_file_block(s.ppath(), tw_getActualBlock(header));
  vheader h;
  memcpy(&h, b.data(), sizeof h);
  h.vh_state = TW_VOLUME_HIDDEN;
  h.vh_root = TW_INVALID_BLOCK;
  h.vh_blocks = 0;
  memcpy(b.data(), &h, TW_VHEADER_SIZE);
  const uint32_t crc = vudck::block_crc(b.data());
  memcpy(b.data() + 4, &crc, 4);
  tw_test::write_file_block(s.ppath(), tw_getActualBlock(header), b);
  // Only the root leaf the patch left behind is unaccounted for.
  const std::vector<std::string> leaked{"block " + std::to_string(tw_getActualBlock(root)) +
                                        " is allocated but reached from nothing (leaked)"};
  EXPECT_EQ(tw_test::reach_problems(s.ppath()), leaked) << "the checker takes the header as it is";
  ASSERT_EQ(s.start(), 0) << s.log;
  quiet([&] { ASSERT_TRUE(removals_done(s)); });
  EXPECT_EQ(chains(s.pl), "1");
  s.stop();
  EXPECT_EQ(tw_test::reach_problems(s.ppath()), leaked);
}

// ---- Snapshot maps handed on ----

// A family of a writable base with two read-only snapshots: 10 (older) and
// 11. `w`: a block the base mapped before both and overwrote after 11 (11
// alone holds it, 10 does not record it); `y`: a block the base wrote after
// 11 (not shared with either).
struct family {
  journal_store s;
  vol *base = nullptr, *s10 = nullptr, *s11 = nullptr;
  uint64_t w = 0, y = 0;

  void make() {
    ASSERT_EQ(s.start(), 0) << s.log;
    base = create(s, 1);
    w = tw_test::write_blocks(s.ppath(), base, 0, {0x31})[0];
    s10 = create(s, 10, base, true);
    s11 = create(s, 11, base, true);
    tw_test::write_blocks(s.ppath(), base, 0, {0x32}, 2);
    y = tw_test::write_blocks(s.ppath(), base, 5, {0x33}, 3)[0];
  }
};

TEST(TwRemove, SnapshotMapsAreHandedToTheNextSnapshotOrFreed) {
  family f;
  ASSERT_NO_FATAL_FAILURE(f.make());
  pool* pl = f.s.pl;
  ASSERT_EQ(map_state(f.s11, f.w), int(TW_BLOCK_SHARED)) << "the fixture: 11 alone holds w";
  ASSERT_EQ(map_state(f.s10, f.w), -1);
  ASSERT_EQ(map_state(f.s11, f.y), int(TW_BLOCK_NOT_SHARED));
  // 11 goes: w, which 10 did not know, reaches 10's map with 11's state
  // (10 alone holds it now) and stays allocated.
  ASSERT_NO_FATAL_FAILURE(remove_ids(f.s, {11}));
  EXPECT_EQ(map_state(f.s10, f.w), int(TW_BLOCK_SHARED));
  EXPECT_EQ(map_state(f.s10, f.y), int(TW_BLOCK_NOT_SHARED));
  EXPECT_TRUE(allocated(pl, f.w) && allocated(pl, f.y));
  // 10, the last of the chain, goes: what it alone held is free, the base's
  // block is not.
  ASSERT_NO_FATAL_FAILURE(remove_ids(f.s, {10}));
  EXPECT_FALSE(allocated(pl, f.w)) << "the block only the snapshots held";
  EXPECT_TRUE(allocated(pl, f.y)) << "the base's block";
  EXPECT_EQ(chains(pl), "1");
  f.s.stop();
  EXPECT_EQ(tw_test::reach_problems(f.s.ppath()), std::vector<std::string>{});
  std::string why;
  const std::string got = tw_test::exported(f.s.dir, f.s.ppath(), 1, &why);
  ASSERT_EQ(why, "");
  EXPECT_TRUE(got.compare(0, B, reinterpret_cast<const char*>(tw_test::block_bytes(0, 0x32).data()), B) == 0);
  EXPECT_TRUE(got.compare(5 * B, B, reinterpret_cast<const char*>(tw_test::block_bytes(5, 0x33).data()), B) == 0);
}

TEST(TwRemove, AVolumeWithoutTreesChangesNothing) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* v = tw_newVol(s.gv, s.pl);
  v->vl_header.vh_root = v->vl_header.vh_snapRoot = TW_INVALID_BLOCK;
  const uint64_t blocks = s.pl->pl_super->sb_blocks;
  std::vector<uint8_t> types;
  s.gv->gv_jrecorderArg = &types;
  s.gv->gv_jrecorder = [](void* arg, const tw_jrecord& r) { static_cast<std::vector<uint8_t>*>(arg)->push_back(r.type); };
  tw_vLock(v, true);
  tw_btreeFreeVolBlocks(s.pl, v, false);
  s.gv->gv_jrecorder = nullptr;
  EXPECT_EQ(types, std::vector<uint8_t>{}) << "nothing journaled";
  EXPECT_EQ(s.pl->pl_super->sb_blocks, blocks);
  EXPECT_EQ(v->vl_header.vh_root, TW_INVALID_BLOCK);
  tw_vUnlock(v);
  tw_freeVolRecord(s.gv, v);
}

// Named points of the tear-down, set for one test.
struct points {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> uppers;
  // Per leaf done: the leaves the walk had visited before it (with the
  // store's statistics on), or -1.
  std::vector<int64_t> visited;
  uint64_t passes = 0;
  bool hold = false, held = false;
  static points*& self() {
    static points* p = nullptr;
    return p;
  }
  points() {
    self() = this;
    tw_teardownPoint.passStart = [](vol*) {
      points* p = self();
      std::unique_lock<std::mutex> g(p->m);
      ++p->passes;
      p->held = p->hold;
      p->cv.notify_all();
      p->cv.wait(g, [p] { return !p->hold; });
    };
    tw_teardownPoint.leafDone = [](vol* v, uint64_t upper, uint64_t) {
      std::lock_guard<std::mutex> g(self()->m);
      self()->uppers.push_back(upper);
      // A leaf's visit is counted once it returns: this one is not yet.
      self()->visited.push_back(
          v->vl_stats != nullptr ? int64_t(v->vl_stats->s_entries[TW_BTREE_REMOVE_LEAF].s_count.load()) : -1);
    };
  }
  ~points() {
    tw_teardownPoint = tw_teardownPoints{};
    self() = nullptr;
  }
  void wait_held() {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return held; }));
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    cv.notify_all();
  }
};

// Overwrites every other block of a base mapped before its snapshots, one
// write each: the snapshot alone holds each old block, a range of its own.
void scattered_overwrites(journal_store& s, vol* base, uint64_t n) {
  for (uint64_t off = 0; off < n; off += 2) tw_test::write_blocks(s.ppath(), base, off, {uint8_t(off)}, 2);
}

TEST(TwRemove, AMapTornDownBesideAWritableBaseTakesAPassPerLeaf) {
  journal_store s;
  s.conf.stats_enabled = true;  // counts the leaves each pass visits
  ASSERT_EQ(s.start(), 0) << s.log;
  constexpr uint64_t kBlocks = 1600;  // 800 ranges: several leaves
  vol* base = create(s, 1);
  tw_test::write_blocks(s.ppath(), base, 0, std::vector<uint8_t>(kBlocks, 0x41));
  create(s, 10, base, true);
  scattered_overwrites(s, base, kBlocks);
  ASSERT_GT(tw_getVol(s.pl, 10)->vl_header.vh_snapRootLevel, 0) << "the fixture: a map of more than one leaf";
  points pt;
  ASSERT_NO_FATAL_FAILURE(remove_ids(s, {10}));
  std::lock_guard<std::mutex> g(pt.m);
  ASSERT_GE(pt.uppers.size(), 3u);
  EXPECT_EQ(pt.passes, pt.uppers.size()) << "one pass from the root per leaf";
  for (size_t i = 1; i < pt.uppers.size(); ++i)
    EXPECT_LT(pt.uppers[i - 1], pt.uppers[i]) << "leaf " << i << ": a leaf done before was visited again";
  EXPECT_EQ(pt.uppers.back(), TW_BTREE_UPPER);
  // Each pass from the root skips the leaves done before it: the k-th leaf
  // done was reached after exactly k - 1 leaf visits.
  for (size_t i = 0; i < pt.visited.size(); ++i)
    EXPECT_EQ(pt.visited[i], int64_t(i)) << "leaf " << i << ": the pass visited leaves done before";
}

TEST(TwRemove, WithReadOnlyNeighboursAMapIsTornDownInOnePass) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  constexpr uint64_t kBlocks = 1600;
  vol* base = create(s, 1);
  tw_test::write_blocks(s.ppath(), base, 0, std::vector<uint8_t>(kBlocks, 0x42));
  create(s, 10, base, true);
  scattered_overwrites(s, base, kBlocks);
  quiet([&] { ASSERT_EQ(tw_vmodify(vid_of(base), true), 0); });
  points pt;
  ASSERT_NO_FATAL_FAILURE(remove_ids(s, {10}));
  {
    std::lock_guard<std::mutex> g(pt.m);
    EXPECT_EQ(pt.passes, 1u);
    EXPECT_GE(pt.uppers.size(), 3u);
  }
  s.stop();
  EXPECT_EQ(tw_test::reach_problems(s.ppath()), std::vector<std::string>{});
}

// ---- The family's thread, and the stop ----

TEST(TwRemove, TwoDeletionsInOneFamilyRunOneThread) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* base = create(s, 1);
  tw_test::write_blocks(s.ppath(), base, 0, {0x51, 0x52});
  vol* a = create(s, 10, base, true);
  vol* b = create(s, 11, base, true);
  // A read-only base: the removal takes no lock of the family that the
  // second deletion needs.
  quiet([&] { ASSERT_EQ(tw_vmodify(vid_of(base), true), 0); });
  points pt;
  pt.hold = true;
  quiet([&] {
    ASSERT_EQ(tw_vdelete(vid_of(a)), 0);
    pt.wait_held();  // the thread is inside 10's removal
    ASSERT_EQ(tw_vdelete(vid_of(b)), 0);
    {
      std::lock_guard<std::mutex> g(s.pl->pl_vlock);
      EXPECT_EQ(s.pl->pl_deleteCount, 1u) << "the second deletion started no thread";
      EXPECT_TRUE(base->vl_deletePending && base->vl_deleteInProgress);
    }
    pt.release();
    ASSERT_TRUE(removals_done(s));
  });
  EXPECT_EQ(chains(s.pl), "1");
  EXPECT_EQ(pt.passes, 2u) << "both maps, by the one thread";
  s.stop();
  EXPECT_EQ(tw_test::reach_problems(s.ppath()), std::vector<std::string>{});
}

TEST(TwRemove, AStopWaitsForARunningRemoval) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* base = create(s, 1);
  tw_test::write_blocks(s.ppath(), base, 0, {0x61, 0x62});
  vol* snap = create(s, 10, base, true);
  tw_test::write_blocks(s.ppath(), base, 0, {0x63}, 2);
  points pt;
  pt.hold = true;
  journal_store::capture();
  ASSERT_EQ(tw_vdelete(vid_of(snap)), 0);
  pt.wait_held();
  gvol* gv = s.gv;
  std::thread stopper([&] { tw_stop(gv); });
  // The stop has begun and waits for the removal, which then goes on.
  EXPECT_TRUE(tw_test::eventually([&] { return gv->gv_stopping.load(); }));
  pt.release();
  stopper.join();
  journal_store::captured();
  s.gv = nullptr;
  s.pl = nullptr;
  std::vector<std::string> problems = tw_test::reach_problems(s.ppath());
  EXPECT_EQ(problems, std::vector<std::string>{});
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(chains(s.pl), "1") << "the removal was finished before the stop ended";
}

}  // namespace
