// The offline checker's check of a whole pool: the super block and the
// geometry recomputed from its fields, every chunk's summary state against
// its bitmap, the count of blocks in use against the bitmaps, and the
// volume chains (vudck_volumes.h), and the accounting of every block in use
// (vudck_space.h).
//
// Like the decoders, written from the format's own rules and sharing no code
// with the store, so that a geometry or accounting mistake of the store
// shows up here. Nothing read is trusted: a device too short for what its
// super block says is a problem, never a crash.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_space.h"
#include "tools/vudck/vudck_volumes.h"

namespace vudck {

struct pool_report {
  fields info;                        // what was found, field by field
  std::vector<std::string> problems;  // empty: the pool is consistent
};

// `data_blocks` / `meta_blocks`: the sizes of the devices (0: no metadata
// device). With `reach`, every allocated block is also accounted for
// (check_space): a pool whose blocks were allocated by hand, as some tests
// of the allocator do, is checked without it.
inline pool_report check_pool(const block_reader& read, uint64_t data_blocks, uint64_t meta_blocks,
                              bool reach = false) {
  pool_report r;
  auto problem = [&](const std::string& s) { r.problems.push_back(s); };
  const bool two = meta_blocks != 0;
  uint8_t b[kBlock];
  if (!read(two, 0, b)) {
    problem("block 0 cannot be read");
    return r;
  }
  if (le(b, 4) != 0x5f5f5f5f || le(b + 12, 4) != 5) {
    problem("block 0 is not a pool super block");
    return r;
  }
  if (le(b + 4, 4) != block_crc(b)) problem("super block checksum mismatch");
  const uint64_t mb = le(b + 16, 8), tb = le(b + 24, 8), used = le(b + 32, 8), cb = le(b + 40, 8),
                 bb = le(b + 48, 8);
  r.info.emplace_back("pool", dec(le(b + 8, 4)));
  const uint64_t bytes = (tb + mb) * kBlock;
  if (cb != bytes / (uint64_t(1) << 41) + 1) problem("sb_cblocks " + dec(cb) + " does not fit the pool size");
  if (bb != bytes / (uint64_t(1) << 27) + 1) problem("sb_bblocks " + dec(bb) + " does not fit the pool size");
  if (tb > data_blocks) problem("sb_tblocks " + dec(tb) + " beyond the data device's " + dec(data_blocks));
  if (two != (mb != 0)) problem("sb_mblocks " + dec(mb) + " but the metadata device has " + dec(meta_blocks));
  if (two && mb > meta_blocks) problem("sb_mblocks beyond the metadata device");
  if (used >= tb) problem("sb_blocks " + dec(used) + " not below sb_tblocks " + dec(tb));
  // Each area device: whole chunks of 32768 from block 256, then the
  // summary blocks, then the bitmaps.
  const uint64_t area_dev = two ? mb : tb;
  if (area_dev < 256 + cb + bb) {
    problem("device too small for its summary and bitmap blocks");
    return r;
  }
  const uint64_t area_end = 256 + (area_dev - 256 - cb - bb) / 32768 * 32768;
  uint64_t data_chunks, meta_chunks = 0;
  if (two) {
    if (tb % 32768 != 0) problem("sb_tblocks of a pool with a metadata device is not whole chunks");
    data_chunks = (tb - 256) / 32768;
    meta_chunks = (area_end - 256) / 32768;
  } else {
    data_chunks = (area_end - 256) / 32768;
  }
  const uint64_t chunks = data_chunks + meta_chunks;
  r.info.emplace_back("chunks", dec(chunks));
  r.info.emplace_back("summary", blockno(area_end | (uint64_t(1) << 63)));
  r.info.emplace_back("bitmaps", blockno((area_end + cb) | (uint64_t(1) << 63)) + " count " + dec(bb));
  if (chunks > bb) problem("more chunks than bitmap blocks");

  uint64_t bits = 0;
  uint64_t states[4] = {};
  uint8_t sum[kBlock], map[kBlock];
  for (uint64_t s = 0; s < cb; ++s) {
    if (!read(two, area_end + s, sum)) {
      problem("summary block " + dec(area_end + s) + " cannot be read");
      return r;
    }
    for (uint64_t i = 0; i < 16384; ++i) {
      const uint64_t c = s * 16384 + i;
      const unsigned st = (sum[i / 4] >> (2 * (i % 4))) & 3;
      if (c >= chunks) {
        if (st != 0) problem("chunk " + dec(c) + " past the last chunk has state " + dec(st));
        continue;
      }
      ++states[st];
      if (st == 0) continue;  // never used: its bitmap block was never written
      if (st == 2) problem("chunk " + dec(c) + " still marked loaded: the store did not stop cleanly");
      if (!read(two, area_end + cb + c, map)) {
        problem("bitmap block of chunk " + dec(c) + " cannot be read");
        continue;
      }
      uint64_t n = 0;
      for (size_t k = 0; k < kBlock; ++k) n += unsigned(__builtin_popcount(map[k]));
      bits += n;
      if ((st == 3) != (n == 32768))
        problem("chunk " + dec(c) + " state " + dec(st) + " with " + dec(n) + " blocks allocated");
    }
  }
  r.info.emplace_back("never-used", dec(states[0]));
  r.info.emplace_back("available", dec(states[1]));
  r.info.emplace_back("loaded", dec(states[2]));
  r.info.emplace_back("full", dec(states[3]));
  r.info.emplace_back("allocated", dec(bits));
  const uint64_t after_format = two ? 256 : 256 + cb + bb;
  if (used != after_format + bits)
    problem("sb_blocks " + dec(used) + " but " + dec(after_format) + " fixed and " + dec(bits) + " allocated");
  const volumes_report vr = check_volumes(read, two, area_dev);
  r.info.emplace_back("volumes", dec(vr.volumes.size()));
  for (const auto& p : vr.problems) problem(p);
  pool_geometry g;
  if (reach && geometry_of(b, data_blocks, meta_blocks, &g).empty()) {
    space_report sr = check_space(read, g);
    r.info.insert(r.info.end(), sr.info.begin(), sr.info.end());
    for (const auto& p : sr.problems) problem(p);
  }
  return r;
}

}  // namespace vudck
