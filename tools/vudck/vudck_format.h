// Decoders of every block kind of the native volume store's on-disk format,
// for the offline checker: pool and journal super blocks, journal blocks
// with their records, volume headers, B-tree inner nodes, block-map and
// snapshot-map leaves, trash blocks, chunk-state summary and bitmap blocks.
//
// Written from the format's own tables and deliberately sharing nothing with
// the store's code (its own CRC table, its own offsets), so that an encoding
// mistake of the store shows up here instead of being repeated. A decoder
// never trusts the block: counts and lengths are checked against the block
// and a malformed part is reported as a field named "error".
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/vudck/vudck_journal.h"

namespace vudck {

constexpr size_t kBlock = 4096;

// CRC-32C (reflected 0x82F63B78) from a 256-entry table, initial value 0,
// no final inversion: the block checksum, computed with the CRC field 0.
inline uint32_t crc32c_raw(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c;
}

inline uint32_t block_crc(const uint8_t* b) {
  uint8_t copy[kBlock];
  memcpy(copy, b, kBlock);
  memset(copy + 4, 0, 4);
  return crc32c_raw(copy, kBlock);
}

// Little-endian field readers.
inline uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

using fields = std::vector<std::pair<std::string, std::string>>;

enum class kind {
  unknown,
  pool_super,
  journal_super,
  journal_block,
  volume_header,
  btree_inner,
  blockmap_leaf,
  snapmap_leaf,
  trash,
  summary,
  bitmap
};

struct magic_kind {
  uint32_t magic;
  kind k;
  const char* name;
};
inline constexpr magic_kind kMagics[] = {
    {0x5f5f5f5f, kind::pool_super, "pool-super"},       {0xde1a5720, kind::journal_super, "journal-super"},
    {0xbc5452af, kind::journal_block, "journal-block"}, {0xdeaf3149, kind::volume_header, "volume-header"},
    {0x8457acde, kind::btree_inner, "btree-inner"},     {0x4ac8dfa6, kind::blockmap_leaf, "blockmap-leaf"},
    {0x5bd7ca43, kind::snapmap_leaf, "snapmap-leaf"},   {0x352afb75, kind::trash, "trash"},
};

inline const char* kind_name(kind k) {
  for (const auto& m : kMagics)
    if (m.k == k) return m.name;
  return k == kind::summary ? "summary" : k == kind::bitmap ? "bitmap" : "unknown";
}

inline kind kind_by_name(const std::string& s) {
  for (const auto& m : kMagics)
    if (s == m.name) return m.k;
  if (s == "summary") return kind::summary;
  if (s == "bitmap") return kind::bitmap;
  return kind::unknown;
}

// The kind a block's magic names (summary and bitmap blocks have none).
inline kind detect(const uint8_t* b) {
  const uint32_t m = uint32_t(le(b, 4));
  for (const auto& k : kMagics)
    if (k.magic == m) return k.k;
  return kind::unknown;
}

inline std::string hex(uint64_t v) {
  char s[24];
  snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}
inline std::string dec(uint64_t v) { return std::to_string(v); }
// A block number: "none" for all ones, "meta N" for a metadata block.
inline std::string blockno(uint64_t v) {
  if (v == ~uint64_t(0)) return "none";
  if (v >> 63) return "meta " + dec(v & ~(uint64_t(1) << 63));
  return dec(v);
}

inline void head(fields& f, const uint8_t* b, const char* magic_name, const char* crc_name) {
  f.emplace_back(magic_name, hex(le(b, 4)));
  const uint32_t stored = uint32_t(le(b + 4, 4)), computed = block_crc(b);
  f.emplace_back(crc_name, hex(stored) + (stored == computed ? " ok" : " bad, computed " + hex(computed)));
}

// Checks that the first `cap` bytes at `idx` are a permutation of 0..cap-1;
// returns false (and says so) otherwise.
inline bool index_ok(fields& f, const uint8_t* idx, unsigned cap, unsigned nkeys) {
  std::vector<bool> seen(cap, false);
  for (unsigned i = 0; i < cap; ++i) {
    if (idx[i] >= cap || seen[idx[i]]) {
      f.emplace_back("error", "index array is not a permutation of the slots");
      return false;
    }
    seen[idx[i]] = true;
  }
  if (nkeys > cap) {
    f.emplace_back("error", "nkeys " + dec(nkeys) + " above capacity " + dec(cap));
    return false;
  }
  return true;
}

inline void pool_super(fields& f, const uint8_t* b) {
  head(f, b, "sb_magic", "sb_crc");
  f.emplace_back("sb_pid", dec(le(b + 8, 4)));
  f.emplace_back("sb_version", dec(le(b + 12, 4)));
  const char* names[] = {"sb_mblocks", "sb_tblocks", "sb_blocks", "sb_cblocks", "sb_bblocks",
                         "sb_vroot",   "sb_trashcan", "sb_ctime", "sb_nmounts"};
  for (int i = 0; i < 9; ++i) {
    const uint64_t v = le(b + 16 + 8 * i, 8);
    f.emplace_back(names[i], (i == 5 || i == 6) ? blockno(v) : dec(v));
  }
}

inline void journal_super(fields& f, const uint8_t* b) {
  head(f, b, "js_magic", "js_crc");
  f.emplace_back("js_journalBlock", dec(le(b + 8, 8)));
  f.emplace_back("js_journalSize", dec(le(b + 16, 8)));
  f.emplace_back("js_nextTranId", dec(le(b + 24, 8)));
  f.emplace_back("js_replayCount", dec(le(b + 32, 8)));
  f.emplace_back("js_cookie", hex(le(b + 40, 4)));
  f.emplace_back("js_version", dec(le(b + 44, 4)));
  f.emplace_back("js_dirty", dec(b[48]));
}

inline void journal_block(fields& f, const uint8_t* b) {
  head(f, b, "jb_magic", "jb_crc");
  f.emplace_back("jb_seq", dec(le(b + 8, 8)));
  f.emplace_back("jb_cookie", hex(le(b + 16, 4)));
  f.emplace_back("jb_unused", dec(le(b + 20, 2)));
  f.emplace_back("jb_tseg", dec(b[22]));
  std::vector<record> records;
  const std::string error = parse_block_records(b, 0, &records);
  for (const record& r : records) f.emplace_back("record", describe(r));
  if (!error.empty()) f.emplace_back("error", error);
}

inline void volume_header(fields& f, const uint8_t* b) {
  head(f, b, "vh_magic", "vh_crc");
  const char* names[] = {"vh_id",      "vh_size",    "vh_nblock",      "vh_snap",          "vh_root",
                         "vh_snapRoot", "vh_blocks", "vh_lblock",      "vh_lmblock",       "vh_snapBlock",
                         "vh_versionStart", "vh_cversionStart", "vh_ctime"};
  for (int i = 0; i < 13; ++i) {
    const uint64_t v = le(b + 8 + 8 * i, 8);
    const bool is_block = i >= 2 && i <= 5;
    f.emplace_back(names[i], is_block || i == 7 || i == 8 || i == 9 ? blockno(v) : dec(v));
  }
  const char* small[] = {"vh_rlevel", "vh_snapRootLevel", "vh_readonly", "vh_state", "vh_oldSnap"};
  for (int i = 0; i < 5; ++i) f.emplace_back(small[i], dec(b[112 + i]));
}

inline void btree_inner(fields& f, const uint8_t* b) {
  head(f, b, "bt_magic", "bt_crc");
  const unsigned n = b[263];
  f.emplace_back("bt_nkeys", dec(n));
  f.emplace_back("bt_right", blockno(le(b + 264, 8)));
  if (!index_ok(f, b + 24, 239, n)) return;
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* r = b + 272 + 16 * b[24 + i];
    f.emplace_back("record", "key " + dec(le(r, 8)) + " block " + blockno(le(r + 8, 8)));
  }
}

inline void blockmap_leaf(fields& f, const uint8_t* b) {
  head(f, b, "bl_magic", "bl_crc");
  const unsigned n = b[135];
  f.emplace_back("bl_nkeys", dec(n));
  if (!index_ok(f, b + 8, 110, n)) return;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned slot = b[8 + i];
    const uint8_t* r = b + 136 + 20 * slot;
    f.emplace_back("record", "off " + dec(le(r, 8)) + " block " + blockno(le(r + 8, 8)) + " crc " +
                                 hex(le(r + 16, 4)) + " version " + dec(le(b + 2336 + 8 * slot, 8)) +
                                 " cversion " + dec(le(b + 3216 + 8 * slot, 8)));
  }
}

inline void snapmap_leaf(fields& f, const uint8_t* b) {
  head(f, b, "sl_magic", "sl_crc");
  const unsigned n = b[255];
  f.emplace_back("sl_nkeys", dec(n));
  if (!index_ok(f, b + 8, 240, n)) return;
  static const char* states[] = {"not-shared", "shared", "pass-through", "branched"};
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* r = b + 256 + 16 * b[8 + i];
    const uint64_t w = le(r + 8, 8);
    f.emplace_back("record", "off " + blockno(le(r, 8)) + " count " + dec(w >> 2) + " state " + states[w & 3]);
  }
}

inline void trash(fields& f, const uint8_t* b) {
  head(f, b, "tr_magic", "tr_crc");
  f.emplace_back("tr_next", blockno(le(b + 8, 8)));
  f.emplace_back("tr_fsync", dec(le(b + 16, 8)));
  const unsigned n = b[24];
  f.emplace_back("tr_used", dec(n));
  if (n > 92) {
    f.emplace_back("error", "tr_used above 92");
    return;
  }
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* r = b + 48 + 44 * i;
    f.emplace_back("record", "vid " + dec(le(r, 8)) + " off " + dec(le(r + 8, 8)) + " block " +
                                 blockno(le(r + 16, 8)) + " crc " + hex(le(r + 24, 4)) + " version " +
                                 dec(le(r + 28, 8)) + " cversion " + dec(le(r + 36, 8)));
  }
}

// A summary block covers chunks [first, first + 16384).
inline void summary(fields& f, const uint8_t* b, uint64_t first) {
  static const char* states[] = {"never-used", "available", "loaded", "full"};
  uint64_t count[4] = {};
  for (unsigned c = 0; c < 16384; ++c) ++count[(b[c / 4] >> (2 * (c % 4))) & 3];
  for (int s = 0; s < 4; ++s) f.emplace_back(states[s], dec(count[s]));
  for (unsigned c = 0; c < 16384; ++c) {
    const unsigned s = (b[c / 4] >> (2 * (c % 4))) & 3;
    if (s != 0) f.emplace_back("chunk", dec(first + c) + " " + states[s]);
  }
}

// A bitmap block of the chunk starting at block `start`: runs of allocated
// blocks.
inline void bitmap(fields& f, const uint8_t* b, uint64_t start) {
  uint64_t used = 0;
  for (size_t i = 0; i < kBlock; ++i) used += unsigned(__builtin_popcount(b[i]));
  f.emplace_back("allocated", dec(used));
  for (unsigned j = 0; j < 32768;) {
    if (!((b[j / 8] >> (j % 8)) & 1)) {
      ++j;
      continue;
    }
    unsigned k = j;
    while (k < 32768 && ((b[k / 8] >> (k % 8)) & 1)) ++k;
    f.emplace_back("run", blockno(start + j) + " count " + dec(k - j));
    j = k;
  }
}

// Decodes one block as `k` (kind::unknown: by its magic). `base` is the
// first chunk of a summary block or the first block of a bitmap's chunk.
inline fields decode(const uint8_t* b, kind k, uint64_t base = 0) {
  fields f;
  if (k == kind::unknown) k = detect(b);
  f.emplace_back("kind", kind_name(k));
  switch (k) {
    case kind::pool_super: pool_super(f, b); break;
    case kind::journal_super: journal_super(f, b); break;
    case kind::journal_block: journal_block(f, b); break;
    case kind::volume_header: volume_header(f, b); break;
    case kind::btree_inner: btree_inner(f, b); break;
    case kind::blockmap_leaf: blockmap_leaf(f, b); break;
    case kind::snapmap_leaf: snapmap_leaf(f, b); break;
    case kind::trash: trash(f, b); break;
    case kind::summary: summary(f, b, base); break;
    case kind::bitmap: bitmap(f, b, base); break;
    case kind::unknown: f.emplace_back("magic", hex(le(b, 4))); break;
  }
  return f;
}

}  // namespace vudck
