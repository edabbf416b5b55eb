// The offline checker's check of a volume's trees: from a root block and
// the height the volume header gives, every node of the block map or the
// snapshot map is read and checked against the format's rules. Like the
// decoders it shares no code with the store and trusts nothing it reads: a
// malformed node is a problem, never a crash, and a block met twice (a
// cycle or a shared subtree inside one tree) is reported and not walked
// again.
//
// Checked per node: the magic of its kind and level (inner nodes above
// level 0, leaves of the tree's kind at level 0, so the height is the
// header's), optionally the block CRC, the index array a permutation of all
// slots with the count within capacity, keys strictly ascending and inside
// the [lower, upper) its parent gives it, inner separators leaving no child
// an empty range, children that are metadata blocks; block-map records
// without a block carrying a version; snapshot ranges non-empty, disjoint
// and ending at or below the leaf's upper bound.
//
// The store's tests call check_tree after each commit with a reader that
// copies nodes out of the page cache (CRCs are only set when a page goes
// home, so they pass check_crc false there).
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vudck {

// Reads metadata block `block` (bit 63 set) into `buf` (4096 bytes); false
// when there is no such block.
using node_reader = std::function<bool(uint64_t block, uint8_t* buf)>;

enum class tree_kind { blockmap, snapmap };

struct tree_report {
  uint64_t nodes = 0;    // nodes read and checked
  uint64_t records = 0;  // leaf records
  uint64_t first_key = ~uint64_t(0), last_key = 0;  // smallest and greatest leaf key (when records != 0)
  std::vector<std::string> problems;  // empty: the tree is consistent
};

// What a walk hands on besides its report (each member may be empty): every
// node read, and every leaf record (block-map records with their block,
// `TW_INVALID_BLOCK` for a removal marker; snapshot ranges with their state).
struct tree_visit {
  std::function<void(uint64_t node)> node;
  std::function<void(uint64_t off, uint64_t block)> map_record;
  // A block-map record with its data CRC.
  std::function<void(uint64_t off, uint64_t block, uint32_t crc)> map_entry;
  std::function<void(uint64_t start, uint64_t count, unsigned state)> snap_record;
};

tree_report check_tree(const node_reader& read, uint64_t root, unsigned height, tree_kind kind, bool check_crc,
                       const tree_visit* visit = nullptr);

// The tree kind named "blockmap" or "snapmap"; false for another name.
bool tree_kind_by_name(const std::string& s, tree_kind* k);

}  // namespace vudck
