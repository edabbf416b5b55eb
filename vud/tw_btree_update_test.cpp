#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "vud/tw_alloc_test_util.h"
#include "vud/tw_btree_update.h"

namespace {

using tw_test::pool_fixture;
using tw_test::recorded;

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

std::vector<uint8_t> page_bytes(vol* v, uint64_t block) {
  page* p = tw_getPage(nullptr, v, block, false);
  std::vector<uint8_t> b(p->p_data, p->p_data + TW_BLOCK_SIZE);
  p->p_lock.unlock_shared();
  tw_releasePage(p);
  return b;
}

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
    tw_hooks.updateSnapshotBtree = &record_registered;
    pool_fixture f;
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

}  // namespace
