// The journal as it lands on its device: record encodings decoded by the
// offline checker's own decoder, block-data records split at block ends,
// the layout of a 1 GiB journal with its segments and wrap, the empty block
// that carries a moved tail, the space wait, the journal super block at
// start and stop, the device sizes the journal accepts and the devices it
// refuses without ending the process.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "tools/vudck/vudck_format.h"
#include "vud/tw_fsync.h"
#include "vud/tw_journal_test_util.h"

namespace {

using tw_test::journal_store;
using tw_test::kJGiB;
constexpr uint64_t M = TW_META_BLOCK;

std::vector<std::string> records_of(const std::vector<uint8_t>& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : vudck::decode(b.data(), vudck::kind::journal_block))
    if (k == "record" || k == "error") out.push_back(k == "error" ? "error: " + v : v);
  return out;
}

std::string field(const std::vector<uint8_t>& b, const std::string& name) {
  for (const auto& [k, v] : vudck::decode(b.data(), vudck::kind::journal_block))
    if (k == name) return v;
  return "";
}

// The device block that holds journal block `seq` of a run that has not
// wrapped.
uint64_t device_block(uint64_t seq) { return TW_JOURNAL_FIRST_BLOCK + seq - 1; }

TEST(TwJournalFormat, EveryRecordTypeAsTheCheckerDecodesIt) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* rv = s.rvol();
  tranp* t = tw_tranInit(rv);
  page* p = tw_getPageNewData(t, rv, 1000 | M);
  memset(p->p_data, 0, TW_BLOCK_SIZE);
  p->p_dvalid.store(1);
  // Three volumes whose block counts a commit record carries.
  std::vector<vol*> vols;
  for (uint64_t i = 0; i < 3; ++i) {
    vol* v = tw_newVol(s.gv, s.pl);
    v->vl_block = (1100 + i) | M;
    v->vl_header.vh_blocks = 10 * (i + 1);
    vols.push_back(v);
  }
  struct row {
    journalRecordType type;
    uint64_t off, len;
    uint32_t size;
    const char* decoded;  // after "seq N tid T pid 5 "
  };
  const row rows[] = {
      {TW_EXTENT_ALLOC, 300, 2, 37, "TW_EXTENT_ALLOC start 300 count 2"},
      {TW_EXTENT_FREED, 700 | M, 9, 37, "TW_EXTENT_FREED start meta 700 count 9"},
      {TW_BLOCK_DATA, 16, 40, 33 + 40, "TW_BLOCK_DATA block meta 1000 off 16 len 40"},
      {TW_BLOCK_DATA, 0, 4040, 33 + 4040, "TW_BLOCK_DATA block meta 1000 off 0 len 4040"},
      {TW_BLOCK_ZERO_DATA, 0, 0, 33, "TW_BLOCK_ZERO_DATA block meta 1000 off 0 len 0"},
      {TW_BTLEAF_INIT, 1, 0, 38, "TW_BTLEAF_INIT leaf meta 1000 volume 0 type 1"},
      {TW_BTNODE_INIT, 0, 0, 33, "TW_BTNODE_INIT block meta 1000 off 0 len 0"},
      {TW_TRASH_INIT, 0, 0, 33, "TW_TRASH_INIT block meta 1000 off 0 len 0"},
      {TW_BLOCK_COPY, 1001 | M, 1000 | M, 37, "TW_BLOCK_COPY from meta 1001 to meta 1000"},
      {TW_VOLUME_DELETE, 1002 | M, 0, 29, "TW_VOLUME_DELETE header meta 1002"},
      {TW_POOL_FSYNC, 0, 0, 21, "TW_POOL_FSYNC"},
      {TW_COMMIT_NODATA, 0, 0, 21, "TW_COMMIT_NODATA"},
      {TW_COMMIT, 0, 0, 30, "TW_COMMIT sb_blocks 266 usage 0"},
      {TW_COMMIT, 0, 3, 78, "TW_COMMIT sb_blocks 266 usage 3 [meta 1100 10] [meta 1101 20] [meta 1102 30]"},
  };
  const uint32_t cookie = s.j()->j_super->js_cookie;
  for (const auto& r : rows) {
    SCOPED_TRACE(vudck::record_name(r.type));
    if (r.type == TW_COMMIT && r.len != 0)
      for (vol* v : vols) tw_tranAddVolUsage(t, v, 1, true);
    const bool is_commit = r.type == TW_COMMIT || r.type == TW_COMMIT_NODATA;
    const uint64_t seq =
        tw_journalAddRecord(t, is_commit || r.type == TW_VOLUME_DELETE || r.type == TW_POOL_FSYNC ? nullptr : p,
                            nullptr, r.type, r.off, r.len);
    s.sync(false);
    const auto b = tw_test::read_file_block(s.jpath(), device_block(seq));
    const journalBlock h = tw_test::block_head(b);
    EXPECT_EQ(h.jb_seq, seq);
    EXPECT_EQ(h.jb_cookie, cookie);
    EXPECT_EQ(TW_JOURNAL_ROOM - h.jb_unused, r.size) << "record bytes in the block";
    EXPECT_EQ(field(b, "jb_crc").substr(field(b, "jb_crc").size() - 2), "ok");
    const auto recs = records_of(b);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find(std::string("pid 5 ") + r.decoded), std::string::npos) << recs[0];
  }
  // The records above are not a transaction anyone commits: drop the page
  // from the journal's view by writing it home at stop.
  tw_tranAddPage(t, p);
  tw_tranCommit(t, true);
  for (vol* v : vols) tw_freeVolRecord(s.gv, v);
}

TEST(TwJournalFormat, BlockDataSplitsAtTheEndOfABlock) {
  struct row {
    uint32_t left;                     // bytes left in the block before a 4096-byte record
    std::vector<std::string> first;    // the block's block-data pieces of that record
    std::vector<std::string> second;   // the next block's
  };
  const row rows[] = {
      {100, {"off 0 len 67"}, {"off 67 len 4029"}},
      {34, {"off 0 len 1"}, {"off 1 len 4040", }},
      {33, {}, {"off 0 len 4040"}},
      {21, {}, {"off 0 len 4040"}},
  };
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* rv = s.rvol();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.left);
    tranp* t = tw_tranInit(rv);
    page* a = tw_getPageNewData(t, rv, 1000 | M);
    page* b = tw_getPageNewData(t, rv, 1001 | M);
    for (page* p : {a, b}) {
      memset(p->p_data, 0x5a, TW_BLOCK_SIZE);
      p->p_dvalid.store(1);
    }
    s.sync(false);
    const uint64_t first = tw_journalAddRecord(t, a, nullptr, TW_BLOCK_DATA, 0, TW_JOURNAL_ROOM - r.left - 33);
    tw_journalAddRecord(t, b, nullptr, TW_BLOCK_DATA, 0, TW_BLOCK_SIZE);
    s.sync(false);
    const auto b1 = tw_test::read_file_block(s.jpath(), device_block(first));
    const auto b2 = tw_test::read_file_block(s.jpath(), device_block(first + 1));
    EXPECT_EQ(tw_test::block_head(b1).jb_unused, r.first.empty() ? r.left : 0u);
    const auto pieces = [](const std::vector<uint8_t>& blk, uint64_t block) {
      std::vector<std::string> out;
      const std::string tag = "block meta " + std::to_string(block) + " ";
      for (const auto& rec : records_of(blk))
        if (auto at = rec.find(tag); at != std::string::npos) out.push_back(rec.substr(at + tag.size()));
      return out;
    };
    EXPECT_EQ(pieces(b1, 1001), r.first);
    const auto second = pieces(b2, 1001);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0], r.second[0]);
    tw_tranAddPage(t, a);
    tw_tranAddPage(t, b);
    tw_tranCommit(t, true);
  }
}

// A record other than block data that does not fit the rest of a block
// closes it and goes whole into the next one (the block keeps the rest
// unused).
TEST(TwJournalFormat, ARecordThatDoesNotFitTheRestOfABlockStartsTheNext) {
  struct row {
    const char* record;
    uint32_t left;  // bytes the block has left when the record comes
  };
  const row rows[] = {{"TW_COMMIT_NODATA", 20}, {"TW_BLOCK_ZERO_DATA", 32}, {"TW_BLOCK_ZERO_DATA", 1}};
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  vol* rv = s.rvol();
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.record << " with " << r.left << " bytes left");
    const bool commit = std::string(r.record) == "TW_COMMIT_NODATA";
    tranp* t = tw_tranInit(rv);
    page* a = tw_getPageNewData(t, rv, 1000 | M);
    memset(a->p_data, 0x5a, TW_BLOCK_SIZE);
    a->p_dvalid.store(1);
    s.sync(false);
    const uint32_t len = TW_JOURNAL_ROOM - r.left - 33;
    uint64_t first;
    if (commit) {
      // The commit writes the page's bytes, then its commit record.
      tw_pageAddChange(rv, a, 0, len);
      tw_tranAddPage(t, a);
      first = s.j()->j_bseq.load() + 1;
      tw_tranCommit(t, true);
    } else {
      first = tw_journalAddRecord(t, a, nullptr, TW_BLOCK_DATA, 0, len);
      tw_zeroBlock(t, rv, 1001 | M);
      tw_tranAddPage(t, a);
      tw_tranCommit(t, true);
    }
    s.sync(false);
    const auto b1 = tw_test::read_file_block(s.jpath(), device_block(first));
    const auto b2 = tw_test::read_file_block(s.jpath(), device_block(first + 1));
    EXPECT_EQ(tw_test::block_head(b1).jb_unused, r.left);
    const auto has = [&](const std::vector<uint8_t>& b) {
      for (const auto& rec : records_of(b))
        if (rec.find(r.record) != std::string::npos) return true;
      return false;
    };
    EXPECT_FALSE(has(b1));
    EXPECT_TRUE(has(b2));
    for (const auto& rec : records_of(b2)) EXPECT_EQ(rec.find("error"), std::string::npos) << rec;
  }
  // The log as it stands replays.
  s.stop();
  ASSERT_EQ(s.start(), 0) << s.log;
}

// Fills the journal through committed transactions of about one block each
// until the head block sequence reaches `seq`.
void fill_to(journal_store& s, uint64_t seq) {
  std::vector<uint8_t> bytes(4000);
  while (s.j()->j_bseq.load() < seq) {
    const uint64_t n = s.j()->j_bseq.load();
    memcpy(bytes.data(), &n, sizeof n);
    s.change(1000, 16, bytes);
  }
}

TEST(TwJournalLayout, OneGiBJournalSegmentsTailBlockAndWrap) {
  journal_store s;
  tw_test::sparse_journal keep(s.jpath(), 8192, 64 * 4096 - 8);
  ASSERT_EQ(s.start(), 0) << s.log;
  journal* j = s.j();
  EXPECT_EQ(j->j_segBlocks, 4096u);
  s.change(1000, 16, std::vector<uint8_t>(4000, 1), true);
  // Segment 0 holds the 3840 blocks 256 to 4095; the 3841st block of the
  // run is device block 4096, the first of segment 1.
  fill_to(s, 3839);
  s.sync(false);
  EXPECT_EQ(j->j_cseg.load(), 0);
  fill_to(s, 3840);
  s.sync(false);
  EXPECT_EQ(j->j_cblock, 4096u) << "closing block 4095 moves the head into segment 1";
  fill_to(s, 3841);
  s.sync(false);
  EXPECT_EQ(j->j_cseg.load(), 1);
  EXPECT_EQ(tw_test::block_head(tw_test::read_file_block(s.jpath(), 4095)).jb_seq, 3840u);
  EXPECT_EQ(tw_test::block_head(tw_test::read_file_block(s.jpath(), 4096)).jb_seq, 3841u);

  // Once segment 0 is written home the tail moves, and an otherwise idle
  // journal writes one empty block that carries it.
  EXPECT_EQ(j->j_tseg.load(), 0);
  s.flush_pass();
  ASSERT_TRUE(tw_test::eventually([&] { return j->j_tseg.load() == 1; }));
  ASSERT_TRUE(tw_test::eventually([&] { return j->j_wseq.load() == j->j_bseq.load(); }));
  const uint64_t idle = j->j_bseq.load();
  const auto eb = tw_test::read_file_block(s.jpath(), device_block(idle));
  EXPECT_EQ(tw_test::block_head(eb).jb_seq, idle);
  EXPECT_EQ(tw_test::block_head(eb).jb_unused, TW_JOURNAL_ROOM) << "an empty block";
  EXPECT_EQ(tw_test::block_head(eb).jb_tseg, 1);
  EXPECT_TRUE(records_of(eb).empty());

  // After segment 63 the run goes on at block 256.
  const uint64_t log_blocks = 64 * 4096 - 256;
  fill_to(s, log_blocks + 1);
  s.sync(false);
  EXPECT_EQ(j->j_cseg.load(), 0);
  EXPECT_EQ(tw_test::block_head(tw_test::read_file_block(s.jpath(), 256)).jb_seq, log_blocks + 1);
  EXPECT_EQ(tw_test::block_head(tw_test::read_file_block(s.jpath(), 64 * 4096 - 1)).jb_seq, log_blocks);
  s.stop();
  // No segment was given up for reuse before the metadata written home from
  // it was flushed.
  EXPECT_GE(keep.tail_moves(), 2u);
  EXPECT_EQ(keep.unflushed_moves(), 0u);
}

TEST(TwJournalSpace, MetadataWorkWaitsWhen56SegmentsAreInUse) {
  journal_store s;
  tw_test::sparse_journal keep(s.jpath(), 257, 64 * 4096);
  ASSERT_EQ(s.start(), 0) << s.log;
  journal* j = s.j();
  EXPECT_EQ(s.gv->gv_journal_full_segments, 56);
  // A page of segment 0 that the flusher cannot take keeps the tail there.
  s.change(2000, 16, std::vector<uint8_t>(8, 2), true);
  s.change(1000, 16, std::vector<uint8_t>(8, 1), true);
  page* pinned = tw_getPage(nullptr, s.rvol(), 2000 | M, true);
  std::vector<uint8_t> bytes(4000);
  uint32_t last_free = 0;
  while (tw_journalCheckSpace(j, s.rvol(), false)) {
    last_free = tw_journalSegmentsUsed(j);
    s.change(1000, 16, bytes, false, false, false);
  }
  EXPECT_EQ(last_free, 55u) << "55 segments in use leave room";
  EXPECT_EQ(tw_journalSegmentsUsed(j), 56u) << "the 56th makes work wait";
  EXPECT_EQ(j->j_tseg.load(), 0);

  testing::internal::CaptureStderr();
  std::atomic<int> passed{0};
  std::thread waiter([&] {
    tw_journalCheckSpace(j, s.rvol(), true);
    passed.fetch_add(1);
  });
  std::thread second([&] {
    tw_journalCheckSpace(j, s.rvol(), true);
    passed.fetch_add(1);
  });
  ASSERT_TRUE(tw_test::eventually([&] {
    std::lock_guard<std::mutex> g(j->j_flock);
    return j->j_spaceWaitLogged;
  }));
  EXPECT_EQ(passed.load(), 0);
  pinned->p_lock.unlock();
  tw_releasePage(pinned);
  waiter.join();
  second.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(passed.load(), 2);
  EXPECT_LT(tw_journalSegmentsUsed(j), 56u);
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("7 Waiting for journal space to become available, tail 0 head 55\n"), 1u) << err;
  EXPECT_EQ(count("Journal space is available"), 1u) << err;
  s.stop();
}

// A block freed by a commit stays out of every chunk until the journal has
// flushed that commit, and comes back by each way the store has: the next
// commit that frees blocks, the pool's fsync pass, and an allocation that
// finds no other free block (it waits for the flush rather than failing).
TEST(TwJournalHeldFrees, AFreedBlockIsHandedOutOnlyOnceItsCommitIsFlushed) {
  const auto free_block = [](journal_store& s, uint64_t b) {
    tranp* t = tw_tranInit(s.rvol());
    tw_blockFree(t, s.rvol(), b, 1, nullptr, false);
    return tw_tranCommit(t, true);
  };
  struct row {
    const char* name;
    bool fill;  // every other block of the pool handed out first
    uint64_t held_after;  // blocks still held at the end
    // Brings the held block back (`c` another committed block).
    std::function<void(journal_store&, uint64_t seq, uint64_t c)> back;
  } rows[] = {
      {"the next commit that frees, once the journal is flushed (its own block held)", false, 1,
       [&](journal_store& s, uint64_t seq, uint64_t c) {
         tw_journalWait(s.j(), seq);
         free_block(s, c);
       }},
      {"the pool's next fsync pass, once the journal is flushed", false, 0,
       [](journal_store& s, uint64_t seq, uint64_t) {
         tw_journalWait(s.j(), seq);
         tw_requestFsync(s.pl);
         ASSERT_TRUE(tw_test::eventually([&] { return s.pl->pl_heldBlocks.load() == 0; }));
       }},
      {"an allocation with no other free block", true, 0, [](journal_store&, uint64_t, uint64_t) {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal_store s;
    ASSERT_EQ(s.start(), 0) << s.log;
    const uint64_t b = s.new_meta_block(0x11);
    const uint64_t c = s.new_meta_block(0x11);
    vol* v = nullptr;
    if (r.fill) {
      v = tw_newVol(s.gv, s.pl);
      for (uint64_t count = TW_CHUNK_SIZE; count != 0;)
        if (tw_blockAlloc(v, count, false) == TW_INVALID_BLOCK) count /= 2;
    }
    const uint64_t before = __atomic_load_n(&s.pl->pl_super->sb_blocks, __ATOMIC_RELAXED);
    const uint64_t seq = free_block(s, b);
    ASSERT_LT(s.j()->j_pseq.load(), seq) << "the commit is not on the device yet";
    EXPECT_EQ(s.pl->pl_heldBlocks.load(), 1u);
    EXPECT_EQ(__atomic_load_n(&s.pl->pl_super->sb_blocks, __ATOMIC_RELAXED), before - 1)
        << "free in the bitmaps";
    if (!r.fill) {
      const uint64_t n = tw_blockAlloc(s.rvol(), 1, true);
      if (s.j()->j_pseq.load() < seq) EXPECT_NE(n, b) << "handed out before its free was flushed";
    }
    r.back(s, seq, c);
    EXPECT_EQ(tw_blockAlloc(s.rvol(), 1, true), b);
    EXPECT_GE(s.j()->j_pseq.load(), seq);
    EXPECT_EQ(s.pl->pl_heldBlocks.load(), r.held_after);
    if (v != nullptr) {
      tw_releaseChunks(v);
      tw_freeVolRecord(s.gv, v);
    }
    s.stop();
  }
}

TEST(TwJournalSuper, FreshSuperBlockCleanStopAndOneCookiePerStart) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(s.log.find("7 Journal with starting block 256 size 1073741824\n"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("7 Journal is clean\n"), std::string::npos) << s.log;
  journalSuper js = tw_test::read_journal_super(s.jpath());
  EXPECT_EQ(js.js_magic, TW_JOURNAL_SUPER_MAGIC);
  EXPECT_EQ(js.js_version, 5u);
  EXPECT_EQ(js.js_journalBlock, 256u);
  EXPECT_EQ(js.js_journalSize, kJGiB);
  EXPECT_EQ(js.js_replayCount, 0u);
  EXPECT_EQ(js.js_dirty, 1) << "dirty while a store runs on it";
  EXPECT_EQ(std::vector<uint8_t>(js.js_pad, js.js_pad + sizeof js.js_pad), std::vector<uint8_t>(sizeof js.js_pad, 0));
  uint32_t cookie = js.js_cookie;
  s.change(1000, 16, std::vector<uint8_t>(64, 3), true);
  s.stop();
  EXPECT_NE(s.log.find("7 Journal stopped\n"), std::string::npos) << s.log;
  js = tw_test::read_journal_super(s.jpath());
  EXPECT_EQ(js.js_dirty, 0) << "clean after a stop";
  EXPECT_EQ(js.js_cookie, cookie);
  // Stopping wrote every page home.
  EXPECT_EQ(tw_test::read_file_block(s.ppath(), 1000)[16], 3);
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(s.start(), 0) << s.log;
    EXPECT_NE(s.log.find("7 Journal is clean\n"), std::string::npos) << s.log;
    js = tw_test::read_journal_super(s.jpath());
    EXPECT_EQ(js.js_cookie, cookie + 1) << "every start moves the cookie on once";
    cookie = js.js_cookie;
    s.stop();
  }
}

TEST(TwJournalDevice, SizesTheJournalTakes) {
  struct row {
    uint64_t device, log_size;
    uint64_t used;  // bytes the journal runs on
  };
  const row rows[] = {
      // A device smaller than log_size is used at its size, cut to whole
      // segments of 64 blocks each.
      {3 * kJGiB + 4096, 0, 3 * kJGiB},
      {kJGiB + 100 * 1024, 0, kJGiB},
      {kJGiB + 256 * 1024, 0, kJGiB + 256 * 1024},
      // A larger device is used up to log_size.
      {6 * kJGiB, 5 * kJGiB, 5 * kJGiB},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.device);
    journal_store s(r.device, kJGiB);
    s.conf.log_size = r.log_size;
    ASSERT_EQ(s.start(), 0) << s.log;
    EXPECT_EQ(s.j()->j_segBlocks, r.used / (64 * 4096));
    EXPECT_EQ(s.j()->j_super->js_journalSize, r.used);
    s.change(1000, 16, std::vector<uint8_t>(8, 4), true, true);
    s.stop();
    ASSERT_EQ(s.start(), 0) << s.log << " the recorded size is the one the device gives again";
  }
}

TEST(TwJournalDevice, BlockZeroThatIsNotAJournalIsRefused) {
  struct row {
    const char* name;
    void (*damage)(std::vector<uint8_t>& b);
  };
  const row rows[] = {
      {"another kind of block", [](std::vector<uint8_t>& b) { memcpy(b.data(), "\x5f\x5f\x5f\x5f", 4); }},
      {"one stray byte", [](std::vector<uint8_t>& b) { b[4000] = 1; }},
      {"a journal super block with a wrong checksum", [](std::vector<uint8_t>& b) { b[100] ^= 1; }},
      {"a journal super block of another size",
       [](std::vector<uint8_t>& b) {
         const uint64_t size = 2 * kJGiB;
         memcpy(b.data() + 16, &size, 8);
         memset(b.data() + 4, 0, 4);
         const uint32_t crc = vudck::block_crc(b.data());
         memcpy(b.data() + 4, &crc, 4);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    journal_store s;
    std::vector<uint8_t> b(TW_BLOCK_SIZE, 0);
    if (strstr(r.name, "journal super block") != nullptr) {
      // A real one first: start once and stop.
      ASSERT_EQ(s.start(), 0) << s.log;
      s.change(1000, 16, std::vector<uint8_t>(8, 4), true, true);
      s.stop();
      b = tw_test::read_file_block(s.jpath(), 0);
    }
    r.damage(b);
    tw_test::write_file_block(s.jpath(), 0, b);
    EXPECT_EQ(s.start(), -1) << s.log;
    EXPECT_NE(s.log.find("7 Journal device: "), std::string::npos) << s.log;
    EXPECT_NE(s.log.find(", not starting\n"), std::string::npos) << s.log;
    s.stop();
    EXPECT_EQ(tw_test::read_file_block(s.jpath(), 0), b) << "block 0 is left as it was";
  }
}

// A journal device the store cannot use is refused with a line: the store
// goes on (its caller decides), nothing is written to the device.
TEST(TwJournalDevice, DevicesTheJournalCannotUseAreRefused) {
  struct row {
    const char* name;
    const char* line;  // what the store says
    // Makes the device at `path` (a regular file of 1 GiB already); may
    // return a descriptor to hold while the journal starts.
    int (*make)(const std::string& path);
  };
  const row rows[] = {
      {"missing", "stat ", [](const std::string& p) { return unlink(p.c_str()) == 0 ? -1 : -2; }},
      {"a directory", "neither a block device nor a regular file",
       [](const std::string& p) { return unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0 ? -1 : -2; }},
      {"below 1 GiB", "below the least of 1073741824",
       [](const std::string& p) { return truncate(p.c_str(), off_t(kJGiB / 2)) == 0 ? -1 : -2; }},
      {"held by another store", "flock ",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
         return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -2;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    journal_store s;
    const int held = r.make(s.jpath());
    ASSERT_NE(held, -2) << strerror(errno);
    journal_store::capture();
    s.gv = static_cast<gvol*>(tw_init(nullptr, &s.conf));
    EXPECT_EQ(tw_journal(s.gv, s.jpath().c_str(), STORAGE_MEDIUM_MAGNETIC), -1);
    EXPECT_EQ(s.gv->gv_journal, nullptr);
    s.log = journal_store::captured();
    EXPECT_NE(s.log.find(r.line), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("not starting\n"), std::string::npos) << s.log;
    s.stop();
    if (held >= 0) ::close(held);
    struct stat st;
    if (stat(s.jpath().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      EXPECT_EQ(tw_test::read_file_block(s.jpath(), 0), std::vector<uint8_t>(TW_BLOCK_SIZE, 0)) << "written to";
    rmdir(s.jpath().c_str());
  }
}

}  // namespace
