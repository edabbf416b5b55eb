/*
 * Walks a tree depth first and left to right, adding each problem to the report instead of
 * stopping at the first. node() admits a block, reads it and checks its magic, then hands it to
 * inner(), which narrows the key range for every child and calls node() one level down, or at
 * level 0 to the leaf method for the tree's kind. The set of visited blocks and the end of the
 * last record live for the whole walk, so record order is checked across leaf boundaries too; that
 * depends on children being visited in ascending key order.
 */
#include "tools/vudck/vudck_btree.h"

#include <set>

#include "tools/vudck/vudck_format.h"

namespace vudck {

namespace {

constexpr uint64_t kMeta = uint64_t(1) << 63;
constexpr uint64_t kNone = ~uint64_t(0);
// Bounds the recursion: each node() frame holds a 4096-byte buffer, and levels 16 down to 0 make
// at most 17 of them.
constexpr unsigned kMaxHeight = 16;

struct walker {
  const node_reader& read;
  tree_kind kind;
  bool check_crc;
  tree_report& r;
  const tree_visit* visit;
  std::set<uint64_t> seen;
  bool have_last = false;
  uint64_t last_end = 0;  // one past the previous leaf's last key or range

  void problem(uint64_t block, const std::string& what) { r.problems.push_back("node " + blockno(block) + ": " + what); }

  // The index array: a permutation of 0..cap-1 with nkeys <= cap.
  bool index_ok(uint64_t block, const uint8_t* idx, unsigned cap, unsigned n) {
    std::vector<bool> s(cap, false);
    for (unsigned i = 0; i < cap; ++i) {
      // The bound is tested first because the entry then indexes s. Free slots are checked as well
      // as used ones.
      if (idx[i] >= cap || s[idx[i]]) {
        problem(block, "index array is not a permutation of the slots");
        return false;
      }
      s[idx[i]] = true;
    }
    // The count is a single byte and can exceed every capacity used here; callers would then take
    // bytes past the index array as slot numbers.
    if (n > cap) {
      problem(block, "count " + dec(n) + " above capacity " + dec(cap));
      return false;
    }
    return true;
  }

  // A key inside the node's range, above the previous one.
  void in_range(uint64_t block, const char* what, uint64_t key, uint64_t lower, uint64_t upper) {
    if (key < lower || key >= upper)
      problem(block, std::string(what) + " " + dec(key) + " outside [" + dec(lower) + ", " + dec(upper) + ")");
  }

  void leaf_order(uint64_t block, uint64_t start, uint64_t end) {
    // last_end is exclusive, so touching ranges pass: after a range at 10 of 5 blocks, 15 is a
    // valid start and 14 is not. A block-map record ends at off + 1, which makes a duplicate
    // offset fail.
    if (have_last && start < last_end)
      problem(block, "key " + dec(start) + " not above the previous record's " + dec(last_end - 1));
    have_last = true;
    last_end = end;
    if (r.records == 0 || start < r.first_key) r.first_key = start;
    if (end - 1 > r.last_key) r.last_key = end - 1;
    ++r.records;
  }

  void node(uint64_t block, unsigned level, uint64_t lower, uint64_t upper) {
    // All ones has the metadata bit set as well, so kNone needs its own test.
    if (block == kNone || (block & kMeta) == 0) {
      problem(block, "a child that is not a metadata block");
      return;
    }
    if (!seen.insert(block).second) {
      problem(block, "reached twice");
      return;
    }
    uint8_t b[kBlock];
    if (!read(block, b)) {
      problem(block, "cannot be read");
      return;
    }
    ++r.nodes;
    if (visit != nullptr && visit->node) visit->node(block);
    // A mismatch does not end the visit, so structural damage in the same node is reported too.
    if (check_crc && le(b + 4, 4) != block_crc(b)) problem(block, "checksum mismatch");
    const uint32_t magic = uint32_t(le(b, 4));
    const uint32_t leaf_magic = kind == tree_kind::blockmap ? 0x4ac8dfa6 : 0x5bd7ca43;
    if (level > 0) {
      if (magic != 0x8457acde) {
        problem(block, "magic " + hex(magic) + " at level " + dec(level) + " (an inner node expected)");
        return;
      }
      inner(block, b, level, lower, upper);
    } else {
      if (magic != leaf_magic) {
        problem(block, "magic " + hex(magic) + " at level 0 (a " +
                           (kind == tree_kind::blockmap ? "block-map" : "snapshot-map") + " leaf expected)");
        return;
      }
      if (kind == tree_kind::blockmap)
        map_leaf(block, b, lower, upper);
      else
        snap_leaf(block, b, lower, upper);
    }
  }

  void inner(uint64_t block, const uint8_t* b, unsigned level, uint64_t lower, uint64_t upper) {
    const unsigned n = b[263];
    if (!index_ok(block, b + 24, 239, n)) return;
    uint64_t prev = lower;
    // Children are gathered before any is walked, so one bad separator keeps the walk out of all
    // of them. In a node of range [0, 100), separators 40 and 70 give [0, 40), [40, 70) and [70,
    // 100).
    std::vector<std::pair<uint64_t, uint64_t>> children;  // {block, upper}
    for (unsigned i = 0; i < n; ++i) {
      const uint8_t* rec = b + 272 + 16 * b[24 + i];
      const uint64_t key = le(rec, 8);
      if (key <= prev || key >= upper) {
        problem(block, "separator " + dec(key) + " leaves an empty or reversed range after " + dec(prev) +
                           " (node range [" + dec(lower) + ", " + dec(upper) + "))");
        return;
      }
      children.emplace_back(le(rec + 8, 8), key);
      prev = key;
    }
    // The rightmost child has no separator of its own and takes the node's upper bound; with a
    // count of 0 it is the only child.
    children.emplace_back(le(b + 264, 8), upper);
    uint64_t lo = lower;
    for (const auto& [child, hi] : children) {
      node(child, level - 1, lo, hi);
      lo = hi;
    }
  }

  void map_leaf(uint64_t block, const uint8_t* b, uint64_t lower, uint64_t upper) {
    const unsigned n = b[135];
    if (!index_ok(block, b + 8, 110, n)) return;
    for (unsigned i = 0; i < n; ++i) {
      // The index lists slots in key order. The same slot number selects the record and its entry
      // in the separate version array at 2336.
      const unsigned slot = b[8 + i];
      const uint8_t* rec = b + 136 + 20 * slot;
      const uint64_t off = le(rec, 8), blk = le(rec + 8, 8);
      in_range(block, "offset", off, lower, upper);
      if (blk == kNone && le(b + 2336 + 8 * slot, 8) == 0)
        problem(block, "offset " + dec(off) + " has neither a block nor a version");
      if (visit != nullptr && visit->map_record) visit->map_record(off, blk);
      if (visit != nullptr && visit->map_entry) visit->map_entry(off, blk, uint32_t(le(rec + 16, 4)));
      leaf_order(block, off, off + 1);
    }
  }

  void snap_leaf(uint64_t block, const uint8_t* b, uint64_t lower, uint64_t upper) {
    const unsigned n = b[255];
    if (!index_ok(block, b + 8, 240, n)) return;
    for (unsigned i = 0; i < n; ++i) {
      const uint8_t* rec = b + 256 + 16 * b[8 + i];
      // The second word packs the state in its low two bits and the count above them: 22 is 5
      // blocks in state 2.
      const uint64_t off = le(rec, 8), count = le(rec + 8, 8) >> 2;
      // An empty range has no last key for leaf_order() to record, so it is neither counted nor
      // passed to the visitor.
      if (count == 0) {
        problem(block, "range at " + blockno(off) + " is empty");
        continue;
      }
      in_range(block, "range start", off, lower, upper);
      if (count > upper - off)
        problem(block, "range at " + blockno(off) + " of " + dec(count) + " blocks runs past " + dec(upper));
      leaf_order(block, off, off + count);
      if (visit != nullptr && visit->snap_record) visit->snap_record(off, count, unsigned(le(rec + 8, 8) & 3));
    }
  }
};

}  // namespace

tree_report check_tree(const node_reader& read, uint64_t root, unsigned height, tree_kind kind, bool check_crc,
                       const tree_visit* visit) {
  tree_report r;
  if (height > kMaxHeight) {
    r.problems.push_back("height " + dec(height) + " above " + dec(kMaxHeight));
    return r;
  }
  walker w{read, kind, check_crc, r, visit, {}};
  // The root starts with the full key range; at height 0 it is itself the leaf.
  w.node(root, height, 0, kNone);
  return r;
}

bool tree_kind_by_name(const std::string& s, tree_kind* k) {
  if (s == "blockmap") *k = tree_kind::blockmap;
  else if (s == "snapmap") *k = tree_kind::snapmap;
  else return false;
  return true;
}

}  // namespace vudck
