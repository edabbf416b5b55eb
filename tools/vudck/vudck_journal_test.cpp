// The checker's journal reader, read-only replay and dump over journal
// images this file writes from the format's tables: the run a start would
// replay (clean, empty, wrapped, torn, broken sequences), every record type
// decoded, malformed journals refused (a table and a seeded corruption
// loop), and the view of a pool after the replay (committed, undone,
// deleted volumes, initialised nodes, chunks left loaded).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/tq_thread.h"
#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"
#include "vud/tw_test_util.h"

namespace {

using block = std::array<uint8_t, 4096>;
// Bit 63 of a block number marks a metadata block; describe prints 301 | kMeta as "meta 301".
constexpr uint64_t kMeta = uint64_t(1) << 63;
// As a journal this is 262144 blocks, so 64 segments of 4096 blocks.
constexpr uint64_t kGiB = uint64_t(1) << 30;

// Stores the low n bytes of v, least significant first, and drops the rest: 300 in two bytes is 2c
// 01.
void put(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The block checksum, bit at a time: CRC-32C, initial 0, no final
// inversion, over the block with its CRC field zeroed.
void seal(uint8_t* b) {
  // The checksum covers its own field as zeros, so the field is cleared before the loop and filled
  // after it. Changing a byte later calls for a new seal.
  put(b + 4, 0, 4);
  uint32_t c = 0;
  for (size_t i = 0; i < 4096; ++i) {
    c ^= b[i];
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
  }
  put(b + 4, c, 4);
}

// A sparse image of a device: blocks never written read as zeros.
struct image {
  uint64_t blocks;
  std::map<uint64_t, block> b;
  explicit image(uint64_t n) : blocks(n) {}
  // Creates a zero block on first use, so even a look through here adds an entry. The pointer
  // stays good while other blocks are added, because map nodes do not move.
  uint8_t* at(uint64_t n) {
    auto it = b.find(n);
    if (it == b.end()) it = b.emplace(n, block{}).first;
    return it->second.data();
  }
  // Reads past the device fail, as a journal_block_reader must report them. A block without an
  // entry reads as zeros and gets none, which lets this be const.
  bool read(uint64_t n, uint8_t* out) const {
    if (n >= blocks) return false;
    auto it = b.find(n);
    if (it == b.end())
      memset(out, 0, 4096);
    else
      memcpy(out, it->second.data(), 4096);
    return true;
  }
  // The reader holds a pointer to this image and copies nothing, so the image must outlive it, and
  // later changes to the image show through.
  vudck::journal_block_reader reader() const {
    return [this](uint64_t n, uint8_t* out) { return read(n, out); };
  }
  void save(const std::string& path) const {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the full length first, so that blocks without an entry read back as zeros from the
    // file.
    ASSERT_EQ(ftruncate(fd, off_t(blocks * 4096)), 0);
    for (const auto& [n, d] : b) ASSERT_EQ(pwrite(fd, d.data(), 4096, off_t(n * 4096)), 4096);
    close(fd);
  }
};

// One record's bytes: the 21-byte header and the payload of the format's
// table.
struct rec {
  std::vector<uint8_t> v;
  // The first 8 bytes stay zero here: the sequence number is known only when journal::add places
  // the record.
  rec(uint8_t type, uint64_t tid, uint32_t pid) : v(21) {
    put(&v[8], tid, 8);
    put(&v[16], pid, 4);
    v[20] = type;
  }
  // Appends x as n little-endian bytes and returns the record, so payloads are built by chaining.
  // alloc gives 21 + 8 + 8 = 37 bytes.
  rec& u(uint64_t x, int n) {
    v.resize(v.size() + size_t(n));
    put(&v[v.size() - size_t(n)], x, n);
    return *this;
  }
};

constexpr uint32_t kPid = 7;
rec alloc(uint64_t tid, uint64_t s, uint64_t n, uint32_t pid = kPid) { return rec(0, tid, pid).u(s, 8).u(n, 8); }
rec freed(uint64_t tid, uint64_t s, uint64_t n) { return rec(1, tid, kPid).u(s, 8).u(n, 8); }
// The length field is taken from `bytes`, so it matches the data that follows. More data than a
// block holds is fine here, since journal::add splits it.
rec data(uint64_t tid, uint64_t blk, uint16_t off, const std::vector<uint8_t>& bytes, uint32_t pid = kPid) {
  rec r = rec(2, tid, pid).u(blk, 8).u(off, 2).u(bytes.size(), 2);
  r.v.insert(r.v.end(), bytes.begin(), bytes.end());
  return r;
}
rec zero(uint64_t tid, uint64_t blk) { return rec(3, tid, kPid).u(blk, 8).u(0, 2).u(0, 2); }
rec leaf(uint64_t tid, uint64_t blk, uint64_t vblk, uint8_t type) {
  return rec(4, tid, kPid).u(blk, 8).u(vblk, 8).u(type, 1);
}
rec node(uint64_t tid, uint64_t blk) { return rec(5, tid, kPid).u(blk, 8).u(0, 2).u(0, 2); }
rec trash(uint64_t tid, uint64_t blk) { return rec(6, tid, kPid).u(blk, 8).u(0, 2).u(0, 2); }
rec copy(uint64_t tid, uint64_t from, uint64_t to) { return rec(7, tid, kPid).u(from, 8).u(to, 8); }
rec vdelete(uint64_t tid, uint64_t hdr) { return rec(8, tid, kPid).u(hdr, 8); }
rec pfsync(uint64_t tid) { return rec(9, tid, kPid); }
rec nodata(uint64_t tid, uint32_t pid = kPid) { return rec(10, tid, pid); }
// Each usage pair adds 16 bytes after the 30 fixed ones. The count is a single byte, so at most
// 255 pairs can be described.
rec commit(uint64_t tid, uint64_t blocks, const std::vector<std::pair<uint64_t, uint64_t>>& usage = {},
           uint32_t pid = kPid) {
  rec r = rec(11, tid, pid).u(blocks, 8).u(usage.size(), 1);
  for (const auto& [h, n] : usage) r.u(h, 8).u(n, 8);
  return r;
}

// A counting pattern that wraps after 256 bytes, so data that lands shifted by a few bytes
// compares unequal.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

// A journal device image and a writer of its log as the format lays it
// out: records packed from offset 23, a block-data record that does not fit
// split into pieces, blocks closed with their header and checksum.
struct journal {
  image img;
  uint64_t size, seg;
  uint32_t cookie = 0x5eed0001;
  // cur is the device block the next close writes. bseq goes up when a block is opened and rseq
  // after a record is numbered, so a fresh journal's first block has sequence 1 and its first
  // record 0.
  uint64_t cur = 256, bseq = 0, rseq = 0;
  // Stamped into blocks as they are closed. The reader takes the tail from the newest one, so a
  // test sets this before writing.
  uint8_t tseg = 0;
  block open{};
  size_t off = 0;  // 0: no block open

  // The super block is written here with the cookie of that moment. A test that changes `cookie`
  // afterwards changes only the log blocks, until super is called again.
  explicit journal(uint64_t bytes = kGiB, bool dirty = true) : img(bytes / 4096), size(bytes), seg(bytes / 4096 / 64) {
    super(dirty);
  }
  // Rewrites block 0 alone and leaves the log as it is, so calling this last with false turns a
  // written log into a cleanly stopped one.
  void super(bool dirty, uint32_t version = 5) {
    uint8_t* s = img.at(0);
    memset(s, 0, 4096);
    put(s, 0xde1a5720, 4);
    put(s + 8, 256, 8);
    put(s + 16, size, 8);
    put(s + 24, 99, 8);
    put(s + 40, cookie, 4);
    put(s + 44, version, 4);
    s[48] = dirty ? 1 : 0;
    seal(s);
  }
  // Starts the log at device block `at` with block sequence `seq` + 1 and
  // record sequence `rs`.
  void start_at(uint64_t at, uint64_t seq, uint64_t rs) {
    cur = at;
    bseq = seq;
    rseq = rs;
  }
  // Takes the record by value, because it is numbered here and cut down when split. Nothing
  // reaches the image until close, which a test must call after its last add.
  void add(rec r) {
    put(&r.v[0], rseq++, 8);
    for (;;) {
      if (off == 0) {
        open.fill(0);
        off = 23;
        ++bseq;
      }
      const size_t room = 4096 - off;
      // A record may end exactly at byte 4096; the block then closes with 0 unused bytes when the
      // next record arrives.
      if (r.v.size() <= room) {
        memcpy(open.data() + off, r.v.data(), r.v.size());
        off += r.v.size();
        return;
      }
      // The offsets 29 and 31 used below are the block offset and length fields of a block data
      // record; other types have different payloads there.
      EXPECT_EQ(r.v[20], 2) << "only block data is split";
      // 33 bytes go to the record header and fixed fields, so with exactly 33 left a piece would
      // carry no data, and the whole record moves to the next block.
      if (room > 33) {
        // A first piece fills the block; the rest is a record of its own
        // with the next sequence number.
        const size_t n = room - 33;
        // Both fields are read before the record is changed, since the rest is computed from them.
        // With room 100 and 4096 bytes at offset 0, n is 67 and the rest becomes 4029 bytes at
        // offset 67.
        const uint16_t o = uint16_t(vudck::le(&r.v[29], 2)), len = uint16_t(vudck::le(&r.v[31], 2));
        rec first = r;
        first.v.resize(33 + n);
        put(&first.v[31], n, 2);
        memcpy(open.data() + off, first.v.data(), first.v.size());
        off += first.v.size();
        // Cuts out the data already stored but keeps the 33 bytes in front, which are then
        // corrected to make a record of their own.
        r.v.erase(r.v.begin() + 33, r.v.begin() + 33 + long(n));
        put(&r.v[29], o + n, 2);
        put(&r.v[31], len - n, 2);
        put(&r.v[0], rseq++, 8);
      }
      // Writes the full block and sets off to 0, so the next round opens a new block and tries
      // what is left of the record again.
      close();
    }
  }
  // Does nothing without an open block, so a second call writes no extra block. The header fields
  // go in before seal because the checksum covers them.
  void close() {
    if (off == 0) return;
    put(open.data(), 0xbc5452af, 4);
    put(open.data() + 8, bseq, 8);
    put(open.data() + 16, cookie, 4);
    put(open.data() + 20, 4096 - off, 2);
    open[22] = tseg;
    seal(open.data());
    memcpy(img.at(cur), open.data(), 4096);
    off = 0;
    // The log wraps from the device's last block to 256, since the blocks before it are not part
    // of the log.
    if (++cur == img.blocks) cur = 256;
  }
  // An empty block: no records, the tail segment only.
  void empty_block() {
    // Drops an open block that was not closed, so callers close first. Setting off to 23 gets past
    // close's early return and leaves 4073 unused bytes, the most the reader accepts.
    off = 0;
    open.fill(0);
    off = 23;
    ++bseq;
    close();
  }
  // With `err` the caller judges the message and a refusal does not fail the test; without it a
  // refusal is a test failure. The run is returned either way, possibly only partly filled.
  vudck::journal_run run(std::string* err = nullptr) const {
    vudck::journal_run r;
    const std::string e = vudck::read_journal(img.reader(), img.blocks, &r);
    if (err != nullptr)
      *err = e;
    else
      EXPECT_EQ(e, "");
    return r;
  }
};

std::vector<std::string> described(const vudck::journal_run& r) {
  std::vector<std::string> v;
  for (const auto& x : r.records) v.push_back(vudck::describe(x));
  return v;
}

// Writes the records into one block and reads them back, so the number in the expected text is the
// row's index. Block numbers appear with and without the metadata bit.
TEST(VudckJournal, EveryRecordTypeDecodesAtItsSize) {
  struct row {
    rec r;
    // Written by hand and compared twice: with the bytes the helpers build and with record_size
    // after decoding. A mistake common to both would still show.
    size_t size;
    std::string text;
  } rows[] = {
      {alloc(5, 300, 16), 37, "TW_EXTENT_ALLOC start 300 count 16"},
      {freed(5, 301 | kMeta, 2), 37, "TW_EXTENT_FREED start meta 301 count 2"},
      {data(5, 400 | kMeta, 56, bytes(10, 1)), 43, "TW_BLOCK_DATA block meta 400 off 56 len 10"},
      {data(5, 0, 56, bytes(8, 1)), 41, "TW_BLOCK_DATA block 0 off 56 len 8"},
      {zero(5, 401 | kMeta), 33, "TW_BLOCK_ZERO_DATA block meta 401 off 0 len 0"},
      {leaf(5, 402 | kMeta, 300 | kMeta, 1), 38, "TW_BTLEAF_INIT leaf meta 402 volume meta 300 type 1"},
      {node(5, 403 | kMeta), 33, "TW_BTNODE_INIT block meta 403 off 0 len 0"},
      {trash(5, 404 | kMeta), 33, "TW_TRASH_INIT block meta 404 off 0 len 0"},
      {copy(5, 405 | kMeta, 406 | kMeta), 37, "TW_BLOCK_COPY from meta 405 to meta 406"},
      {vdelete(5, 300 | kMeta), 29, "TW_VOLUME_DELETE header meta 300"},
      {pfsync(5), 21, "TW_POOL_FSYNC"},
      {nodata(5), 21, "TW_COMMIT_NODATA"},
      {commit(5, 1234), 30, "TW_COMMIT sb_blocks 1234 usage 0"},
      {commit(5, 1234, {{300 | kMeta, 1}, {310 | kMeta, 2}, {320 | kMeta, 3}}), 78,
       "TW_COMMIT sb_blocks 1234 usage 3 [meta 300 1] [meta 310 2] [meta 320 3]"},
  };
  journal j;
  for (const auto& r : rows) {
    EXPECT_EQ(r.r.v.size(), r.size) << r.text;
    j.add(r.r);
  }
  j.close();
  const vudck::journal_run run = j.run();
  ASSERT_EQ(run.records.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(vudck::describe(run.records[i]), "seq " + std::to_string(i) + " tid 5 pid 7 " + rows[i].text);
    EXPECT_EQ(vudck::record_size(run.records[i]), rows[i].size);
  }
  EXPECT_EQ(run.records[2].data, bytes(10, 1));
}

// Each row builds a log on a fresh 1 GiB journal and states which blocks a start would read, which
// records they hold and why reading stopped. An empty `end` means that the walk reached the head.
TEST(VudckJournal, RunsAsAStartWouldFindThem) {
  struct row {
    const char* name;
    void (*make)(journal&);
    vudck::journal_run::state st;
    uint64_t start, head;
    unsigned tail_seg, blocks_read;
    std::vector<std::string> records;
    std::string end;
  };
  const row rows[] = {
      {"cleanly stopped", [](journal& j) {
         j.add(commit(1, 300));
         j.close();
         // The commit stays in block 256, but with dirty at 0 read_journal returns before it looks
         // there.
         j.super(false);
       },
       vudck::journal_run::state::clean, 0, 0, 0, 0, {}, ""},
      {"another run's cookie at block 256", [](journal& j) {
         // Only the log block gets this cookie, as the super block was written by the constructor.
         // Block 256 is then well formed but not of the run, which makes the state empty.
         j.cookie = 0x0ddba11;
         j.add(commit(1, 300));
         j.close();
         j.cookie = 0x5eed0001;
       },
       vudck::journal_run::state::empty, 0, 0, 0, 0, {}, ""},
      {"one block", [](journal& j) {
         j.add(alloc(1, 300, 2));
         j.add(commit(1, 302));
         j.close();
       },
       vudck::journal_run::state::dirty, 256, 257, 0, 1,
       {"seq 0 tid 1 pid 7 TW_EXTENT_ALLOC start 300 count 2", "seq 1 tid 1 pid 7 TW_COMMIT sb_blocks 302 usage 0"},
       ""},
      {"nothing but a dirty flag and block 256", [](journal& j) { j.empty_block(); },
       vudck::journal_run::state::dirty, 256, 257, 0, 1, {}, ""},
      // The run reached the last segment and went on from block 256; its
      // tail is segment 63: the log is read from there, over the end.
      {"wrapped", [](journal& j) {
         // Block 258048 is the first of segment 63, and the first block written there gets
         // sequence 1001.
         j.start_at(63 * 4096, 1000, 5000);
         j.tseg = 63;
         j.add(nodata(1));
         j.close();
         // With the block before them these fill the 4096 blocks of segment 63, so the next one
         // wraps to 256. Blocks 256 and 257 then hold the newest sequences, 5097 and 5098, and the
         // head is 258.
         for (int i = 0; i < 4095; ++i) j.empty_block();
         j.add(alloc(2, 900, 1));
         j.close();
         j.add(commit(2, 901));
         j.close();
       },
       vudck::journal_run::state::dirty, 63 * 4096, 258, 63, 4096 + 2,
       {"seq 5000 tid 1 pid 7 TW_COMMIT_NODATA", "seq 5001 tid 2 pid 7 TW_EXTENT_ALLOC start 900 count 1",
        "seq 5002 tid 2 pid 7 TW_COMMIT sb_blocks 901 usage 0"},
       ""},
      {"a torn last block", [](journal& j) {
         j.add(commit(1, 300));
         j.close();
         j.add(commit(2, 301));
         j.close();
         // Block 257 now fails its checksum, so the binary search does not count it. The head
         // becomes 257 and the walk ends there normally, which is why no reason is expected in
         // `end`.
         j.img.at(257)[100] ^= 1;
       },
       vudck::journal_run::state::dirty, 256, 257, 0, 1, {"seq 0 tid 1 pid 7 TW_COMMIT sb_blocks 300 usage 0"}, ""},
      {"a stale block inside the run", [](journal& j) {
         // Fills blocks 256 to 259 with sequences 1 to 4.
         for (int i = 0; i < 4; ++i) {
           j.add(commit(uint64_t(i), 300));
           j.close();
         }
         // Block 258 is of the run but an older lap's.
         put(j.img.at(258) + 8, 1, 8);
         // Sealed again, so that only the sequence is off. The search probes 258 and accepts its 1
         // as not below block 256's 1, then accepts 259 and puts the head at 260. The walk is
         // stricter and stops at 258, where 3 was due.
         seal(j.img.at(258));
       },
       vudck::journal_run::state::dirty, 256, 260, 0, 2,
       {"seq 0 tid 0 pid 7 TW_COMMIT sb_blocks 300 usage 0", "seq 1 tid 1 pid 7 TW_COMMIT sb_blocks 300 usage 0"},
       "block 258 has sequence 1 after 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    journal j;
    r.make(j);
    const vudck::journal_run run = j.run();
    EXPECT_EQ(run.st, r.st);
    EXPECT_EQ(described(run), r.records);
    // For clean and empty journals the reader returns before the search, so there are no bounds to
    // compare.
    if (r.st != vudck::journal_run::state::dirty) continue;
    EXPECT_EQ(run.start, r.start);
    EXPECT_EQ(run.head, r.head);
    EXPECT_EQ(run.tail_seg, r.tail_seg);
    EXPECT_EQ(run.read.size(), r.blocks_read);
    EXPECT_EQ(run.end, r.end);
  }
}

// 262144 blocks in 64 segments make 4096 each, but the first 256 blocks of segment 0 are not log.
// Crossing into segment 1 therefore takes 3841 blocks, the last of them device block 4096.
TEST(VudckJournal, GeometryOfAOneGiBJournal) {
  journal j;
  EXPECT_EQ(j.seg, 4096u);
  // 3841 blocks: segment 0's 3840 and the first of segment 1.
  for (int i = 0; i < 3841; ++i) j.empty_block();
  const vudck::journal_run run = j.run();
  EXPECT_EQ(run.seg_blocks, 4096u);
  EXPECT_EQ(run.read.size(), 3841u);
  EXPECT_EQ(run.read.back().block, 4096u);
  EXPECT_EQ(run.head, 4097u);
  EXPECT_EQ(run.head / run.seg_blocks, 1u);
}

TEST(VudckJournal, BlockDataSplitsAtTheBlockEnd) {
  // 100 bytes left: a piece of 67 data bytes, then 4029 from offset 67.
  // 33 bytes left: no piece fits a data byte, the whole record moves on.
  for (size_t left : {size_t(100), size_t(33)}) {
    SCOPED_TRACE(left);
    journal j;
    // Fill the first block up to `left` bytes with one data record. A
    // whole block's data never fits one block: it is split once more.
    const size_t fill = 4096 - 23 - left - 33;
    // The header of 23, the fixed part of 33 and `fill` data bytes add up to 4096 - left: fill is
    // 3940 for 100 bytes left and 4007 for 33.
    j.add(data(1, 500 | kMeta, 0, bytes(fill, 9)));
    j.add(data(2, 600 | kMeta, 0, bytes(4096, 3)));
    j.close();
    const vudck::journal_run run = j.run();
    std::vector<std::string> want = {"seq 0 tid 1 pid 7 TW_BLOCK_DATA block meta 500 off 0 len " + std::to_string(fill)};
    if (left == 100) {
      want.push_back("seq 1 tid 2 pid 7 TW_BLOCK_DATA block meta 600 off 0 len 67");
      want.push_back("seq 2 tid 2 pid 7 TW_BLOCK_DATA block meta 600 off 67 len 4029");
      ASSERT_EQ(run.read.size(), 2u);
      EXPECT_EQ(run.read[0].unused, 0u);
      // The second block holds one record of 33 + 4029 bytes, which leaves 11 of its 4073 unused.
      EXPECT_EQ(run.read[1].unused, 4073u - 33 - 4029);
    } else {
      // An empty block takes 4073 - 33 = 4040 data bytes, so the last 56 go to a third block.
      want.push_back("seq 1 tid 2 pid 7 TW_BLOCK_DATA block meta 600 off 0 len 4040");
      want.push_back("seq 2 tid 2 pid 7 TW_BLOCK_DATA block meta 600 off 4040 len 56");
      ASSERT_EQ(run.read.size(), 3u);
      EXPECT_EQ(run.read[0].unused, 33u);
      EXPECT_EQ(run.read[1].unused, 0u);
    }
    EXPECT_EQ(described(run), want);
    const std::vector<uint8_t> whole = bytes(4096, 3);
    const auto& second = run.records[2];
    // Compares the last piece with the original data at the piece's own offset, which catches
    // bytes lost or repeated at the split.
    EXPECT_EQ(second.data, std::vector<uint8_t>(whole.begin() + second.off, whole.begin() + second.off + second.len));
  }
}

// ---- Malformed journals ----

TEST(VudckJournal, MalformedJournalsAreRefused) {
  // Each row damages one thing in a journal that was accepted before. Most seal the block again,
  // so that the reader gets past the checksum to the check under test.
  struct row {
    const char* name;
    void (*damage)(journal&);
    std::string error;
  } rows[] = {
      {"no super block", [](journal& j) { memset(j.img.at(0), 0, 4096); },
       "block 0 is not a journal super block (magic 0x0)"},
      {"another version", [](journal& j) { j.super(true, 4); }, "journal version 4, not 5"},
      {"a changed super block byte", [](journal& j) { j.img.at(0)[30] ^= 1; }, "journal super block checksum mismatch"},
      {"first log block not 256",
       [](journal& j) {
         put(j.img.at(0) + 8, 255, 8);
         seal(j.img.at(0));
       },
       "js_journalBlock 255, not 256"},
      {"a size not in whole segments",
       [](journal& j) {
         // One block more than 1 GiB: 262145 blocks do not divide into 64 segments.
         put(j.img.at(0) + 16, kGiB + 4096, 8);
         seal(j.img.at(0));
       },
       "js_journalSize 1073745920 is not a multiple of 64 blocks"},
      {"a size past the device",
       [](journal& j) {
         put(j.img.at(0) + 16, 2 * kGiB, 8);
         seal(j.img.at(0));
       },
       "js_journalSize 2147483648 beyond the device's 262144 blocks"},
      {"segments too small",
       [](journal& j) {
         // Passes the multiple-of-64 check with 256 blocks per segment, one fewer than the
         // smallest layout.
         put(j.img.at(0) + 16, 64 * 256 * 4096, 8);
         seal(j.img.at(0));
       },
       "segments of 256 blocks leave no log after block 256"},
      {"jb_unused past the block",
       [](journal& j) {
         // One more than 4073 would put the end of the records inside the 23-byte header.
         put(j.img.at(256) + 20, 4074, 2);
         seal(j.img.at(256));
       },
       "journal block 256: jb_unused beyond the block"},
      {"a record type above 11",
       [](journal& j) {
         j.img.at(256)[23 + 20] = 12;
         seal(j.img.at(256));
       },
       "journal block 256: unknown record type 12 at 23"},
      {"a record past the used bytes",
       [](journal& j) {
         // Leaves 4000 bytes unused, so the records end at 96. The second record starts at 66 and
         // has 30 bytes: enough for its header, not for the 38 of a leaf record.
         put(j.img.at(256) + 20, 4096 - 23 - 43 - 30, 2);
         seal(j.img.at(256));
       },
       "journal block 256: record cut at 66"},
      {"block data past the block's end",
       [](journal& j) {
         // The record has 10 data bytes, and 4090 + 10 runs past 4096.
         put(j.img.at(256) + 23 + 29, 4090, 2);  // br_off of the data record
         seal(j.img.at(256));
       },
       "journal block 256: block data past the block's end at 23"},
      {"a leaf type out of range",
       [](journal& j) {
         // The leaf record starts at 23 + 43 = 66, and its type is the last of its 38 bytes.
         j.img.at(256)[23 + 43 + 37] = 2;  // jl_type of the leaf record
         seal(j.img.at(256));
       },
       "journal block 256: leaf type 2 out of range at 66"},
      {"a gap in record sequence",
       [](journal& j) {
         // Block 256 holds records 0 to 2, so the first record of block 257 must be 3.
         put(j.img.at(257) + 23, 9, 8);
         seal(j.img.at(257));
       },
       "journal block 257: record sequence 9 where 3 was due"},
      {"a tail segment past the last",
       [](journal& j) {
         // Block 257 is the newest block, whose tail segment is the one that counts; segments run
         // from 0 to 63.
         j.img.at(257)[22] = 64;
         seal(j.img.at(257));
       },
       "jb_tseg 64 of the run's newest block is not a segment"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    journal j;
    // The records start at 23, 66 and 104 in block 256; the damage functions and the offsets in
    // the messages rely on this layout.
    j.add(data(1, 400 | kMeta, 8, bytes(10, 1)));
    j.add(leaf(1, 401 | kMeta, 300 | kMeta, 0));
    j.add(commit(1, 300));
    j.close();
    j.add(commit(2, 300));
    j.add(data(3, 400 | kMeta, 0, bytes(4096 - 23 - 30 - 33, 1)));  // fills block 257
    j.close();
    std::string err;
    j.run(&err);
    // Shows that the journal is accepted before the damage, so the error checked below comes from
    // the damage alone.
    EXPECT_EQ(err, "");
    r.damage(j);
    j.run(&err);
    EXPECT_EQ(err, r.error);
  }
}

// ---- The pool after the replay ----

// A single-device pool of 1 GiB, pool 7: the summary block at 229632, the
// bitmaps from 229633; a volume header at meta 300 and a leaf at meta 400.
struct mem_pool {
  image img{262144};
  static constexpr uint64_t summary = 229632, bitmap0 = 229633;
  mem_pool() {
    uint8_t* s = img.at(0);
    put(s, 0x5f5f5f5f, 4);
    put(s + 8, kPid, 4);
    put(s + 12, 5, 4);
    put(s + 24, 262144, 8);
    // The block count starts at 286, so a test sees from this field whether a commit was replayed.
    put(s + 32, 266 + 20, 8);
    put(s + 40, 1, 8);
    put(s + 48, 9, 8);
    seal(s);
    uint8_t* h = img.at(300);
    put(h, 0xdeaf3149, 4);
    put(h + 8, 42, 8);
    // The volume's block count, 5 until a commit's usage record replaces it.
    put(h + 56, 5, 8);
    seal(h);
    uint8_t* l = img.at(400);
    put(l, 0x4ac8dfa6, 4);
    for (int i = 0; i < 110; ++i) l[8 + i] = uint8_t(i);
    seal(l);
    img.at(summary)[0] = 0x02;  // chunk 0 loaded
    // Bit i of the bitmap stands for block 256 + i, so block 276 is bit 4 of byte 2, the first
    // clear one.
    memset(img.at(bitmap0), 0xff, 2);  // blocks 256..271 allocated
    img.at(bitmap0)[2] = 0x0f;        // and 272..275
  }
  // The pool has one device, so a read of a separate metadata device fails. Metadata blocks are
  // read from the same image by their plain number.
  vudck::pool_block_reader reader() const {
    return [this](bool meta, uint64_t n, uint8_t* out) { return !meta && img.read(n, out); };
  }
};

struct replayed {
  vudck::pool_view view;
  vudck::pool_block_reader read;
  // A failed read fails the test and yields a block of zeros.
  block get(uint64_t n) const {
    block b{};
    EXPECT_TRUE(read(false, n, b.data()));
    return b;
  }
  uint64_t field(uint64_t n, size_t off, int len) const { return vudck::le(get(n).data() + off, len); }
  // Replay changes bytes inside blocks that carry a checksum, so a block it writes home must have
  // a new one that matches.
  bool crc_ok(uint64_t n) const {
    const block b = get(n);
    return vudck::le(b.data() + 4, 4) == vudck::block_crc(b.data());
  }
};

replayed replay(const journal& j, const mem_pool& p) {
  replayed r;
  r.view = vudck::replay_pool(j.run(), p.reader(), false);
  r.read = vudck::through(r.view, p.reader());
  return r;
}

TEST(VudckReplay, ThePoolAsTheNextStartLeavesIt) {
  const mem_pool p;
  {
    SCOPED_TRACE("clean and empty journals replay nothing");
    journal clean;
    clean.add(commit(1, 999));
    clean.close();
    clean.super(false);
    journal empty;
    empty.cookie = 1;
    empty.add(commit(1, 999));
    empty.close();
    empty.cookie = 0x5eed0001;
    // A start makes the chunks the last run left loaded available in
    // every case.
    for (journal* j : {&clean, &empty}) {
      const replayed r = replay(*j, p);
      EXPECT_FALSE(r.view.replayed);
      // The one block written is the summary, where chunk 0 goes from loaded (0x02) to available
      // (0x01).
      EXPECT_EQ(r.view.written.size(), 1u);
      EXPECT_EQ(r.field(mem_pool::summary, 0, 1), 0x01u);
      // Still the pool's own 286: the commit of 999 in either journal is not replayed.
      EXPECT_EQ(r.field(0, 32, 8), 286u);
    }
  }
  {
    SCOPED_TRACE("a committed transaction and an uncommitted one after it");
    journal j;
    j.add(alloc(1, 276, 4));
    j.add(alloc(1, 900 | kMeta, 1));
    j.add(freed(1, 256, 2));
    j.add(data(1, 400 | kMeta, 135, {1}));
    j.add(data(1, 400 | kMeta, 136, bytes(20, 0x40)));
    // The super block is changed by block data like other blocks: 2c 01 at offset 56 is 300.
    j.add(data(1, 0, 56, {0x2c, 0x01}));  // sb_vroot = 300
    j.add(commit(1, 289, {{300 | kMeta, 17}}));
    // Follows the commit of transaction 1 and has none of its own, so replay has to leave out its
    // changes to a block that transaction 1 also wrote.
    j.add(data(2, 400 | kMeta, 135, {2}));  // never committed
    j.add(alloc(2, 1000, 8));
    j.add(data(2, 500 | kMeta, 0, {7, 7, 7}));
    j.close();
    const replayed r = replay(j, p);
    EXPECT_TRUE(r.view.replayed);
    EXPECT_EQ(r.view.committed, 1u);
    EXPECT_EQ(r.view.undone, 1u);
    EXPECT_TRUE(r.view.problems.empty());
    EXPECT_EQ(r.field(0, 32, 8), 289u);  // sb_blocks from the commit
    EXPECT_EQ(r.field(0, 56, 8), 300u);
    EXPECT_EQ(r.field(400, 135, 1), 1u);  // not 2: undone
    EXPECT_EQ(r.field(400, 136, 8), 0x4746454443424140u);
    EXPECT_EQ(r.field(300, 56, 8), 17u);  // vh_blocks from the usage record
    const block bm = r.get(mem_pool::bitmap0);
    // Bits 0 and 1 of 0xff are cleared for blocks 256 and 257.
    EXPECT_EQ(bm[0], 0xfc);  // 256, 257 freed
    EXPECT_EQ(bm[2], 0xff);  // 276..279 allocated
    EXPECT_EQ(bm[(1000 - 256) / 8], 0x00);  // 1000..1007 of the undone transaction
    // Block 900 is bit 644 of the bitmap, so bit 4 of byte 80: a metadata allocation is marked in
    // the same bitmap.
    EXPECT_EQ(r.get(mem_pool::bitmap0)[(900 - 256) / 8], 1u << ((900 - 256) % 8));
    EXPECT_EQ(r.field(mem_pool::summary, 0, 1), 0x01u);  // loaded -> available
    // With one device the keys carry `false` and the plain number, even though the journal names
    // the block with its metadata bit.
    EXPECT_EQ(r.view.written.count({false, 500}), 0u);  // only the undone transaction's
    for (uint64_t n : {uint64_t(0), uint64_t(300), uint64_t(400)}) EXPECT_TRUE(r.crc_ok(n)) << n;
  }
  {
    SCOPED_TRACE("an undone change of the super block keeps the commits' block count");
    journal j;
    // Transaction 2 comes first in the log and touches the super block, the block that also takes
    // the count from transaction 1's commit. Undoing the one must not lose the other.
    j.add(data(2, 0, 64, {5}));  // sb_trashcan, never committed
    j.add(alloc(1, 276, 1));
    j.add(commit(1, 287));
    j.close();
    const replayed r = replay(j, p);
    EXPECT_EQ(r.field(0, 32, 8), 287u);
    EXPECT_EQ(r.field(0, 64, 8), 0u);
    EXPECT_TRUE(r.crc_ok(0));
  }
  {
    SCOPED_TRACE("a volume removed after its block count was committed");
    journal j;
    j.add(data(1, 300 | kMeta, 100, {1}));
    j.add(commit(1, 287, {{300 | kMeta, 30}}));
    j.add(vdelete(2, 300 | kMeta));
    j.add(commit(2, 286));
    j.close();
    const replayed r = replay(j, p);
    // Transaction 1's count of 30 is dropped because transaction 2 deletes the volume, yet the
    // byte that transaction 1 wrote into the same header is kept.
    EXPECT_EQ(r.field(300, 56, 8), 5u);  // the removed volume's count is not written
    EXPECT_EQ(r.field(300, 100, 1), 1u);
  }
  {
    SCOPED_TRACE("a commit in a torn last block");
    journal j;
    j.add(commit(1, 287));
    j.close();
    j.add(data(2, 400 | kMeta, 135, {9}));
    j.add(commit(2, 288));
    j.close();
    // One flipped bit in the unused part is enough to fail the checksum, so both records of
    // transaction 2 are lost with the block and byte 135 of the leaf keeps its 0.
    j.img.at(257)[4000] ^= 0x80;
    const replayed r = replay(j, p);
    EXPECT_EQ(r.view.committed, 1u);
    EXPECT_EQ(r.field(0, 32, 8), 287u);
    EXPECT_EQ(r.field(400, 135, 1), 0u);
  }
  {
    SCOPED_TRACE("nodes formatted, zeroed and copied");
    journal j;
    j.add(leaf(1, 600 | kMeta, 300 | kMeta, 1));
    j.add(node(1, 601 | kMeta));
    j.add(trash(1, 602 | kMeta));
    j.add(data(1, 603 | kMeta, 0, bytes(64, 1)));
    // Comes after block data for the same block in the same transaction, so the zeros must win
    // over the bytes written before.
    j.add(zero(1, 603 | kMeta));
    j.add(copy(1, 400 | kMeta, 604 | kMeta));
    // A commit without data also commits its transaction; the blocks checked below depend on it.
    j.add(nodata(1));
    j.close();
    const replayed r = replay(j, p);
    const block l = r.get(600), n = r.get(601), t = r.get(602), z = r.get(603), c = r.get(604);
    EXPECT_EQ(vudck::decode(l.data(), vudck::kind::unknown)[0].second, "snapmap-leaf");
    // A new leaf gets a table that counts up from byte 8, where entry 239 holds 239. The inner
    // node below has one from byte 24.
    EXPECT_EQ(l[8 + 239], 239);
    EXPECT_EQ(vudck::decode(n.data(), vudck::kind::unknown)[0].second, "btree-inner");
    EXPECT_EQ(n[24 + 238], 238);
    EXPECT_EQ(vudck::le(n.data() + 264, 8), 0u);
    EXPECT_EQ(vudck::decode(t.data(), vudck::kind::unknown)[0].second, "trash");
    EXPECT_EQ(t[24], 0);
    block zeros{};
    EXPECT_EQ(std::vector<uint8_t>(z.begin() + 8, z.end()), std::vector<uint8_t>(zeros.begin() + 8, zeros.end()));
    // The comparison starts at byte 8, past the magic and the checksum; crc_ok checks the checksum
    // separately below.
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + 8, c.end()),
              std::vector<uint8_t>(p.img.b.at(400).begin() + 8, p.img.b.at(400).end()));
    for (uint64_t b : {600, 601, 602, 603, 604}) EXPECT_TRUE(r.crc_ok(b)) << b;
  }
  {
    SCOPED_TRACE("a freed metadata block keeps what was written there after its free");
    // Leaf 400 is emptied (as a tear-down leaves it) and freed, then holds a
    // data block; leaf 401 is freed and made a leaf again.
    mem_pool q;
    journal j;
    j.add(data(1, 400 | kMeta, 135, {0}));
    j.add(data(1, 401 | kMeta, 135, {0}));
    j.add(commit(1, 287));
    // Frees both 400 and 401, which transaction 1 wrote. Replaying that write to 400 would damage
    // what the block holds now.
    j.add(freed(2, 400 | kMeta, 2));
    j.add(commit(2, 285));
    j.add(leaf(3, 401 | kMeta, 300 | kMeta, 1));
    j.add(nodata(3));
    j.close();
    // Stands for the data written to the block after its free. The journal has no record of it, so
    // replay can keep it only by leaving the block alone.
    memset(q.img.at(400), 0x5a, 4096);
    const replayed r = replay(j, q);
    EXPECT_TRUE(r.view.problems.empty());
    EXPECT_EQ(r.view.written.count({false, 400}), 0u);
    const block d = r.get(400);
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0x5a; }));
    // Block 401 was freed too, but a later transaction made it a leaf again, so it has to be
    // written.
    EXPECT_EQ(vudck::decode(r.get(401).data(), vudck::kind::unknown)[0].second, "snapmap-leaf");
    EXPECT_TRUE(r.crc_ok(401));
  }
  {
    SCOPED_TRACE("records of another pool");
    journal j;
    j.add(alloc(1, 276, 4, 9));
    j.add(commit(1, 5000, {}, 9));
    j.close();
    const replayed r = replay(j, p);
    // Records of pool 9 are only noted: neither the count of 5000 nor the allocation at 276
    // reaches pool 7.
    EXPECT_EQ(r.view.other_pools, std::vector<unsigned>{9});
    EXPECT_EQ(r.field(0, 32, 8), 286u);
    EXPECT_EQ(r.get(mem_pool::bitmap0)[2], 0x0f);
  }
  {
    SCOPED_TRACE("what would stop a starting store is named");
    journal j;
    // Meta 400 is a leaf, not a volume header, so the count has nowhere to go.
    j.add(commit(1, 287, {{400 | kMeta, 3}}));
    j.add(alloc(2, 229700, 1));
    j.add(commit(2, 287));
    // The count has to stay below the pool's 262144 blocks, so the total itself is already too
    // much.
    j.add(commit(3, 262144));
    // Block 5000 lacks the metadata bit and is not the super block, so block data for it is a
    // problem.
    j.add(data(4, 5000, 0, {1}));
    j.add(nodata(4));
    j.close();
    const replayed r = replay(j, p);
    // The order is that in which replay finds them, not the log's: the volume count from the first
    // record comes last. Offsets 136 and 166 follow from the sizes: 23 + 46 + 37 + 30 = 136, and
    // 30 more.
    EXPECT_EQ(r.view.problems,
              (std::vector<std::string>{
                  "a committed allocated run 229700 count 1 lies outside the allocation area",
                  "journal block 256 at 136: a commit sets sb_blocks 262144, not below sb_tblocks 262144",
                  "journal block 256 at 166: block 5000 is not a metadata block of the pool",
                  "the block count of volume header meta 400 is replayed into a block of magic 0x4ac8dfa6"}));
  }
}

// Seeded corruption of valid images: every outcome is an answer (a run or
// a refusal), never a crash or a read past a buffer; the address sanitizer
// run checks the latter. TQ_VUDCK_FUZZ_ROUNDS makes it longer.
TEST(VudckJournal, CorruptedImagesNeverCrash) {
  const char* e = getenv("TQ_VUDCK_FUZZ_ROUNDS");
  const int rounds = e != nullptr ? atoi(e) : 300;
  const mem_pool p;
  // The seed is 1 unless the environment sets one, so a failing round can be repeated. Base 0 also
  // accepts a seed in hex.
  std::mt19937_64 rng(getenv("TQ_VUDCK_FUZZ_SEED") ? strtoull(getenv("TQ_VUDCK_FUZZ_SEED"), nullptr, 0) : 1);
  int refused = 0;
  for (int i = 0; i < rounds; ++i) {
    journal j(64 * 300 * 4096);
    for (int k = 0; k < 6; ++k) {
      j.add(alloc(uint64_t(k), 276 + uint64_t(k), 1));
      // The growing pieces add up to 4506 data bytes, which takes the log into block 257, so each
      // of the three blocks damaged below is in use.
      j.add(data(uint64_t(k), 400 | kMeta, uint16_t(k * 7), bytes(size_t(300 * k + 1), uint8_t(k))));
      j.add(leaf(uint64_t(k), 700 | kMeta, 300 | kMeta, 0));
      j.add(commit(uint64_t(k), 290, {{300 | kMeta, uint64_t(k)}}));
    }
    j.close();
    const uint64_t blk = std::vector<uint64_t>{0, 256, 257}[rng() % 3];
    uint8_t* b = j.img.at(blk);
    // Overwrites one to eight bytes. About half land in the first 64, where the headers are, and
    // the others anywhere in the block.
    for (int f = 0, n = 1 + int(rng() % 8); f < n; ++f) b[rng() % (rng() % 2 ? 64 : 4096)] = uint8_t(rng());
    // Three rounds in four are sealed again; without that the checksum would turn away nearly all
    // the damage before the record parser sees it.
    if (rng() % 4 != 0) seal(b);
    vudck::journal_run run;
    const std::string err = vudck::read_journal(j.img.reader(), j.img.blocks, &run);
    if (!err.empty()) {
      ++refused;
      continue;
    }
    const vudck::pool_view v = vudck::replay_pool(run, p.reader(), false);
    EXPECT_LE(v.committed, 6u);
  }
  // Without a single refusal the loop would not have tested the refusing paths.
  EXPECT_GT(refused, 0);
}

// ---- The command line ----

struct tool {
  int status;
  std::string out, err;
};
tool run_tool(const std::vector<std::string>& args) {
  tq::command_output io;
  std::vector<std::string> a{TQ_VUDCK_BINARY};
  a.insert(a.end(), args.begin(), args.end());
  const int st = tq::run_command(a, io);
  // The status is the exit code, or -1 if the process did not exit normally, which matches no
  // status expected below.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, io.out, io.err};
}

TEST(VudckJournal, CommandLineCheckAndDump) {
  tw_test::temp_file f(tw_test::test_dir(), 0);
  journal j;
  j.add(alloc(1, 276, 4));
  j.add(data(1, 400 | kMeta, 135, {1, 2}));
  j.add(commit(1, 289, {{300 | kMeta, 17}}));
  j.close();
  j.img.save(f.path);

  tool t = run_tool({"--journal", f.path});
  // A dirty journal is not an error: the check exits with 0 and reports the run.
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "  journal dirty\n  cookie 0x5eed0001\n  tail 256 seg 0 head 257 seq 1\n  blocks 1 records 3\n"
            "  end at the head\nclean\n");

  // The dump with the start-up dump's argument shape, in process and as a
  // command; it never overwrites a file.
  const std::string out = f.dir + "/dump_1";
  std::string err;
  // Run in process, so the reason for a failure comes back in err and not on standard error.
  ASSERT_EQ(vudck::journal_dump({f.path, "-l", "-x", out}, &err), 0) << err;
  std::string text;
  {
    FILE* in = fopen(out.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char buf[8192];
    text.assign(buf, fread(buf, 1, sizeof buf, in));
    fclose(in);
  }
  // The unused count can be worked out: 23 + 37 + 35 + 46 = 141 bytes used of 4096 leaves 3955.
  // The hex line begins with the offset in the block, 135 = 0x87, and types without records are
  // listed with 0.
  const std::string want_tail =
      "state dirty\n"
      "run tail 256 (seg 0) head 257 (seg 0) seq 1 blocks 1 records 3\n"
      "block 256 seq 1 tseg 0 unused 3955 records 3\n"
      "  seq 0 tid 1 pid 7 TW_EXTENT_ALLOC start 276 count 4\n"
      "  seq 1 tid 1 pid 7 TW_BLOCK_DATA block meta 400 off 135 len 2\n"
      "    0087 0102\n"
      "  seq 2 tid 1 pid 7 TW_COMMIT sb_blocks 289 usage 1 [meta 300 17]\n"
      "end at the head\n"
      "records by type\n"
      "  TW_EXTENT_ALLOC 1\n  TW_EXTENT_FREED 0\n  TW_BLOCK_DATA 1\n  TW_BLOCK_ZERO_DATA 0\n"
      "  TW_BTLEAF_INIT 0\n  TW_BTNODE_INIT 0\n  TW_TRASH_INIT 0\n  TW_BLOCK_COPY 0\n"
      "  TW_VOLUME_DELETE 0\n  TW_POOL_FSYNC 0\n  TW_COMMIT_NODATA 0\n  TW_COMMIT 1\n";
  ASSERT_GE(text.size(), want_tail.size()) << text;
  // Only the end is compared here and the first line below; the lines between them are left open.
  EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail);
  EXPECT_EQ(text.substr(0, 8 + f.path.size() + 1), "journal " + f.path + "\n");
  // The file from the first dump is still there, so the same call now has to fail with 1 and leave
  // it alone.
  EXPECT_EQ(vudck::journal_dump({f.path, "-l", "-x", out}, &err), 1);
  EXPECT_EQ(err, out + ": File exists");
  unlink(out.c_str());

  t = run_tool({"--dump", f.path, "-"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out.find("  seq 0 tid"), std::string::npos) << "records are listed with -l only";
  EXPECT_NE(t.out.find("  TW_COMMIT 1\n"), std::string::npos) << t.out;

  // Argument and open failures exit with 1, while the malformed journal further down exits with 3.
  struct bad {
    std::vector<std::string> args;
    int status;
    std::string err;
  } bads[] = {
      {{"--dump", f.path, "-l"}, 1, "tq-vudck: usage: JOURNAL-DEVICE [-l] [-x] OUTPUT\n"},
      {{"--dump", f.path, "-q", "-"}, 1, "tq-vudck: unknown option -q\n"},
      {{"--dump", f.dir + "/none", "-"}, 1, "tq-vudck: " + f.dir + "/none: No such file or directory\n"},
  };
  for (const auto& b : bads) {
    t = run_tool(b.args);
    EXPECT_EQ(t.status, b.status);
    EXPECT_EQ(t.err, b.err);
  }
  // A malformed journal is refused with where it is malformed.
  j.img.at(256)[23 + 20] = 40;
  // The checksum has to match again, or block 256 would count as not part of the run and the
  // journal as empty, not malformed.
  seal(j.img.at(256));
  j.img.save(f.path);
  t = run_tool({"--journal", f.path});
  EXPECT_EQ(t.status, 3);
  EXPECT_EQ(t.err, "tq-vudck: " + f.path + ": malformed journal: journal block 256: unknown record type 40 at 23\n");
  EXPECT_EQ(t.out, "");
}

}  // namespace
