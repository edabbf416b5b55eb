// The checker decodes hand-built golden blocks of every kind field by field,
// agrees with the store on the block checksum, and refuses a device that a
// running store holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/tq_thread.h"
#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_pool.h"
#include "vud/tw_alloc.h"
#include "vud/tw_test_util.h"

namespace {

using vudck::fields;

// A golden block: little-endian values put at the offsets of the format's
// tables, the CRC set last by the bit-at-a-time rule.
struct golden {
  // Starts all zero, so a field that a test does not put decodes as 0.
  uint8_t b[4096] = {};
  // Writes the low `n` bytes of `v`, least significant first. A later put over the same bytes
  // wins, which the index arrays below depend on.
  golden& put(size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[off + i] = uint8_t(v >> (8 * i));
    return *this;
  }
  // The checksum counts its own field (bytes 4 to 7) as zero, so that field is cleared first. Any
  // byte changed after this call leaves the checksum stale.
  golden& seal() {
    put(4, 0, 4);
    uint32_t c = 0;
    for (uint8_t x : b) {
      c ^= x;
      // `0u - (c & 1)` is all ones when the low bit is set and 0 otherwise, so the polynomial is
      // applied without a branch. With no starting or final inversion, an all-zero block sums to
      // 0.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
    }
    return put(4, c, 4);
  }
  // Reads the stored field and computes nothing, so on a block altered after sealing it still
  // gives the old value.
  uint32_t crc() const { return uint32_t(vudck::le(b + 4, 4)); }
};

std::string ok(const golden& g) { return vudck::hex(g.crc()) + " ok"; }

TEST(Vudck, ChecksumAgreesWithTheStore) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 16; ++i) {
    alignas(8) uint8_t b[4096];
    for (auto& x : b) x = uint8_t(rng());
    EXPECT_EQ(vudck::crc32c_raw(b, 4096), tw_checksum(b, 0));
    tw_updateCRC(b, reinterpret_cast<uint32_t*>(b + 4));
    // The block now holds its own checksum, so block_crc matches only if it leaves the stored
    // bytes out of the sum.
    EXPECT_EQ(vudck::block_crc(b), vudck::le(b + 4, 4));
  }
  uint8_t z[4096] = {};
  EXPECT_EQ(vudck::crc32c_raw(z, 4096), 0u);
}

TEST(Vudck, GoldenBlocksOfEveryKind) {
  struct row {
    const char* name;
    golden g;
    vudck::kind as;
    // Number of the first chunk or block that a summary or bitmap block describes; decode adds it
    // to the positions it prints.
    uint64_t base;
    fields want;
  };
  std::vector<row> rows;
  {
    golden g;
    g.put(0, 0x5f5f5f5f, 4).put(8, 7, 4).put(12, 5, 4).put(16, 0, 8).put(24, 262144, 8).put(32, 266, 8);
    // Bit 63 of a block number marks a metadata block: 300 with the bit set is printed as "meta
    // 300".
    g.put(40, 1, 8).put(48, 9, 8).put(56, 300 | (1ull << 63), 8).put(64, 0, 8).put(72, 1700000000, 8).put(80, 3, 8);
    g.seal();
    rows.push_back({"pool super", g, vudck::kind::unknown, 0,
                    {{"kind", "pool-super"}, {"sb_magic", "0x5f5f5f5f"}, {"sb_crc", ok(g)}, {"sb_pid", "7"},
                     {"sb_version", "5"}, {"sb_mblocks", "0"}, {"sb_tblocks", "262144"}, {"sb_blocks", "266"},
                     {"sb_cblocks", "1"}, {"sb_bblocks", "9"}, {"sb_vroot", "meta 300"}, {"sb_trashcan", "0"},
                     {"sb_ctime", "1700000000"}, {"sb_nmounts", "3"}}});
  }
  {
    golden g;
    g.put(0, 0xde1a5720, 4).put(8, 256, 8).put(16, 1ull << 30, 8).put(24, 77, 8).put(32, 2, 8);
    g.put(40, 0xabcdef01, 4).put(44, 5, 4).put(48, 1, 1).seal();
    rows.push_back({"journal super", g, vudck::kind::unknown, 0,
                    {{"kind", "journal-super"}, {"js_magic", "0xde1a5720"}, {"js_crc", ok(g)},
                     {"js_journalBlock", "256"}, {"js_journalSize", "1073741824"}, {"js_nextTranId", "77"},
                     {"js_replayCount", "2"}, {"js_cookie", "0xabcdef01"}, {"js_version", "5"}, {"js_dirty", "1"}}});
  }
  {
    // Three records: an extent, 4 bytes of block data, a commit with one
    // usage record; 23 + 37 + 37 + 46 = 143 bytes used.
    golden g;
    // jb_unused counts the free bytes at the end, so a reader finds the end of the records as 4096
    // - 3953 = 143. The first record follows the 23-byte header directly.
    g.put(0, 0xbc5452af, 4).put(8, 12, 8).put(16, 0xabcdef01, 4).put(20, 4096 - 143, 2).put(22, 5, 1);
    size_t o = 23;
    // Writes the 21-byte head that each record starts with and leaves `o` at the payload, which
    // the caller fills and then steps over.
    auto rec = [&](uint64_t seq, uint64_t tid, uint32_t pid, uint8_t type) {
      g.put(o, seq, 8).put(o + 8, tid, 8).put(o + 16, pid, 4).put(o + 20, type, 1);
      o += 21;
    };
    rec(40, 9, 7, 0);
    g.put(o, 512, 8).put(o + 8, 16, 8);
    o += 16;
    rec(41, 9, 7, 2);
    // The payload is a 12-byte head (block, offset, length) and then the data itself, here 4
    // bytes, hence the step of 16.
    g.put(o, 300 | (1ull << 63), 8).put(o + 8, 56, 2).put(o + 10, 4, 2).put(o + 12, 0x11223344, 4);
    o += 16;
    rec(42, 9, 7, 11);
    // The commit payload is the block count (8 bytes), the number of usage records (1) and 16
    // bytes for each of them: 9 + 16 = 25.
    g.put(o, 266, 8).put(o + 8, 1, 1).put(o + 9, 301 | (1ull << 63), 8).put(o + 17, 10, 8);
    o += 25;
    // Guards the hand-computed 143 in jb_unused: a record changed without it would make the
    // decoder stop too early or read on into zeros.
    EXPECT_EQ(o, 143u);
    g.seal();
    rows.push_back({"journal block", g, vudck::kind::unknown, 0,
                    {{"kind", "journal-block"}, {"jb_magic", "0xbc5452af"}, {"jb_crc", ok(g)}, {"jb_seq", "12"},
                     {"jb_cookie", "0xabcdef01"}, {"jb_unused", "3953"}, {"jb_tseg", "5"},
                     {"record", "seq 40 tid 9 pid 7 TW_EXTENT_ALLOC start 512 count 16"},
                     {"record", "seq 41 tid 9 pid 7 TW_BLOCK_DATA block meta 300 off 56 len 4"},
                     {"record", "seq 42 tid 9 pid 7 TW_COMMIT sb_blocks 266 usage 1 [meta 301 10]"}}});
  }
  {
    golden g;
    g.put(0, 0xdeaf3149, 4).put(8, 42, 8).put(16, 1ull << 30, 8).put(24, 0, 8).put(32, 0, 8);
    // All ones in a block field means no block and is printed as "none", while 0 is printed as a
    // plain 0.
    g.put(40, 257 | (1ull << 63), 8).put(48, ~0ull, 8).put(56, 3, 8).put(64, 300, 8).put(72, 258 | (1ull << 63), 8);
    g.put(80, 0, 8).put(88, 5, 8).put(96, 1, 8).put(104, 1700000001, 8);
    g.put(112, 1, 1).put(113, 0, 1).put(114, 0, 1).put(115, 1, 1).put(116, 1, 1).seal();
    rows.push_back({"volume header", g, vudck::kind::unknown, 0,
                    {{"kind", "volume-header"}, {"vh_magic", "0xdeaf3149"}, {"vh_crc", ok(g)}, {"vh_id", "42"},
                     {"vh_size", "1073741824"}, {"vh_nblock", "0"}, {"vh_snap", "0"}, {"vh_root", "meta 257"},
                     {"vh_snapRoot", "none"}, {"vh_blocks", "3"}, {"vh_lblock", "300"}, {"vh_lmblock", "meta 258"},
                     {"vh_snapBlock", "0"}, {"vh_versionStart", "5"}, {"vh_cversionStart", "1"},
                     {"vh_ctime", "1700000001"}, {"vh_rlevel", "1"}, {"vh_snapRootLevel", "0"},
                     {"vh_readonly", "0"}, {"vh_state", "1"}, {"vh_oldSnap", "1"}}});
  }
  {
    // Two records in slots 5 and 2 (index order: slot 5 first).
    golden g;
    g.put(0, 0x8457acde, 4);
    // The index must name each of the 239 slots exactly once, used or not, so it starts as the
    // identity and is changed only by swaps.
    for (unsigned i = 0; i < 239; ++i) g.put(24 + i, i, 1);
    // Entry 0 swaps with entry 5 and entry 1 with entry 2, which keeps the permutation. Byte 263
    // holds the key count, so only the first two entries, slots 5 and 2, are live.
    g.put(24, 5, 1).put(29, 0, 1).put(25, 2, 1).put(26, 1, 1).put(263, 2, 1).put(264, 600 | (1ull << 63), 8);
    g.put(272 + 16 * 5, 100, 8).put(280 + 16 * 5, 400 | (1ull << 63), 8);
    g.put(272 + 16 * 2, 200, 8).put(280 + 16 * 2, 500 | (1ull << 63), 8).seal();
    rows.push_back({"btree inner", g, vudck::kind::unknown, 0,
                    {{"kind", "btree-inner"}, {"bt_magic", "0x8457acde"}, {"bt_crc", ok(g)}, {"bt_nkeys", "2"},
                     {"bt_right", "meta 600"}, {"record", "key 100 block meta 400"},
                     {"record", "key 200 block meta 500"}}});
  }
  {
    golden g;
    g.put(0, 0x4ac8dfa6, 4);
    for (unsigned i = 0; i < 110; ++i) g.put(8 + i, i, 1);
    // Entries 0 and 3 swap, so the single live record sits in slot 3. A decoder that ignored the
    // index would read the zeros of slot 0.
    g.put(8, 3, 1).put(11, 0, 1).put(135, 1, 1);
    g.put(136 + 20 * 3, 77, 8).put(144 + 20 * 3, 9000, 8).put(152 + 20 * 3, 0xdeadbeef, 4);
    // Versions live outside the 20-byte records, in two arrays indexed by the same slot: 110
    // records from 136 end at 2336, 110 versions end at 3216, and 110 cversions end at 4096.
    g.put(2336 + 8 * 3, 12, 8).put(3216 + 8 * 3, 2, 8).seal();
    rows.push_back({"block-map leaf", g, vudck::kind::unknown, 0,
                    {{"kind", "blockmap-leaf"}, {"bl_magic", "0x4ac8dfa6"}, {"bl_crc", ok(g)}, {"bl_nkeys", "1"},
                     {"record", "off 77 block 9000 crc 0xdeadbeef version 12 cversion 2"}}});
  }
  {
    golden g;
    g.put(0, 0x5bd7ca43, 4);
    for (unsigned i = 0; i < 240; ++i) g.put(8 + i, i, 1);
    // The second word of a record packs the count above a two-bit state: 64 << 2 | 1 is 257, read
    // back as count 64, state 1 (shared).
    g.put(255, 2, 1).put(256, 1000, 8).put(264, (64ull << 2) | 1, 8);
    g.put(272, 300 | (1ull << 63), 8).put(280, (2ull << 2) | 2, 8).seal();
    rows.push_back({"snapshot-map leaf", g, vudck::kind::unknown, 0,
                    {{"kind", "snapmap-leaf"}, {"sl_magic", "0x5bd7ca43"}, {"sl_crc", ok(g)}, {"sl_nkeys", "2"},
                     {"record", "off 1000 count 64 state shared"},
                     {"record", "off meta 300 count 2 state pass-through"}}});
  }
  {
    golden g;
    g.put(0, 0x352afb75, 4).put(8, 700 | (1ull << 63), 8).put(16, 33, 8).put(24, 1, 1);
    // Records are 44 bytes from offset 48 and unpadded, so the 8-byte version sits at 76, right
    // after the 4-byte crc.
    g.put(48, 42, 8).put(56, 77, 8).put(64, 9000, 8).put(72, 0x1234, 4).put(76, 12, 8).put(84, 2, 8).seal();
    rows.push_back({"trash", g, vudck::kind::unknown, 0,
                    {{"kind", "trash"}, {"tr_magic", "0x352afb75"}, {"tr_crc", ok(g)}, {"tr_next", "meta 700"},
                     {"tr_fsync", "33"}, {"tr_used", "1"},
                     {"record", "vid 42 off 77 block 9000 crc 0x1234 version 12 cversion 2"}}});
  }
  {
    golden g;
    // Each chunk takes two bits, lowest first, four chunks to a byte. Byte 0 is 0x0D (chunk 0
    // state 1, chunk 1 state 3) and byte 1 is 0x80 (chunk 7 state 2). The other 16381 of the
    // block's 16384 chunks stay 0.
    g.put(0, 0x01 | (0x3 << 2), 1).put(1, 0x2 << 6, 1);  // chunk 0 available, 1 full, 7 loaded
    rows.push_back({"summary", g, vudck::kind::summary, 16384,
                    {{"kind", "summary"}, {"never-used", "16381"}, {"available", "1"}, {"loaded", "1"},
                     {"full", "1"}, {"chunk", "16384 available"}, {"chunk", "16385 full"},
                     {"chunk", "16391 loaded"}}});
  }
  {
    golden g;
    // The run crosses a byte boundary: bits 4 to 7 of byte 0 join bit 0 of byte 1 into one run of
    // 5. With base 256 it is printed from 260, and the last bit as 256 + 32767 = 33023.
    g.put(0, 0xf0, 1).put(1, 0x01, 1).put(4095, 0x80, 1);  // blocks 4..8 and 32767
    rows.push_back({"bitmap", g, vudck::kind::bitmap, 256,
                    {{"kind", "bitmap"}, {"allocated", "6"}, {"run", "260 count 5"}, {"run", "33023 count 1"}}});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Compares names, values and order, so a field added to the decoder's output or moved within
    // it needs the same change in `want`.
    EXPECT_EQ(vudck::decode(r.g.b, r.as, r.base), r.want);
  }
}

TEST(Vudck, MalformedBlocksAreReportedNotTrusted) {
  struct row {
    const char* name;
    golden g;
    std::string error;
  };
  std::vector<row> rows;
  {
    golden g;
    // Only 30 bytes after the header are marked used, fewer than the 21 + 12 bytes a data record
    // needs before its data, so the record is cut.
    g.put(0, 0xbc5452af, 4).put(20, 4096 - 23 - 30, 2);
    g.put(23 + 20, 2, 1).put(23 + 31, 4000, 2);  // a data record longer than the block
    rows.push_back({"journal record past the end", g, "record cut at 23"});
  }
  {
    golden g;
    // The used part holds exactly one record head, so the record is refused for its type and not
    // for its length.
    g.put(0, 0xbc5452af, 4).put(20, 4096 - 23 - 21, 2).put(23 + 20, 40, 1);
    rows.push_back({"unknown record type", g, "unknown record type 40 at 23"});
  }
  {
    golden g;
    // Three live keys with a zeroed index all point at slot 0.
    g.put(0, 0x8457acde, 4).put(263, 3, 1);  // index all zeros
    rows.push_back({"inner index not a permutation", g, "index array is not a permutation of the slots"});
  }
  {
    golden g;
    // The limit follows from the layout: (4096 - 48) / 44 = 92 records fit in a block.
    g.put(0, 0x352afb75, 4).put(24, 200, 1);
    rows.push_back({"trash count", g, "tr_used above 92"});
  }
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Sealed here so that the checksum is right and the planted damage is the only thing wrong.
    r.g.seal();
    const fields f = vudck::decode(r.g.b, vudck::kind::unknown);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), (std::pair<std::string, std::string>{"error", r.error}));
  }
  golden bad;
  bad.put(0, 0x5f5f5f5f, 4).seal();
  // Changed after sealing, so the stored and the computed checksum differ. Entry 2 of the output
  // is the checksum line, after the kind and the magic.
  bad.b[100] = 1;
  const fields f = vudck::decode(bad.b, vudck::kind::unknown);
  EXPECT_EQ(f[2].second, vudck::hex(bad.crc()) + " bad, computed " + vudck::hex(vudck::block_crc(bad.b)));
}

TEST(Vudck, RefusesADeviceARunningStoreHolds) {
  tw_test::temp_file f(tw_test::test_dir(), 1 << 20);
  golden g;
  g.put(0, 0x5f5f5f5f, 4).put(8, 3, 4).put(12, 5, 4).seal();
  ASSERT_EQ(pwrite(f.fd, g.b, 4096, 0), 4096);
  uint64_t size;
  testing::internal::CaptureStderr();
  // Opens the device as the store does and keeps it held until `held` is closed; the checker runs
  // as a separate process meanwhile.
  int held = tw_openDevice(f.path.c_str(), &size, false);
  testing::internal::GetCapturedStderr();
  tq::command_output io;
  int st = tq::run_command({TQ_VUDCK_BINARY, f.path, "0"}, io);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(io.err, "tq-vudck: " + f.path + " is held by a running store; stop it first\n");
  // The refusal must come before any block is printed.
  EXPECT_EQ(io.out, "");
  close(held);
  io = {};
  st = tq::run_command({TQ_VUDCK_BINARY, f.path, "0"}, io);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << io.err;
  // The first 50 characters end just before the checksum line, whose value depends on the block's
  // contents.
  EXPECT_EQ(io.out.substr(0, 50), "block 0\n  kind pool-super\n  sb_magic 0x5f5f5f5f\n  ");
  EXPECT_NE(io.out.find("  sb_pid 3\n"), std::string::npos);
}

// ---- Whole-pool check ----

struct pool_dir {
  std::string dir;
  pool_dir() {
    std::string t = tw_test::test_dir() + "/vudck_XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // writable buffer.
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = t;
  }
  ~pool_dir() {
    unlink(data().c_str());
    unlink(meta().c_str());
    // Removes only an empty directory, so a test that puts another file here must unlink it before
    // this object goes away.
    rmdir(dir.c_str());
  }
  std::string data() const { return dir + "/data"; }
  std::string meta() const { return dir + "/meta"; }
};

// Pool 4 made and cleanly stopped by the store: chunk 0 with 1000 data
// blocks and a metadata block, chunk 1 full.
void make_pool(const pool_dir& d, uint64_t msize) {
  if (msize != 0) {
    const int fd = open(d.meta().c_str(), O_RDWR | O_CREAT, 0600);
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(ftruncate(fd, off_t(msize)), 0);
    close(fd);
  }
  tw_test::store s;
  testing::internal::CaptureStderr();
  ASSERT_EQ(tw_pool(s.gv, 4, d.data().c_str(), 1ull << 30, msize ? d.meta().c_str() : nullptr, STORAGE_MEDIUM_MAGNETIC,
                    STORAGE_MEDIUM_MAGNETIC, 0),
            0);
  pool* pl = tw_getPool(s.gv, 4, true);
  vol* v = tw_newVol(s.gv, pl);
  tranp* t = tw_tranInit(v);
  // After the first 1000 blocks chunk 0 has 31768 free, too few for a run of 32768, so the second
  // request takes a whole chunk and leaves it full.
  for (uint64_t n : {1000, 32768}) {
    const uint64_t b = tw_blockAlloc(v, n, false);
    ASSERT_NE(b, TW_INVALID_BLOCK);
    tw_tranAddBlocksAllocated(t, v, b, n);
  }
  // The one metadata block brings the pool to 1000 + 32768 + 1 = 33769 allocated blocks, the
  // number the tests below expect.
  tw_blockAllocMeta(t, v);
  tw_tranCommit(t, true);
  tw_releaseChunks(v);
  tw_freeVolRecord(s.gv, v);
  tw_poolClose(s.gv, pl);
  testing::internal::GetCapturedStderr();
}

// Returns the exit status, 0 for a clean pool and 3 for one with problems, or -1 if the checker
// did not exit normally. `out` gets stdout followed by stderr.
int run_check(const pool_dir& d, bool meta, std::string* out) {
  tq::command_output io;
  std::vector<std::string> args{TQ_VUDCK_BINARY, "--pool", d.data()};
  if (meta) args.push_back(d.meta());
  const int st = tq::run_command(args, io);
  *out = io.out + io.err;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Changes raw bytes and leaves checksums alone: fine for summary and bitmap blocks, which have
// none, and in the super block a way to cause a mismatch.
void patch(const std::string& path, uint64_t off, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(off)), ssize_t(bytes.size()));
  close(fd);
}

// Rewrites a super block field and its checksum.
void patch_super(const std::string& path, size_t off, uint64_t v) {
  uint8_t b[4096];
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_EQ(pread(fd, b, 4096, 0), 4096);
  // Always writes 8 bytes, so `off` must name a 64-bit field; a narrower one would lose its
  // neighbour.
  for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (8 * i));
  memset(b + 4, 0, 4);
  const uint32_t c = vudck::crc32c_raw(b, 4096);
  memcpy(b + 4, &c, 4);
  ASSERT_EQ(pwrite(fd, b, 4096, 0), 4096);
  close(fd);
}

TEST(VudckPool, PoolsTheStoreLeftAreClean) {
  for (uint64_t msize : {uint64_t(0), uint64_t(256) << 20}) {
    SCOPED_TRACE(msize);
    pool_dir d;
    make_pool(d, msize);
    std::string out;
    EXPECT_EQ(run_check(d, msize != 0, &out), 0) << out;
    EXPECT_NE(out.find("  allocated 33769\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  full 1\n"), std::string::npos) << out;
    // 1 GiB is 262144 blocks, or 8 chunks of 32768. When one device also holds the fixed blocks,
    // only 7 whole chunks fit.
    EXPECT_NE(out.find(msize ? "  chunks 8\n" : "  chunks 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("clean\n"), std::string::npos) << out;
  }
}

TEST(VudckPool, InconsistenciesAreNamed) {
  // The chunks start at block 256, so 7 of them end at 256 + 7 * 32768 = 229632, where the summary
  // block lies, with chunk 0's bitmap right after it. These positions hold only for the one-device
  // pool of make_pool.
  const uint64_t summary = 229632 * 4096ull, bitmap0 = 229633 * 4096ull;
  // The store leaves summary byte 0 as 0x0D. Patching it to 0x07 makes chunk 0 full, 0x05 makes
  // chunk 1 available and 0x0E makes chunk 0 loaded; 0x40 in byte 1 gives chunk 7 a state although
  // the last chunk is 6. The extra bitmap bit lifts the count to 33770, while sb_blocks stays at
  // 266 + 33769 = 34035.
  struct row {
    const char* name;
    void (*damage)(const std::string& path, uint64_t summary, uint64_t bitmap0);
    const char* problem;
  } rows[] = {
      {"a bit set that sb_blocks does not count",
       [](const std::string& p, uint64_t, uint64_t b0) { patch(p, b0 + 2000, {0x10}); },
       "sb_blocks 34035 but 266 fixed and 33770 allocated"},
      {"a chunk with free blocks marked full",
       [](const std::string& p, uint64_t s, uint64_t) { patch(p, s, {0x07}); }, "chunk 0 state 3 with 1001 blocks allocated"},
      {"a full chunk marked available",
       [](const std::string& p, uint64_t s, uint64_t) { patch(p, s, {0x05}); }, "chunk 1 state 1 with 32768"},
      {"a chunk left loaded", [](const std::string& p, uint64_t s, uint64_t) { patch(p, s, {0x0E}); },
       "chunk 0 still marked loaded"},
      {"a state past the last chunk", [](const std::string& p, uint64_t s, uint64_t) { patch(p, s + 1, {0x40}); },
       "chunk 7 past the last chunk has state 1"},
      {"sb_bblocks that does not fit the size",
       [](const std::string& p, uint64_t, uint64_t) { patch_super(p, 48, 10); }, "sb_bblocks 10 does not fit"},
      {"a changed byte of the super block", [](const std::string& p, uint64_t, uint64_t) { patch(p, 72, {0x01}); },
       "super block checksum mismatch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool_dir d;
    make_pool(d, 0);
    r.damage(d.data(), summary, bitmap0);
    std::string out;
    EXPECT_EQ(run_check(d, false, &out), 3) << out;
    EXPECT_NE(out.find(std::string("problem: ") + r.problem), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// A journal device that a store left dirty: one log block with pool 4's
// committed allocation of 100 blocks and an uncommitted one after it.
void make_dirty_journal(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
  golden s;
  s.put(0, 0xde1a5720, 4).put(8, 256, 8).put(16, 1ull << 30, 8).put(40, 0xc0ffee, 4).put(44, 5, 4).put(48, 1, 1);
  s.seal();
  ASSERT_EQ(pwrite(fd, s.b, 4096, 0), 4096);
  golden b;
  // The cookie must be the journal super's, and the used part is 23 + 37 + 30 + 37 = 127 bytes;
  // the commit takes 30 because it has no usage records.
  b.put(0, 0xbc5452af, 4).put(8, 1, 8).put(16, 0xc0ffee, 4).put(20, 4096 - 23 - 37 - 30 - 37, 2);
  size_t o = 23;
  auto rec = [&](uint64_t seq, uint64_t tid, uint8_t type) {
    b.put(o, seq, 8).put(o + 8, tid, 8).put(o + 16, 4, 4).put(o + 20, type, 1);
    o += 21;
  };
  rec(0, 1, 0);
  b.put(o, 24256, 8).put(o + 8, 100, 8);
  o += 16;
  rec(1, 1, 11);
  // The new block count is the clean pool's 34035 plus the 100 blocks of the extent, so the counts
  // agree again after replay.
  b.put(o, 34035 + 100, 8).put(o + 8, 0, 1);
  o += 9;
  // Transaction 2 has no commit record, so its 5 blocks must not appear in the replayed pool.
  rec(2, 2, 0);
  b.put(o, 30000, 8).put(o + 8, 5, 8);
  b.seal();
  // Block 256 is where the super block above says the log starts.
  ASSERT_EQ(pwrite(fd, b.b, 4096, 256 * 4096), 4096);
  close(fd);
}

TEST(VudckPool, APoolLeftByACrashIsCheckedThroughItsJournal) {
  pool_dir d;
  make_pool(d, 0);
  // What a crash leaves: chunk 0 loaded, its new bits and the new block
  // count only in the journal.
  patch(d.data(), 229632 * 4096ull, {0x0E});
  const std::string j = d.dir + "/journal";
  make_dirty_journal(j);
  std::string out;
  EXPECT_EQ(run_check(d, false, &out), 3) << out;
  EXPECT_NE(out.find("problem: chunk 0 still marked loaded"), std::string::npos) << out;

  tq::command_output io;
  const int st = tq::run_command({TQ_VUDCK_BINARY, "--pool", d.data(), "--journal", j}, io);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << io.out << io.err;
  EXPECT_NE(io.out.find("  journal dirty\n  replayed: committed 1 undone 1 blocks written 3\n"), std::string::npos) << io.out;
  // 33769 + 100: the committed extent is counted and the uncommitted 5 blocks are not.
  EXPECT_NE(io.out.find("  allocated 33869\n"), std::string::npos) << io.out;
  EXPECT_NE(io.out.find("  available 1\n"), std::string::npos) << io.out;
  // Nothing was written: the pool on disk is as the crash left it.
  EXPECT_EQ(run_check(d, false, &out), 3) << out;
  // Must go before `d` is destroyed, or its rmdir would find the directory not empty.
  unlink(j.c_str());
}

}  // namespace
