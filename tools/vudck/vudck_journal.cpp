// The journal reader: super block, run detection, records. See
// vudck_journal.h.
#include "tools/vudck/vudck_journal.h"

#include <string.h>

#include "tools/vudck/vudck_format.h"

namespace vudck {

// Turns the raw blocks of a journal device into a journal_run, or into a message saying why it
// cannot. read_journal checks the super block, finds the run's newest block by binary search,
// takes the tail segment from it and walks from tail to head, handing blocks to
// parse_block_records, which appends to the run's one record list. Malformed input gives a
// non-empty return string, while a block that does not continue the run just ends the walk, with
// the reason in `end`. One size table serves both the parser and record_size, so the two agree on
// lengths.
const char* record_name(unsigned t) {
  static const char* const names[] = {"TW_EXTENT_ALLOC",  "TW_EXTENT_FREED", "TW_BLOCK_DATA",    "TW_BLOCK_ZERO_DATA",
                                      "TW_BTLEAF_INIT",   "TW_BTNODE_INIT",  "TW_TRASH_INIT",    "TW_BLOCK_COPY",
                                      "TW_VOLUME_DELETE", "TW_POOL_FSYNC",   "TW_COMMIT_NODATA", "TW_COMMIT"};
  return t < kRecordTypes ? names[t] : "unknown";
}

namespace {

// Bytes of a record of each type before its variable part.
constexpr size_t kFixedSize[kRecordTypes] = {37, 37, 33, 33, 38, 33, 33, 37, 29, 21, 21, 30};

}  // namespace

// Works from the decoded fields and gives the length parse_block_records steps by: 10 data bytes
// make 33 + 10 = 43, a commit with 3 usage pairs 30 + 48 = 78. An unknown type gives 0 before the
// table is indexed.
size_t record_size(const record& r) {
  if (r.type >= kRecordTypes) return 0;
  if (r.type == block_data) return kFixedSize[block_data] + r.len;
  if (r.type == commit) return kFixedSize[commit] + 16 * r.usage.size();
  return kFixedSize[r.type];
}

std::string describe(const record& r) {
  std::string s = "seq " + dec(r.seq) + " tid " + dec(r.tid) + " pid " + dec(r.pid) + " " + record_name(r.type);
  switch (r.type) {
    case extent_alloc:
    case extent_freed: return s + " start " + blockno(r.a) + " count " + dec(r.b);
    case block_data:
    case block_zero_data:
    case btnode_init:
    case trash_init: return s + " block " + blockno(r.a) + " off " + dec(r.off) + " len " + dec(r.len);
    case btleaf_init: return s + " leaf " + blockno(r.a) + " volume " + blockno(r.b) + " type " + dec(r.leaf_type);
    case block_copy: return s + " from " + blockno(r.a) + " to " + blockno(r.b);
    case volume_delete: return s + " header " + blockno(r.a);
    case commit:
      s += " sb_blocks " + dec(r.a) + " usage " + dec(r.usage.size());
      for (const auto& [h, n] : r.usage) s += " [" + blockno(h) + " " + dec(n) + "]";
      return s;
    default: return s;
  }
}

std::string parse_block_records(const uint8_t* b, uint64_t jblock, std::vector<record>* out) {
  // Refusing more than 4073 keeps `end` at 23 or above, so the room computed below cannot wrap.
  // Exactly 4073 is a block without records.
  const unsigned unused = unsigned(le(b + 20, 2));
  if (unused > kMaxUnused) return "jb_unused beyond the block";
  const size_t end = kBlock - unused;
  size_t o = kBlockHeader;
  while (o < end) {
    const size_t room = end - o;
    if (room < kRecordHeader) return "record header cut at " + dec(o);
    const uint8_t* h = b + o;
    record r;
    r.seq = le(h, 8);
    r.tid = le(h + 8, 8);
    r.pid = uint32_t(le(h + 16, 4));
    r.type = h[20];
    r.jblock = jblock;
    r.at = uint32_t(o);
    if (r.type >= kRecordTypes) return "unknown record type " + dec(r.type) + " at " + dec(o);
    size_t size = kFixedSize[r.type];
    // The fixed part must fit before a payload field is read. Variable parts are checked again
    // once their length is known.
    if (room < size) return "record cut at " + dec(o);
    const uint8_t* p = h + kRecordHeader;
    switch (r.type) {
      case extent_alloc:
      case extent_freed:
      case block_copy:
        r.a = le(p, 8);
        r.b = le(p + 8, 8);
        break;
      case block_data:
      case block_zero_data:
      case btnode_init:
      case trash_init:
        r.a = le(p, 8);
        r.off = uint16_t(le(p + 8, 2));
        r.len = uint16_t(le(p + 10, 2));
        if (r.type == block_data) {
          size += r.len;
          if (room < size) return "record cut at " + dec(o);
          // Both fields are 16 bits wide and describe the target block, so the sum is taken in
          // size_t: 4090 + 10 = 4100 is refused.
          if (size_t(r.off) + r.len > kBlock) return "block data past the block's end at " + dec(o);
          r.data.assign(p + 12, p + 12 + r.len);
        }
        break;
      case btleaf_init:
        r.a = le(p, 8);
        r.b = le(p + 8, 8);
        r.leaf_type = p[16];
        if (r.leaf_type >= 2) return "leaf type " + dec(r.leaf_type) + " out of range at " + dec(o);
        break;
      case volume_delete:
        r.a = le(p, 8);
        break;
      case commit: {
        r.a = le(p, 8);
        const unsigned n = p[8];
        // The one-byte count can ask for 255 * 16 = 4080 bytes, more than a block has room for, so
        // this is checked before the pairs are read.
        size += 16 * size_t(n);
        if (room < size) return "record cut at " + dec(o);
        for (unsigned i = 0; i < n; ++i) r.usage.emplace_back(le(p + 9 + 16 * i, 8), le(p + 17 + 16 * i, 8));
        break;
      }
      default:  // pool_fsync, commit_nodata: no payload
        break;
    }
    out->push_back(std::move(r));
    o += size;
  }
  return "";
}

namespace {

jsuper parse_super(const uint8_t* b) {
  jsuper s;
  s.magic = uint32_t(le(b, 4));
  s.crc = uint32_t(le(b + 4, 4));
  s.crc_ok = s.crc == block_crc(b);
  s.journal_block = le(b + 8, 8);
  s.size = le(b + 16, 8);
  s.next_tran = le(b + 24, 8);
  s.replay_count = le(b + 32, 8);
  s.cookie = uint32_t(le(b + 40, 4));
  s.version = uint32_t(le(b + 44, 4));
  s.dirty = b[48];
  return s;
}

// Whether a log block is part of the run of `cookie`: magic, cookie and
// checksum.
bool of_run(const uint8_t* b, uint32_t cookie) {
  // The cookie tells this run's blocks from another run's, whose magic and checksum can be just as
  // valid. The checksum is computed only once the two cheap comparisons pass.
  return le(b, 4) == kJournalBlockMagic && le(b + 16, 4) == cookie && le(b + 4, 4) == block_crc(b);
}

}  // namespace

std::string read_journal(const journal_block_reader& read, uint64_t dev_blocks, journal_run* out, bool clean_too) {
  journal_run& r = *out;
  // Whatever `out` held is dropped. On a refusal it keeps what was read up to then.
  r = journal_run{};
  uint8_t b[kBlock];
  if (!read(0, b)) return "block 0 cannot be read";
  r.sb = parse_super(b);
  const jsuper& s = r.sb;
  if (s.magic != kJournalSuperMagic) return "block 0 is not a journal super block (magic " + hex(s.magic) + ")";
  if (s.version != kJournalVersion) return "journal version " + dec(s.version) + ", not 5";
  if (!s.crc_ok) return "journal super block checksum mismatch";
  if (s.journal_block != kLogStart) return "js_journalBlock " + dec(s.journal_block) + ", not 256";
  if (s.size == 0 || s.size % (kSegments * kBlock) != 0)
    return "js_journalSize " + dec(s.size) + " is not a multiple of 64 blocks";
  r.blocks = s.size / kBlock;
  if (r.blocks > dev_blocks)
    return "js_journalSize " + dec(s.size) + " beyond the device's " + dec(dev_blocks) + " blocks";
  r.seg_blocks = r.blocks / kSegments;
  // Segment 0 includes the 256 blocks before the log, so a segment must be longer than that: 257
  // blocks is the smallest accepted.
  if (r.seg_blocks <= kLogStart) return "segments of " + dec(r.seg_blocks) + " blocks leave no log after block 256";
  r.st = journal_run::state::clean;
  // A clean journal is not read further and its bounds stay 0. With clean_too the log is read but
  // `st` stays clean, which is why the assignments below test dirty again.
  if (s.dirty == 0 && !clean_too) return "";
  const auto read_block = [&](uint64_t n, uint8_t* buf) -> std::string {
    return read(n, buf) ? "" : "journal block " + dec(n) + " cannot be read";
  };
  if (auto e = read_block(kLogStart, b); !e.empty()) return e;
  if (!of_run(b, s.cookie)) {
    if (s.dirty != 0) r.st = journal_run::state::empty;
    return "";
  }
  if (s.dirty != 0) r.st = journal_run::state::dirty;
  r.found = true;
  // The head: the run's blocks ascend in sequence from block 256 up to the
  // newest; what follows is an older lap, another run or nothing.
  uint64_t last = le(b + 8, 8);
  unsigned tseg = b[22];
  uint64_t lo = kLogStart, hi = r.blocks - 1;
  // lo ends one past the last accepted block: a run in blocks 256 to 259 gives head 260. Block 256
  // already passed of_run and its own sequence seeds `last`, so it is accepted if probed and hi
  // does not fall below 256.
  while (lo <= hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (auto e = read_block(mid, b); !e.empty()) return e;
    if (of_run(b, s.cookie) && le(b + 8, 8) >= last) {
      last = le(b + 8, 8);
      tseg = b[22];
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  r.head = lo;
  r.head_seq = last;
  if (tseg >= kSegments) return "jb_tseg " + dec(tseg) + " of the run's newest block is not a segment";
  r.tail_seg = tseg;
  // Segment 0 starts at its first log block instead of block 0; segment 63 of 4096 blocks starts
  // at 258048.
  r.start = tseg == 0 ? kLogStart : tseg * r.seg_blocks;
  // The log from the tail to the head, wrapping from the last block to 256.
  uint64_t n = r.start, prev = 0;
  bool first = true, have_record = false;
  uint64_t next_record = 0;
  for (uint64_t guard = 0; n != r.head; ++guard) {
    // Bounds the walk to one pass over the journal even if n does not meet the head.
    if (guard >= r.blocks) {
      r.end = "no end found";
      break;
    }
    if (auto e = read_block(n, b); !e.empty()) return e;
    if (le(b, 4) != kJournalBlockMagic) {
      r.end = "block " + dec(n) + " has magic " + hex(le(b, 4));
      break;
    }
    if (le(b + 16, 4) != s.cookie) {
      r.end = "block " + dec(n) + " is of run " + hex(le(b + 16, 4));
      break;
    }
    if (le(b + 4, 4) != block_crc(b)) {
      r.end = "block " + dec(n) + " fails its checksum";
      break;
    }
    const uint64_t seq = le(b + 8, 8);
    // The first block may carry any sequence; after it, a step other than 1 ends the log without
    // an error.
    if (!first && seq != prev + 1) {
      r.end = "block " + dec(n) + " has sequence " + dec(seq) + " after " + dec(prev);
      break;
    }
    run_block rb{n, seq, unsigned(le(b + 20, 2)), b[22], r.records.size(), 0};
    if (auto e = parse_block_records(b, n, &r.records); !e.empty()) return "journal block " + dec(n) + ": " + e;
    rb.records = r.records.size() - rb.first_record;
    // A gap between records is an error, unlike one between blocks. The due number carries over
    // from block to block, and empty blocks leave it unchanged.
    for (size_t i = rb.first_record; i < r.records.size(); ++i) {
      const uint64_t rs = r.records[i].seq;
      if (have_record && rs != next_record)
        return "journal block " + dec(n) + ": record sequence " + dec(rs) + " where " + dec(next_record) +
               " was due";
      have_record = true;
      next_record = rs + 1;
    }
    r.read.push_back(rb);
    first = false;
    prev = seq;
    if (++n == r.blocks) n = kLogStart;
  }
  return "";
}

}  // namespace vudck
