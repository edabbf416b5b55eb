// The per-volume B+ trees: the block map (logical block -> data block, CRC
// and version pair) and the snapshot map (ranges of physical blocks -> share
// state). On-disk node layouts, the in-memory entries passed to and from the
// trees, and the tree operations: search and traversal (tw_btree.cpp),
// updates (tw_btree_update.cpp). Private to vud/.
//
// Any thread may search; updates run inside a metadata transaction. Pages
// come from the page cache locked; every operation releases the pages it
// took. Searches couple page locks top-down and hold the volume lock only
// while they read the root and its height. The trees are trusted metadata:
// a wrong magic, a key outside its node's range or a short scan is a fatal
// assertion (the offline checker, tq-vudck, reports the same faults on a
// device without ending anything).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vud/tw_journal.h"  // magics, TW_BTREE_MAX, tw_btreeLeafInit, tw_btreeInit
#include "vud/tw_types.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

// ---- Node kinds and capacities ----

enum btreeType : uint8_t { TW_BTREE_VOLUME = 0, TW_BTREE_SNAPSHOT = 1 };
static_assert(TW_BTREE_MAX == 2);

// Share state of a snapshot-map range.
enum snapState : uint8_t {
  TW_BLOCK_NOT_SHARED = 0,
  TW_BLOCK_SHARED = 1,
  TW_BLOCK_PASS_THROUGH = 2,
  TW_BLOCK_BRANCHED = 3,
};

inline constexpr uint32_t TW_BTREE_INNER_RECORDS = 239;
inline constexpr uint32_t TW_BTREE_VOLUME_RECORDS = 110;
inline constexpr uint32_t TW_BTREE_SNAPSHOT_RECORDS = 240;
// Leaf capacity by btreeType.
inline constexpr uint32_t btreeMaxRecords[TW_BTREE_MAX] = {TW_BTREE_VOLUME_RECORDS, TW_BTREE_SNAPSHOT_RECORDS};
// Upper bound of a root: the whole key space.
inline constexpr uint64_t TW_BTREE_UPPER = ~uint64_t(0);
// Blocks read per request by the data checksum (1 MiB).
inline constexpr uint32_t TW_CHECKSUM_READ_SIZE = 256;
// Deepest tree any walk accepts (a height of 7 already maps 2^50 blocks).
inline constexpr uint8_t TW_BTREE_MAX_LEVEL = 16;

// ---- On-disk layouts (little-endian, 4096 bytes per node) ----
//
// Records sit in slots and never move; their order lives in the index array,
// always a permutation of every slot number: the first nkeys name the used
// slots in ascending key order, the rest the free slots.

#pragma pack(push, 1)

struct btreeInnerRecord {
  uint64_t bt_key;    // the child covers the keys below this one
  uint64_t bt_block;  // the child's metadata block
};

// Inner node of either tree (magic TW_BTREE_INNER_MAGIC).
struct btree {
  uint32_t bt_magic;
  uint32_t bt_crc;
  uint8_t bt_pad[16];
  uint8_t bt_index[TW_BTREE_INNER_RECORDS];
  uint8_t bt_nkeys;
  uint64_t bt_right;  // child for keys at or above the greatest key
  btreeInnerRecord bt_records[TW_BTREE_INNER_RECORDS];
};

// A block-map record as stored in a leaf; its versions live in the leaf's
// version arrays under the same slot.
struct btentryDisk {
  uint64_t be_off;    // logical block, the key
  uint64_t be_block;  // data block, or TW_INVALID_BLOCK (a removal marker)
  uint32_t be_crc;
};

// A snapshot-map range: the word at +8 holds the state in bits 0-1 and the
// block count in bits 2-63 (at least 1 in a stored record).
struct snapentry {
  uint64_t se_off;  // first physical block, the key
  uint64_t se_word;
};

// Body of a block-map leaf (magic TW_BTREE_VOLUME_MAGIC).
struct btreeData {
  uint8_t bl_index[TW_BTREE_VOLUME_RECORDS];
  uint8_t bl_pad[17];
  uint8_t bl_nkeys;
  btentryDisk bl_records[TW_BTREE_VOLUME_RECORDS];
  uint64_t bl_versions[TW_BTREE_VOLUME_RECORDS];   // write version per slot, 0 = none
  uint64_t bl_cversions[TW_BTREE_VOLUME_RECORDS];  // clone version per slot
};

// Body of a snapshot-map leaf (magic TW_BTREE_SNAPSHOT_MAGIC).
struct snapBtreeData {
  uint8_t sl_index[TW_BTREE_SNAPSHOT_RECORDS];
  uint8_t sl_pad[7];
  uint8_t sl_nkeys;
  snapentry sl_records[TW_BTREE_SNAPSHOT_RECORDS];
};

struct btreeLeaf {
  uint32_t bl_magic;
  uint32_t bl_crc;
  union {
    btreeData bl_map;        // TW_BTREE_VOLUME
    snapBtreeData bl_snap;  // TW_BTREE_SNAPSHOT
  };
};

// The block-map entry handed between the write path, the trees, the
// transactions and the trash can (which stores it as is: 36 bytes).
struct btentry {
  uint64_t be_off;
  uint64_t be_block;
  uint32_t be_crc;
  uint64_t be_version;
  uint64_t be_cversion;
};

#pragma pack(pop)

static_assert(sizeof(btreeInnerRecord) == 16);
static_assert(sizeof(btree) == TW_BLOCK_SIZE);
static_assert(offsetof(btree, bt_magic) == 0 && offsetof(btree, bt_crc) == 4 && offsetof(btree, bt_pad) == 8);
static_assert(offsetof(btree, bt_index) == 24 && offsetof(btree, bt_nkeys) == 263);
static_assert(offsetof(btree, bt_right) == 264 && offsetof(btree, bt_records) == 272);
static_assert(sizeof(btentryDisk) == 20 && offsetof(btentryDisk, be_block) == 8 &&
              offsetof(btentryDisk, be_crc) == 16);
static_assert(sizeof(snapentry) == 16 && offsetof(snapentry, se_word) == 8);
static_assert(sizeof(btreeLeaf) == TW_BLOCK_SIZE);
static_assert(offsetof(btreeLeaf, bl_magic) == 0 && offsetof(btreeLeaf, bl_crc) == 4);
static_assert(offsetof(btreeLeaf, bl_map.bl_index) == 8 && offsetof(btreeLeaf, bl_map.bl_pad) == 118);
static_assert(offsetof(btreeLeaf, bl_map.bl_nkeys) == 135 && offsetof(btreeLeaf, bl_map.bl_records) == 136);
static_assert(offsetof(btreeLeaf, bl_map.bl_versions) == 2336 && offsetof(btreeLeaf, bl_map.bl_cversions) == 3216);
static_assert(offsetof(btreeLeaf, bl_snap.sl_index) == 8 && offsetof(btreeLeaf, bl_snap.sl_pad) == 248);
static_assert(offsetof(btreeLeaf, bl_snap.sl_nkeys) == 255 && offsetof(btreeLeaf, bl_snap.sl_records) == 256);
static_assert(sizeof(btentry) == 36 && offsetof(btentry, be_block) == 8 && offsetof(btentry, be_crc) == 16 &&
              offsetof(btentry, be_version) == 20 && offsetof(btentry, be_cversion) == 28);

// Byte offsets inside a node, for the journaled ranges of a change.
inline constexpr uint32_t TW_BT_INDEX_OFF = offsetof(btree, bt_index);                            // 24
inline constexpr uint32_t TW_BT_NKEYS_OFF = offsetof(btree, bt_nkeys);                            // 263
inline constexpr uint32_t TW_BT_RIGHT_OFF = offsetof(btree, bt_right);                            // 264
inline constexpr uint32_t TW_BT_RECORDS_OFF = offsetof(btree, bt_records);                        // 272
inline constexpr uint32_t TW_BL_INDEX_OFF = offsetof(btreeLeaf, bl_map.bl_index);                 // 8
inline constexpr uint32_t TW_BL_NKEYS_OFF = offsetof(btreeLeaf, bl_map.bl_nkeys);                 // 135
inline constexpr uint32_t TW_BL_RECORDS_OFF = offsetof(btreeLeaf, bl_map.bl_records);             // 136
inline constexpr uint32_t TW_BL_VERSIONS_OFF = offsetof(btreeLeaf, bl_map.bl_versions);           // 2336
inline constexpr uint32_t TW_BL_CVERSIONS_OFF = offsetof(btreeLeaf, bl_map.bl_cversions);         // 3216
inline constexpr uint32_t TW_SL_NKEYS_OFF = offsetof(btreeLeaf, bl_snap.sl_nkeys);                // 255
inline constexpr uint32_t TW_SL_RECORDS_OFF = offsetof(btreeLeaf, bl_snap.sl_records);            // 256

// Snapshot-range word helpers.
inline snapState tw_seState(const snapentry& se) { return snapState(se.se_word & 3); }
inline uint64_t tw_seCount(const snapentry& se) { return se.se_word >> 2; }
inline void tw_seSet(snapentry& se, snapState state, uint64_t count) { se.se_word = (count << 2) | state; }
inline void tw_seSetState(snapentry& se, snapState state) { se.se_word = (se.se_word & ~uint64_t(3)) | state; }
inline void tw_seSetCount(snapentry& se, uint64_t count) { se.se_word = (count << 2) | (se.se_word & 3); }
// One past the range's last block.
inline uint64_t tw_seEnd(const snapentry& se) { return se.se_off + tw_seCount(se); }

// The magic a leaf of `type` carries.
inline uint32_t tw_btreeLeafMagic(btreeType type) {
  return type == TW_BTREE_VOLUME ? TW_BTREE_VOLUME_MAGIC : TW_BTREE_SNAPSHOT_MAGIC;
}
// A leaf's index array and count by type.
inline uint8_t* tw_leafIndex(btreeLeaf* l, btreeType type) {
  return type == TW_BTREE_VOLUME ? l->bl_map.bl_index : l->bl_snap.sl_index;
}
inline uint8_t& tw_leafNKeys(btreeLeaf* l, btreeType type) {
  return type == TW_BTREE_VOLUME ? l->bl_map.bl_nkeys : l->bl_snap.sl_nkeys;
}

// ---- In-memory results ----

// A run of logical blocks that differ between two volumes.
struct pextent {
  uint64_t pe_off;
  uint64_t pe_len;
};

// One level of an insert, passed upward.
struct tw_btreeInsertRes {
  uint64_t bi_newKey;    // non-zero: the child split; separator for the parent
  uint64_t bi_newBlock;  // the node the split made
  uint32_t bi_count;     // block-map entries still to insert
  uint8_t bi_split;      // needs a split or copy: redo in exclusive mode
  uint8_t bi_right;      // right split: the new node holds the keys >= bi_newKey
};
// One level of a removal, passed upward.
struct tw_btreeRemoveRes {
  uint64_t br_off;    // next offset to remove
  uint32_t br_count;  // offsets still to remove
  uint8_t br_split;   // needs exclusive mode
};

// A replaced block-map entry on its transaction's list (t_btentry): its
// block is freed or trashed at commit.
struct tw_replaced {
  btentry rp_entry;
  tw_replaced* rp_next;
};

// ---- Search and traversal (tw_btree.cpp) ----

// The child field for `off` in an inner node (a record's bt_block or
// bt_right) and its sorted position (nkeys for bt_right). A key equal to a
// record's key goes to the child after that record.
uint64_t* tw_btreeFindChild(btree* node, uint64_t off, uint32_t* slot);
// The [lower, upper) of the child at sorted position `pos` of a node that
// covers [lower, upper).
void tw_btreeChildRange(const btreeInnerRecord* records, const uint8_t* index, uint32_t pos, uint32_t nkeys,
                        uint64_t lower, uint64_t upper, uint64_t* clower, uint64_t* cupper);
// True when `key` is in the leaf (block map: equal offset; snapshot map: a
// range holding it), with *idx its sorted position. Not found: with `exact`
// *idx is the insert position, else meaningless.
bool tw_btreeLeafFindIndex(const btreeLeaf* leaf, uint64_t key, uint32_t* idx, const uint8_t* index,
                           btreeType type, bool exact);
// The block of the node at `level` on the block map's path to `off` (the
// root when level is at or above the root's).
uint64_t tw_btreeGetBlock(vol* v, uint64_t off, uint8_t level);
// Fills up to `count` entries for `off`.. as far as the node's upper bound
// from the node in page `p` (locked, released here): btentry for the block
// map, snapentry (single entry) for the snapshot map. Returns the number of
// entries filled.
uint32_t tw_btreeScan(tranp* t, vol* v, page* p, uint8_t level, uint64_t off, uint32_t count, uint64_t lower,
                      uint64_t upper, void* out, bool versions, btreeType type);
// `count` block-map entries from `off`; never-written offsets come back with
// be_block = TW_INVALID_BLOCK.
void tw_btreeLookup(vol* v, uint64_t off, uint32_t count, btentry* out, bool versions);
// Difference traversal of the node in page `p` (locked, released here);
// true when the subtree is exhausted.
bool tw_btreeTraverse(vol* v, vol* prev, page* p, uint8_t level, uint64_t* off, uint32_t* budget, uint64_t lower,
                      uint64_t upper, pextent* extents, uint32_t* used);
// The runs of offsets from `off` where `v`'s block map differs from `prev`'s
// (every record when prev is null), at most `count` runs into `extents`
// (zeroed by the caller); true when the walk reached the end.
bool tw_btreeCompare(vol* v, vol* prev, uint64_t off, uint32_t count, pextent* extents);
// Appends to `out` (from *found, up to `count`) the records at or after
// `off` of the node in page `p` (locked, released here) whose version pair
// the scan reports. The oldest pair reported is `start`, or without it the
// volume header's (read unlocked: only where no update of the header runs).
void tw_btreeVersionScan(vol* v, page* p, uint8_t level, uint32_t count, uint64_t cversion, uint32_t* found,
                         tw_offVersions* out, uint64_t off, const tw_version* start = nullptr);
// The version scan from the root: records with a version, a clone version
// below `cversion`, and a pair at or above the volume's start pair.
void tw_volumeGetOffsetsWithVersion(vol* v, uint32_t count, uint64_t cversion, uint32_t* total,
                                    tw_offVersions* out, uint64_t off, uint64_t lower, uint64_t upper);
// Feeds the node's subtree into MD5: per mapped block whose CRC is not the
// zero-block checksum, its stored CRC, or with `data` its 4096 bytes.
void tw_btreeChecksum(vol* v, page* p, uint8_t level, bool data, EVP_MD_CTX* md5, uint8_t* buf);
void tw_volBtreeChecksum(vol* v, bool data, EVP_MD_CTX* md5);
// Reads the children of an inner node from sorted position `first` on, and
// bt_right, into the page cache, and waits for them.
void tw_btreePrefetchNodes(vol* v, const btreeInnerRecord* records, const uint8_t* index, uint64_t right,
                           uint32_t nkeys, uint32_t first);

// ---- Updates (tw_btree_update.cpp) ----

// Inserts `count` block-map entries (offsets off.., blocks be->be_block..
// with crcs[i], or every entry the same block and CRC without `crcs`) or one
// snapshot range `se`, into the tree whose root field is `root` at height
// `level`; grows the root when needed. `locked`: the caller holds the volume
// lock exclusively (else shared; held again on return either way).
void tw_btreeAddRecord(tranp* t, vol* v, const btentry* be, const snapentry* se, const uint32_t* crcs, uint64_t off,
                       uint32_t count, uint64_t* root, uint8_t level, bool locked);
// One level of an insert (recursive).
void tw_btreeInsert(tw_btreeInsertRes* res, tranp* t, vol* v, const btentry* be, snapentry* se, const uint32_t* crcs,
                    uint64_t off, uint32_t count, page* p, uint8_t level, uint64_t lower, uint64_t upper,
                    bool split_ok);
// Inserts into one leaf, splitting it when allowed; returns the page the
// insert ended in.
page* tw_btreeLeafInsert(tw_btreeInsertRes* res, tranp* t, vol* v, uint64_t off, const btentry* be, snapentry* se,
                         page* p, uint64_t lower, uint64_t upper, btreeType type, bool split_ok);
// Inserts the remainder of a snapshot range that was cut in two.
void tw_btreeLeafReInsert(tranp* t, vol* v, snapentry* se, page* p, uint64_t lower, uint64_t upper,
                          tw_btreeInsertRes* res);
// Splits a full leaf; returns the new leaf's page.
page* tw_btreeLeafSplit(tranp* t, vol* v, page* p, uint64_t off, btreeLeaf* leaf, uint8_t* index, uint32_t nkeys,
                        uint32_t rsize, uint64_t rcount, tw_btreeInsertRes* res, btreeType type);
// Adds {key, block} at sorted position `pos` of an inner node, splitting it
// when full.
void tw_btreeInsertInnerRecord(tw_btreeInsertRes* res, tranp* t, vol* v, page* p, uint32_t pos, uint64_t key,
                               uint64_t block, uint64_t lower, uint64_t upper, btreeType type);
// Removes block-map entries, or turns them into removal markers when
// `version` is non-zero.
void tw_btreeRemove(tranp* t, vol* v, uint64_t off, uint64_t count, uint64_t version, uint64_t cversion);
// One level of a removal.
void tw_btreeRemoveEntry(tw_btreeRemoveRes* res, tranp* t, vol* v, page* p, uint8_t level, uint64_t off,
                         uint64_t count, uint64_t version, uint64_t cversion, uint64_t lower, uint64_t upper,
                         bool split_ok);
// Drops the record at sorted position `pos` of a leaf.
void tw_btreeRemoveRecord(tranp* t, page* p, btreeLeaf* leaf, uint8_t* index, uint32_t pos, uint32_t nkeys,
                          btreeType type);
// The child page named by `child`, copied first when a snapshot shares it;
// null when exclusive mode is needed.
page* tw_btreeCopyBlock(tranp* t, vol* v, uint64_t* child, page* parent, bool exclusive, bool do_cow, bool locked);
// A metadata block for a node (`shared`: a block-map node, registered with
// the snapshot maps).
uint64_t tw_btreeBlockAlloc(tranp* t, vol* v, bool shared);
// A new empty leaf of `type` as a root; returns its block.
uint64_t tw_btreeRootInit(tranp* t, vol* v, btreeType type);
// Copies n records of `leaf` in index order to slots 0..n-1 of `nleaf`.
void tw_btreeLeafCopyData(vol* v, page* np, btreeLeaf* leaf, btreeLeaf* nleaf, uint32_t n, const uint8_t* index,
                          uint32_t rsize, btreeType type);
// Records a leaf's count byte as changed.
void tw_btreeLeafJournalNKeys(vol* v, page* p, btreeType type);
