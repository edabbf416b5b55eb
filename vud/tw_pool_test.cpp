#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vudck/vudck_format.h"
#include "vud/tw_io.h"
#include "vud/tw_alloc.h"
#include "vud/tw_test_util.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;
constexpr uint64_t M = TW_META_BLOCK;

// ---- Geometry ----

struct geometry_row {
  uint64_t size, msize;
  uint64_t tblocks, bblocks, cblocks, blocks;
  uint64_t end, mend, meta_chunk_start;
  uint64_t summary;       // summary block of chunk 0
  uint64_t first_bitmap;  // bitmap block of chunk 0; the last is + bblocks - 1
};

// (data size, metadata size) -> super block counts and where chunks,
// summary and bitmap blocks lie.
const geometry_row kGeometry[] = {
    // One device: whole chunks from 256, then the summary, then the bitmaps.
    {GiB, 0, 262144, 9, 1, 266, 229632, 229632 | M, 7, 229632 | M, 229633 | M},
    {GiB + 128 * MiB, 0, 294912, 10, 1, 267, 262400, 262400 | M, 8, 262400 | M, 262401 | M},
    {2 * GiB, 0, 524288, 17, 1, 274, 491776, 491776 | M, 15, 491776 | M, 491777 | M},
    {128 * MiB, 0, 32768, 2, 1, 259, 256, 256 | M, 0, 256 | M, 257 | M},
    // Two summary blocks: 3 TiB holds more than 16384 chunks.
    {3 * TiB, 0, 805306368, 24577, 2, 24835, 805273856, 805273856 | M, 24575, 805273856 | M, 805273858 | M},
    // A metadata device: data chunks up to sb_tblocks, metadata chunks
    // numbered after them, summary and bitmaps on the metadata device.
    {GiB, GiB, 262144, 17, 1, 256, 262144, 229632 | M, 7, 229632 | M, 229633 | M},
    {4 * GiB, 256 * MiB, 1048576, 35, 1, 256, 1048576, 33024 | M, 31, 33024 | M, 33025 | M},
};

struct geometry_fixture {
  tw_test::store s;
  tw_test::temp_file f{tw_test::test_dir(), 4096};
  tw_test::test_pool tp{s.gv, f.fd, 1};
};

TEST(TwGeometry, TableOfSizes) {
  geometry_fixture x;
  pool* pl = x.tp.pl;
  for (const auto& r : kGeometry) {
    SCOPED_TRACE(testing::Message() << "size " << r.size << " msize " << r.msize);
    tw_superInit(pl->pl_super, r.size, r.msize, 3);
    const super* sb = pl->pl_super;
    EXPECT_EQ(sb->sb_tblocks, r.tblocks);
    EXPECT_EQ(sb->sb_mblocks, r.msize / 4096);
    EXPECT_EQ(sb->sb_bblocks, r.bblocks);
    EXPECT_EQ(sb->sb_cblocks, r.cblocks);
    EXPECT_EQ(sb->sb_blocks, r.blocks);
    EXPECT_EQ(tw_blocksUsedAfterFormat(sb), r.blocks);
    tw_setAllocationEndBlocks(pl, sb);
    EXPECT_EQ(pl->pl_allocationStartBlock, 256u);
    EXPECT_EQ(pl->pl_metaAllocationStartBlock, 256u | M);
    EXPECT_EQ(pl->pl_allocationEndBlock, r.end);
    EXPECT_EQ(pl->pl_metaAllocationEndBlock, r.mend);
    EXPECT_EQ(pl->pl_metaChunkStart, r.meta_chunk_start);
    EXPECT_EQ(tw_chunkBlock(pl, 0), r.summary);
    EXPECT_EQ(tw_chunkBlock(pl, 16383), r.summary);
    EXPECT_EQ(tw_chunkBlock(pl, 16384), r.summary + 1);
    EXPECT_EQ(tw_chunkBitmapBlock(pl, 0), r.first_bitmap);
    const uint64_t last_bitmap = tw_chunkBitmapBlock(pl, r.bblocks - 1);
    EXPECT_EQ(last_bitmap, r.first_bitmap + r.bblocks - 1);
    // Every area lies on its device: the bitmaps end inside it, and on a
    // single device the chunks end where the summary begins.
    const uint64_t dev_blocks = r.msize != 0 ? r.msize / 4096 : r.tblocks;
    EXPECT_LT(tw_getActualBlock(last_bitmap), dev_blocks);
    EXPECT_EQ(tw_getActualBlock(r.summary) + r.cblocks, tw_getActualBlock(r.first_bitmap));
  }
}

TEST(TwGeometry, BlocksMapToChunkAndBitBothWays) {
  geometry_fixture x;
  pool* pl = x.tp.pl;
  // One device: data and metadata blocks share the chunk space.
  tw_superInit(pl->pl_super, GiB, 0, 3);
  tw_setAllocationEndBlocks(pl, pl->pl_super);
  struct {
    uint64_t c, i, j;
  } cases[] = {{0, 0, 0}, {0, 0, 7}, {1, 5, 3}, {6, 4095, 7}};
  for (const auto& k : cases) {
    const uint64_t block = 256 + 32768 * k.c + 8 * k.i + k.j;
    for (uint64_t b : {block, block | M}) {
      EXPECT_EQ(tw_findChunkFromBlock(pl, b), k.c);
      EXPECT_EQ(tw_convertBlockForBitmap(pl, b) % TW_CHUNK_SIZE, 8 * k.i + k.j);
      EXPECT_TRUE(tw_isAllocatedBlock(pl, b));
    }
    EXPECT_EQ(tw_findChunkStartBlock(pl, k.c), 256 + 32768 * k.c);
    EXPECT_EQ(tw_findRemainingBlocksInChunk(pl, k.c, block), 32768 - 8 * k.i - k.j);
  }
  EXPECT_FALSE(tw_isAllocatedBlock(pl, 229632));  // the summary block
  EXPECT_FALSE(tw_isAllocatedBlock(pl, 255));
  EXPECT_TRUE(tw_validExtent(pl, 229632 - 8, 8));
  EXPECT_FALSE(tw_validExtent(pl, 229632 - 8, 9));
  // Two devices: metadata chunks are numbered from pl_metaChunkStart and
  // start at bit-63 block numbers.
  tw_superInit(pl->pl_super, GiB, GiB, 3);
  tw_setAllocationEndBlocks(pl, pl->pl_super);
  ASSERT_EQ(pl->pl_metaChunkStart, 7u);
  EXPECT_EQ(tw_findChunkFromBlock(pl, 256 + 32768 * 2), 2u);
  EXPECT_EQ(tw_findChunkFromBlock(pl, (256 + 32768 * 2 + 9) | M), 9u);
  EXPECT_EQ(tw_findChunkStartBlock(pl, 9), (256 + 32768 * 2) | M);
  EXPECT_EQ(tw_findChunkStartBlock(pl, 6), 256u + 32768 * 6);
  EXPECT_FALSE(tw_isMetaBlock(TW_INVALID_BLOCK));
}

TEST(TwGeometry, DeviceTooSmallForItsAreasIsFatal) {
  geometry_fixture x;
  pool* pl = x.tp.pl;
  tw_superInit(pl->pl_super, GiB, 128 * MiB, 3);
  pl->pl_super->sb_mblocks = 200;  // not even the 256 leading blocks
  EXPECT_DEATH(tw_setAllocationEndBlocks(pl, pl->pl_super), "too small");
}

// ---- Pool open, format and refusal ----

struct dir_fixture {
  std::string dir;
  dir_fixture() {
    std::string t = tw_test::test_dir() + "/twpool_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = t;
  }
  ~dir_fixture() {
    for (const char* n : {"/data", "/meta"}) unlink((dir + n).c_str());
    rmdir(dir.c_str());
  }
  std::string path(const char* n = "/data") const { return dir + n; }
};

uint64_t file_size(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::vector<uint8_t> read_block0(const std::string& p) {
  std::vector<uint8_t> b(4096);
  const int fd = open(p.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, b.data(), 4096, 0), 4096);
  close(fd);
  return b;
}

void write_at(const std::string& p, uint64_t off, const void* data, size_t len) {
  const int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data, len, off_t(off)), ssize_t(len));
  close(fd);
}

void make_file(const std::string& p, uint64_t size) {
  const int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  close(fd);
}

std::string field(const vudck::fields& f, const std::string& name) {
  for (const auto& [n, v] : f)
    if (n == name) return v;
  return "<missing>";
}

// Opens pool 5 and returns tw_pool's result with what it wrote to stderr.
int open_pool(gvol* gv, const std::string& dev, uint64_t size, std::string* err = nullptr,
              const char* mdev = nullptr, uint32_t pid = 5) {
  testing::internal::CaptureStderr();
  const int rc = tw_pool(gv, pid, dev.c_str(), size, mdev, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0);
  const std::string out = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = out;
  return rc;
}

void close_pool(gvol* gv, uint32_t pid = 5) {
  pool* pl = tw_getPool(gv, pid, true);
  ASSERT_NE(pl, nullptr);
  tw_poolClose(gv, pl);
}

// A 1 GiB pool 5 formatted on `path` by a store of its own.
void format_pool(const std::string& path) {
  tw_test::store s;
  ASSERT_EQ(open_pool(s.gv, path, GiB), 0);
  close_pool(s.gv);
}

TEST(TwPool, GoldenSuperBlocksDecodedByTheChecker) {
  struct {
    const char* name;
    uint64_t size, msize;
    const char *mblocks, *bblocks, *blocks;
  } rows[] = {
      {"single device", GiB, 0, "0", "9", "266"},
      {"metadata device", GiB, GiB, "262144", "17", "256"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dir_fixture d;
    if (r.msize != 0) make_file(d.path("/meta"), r.msize);
    {
      tw_test::store s;
      ASSERT_EQ(open_pool(s.gv, d.path(), r.size, nullptr, r.msize ? d.path("/meta").c_str() : nullptr), 0);
      close_pool(s.gv);
    }
    const auto b = read_block0(r.msize ? d.path("/meta") : d.path());
    const auto f = vudck::decode(b.data(), vudck::kind::unknown);
    EXPECT_EQ(field(f, "kind"), "pool-super");
    EXPECT_EQ(field(f, "sb_crc").substr(field(f, "sb_crc").size() - 3), " ok");
    EXPECT_EQ(field(f, "sb_pid"), "5");
    EXPECT_EQ(field(f, "sb_version"), "5");
    EXPECT_EQ(field(f, "sb_tblocks"), "262144");
    EXPECT_EQ(field(f, "sb_mblocks"), r.mblocks);
    EXPECT_EQ(field(f, "sb_bblocks"), r.bblocks);
    EXPECT_EQ(field(f, "sb_cblocks"), "1");
    EXPECT_EQ(field(f, "sb_blocks"), r.blocks);
    EXPECT_EQ(field(f, "sb_vroot"), "0");
    EXPECT_EQ(field(f, "sb_trashcan"), "0");
    EXPECT_EQ(field(f, "sb_pad"), "<missing>");
    EXPECT_TRUE(std::all_of(b.begin() + 88, b.end(), [](uint8_t c) { return c == 0; }));
  }
}

TEST(TwPool, FormatZeroesTheSummaryBlocks) {
  dir_fixture d;
  make_file(d.path(), GiB);
  const std::vector<uint8_t> junk(4096, 0xFF);
  write_at(d.path(), 229632ull * 4096, junk.data(), 4096);  // the summary block
  write_at(d.path(), 229633ull * 4096, junk.data(), 4096);  // chunk 0's bitmap
  tw_test::store s;
  ASSERT_EQ(open_pool(s.gv, d.path(), GiB), 0);
  close_pool(s.gv);
  std::vector<uint8_t> b(4096);
  const int fd = open(d.path().c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, b.data(), 4096, off_t(229632ull * 4096)), 4096);
  EXPECT_EQ(field(vudck::decode(b.data(), vudck::kind::summary), "never-used"), "16384");
  // A never-used chunk's bitmap is never read: format leaves it alone.
  ASSERT_EQ(pread(fd, b.data(), 4096, off_t(229633ull * 4096)), 4096);
  EXPECT_EQ(b[0], 0xFF);
  close(fd);
}

TEST(TwPool, OpenTable) {
  struct row {
    const char* name;
    uint64_t existing;  // file size before the open; 0: no file
    bool formatted_before;
    uint64_t configured;
    uint64_t want_file, want_tblocks, want_rsize;
    bool want_format;
  } rows[] = {
      {"new path, 1 GiB + 1 MiB used as 1 GiB", 0, false, GiB + MiB, GiB, 262144, 0, true},
      {"reopen, same size", GiB, true, GiB, GiB, 262144, 0, false},
      {"reopen, configured + 1 MiB", GiB, true, GiB + MiB, GiB, 262144, 0, false},
      {"larger file used up to the configured size", 2 * GiB, false, GiB, 2 * GiB, 262144, 0, true},
      {"larger formatted file, same configured size", 2 * GiB, true, GiB, 2 * GiB, 262144, 0, false},
      {"smaller empty file lengthened and formatted", 512 * MiB, false, GiB, GiB, 262144, 0, true},
      {"smaller pool lengthened, grown after start", GiB, true, 2 * GiB, 2 * GiB, 262144, 2 * GiB, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dir_fixture d;
    if (r.formatted_before) {
      format_pool(d.path());
      make_file(d.path(), r.existing);
    } else if (r.existing != 0) {
      make_file(d.path(), r.existing);
    }
    const auto before = r.formatted_before ? read_block0(d.path()) : std::vector<uint8_t>();
    tw_test::store s;
    std::string err;
    ASSERT_EQ(open_pool(s.gv, d.path(), r.configured, &err), 0) << err;
    pool* pl = tw_getPool(s.gv, 5, true);
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(file_size(d.path()), r.want_file);
    EXPECT_EQ(pl->pl_super->sb_tblocks, r.want_tblocks);
    // A grow is remembered for after replay; a new pool is formatted at once.
    EXPECT_EQ(pl->pl_rsize, r.want_rsize);
    EXPECT_EQ(err.find("Formatting pool with size 1073741824") != std::string::npos, r.want_format) << err;
    EXPECT_NE(err.find("0 Pool 5 size " + std::to_string(r.configured / GiB * GiB) +
                       " sb_tblocks 262144 sb_blocks 266 sb_mblocks 0"),
              std::string::npos)
        << err;
    EXPECT_EQ(pl->pl_allocationEndBlock, 229632u);
    EXPECT_EQ(pl->pl_metaChunkStart, 7u);
    EXPECT_EQ(pl->pl_blocksFsyncThreshold, 262144u * 80 / 100);
    EXPECT_EQ(pl->pl_blocksReserved, 0x20000u);
    uint64_t used = 0;
    EXPECT_EQ(tw_poolUsage(s.gv, 5, &used), 0);
    EXPECT_EQ(used, 266u * 4096);
    close_pool(s.gv);
    if (!r.want_format) {
      EXPECT_EQ(read_block0(d.path()), before);
    }
  }
}

TEST(TwPool, UsageOfAPoolNotOpenAndUsageUpdates) {
  dir_fixture d;
  tw_test::store s;
  uint64_t used = 77;
  EXPECT_EQ(tw_poolUsage(s.gv, 5, &used), -19);
  EXPECT_EQ(used, 77u);
  ASSERT_EQ(open_pool(s.gv, d.path(), GiB), 0);
  pool* pl = tw_getPool(s.gv, 5, true);
  EXPECT_EQ(tw_getPool(s.gv, 6, true), nullptr);
  tw_updateSuperUsage(pl, 100);
  tw_updateSuperUsage(pl, -40);
  EXPECT_TRUE(pl->pl_dirty.load());
  EXPECT_EQ(tw_poolUsage(s.gv, 5, &used), 0);
  EXPECT_EQ(used, 326u * 4096);
  EXPECT_DEATH(tw_updateSuperUsage(pl, -61), "used after format");
  EXPECT_DEATH(tw_updateSuperUsage(pl, 262144 - 326), "below sb_tblocks");
  close_pool(s.gv);  // a dirty super block is written at close
  const auto f = vudck::decode(read_block0(d.path()).data(), vudck::kind::unknown);
  EXPECT_EQ(field(f, "sb_blocks"), "326");
  EXPECT_EQ(field(f, "sb_crc").substr(field(f, "sb_crc").size() - 3), " ok");
}

// Anything in block 0 that is neither a super block nor zeros is refused
// untouched: a wrong path or a damaged pool is never formatted over.
TEST(TwPool, NonEmptyBlockZeroIsRefusedWithoutWriting) {
  struct row {
    const char* name;
    bool pool_first;
    uint64_t off;
    uint32_t value;
  } rows[] = {
      {"a file system's block 0", false, 1024, 0xef53},
      {"one byte at the end", false, 4095, 1},
      {"pool with a changed magic", true, 0, 0x5f5f5f5e},
      {"pool with another version", true, 12, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dir_fixture d;
    if (r.pool_first) {
      format_pool(d.path());
    } else {
      make_file(d.path(), GiB);
    }
    write_at(d.path(), r.off, &r.value, r.off == 4095 ? 1 : 4);
    const auto before = read_block0(d.path());
    tw_test::store s;
    std::string err;
    EXPECT_EQ(open_pool(s.gv, d.path(), GiB, &err), -1);
    EXPECT_NE(err.find(d.path() + ": block 0 is neither a pool super block nor empty"), std::string::npos) << err;
    EXPECT_EQ(err.find("Formatting"), std::string::npos);
    EXPECT_EQ(tw_getPool(s.gv, 5, true), nullptr);
    EXPECT_EQ(read_block0(d.path()), before);
    EXPECT_EQ(file_size(d.path()), GiB);
  }
}

TEST(TwPool, PathFailuresReturnMinusOne) {
  dir_fixture d;
  tw_test::store s;
  std::string err;
  // The parent directory is missing: cannot be created.
  EXPECT_EQ(open_pool(s.gv, d.path("/missing/dev"), GiB, &err), -1);
  EXPECT_NE(err.find("open"), std::string::npos) << err;
  // A path component is a file: cannot be examined.
  make_file(d.path(), 4096);
  EXPECT_EQ(open_pool(s.gv, d.path() + "/x", GiB, &err), -1);
  EXPECT_NE(err.find("fstat"), std::string::npos) << err;
  // Less than one chunk.
  EXPECT_EQ(open_pool(s.gv, d.path("/meta"), 127 * MiB, &err), -1);
  EXPECT_EQ(file_size(d.path("/meta")), 0u);
  EXPECT_EQ(s.gv->gv_pools, nullptr);
}

// tw_pool without capturing standard error (a death test reads it).
int open_raw(gvol* gv, const std::string& dev, uint64_t size, const char* mdev = nullptr, uint32_t pid = 5) {
  return tw_pool(gv, pid, dev.c_str(), size, mdev, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0);
}

TEST(TwPoolDeathTest, ValidSuperBlockThatDoesNotFitStopsTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  dir_fixture d;
  make_file(d.path("/meta"), 256 * MiB);
  format_pool(d.path());
  tw_test::store s;
  EXPECT_DEATH(open_raw(s.gv, d.path(), GiB, nullptr, 6), "another pool");
  EXPECT_DEATH(open_raw(s.gv, d.path(), 512 * MiB), "recorded pool size");
  // Formatted without a metadata device: one is given now.
  // (The metadata device holds no super block, so it is checked by size.)
  const auto b = read_block0(d.path());
  write_at(d.path("/meta"), 0, b.data(), 4096);
  EXPECT_DEATH(open_raw(s.gv, d.path(), GiB, d.path("/meta").c_str()), "metadata device size");
  // One flipped byte after the checksum was written.
  const uint8_t flipped = b[40] ^ 0x01;
  write_at(d.path(), 40, &flipped, 1);
  EXPECT_DEATH(open_raw(s.gv, d.path(), GiB), "checksum mismatch");
}

// ---- Growth ----

// Records the block of every pwrite, in order.
std::vector<uint64_t>* g_writes = nullptr;
ssize_t recording_pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (g_writes != nullptr) g_writes->push_back(uint64_t(off) / 4096);
  return ::pwrite(fd, buf, n, off);
}

std::vector<uint8_t> read_block(const std::string& p, uint64_t block) {
  std::vector<uint8_t> b(4096);
  const int fd = open(p.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, b.data(), 4096, off_t(block * 4096)), 4096);
  close(fd);
  return b;
}

TEST(TwPoolGrow, SummaryAndBitmapsMoveWhereTheNewGeometryReadsThem) {
  dir_fixture d;
  format_pool(d.path());
  // Chunks 4-7 in states 0-3 and a bitmap pattern for chunk 0, as a
  // running pool would have left them.
  const uint8_t states = 0xE4;
  write_at(d.path(), 229632ull * 4096 + 1, &states, 1);
  std::vector<uint8_t> bitmap(4096);
  for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = uint8_t(i * 37 + 1);
  write_at(d.path(), 229633ull * 4096, bitmap.data(), 4096);
  const auto old_super = read_block0(d.path());

  tw_test::store s;
  std::string err;
  ASSERT_EQ(open_pool(s.gv, d.path(), 2 * GiB, &err), 0) << err;
  pool* pl = tw_getPool(s.gv, 5, true);
  ASSERT_EQ(pl->pl_rsize, 2 * GiB);
  // The open turned the loaded chunk 6 available; that change goes home
  // under the old geometry before the move.
  tw_journalFlush(nullptr, pl);
  EXPECT_EQ(read_block(d.path(), 229632)[1], 0xD4);
  std::vector<uint64_t> writes;
  tw_io_calls calls{};
  calls.pwrite = &recording_pwrite;
  const tw_io_calls prev = tw_set_io_calls(calls);
  g_writes = &writes;
  testing::internal::CaptureStderr();
  tw_poolResize(s.gv, pl, pl->pl_super, pl->pl_rsize);
  err = testing::internal::GetCapturedStderr();
  g_writes = nullptr;
  tw_set_io_calls(prev);
  EXPECT_NE(err.find("0 Pool 5 new size 2147483648 sb_tblocks 524288 sb_blocks 274"), std::string::npos) << err;
  EXPECT_EQ(pl->pl_allocationEndBlock, 491776u);
  EXPECT_EQ(pl->pl_metaChunkStart, 15u);
  EXPECT_EQ(tw_chunkBlock(pl, 0), 491776u | M);
  EXPECT_EQ(tw_chunkBitmapBlock(pl, 0), 491777u | M);
  // The super block is written last; before it, nothing the old geometry
  // uses (chunks, summary and bitmaps up to block 229641) is touched.
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), 0u);
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_GE(writes[i], 491776u) << i;
  close_pool(s.gv);

  const auto summary = read_block(d.path(), 491776);
  EXPECT_EQ(summary[1], 0xD4);
  EXPECT_EQ(field(vudck::decode(summary.data(), vudck::kind::summary), "never-used"), "16381");
  EXPECT_EQ(read_block(d.path(), 491777), bitmap);
  const auto f = vudck::decode(read_block0(d.path()).data(), vudck::kind::unknown);
  EXPECT_EQ(field(f, "sb_tblocks"), "524288");
  EXPECT_EQ(field(f, "sb_bblocks"), "17");
  EXPECT_EQ(field(f, "sb_blocks"), "274");

  // Reopened at the new size: no grow pending, the new geometry.
  {
    tw_test::store s2;
    ASSERT_EQ(open_pool(s2.gv, d.path(), 2 * GiB), 0);
    pool* p2 = tw_getPool(s2.gv, 5, true);
    EXPECT_EQ(p2->pl_rsize, 0u);
    EXPECT_EQ(p2->pl_allocationEndBlock, 491776u);
    close_pool(s2.gv);
  }
  // Power cut before the super block write: block 0 still holds the old
  // super block, and the old geometry is whole.
  write_at(d.path(), 0, old_super.data(), 4096);
  tw_test::store s3;
  ASSERT_EQ(open_pool(s3.gv, d.path(), GiB), 0);
  pool* p3 = tw_getPool(s3.gv, 5, true);
  EXPECT_EQ(p3->pl_allocationEndBlock, 229632u);
  EXPECT_EQ(read_block(d.path(), 229632)[1], 0xD4);
  EXPECT_EQ(read_block(d.path(), 229633), bitmap);
  close_pool(s3.gv);
}

TEST(TwPoolGrowDeathTest, RefusedGrows) {
  dir_fixture d;
  tw_test::store s;
  ASSERT_EQ(open_pool(s.gv, d.path(), GiB), 0);
  pool* pl = tw_getPool(s.gv, 5, true);
  EXPECT_DEATH(tw_poolResize(s.gv, pl, pl->pl_super, GiB), "only grows");
  EXPECT_DEATH(tw_presize(s.gv, 5, GiB - 128 * MiB), "only grows");
  EXPECT_EQ(tw_presize(s.gv, 6, 2 * GiB), -19);
  // New areas that would land on the old summary and bitmaps.
  super grown;
  memcpy(&grown, pl->pl_super, sizeof grown);
  grown.sb_tblocks += 10;
  EXPECT_DEATH(tw_moveMetadata(pl, pl->pl_super, &grown), "overwrite the old summary");
  close_pool(s.gv);
}

// ---- Chunk-state summary ----

TEST(TwChunkSummary, StatesAreTwoBitsPerChunkFourToAByte) {
  std::vector<uint8_t> sum(4096, 0);
  sum[1] = 0xE4;
  const tw_chunkState want[] = {TW_CHUNK_UNUSED, TW_CHUNK_AVAILABLE, TW_CHUNK_LOADED, TW_CHUNK_FULL};
  for (uint64_t c = 4; c < 8; ++c) EXPECT_EQ(tw_getChunkState(sum.data(), c), want[c - 4]) << c;
  for (uint64_t c : {0, 3, 8}) EXPECT_EQ(tw_getChunkState(sum.data(), c), TW_CHUNK_UNUSED);
  // Chunk 16384 + c lives in the next summary block, at the same byte.
  EXPECT_EQ(tw_getChunkState(sum.data(), 16384 + 6), TW_CHUNK_LOADED);
  // Setting one chunk leaves its three neighbours alone.
  tw_setChunkState(sum.data(), 5, TW_CHUNK_FULL);
  EXPECT_EQ(sum[1], 0xEC);
  tw_setChunkState(sum.data(), 16383, TW_CHUNK_LOADED);
  EXPECT_EQ(sum[4095], 0x80);
}

TEST(TwChunkSummary, LoadedChunksBecomeAvailableAfterAStop) {
  std::vector<uint8_t> sum(4096, 0);
  sum[1] = 0xE4;  // one loaded chunk among all four states
  sum[7] = 0xAA;  // four loaded chunks: one changed byte
  sum[9] = 0xFF;  // four full chunks, skipped
  sum[11] = 0x55;
  std::vector<uint32_t> changed;
  EXPECT_EQ(tw_summaryLoadedToAvailable(sum.data(), [&](uint32_t off) { changed.push_back(off); }), 2u);
  EXPECT_EQ(changed, (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(sum[1], 0xD4);
  EXPECT_EQ(sum[7], 0x55);
  EXPECT_EQ(sum[9], 0xFF);
  EXPECT_EQ(sum[11], 0x55);
  for (uint64_t c = 0; c < 16384; ++c) EXPECT_NE(tw_getChunkState(sum.data(), c), TW_CHUNK_LOADED);
}

}  // namespace

namespace {

// ---- Pool threads ----

std::mutex g_thread_log_lock;
std::vector<std::string> g_thread_log;
void log_thread(const std::string& s) {
  std::lock_guard<std::mutex> g(g_thread_log_lock);
  g_thread_log.push_back(s);
}
std::vector<std::string> thread_log() {
  std::lock_guard<std::mutex> g(g_thread_log_lock);
  return g_thread_log;
}

TEST(TwPoolThreads, RunFromOpenToCloseAndTheTrashCanEndsLast) {
  // The bodies are set once the store has installed its own.
  auto install = [] {
    tw_poolThreads.reader = [](pool* pl) {
      log_thread("reader");
      tw_poolThreadIdle(pl->pl_rlock, pl->pl_readerCond, pl->pl_threadsExit);
      log_thread("reader end");
    };
    tw_poolThreads.writer = [](pool* pl) {
      log_thread("writer");
      tw_poolThreadIdle(pl->pl_wlock, pl->pl_writerCond, pl->pl_threadsExit);
      log_thread("writer end");
    };
    tw_poolThreads.updater = [](pool* pl) {
      log_thread("updater");
      tw_poolThreadIdle(pl->pl_ulock, pl->pl_updaterCond, pl->pl_threadsExit);
      log_thread("updater end");
    };
    tw_poolThreads.trash = [](pool* pl) {
      log_thread("trash");
      tw_poolThreadIdle(pl->pl_tlock, pl->pl_trashCond, pl->pl_trashcanThreadExit);
      // The other three were joined before the trash can was told to end.
      EXPECT_TRUE(pl->pl_threadsExit.load());
      log_thread("trash end");
    };
  };
  dir_fixture d;
  {
    tw_test::store s;
    install();
    ASSERT_EQ(open_pool(s.gv, d.path(), GiB), 0);
    for (int i = 0; i < 2000 && thread_log().size() < 4; ++i) usleep(1000);
    auto started = thread_log();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"reader", "trash", "updater", "writer"}));
    close_pool(s.gv);
  }
  tw_poolThreads = {};
  const auto log = thread_log();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log.back(), "trash end");
  std::vector<std::string> ends(log.begin() + 4, log.end() - 1);
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"reader end", "updater end", "writer end"}));
}

}  // namespace
