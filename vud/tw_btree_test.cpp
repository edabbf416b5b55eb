/*
 * Exercises the read side of the B+ trees: layouts, search, range and version scans, difference
 * traversal, checksums, read-ahead and page locking. Each test assembles nodes from given records
 * with small chosen node sizes, hangs them under a volume's root field, runs the operation and
 * compares the answer with a model or a table of expected rows. The offline checker serves as a
 * second opinion: decode reads single nodes and check_trees walks a volume's trees. The root must
 * be set before a call that starts from the volume, while scans that take a page expect it locked
 * and release it themselves.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <thread>

#include "tools/vudck/vudck_format.h"
#include "vud/tw_alloc_test_util.h"
#include "vud/tw_btree_test_util.h"
#include "vud/tw_io.h"

namespace {

using namespace tw_test;

// ORed into a block number to name a metadata block; 300 | M is what the checker prints as "meta
// 300". Such numbers compare above the plain data blocks used here, which decides where they sort
// in the snapshot map.
constexpr uint64_t M = TW_META_BLOCK;

// Keeps just the record and error fields, in the order decoded. Errors get a prefix and stay in
// the list, so a node that decodes with a complaint fails the comparison instead of passing on its
// records alone.
std::vector<std::string> records_of(const vudck::fields& f) {
  std::vector<std::string> r;
  for (const auto& [k, v] : f)
    if (k == "record" || k == "error") r.push_back(k == "error" ? "error: " + v : v);
  return r;
}

// ---- Layouts ----

// Nodes built through the store's layouts decode field for field with the
// checker's decoders, which read the format's offsets on their own; the
// index example (30, 10, 20 in slots 0, 1, 2, then 10 removed) included.
TEST(TwBtreeLayout, NodesDecodeAlikeInTheStoreAndTheChecker) {
  // Rows are collected first and decoded in one loop; the search at the end picks its node by
  // position in that list, so inserting a row earlier would change what it searches.
  struct row {
    const char* what;
    node_bytes node;
    std::vector<std::string> records;
  };
  std::vector<row> rows;
  rows.push_back({"block-map leaf",
                  map_leaf({{7, 9000, 0xdeadbeef, 12, 2}, {8, TW_INVALID_BLOCK, 0, 13, 3}, {70, 12, 1, 0, 0}}),
                  {"off 7 block 9000 crc 0xdeadbeef version 12 cversion 2",
                   "off 8 block none crc 0x0 version 13 cversion 3", "off 70 block 12 crc 0x1 version 0 cversion 0"}});
  rows.push_back({"snapshot-map leaf",
                  snap_leaf({{1000, 64, TW_BLOCK_SHARED}, {300 | M, 2, TW_BLOCK_PASS_THROUGH}}),
                  {"off 1000 count 64 state shared", "off meta 300 count 2 state pass-through"}});
  rows.push_back({"inner node", inner_node({100, 200}, {400 | M, 500 | M}, 600 | M),
                  {"key 100 block meta 400", "key 200 block meta 500"}});
  {
    // Offsets 30, 10, 20 inserted in that order into an empty leaf.
    node_bytes b = map_leaf({});
    btreeLeaf* l = reinterpret_cast<btreeLeaf*>(b.data());
    // Starts from the identity so that the free part of the index is right too: the array has to
    // name each of the 110 slots once, even those beyond nkeys.
    for (uint8_t i = 0; i < 110; ++i) l->bl_map.bl_index[i] = i;
    l->bl_map.bl_records[0] = {30, 300, 3};
    l->bl_map.bl_records[1] = {10, 100, 1};
    l->bl_map.bl_records[2] = {20, 200, 2};
    // Slot 1 holds 10, slot 2 holds 20 and slot 0 holds 30, hence 1, 2, 0 in key order. Slots 3
    // and 4 are free and keep their places, so overwriting five bytes leaves a permutation.
    const uint8_t head[] = {1, 2, 0, 3, 4};
    memcpy(l->bl_map.bl_index, head, sizeof head);
    l->bl_map.bl_nkeys = 3;
    rows.push_back({"index after 30, 10, 20", b,
                    {"off 10 block 100 crc 0x1 version 0 cversion 0", "off 20 block 200 crc 0x2 version 0 cversion 0",
                     "off 30 block 300 crc 0x3 version 0 cversion 0"}});
    // Removal moves no record. The used part closes up to slots 2 and 0 (20 and 30), and freed
    // slot 1 becomes the first free entry; dropping it from the array instead would break the
    // permutation.
    const uint8_t after[] = {2, 0, 1, 3};
    memcpy(l->bl_map.bl_index, after, sizeof after);
    l->bl_map.bl_nkeys = 2;
    rows.push_back({"index after removing 10", b,
                    {"off 20 block 200 crc 0x2 version 0 cversion 0", "off 30 block 300 crc 0x3 version 0 cversion 0"}});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The kind is passed as unknown, so the decoder has to tell leaves and inner nodes apart from
    // the bytes themselves.
    EXPECT_EQ(records_of(vudck::decode(r.node.data(), vudck::kind::unknown)), r.records);
  }
  // The store's search reads the same order from the index.
  const btreeLeaf* l = reinterpret_cast<const btreeLeaf*>(rows[4].node.data());
  uint32_t idx;
  // This is the node after the removal. Slot 1 still holds the bytes of offset 10, but the index
  // no longer names it among the first two, so the search misses and gives insert position 0,
  // ahead of 20. Offset 30 is found at sorted position 1 although it sits in slot 0: results are
  // positions in the index, not slots.
  EXPECT_FALSE(tw_btreeLeafFindIndex(l, 10, &idx, l->bl_map.bl_index, TW_BTREE_VOLUME, true));
  EXPECT_EQ(idx, 0u);
  EXPECT_TRUE(tw_btreeLeafFindIndex(l, 30, &idx, l->bl_map.bl_index, TW_BTREE_VOLUME, true));
  EXPECT_EQ(idx, 1u);
}

// ---- Search rules ----

TEST(TwBtreeSearch, ChildSelectionAndRanges) {
  node_bytes b = inner_node({100, 200}, {400 | M, 500 | M}, 600 | M);
  btree* n = reinterpret_cast<btree*>(b.data());
  struct row {
    uint64_t off;
    uint32_t pos;
    uint64_t child, lower, upper;
  };
  // Two keys make three children. With the node covering the whole key space, position 0 takes its
  // lower bound from the node, position 1 takes both bounds from keys, and position 2 takes its
  // upper bound from the node.
  const row rows[] = {
      {0, 0, 400 | M, 0, 100},      {99, 0, 400 | M, 0, 100},
      {100, 1, 500 | M, 100, 200},  // equal to a separator: the child after it
      {199, 1, 500 | M, 100, 200},
      {200, 2, 600 | M, 200, TW_BTREE_UPPER},  // equal to the greatest key: bt_right
      {~uint64_t(0) - 1, 2, 600 | M, 200, TW_BTREE_UPPER},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.off);
    uint32_t pos;
    EXPECT_EQ(*tw_btreeFindChild(n, r.off, &pos), r.child);
    EXPECT_EQ(pos, r.pos);
    uint64_t lo, hi;
    tw_btreeChildRange(n->bt_records, n->bt_index, pos, n->bt_nkeys, 0, TW_BTREE_UPPER, &lo, &hi);
    EXPECT_EQ(lo, r.lower);
    EXPECT_EQ(hi, r.upper);
  }
  // With no keys, bt_right is the only child and takes each offset, at position 0, which equals
  // nkeys.
  node_bytes e = inner_node({}, {}, 700 | M);
  uint32_t pos;
  EXPECT_EQ(*tw_btreeFindChild(reinterpret_cast<btree*>(e.data()), 5, &pos), 700 | M);
  EXPECT_EQ(pos, 0u);
  // The pointer is the child field itself (an update writes through it).
  *tw_btreeFindChild(n, 150, &pos) = 800 | M;
  // Offset 150 lies between 100 and 200, so the write replaced 500 in the record with key 200, the
  // second in order. Decoding the raw bytes shows that the node itself changed and not a copy.
  EXPECT_EQ(records_of(vudck::decode(b.data(), vudck::kind::unknown))[1], "key 200 block meta 800");
}

TEST(TwBtreeSearch, LeafSearchRules) {
  const node_bytes map = map_leaf({{10, 1, 0, 0, 0}, {20, 2, 0, 0, 0}, {30, 3, 0, 0, 0}});
  // The ranges leave gaps and include a single-block one, so the rows can probe a first block, a
  // last block and one past the end: 300 with count 50 holds 349 but not 350.
  const node_bytes snap = snap_leaf({{100, 10, TW_BLOCK_SHARED}, {200, 1, TW_BLOCK_NOT_SHARED},
                                     {300, 50, TW_BLOCK_BRANCHED}, {5 | M, 2, TW_BLOCK_SHARED}});
  const node_bytes empty = map_leaf({});
  struct row {
    const node_bytes* leaf;
    btreeType type;
    uint64_t key;
    bool found;
    uint32_t idx;  // with exact set
  };
  const row rows[] = {
      {&empty, TW_BTREE_VOLUME, 10, false, 0},
      {&map, TW_BTREE_VOLUME, 5, false, 0},   {&map, TW_BTREE_VOLUME, 10, true, 0},
      {&map, TW_BTREE_VOLUME, 15, false, 1},  {&map, TW_BTREE_VOLUME, 30, true, 2},
      {&map, TW_BTREE_VOLUME, 31, false, 3},
      {&snap, TW_BTREE_SNAPSHOT, 50, false, 0},  {&snap, TW_BTREE_SNAPSHOT, 100, true, 0},
      {&snap, TW_BTREE_SNAPSHOT, 105, true, 0},  // inside a range, not at its start
      {&snap, TW_BTREE_SNAPSHOT, 110, false, 1}, {&snap, TW_BTREE_SNAPSHOT, 200, true, 1},
      {&snap, TW_BTREE_SNAPSHOT, 201, false, 2}, {&snap, TW_BTREE_SNAPSHOT, 349, true, 2},
      {&snap, TW_BTREE_SNAPSHOT, 350, false, 3},
      {&snap, TW_BTREE_SNAPSHOT, 6 | M, true, 3},  // metadata blocks sort after data blocks
      {&snap, TW_BTREE_SNAPSHOT, 7 | M, false, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.type == TW_BTREE_VOLUME ? "map " : "snap ") << r.key);
    const btreeLeaf* l = reinterpret_cast<const btreeLeaf*>(r.leaf->data());
    const uint8_t* index = r.type == TW_BTREE_VOLUME ? l->bl_map.bl_index : l->bl_snap.sl_index;
    // Reset for each row to a position no row expects, so a search that leaves it unset cannot
    // pass on the previous row's result.
    uint32_t idx = 99;
    EXPECT_EQ(tw_btreeLeafFindIndex(l, r.key, &idx, index, r.type, true), r.found);
    EXPECT_EQ(idx, r.idx);
  }
}

// A block map of height 2 (leaves of 7 records, inner nodes of 4 children)
// with gaps, removal markers and versions; offsets of the model and every
// other offset in the windows asked.
struct map_fixture {
  // Declared ahead of v because members are initialized in declaration order and v comes from this
  // pool. It is also destroyed after the members below it.
  pool_fixture f;
  vol* v = f.volume();
  std::map<uint64_t, map_rec> model;
  tree t{};
  explicit map_fixture(uint64_t n = 120) {
    std::vector<map_rec> recs;
    for (uint64_t i = 0; i < n; ++i) {
      // Steps of 3 with an extra 1 at multiples of five give 11, 13, 16, 19, 22, 26 and so on up
      // to 367. The extra is smaller than the step, so the keys stay strictly ascending and leave
      // gaps between them.
      const uint64_t off = 10 + i * 3 + (i % 5 == 0 ? 1 : 0);
      // A removal marker needs a non-zero version or the checker rejects it, hence the added 1
      // below: record 70 is a marker whose 70 % 7 is 0, and it gets version 1.
      const bool marker = i % 11 == 4;
      recs.push_back({off, marker ? TW_INVALID_BLOCK : 5000 + i, uint32_t(0xc0de0000 + i), i % 7 + (marker ? 1 : 0),
                      i % 3});
    }
    for (const map_rec& r : recs) model[r.off] = r;
    t = build_map(v, recs, 7, 4);
    set_root(v, t);
  }
};

TEST(TwBtreeSearch, LookupMatchesTheModelAcrossLeavesAndLevels) {
  map_fixture x;
  // 120 records at 7 per leaf make 18 leaves; at 4 children per node these need 5, then 2, then 1
  // inner nodes, which puts the root at level 3.
  ASSERT_EQ(x.t.height, 3) << "deep enough to cross inner nodes";
  EXPECT_EQ(check_trees(x.v), std::vector<std::string>{});
  struct window {
    uint64_t off;
    uint32_t count;
  };
  // The windows start below the first key (10), hit a gap inside the last leaf (365), run past the
  // last key (360 + 30), span the whole map, and lie wholly above it. The last one ends just short
  // of TW_BTREE_UPPER, so its end does not wrap.
  const window windows[] = {{0, 5},        {0, 40},  {10, 1},  {50, 200}, {300, 90},
                            {360, 30},     {365, 1}, {0, 500}, {1000, 3}, {~uint64_t(0) - 10, 9}};
  for (const window& w : windows) {
    SCOPED_TRACE(testing::Message() << "lookup " << w.off << " + " << w.count);
    // Block 77 is neither in the model nor the invalid block, so an entry the lookup failed to
    // fill is caught for mapped and unmapped offsets alike.
    std::vector<btentry> out(w.count, btentry{~0ull, 77, 0, 0, 0});
    tw_btreeLookup(x.v, w.off, w.count, out.data(), true);
    for (uint32_t i = 0; i < w.count; ++i) {
      const uint64_t off = w.off + i;
      auto it = x.model.find(off);
      if (it == x.model.end()) {
        // The unary plus makes a temporary copy: btentry is packed, and its fields cannot be bound
        // to the references the gtest macros take. For an absent offset only be_block is promised,
        // so nothing else is compared.
        EXPECT_EQ(+out[i].be_block, TW_INVALID_BLOCK) << off;
        continue;
      }
      EXPECT_EQ(+out[i].be_off, off);
      EXPECT_EQ(+out[i].be_block, it->second.block) << off;
      EXPECT_EQ(+out[i].be_crc, it->second.crc) << off;
      EXPECT_EQ(+out[i].be_version, it->second.ver) << off;
      EXPECT_EQ(+out[i].be_cversion, it->second.cver) << off;
    }
  }
  // Without versions the version fields are left as they were.
  btentry e{0, 0, 0, 4242, 4343};
  // Offset 11 is the first record of the model, with block 5000. The seeded 4242 must survive
  // because versions are not asked for.
  tw_btreeLookup(x.v, 11, 1, &e, false);
  EXPECT_EQ(+e.be_block, 5000u);
  EXPECT_EQ(+e.be_version, 4242u);
  // Walking to a level reaches the node that holds the offset.
  uint8_t level_blocks = 0;
  // Goes one level beyond the root's on purpose: levels 3 and 4 must both name the root instead of
  // failing.
  for (uint8_t level = 0; level <= 4; ++level) {
    const uint64_t b = tw_btreeGetBlock(x.v, 200, level);
    page* p = tw_getPage(nullptr, x.v, b, false);
    uint32_t magic;
    memcpy(&magic, p->p_data, 4);
    // The magic was copied out first, since the page's bytes may only be read while its lock is
    // held.
    tw_releaseDirtyPage(nullptr, p, true);
    EXPECT_EQ(magic, level == 0 ? TW_BTREE_VOLUME_MAGIC : TW_BTREE_INNER_MAGIC);
    if (level >= x.t.height) {
      EXPECT_EQ(b, x.t.root);
    }
    ++level_blocks;
  }
  EXPECT_EQ(level_blocks, 5);
}

TEST(TwBtreeSearch, SnapshotMapScanFindsTheRangeHoldingABlock) {
  pool_fixture f;
  vol* v = f.volume();
  // Built bottom-up, because a parent needs the block numbers its children were given. The
  // separator 500 sends lower blocks to this leaf and the rest to the next one, reached through
  // bt_right.
  const uint64_t l0 = put_node(v, snap_leaf({{100, 10, TW_BLOCK_SHARED}, {200, 1, TW_BLOCK_PASS_THROUGH}}));
  const uint64_t l1 = put_node(v, snap_leaf({{500, 100, TW_BLOCK_BRANCHED}, {9 | M, 4, TW_BLOCK_SHARED}}));
  const uint64_t root = put_node(v, inner_node({500}, {l0}, l1));
  struct row {
    uint64_t block;
    uint64_t off, count;
    snapState state;
  };
  // 150 and 600 fall in gaps, one in each leaf, and must come back with count 0; 600 is also one
  // past the range 500 to 599. Metadata block 12 is the last of the four that begin at 9.
  const row rows[] = {{105, 100, 10, TW_BLOCK_SHARED},  {200, 200, 1, TW_BLOCK_PASS_THROUGH},
                      {150, 0, 0, TW_BLOCK_SHARED},     {599, 500, 100, TW_BLOCK_BRANCHED},
                      {600, 0, 0, TW_BLOCK_SHARED},     {12 | M, 9 | M, 4, TW_BLOCK_SHARED}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.block);
    snapentry se{0, 0};
    tw_seSet(se, TW_BLOCK_SHARED, 77);  // a miss keeps the state bits and zeroes the count
    // Taken anew for each row because the scan releases the page it is given. The scan reports one
    // entry even on a miss, so callers tell a miss by the zero count, not by the return value.
    page* p = tw_getPage(nullptr, v, root, false);
    EXPECT_EQ(tw_btreeScan(nullptr, v, p, 1, r.block, 1, 0, TW_BTREE_UPPER, &se, false, TW_BTREE_SNAPSHOT), 1u);
    EXPECT_EQ(tw_seCount(se), r.count);
    EXPECT_EQ(tw_seState(se), r.state);
    if (r.count != 0) {
      EXPECT_EQ(+se.se_off, r.off);
    }
  }
  // Only now does the volume point at the tree; the scans above worked from the root page alone,
  // while the checker starts from the header.
  v->vl_header.vh_snapRoot = root;
  v->vl_header.vh_snapRootLevel = 1;
  EXPECT_EQ(check_trees(v), std::vector<std::string>{});
}

// ---- Version scan ----

TEST(TwBtreeVersionScan, ReportsClonesBelowTheOneAskedFromTheStartPairOn) {
  pool_fixture f;
  vol* v = f.volume();
  // {offset, clone version, version, block}
  struct r {
    uint64_t off, cver, ver, block;
  };
  // Pairs compare by clone version first, then version, against the start pair (5, 100). Offset 1
  // equals it and counts; 2 with (6, 1) is above it despite its low version; 3 with (5, 99) and 4
  // with (4, 500) are below. Offsets 5 and 21 fail because their clone version is not below 10,
  // and 6 because it has no version.
  const std::vector<r> recs = {
      {1, 5, 100, 10}, {2, 6, 1, 11},   {3, 5, 99, 12},  {4, 4, 500, 13}, {5, 10, 200, 14},
      {6, 7, 0, 15},   {7, 6, 3, TW_INVALID_BLOCK},  // a removal marker qualifies like a block
      {8, 9, 7, 16},   {20, 5, 100, 17}, {21, 11, 1, 18},
  };
  std::vector<map_rec> mr;
  for (const r& x : recs) mr.push_back({x.off, x.block, 0, x.ver, x.cver});
  set_root(v, build_map(v, mr, 3, 3));  // several leaves under inner nodes
  v->vl_header.vh_cversionStart = 5;
  v->vl_header.vh_versionStart = 100;
  struct row {
    uint64_t off;
    uint32_t count;
    std::vector<uint64_t> offsets;
  };
  const row rows[] = {
      {0, 100, {1, 2, 7, 8, 20}},
      {2, 100, {2, 7, 8, 20}},
      {3, 100, {7, 8, 20}},  // an offset inside the first leaf finds the later leaves
      {9, 100, {20}},
      {0, 2, {1, 2}},
      {21, 100, {}},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::Message() << "from " << rw.off << " count " << rw.count);
    std::vector<tw_offVersions> out(rw.count);
    // Seeded with junk, so the call must set the total itself and not add to what it finds.
    uint32_t total = 77;
    tw_volumeGetOffsetsWithVersion(v, rw.count, 10, &total, out.data(), rw.off, 0, TW_BTREE_UPPER);
    ASSERT_EQ(total, rw.offsets.size());
    for (uint32_t i = 0; i < total; ++i) {
      EXPECT_EQ(out[i].tw_offset, rw.offsets[i]);
      for (const r& x : recs)
        if (x.off == out[i].tw_offset) {
          EXPECT_EQ(out[i].tw_vers.tw_cversion, x.cver);
          EXPECT_EQ(out[i].tw_vers.tw_version, x.ver);
        }
    }
  }
}

// ---- Difference traversal ----

using runs = std::vector<std::pair<uint64_t, uint64_t>>;  // {pe_off, pe_len}
// Outcome of one comparison: the runs reported, and whether the walk reached the end.
struct diff_case {
  runs extents;
  bool done;
};

// The slots are zeroed because the comparison requires it and returns no count of runs; a length
// of 0 marks a slot it did not use. The budget is the number of slots.
diff_case diff(vol* v, vol* prev, uint64_t off, uint32_t budget) {
  std::vector<pextent> ex(budget, pextent{0, 0});
  const bool done = tw_btreeCompare(v, prev, off, budget, ex.data());
  runs r;
  for (const pextent& e : ex)
    if (e.pe_len != 0) r.emplace_back(e.pe_off, e.pe_len);
  return {r, done};
}

TEST(TwBtreeDiff, ChangedRunsAgainstAPreviousVolume) {
  pool_fixture f;
  vol* prev = f.volume();
  vol* v = f.volume();
  // Two subtrees: the left one differs, the right one is shared whole.
  std::vector<map_rec> left_prev, left_now, right;
  for (uint64_t o = 0; o < 20; ++o) left_prev.push_back({o, 100 + o, 1, 1, 1});
  left_now = left_prev;
  left_now[3].block = 900;                                   // rewritten
  left_now[4].block = 901;                                   // rewritten, continues the run
  left_now[9] = {9, TW_INVALID_BLOCK, 0, 4, 1};              // removed at a version
  left_now.push_back({25, 950, 1, 2, 1});                    // new
  for (uint64_t o = 100; o < 130; ++o) right.push_back({o, 200 + o, 1, 1, 1});
  const tree shared = build_map(v, right, 10, 4);
  // The two left trees use different leaf sizes, 10 and 6, so their leaf boundaries do not line up
  // and records have to be matched by offset. Their heights must still agree, as both hang at
  // level 1 under roots of height 2.
  const tree lp = build_map(prev, left_prev, 10, 4), ln = build_map(v, left_now, 6, 4);
  ASSERT_EQ(shared.height, 1);
  ASSERT_EQ(lp.height, ln.height);
  // Both roots name the same block for offsets from 100 up. That subtree is identical by
  // construction, so no run may come from it when prev is given.
  set_root(prev, {put_node(prev, inner_node({100}, {lp.root}, shared.root)), 2});
  set_root(v, {put_node(v, inner_node({100}, {ln.root}, shared.root)), 2});
  EXPECT_EQ(check_trees(v), std::vector<std::string>{});

  struct row {
    const char* what;
    vol* prev;
    uint64_t off;
    uint32_t budget;
    runs extents;
    bool done;
  };
  // Resuming starts where the last run ended: {3, 2} leads to 5. A budget that is used up returns
  // false even when nothing is left, so the caller asks again from 26 and gets an empty, finished
  // result. Runs join by logical offset alone: without prev, 0 to 19 is one run although its
  // blocks jump at 3 and offset 9 is a removal marker.
  const row rows[] = {
      {"all changes", prev, 0, 10, {{3, 2}, {9, 1}, {25, 1}}, true},
      {"budget of one", prev, 0, 1, {{3, 2}}, false},
      {"resumed where it stopped", prev, 5, 10, {{9, 1}, {25, 1}}, true},
      {"budget spent at the last run", prev, 5, 2, {{9, 1}, {25, 1}}, false},
      {"nothing left", prev, 26, 4, {}, true},
      {"no previous volume: every record", nullptr, 0, 10, {{0, 20}, {25, 1}, {100, 30}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const diff_case d = diff(v, r.prev, r.off, r.budget);
    EXPECT_EQ(d.extents, r.extents);
    EXPECT_EQ(d.done, r.done);
  }
  // Volumes sharing a root: done at once with no extents.
  set_root(prev, {v->vl_header.vh_root, v->vl_header.vh_rlevel});
  const diff_case same = diff(v, prev, 0, 4);
  EXPECT_TRUE(same.done);
  EXPECT_TRUE(same.extents.empty());
}

// ---- Checksum ----

std::vector<uint8_t> md5_of(vol* v, bool data) {
  // The context is started and finished here; the tree walk only feeds it, so a volume that feeds
  // nothing gives the MD5 of no bytes.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(c, EVP_md5(), nullptr), 1);
  tw_volBtreeChecksum(v, data, c);
  std::vector<uint8_t> d(16);
  unsigned n = 0;
  EVP_DigestFinal_ex(c, d.data(), &n);
  EVP_MD_CTX_free(c);
  return d;
}
std::vector<uint8_t> md5_bytes(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> d(16);
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

TEST(TwBtreeChecksum, SkipsUnmappedAndZeroBlocksAndReadsDataInRuns) {
  pool_fixture f;
  // Taken from the running store, since a block counts as zero by comparing its stored CRC with
  // this value, not by looking at its contents.
  const uint32_t zero = f.s->gv->gv_zeroBlockChecksum;
  vol* v = f.volume();
  // 300 consecutive data blocks (a run longer than one read, across
  // leaves), a gap, a removal marker, written zero blocks, and a block out
  // of order.
  std::vector<map_rec> recs;
  std::vector<uint8_t> crc_stream, data_stream;
  const int dfd = ::open(f.data_path().c_str(), O_RDWR);
  ASSERT_GE(dfd, 0);
  // Stamps the low 16 bits of the block number over the fill, so that swapped blocks change the
  // digest. The fill alone repeats every 256 offsets: offsets 0 and 256 both fill with 0, but
  // blocks 100000 and 100256 differ in their second byte.
  auto put_data = [&](uint64_t block, uint8_t fill) {
    std::vector<uint8_t> b(TW_BLOCK_SIZE, fill);
    b[0] = uint8_t(block);
    b[1] = uint8_t(block >> 8);
    ASSERT_EQ(pwrite(dfd, b.data(), b.size(), off_t(block * TW_BLOCK_SIZE)), ssize_t(b.size()));
    data_stream.insert(data_stream.end(), b.begin(), b.end());
  };
  // Puts each record in the tree but extends the expected streams only for blocks that count.
  // Calls must come in ascending offset order, as both the tree and the expected streams follow
  // it.
  auto add = [&](uint64_t off, uint64_t block, uint32_t crc) {
    recs.push_back({off, block, crc, 1, 0});
    if (block == TW_INVALID_BLOCK || crc == zero) return;
    // The CRC enters the digest as its four stored bytes, lowest first.
    for (int k = 0; k < 4; ++k) crc_stream.push_back(uint8_t(crc >> (8 * k)));
    put_data(block, uint8_t(off));
  };
  // 300 blocks exceed the 256 read per request, so the run has to be split, and at 50 records a
  // leaf it also crosses leaf boundaries.
  for (uint64_t o = 0; o < 300; ++o) add(o, 100000 + o, 0x1000 + uint32_t(o));
  // The marker carries a non-zero CRC that is not the zero-block one, so it must be skipped for
  // having no block.
  add(310, TW_INVALID_BLOCK, 0x55);
  for (uint64_t o = 320; o < 330; ++o) add(o, 101000 + o, zero);
  // Lies below the earlier blocks on the device but last by offset; the digest has to follow
  // offsets, not device order.
  add(331, 99000, 0x77);
  set_root(v, build_map(v, recs, 50, 4));
  EXPECT_EQ(md5_of(v, false), md5_bytes(crc_stream));
  EXPECT_EQ(md5_of(v, true), md5_bytes(data_stream));

  // Written zero blocks checksum like an empty volume.
  vol* zeros = f.volume();
  vol* empty = f.volume();
  std::vector<map_rec> z;
  for (uint64_t o = 0; o < 40; ++o) z.push_back({o, 102000 + o, zero, 1, 0});
  set_root(zeros, build_map(zeros, z, 20, 4));
  set_root(empty, build_map(empty, {}, 20, 4));
  EXPECT_EQ(md5_of(zeros, false), md5_of(empty, false));
  EXPECT_EQ(md5_of(zeros, true), md5_of(empty, true));
  EXPECT_EQ(md5_of(empty, true), md5_bytes({}));
  ::close(dfd);
}

// ---- Prefetch ----

// Writes the pool's pages home and empties the cache, so that the next walk
// reads (and prefetches) every node.
void cold_cache(pool_fixture& f) {
  // The flush has to come first: it brings the changed pages home before the cached copies are
  // dropped, and later reads find them there.
  tw_journalFlush(nullptr, f.pl);
  tw_destroyPages(f.s->gv, f.pl, false);
}

// Reads a single number from a proc file; -1 stands for a file that cannot be opened or does not
// start with a number.
long proc_value(const char* path) {
  FILE* fp = fopen(path, "r");
  long v = -1;
  if (fp != nullptr) {
    if (fscanf(fp, "%ld", &v) != 1) v = -1;
    fclose(fp);
  }
  return v;
}

// Many volumes walked with read-ahead share the pool's AIO context: with
// one context of 256 events per volume, a few hundred volumes exhaust the
// system's AIO events and the store would end.
TEST(TwBtreePrefetch, FiveHundredVolumesWalkedWithReadAheadShareOneContext) {
  pool_fixture f;
  const int kVolumes = 512;
  std::vector<vol*> vols;
  std::vector<std::vector<uint8_t>> sums;
  for (int i = 0; i < kVolumes; ++i) {
    vol* v = f.volume();
    std::vector<map_rec> recs;
    // Twelve records at 4 per leaf give three leaves under one root, enough for something to read
    // ahead. The CRCs depend on the volume number, so a walk that read another volume's leaves
    // would give a different sum.
    for (uint64_t o = 0; o < 12; ++o) recs.push_back({o, 300 + o, uint32_t(i * 100 + o), 1, 0});
    set_root(v, build_map(v, recs, 4, 4));
    vols.push_back(v);
  }
  // Reference sums are taken before the cache is emptied and direct reads are turned on, so the
  // later walks are compared with ones made without read-ahead.
  for (vol* v : vols) sums.push_back(md5_of(v, false));
  cold_cache(f);
  f.pl->pl_mdirectIO = true;  // read-ahead runs only for direct metadata reads
  for (int i = 0; i < kVolumes; ++i) {
    const uint64_t before = vols[i]->vl_prefetchReads.load();
    EXPECT_EQ(md5_of(vols[i], false), sums[i]) << i;
    EXPECT_GT(vols[i]->vl_prefetchReads.load(), before) << "volume " << i << " read its leaves ahead";
  }
  const long nr = proc_value("/proc/sys/fs/aio-nr"), max = proc_value("/proc/sys/fs/aio-max-nr");
  EXPECT_LT(nr, max);
  EXPECT_EQ(f.pl->pl_paioCount, 0u) << "nothing left in flight";
  f.pl->pl_mdirectIO = false;
}

// When the system has no AIO context to give, nodes are read as they are
// visited: the walk is whole, one line says so, the store goes on.
TEST(TwBtreePrefetch, NoContextToBeHadReadsNodesAsTheyAreVisited) {
  map_fixture x;
  const std::vector<uint8_t> want = md5_of(x.v, false);
  std::vector<tw_offVersions> all(200);
  uint32_t total_want = 0;
  // The reference count: clone version 1000 is above those in the model and 200 slots exceed its
  // 120 records, so neither limit cuts the scan short.
  tw_volumeGetOffsetsWithVersion(x.v, 200, 1000, &total_want, all.data(), 0, 0, 0);
  cold_cache(x.f);
  x.f.pl->pl_mdirectIO = true;
  tw_io_calls calls{};
  // EAGAIN is what the kernel returns when a new context would exceed the system's limit on AIO
  // events. The replacement goes in before the first walk with direct reads.
  calls.io_setup = [](unsigned, aio_context_t*) -> long { return -EAGAIN; };
  const tw_io_calls old = tw_set_io_calls(calls);
  testing::internal::CaptureStderr();
  EXPECT_EQ(md5_of(x.v, false), want);
  uint32_t total = 0;
  tw_volumeGetOffsetsWithVersion(x.v, 200, 1000, &total, all.data(), 0, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Puts the previous calls back, since the table is not part of the fixture and would otherwise
  // stay replaced for later tests.
  tw_set_io_calls(old);
  x.f.pl->pl_mdirectIO = false;
  EXPECT_EQ(total, total_want);
  EXPECT_NE(err.find("no AIO context for metadata read-ahead"), std::string::npos) << err;
  // Searches again just past the first match. Two walks ran without a context, so a second hit
  // would mean the message is repeated.
  EXPECT_EQ(err.find("read-ahead", err.find("read-ahead") + 1), std::string::npos) << "logged once: " << err;
  EXPECT_EQ(x.v->vl_prefetchReads.load(), 0u);
}

// ---- Lock coupling ----

// Readers scan while a writer rewrites whole leaves under their page locks
// (each leaf maps its offsets to blocks base + offset, the base changing
// per write): a scan never sees a leaf half rewritten.
TEST(TwBtreeConcurrency, ScansSeeWholeLeavesWhileTheyAreRewritten) {
  map_fixture x(0);
  std::vector<map_rec> recs;
  for (uint64_t o = 0; o < 200; ++o) recs.push_back({o, 10000 + o, 0, 1, 0});
  const tree t = build_map(x.v, recs, 10, 5);
  set_root(x.v, t);
  std::vector<uint64_t> leaves;
  // The leaf blocks can be collected once because the writer only changes records in place; no
  // leaf is split or moved during the test.
  for (uint64_t o = 0; o < 200; o += 10) leaves.push_back(tw_btreeGetBlock(x.v, o, 0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, scans{0};
  std::vector<std::thread> readers;
  // The thread number is captured by copy, as the loop variable goes on changing while the threads
  // run. It gives start offsets 0, 7 and 14, so two of the readers begin in the middle of a leaf.
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      std::vector<btentry> out(200);
      while (!stop.load()) {
        const uint64_t off = uint64_t(r) * 7 % 50;
        tw_btreeLookup(x.v, off, 150, out.data(), false);
        // Within one leaf, every record carries the same base.
        uint64_t base = 0;
        for (uint64_t k = off; k < off + 150; ++k) {
          // The base is taken anew at the first offset and at each multiple of 10, where a leaf
          // begins. Neighbouring leaves may differ, since a scan does not hold them all at once; a
          // change within one leaf means it was seen half rewritten.
          if (k == off || k % 10 == 0) base = out[k - off].be_block - k;
          if (out[k - off].be_block - k != base) torn.fetch_add(1);
        }
        scans.fetch_add(1);
      }
    });
  for (int round = 0; round < 300 && !HasFailure(); ++round) {
    const uint64_t leaf = leaves[size_t(round) % leaves.size()];
    tranp* tr = tw_tranInit(x.v);
    // Taken exclusively before the first record changes and handed to the transaction only after
    // the last, so the yields in between give readers a chance to run but not to see the leaf.
    page* p = tw_getPage(tr, x.v, leaf, true);
    btreeLeaf* l = reinterpret_cast<btreeLeaf*>(p->p_data);
    for (uint32_t i = 0; i < l->bl_map.bl_nkeys; ++i) {
      btentryDisk& rec = l->bl_map.bl_records[l->bl_map.bl_index[i]];
      // Each round has its own base, 20000, 21000 and so on, none equal to the initial 10000, so
      // old and new records in one leaf cannot look alike.
      rec.be_block = 20000 + uint64_t(round) * 1000 + rec.be_off;
      // Journals 12 bytes from the record's be_block, which takes in the CRC behind it. For slot 3
      // that starts at 136 + 60 + 8 = 204.
      tw_pageAddChange(x.v, p, TW_BL_RECORDS_OFF + 20 * l->bl_map.bl_index[i] + 8, 12);
      std::this_thread::yield();  // let a reader try the leaf mid-change
    }
    tw_tranAddPage(tr, p);
    tw_tranCommit(tr, true);
  }
  while (scans.load() < 10) std::this_thread::yield();
  // At least ten scans are complete by now, so a zero count of torn leaves does not come from
  // readers that never ran. Joining before the count is read makes it final.
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(check_trees(x.v), std::vector<std::string>{});
}

// ---- The checker's tree rules ----

TEST(TwBtreeCheck, TheCheckerFindsBrokenTrees) {
  pool_fixture f;
  vol* v = f.volume();
  const uint64_t good_leaf = put_node(v, map_leaf({{5, 1, 0, 0, 0}, {6, 2, 0, 0, 0}}));
  const uint64_t high_leaf = put_node(v, map_leaf({{105, 1, 0, 0, 0}}));
  node_bytes unsorted = map_leaf({{5, 1, 0, 0, 0}, {6, 2, 0, 0, 0}});
  // Swapping two used entries keeps the index a permutation, so only the key order is wrong.
  std::swap(reinterpret_cast<btreeLeaf*>(unsorted.data())->bl_map.bl_index[0],
            reinterpret_cast<btreeLeaf*>(unsorted.data())->bl_map.bl_index[1]);
  node_bytes dup_index = map_leaf({{5, 1, 0, 0, 0}});
  // Slot 0 is now named twice and slot 1 not at all. With one key the duplicate lies in the free
  // part, which shows that the rule covers the whole array and not just the used entries.
  reinterpret_cast<btreeLeaf*>(dup_index.data())->bl_map.bl_index[1] =
      reinterpret_cast<btreeLeaf*>(dup_index.data())->bl_map.bl_index[0];
  struct row {
    const char* what;
    node_bytes root;
    uint8_t height;
    const char* problem;  // null: clean
  };
  // Each broken row bends one rule: a height of 2 makes the checker expect inner nodes where the
  // leaves are, the range 10 to 14 runs over the next start 12, and separator 0 leaves the first
  // child the empty span from 0 to 0.
  const row rows[] = {
      {"a sound tree", inner_node({100}, {good_leaf}, high_leaf), 1, nullptr},
      {"a record outside its parent's bounds", inner_node({100}, {high_leaf}, good_leaf), 1, "outside"},
      {"a leaf where an inner node belongs", inner_node({100}, {good_leaf}, high_leaf), 2, "inner node expected"},
      {"keys out of order", unsorted, 0, "not above"},
      {"an index that is not a permutation", dup_index, 0, "permutation"},
      {"a marker without a version", map_leaf({{5, TW_INVALID_BLOCK, 0, 0, 0}}), 0, "neither a block nor a version"},
      {"a snapshot range past its leaf", snap_leaf({{10, 5, TW_BLOCK_SHARED}, {12, 1, TW_BLOCK_SHARED}}), 0,
       "not above"},
      {"an empty snapshot range", snap_leaf({{10, 0, TW_BLOCK_SHARED}}), 0, "empty"},
      {"a separator leaving an empty child", inner_node({0}, {good_leaf}, high_leaf), 1, "empty or reversed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh volume for each row, so a broken tree from one row cannot show up in the next row's
    // report.
    vol* t = f.volume();
    const uint64_t root = put_node(t, r.root);
    // The root's own magic decides which header field it belongs in. An inner root is taken as a
    // block map, which fits these rows, as their inner nodes have block-map leaves.
    const bool snap = reinterpret_cast<const btreeLeaf*>(r.root.data())->bl_magic == TW_BTREE_SNAPSHOT_MAGIC;
    if (snap) {
      t->vl_header.vh_snapRoot = root;
      t->vl_header.vh_snapRootLevel = r.height;
    } else {
      set_root(t, {root, r.height});
    }
    const std::vector<std::string> p = check_trees(t);
    if (r.problem == nullptr) {
      EXPECT_EQ(p, std::vector<std::string>{});
    } else {
      // Stops here when nothing was reported, because the next line reads the first entry. Only
      // that first problem is matched; further ones may follow from it.
      ASSERT_FALSE(p.empty());
      EXPECT_NE(p[0].find(r.problem), std::string::npos) << p[0];
    }
  }
}

}  // namespace
