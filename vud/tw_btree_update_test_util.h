// Fixtures of the tree update tests: a volume with a header on a pool of its
// own and an empty block map, inserts and removals each in a transaction of
// its own, a walk that collects a whole tree's records and nodes (and the
// offline checker's problems with it), and the pages rebuilt from nothing
// but the journal records of the pool.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vud/tw_alloc_test_util.h"
#include "vud/tw_btree_test_util.h"
#include "vud/tw_btree_update.h"

namespace tw_test {

inline std::vector<uint8_t> page_bytes(vol* v, uint64_t block) {
  page* p = tw_getPage(nullptr, v, block, false);
  std::vector<uint8_t> b(p->p_data, p->p_data + TW_BLOCK_SIZE);
  p->p_lock.unlock_shared();
  tw_releasePage(p);
  return b;
}

// A snapshot range as the tests write it.
struct range {
  uint64_t off, count;
  snapState state;
  bool operator==(const range& o) const { return off == o.off && count == o.count && state == o.state; }
};
inline std::ostream& operator<<(std::ostream& os, const range& r) {
  return os << "{" << r.off << "," << r.count << "," << int(r.state) << "}";
}

// A whole tree, walked from its root: its records, its nodes by level, and
// the offline checker's problems with the volume's trees.
struct tree_view {
  std::map<uint64_t, btentry> map;
  std::vector<range> ranges;
  std::vector<std::vector<uint64_t>> levels;  // node blocks by level, left to right
  std::vector<std::string> problems;

  void node(vol* v, uint64_t block, uint32_t level, btreeType type) {
    const std::vector<uint8_t> b = page_bytes(v, block);
    levels[level].push_back(block);
    if (level > 0) {
      const auto* n = reinterpret_cast<const btree*>(b.data());
      for (uint32_t i = 0; i < n->bt_nkeys; ++i) node(v, n->bt_records[n->bt_index[i]].bt_block, level - 1, type);
      node(v, n->bt_right, level - 1, type);
      return;
    }
    const auto* l = reinterpret_cast<const btreeLeaf*>(b.data());
    if (type == TW_BTREE_VOLUME) {
      const btreeData& d = l->bl_map;
      for (uint32_t i = 0; i < d.bl_nkeys; ++i) {
        const uint8_t s = d.bl_index[i];
        const btentryDisk& r = d.bl_records[s];
        map[uint64_t{r.be_off}] = btentry{r.be_off, r.be_block, r.be_crc, d.bl_versions[s], d.bl_cversions[s]};
      }
      return;
    }
    const snapBtreeData& d = l->bl_snap;
    for (uint32_t i = 0; i < d.sl_nkeys; ++i) {
      const snapentry& r = d.sl_records[d.sl_index[i]];
      ranges.push_back(range{r.se_off, tw_seCount(r), tw_seState(r)});
    }
  }
};

inline tree_view walk(vol* v, btreeType type) {
  tree_view t;
  tw_vLock(v, false);
  const uint64_t root = type == TW_BTREE_VOLUME ? v->vl_header.vh_root : v->vl_header.vh_snapRoot;
  const uint8_t level = type == TW_BTREE_VOLUME ? v->vl_header.vh_rlevel : v->vl_header.vh_snapRootLevel;
  tw_vUnlock(v);
  t.problems = check_trees(v);
  if (!t.problems.empty()) return t;
  t.levels.resize(level + 1);
  t.node(v, root, level, type);
  return t;
}

// One block-map offset as a reader finds it (tw_btreeLookup); false when
// the offset has no record (a removal marker has one).
inline bool lookup(vol* v, uint64_t off, btentry* out) {
  btentry e{};
  e.be_version = ~uint64_t(0);  // left as it is for an offset without record
  tw_btreeLookup(v, off, 1, &e, true);
  *out = e;
  return e.be_block != TW_INVALID_BLOCK || e.be_version != ~uint64_t(0);
}

// Pages rebuilt from the journal records alone: each node from its init
// record, then every byte range the commits journaled.
struct journal_images {
  std::map<uint64_t, std::array<uint8_t, TW_BLOCK_SIZE>> img;
  std::set<uint64_t> nodes;  // blocks an init record made a tree node
  size_t next = 0;

  // Applies the records since the last call; returns the node blocks they
  // touched.
  std::set<uint64_t> apply(const recorder& rec) {
    std::set<uint64_t> touched;
    for (; next < rec.recs.size(); ++next) {
      const recorded& x = rec.recs[next];
      auto& b = img[x.block];
      switch (x.type) {
        case TW_BTLEAF_INIT:
        case TW_BTNODE_INIT: {
          b.fill(0);
          const bool leaf = x.type == TW_BTLEAF_INIT;
          const uint32_t magic = !leaf ? TW_BTREE_INNER_MAGIC : tw_btreeLeafMagic(btreeType(x.off));
          memcpy(b.data(), &magic, 4);
          const uint32_t cap = !leaf ? TW_BTREE_INNER_RECORDS : btreeMaxRecords[x.off];
          for (uint32_t i = 0; i < cap; ++i) b[(leaf ? TW_BL_INDEX_OFF : TW_BT_INDEX_OFF) + i] = uint8_t(i);
          nodes.insert(x.block);
          touched.insert(x.block);
          break;
        }
        case TW_BLOCK_ZERO_DATA:
          b.fill(0);
          break;
        case TW_BLOCK_DATA:
          memcpy(b.data() + x.off, x.data.data(), x.len);
          if (nodes.count(x.block) != 0) touched.insert(x.block);
          break;
        default:
          break;
      }
    }
    return touched;
  }
  // Every block of `blocks` is byte for byte its rebuilt image (the CRC,
  // set when a page is written home, aside).
  void compare(vol* v, const std::set<uint64_t>& blocks) {
    for (uint64_t block : blocks) {
      std::vector<uint8_t> b = page_bytes(v, block);
      auto it = img.find(block);
      ASSERT_NE(it, img.end()) << block;
      std::array<uint8_t, TW_BLOCK_SIZE> want = it->second;
      memset(b.data() + 4, 0, 4);
      memset(want.data() + 4, 0, 4);
      for (uint32_t i = 0; i < TW_BLOCK_SIZE; ++i)
        ASSERT_EQ(b[i], want[i]) << "node " << block << " byte " << i << " differs from its journal";
    }
  }
};

// Replaced data blocks go straight back to the transaction's freed runs (no
// trash can here); the entries are kept for the tests to look at.
inline std::vector<btentry>& trashed() {
  static std::vector<btentry> t;
  return t;
}
inline void trash_to_freed(tranp* t, vol* v, uint64_t block, btentry* be) {
  trashed().push_back(*be);
  tw_extentFree(t, v, block, 1, nullptr);
}

// A volume with a header block on a 1 GiB pool of its own, with an empty
// block map (and, with `snap`, an empty snapshot map).
struct tree_fixture {
  tw_spaceHooks saved_hooks = tw_hooks;
  tw_snapSeam saved_snap = tw_snap;
  pool_fixture f;
  vol* v;
  journal_images images;
  bool locked = true;  // the mode of insert() and add_range() unless told

  explicit tree_fixture(bool snap = false) {
    tw_hooks.trashcanAdd = &trash_to_freed;
    trashed().clear();
    v = f.volume(true);
    tranp* t = tw_tranInit(v);
    v->vl_header.vh_root = tw_btreeRootInit(t, v, TW_BTREE_VOLUME);
    v->vl_header.vh_snapRoot = snap ? tw_btreeRootInit(t, v, TW_BTREE_SNAPSHOT) : TW_INVALID_BLOCK;
    tw_tranCommit(t, true);
  }
  ~tree_fixture() {
    tw_hooks = saved_hooks;
    tw_snap = saved_snap;
  }

  // `count` new data blocks in one run.
  uint64_t data_blocks(uint64_t count) {
    const uint64_t b = tw_blockAlloc(v, count, false);
    EXPECT_NE(b, TW_INVALID_BLOCK);
    return b;
  }
  // Inserts entries off.. with the given blocks (consecutive from `block`
  // with one CRC each when `crcs` is given) in a transaction of its own;
  // `check` runs before the commit.
  template <class F>
  void insert(uint64_t off, uint32_t count, uint64_t block, const uint32_t* crcs, uint64_t version,
              uint64_t cversion, bool locked, F&& check) {
    tranp* t = tw_tranInit(v);
    const btentry be{off, block, crcs != nullptr ? crcs[0] : 0, version, cversion};
    tw_vLock(v, locked);
    tw_btreeAddRecord(t, v, &be, nullptr, crcs, off, count, &v->vl_header.vh_root, v->vl_header.vh_rlevel, locked);
    tw_vUnlock(v);
    check(t);
    tw_tranCommit(t, true);
  }
  void insert(uint64_t off, uint32_t count, uint64_t block, const uint32_t* crcs = nullptr, uint64_t version = 0,
              uint64_t cversion = 0) {
    insert(off, count, block, crcs, version, cversion, locked, [](tranp*) {});
  }
  void insert(uint64_t off, uint32_t count, uint64_t block, const uint32_t* crcs, uint64_t version, uint64_t cversion,
              bool lock_exclusive) {
    insert(off, count, block, crcs, version, cversion, lock_exclusive, [](tranp*) {});
  }
  // One block at each offset of `offs`, in order, each in its own insert.
  void insert_each(const std::vector<uint64_t>& offs) {
    for (uint64_t o : offs) insert(o, 1, data_blocks(1));
  }
  void remove(uint64_t off, uint64_t count, uint64_t version = 0, uint64_t cversion = 0) {
    tranp* t = tw_tranInit(v);
    tw_vLock(v, true);
    tw_btreeRemove(t, v, off, count, version, cversion);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
  }
  void add_range(uint64_t off, uint64_t count, snapState state) { add_range(off, count, state, locked); }
  void add_range(uint64_t off, uint64_t count, snapState state, bool lock_exclusive) {
    const bool locked = lock_exclusive;
    tranp* t = tw_tranInit(v);
    snapentry se{off, 0};
    tw_seSet(se, state, count);
    tw_vLock(v, locked);
    tw_btreeAddRecord(t, v, nullptr, &se, nullptr, off, 1, &v->vl_header.vh_snapRoot,
                      v->vl_header.vh_snapRootLevel, locked);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
  }
  // The nodes that the records since the last call touched match the
  // journal; the tree keeps its shape.
  void check_journal() {
    const std::set<uint64_t> touched = images.apply(f.rec);
    images.compare(v, touched);
  }
  tree_view map() { return walk(v, TW_BTREE_VOLUME); }
  tree_view snaps() { return walk(v, TW_BTREE_SNAPSHOT); }
};

}  // namespace tw_test
