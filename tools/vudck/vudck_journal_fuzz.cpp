// libFuzzer target: journal images through the checker's reader, record
// decoder and read-only replay. Built with clang by fuzz/ (scripts/fuzz.sh).
//
// The input's first byte chooses how much of the format is set right, so
// that most inputs get past the magic numbers and checksums to the records:
// bit 0 writes a valid super block (else the input's next 64 bytes are its
// start), bit 1 seals every block with its checksum, bit 2 reads a clean
// journal's run too, bit 3 sets each log block's magic and cookie. The rest
// is cut into pieces of 512 bytes, each the start of a log block from
// block 256 on (the rest of the block is zeros), on a journal of the
// smallest layout.
#include <stdint.h>
#include <string.h>

#include <map>
#include <vector>

#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"

namespace {

constexpr uint64_t kBlocks = 64 * 257;  // the smallest layout: S = 257

void put(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

void seal(uint8_t* b) {
  put(b + 4, 0, 4);
  put(b + 4, vudck::crc32c_raw(b, vudck::kBlock), 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  std::map<uint64_t, std::vector<uint8_t>> dev;
  std::vector<uint8_t>& sb = dev[0];
  sb.assign(vudck::kBlock, 0);
  if (mode & 1) {
    put(sb.data(), 0xde1a5720, 4);
    put(sb.data() + 8, 256, 8);
    put(sb.data() + 16, kBlocks * vudck::kBlock, 8);
    put(sb.data() + 40, 0xc0ffee, 4);
    put(sb.data() + 44, 5, 4);
    sb[48] = 1;
  } else {
    const size_t n = std::min<size_t>(64, size);
    memcpy(sb.data(), data, n);
    data += n;
    size -= n;
  }
  if (mode & 2) seal(sb.data());
  const uint32_t cookie = uint32_t(vudck::le(sb.data() + 40, 4));
  for (uint64_t at = 256; size > 0 && at < kBlocks; ++at) {
    std::vector<uint8_t> b(vudck::kBlock, 0);
    const size_t n = std::min<size_t>(512, size);
    memcpy(b.data(), data, n);
    data += n;
    size -= n;
    if (mode & 8) {
      put(b.data(), 0xbc5452af, 4);
      put(b.data() + 16, cookie, 4);
    }
    if (mode & 2) seal(b.data());
    dev[at] = std::move(b);
  }
  const vudck::journal_block_reader read = [&](uint64_t n, uint8_t* out) {
    if (n >= kBlocks) return false;
    auto it = dev.find(n);
    if (it == dev.end())
      memset(out, 0, vudck::kBlock);
    else
      memcpy(out, it->second.data(), vudck::kBlock);
    return true;
  };
  vudck::journal_run run;
  if (!vudck::read_journal(read, kBlocks, &run, (mode & 4) != 0).empty()) return 0;
  for (const auto& r : run.records) (void)vudck::describe(r);
  // A one-device pool 7 of 1 GiB that holds only its super block.
  uint8_t super[vudck::kBlock] = {};
  put(super, 0x5f5f5f5f, 4);
  put(super + 8, 7, 4);
  put(super + 12, 5, 4);
  put(super + 24, 262144, 8);
  put(super + 32, 266, 8);
  put(super + 40, 1, 8);
  put(super + 48, 9, 8);
  seal(super);
  const vudck::pool_block_reader pool = [&](bool meta, uint64_t n, uint8_t* out) {
    if (meta || n >= 262144) return false;
    if (n == 0)
      memcpy(out, super, vudck::kBlock);
    else
      memset(out, 0, vudck::kBlock);
    return true;
  };
  const vudck::pool_view v = vudck::replay_pool(run, pool, false);
  uint8_t b[vudck::kBlock];
  for (const auto& [k, blk] : v.written) (void)vudck::through(v, pool)(k.first, k.second, b);
  return 0;
}
