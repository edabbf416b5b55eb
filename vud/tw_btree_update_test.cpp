#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <random>
#include <thread>

#include "vud/tw_btree_update_test_util.h"

namespace {

using tw_test::journal_images;
using tw_test::page_bytes;
using tw_test::pool_fixture;
using tw_test::range;
using tw_test::recorded;
using tw_test::tree_fixture;
using tw_test::tree_view;

// The new blocks that the snapshot maps were told about.
std::vector<uint64_t> g_registered;
void record_registered(tranp*, vol*, uint64_t block, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) g_registered.push_back(block + i);
}

struct hooks_guard {
  tw_spaceHooks saved = tw_hooks;
  tw_snapSeam saved_snap = tw_snap;
  hooks_guard() { g_registered.clear(); }
  ~hooks_guard() {
    tw_hooks = saved;
    tw_snap = saved_snap;
  }
};

// A new root of either kind is an empty, formatted leaf in a metadata block
// of the volume's own; block-map nodes are registered with the snapshot
// maps, snapshot-map nodes are not; the volume's largest metadata block
// follows it into the header.
TEST(TwBtreeUpdate, RootInitFormatsAnEmptyLeafAndRegistersBlockMapNodesOnly) {
  struct row {
    btreeType type;
    uint32_t magic, cap;
    bool registered;
  } rows[] = {
      {TW_BTREE_VOLUME, TW_BTREE_VOLUME_MAGIC, 110, true},
      {TW_BTREE_SNAPSHOT, TW_BTREE_SNAPSHOT_MAGIC, 240, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.type));
    hooks_guard hg;
    pool_fixture f;  // its store installs the real hooks
    tw_hooks.updateSnapshotBtree = &record_registered;
    vol* v = f.volume(true);
    f.rec.recs.clear();
    tranp* t = tw_tranInit(v);
    const uint64_t root = tw_btreeRootInit(t, v, r.type);
    tw_tranCommit(t, true);
    EXPECT_TRUE(tw_isMetaBlock(root));
    EXPECT_EQ(v->vl_header.vh_lmblock, root);
    EXPECT_EQ(g_registered, r.registered ? std::vector<uint64_t>{root} : std::vector<uint64_t>{});
    const std::vector<uint8_t> b = page_bytes(v, root);
    const auto* l = reinterpret_cast<const btreeLeaf*>(b.data());
    EXPECT_EQ(l->bl_magic, r.magic);
    const uint8_t* index = r.type == TW_BTREE_VOLUME ? l->bl_map.bl_index : l->bl_snap.sl_index;
    for (uint32_t i = 0; i < r.cap; ++i) ASSERT_EQ(index[i], i);
    EXPECT_EQ(r.type == TW_BTREE_VOLUME ? l->bl_map.bl_nkeys : l->bl_snap.sl_nkeys, 0);
    // The leaf's init record names the type and the volume; the header's
    // largest metadata block is journaled; the block is counted for the
    // volume.
    bool init = false, lm = false;
    for (const recorded& x : f.rec.recs) {
      if (x.type == TW_BTLEAF_INIT && x.block == root) init = x.off == r.type;
      if (x.type == TW_BLOCK_DATA && x.block == v->vl_block && x.off <= offsetof(vheader, vh_lmblock) &&
          x.off + x.len >= offsetof(vheader, vh_lmblock) + 8)
        lm = true;
    }
    EXPECT_TRUE(init);
    EXPECT_TRUE(lm);
    EXPECT_EQ(v->vl_header.vh_blocks, 1u);
  }
}


const btreeLeaf* as_leaf(const std::vector<uint8_t>& b) { return reinterpret_cast<const btreeLeaf*>(b.data()); }
const btree* as_inner(const std::vector<uint8_t>& b) { return reinterpret_cast<const btree*>(b.data()); }
std::vector<uint64_t> leaf_keys(vol* v, uint64_t block) {
  const std::vector<uint8_t> b = page_bytes(v, block);
  const btreeData& d = as_leaf(b)->bl_map;
  std::vector<uint64_t> k;
  for (uint32_t i = 0; i < d.bl_nkeys; ++i) k.push_back(uint64_t{d.bl_records[d.bl_index[i]].be_off});
  return k;
}
std::vector<uint64_t> iota(uint64_t from, uint64_t n, uint64_t step = 1) {
  std::vector<uint64_t> r;
  for (uint64_t i = 0; i < n; ++i) r.push_back(from + i * step);
  return r;
}
// The one record and the right child of a root that holds one record.
struct one_record_root {
  btreeInnerRecord rec;
  uint64_t right;
};
one_record_root root_of(vol* v, uint64_t root) {
  const std::vector<uint8_t> r = page_bytes(v, root);
  const btree* n = as_inner(r);
  EXPECT_EQ(n->bt_nkeys, 1);
  return {n->bt_records[n->bt_index[0]], n->bt_right};
}
std::vector<uint32_t> crcs_for(uint64_t block, uint32_t n) {
  std::vector<uint32_t> c;
  for (uint32_t i = 0; i < n; ++i) c.push_back(uint32_t((block + i) * 2654435761u));
  return c;
}

// Records keep their slots: 30, 10, 20 go to slots 0, 1, 2 and only the
// index orders them; a removal moves its slot behind the used ones.
TEST(TwBtreeUpdate, LeafRecordsKeepTheirSlotsAndOnlyTheIndexMoves) {
  tree_fixture x;
  x.insert_each({30, 10, 20});
  std::vector<uint8_t> b = page_bytes(x.v, x.v->vl_header.vh_root);
  const btreeData* d = &as_leaf(b)->bl_map;
  EXPECT_EQ(uint64_t{d->bl_records[0].be_off}, 30u);
  EXPECT_EQ(uint64_t{d->bl_records[1].be_off}, 10u);
  EXPECT_EQ(uint64_t{d->bl_records[2].be_off}, 20u);
  EXPECT_EQ(std::vector<uint8_t>(d->bl_index, d->bl_index + 5), (std::vector<uint8_t>{1, 2, 0, 3, 4}));
  EXPECT_EQ(d->bl_nkeys, 3);
  x.remove(10, 1);
  b = page_bytes(x.v, x.v->vl_header.vh_root);
  d = &as_leaf(b)->bl_map;
  EXPECT_EQ(std::vector<uint8_t>(d->bl_index, d->bl_index + 4), (std::vector<uint8_t>{2, 0, 1, 3}));
  EXPECT_EQ(d->bl_nkeys, 2);
  x.check_journal();
}

// Splits and root growth, each from a small tree built by inserts.
TEST(TwBtreeUpdate, SplitsAndRootGrowth) {
  struct row {
    const char* name;
    bool snap;
    void (*build)(tree_fixture& x);
    void (*check)(tree_fixture& x);
  };
  const row rows[] = {
      {"an append to a full leaf makes an empty right leaf and moves no record", false,
       [](tree_fixture& x) {
         const uint64_t b = x.data_blocks(110);
         const std::vector<uint32_t> c = crcs_for(b, 110);
         x.insert(0, 110, b, c.data());
         x.insert(500, 1, x.data_blocks(1));
       },
       [](tree_fixture& x) {
         // Height 0 to 1: a root with exactly one record and bt_right.
         ASSERT_EQ(x.v->vl_header.vh_rlevel, 1);
         const auto [rec, right] = root_of(x.v, x.v->vl_header.vh_root);
         EXPECT_EQ(uint64_t{rec.bt_key}, 500u);
         EXPECT_EQ(leaf_keys(x.v, rec.bt_block), iota(0, 110));
         EXPECT_EQ(leaf_keys(x.v, right), std::vector<uint64_t>{500});
         // The full leaf kept its slots and index as they were.
         const std::vector<uint8_t> l = page_bytes(x.v, rec.bt_block);
         for (uint32_t i = 0; i < 110; ++i) ASSERT_EQ(as_leaf(l)->bl_map.bl_index[i], i);
       }},
      {"a middle split of a full leaf gives 55/55, the upper half's smallest key separates", false,
       [](tree_fixture& x) {
         x.insert_each(iota(0, 110, 2));
         x.insert(101, 1, x.data_blocks(1));
       },
       [](tree_fixture& x) {
         ASSERT_EQ(x.v->vl_header.vh_rlevel, 1);
         const auto [rec, right] = root_of(x.v, x.v->vl_header.vh_root);
         EXPECT_EQ(uint64_t{rec.bt_key}, 110u);
         std::vector<uint64_t> lower = iota(0, 55, 2);
         lower.insert(lower.begin() + 51, 101);  // the new key joins the lower half
         EXPECT_EQ(leaf_keys(x.v, rec.bt_block), lower);
         EXPECT_EQ(leaf_keys(x.v, right), iota(110, 55, 2));
       }},
      {"a full inner node splits 119/1/119 and the tree grows a level", false,
       [](tree_fixture& x) {
         // 240 full leaves under the root, each [k*1000, k*1000+111) less
         // its key k*1000+55.
         for (uint64_t k = 0; k < 240; ++k)
           for (uint64_t from : {k * 1000, k * 1000 + 56}) {
             const uint64_t b = x.data_blocks(55);
             const std::vector<uint32_t> c = crcs_for(b, 55);
             x.insert(from, 55, b, c.data());
           }
         ASSERT_EQ(x.v->vl_header.vh_rlevel, 1);
         ASSERT_EQ(as_inner(page_bytes(x.v, x.v->vl_header.vh_root))->bt_nkeys, 239);
         x.insert(100055, 1, x.data_blocks(1));
       },
       [](tree_fixture& x) {
         ASSERT_EQ(x.v->vl_header.vh_rlevel, 2);
         const auto [rec, right] = root_of(x.v, x.v->vl_header.vh_root);
         EXPECT_EQ(uint64_t{rec.bt_key}, 120000u);  // the 120th separator moved up
         const std::vector<uint8_t> lo = page_bytes(x.v, rec.bt_block), hi = page_bytes(x.v, right);
         EXPECT_EQ(as_inner(lo)->bt_nkeys, 119 + 1);  // and the leaf split's separator joined it
         EXPECT_EQ(as_inner(hi)->bt_nkeys, 119);
         // Its right child is the leaf of the separator that moved up.
         std::vector<uint64_t> keys = iota(119000, 55), upper = iota(119056, 55);
         keys.insert(keys.end(), upper.begin(), upper.end());
         EXPECT_EQ(leaf_keys(x.v, as_inner(lo)->bt_right), keys);
         const tree_view t = x.map();
         EXPECT_EQ(t.map.size(), 240u * 110 + 1);
         EXPECT_EQ(t.levels[0].size(), 241u);
       }},
      {"a full snapshot leaf never splits inside the range being inserted", true,
       [](tree_fixture& x) {
         for (uint64_t i = 0; i < 240; ++i) x.add_range(10 * i, 1, TW_BLOCK_SHARED);
         x.add_range(1195, 30, TW_BLOCK_NOT_SHARED);
       },
       [](tree_fixture& x) {
         ASSERT_EQ(x.v->vl_header.vh_snapRootLevel, 1);
         const std::vector<uint8_t> r = page_bytes(x.v, x.v->vl_header.vh_snapRoot);
         const btree* n = as_inner(r);
         ASSERT_EQ(n->bt_nkeys, 1);
         EXPECT_EQ(uint64_t{n->bt_records[n->bt_index[0]].bt_key}, 1230u);  // moved from 1200 past the range's end
         const tree_view t = x.snaps();
         const std::vector<range> want = {{1190, 1, TW_BLOCK_SHARED},     {1195, 5, TW_BLOCK_NOT_SHARED},
                                          {1200, 10, TW_BLOCK_NOT_SHARED}, {1210, 10, TW_BLOCK_NOT_SHARED},
                                          {1220, 5, TW_BLOCK_NOT_SHARED},  {1230, 1, TW_BLOCK_SHARED}};
         ASSERT_GE(t.ranges.size(), 125u);
         EXPECT_EQ(std::vector<range>(t.ranges.begin() + 119, t.ranges.begin() + 125), want);
       }},
      {"a range touching same-state neighbours on both sides leaves one record of two", true,
       [](tree_fixture& x) {
         x.add_range(0, 10, TW_BLOCK_SHARED);
         x.add_range(20, 10, TW_BLOCK_SHARED);
         x.add_range(10, 10, TW_BLOCK_SHARED);
       },
       [](tree_fixture& x) {
         EXPECT_EQ(x.snaps().ranges, (std::vector<range>{{0, 30, TW_BLOCK_SHARED}}));
         EXPECT_EQ(as_leaf(page_bytes(x.v, x.v->vl_header.vh_snapRoot))->bl_snap.sl_nkeys, 1);
       }},
  };
  // Optimistic inserts (the caller's volume lock shared) reach the same
  // trees: every split starts again in exclusive mode.
  for (bool optimistic : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (optimistic ? ", optimistic" : ""));
      tree_fixture x(r.snap);
      x.locked = !optimistic;
      r.build(x);
      r.check(x);
      const tree_view t = r.snap ? x.snaps() : x.map();
      EXPECT_EQ(t.problems, std::vector<std::string>{});
      x.check_journal();
    }
  }
}

// Snapshot ranges: cut, state changes, re-adds and merges.
TEST(TwBtreeUpdate, SnapshotRangesCutChangeAndMerge) {
  const snapState NS = TW_BLOCK_NOT_SHARED, S = TW_BLOCK_SHARED;
  struct row {
    const char* name;
    std::vector<range> before;
    range add;
    std::vector<range> after;
  } rows[] = {
      {"into an empty map", {}, {5, 3, NS}, {{5, 3, NS}}},
      {"inside a range of another state: three records", {{0, 30, NS}}, {10, 10, S},
       {{0, 10, NS}, {10, 10, S}, {20, 10, NS}}},
      {"at a range's start", {{0, 30, NS}}, {0, 10, S}, {{0, 10, S}, {10, 20, NS}}},
      {"past a range's end", {{0, 10, NS}}, {5, 10, S}, {{0, 5, NS}, {5, 10, S}}},
      {"not shared again: the part past the range extends it", {{0, 10, NS}}, {5, 10, NS}, {{0, 15, NS}}},
      {"over a gap between two ranges", {{0, 10, S}, {20, 10, S}}, {5, 20, NS},
       {{0, 5, S}, {5, 15, NS}, {20, 5, NS}, {25, 5, S}}},
      {"touching the next range of its state", {{20, 10, S}}, {10, 10, S}, {{10, 20, S}}},
      {"touching a range of another state", {{20, 10, NS}}, {10, 10, S}, {{10, 10, S}, {20, 10, NS}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool locked : {true, false}) {
      tree_fixture x(true);
      for (const range& b : r.before) x.add_range(b.off, b.count, b.state);
      x.add_range(r.add.off, r.add.count, r.add.state, locked);
      const tree_view t = x.snaps();
      EXPECT_EQ(t.ranges, r.after);
      EXPECT_EQ(t.problems, std::vector<std::string>{});
      x.check_journal();
    }
  }
}

// Version resets and removal markers, one offset at a time: what stays of
// the record (none, its block, its version pair).
TEST(TwBtreeUpdate, VersionResetsAndRemovalMarkers) {
  enum step_kind { WRITE, RESET, REMOVE };
  struct step {
    step_kind kind;
    uint64_t version;
  };
  struct row {
    const char* name;
    std::vector<step> steps;
    bool mapped, has_block;
    uint64_t version;
  } rows[] = {
      {"a reset of an offset never written adds nothing", {{RESET, 5}}, false, false, 0},
      {"a reset below a block's version keeps it", {{WRITE, 5}, {RESET, 4}}, true, true, 5},
      {"a reset at a block's version clears the version only", {{WRITE, 5}, {RESET, 5}}, true, true, 0},
      {"a removal without version drops the record", {{WRITE, 5}, {REMOVE, 0}}, false, false, 0},
      {"a removal with a version leaves a marker", {{WRITE, 5}, {REMOVE, 7}}, true, false, 7},
      {"a reset below the marker's version keeps it", {{WRITE, 5}, {REMOVE, 7}, {RESET, 6}}, true, false, 7},
      {"a reset at the marker's version removes it", {{WRITE, 5}, {REMOVE, 7}, {RESET, 7}}, false, false, 0},
      {"a reset above the marker's version removes it", {{WRITE, 5}, {REMOVE, 7}, {RESET, 9}}, false, false, 0},
      {"a write over a marker takes its place", {{WRITE, 5}, {REMOVE, 7}, {WRITE, 8}}, true, true, 8},
      {"a write without version clears the stored one", {{WRITE, 5}, {WRITE, 0}}, true, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool locked : {true, false}) {
      tree_fixture x;
      x.insert_each({10, 12});  // neighbours that must stay as they are
      for (const step& s : r.steps) {
        if (s.kind == WRITE) x.insert(11, 1, x.data_blocks(1), nullptr, s.version, 3, locked);
        if (s.kind == RESET) x.insert(11, 1, TW_INVALID_BLOCK, nullptr, s.version, 0, locked);
        if (s.kind == REMOVE) x.remove(11, 1, s.version, 4);
      }
      const tree_view t = x.map();
      EXPECT_EQ(t.problems, std::vector<std::string>{});
      EXPECT_EQ(t.map.size(), r.mapped ? 3u : 2u);
      ASSERT_EQ(t.map.count(11), r.mapped ? 1u : 0u);
      if (r.mapped) {
        EXPECT_EQ(t.map.at(11).be_block != TW_INVALID_BLOCK, r.has_block);
        EXPECT_EQ(uint64_t{t.map.at(11).be_version}, r.version);
      }
      x.check_journal();
    }
  }
}

// The block map against a std::map: runs of new blocks, rewrites (the old
// entry reaches the transaction's replaced list), version resets, removals
// with and without a marker, in optimistic and exclusive passes, until the
// tree has three levels. After every commit the offline checker passes,
// the nodes the commit touched are exactly what its journal records
// rebuild and the offsets it touched read back as the model has them.
TEST(TwBtreeUpdate, BlockMapFollowsAModel) {
  tree_fixture x;
  vol* v = x.v;
  std::mt19937_64 rng(20261217);
  std::map<uint64_t, btentry> model;
  uint64_t version = 0;
  const uint64_t span = 60000;
  auto check_range = [&](uint64_t off, uint64_t count) {
    for (uint64_t o = off; o < off + count; ++o) {
      btentry got{};
      const bool found = tw_test::lookup(v, o, &got);
      auto it = model.find(o);
      ASSERT_EQ(found, it != model.end()) << o;
      if (!found) continue;
      const btentry& w = it->second;
      ASSERT_EQ(uint64_t{got.be_block}, uint64_t{w.be_block}) << o;
      ASSERT_EQ(uint64_t{got.be_version}, uint64_t{w.be_version}) << o;
      if (w.be_block != TW_INVALID_BLOCK) ASSERT_EQ(uint64_t{got.be_crc}, uint64_t{w.be_crc}) << o;
      if (w.be_version != 0) ASSERT_EQ(uint64_t{got.be_cversion}, uint64_t{w.be_cversion}) << o;
    }
  };
  auto full_check = [&] {
    const tree_view t = x.map();
    ASSERT_EQ(t.problems, std::vector<std::string>{});
    ASSERT_EQ(t.map.size(), model.size());
  };
  int op = 0;
  for (; op < 6000 && v->vl_header.vh_rlevel < 2; ++op) {
    const uint32_t kind = uint32_t(rng() % 100);
    const bool locked = rng() % 2 == 0;
    const uint64_t cversion = rng() % 3;
    uint64_t off = rng() % span;
    uint32_t count = kind < 10 ? uint32_t(64 + rng() % 65) : uint32_t(1 + rng() % 8);
    if (kind >= 55 && kind < 70 && !model.empty()) {
      // A rewrite of mapped offsets.
      auto it = model.lower_bound(off);
      if (it == model.end()) it = model.begin();
      off = it->first;
    }
    if (kind < 70) {
      const uint64_t b = x.data_blocks(count);
      const std::vector<uint32_t> c = crcs_for(b ^ version, count);
      const uint64_t ver = rng() % 4 == 0 ? 0 : ++version;
      std::map<uint64_t, uint64_t> replaced;  // offset -> old block
      for (uint32_t i = 0; i < count; ++i) {
        auto it = model.find(off + i);
        if (it != model.end() && it->second.be_block != TW_INVALID_BLOCK) replaced[off + i] = it->second.be_block;
        btentry& e = model[off + i];
        const uint64_t old_cv = it != model.end() ? e.be_cversion : 0;
        e = btentry{off + i, b + i, c[i], ver, ver != 0 ? cversion : old_cv};
      }
      const bool one = count == 1 && rng() % 2 == 0;
      x.insert(off, count, b, one ? nullptr : c.data(), ver, cversion, locked, [&](tranp* t) {
        std::map<uint64_t, uint64_t> got;
        for (tw_replaced* r = t->t_btentry; r != nullptr; r = r->rp_next) got[uint64_t{r->rp_entry.be_off}] = r->rp_entry.be_block;
        EXPECT_EQ(got, replaced);
      });
      if (one) model[off].be_crc = 0;  // one entry without CRCs: the entry's own, 0 here
    } else if (kind < 85) {
      // A run of version resets, often at the first offset's own version.
      auto first = model.lower_bound(off);
      const uint64_t base = first != model.end() && first->second.be_version != 0 ? first->second.be_version : version;
      const uint64_t ver = base + 1 - std::min<uint64_t>(base, rng() % 3);
      for (uint32_t i = 0; i < count; ++i) {
        auto it = model.find(off + i);
        if (it == model.end() || ver < it->second.be_version) continue;
        if (it->second.be_block == TW_INVALID_BLOCK)
          model.erase(it);
        else
          it->second.be_version = 0;
      }
      x.insert(off, count, TW_INVALID_BLOCK, nullptr, ver, 0, locked, [](tranp*) {});
    } else {
      // A removal, half of them leaving markers.
      const uint64_t ver = rng() % 2 == 0 ? 0 : ++version;
      for (uint32_t i = 0; i < count; ++i) {
        auto it = model.find(off + i);
        if (it == model.end()) continue;
        if (ver == 0)
          model.erase(it);
        else
          it->second = btentry{off + i, TW_INVALID_BLOCK, it->second.be_crc, ver, cversion};
      }
      x.remove(off, count, ver, cversion);
    }
    ASSERT_NO_FATAL_FAILURE(x.check_journal());
    ASSERT_EQ(tw_test::check_trees(v), std::vector<std::string>{}) << "after operation " << op;
    ASSERT_NO_FATAL_FAILURE(check_range(off, count));
    if (op % 200 == 0) ASSERT_NO_FATAL_FAILURE(full_check());
  }
  ASSERT_EQ(v->vl_header.vh_rlevel, 2) << "after " << op << " operations";
  ASSERT_NO_FATAL_FAILURE(full_check());
  ASSERT_NO_FATAL_FAILURE(check_range(0, span + 200));
  // Every node of the tree, not only the last ones touched, is its journal.
  const tree_view t = x.map();
  std::set<uint64_t> all;
  for (const auto& level : t.levels) all.insert(level.begin(), level.end());
  x.images.compare(v, all);
}


// ---- Copy-on-write against fake snapshot maps ----

// The volume's snapshots S (newer, number 11) and S2 (older, 10) and the
// maps the copy asks: block -> recorded state.
struct cow_world {
  vol* v = nullptr;
  vol* s = nullptr;
  vol* s2 = nullptr;
  bool with_s = false, parent = false;
  std::map<uint64_t, snapState> smap, s2map, own;
  int lookups = 0;
  std::vector<std::pair<uint64_t, snapState>> s_adds, s2_adds, own_adds;
};
cow_world* g_cow = nullptr;

uint64_t fake_snap_id(const vol* v) { return v == g_cow->s ? 11 : 10; }
vol* fake_get_snap_vol(vol* v, uint64_t skip, uint64_t) {
  vol* c = v == g_cow->v ? (g_cow->with_s ? g_cow->s : nullptr) : v == g_cow->s ? g_cow->s2 : nullptr;
  if (c == nullptr || (skip != 0 && fake_snap_id(c) == skip)) return nullptr;
  tw_vLock(c, false);
  return c;
}
std::map<uint64_t, snapState>& map_of(const vol* v) {
  return v == g_cow->s ? g_cow->smap : v == g_cow->s2 ? g_cow->s2map : g_cow->own;
}
bool fake_lookup(tranp*, vol* v, uint64_t block, uint64_t* count, snapState* st, bool) {
  ++g_cow->lookups;
  *count = 1;
  const auto& m = map_of(v);
  auto it = m.find(block);
  if (it == m.end()) return false;
  *st = it->second;
  return true;
}
bool fake_has_parent(const vol* v) { return v == g_cow->v && g_cow->parent; }
void fake_add(tranp*, vol* v, uint64_t block, uint64_t count, snapState st, bool) {
  EXPECT_EQ(count, 1u);
  (v == g_cow->s ? g_cow->s_adds : v == g_cow->s2 ? g_cow->s2_adds : g_cow->own_adds).emplace_back(block, st);
  map_of(v)[block] = st;
}

// A two-level block map (a root over leaves [0, 110) and {500}) is written
// at offset 5 under every combination of answers: a node is copied exactly
// when a snapshot holds it or the volume inherited it, the snapshot is told
// that it alone holds the old node, the volume's own map records how it let
// go of it, the untouched leaf stays shared, and the old nodes keep their
// bytes for the snapshot that reads them.
TEST(TwBtreeUpdate, CopyOnWriteFollowsTheSnapshotMaps) {
  constexpr int U = -1;  // not recorded
  const int NS = TW_BLOCK_NOT_SHARED, SH = TW_BLOCK_SHARED, PT = TW_BLOCK_PASS_THROUGH;
  struct row {
    const char* name;
    bool with_s;
    int s_state, s2_state;  // of every node, but see root_own
    bool parent;
    int own_state;
    bool locked;
    bool copies;
    int s_add, s2_add, own_add;  // the state recorded for the old nodes, U for none
    bool root_own = false;       // S records the root as allocated after it: only the leaf is S's
  } rows[] = {
      {"a leaf of S under a root of the volume's own", true, U, U, false, U, true, true, SH, U, U, true},
      {"no snapshot and no parent never copies", false, U, U, false, U, true, false, U, U, U},
      {"a node that is part of S is copied", true, U, U, false, U, true, true, SH, U, U},
      {"so it is by an optimistic insert, after its restart", true, U, U, false, U, false, true, SH, U, U},
      {"a node allocated after S is the volume's", true, NS, U, false, U, true, false, U, U, U},
      {"S passes the question to an older snapshot that holds the node", true, PT, U, false, U, true, true, U, SH, U},
      {"S passes it to an older snapshot that let go of it", true, PT, SH, false, U, true, false, U, U, U},
      {"a clone copies what it inherited", false, U, U, true, U, true, true, U, U, NS},
      {"a clone writes its own nodes in place", false, U, U, true, SH, true, false, U, U, U},
      {"a clone's own node that S holds", true, U, U, true, SH, true, true, SH, U, NS},
      {"an inherited node that S holds", true, U, U, true, U, true, true, U, U, PT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tree_fixture x;
    const uint64_t b = x.data_blocks(110);
    const std::vector<uint32_t> c = crcs_for(b, 110);
    x.insert(0, 110, b, c.data());
    x.insert(500, 1, x.data_blocks(1));
    ASSERT_EQ(x.v->vl_header.vh_rlevel, 1);
    const tree_view before = x.map();
    const uint64_t root = before.levels[1][0], left = before.levels[0][0], right = before.levels[0][1];
    const std::vector<uint8_t> root_bytes = page_bytes(x.v, root), left_bytes = page_bytes(x.v, left);

    cow_world w;
    g_cow = &w;
    w.v = x.v;
    w.s = tw_newVol(x.f.s->gv, x.f.pl);
    w.s2 = tw_newVol(x.f.s->gv, x.f.pl);
    w.with_s = r.with_s;
    w.parent = r.parent;
    for (uint64_t n : {root, left, right}) {
      if (r.root_own && n == root) w.smap[n] = TW_BLOCK_NOT_SHARED;
      else if (r.s_state != U) w.smap[n] = snapState(r.s_state);
      if (r.s2_state != U) w.s2map[n] = snapState(r.s2_state);
      if (r.own_state != U) w.own[n] = snapState(r.own_state);
    }
    tw_snap = tw_snapSeam{&fake_get_snap_vol, &fake_lookup, &fake_add, &fake_snap_id, &fake_has_parent};
    const uint64_t nb = x.data_blocks(1);
    x.insert(5, 1, nb, nullptr, 0, 0, r.locked);

    const tree_view after = x.map();
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    ASSERT_EQ(after.map.size(), before.map.size());
    EXPECT_EQ(uint64_t{after.map.at(5).be_block}, nb);
    EXPECT_EQ(after.levels[1][0] != root, r.copies && !r.root_own);
    EXPECT_EQ(after.levels[0][0] != left, r.copies);
    EXPECT_EQ(after.levels[0][1], right);
    if (r.copies && !r.root_own) EXPECT_EQ(page_bytes(x.v, root), root_bytes);
    if (r.copies) EXPECT_EQ(page_bytes(x.v, left), left_bytes);
    auto adds = [&](int st) {
      std::vector<std::pair<uint64_t, snapState>> a;
      if (st != U && r.copies && !r.root_own) a = {{root, snapState(st)}};
      if (st != U && r.copies) a.emplace_back(left, snapState(st));
      return a;
    };
    EXPECT_EQ(w.s_adds, adds(r.s_add));
    EXPECT_EQ(w.s2_adds, adds(r.s2_add));
    EXPECT_EQ(w.own_adds, adds(r.own_add));
    x.check_journal();
    if (r.s_state == NS) {
      // The answer is kept with the pages: the next write asks nobody.
      const int asked = w.lookups;
      x.insert(6, 1, x.data_blocks(1));
      EXPECT_EQ(w.lookups, asked);
    }
    tw_snap = tw_snapSeam{};
    tw_freeVolRecord(x.f.s->gv, w.s);
    tw_freeVolRecord(x.f.s->gv, w.s2);
    g_cow = nullptr;
  }
}

// ---- Concurrency ----

uint64_t env_count(const char* name, uint64_t def) {
  const char* e = getenv(name);
  return e != nullptr && *e != 0 ? strtoull(e, nullptr, 10) : def;
}
uint32_t stamp(uint64_t block, uint64_t version) { return uint32_t((block * 0x9e3779b97f4a7c15ull) ^ version); }

// Readers look offsets up while one updater rewrites them, alternating
// optimistic and exclusive inserts that split leaves and grow the tree:
// every entry a reader finds is whole (its CRC stamps its block and
// version) and no reader ever sees an offset go back to an older version.
// TQ_VUD_BTREE_STRESS_OPS sets the updater's operations.
TEST(TwBtreeUpdate, ReadersSeeWholeEntriesWhileOneUpdaterSplitsTheTree) {
  tree_fixture x;
  vol* v = x.v;
  const uint64_t ops = env_count("TQ_VUD_BTREE_STRESS_OPS", 1500);
  const uint64_t span = 4000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::string> faults[3];
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&, i] {
      std::mt19937_64 rng(uint64_t(i) + 1);
      std::map<uint64_t, uint64_t> seen;
      while (!done.load() && faults[i].empty()) {
        const uint64_t off = rng() % span;
        btentry e{};
        if (!tw_test::lookup(v, off, &e)) continue;
        reads.fetch_add(1, std::memory_order_relaxed);
        if (e.be_off != off || e.be_crc != stamp(e.be_block, e.be_version))
          faults[i].push_back("torn entry at " + std::to_string(off));
        uint64_t& last = seen[off];
        if (e.be_version < last) faults[i].push_back("offset " + std::to_string(off) + " went back");
        last = e.be_version;
      }
    });
  std::mt19937_64 rng(7);
  std::map<uint64_t, uint64_t> model;  // offset -> block
  uint64_t version = 0;
  for (uint64_t op = 0; op < ops; ++op) {
    const uint64_t off = rng() % span;
    const uint32_t count = rng() % 8 == 0 ? uint32_t(16 + rng() % 48) : uint32_t(1 + rng() % 3);
    const uint64_t b = x.data_blocks(count);
    const uint64_t ver = ++version;
    std::vector<uint32_t> c;
    for (uint32_t k = 0; k < count; ++k) {
      c.push_back(stamp(b + k, ver));
      model[off + k] = b + k;
    }
    x.insert(off, count, b, c.data(), ver, 1, op % 3 == 0);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  for (const auto& f : faults) EXPECT_EQ(f, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 0u);
  const tree_view t = x.map();
  EXPECT_EQ(t.problems, std::vector<std::string>{});
  ASSERT_EQ(t.map.size(), model.size());
  for (const auto& [off, block] : model) ASSERT_EQ(uint64_t{t.map.at(off).be_block}, block) << off;
  EXPECT_GE(v->vl_header.vh_rlevel, 1);
}

}  // namespace
