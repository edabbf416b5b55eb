// The offline checker's check of a pool's volume chains: from the super
// block's sb_vroot along vh_nblock (newest to oldest top-level volumes) and
// from each base volume's vh_snap along its snapshots. Every header must be
// a sound volume header (magic, checksum, state, read-only flag, roots that
// are metadata blocks of the pool holding a node of the right kind), no
// block may be its own successor or be reached twice (a cycle, or a header
// in two chains), and a snapshot has no snapshot chain of its own. Each
// tree a header names is checked whole (vudck_btree.h).
//
// Written from the format's own rules and sharing no code with the store.
// Nothing read is trusted: a bad link is a problem, never a crash, and the
// walk ends at the first bad link of a chain.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "tools/vudck/vudck_btree.h"
#include "tools/vudck/vudck_format.h"

namespace vudck {

// One volume as its header says.
struct volume_entry {
  uint64_t block;   // the header block (with bit 63)
  uint64_t id;
  uint64_t parent;  // the base volume's header block; 0 for a top-level volume
  uint64_t root, snap_root;
  uint8_t state, readonly, rlevel, snap_level;
};

struct volumes_report {
  std::vector<volume_entry> volumes;  // in chain order, each base followed by its snapshots
  std::vector<std::string> problems;
};

// `read(meta, n, buf)` reads block n of the metadata device (meta true) or
// the data device; `two` says whether the pool has a metadata device;
// `meta_end` is the end of the metadata blocks' positions (the device's
// block count).
template <class Reader>
volumes_report check_volumes(const Reader& read, bool two, uint64_t meta_end) {
  volumes_report r;
  constexpr uint64_t kMeta = uint64_t(1) << 63;
  auto problem = [&](uint64_t b, const std::string& s) {
    r.problems.push_back("volume header " + dec(b & ~kMeta) + ": " + s);
  };
  uint8_t buf[kBlock];
  const auto meta_ok = [&](uint64_t b) { return (b >> 63) != 0 && (b & ~kMeta) >= 256 && (b & ~kMeta) < meta_end; };
  // Each tree once (snapshots share their base's block map): every node
  // checked by the tree check.
  std::set<uint64_t> trees;
  const auto tree_ok = [&](uint64_t root, uint8_t level, tree_kind kind, const char* what, uint64_t hb) {
    if (!meta_ok(root)) return problem(hb, std::string(what) + " " + blockno(root) + " is not a metadata block of the pool");
    if (!trees.insert(root).second) return;
    const tree_report t = check_tree(
        [&](uint64_t n, uint8_t* node) { return meta_ok(n) && read(two, n & ~kMeta, node); }, root, level, kind, true);
    for (const auto& p : t.problems) problem(hb, std::string(what) + ": " + p);
  };
  if (!read(two, 0, buf)) {
    r.problems.push_back("block 0 cannot be read");
    return r;
  }
  std::set<uint64_t> seen;
  // Walks one chain; base: the header block of its base volume (0 for the
  // top-level chain).
  auto walk = [&](auto&& self, uint64_t first, uint64_t base) -> void {
    for (uint64_t b = first; b != 0;) {
      if (!meta_ok(b)) return problem(b, "linked, but not a metadata block of the pool");
      if (!seen.insert(b).second) return problem(b, "reached twice (a cycle, or a header in two chains)");
      if (!read(two, b & ~kMeta, buf)) return problem(b, "cannot be read");
      if (le(buf, 4) != 0xdeaf3149) return problem(b, "magic " + hex(le(buf, 4)) + " is not a volume header's");
      if (le(buf + 4, 4) != block_crc(buf)) problem(b, "checksum mismatch");
      volume_entry e{b, le(buf + 8, 8), base, le(buf + 40, 8), le(buf + 48, 8), buf[115], buf[114], buf[112], buf[113]};
      const uint64_t next = le(buf + 24, 8), snap = le(buf + 32, 8);
      r.volumes.push_back(e);
      if (next == b) return problem(b, "its own successor");
      if (snap == b) return problem(b, "its own snapshot chain");
      if (e.state > 2) problem(b, "state " + dec(e.state));
      if (e.readonly > 1) problem(b, "read-only flag " + dec(e.readonly));
      if (e.rlevel >= 16 || e.snap_level >= 16) problem(b, "tree height out of range");
      // A removal that stopped midway may have freed a hidden volume's
      // block map already.
      const bool map_freed = e.root == ~uint64_t(0) && e.state != 0;
      if (e.rlevel < 16 && !map_freed) tree_ok(e.root, e.rlevel, tree_kind::blockmap, "block map", b);
      if (e.snap_root != ~uint64_t(0)) {
        if (e.snap_level < 16) tree_ok(e.snap_root, e.snap_level, tree_kind::snapmap, "snapshot map", b);
      } else if (base != 0 && e.state != 2) {
        problem(b, "a snapshot without a snapshot map that is not being destroyed");
      }
      if (base != 0 && snap != 0) {
        problem(b, "a snapshot with snapshots of its own");
      } else if (snap != 0) {
        self(self, snap, b);
      }
      b = next;
    }
  };
  walk(walk, le(buf + 56, 8), 0);
  return r;
}

}  // namespace vudck
