/*
 * Runs the allocator, chunk cache, extent lists and metadata transactions on pools kept in files,
 * and checks the block numbers handed out, the journal records captured in `f.rec`, and the
 * summary and bitmap bytes. Data blocks go through tw_blockAlloc, tw_tranAddBlocksAllocated and
 * tw_tranCommit, and the commit puts them in the bitmap; freed blocks can be handed out again only
 * after their commit. Expected numbers rest on the layout: chunks of 32768 blocks start at block
 * 256, and the summary block and one bitmap block per chunk follow the last chunk. tw_hooks is
 * global, so a test that sets a hook clears it at its end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vud/power_loss_test_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_alloc_test_util.h"

namespace {

using tw_test::kGiB;
using tw_test::kMiB;
using tw_test::pool_fixture;
// ORed into an actual block number to give the value a metadata allocation returns, as in (256 +
// 100) | M.
constexpr uint64_t M = TW_META_BLOCK;

// Changes the pool's file without the pool knowing. `off` counts bytes, while read_at takes a
// block number. A failed ASSERT leaves only this helper; the calling test runs on.
void write_at(const std::string& p, uint64_t off, const void* data, size_t len) {
  const int fd = open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data, len, off_t(off)), ssize_t(len));
  close(fd);
}

// Takes an actual block number, without the metadata flag. It uses EXPECT because gtest's ASSERT
// macros need a function that returns void.
std::vector<uint8_t> read_at(const std::string& p, uint64_t block) {
  std::vector<uint8_t> b(4096);
  const int fd = open(p.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, b.data(), 4096, off_t(block * 4096)), 4096);
  close(fd);
  return b;
}

// Copies the free list in list order, so a comparison also checks that the extents are sorted and
// that neighbours were merged.
std::vector<std::pair<uint64_t, uint64_t>> extents_of(const chunk* c) {
  std::vector<std::pair<uint64_t, uint64_t>> r;
  for (const extent* e = c->ch_extents; e != nullptr; e = e->ex_next) r.emplace_back(e->ex_start, e->ex_count);
  return r;
}

// ---- Extent lists ----

TEST(TwExtent, AddMergesSortedRuns) {
  using runs = std::vector<std::pair<uint64_t, uint64_t>>;
  // Starts are written relative to block 256. `ret` is the length of the whole extent that ends up
  // holding the run, not the length added: 5 blocks at 10 between 5..9 and 15..19 give 15.
  struct row {
    const char* name;
    runs before;
    uint64_t start, count;
    bool overlap;
    runs after;
    uint64_t ret;
  } rows[] = {
      {"fills the gap between two", {{5, 5}, {15, 5}}, 10, 5, false, {{5, 15}}, 15},
      {"extends the end of one", {{5, 5}, {30, 5}}, 10, 3, false, {{5, 8}, {30, 5}}, 8},
      {"extends the start of one", {{5, 5}, {30, 5}}, 27, 3, false, {{5, 5}, {27, 8}}, 8},
      {"linked in between", {{5, 5}, {30, 5}}, 20, 2, false, {{5, 5}, {20, 2}, {30, 5}}, 2},
      {"appended", {{5, 5}}, 40, 2, false, {{5, 5}, {40, 2}}, 2},
      {"into an empty list", {}, 7, 1, false, {{7, 1}}, 1},
      {"overlap joins three", {{5, 5}, {12, 2}, {16, 4}}, 8, 9, true, {{5, 15}}, 15},
  };
  pool_fixture f(256 * kMiB);
  vol* v = f.rvol();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    extent* list = nullptr;
    // Built from the last run to the first: each new extent gets the current head as its successor
    // and becomes the head, which leaves the list sorted.
    for (auto it = r.before.rbegin(); it != r.before.rend(); ++it)
      tw_setExtent(v, it->first + 256, it->second, list, &list);
    // tw_addExtent checks the block range, so the table's small starts are moved by 256 into the
    // pool's first chunk and moved back when the list is read.
    EXPECT_EQ(tw_addExtent(v, &list, r.start + 256, r.count, true, r.overlap), r.ret);
    runs got;
    for (extent* e = list; e != nullptr; e = e->ex_next) got.emplace_back(e->ex_start - 256, e->ex_count);
    EXPECT_EQ(got, r.after);
    tw_freeExtentList(v, &list);
  }
}

// EXPECT_DEATH runs its statement in a child process, so in this process the list still holds just
// 300..309 for each of the three calls.
TEST(TwExtentDeathTest, OverlapInASortedListIsFatal) {
  pool_fixture f(256 * kMiB);
  vol* v = f.rvol();
  extent* list = nullptr;
  tw_addExtent(v, &list, 300, 10, true, false);
  EXPECT_DEATH(tw_addExtent(v, &list, 305, 2, true, false), "overlaps");
  // 290..301 runs into the extent from the front, where the call before started inside it.
  EXPECT_DEATH(tw_addExtent(v, &list, 290, 12, true, false), "");
  // A 256 MiB pool has one chunk, blocks 256..33023, so 33024 is the first block past it.
  EXPECT_DEATH(tw_addExtent(v, &list, 32768 + 256, 1, true, false), "beyond the allocation range");
  tw_freeExtentList(v, &list);
}

// ---- Chunk cache ----

TEST(TwChunkCache, NeverUsedChunkLoadsWithAZeroedBitmapAsOneExtent) {
  pool_fixture f;
  // Whatever the bitmap block held, a never-used chunk's is not read.
  const std::vector<uint8_t> junk(4096, 0xFF);
  // All bits set would mean every block taken, so a load that did read this block would find no
  // free extent.
  write_at(f.data_path(), tw_getActualBlock(tw_chunkBitmapBlock(f.pl, 0)) * 4096, junk.data(), 4096);
  // Dropped so that the record check below sees just what loading the chunk writes.
  f.rec.recs.clear();
  ASSERT_EQ(tw_readChunks(f.pl, 1, false), 0);
  chunk* c = tw_chunkLookup(f.pl, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(extents_of(c), (std::vector<std::pair<uint64_t, uint64_t>>{{256, 32768}}));
  EXPECT_EQ(c->ch_blocks.load(), 32768);
  EXPECT_EQ(c->ch_single.load(), 32768);
  EXPECT_EQ(f.state(0), TW_CHUNK_LOADED);
  // Loading stops at the first chunk that can serve the request, so chunk 1 is left alone.
  EXPECT_EQ(f.state(1), TW_CHUNK_UNUSED);
  EXPECT_EQ(f.bitmap(0), std::vector<uint8_t>(4096, 0));
  // One transaction: the zeroed bitmap, the summary byte, its commit.
  ASSERT_EQ(f.rec.types(), (std::vector<journalRecordType>{TW_BLOCK_ZERO_DATA, TW_BLOCK_DATA, TW_COMMIT_NODATA}));
  EXPECT_EQ(f.rec.recs[0].block, tw_chunkBitmapBlock(f.pl, 0));
  EXPECT_EQ(f.rec.recs[1].block, tw_chunkBlock(f.pl, 0));
  // A state change journals only the summary byte that holds the chunk's state, not the whole
  // block.
  EXPECT_EQ(f.rec.recs[1].len, 1u);
  // A clean stop leaves it available, its bitmap zeroed on the device.
  f.close();
  // The 1 GiB pool has seven chunks, so its summary is block 256 + 7 * 32768 = 229632 and chunk
  // 0's bitmap is the block after it.
  EXPECT_EQ(read_at(f.data_path(), tw_getActualBlock(229633)), std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(read_at(f.data_path(), 229632)[0], TW_CHUNK_AVAILABLE);
  f.open();
}

// Bitmap and summary are written while the pool is closed, so the reopened pool can only have them
// from the device. The state must be available: a never-used chunk would load as one whole extent
// without its bitmap being read.
TEST(TwChunkCache, AvailableChunkLoadsItsFreeRunsFromTheBitmap) {
  // Bit j of byte i of chunk c's bitmap stands for block 256 + 32768 c + 8 i + j.
  struct row {
    const char* name;
    // {5, 0x08} is offset 8 * 5 + 3 = 43, which splits the chunk into 0..42 and 44..32767. {4095,
    // 0x80} is offset 32767, the chunk's last block. Bytes 8 to 15 are offsets 64..127, one whole
    // 64-bit word.
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // bitmap bytes set
    std::vector<std::pair<uint64_t, uint64_t>> free;  // offsets in the chunk
  } rows[] = {
      {"bit 3 of byte 5", {{5, 0x08}}, {{0, 43}, {44, 32768 - 44}}},
      {"first three and the last block", {{0, 0x07}, {4095, 0x80}}, {{3, 32765 - 1}}},
      {"whole words set", {{8, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {13, 0xFF}, {14, 0xFF}, {15, 0xFF}},
       {{0, 64}, {128, 32768 - 128}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool_fixture f;
    f.close();
    const uint64_t c = 2;
    std::vector<uint8_t> map(4096, 0);
    for (auto [i, b] : r.bytes) map[i] = b;
    write_at(f.data_path(), (229633 + c) * 4096, map.data(), 4096);
    // Several chunks share a summary byte, so the state is shifted to chunk 2's place; writing the
    // byte leaves the others in it at zero.
    const uint8_t st = TW_CHUNK_AVAILABLE << tw_chunkIndex(c);
    write_at(f.data_path(), 229632ull * 4096, &st, 1);
    f.open();
    tw_getChunk(f.pl, c);
    const chunk* ch = tw_chunkLookup(f.pl, c);
    ASSERT_NE(ch, nullptr);
    const uint64_t base = 256 + 32768 * c;
    std::vector<std::pair<uint64_t, uint64_t>> want;
    uint64_t blocks = 0;
    for (auto [o, n] : r.free) want.emplace_back(base + o, n), blocks += n;
    EXPECT_EQ(extents_of(ch), want);
    EXPECT_EQ(ch->ch_blocks.load(), blocks);
    EXPECT_EQ(f.state(c), TW_CHUNK_LOADED);
  }
}

// A clean close turns loaded into available, so the loaded state is written back by hand. The next
// open must correct the state alone and leave the chunk out of the cache until an allocation needs
// it.
TEST(TwChunkCache, ChunkLeftLoadedByAnUncleanStopIsAvailableBeforeAnyAllocation) {
  pool_fixture f(256 * kMiB);
  vol* v = f.volume();
  tranp* t = tw_tranInit(v);
  const uint64_t b = tw_blockAlloc(v, 100, false);
  ASSERT_EQ(b, 256u);
  tw_tranAddBlocksAllocated(t, v, b, 100);
  tw_tranCommit(t, true);
  f.close();
  // What an unclean stop leaves: the chunk still marked loaded.
  const uint64_t summary = tw_getActualBlock(32768 + 256);
  // With a single chunk the summary block comes right after it, at 256 + 32768 = 33024.
  ASSERT_EQ(read_at(f.data_path(), summary)[0], TW_CHUNK_AVAILABLE);
  const uint8_t loaded = TW_CHUNK_LOADED;
  write_at(f.data_path(), summary * 4096, &loaded, 1);
  f.open();
  EXPECT_EQ(f.state(0), TW_CHUNK_AVAILABLE);
  EXPECT_EQ(tw_chunkLookup(f.pl, 0), nullptr);
  // The first allocation loads it from its bitmap: the 100 blocks stay taken.
  v = f.volume();
  // 256 + 100 = 356; a chunk loaded as never used would hand out 256 again.
  EXPECT_EQ(tw_blockAlloc(v, 1, false), 356u);
  EXPECT_EQ(f.state(0), TW_CHUNK_LOADED);
}

// ---- Allocation ----

TEST(TwAlloc, Cases) {
  // Each case gets a fresh 256 MiB pool with a single chunk, so an allocation that does not fit
  // there cannot be served from another chunk.
  struct row {
    const char* name;
    void (*run)(pool_fixture& f);
  } rows[] = {
      {"8 contiguous blocks among scattered free singles fail while singles succeed",
       [](pool_fixture& f) {
         vol* v = f.volume();
         tranp* t = tw_tranInit(v);
         ASSERT_EQ(tw_blockAlloc(v, 32768, false), 256u);
         tw_tranAddBlocksAllocated(t, v, 256, 32768);
         tw_tranCommit(t, true);
         t = tw_tranInit(v);
         // Frees 2302, 2300, ... 256: 1024 blocks, no two of them adjacent, and in descending
         // order, so each goes in ahead of those freed before it.
         for (uint64_t b = 256 + 2046; b >= 256; b -= 2) {
           tw_blockFree(t, v, b, 1, nullptr, false);
           if (b == 256) break;
         }
         tw_tranCommit(t, true);
         EXPECT_EQ(tw_blockAlloc(v, 8, false), TW_INVALID_BLOCK);
         // 1024 blocks are free, yet even two in a row do not exist; an allocation is never pieced
         // together from several extents.
         EXPECT_EQ(tw_blockAlloc(v, 2, false), TW_INVALID_BLOCK);
         // Singles come from the lowest address up: 256, then 258.
         EXPECT_EQ(tw_blockAlloc(v, 1, false), 256u);
         EXPECT_EQ(tw_blockAlloc(v, 1, false), 258u);
       }},
      {"the last free block of a chunk marks it full; a free puts it back on the list as loaded",
       [](pool_fixture& f) {
         vol* v = f.volume();
         tranp* t = tw_tranInit(v);
         ASSERT_EQ(tw_blockAlloc(v, 32767, false), 256u);
         EXPECT_EQ(f.state(0), TW_CHUNK_LOADED);
         ASSERT_EQ(tw_blockAlloc(v, 1, false), 256u + 32767);
         // Handing out the last block takes the chunk from the volume and marks it full at once,
         // before the transaction that uses the block commits.
         EXPECT_EQ(v->vl_chunk, nullptr);
         EXPECT_EQ(f.state(0), TW_CHUNK_FULL);
         tw_tranAddBlocksAllocated(t, v, 256, 32768);
         tw_tranCommit(t, true);
         EXPECT_EQ(tw_blockAlloc(v, 1, false), TW_INVALID_BLOCK);
         t = tw_tranInit(v);
         tw_blockFree(t, v, 1000, 1, nullptr, false);
         // Not allocatable before its commit.
         EXPECT_EQ(tw_blockAlloc(v, 1, false), TW_INVALID_BLOCK);
         tw_tranCommit(t, true);
         EXPECT_EQ(f.state(0), TW_CHUNK_LOADED);
         // A full chunk is on no free list, so the commit of the free has to link it in again, or
         // block 1000 would never be found.
         EXPECT_EQ(f.pl->pl_chunks.cc_fdlist, tw_chunkLookup(f.pl, 0));
         EXPECT_EQ(tw_blockAlloc(v, 1, false), 1000u);
       }},
      {"a metadata block allocated and freed in one transaction writes no run record",
       [](pool_fixture& f) {
         vol* v = f.volume();
         tranp* t = tw_tranInit(v);
         const uint64_t keep = tw_blockAllocMeta(t, v);
         const uint64_t b = tw_blockAllocMeta(t, v);
         EXPECT_EQ(b, keep + 1);
         // Cleared after the allocations, because loading the chunk journals records of its own.
         f.rec.recs.clear();
         // The block is still only in this transaction's list of allocations, so the free cancels
         // it there and the commit sees `keep` alone.
         tw_blockFree(t, v, b, 1, nullptr, false);
         // Read before the commit, which is what raises the count: by one, for `keep`.
         const uint64_t blocks = f.pl->pl_super->sb_blocks;
         tw_tranCommit(t, true);
         ASSERT_EQ(f.rec.types(), (std::vector<journalRecordType>{TW_EXTENT_ALLOC, TW_COMMIT}));
         EXPECT_EQ(f.rec.recs[0].off, keep);
         EXPECT_EQ(f.rec.recs[0].len, 1u);
         EXPECT_EQ(f.pl->pl_super->sb_blocks, blocks + 1);
         EXPECT_EQ(f.rec.recs[1].cr_blocks, blocks + 1);
         const auto map = f.bitmap(0);
         EXPECT_EQ(map[0], 0x01);  // block 256: kept; 257: never reached the bitmap
         // And it is allocatable again.
         EXPECT_EQ(tw_blockAlloc(v, 1, true), b);
       }},
      {"on one device metadata comes from a data chunk a volume holds, its own too",
       [](pool_fixture& f) {
         vol* v = f.volume();
         vol* w = f.volume();
         tranp* t = tw_tranInit(v);
         ASSERT_EQ(tw_blockAlloc(v, 100, false), 256u);  // the pool's one chunk is v's data chunk
         tw_tranAddBlocksAllocated(t, v, 256, 100);
         // No other chunk exists, so metadata continues right behind the volume's 100 data blocks,
         // with the flag set in the number returned.
         EXPECT_EQ(tw_blockAllocMeta(t, v), (256u + 100) | M);
         tw_tranCommit(t, true);
         t = tw_tranInit(w);
         // `w` holds no chunk and none is unheld, so its metadata block comes out of the chunk
         // that `v` holds.
         EXPECT_EQ(tw_blockAllocMeta(t, w), (256u + 101) | M);
         tw_tranCommit(t, true);
         // Data goes on after both metadata blocks, since all three allocations draw on the same
         // free extents.
         EXPECT_EQ(tw_blockAlloc(v, 1, false), 256u + 102);
       }},
      {"a replaced entry's block goes to the trash can, a removed volume's to the bitmap",
       [](pool_fixture& f) {
         // Static because the hook is a plain function pointer, so its lambda cannot capture a
         // local. A static keeps its content between runs, hence the clear.
         static std::vector<uint64_t> trashed;
         trashed.clear();
         tw_hooks.trashcanAdd = [](tranp*, vol*, uint64_t block, btentry*) { trashed.push_back(block); };
         vol* v = f.volume();
         tranp* t = tw_tranInit(v);
         ASSERT_EQ(tw_blockAlloc(v, 4, false), 256u);
         tw_tranAddBlocksAllocated(t, v, 256, 4);
         tw_tranCommit(t, true);
         for (bool removing : {false, true}) {
           v->vl_removing.store(removing);
           t = tw_tranInit(v);
           // Puts a replaced entry on the transaction by hand; the commit decides where its block
           // goes by whether the volume is being removed.
           tw_replaced* r = tw_new<tw_replaced>(v, TW_MEMTYPE_BTENTRY);
           r->rp_entry.be_block = removing ? 257 : 256;
           t->t_btentry = r;
           f.rec.recs.clear();
           tw_tranCommit(t, true);
           if (!removing) {
             // The trash can takes block 256 without a bitmap change, so this commit has nothing
             // to journal.
             EXPECT_TRUE(f.rec.recs.empty());
           }
         }
         tw_hooks.trashcanAdd = nullptr;
         EXPECT_EQ(trashed, std::vector<uint64_t>{256});
         ASSERT_FALSE(f.rec.recs.empty());
         EXPECT_EQ(f.rec.recs[0].type, TW_EXTENT_FREED);
         EXPECT_EQ(f.rec.recs[0].off, 257u);
         // 0x0D has bits 0, 2 and 3 set: 256 (in the trash can, so still taken), 258 and 259. Bit
         // 1, block 257, was cleared.
         EXPECT_EQ(f.bitmap(0)[0], 0x0D);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool_fixture f(256 * kMiB);
    r.run(f);
  }
}

// A fixed-seed run of random data and metadata allocations and frees over
// two volumes, committed in many transactions: no block is handed out
// twice, and after each commit the bitmaps equal the model.
TEST(TwAlloc, RandomAllocationsAndFreesMatchAModel) {
  struct row {
    const char* name;
    // An `msize` of 0 means no metadata device, so both kinds share the data device.
    uint64_t size, msize;
  } rows[] = {{"one device", kGiB, 0}, {"metadata device", kGiB, 256 * kMiB}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool_fixture f(r.size, r.msize);
    const bool two = r.msize != 0;
    // The position a block takes in the model: one device shares one
    // space between the kinds.
    auto key = [&](uint64_t b) { return two ? b : tw_getActualBlock(b); };
    // Keys of the blocks in use as of the last commit; blocks of an open transaction are not in it
    // yet.
    std::set<uint64_t> used;
    // Committed runs by volume; a later transaction may free only these.
    std::map<vol*, std::vector<std::pair<uint64_t, uint64_t>>> owned;
    vol* vols[2] = {f.volume(), f.volume()};
    std::mt19937_64 rng(20261217);
    // Three of the ten entries are single blocks and the largest is a whole chunk, so small holes
    // and full chunks both occur.
    const uint64_t sizes[] = {1, 1, 1, 2, 3, 8, 64, 500, 4096, 32768};
    // The super block's count includes what formatting took, which the model does not hold.
    const uint64_t after_format = tw_blocksUsedAfterFormat(f.pl->pl_super);

    // Compares each chunk's bitmap and the pool's block count with the model. An ASSERT in here
    // leaves only the lambda, which is why the loop tests HasFatalFailure after calling it.
    auto check_bitmaps = [&] {
      for (uint64_t c = 0; c < f.chunks(); ++c) {
        const uint64_t start = key(tw_findChunkStartBlock(f.pl, c));
        auto lo = used.lower_bound(start), hi = used.lower_bound(start + TW_CHUNK_SIZE);
        // The bitmap of a never-used chunk may hold anything, so only the model is checked: it
        // must have no block there.
        if (f.state(c) == TW_CHUNK_UNUSED) {
          ASSERT_TRUE(lo == hi) << "chunk " << c;
          continue;
        }
        std::vector<uint8_t> want(4096, 0);
        // Offset 43 sets bit 43 % 8 = 3 of byte 43 / 8 = 5, the bitmap's own order.
        for (auto it = lo; it != hi; ++it) want[(*it - start) / 8] |= uint8_t(1u << ((*it - start) % 8));
        ASSERT_EQ(f.bitmap(c), want) << "chunk " << c;
      }
      ASSERT_EQ(f.pl->pl_super->sb_blocks, after_format + used.size());
    };

    for (int step = 0; step < 150; ++step) {
      vol* v = vols[rng() % 2];
      tranp* t = tw_tranInit(v);
      std::vector<std::pair<uint64_t, uint64_t>> got, freed;
      const int ops = 1 + int(rng() % 8);
      for (int op = 0; op < ops; ++op) {
        const uint64_t dice = rng() % 100;
        if (dice < 45) {
          // Halved until a run fits: 500, 250, 125 and so on down to 1. If not even one block is
          // found, the operation is skipped.
          uint64_t n = sizes[rng() % 10];
          uint64_t b;
          while ((b = tw_blockAlloc(v, n, false)) == TW_INVALID_BLOCK && n > 1) n /= 2;
          if (b == TW_INVALID_BLOCK) continue;
          tw_tranAddBlocksAllocated(t, v, b, n);
          got.emplace_back(b, n);
        } else if (dice < 65) {
          // tw_blockAllocMeta is given the transaction and records the block in it; only data runs
          // need tw_tranAddBlocksAllocated.
          got.emplace_back(tw_blockAllocMeta(t, v), 1);
        } else if (dice < 95 && !owned[v].empty()) {
          auto& runs = owned[v];
          const size_t i = rng() % runs.size();
          auto [b, n] = runs[i];
          const uint64_t k = 1 + rng() % n;  // a prefix of the run
          tw_blockFree(t, v, b, k, nullptr, false);
          // The blocks stay in `used` until the commit, so one handed out again too early fails
          // the check below.
          freed.emplace_back(b, k);
          if (k == n)
            runs.erase(runs.begin() + long(i));
          else
            runs[i] = {b + k, n - k};
        } else if (!got.empty()) {
          // Freed by the transaction that allocated it.
          auto [b, n] = got.back();
          // Dropped from `got`, so the run never enters the model, and its bits must be clear
          // after the commit.
          got.pop_back();
          tw_blockFree(t, v, b, n, nullptr, false);
        }
        if (!got.empty()) {
          auto [b, n] = got.back();
          for (uint64_t x = 0; x < n; ++x) ASSERT_EQ(used.count(key(b + x)), 0u) << "handed out twice: " << b + x;
        }
      }
      tw_tranCommit(t, true);
      // Allocations go in before frees come out: a block freed and handed out again within this
      // transaction would still be in `used` and fail here.
      for (auto [b, n] : got) {
        for (uint64_t x = 0; x < n; ++x) ASSERT_TRUE(used.insert(key(b + x)).second) << "handed out twice";
        owned[v].emplace_back(b, n);
      }
      for (auto [b, n] : freed)
        for (uint64_t x = 0; x < n; ++x) ASSERT_EQ(used.erase(key(b + x)), 1u);
      check_bitmaps();
      if (HasFatalFailure()) return;
    }
    // A restart keeps it all: bitmaps, the count of blocks in use, and no
    // block handed out again.
    f.close();
    // The checker runs on the closed pool's files and returns its findings as strings, so an empty
    // list means a consistent pool.
    EXPECT_EQ(f.check(), std::vector<std::string>{});
    f.open();
    check_bitmaps();
    vol* v = f.volume();
    for (int i = 0; i < 50; ++i) {
      // Runs of 1, 2 and 3 blocks, metadata and data in turn; they are never committed, so they
      // are compared with the model but not added to it.
      const uint64_t b = tw_blockAlloc(v, 1 + i % 3, i % 2 == 0);
      ASSERT_NE(b, TW_INVALID_BLOCK);
      for (uint64_t x = 0; x < uint64_t(1 + i % 3); ++x) ASSERT_EQ(used.count(key(b + x)), 0u);
    }
  }
}

// ---- Transactions ----

TEST(TwTran, RecordSequences) {
  struct row {
    const char* name;
    // Changes `t` (of a volume with a header); `b` is a committed metadata
    // block whose page may be changed.
    void (*change)(pool_fixture& f, tranp* t, vol* v, uint64_t b);
    // With true the commit ends `t`, so `check` must not touch it; a row with false has to commit
    // `t` for the last time itself.
    bool last;
    std::vector<journalRecordType> want;
    void (*check)(pool_fixture& f, tranp* t, vol* v, uint64_t b, uint64_t seq, uint64_t id);
  } rows[] = {
      {"changes 8 bytes apart are one record",
       [](pool_fixture&, tranp* t, vol* v, uint64_t b) {
         page* p = tw_getPage(t, v, b, true);
         // 16..23 and then 0..7, out of order and 8 bytes apart, become one record of 0..23, 24
         // bytes long.
         tw_pageAddChange(v, p, 16, 8);
         tw_pageAddChange(v, p, 0, 8);
         tw_tranAddPage(t, p);
       },
       true, {TW_BLOCK_DATA, TW_COMMIT_NODATA},
       [](pool_fixture& f, tranp*, vol*, uint64_t b, uint64_t seq, uint64_t) {
         EXPECT_EQ(f.rec.recs[0].block, b);
         EXPECT_EQ(f.rec.recs[0].off, 0u);
         EXPECT_EQ(f.rec.recs[0].len, 24u);
         EXPECT_EQ(seq, f.rec.recs[1].seq);
       }},
      {"changes 16 bytes apart are two records",
       [](pool_fixture&, tranp* t, vol* v, uint64_t b) {
         page* p = tw_getPage(t, v, b, true);
         // Byte 27 is the fourth byte of the range 24..31, so it has to appear as data[3] of the
         // second record.
         p->p_data[27] = 0x5a;
         tw_pageAddChange(v, p, 0, 8);
         tw_pageAddChange(v, p, 24, 8);
         tw_tranAddPage(t, p);
       },
       true, {TW_BLOCK_DATA, TW_BLOCK_DATA, TW_COMMIT_NODATA},
       [](pool_fixture& f, tranp*, vol*, uint64_t, uint64_t, uint64_t) {
         EXPECT_EQ(f.rec.recs[0].len, 8u);
         EXPECT_EQ(f.rec.recs[1].off, 24u);
         ASSERT_EQ(f.rec.recs[1].data.size(), 8u);
         EXPECT_EQ(f.rec.recs[1].data[3], 0x5a);
       }},
      {"a data allocation only: run records, the header (its count and largest block), one usage record",
       [](pool_fixture&, tranp* t, vol* v, uint64_t) {
         const uint64_t d = tw_blockAlloc(v, 300, false);
         tw_tranAddBlocksAllocated(t, v, d, 300);
       },
       true, {TW_EXTENT_ALLOC, TW_BLOCK_DATA, TW_COMMIT},
       [](pool_fixture& f, tranp*, vol* v, uint64_t, uint64_t, uint64_t) {
         const auto& c = f.rec.recs.back();
         ASSERT_EQ(c.usage.size(), 1u);
         EXPECT_EQ(c.usage[0].ur_header, v->vl_block);
         // The changed page's block, then the run (the header block
         // itself is the pool's).
         EXPECT_EQ(c.usage[0].ur_blocks, 1u + 300);
         EXPECT_EQ(v->vl_header.vh_blocks, 1u + 300);
         // Without a transaction the page comes back share-locked and referenced; the lock must be
         // dropped before the reference.
         page* p = tw_getPage(nullptr, v, v->vl_block, false);
         uint64_t blocks;
         // Read from the cached page rather than from vl_header, to show that the commit copied
         // the header into the page it journals.
         memcpy(&blocks, p->p_data + offsetof(vheader, vh_blocks), 8);
         uint64_t largest;
         memcpy(&largest, p->p_data + offsetof(vheader, vh_lblock), 8);
         p->p_lock.unlock_shared();
         tw_releasePage(p);
         EXPECT_EQ(blocks, 1u + 300);
         // The journaled header holds the run's last block as the largest.
         EXPECT_EQ(largest, uint64_t{v->vl_header.vh_lblock});
         EXPECT_NE(largest, 0u);
         EXPECT_EQ(c.cr_blocks, f.pl->pl_super->sb_blocks);
       }},
      {"no change and not the last commit: nothing, same id",
       [](pool_fixture&, tranp*, vol*, uint64_t) {}, false, {},
       [](pool_fixture&, tranp* t, vol*, uint64_t, uint64_t seq, uint64_t id) {
         // 0 stands for no journal block: nothing was written, so the transaction can go on under
         // its id.
         EXPECT_EQ(seq, 0u);
         EXPECT_EQ(t->t_id, id);
         tw_tranCommit(t, true);
       }},
      {"a kept transaction gets a new id after a commit",
       [](pool_fixture&, tranp* t, vol* v, uint64_t b) {
         page* p = tw_getPage(t, v, b, true);
         tw_pageAddChange(v, p, 100, 1);
         tw_tranAddPage(t, p);
       },
       false, {TW_BLOCK_DATA, TW_COMMIT_NODATA},
       [](pool_fixture&, tranp* t, vol*, uint64_t, uint64_t seq, uint64_t id) {
         EXPECT_NE(seq, 0u);
         EXPECT_NE(t->t_id, id);
         EXPECT_EQ(t->t_pages, nullptr);
         tw_tranCommit(t, true);
       }},
      {"a page added twice is one entry with one reference",
       [](pool_fixture&, tranp* t, vol* v, uint64_t b) {
         page* p = tw_getPage(t, v, b, true);
         tw_pageAddChange(v, p, 0, 4);
         tw_tranAddPage(t, p);
         // The second call by the same transaction returns the page it already has and takes
         // another reference, which the second tw_tranAddPage gives up again.
         page* q = tw_getPage(t, v, b, true);
         ASSERT_EQ(q, p);
         tw_pageAddChange(v, q, 8, 4);
         tw_tranAddPage(t, q);
         EXPECT_EQ(t->t_pages, p);
         EXPECT_EQ(p->p_tnext, nullptr);
         EXPECT_EQ(p->p_refCount.load(), 1);
       },
       true, {TW_BLOCK_DATA, TW_COMMIT_NODATA},
       [](pool_fixture& f, tranp*, vol*, uint64_t, uint64_t, uint64_t) { EXPECT_EQ(f.rec.recs[0].len, 12u); }},
      {"a super block field is a block-data record of block 0",
       [](pool_fixture& f, tranp* t, vol*, uint64_t) {
         const uint64_t root = 1234;
         // Changes the super block in memory as well as journaling it: offset 56 is sb_vroot, as
         // the check shows.
         tw_superUpdate(t, f.pl, 56, &root, 8);
       },
       true, {TW_BLOCK_DATA, TW_COMMIT_NODATA},
       [](pool_fixture& f, tranp*, vol*, uint64_t, uint64_t, uint64_t) {
         EXPECT_EQ(f.rec.recs[0].block, 0u);
         EXPECT_EQ(f.rec.recs[0].off, 56u);
         EXPECT_EQ(f.pl->pl_super->sb_vroot, 1234u);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool_fixture f;
    vol* v = f.volume(true);
    tranp* t0 = tw_tranInit(v);
    const uint64_t b = tw_blockAllocMeta(t0, v);
    page* p = tw_getPageNewData(t0, v, b);
    memset(p->p_data, 0, TW_BLOCK_SIZE);
    // A new page is not read from the device, so its content is set here and then marked valid.
    p->p_dvalid.store(1);
    tw_pageAddChange(v, p, 0, 8);
    tw_tranAddPage(t0, p);
    tw_tranCommit(t0, true);
    tranp* t = tw_tranInit(v);
    // Taken before the change and the commit, because a last commit ends `t` and a kept
    // transaction gets a new id.
    const uint64_t id = t->t_id;
    f.rec.recs.clear();
    r.change(f, t, v, b);
    // Only this transaction's records (loading a chunk has its own).
    std::erase_if(f.rec.recs, [&](const tw_test::recorded& x) { return x.tid != id; });
    const uint64_t seq = tw_tranCommit(t, r.last);
    EXPECT_EQ(f.rec.types(), r.want);
    for (const auto& x : f.rec.recs) EXPECT_EQ(x.tid, id);
    r.check(f, t, v, b, seq, id);
  }
}

}  // namespace

namespace {

// ---- Growth ----

// Allocates `n` data blocks for `v` in runs of at most a chunk, committed.
void fill(vol* v, uint64_t n) {
  tranp* t = tw_tranInit(v);
  while (n != 0) {
    const uint64_t k = std::min<uint64_t>(n, TW_CHUNK_SIZE);
    const uint64_t b = tw_blockAlloc(v, k, false);
    ASSERT_NE(b, TW_INVALID_BLOCK);
    tw_tranAddBlocksAllocated(t, v, b, k);
    n -= k;
  }
  tw_tranCommit(t, true);
}

// Fills a 1 GiB pool, frees ten blocks, grows it to 2 GiB and takes 16 simulated power cuts of the
// grow. Each cut must show either the old super block or the new one with its new blocks in place.
// Then the grown pool is used across a restart, and one old image is opened as a pool of its own.
TEST(TwPoolGrow, AllocationsSurviveAGrowAndAPowerCutLeavesOneWholeGeometry) {
  pool_fixture f;
  vol* v = f.volume();
  fill(v, 7 * TW_CHUNK_SIZE);  // every block of the 1 GiB pool
  tranp* t = tw_tranInit(v);
  // Blocks 1000..1009 are now the only free ones, which makes the results of later allocations
  // exact.
  tw_blockFree(t, v, 1000, 10, nullptr, false);
  tw_tranCommit(t, true);
  // Puts the free's commit on the device before the copy is taken, so the copy holds it too.
  tw_journalFlush(nullptr, f.pl);
  ASSERT_EQ(truncate(f.data_path().c_str(), off_t(2 * kGiB)), 0);
  const std::string before = f.dir + "/before";
  // The state before the grow; an image holds only blocks written after this and is applied on top
  // of it later.
  ASSERT_EQ(system(("cp --sparse=always " + f.data_path() + " " + before).c_str()), 0);

  std::vector<tw_test::power_loss::image> images;
  {
    tw_test::power_loss layer;
    const int dev = layer.add_device(f.pl->pl_fd);
    testing::internal::CaptureStderr();
    ASSERT_EQ(tw_presize(f.s->gv, 5, 2 * kGiB), 0);
    testing::internal::GetCapturedStderr();
    // Each seed lets a different part of the writes not yet flushed reach the image.
    for (uint64_t seed = 1; seed <= 16; ++seed) images.push_back(layer.cut(dev, seed));
  }
  // A cut after the grow: either the old super block, or the new one over
  // summary and bitmap blocks that are all on the device.
  const uint64_t new_areas[] = {491776, 491777, 491778, 491783};
  bool saw_old = false, saw_new = false;
  for (const auto& img : images) {
    // An image without block 0 lost the new super block, so the old geometry still counts,
    // whatever else was written.
    if (img.count(0) == 0) {
      saw_old = true;
      continue;
    }
    saw_new = true;
    // With 15 chunks the summary moves to 256 + 15 * 32768 = 491776. 491777, 491778 and 491783 are
    // the bitmaps of chunks 0, 1 and 6, old chunks whose bitmaps had to be moved.
    for (uint64_t b : new_areas) {
      ASSERT_EQ(img.count(b), 1u) << "new super block over block " << b << " never written";
      EXPECT_EQ(img.at(b), read_at(f.data_path(), b)) << b;
    }
  }
  // Both outcomes must occur among the seeds, or one half of the promise would go untested.
  EXPECT_TRUE(saw_old && saw_new);

  // The grown pool allocates in its new chunks only, also after a restart.
  EXPECT_EQ(tw_blockAlloc(v, 100, false), 229632u);
  // 229632 = 256 + 7 * 32768 is the start of chunk 7, where the old summary block lay. The hole of
  // ten at 1000 is too small for 100 blocks.
  t = tw_tranInit(v);
  tw_tranAddBlocksAllocated(t, v, 229632, 100);
  tw_tranCommit(t, true);
  // Set before the reopen, so that the pool is opened at its new size.
  f.size = 2 * kGiB;
  f.reopen();
  v = f.volume();
  EXPECT_EQ(f.state(7), TW_CHUNK_AVAILABLE);
  t = tw_tranInit(v);
  EXPECT_EQ(tw_blockAlloc(v, 10, false), 1000u);
  tw_tranAddBlocksAllocated(t, v, 1000, 10);
  EXPECT_EQ(tw_blockAlloc(v, 1, false), 229632u + 100);
  tw_tranAddBlocksAllocated(t, v, 229632 + 100, 1);
  tw_tranCommit(t, true);
  // 274 is the 266 blocks of a fresh 1 GiB pool plus bitmaps for eight more chunks. The rest is
  // seven full chunks - 10 + 100 + 10 + 1.
  EXPECT_EQ(f.pl->pl_super->sb_blocks, 274u + 7 * TW_CHUNK_SIZE + 101);
  f.close();
  EXPECT_EQ(f.check(), std::vector<std::string>{});
  f.open();

  // The old image is a whole, usable 1 GiB pool: its free blocks are the
  // ten freed, nothing else.
  for (const auto& img : images) {
    if (img.count(0) != 0) continue;
    const int fd = open(before.c_str(), O_RDWR);
    tw_test::power_loss::apply(fd, img);
    close(fd);
    // A separate store, so the copy can be opened under number 5 while the fixture's pool 5 is
    // open.
    tw_test::store s;
    testing::internal::CaptureStderr();
    ASSERT_EQ(tw_pool(s.gv, 5, before.c_str(), kGiB, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0), 0);
    pool* pl = tw_getPool(s.gv, 5, true);
    EXPECT_EQ(pl->pl_allocationEndBlock, 229632u);
    vol* ov = tw_newVol(s.gv, pl);
    EXPECT_EQ(tw_blockAlloc(ov, 10, false), 1000u);
    EXPECT_EQ(tw_blockAlloc(ov, 1, false), TW_INVALID_BLOCK);
    tw_releaseChunks(ov);
    tw_freeVolRecord(s.gv, ov);
    tw_poolClose(s.gv, pl);
    testing::internal::GetCapturedStderr();
    break;
  }
  unlink(before.c_str());
}

}  // namespace

namespace {

// ---- Concurrency ----

// Volumes allocating, freeing and committing at once on a pool with few
// chunks (so that they take chunks from each other): no block is owned
// twice, and the pool they leave is consistent.
TEST(TwAllocConcurrency, VolumesAllocatingAtOnceNeverShareABlock) {
  // 512 MiB holds three chunks, so four volumes can never each have one of their own.
  pool_fixture f(512 * kMiB);
  constexpr int kThreads = 4;
  std::vector<vol*> vs;
  for (int i = 0; i < kThreads; ++i) vs.push_back(f.volume());
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> owned(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it. Each thread touches only its own
    // element of `owned`, which is read after the joins.
    threads.emplace_back([&, i] {
      std::mt19937_64 rng(uint64_t(i) + 77);
      vol* v = vs[size_t(i)];
      auto& mine = owned[size_t(i)];
      // Each volume keeps at most a sixth of the pool, so that metadata
      // (whose shortage is fatal) always finds a block.
      uint64_t held = 0;
      for (int step = 0; step < 150; ++step) {
        tranp* t = tw_tranInit(v);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (int op = 0; op < 4; ++op) {
          // 16384 is a sixth of 3 * 32768 blocks; above it the dice is fixed at 9, which leads to
          // the branch that frees.
          const uint64_t dice = held > 16384 ? 9 : rng() % 10;
          if (dice < 5) {
            uint64_t n = uint64_t(1) << (rng() % 12);
            uint64_t b;
            while ((b = tw_blockAlloc(v, n, false)) == TW_INVALID_BLOCK && n > 1) n /= 2;
            if (b == TW_INVALID_BLOCK) continue;
            tw_tranAddBlocksAllocated(t, v, b, n);
            got.emplace_back(b, n);
          } else if (dice < 7) {
            got.emplace_back(tw_blockAllocMeta(t, v), 1);
          } else if (!mine.empty()) {
            const size_t k = rng() % mine.size();
            tw_blockFree(t, v, mine[k].first, mine[k].second, nullptr, false);
            held -= mine[k].second;
            mine.erase(mine.begin() + long(k));
          }
        }
        tw_tranCommit(t, true);
        for (auto [b, n] : got) held += n;
        // Runs join `mine` only after their commit, so a transaction never picks its own
        // allocations to free.
        mine.insert(mine.end(), got.begin(), got.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& mine : owned)
    for (auto [b, n] : mine)
      for (uint64_t x = 0; x < n; ++x) ASSERT_TRUE(all.insert(tw_getActualBlock(b + x)).second) << "owned twice";
  EXPECT_EQ(f.pl->pl_super->sb_blocks, tw_blocksUsedAfterFormat(f.pl->pl_super) + all.size());
  f.close();
  EXPECT_EQ(f.check(), std::vector<std::string>{});
  f.open();
}

}  // namespace

namespace {

TEST(TwAlloc, SpaceLeavesTheReserveAndPastEightyPercentForcesAnFsync) {
  pool_fixture f;
  static std::vector<bool> wakeups;
  wakeups.clear();
  tw_hooks.fsyncWakeup = [](pool*, bool force) { wakeups.push_back(force); };
  // 262144 blocks, 266 in use, 131072 held back.
  EXPECT_TRUE(tw_hasSpace(f.pl, 130805));
  // 262144 - 266 - 131072 = 130806, and a request has to stay below that, not just reach it.
  EXPECT_FALSE(tw_hasSpace(f.pl, 130806));
  f.pl->pl_pendingBlocks.store(100);
  // Pending blocks count as used, so a request that fitted before is now refused.
  EXPECT_FALSE(tw_hasSpace(f.pl, 130805));
  EXPECT_TRUE(wakeups.empty());
  // 262144 * 80 / 100 is 209715; with the 266 in use this makes 209716, one block past the
  // threshold.
  f.pl->pl_pendingBlocks.store(262144 * 80 / 100 - 266 + 1);
  EXPECT_FALSE(tw_hasSpace(f.pl, 1));
  EXPECT_EQ(wakeups, std::vector<bool>{true});
  // The count was set by hand with no transaction behind it, so it is put back before the pool
  // closes.
  f.pl->pl_pendingBlocks.store(0);
  tw_hooks.fsyncWakeup = nullptr;
}

}  // namespace
