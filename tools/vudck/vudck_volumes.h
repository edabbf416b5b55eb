// The offline checker's check of a pool's volume chains: from the super
// block's sb_vroot along vh_nblock (newest to oldest top-level volumes) and
// from each base volume's vh_snap along its snapshots. Every header must be
// a sound volume header (magic, checksum, state, read-only flag, roots that
// are metadata blocks of the pool holding a node of the right kind), no
// block may be its own successor or be reached twice (a cycle, or a header
// in two chains), and a snapshot has no snapshot chain of its own.
//
// Written from the format's own rules and sharing no code with the store.
// Nothing read is trusted: a bad link is a problem, never a crash, and the
// walk ends at the first bad link of a chain.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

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
  // The node kind a tree root must hold: a leaf of `leaf_magic` at height 0,
  // else an inner node.
  const auto root_ok = [&](uint64_t b, uint8_t level, uint32_t leaf_magic, const char* what, uint64_t hb) {
    if (!meta_ok(b)) return problem(hb, std::string(what) + " " + blockno(b) + " is not a metadata block of the pool");
    uint8_t node[kBlock];
    if (!read(two, b & ~kMeta, node)) return problem(hb, std::string(what) + " " + blockno(b) + " cannot be read");
    const uint32_t m = uint32_t(le(node, 4));
    const uint32_t want = level == 0 ? leaf_magic : 0x8457acdeu;
    if (m != want) problem(hb, std::string(what) + " " + blockno(b) + " holds magic " + hex(m) + ", not " + hex(want));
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
      root_ok(e.root, e.rlevel, 0x4ac8dfa6u, "block-map root", b);
      if (e.snap_root != ~uint64_t(0)) {
        root_ok(e.snap_root, e.snap_level, 0x5bd7ca43u, "snapshot-map root", b);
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
