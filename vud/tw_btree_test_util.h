// Fixtures of the tree tests: nodes built by hand (records in scattered
// slots, so that a search that reads slots instead of the index array goes
// wrong), written into a pool's metadata through a transaction, trees of a
// chosen shape from a sorted record list, and the offline checker's tree
// check run on the page cache's view of a volume.
//
// check_trees(v) is what the tree tests call after each commit: it copies
// each node out of the page cache (CRCs are set only when a page goes home,
// so they are not checked) and returns the checker's problems, empty when
// the volume's block map (and its snapshot map, when it has one) is sound.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "tools/vudck/vudck_btree.h"
#include "vud/tw_alloc.h"
#include "vud/tw_btree.h"

namespace tw_test {

struct map_rec {
  uint64_t off, block;
  uint32_t crc;
  uint64_t ver, cver;
};
struct snap_rec {
  uint64_t off, count;
  snapState state;
};

// Slot of the k-th record of a node of capacity `cap`: a fixed scatter.
inline uint8_t scatter(uint32_t k, uint32_t cap) { return uint8_t((k * 37u + 11u) % cap); }

// The index array of a node whose k-th record (in key order) sits in
// scatter(k): used slots first, then the free ones ascending.
inline void fill_index(uint8_t* index, uint32_t n, uint32_t cap) {
  std::vector<bool> used(cap, false);
  for (uint32_t k = 0; k < n; ++k) {
    index[k] = scatter(k, cap);
    used[index[k]] = true;
  }
  uint32_t j = n;
  for (uint32_t s = 0; s < cap; ++s)
    if (!used[s]) index[j++] = uint8_t(s);
}

using node_bytes = std::vector<uint8_t>;

inline node_bytes map_leaf(const std::vector<map_rec>& recs) {
  node_bytes b(TW_BLOCK_SIZE, 0);
  btreeLeaf* l = reinterpret_cast<btreeLeaf*>(b.data());
  l->bl_magic = TW_BTREE_VOLUME_MAGIC;
  const uint32_t n = uint32_t(recs.size());
  fill_index(l->bl_map.bl_index, n, TW_BTREE_VOLUME_RECORDS);
  l->bl_map.bl_nkeys = uint8_t(n);
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t s = scatter(k, TW_BTREE_VOLUME_RECORDS);
    l->bl_map.bl_records[s] = btentryDisk{recs[k].off, recs[k].block, recs[k].crc};
    l->bl_map.bl_versions[s] = recs[k].ver;
    l->bl_map.bl_cversions[s] = recs[k].cver;
  }
  return b;
}

inline node_bytes snap_leaf(const std::vector<snap_rec>& recs) {
  node_bytes b(TW_BLOCK_SIZE, 0);
  btreeLeaf* l = reinterpret_cast<btreeLeaf*>(b.data());
  l->bl_magic = TW_BTREE_SNAPSHOT_MAGIC;
  const uint32_t n = uint32_t(recs.size());
  fill_index(l->bl_snap.sl_index, n, TW_BTREE_SNAPSHOT_RECORDS);
  l->bl_snap.sl_nkeys = uint8_t(n);
  for (uint32_t k = 0; k < n; ++k) {
    snapentry se{recs[k].off, 0};
    tw_seSet(se, recs[k].state, recs[k].count);
    l->bl_snap.sl_records[scatter(k, TW_BTREE_SNAPSHOT_RECORDS)] = se;
  }
  return b;
}

// An inner node: child i covers the keys below keys[i]; `right` the rest.
inline node_bytes inner_node(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& children,
                             uint64_t right) {
  node_bytes b(TW_BLOCK_SIZE, 0);
  btree* n = reinterpret_cast<btree*>(b.data());
  n->bt_magic = TW_BTREE_INNER_MAGIC;
  const uint32_t cnt = uint32_t(keys.size());
  fill_index(n->bt_index, cnt, TW_BTREE_INNER_RECORDS);
  n->bt_nkeys = uint8_t(cnt);
  n->bt_right = right;
  for (uint32_t k = 0; k < cnt; ++k)
    n->bt_records[scatter(k, TW_BTREE_INNER_RECORDS)] = btreeInnerRecord{keys[k], children[k]};
  return b;
}

// Writes nodes into fresh metadata blocks of `v`'s pool in one committed
// transaction; returns their blocks.
inline std::vector<uint64_t> put_nodes(vol* v, const std::vector<node_bytes>& nodes) {
  std::vector<uint64_t> blocks;
  tranp* t = tw_tranInit(v);
  for (const node_bytes& n : nodes) {
    const uint64_t b = tw_blockAllocMeta(t, v);
    page* p = tw_getPageNewData(t, v, b);
    memcpy(p->p_data, n.data(), TW_BLOCK_SIZE);
    p->p_dvalid.store(1);
    tw_pageAddChange(v, p, 0, TW_BLOCK_SIZE);
    tw_tranAddPage(t, p);
    blocks.push_back(b);
  }
  tw_tranCommit(t, true);
  return blocks;
}
inline uint64_t put_node(vol* v, const node_bytes& n) { return put_nodes(v, {n})[0]; }

struct tree {
  uint64_t root;
  uint8_t height;
};

// A block map of the sorted `recs`, `per_leaf` records a leaf and `fanout`
// children an inner node (a separator is its right child's first key).
inline tree build_map(vol* v, const std::vector<map_rec>& recs, uint32_t per_leaf, uint32_t fanout) {
  std::vector<node_bytes> leaves;
  std::vector<uint64_t> firsts;
  for (size_t i = 0; i < recs.size() || leaves.empty(); i += per_leaf) {
    const size_t e = std::min(recs.size(), i + per_leaf);
    leaves.push_back(map_leaf(std::vector<map_rec>(recs.begin() + long(i), recs.begin() + long(e))));
    firsts.push_back(i < recs.size() ? recs[i].off : 0);
    if (e == recs.size()) break;
  }
  std::vector<uint64_t> blocks = put_nodes(v, leaves);
  uint8_t height = 0;
  while (blocks.size() > 1) {
    std::vector<node_bytes> level;
    std::vector<uint64_t> lfirsts;
    for (size_t i = 0; i < blocks.size(); i += fanout) {
      const size_t e = std::min(blocks.size(), i + fanout);
      std::vector<uint64_t> keys, children;
      for (size_t j = i; j + 1 < e; ++j) {
        children.push_back(blocks[j]);
        keys.push_back(firsts[j + 1]);
      }
      level.push_back(inner_node(keys, children, blocks[e - 1]));
      lfirsts.push_back(firsts[i]);
    }
    blocks = put_nodes(v, level);
    firsts = lfirsts;
    ++height;
  }
  return {blocks[0], height};
}

inline void set_root(vol* v, tree t) {
  v->vl_header.vh_root = t.root;
  v->vl_header.vh_rlevel = t.height;
}

// The checker's problems with `v`'s trees as the page cache holds them.
inline std::vector<std::string> check_trees(vol* v) {
  pool* pl = v->vl_pool;
  const vudck::node_reader read = [&](uint64_t block, uint8_t* buf) {
    if (!tw_isMetaBlock(block) || block < pl->pl_metaAllocationStartBlock || block >= pl->pl_metaAllocationEndBlock)
      return false;
    page* p = tw_getPage(nullptr, v, block, false);
    memcpy(buf, p->p_data, TW_BLOCK_SIZE);
    tw_releaseDirtyPage(nullptr, p, true);
    return true;
  };
  std::vector<std::string> problems;
  tw_vLock(v, false);
  const vheader h = v->vl_header;
  tw_vUnlock(v);
  if (h.vh_root != TW_INVALID_BLOCK && h.vh_root != 0) {
    for (auto& p : vudck::check_tree(read, h.vh_root, h.vh_rlevel, vudck::tree_kind::blockmap, false).problems)
      problems.push_back("block map: " + p);
  }
  if (h.vh_snapRoot != TW_INVALID_BLOCK && h.vh_snapRoot != 0) {
    for (auto& p : vudck::check_tree(read, h.vh_snapRoot, h.vh_snapRootLevel, vudck::tree_kind::snapmap, false)
                       .problems)
      problems.push_back("snapshot map: " + p);
  }
  return problems;
}

}  // namespace tw_test
