// The trash can: replaced blocks wait in a chain of trash blocks, are freed
// by the pool's thread only once a pool fsync covers them (the tests play
// the fsync pass's part through tw_trashcanFsyncDone), never from the last
// block while the pool runs, and serve at start-up to restore a block whose
// new data a power cut lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vud/power_loss_test_util.h"
#include "vud/tw_fsync.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_trash.h"
#include "vud/tw_vol.h"

namespace {

using tw_test::eventually;
using tw_test::journal_store;
constexpr uint64_t kGiB = 1ull << 30;

// A checksum the store can tell data apart with (the default is constant).
uint32_t fnv(const void* buf, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

struct trash_store : journal_store {
  trash_store() {
    conf.stats_enabled = true;
    conf.crc_calculate = &fnv;
  }
};

vol* create(journal_store& s, uint64_t id) {
  testing::internal::CaptureStderr();
  const uint64_t vid = tw_vcreate(s.gv, 5, id, 0, kGiB, false, true, nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(vid, 0u);
  EXPECT_NE(vid, TW_INVALID_VID);
  return tw_volOf(vid);
}

// The content of offset `off` at version `version`.
std::vector<uint8_t> content(uint64_t off, uint64_t version) {
  std::vector<uint8_t> b(TW_BLOCK_SIZE);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(off * 7 + version * 13 + i / 64);
  return b;
}

// Writes offsets off.. of v (n blocks, content(off, version)) to new data
// blocks and maps them in transaction `t` (held by the caller with the
// volume lock); the entries they replace go to the trash can at its commit.
std::vector<uint64_t> write_in(tranp* t, vol* v, uint64_t off, uint32_t n, uint64_t version) {
  pool* pl = v->vl_pool;
  const uint64_t first = tw_blockAlloc(v, n, false);
  EXPECT_NE(first, TW_INVALID_BLOCK);
  std::vector<uint32_t> crcs;
  std::vector<uint64_t> blocks;
  void* buf;
  tw_mallocBlockAligned(pl->pl_gvol, v, &buf, TW_MEMTYPE_BLOCK);
  for (uint32_t i = 0; i < n; ++i) {
    const std::vector<uint8_t> c = content(off + i, version);
    memcpy(buf, c.data(), TW_BLOCK_SIZE);
    tw_writeBlock(pl->pl_fd, v, buf, first + i, pl->pl_allocationEndBlock);
    crcs.push_back(fnv(c.data(), c.size()));
    blocks.push_back(first + i);
  }
  tw_unmapFree(pl->pl_gvol, v, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  const btentry be{off, first, crcs[0], version, 0};
  tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off, n, &v->vl_header.vh_root, v->vl_header.vh_rlevel, true);
  return blocks;
}

// The same in a transaction of its own, committed under the volume lock,
// as the updater does.
std::vector<uint64_t> write(vol* v, uint64_t off, uint32_t n, uint64_t version) {
  tranp* t = tw_tranInit(v);
  tw_vLock(v, true);
  const std::vector<uint64_t> blocks = write_in(t, v, off, n, version);
  tw_tranCommit(t, true);
  tw_vUnlock(v);
  return blocks;
}

// Zeroes offset `off` of v with `version` (an all-zero write with a
// version): its block is freed and its record kept as a hole with the
// version, as the updater does.
void zero(vol* v, uint64_t off, uint64_t version) {
  tranp* t = tw_tranInit(v);
  tw_vLock(v, true);
  tw_btreeRemove(t, v, off, 1, version, 0);
  tw_tranCommit(t, true);
  tw_vUnlock(v);
}

trashBlock trash_block(pool* pl, uint64_t block) {
  page* p = tw_getPage(nullptr, pl->pl_rvol, block, false);
  trashBlock tb;
  memcpy(&tb, p->p_data, sizeof tb);
  p->p_lock.unlock_shared();
  tw_releasePage(p);
  return tb;
}

// The chain as {first block, records of each block}.
std::vector<int> chain(pool* pl) {
  std::lock_guard<std::mutex> g(pl->pl_tlock);
  std::vector<int> out;
  for (uint64_t b = pl->pl_super->sb_trashcan; b != 0;) {
    const trashBlock tb = trash_block(pl, b);
    EXPECT_EQ(+tb.tr_magic, TW_TRASHCAN_MAGIC);
    out.push_back(tb.tr_used);
    b = tb.tr_next;
  }
  return out;
}

uint64_t passes(pool* pl) { return pl->pl_rvol->vl_stats->s_entries[TW_TRASHCAN_PROCESS].s_count.load(); }

// Plays a completed pool fsync covering the write-done count `covered` and
// waits until the thread has run a pass after it.
void fsync_pass(pool* pl, uint64_t covered) {
  const uint64_t before = passes(pl);
  tw_trashcanFsyncDone(pl, covered);
  ASSERT_TRUE(eventually([&] { return passes(pl) > before; }));
}

TEST(TwTrash, ReplacedBlocksFillTrashBlocksOf92RecordsInAChain) {
  trash_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  pool* pl = s.pl;
  vol* v = create(s, 1);
  const uint64_t used_before = pl->pl_super->sb_blocks;
  const std::vector<uint64_t> old = write(v, 0, 93, 1);
  EXPECT_EQ(chain(pl), std::vector<int>{}) << "nothing replaced yet";
  // The 93 entries replaced in one commit: a full block and a second one
  // linked from it, the last.
  pl->pl_writeDoneCounter.store(5);
  write(v, 0, 93, 2);
  EXPECT_EQ(chain(pl), (std::vector<int>{92, 1}));
  EXPECT_EQ(pl->pl_blocksInTrashcan.load(), 93u);
  const trashBlock first = trash_block(pl, pl->pl_super->sb_trashcan);
  EXPECT_EQ(+first.tr_next, pl->pl_trashBlock);
  EXPECT_EQ(+first.tr_fsync, 5u) << "the write-done count when its newest record came";
  // Every replaced entry as it was, whatever the order of the commit.
  const trashBlock second = trash_block(pl, pl->pl_trashBlock);
  std::map<uint64_t, trashRecord> by_off;
  for (uint32_t i = 0; i < 92; ++i) by_off[+first.tr_records[i].tv_btentry.be_off] = first.tr_records[i];
  by_off[+second.tr_records[0].tv_btentry.be_off] = second.tr_records[0];
  ASSERT_EQ(by_off.size(), 93u);
  for (const auto& [off, r] : by_off) {
    ASSERT_LT(off, 93u);
    EXPECT_EQ(+r.tv_vid, 1u);
    EXPECT_EQ(+r.tv_btentry.be_block, old[off]);
    EXPECT_EQ(+r.tv_btentry.be_crc, fnv(content(off, 1).data(), TW_BLOCK_SIZE));
    EXPECT_EQ(+r.tv_btentry.be_version, 1u);
  }
  // Trashed blocks stay allocated: 93 + 93 data blocks and the 2 trash
  // blocks (and the map's own nodes) are in use.
  EXPECT_GE(pl->pl_super->sb_blocks, used_before + 93 * 2 + 2);
  // Ending, the thread empties the whole chain (the stop stands in for the
  // pool's last fsync): after a restart the chain is gone and only the
  // live blocks are in use.
  const uint64_t used_live = pl->pl_super->sb_blocks - 93 - 2;
  s.stop();
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(s.pl->pl_super->sb_trashcan, 0u);
  EXPECT_EQ(s.pl->pl_blocksInTrashcan.load(), 0u);
  EXPECT_EQ(s.pl->pl_super->sb_blocks, used_live);
}

// Three trash blocks of write-done counts w+1, w+2 and w+3 (the last one
// being filled); each row plays an fsync pass covering a count and says
// what the thread left. The pool's own fsync thread is stopped first: the
// test makes the passes.
TEST(TwTrash, TrashIsFreedOnlyOnceAnFsyncCoversIt) {
  trash_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  pool* pl = s.pl;
  tw_stopFsyncThread(pl);
  vol* v = create(s, 1);
  write(v, 0, 92, 1);
  const uint64_t w = pl->pl_trashFsyncCounter.load();
  pl->pl_writeDoneCounter.store(w + 1);
  write(v, 0, 92, 2);  // block A
  pl->pl_writeDoneCounter.store(w + 2);
  write(v, 0, 92, 3);  // block B
  pl->pl_writeDoneCounter.store(w + 3);
  write(v, 0, 1, 4);  // block C, the last
  ASSERT_EQ(chain(pl), (std::vector<int>{92, 92, 1}));
  const uint64_t used = pl->pl_super->sb_blocks;
  struct row {
    const char* name;
    uint64_t covered;
    std::vector<int> left;
    uint64_t freed;  // blocks given back since the start
    bool asks;       // the thread asked for another fsync pass
  };
  const row rows[] = {
      {"a pass that covers nothing yet: nothing freed, nothing asked", w, {92, 92, 1}, 0, false},
      {"covering A: A emptied and freed; B waits, so a pass is asked for", w + 1, {92, 1}, 93, true},
      {"covering everything: B freed; the last block stays while running", w + 3, {1}, 186, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pl->pl_fsyncData.store(0);
    fsync_pass(pl, r.covered);
    EXPECT_EQ(chain(pl), r.left);
    uint64_t records = 0;
    for (int k : r.left) records += uint64_t(k);
    EXPECT_EQ(pl->pl_blocksInTrashcan.load(), records);
    EXPECT_EQ(used - pl->pl_super->sb_blocks, r.freed);
    EXPECT_EQ(pl->pl_fsyncData.load() != 0, r.asks);
  }
  EXPECT_NE(pl->pl_trashBlock, 0u);
  EXPECT_EQ(pl->pl_super->sb_trashcan, pl->pl_trashBlock);
}

// A removal voids the records the chain still holds and leaves alone those
// the thread emptied (their trash block freed, free for any use): offsets 0
// to 91 were overwritten in one trash block's time and emptied, offset 92
// is in the last block.
TEST(TwTrash, ARemovalVoidsOnlyTheRecordsTheChainHolds) {
  trash_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  pool* pl = s.pl;
  tw_stopFsyncThread(pl);
  vol* v = create(s, 1);
  write(v, 0, 93, 1);
  const uint64_t w = pl->pl_trashFsyncCounter.load();
  pl->pl_writeDoneCounter.store(w + 1);
  write(v, 0, 92, 2);
  pl->pl_writeDoneCounter.store(w + 2);
  write(v, 92, 1, 2);
  ASSERT_EQ(chain(pl), (std::vector<int>{92, 1}));
  fsync_pass(pl, w + 1);
  ASSERT_EQ(chain(pl), (std::vector<int>{1}));
  {
    std::lock_guard<std::mutex> g(pl->pl_tlock);
    EXPECT_EQ(pl->pl_trashIndex.size(), 1u);
  }
  tranp* t = tw_tranInit(v);
  tw_vLock(v, true);
  tw_btreeRemove(t, v, 0, 93, 0, 0);
  tw_tranCommit(t, true);
  tw_vUnlock(v);
  const trashBlock tb = trash_block(pl, pl->pl_trashBlock);
  ASSERT_EQ(+tb.tr_used, 1);
  EXPECT_EQ(+tb.tr_records[0].tv_btentry.be_off, 92u | (uint64_t(1) << 63)) << "voided";
  std::lock_guard<std::mutex> g(pl->pl_tlock);
  EXPECT_TRUE(pl->pl_trashIndex.empty());
}

// Once the store is stopping, trash that no pass covers yet waits for the
// pool's last fsync: the stop wakes the thread for one pass and it sleeps
// again, not a pass after a pass until its exit.
TEST(TwTrash, AStoppingStoreWakesTheThreadForOnePass) {
  trash_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  pool* pl = s.pl;
  tw_stopFsyncThread(pl);
  vol* v = create(s, 1);
  write(v, 0, 92, 1);
  pl->pl_writeDoneCounter.fetch_add(1);
  write(v, 0, 92, 2);
  pl->pl_writeDoneCounter.fetch_add(1);
  write(v, 0, 1, 3);
  ASSERT_EQ(chain(pl), (std::vector<int>{92, 1}));
  const uint64_t before = passes(pl);
  s.gv->gv_stopping.store(true);
  {
    std::lock_guard<std::mutex> g(pl->pl_tlock);
    pl->pl_trashCond.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return passes(pl) > before; }));
  // A spinning thread runs thousands of passes in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(passes(pl), before + 1);
  EXPECT_EQ(chain(pl), (std::vector<int>{92, 1}));
}


// The images of the journal and the pool after cuts, applied in order over
// the fresh (all-zero) devices the first layer registered.
void apply_cuts(journal_store& s, const std::vector<std::vector<tw_test::power_loss::image>>& cuts) {
  const std::string paths[] = {s.jpath(), s.ppath()};
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(truncate(paths[d].c_str(), 0), 0);
    ASSERT_EQ(truncate(paths[d].c_str(), off_t(kGiB)), 0);
    const int fd = ::open(paths[d].c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& cut : cuts) tw_test::power_loss::apply(fd, cut[size_t(d)]);
    ::close(fd);
  }
}

// Offset `off` of v: its entry, and whether its block holds `want`, checked
// against the entry's CRC.
btentry entry_of(vol* v, uint64_t off) {
  btentry e{};
  tw_btreeLookup(v, off, 1, &e, true);
  return e;
}
bool reads_back(vol* v, const btentry& e, const std::vector<uint8_t>& want) {
  pool* pl = v->vl_pool;
  void* buf;
  tw_mallocBlockAligned(pl->pl_gvol, v, &buf, TW_MEMTYPE_BLOCK);
  const uint32_t crc = e.be_crc;
  const bool valid = tw_readValidBlocks(pl->pl_gvol, v, e.be_block, 1, buf, &crc);
  const bool same = memcmp(buf, want.data(), TW_BLOCK_SIZE) == 0;
  tw_unmapFree(pl->pl_gvol, v, buf, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  return valid && same;
}

int count_of(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// Three overwrites whose new data is lost (the blocks zeroed on the device
// after a cut; the pool's metadata all home, and the store started again on
// a new journal): offset 0 of volume 1 (its old block intact), offset 1 of
// volume 1 (its old block damaged too) and offset 0 of volume 2 (deleted
// before the cut). The next start, which replays nothing, restores only the
// first.
// Cuts the moment the start is reported, and after the same leaf changed
// again: the restore was already on stable storage, so nothing needs
// restoring after any of them and the block reads back with its old data,
// CRC and versions.
TEST(TwTrash, StartUpRestoresReplacedDataWhoseNewDataIsLost) {
  trash_store s;
  std::vector<std::vector<tw_test::power_loss::image>> cuts, cut2;
  std::vector<uint64_t> old, now, now2;
  uint64_t later = 0;
  const std::vector<uint8_t> zeros(TW_BLOCK_SIZE, 0), junk(TW_BLOCK_SIZE, 0xEE);
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    pool* pl = s.pl;
    // No fsync pass from here on, and the records to come are newer than
    // the last one: the stop keeps them.
    tw_stopFsyncThread(pl);
    pl->pl_writeDoneCounter.store(pl->pl_trashFsyncCounter.load() + 1);
    vol* v1 = create(s, 1);
    vol* v2 = create(s, 2);
    old = write(v1, 0, 92, 1);
    write(v2, 0, 1, 1);
    now = write(v1, 0, 92, 2);  // a full trash block of volume 1's records
    now2 = write(v2, 0, 1, 2);  // the last trash block
    ASSERT_EQ(chain(pl), (std::vector<int>{92, 1}));
    testing::internal::CaptureStderr();
    tw_vdelete(reinterpret_cast<uintptr_t>(v2));
    testing::internal::GetCapturedStderr();
    // Every change written home, so that the pool stands without its
    // journal; the cut keeps it all.
    s.sync();
    s.flush_pass();
    ASSERT_EQ(tw_io().fsync(pl->pl_fd), 0);
    cuts.push_back(layer.cut_all(1));
    s.stop();
  }
  // The store comes back on a new journal: nothing to replay.
  cuts[0][0].clear();
  tw_test::power_loss::image& pool_img = cuts[0][1];
  pool_img[now[0]] = zeros;
  pool_img[now[1]] = zeros;
  pool_img[old[1]] = junk;
  pool_img[now2[0]] = zeros;
  apply_cuts(s, cuts);

  const uint32_t crc_old = fnv(content(0, 1).data(), TW_BLOCK_SIZE);
  const uint32_t crc_new = fnv(content(0, 2).data(), TW_BLOCK_SIZE);
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    // Cuts the moment the store reports itself started.
    for (uint64_t seed = 2; seed <= 5; ++seed) cut2.push_back(layer.cut_all(seed));
    EXPECT_EQ(s.log.find("Journal replayed"), std::string::npos) << s.log;
    char line[256];
    snprintf(line, sizeof line,
             "7 Restored pool 5 vol id 1 off 0 block %ld (crc %d version 2 cversion 0) from %ld (crc %d version 1 "
             "cversion 0)\n",
             long(now[0]), int(crc_new), long(old[0]), int(crc_old));
    EXPECT_NE(s.log.find("7 Validating data in pool 5\n"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find(line), std::string::npos) << s.log;
    EXPECT_EQ(count_of(s.log, "Restored"), 1) << s.log;
    EXPECT_EQ(s.pl->pl_blocksInTrashcan.load(), 93u);
    vol* v1 = tw_getVol(s.pl, 1);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(tw_getVol(s.pl, 2), nullptr);
    const btentry e0 = entry_of(v1, 0);
    EXPECT_EQ(+e0.be_block, now[0]) << "the record keeps its block";
    EXPECT_EQ(+e0.be_crc, crc_old);
    EXPECT_EQ(+e0.be_version, 1u);
    EXPECT_TRUE(reads_back(v1, e0, content(0, 1)));
    // Both copies failing their CRC: the record stays as it was.
    const btentry e1 = entry_of(v1, 1);
    EXPECT_EQ(+e1.be_block, now[1]);
    EXPECT_EQ(+e1.be_crc, fnv(content(1, 2).data(), TW_BLOCK_SIZE));
    EXPECT_EQ(+e1.be_version, 2u);
    // Other bytes of the restored leaf change in a transaction the journal
    // holds (its data never flushed); then the power goes, leaving any of
    // the pool's unflushed writes.
    later = write(v1, 100, 1, 3)[0];
    s.sync();
    for (uint64_t seed = 2; seed <= 5; ++seed) cut2.push_back(layer.cut_all(seed));
    s.stop();
  }
  const size_t at_start = 4;  // cut2[0..3] came before the change
  for (size_t k = 0; k < cut2.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "cut " << k);
    apply_cuts(s, {cuts[0], cut2[k]});
    ASSERT_EQ(s.start(), 0) << s.log;
    if (k >= at_start) {
      EXPECT_EQ(s.log.find("Journal is clean"), std::string::npos) << "a replay after the cut";
    }
    EXPECT_EQ(count_of(s.log, "Restored"), 0) << s.log;
    vol* v1 = tw_getVol(s.pl, 1);
    ASSERT_NE(v1, nullptr);
    const btentry e0 = entry_of(v1, 0);
    EXPECT_EQ(+e0.be_block, now[0]);
    EXPECT_EQ(+e0.be_crc, crc_old);
    EXPECT_EQ(+e0.be_version, 1u);
    EXPECT_TRUE(reads_back(v1, e0, content(0, 1)));
    EXPECT_EQ(+entry_of(v1, 100).be_block, k < at_start ? TW_INVALID_BLOCK : later);
    s.stop();
  }
}


// An offset overwritten twice has two records in the trash can, one per
// replaced block. When the newest write's data is lost, the start restores
// the data that write replaced (the second), never the first one's, which
// is older than a write that may have been reported durable.
TEST(TwTrash, StartUpRestoresTheNewestReplacedData) {
  trash_store s;
  std::vector<std::vector<tw_test::power_loss::image>> cuts;
  std::vector<uint64_t> first, second, third;
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    pool* pl = s.pl;
    tw_stopFsyncThread(pl);
    pl->pl_writeDoneCounter.store(pl->pl_trashFsyncCounter.load() + 1);
    vol* v = create(s, 1);
    first = write(v, 0, 1, 1);
    second = write(v, 0, 1, 2);
    third = write(v, 0, 1, 3);
    ASSERT_EQ(chain(pl), (std::vector<int>{2}));
    s.sync();
    s.flush_pass();
    ASSERT_EQ(tw_io().fsync(pl->pl_fd), 0);
    cuts.push_back(layer.cut_all(1));
    s.stop();
  }
  // A new journal (nothing to replay); the third write's data is lost.
  cuts[0][0].clear();
  cuts[0][1][third[0]] = std::vector<uint8_t>(TW_BLOCK_SIZE, 0);
  apply_cuts(s, cuts);
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(count_of(s.log, "Restored"), 1) << s.log;
  vol* v = tw_getVol(s.pl, 1);
  ASSERT_NE(v, nullptr);
  const btentry e = entry_of(v, 0);
  EXPECT_EQ(+e.be_block, third[0]);
  EXPECT_EQ(+e.be_version, 2u);
  EXPECT_EQ(+e.be_crc, fnv(content(0, 2).data(), TW_BLOCK_SIZE));
  EXPECT_TRUE(reads_back(v, e, content(0, 2)));
  s.stop();
}

// The newest trash record of an offset holds what the entry it replaced
// held; a change of the entry that leaves no record of its own (a removal,
// or an overwrite of a block a snapshot still holds) means the current
// entry replaced nothing in the trash can. Each row plays a history of
// offset 0 of volume 1 (W n: a write of version n, D n: writes of versions
// n and n + 1 in one transaction, Z: a removal, M n: a removal leaving a
// marker of version n, S: a snapshot, X: the volume deleted and a new one
// made with its id, V: a new volume moved onto its id, R: a stop and a
// start from the devices as they stood)
// whose last write's data a power cut
// lost; the next start restores the version the row gives (0: none, the
// entry keeps the lost write's CRC and versions). Restoring an older
// version would bring back data older than a write that may have been
// reported durable (the removal, or the write the snapshot shares).
TEST(TwTrash, StartUpRestoresOnlyWhatTheCurrentEntryReplaced) {
  struct row {
    const char* name;
    const char* steps;
    uint64_t restored;
  };
  const row rows[] = {
      {"an overwrite", "W1 W2", 1},
      {"two overwrites in one transaction", "W1 D2", 2},
      {"a removal between", "W1 W2 Z W3", 0},
      {"a removal leaving a marker between", "W1 W2 M5 W6", 0},
      {"an overwrite of a block a snapshot holds", "W1 W2 S W3", 0},
      {"a removal, then two writes", "W1 W2 Z W3 W4", 3},
      {"a snapshot, then two writes", "W1 W2 S W3 W4", 3},
      {"a new volume of a deleted one's id", "W1 W2 X W3", 0},
      {"a new volume of a deleted one's id, after a start", "W1 W2 R X W3", 0},
      {"a volume moved onto the id", "W1 W2 V W3", 0},
      {"records read back from the chain at a start", "W1 W2 R Z W3", 0},
      {"a removal before a start", "W1 W2 Z R W3", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << ": " << r.steps);
    trash_store s;
    std::vector<std::vector<tw_test::power_loss::image>> cuts;
    std::istringstream steps(r.steps);
    std::string step;
    uint64_t last = 0, lost = 0;
    bool more = true;
    while (more) {
      tw_test::power_loss layer;
      layer.add_file(s.jpath());
      layer.add_file(s.ppath());
      ASSERT_EQ(s.start(), 0) << s.log;
      pool* pl = s.pl;
      // No fsync pass: the trash stays as the steps leave it.
      tw_stopFsyncThread(pl);
      pl->pl_writeDoneCounter.store(pl->pl_trashFsyncCounter.load() + 1);
      vol* v = cuts.empty() ? create(s, 1) : tw_getVol(pl, 1);
      ASSERT_NE(v, nullptr);
      more = false;
      while (steps >> step) {
        const uint64_t n = step.size() > 1 ? strtoull(step.c_str() + 1, nullptr, 10) : 0;
        // The removal of the volume that lost its id ends before the cut:
        // only then is all of it home.
        const auto removed = [&] {
          return eventually([&] {
            std::lock_guard<std::mutex> g(pl->pl_vlock);
            return pl->pl_deleteCount == 0;
          });
        };
        if (step[0] == 'R') {
          more = true;
          break;
        }
        if (step[0] == 'W') {
          lost = write(v, 0, 1, n)[0];
          last = n;
        } else if (step[0] == 'D') {
          tranp* t = tw_tranInit(v);
          tw_vLock(v, true);
          write_in(t, v, 0, 1, n);
          lost = write_in(t, v, 0, 1, n + 1)[0];
          tw_tranCommit(t, true);
          tw_vUnlock(v);
          last = n + 1;
        } else if (step[0] == 'X') {
          testing::internal::CaptureStderr();
          tw_vdelete(reinterpret_cast<uintptr_t>(v));
          ASSERT_TRUE(removed());
          testing::internal::GetCapturedStderr();
          v = create(s, 1);
        } else if (step[0] == 'V') {
          vol* m = create(s, 3);
          tw_attr a{};
          a.va_type = TW_ATTR_ID;
          a.va_id = 1;
          testing::internal::CaptureStderr();
          EXPECT_EQ(tw_setattr(m, &a), 0);
          ASSERT_TRUE(removed());
          testing::internal::GetCapturedStderr();
          v = m;
        } else if (step[0] == 'S') {
          testing::internal::CaptureStderr();
          EXPECT_NE(tw_vcreate(s.gv, 5, 2, reinterpret_cast<uintptr_t>(v), 0, true, true, nullptr), TW_INVALID_VID);
          testing::internal::GetCapturedStderr();
        } else {
          tranp* t = tw_tranInit(v);
          tw_vLock(v, true);
          tw_btreeRemove(t, v, 0, 1, step[0] == 'M' ? n : 0, 0);
          tw_tranCommit(t, true);
          tw_vUnlock(v);
        }
      }
      // Every change written home; each start comes on a new journal.
      s.sync();
      s.flush_pass();
      ASSERT_EQ(tw_io().fsync(pl->pl_fd), 0);
      cuts.push_back(layer.cut_all(1));
      cuts.back()[0].clear();
      s.stop();
      if (!more) cuts.back()[1][lost] = std::vector<uint8_t>(TW_BLOCK_SIZE, 0);
      apply_cuts(s, cuts);
    }
    ASSERT_EQ(s.start(), 0) << s.log;
    EXPECT_EQ(count_of(s.log, "Restored"), r.restored != 0 ? 1 : 0) << s.log;
    vol* v = tw_getVol(s.pl, 1);
    ASSERT_NE(v, nullptr);
    const btentry e = entry_of(v, 0);
    EXPECT_EQ(+e.be_block, lost) << "the record keeps its block";
    const uint64_t want = r.restored != 0 ? r.restored : last;
    EXPECT_EQ(+e.be_version, want);
    EXPECT_EQ(+e.be_crc, fnv(content(0, want).data(), TW_BLOCK_SIZE));
    EXPECT_EQ(reads_back(v, e, content(0, want)), r.restored != 0);
    s.stop();
  }
}

// Blocks first written since the last pool fsync replaced nothing, so no
// trash record restores them. When a power cut loses their data while the
// journal keeps their mapping, the start gives them back what the offsets
// held before: the zeros of an unwritten block, with its CRC and no
// versions (or the versions of the hole they replaced), read without a CRC
// error; they take new writes, and the next start finds nothing to do.
// So does a chain of writes since the fsync whose every block lost its
// data, and a write over a hole whose offset still has a trash record of an
// older mapping (that record must not bring back data older than the
// hole). First writes whose data was flushed keep it, and an overwrite
// whose data was lost is restored from the trash can.
TEST(TwTrash, StartUpZeroesFirstWritesWhoseDataIsLost) {
  trash_store s;
  std::vector<std::vector<tw_test::power_loss::image>> cuts;
  std::vector<uint64_t> lost;
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    pool* pl = s.pl;
    tw_stopFsyncThread(pl);
    pl->pl_writeDoneCounter.store(pl->pl_trashFsyncCounter.load() + 1);
    vol* v = create(s, 1);
    write(v, 0, 2, 1);
    write(v, 10, 1, 1);
    write(v, 5, 1, 1);
    zero(v, 5, 3);
    write(v, 7, 1, 1);
    write(v, 7, 1, 2);
    zero(v, 7, 3);
    ASSERT_EQ(tw_io().fsync(pl->pl_fd), 0);
    lost = write(v, 2, 3, 1);
    write(v, 5, 1, 4);
    write(v, 7, 1, 4);
    write(v, 10, 1, 2);
    write(v, 12, 1, 1);
    write(v, 12, 1, 2);
    // The journal holds every mapping; the data device loses what came
    // after its flush.
    s.sync();
    cuts.push_back(layer.cut_all(1, "na"));
    s.stop();
  }
  apply_cuts(s, cuts);

  const std::vector<uint8_t> zeros(TW_BLOCK_SIZE, 0);
  struct row {
    uint64_t off;
    std::vector<uint8_t> want;
    uint64_t version;
  };
  const std::vector<row> before = {
      {0, content(0, 1), 1}, {1, content(1, 1), 1}, {2, zeros, 0},           {3, zeros, 0},
      {4, zeros, 0},         {5, zeros, 3},         {7, zeros, 3},           {10, content(10, 1), 1},
      {12, zeros, 0},
  };
  const std::vector<row> after = {
      {0, content(0, 1), 1}, {1, content(1, 1), 1}, {2, zeros, 0},           {3, content(3, 2), 2},
      {4, zeros, 0},         {5, zeros, 3},         {7, zeros, 3},           {10, content(10, 1), 1},
      {12, zeros, 0},
  };
  const auto check = [&](const std::vector<row>& rows) {
    vol* v = create(s, 1);
    ASSERT_NE(v, nullptr);
    for (const row& r : rows) {
      SCOPED_TRACE(testing::Message() << "offset " << r.off);
      const btentry e = entry_of(v, r.off);
      EXPECT_NE(+e.be_block, TW_INVALID_BLOCK);
      EXPECT_EQ(+e.be_crc, fnv(r.want.data(), r.want.size()));
      EXPECT_EQ(+e.be_version, r.version);
      EXPECT_EQ(+e.be_cversion, 0u);
      EXPECT_TRUE(reads_back(v, e, r.want));
      // The store's own read checks the CRC.
      std::vector<uint8_t> got(TW_BLOCK_SIZE);
      tw_version ver{7, 7};
      ASSERT_EQ(tw_pread(reinterpret_cast<uintptr_t>(v), got.data(), TW_BLOCK_SIZE, r.off * TW_BLOCK_SIZE, &ver,
                         nullptr, nullptr, nullptr),
                ssize_t(TW_BLOCK_SIZE));
      EXPECT_EQ(got, r.want);
      EXPECT_EQ(ver.tw_version, r.version);
    }
  };

  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(s.log.find("Journal replayed"), std::string::npos) << s.log;
  EXPECT_EQ(count_of(s.log, "Restored"), 1) << s.log;
  EXPECT_EQ(count_of(s.log, "Zeroed"), 6) << s.log;
  char line[256];
  snprintf(line, sizeof line,
           "7 Zeroed pool 5 vol id 1 off 2 block %ld (crc %d version 1 cversion 0) to version 0 cversion 0: its data "
           "never reached the disk\n",
           long(lost[0]), int(fnv(content(2, 1).data(), TW_BLOCK_SIZE)));
  EXPECT_NE(s.log.find(line), std::string::npos) << s.log;
  check(before);
  write(tw_getVol(s.pl, 1), 3, 1, 2);
  check(after);
  s.stop();

  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(count_of(s.log, "Zeroed"), 0) << s.log;
  EXPECT_EQ(count_of(s.log, "Restored"), 0) << s.log;
  check(after);
  s.stop();
}

// A base volume with a snapshot: a first write since the last pool fsync
// into a leaf the base already copied from the snapshot's goes back to
// zeros when its data is lost, and the snapshot still reads what the base
// held when it was taken. An overwrite of a block the snapshot holds is no
// first write and is left as it is.
TEST(TwTrash, StartUpZeroesALostFirstWriteOfABaseWithASnapshot) {
  trash_store s;
  std::vector<std::vector<tw_test::power_loss::image>> cuts;
  uint64_t lost = 0;
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    pool* pl = s.pl;
    tw_stopFsyncThread(pl);
    pl->pl_writeDoneCounter.store(pl->pl_trashFsyncCounter.load() + 1);
    vol* v = create(s, 1);
    write(v, 0, 2, 1);
    testing::internal::CaptureStderr();
    EXPECT_NE(tw_vcreate(s.gv, 5, 2, reinterpret_cast<uintptr_t>(v), 0, true, true, nullptr), TW_INVALID_VID);
    testing::internal::GetCapturedStderr();
    write(v, 0, 1, 2);  // the base's own copy of the leaf
    ASSERT_EQ(tw_io().fsync(pl->pl_fd), 0);
    write(v, 1, 1, 2);
    lost = write(v, 3, 1, 1)[0];
    s.sync();
    cuts.push_back(layer.cut_all(1, "na"));
    s.stop();
  }
  apply_cuts(s, cuts);
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_EQ(count_of(s.log, "Zeroed"), 1) << s.log;
  EXPECT_NE(s.log.find("Zeroed pool 5 vol id 1 off 3 block " + std::to_string(lost)), std::string::npos) << s.log;
  const std::vector<uint8_t> zeros(TW_BLOCK_SIZE, 0);
  vol* base = tw_getVol(s.pl, 1);
  vol* snap = tw_getVol(s.pl, 2);
  ASSERT_NE(base, nullptr);
  ASSERT_NE(snap, nullptr);
  struct row {
    vol* v;
    uint64_t off;
    std::vector<uint8_t> want;
    uint64_t version;
  };
  const row rows[] = {
      {base, 0, content(0, 2), 2}, {base, 3, zeros, 0}, {snap, 0, content(0, 1), 1}, {snap, 1, content(1, 1), 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "volume " << r.v->vl_header.vh_id << " offset " << r.off);
    const btentry e = entry_of(r.v, r.off);
    EXPECT_EQ(+e.be_crc, fnv(r.want.data(), r.want.size()));
    EXPECT_EQ(+e.be_version, r.version);
    EXPECT_TRUE(reads_back(r.v, e, r.want));
  }
  const btentry over = entry_of(base, 1);
  EXPECT_EQ(+over.be_crc, fnv(content(1, 2).data(), TW_BLOCK_SIZE)) << "the overwrite keeps its record";
  s.stop();
}

// A pool whose trash chain is not sound does not start; a line names the
// block and the fault. The chain of two blocks comes from a pool whose
// metadata is all home; each row changes one trash block (its CRC made
// right again) and starts the store on a new journal.
TEST(TwTrash, AnUnsoundChainKeepsTheStoreFromStarting) {
  trash_store s;
  tw_test::power_loss::image pool_img;
  {
    tw_test::power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    tw_stopFsyncThread(s.pl);
    s.pl->pl_writeDoneCounter.store(s.pl->pl_trashFsyncCounter.load() + 1);
    vol* v = create(s, 1);
    write(v, 0, 93, 1);
    write(v, 0, 93, 2);
    ASSERT_EQ(chain(s.pl), (std::vector<int>{92, 1}));
    s.sync();
    s.flush_pass();
    ASSERT_EQ(tw_io().fsync(s.pl->pl_fd), 0);
    pool_img = layer.cut_all(1)[1];
    s.stop();
  }
  super sb;
  memcpy(&sb, pool_img.at(0).data(), sizeof sb);
  const uint64_t first = tw_getActualBlock(sb.sb_trashcan);
  trashBlock head;
  memcpy(&head, pool_img.at(first).data(), sizeof head);
  const uint64_t second = tw_getActualBlock(head.tr_next);
  struct row {
    const char* name;
    bool in_second;  // the change is made to the second block
    void (*change)(trashBlock&, uint64_t self);
    const char* fault;
  };
  const row rows[] = {
      {"a wrong magic", false, [](trashBlock& b, uint64_t) { b.tr_magic = 0x1234; }, "without its magic"},
      {"more records than a block holds", true, [](trashBlock& b, uint64_t) { b.tr_used = 93; },
       "with more records than it holds"},
      {"a write-done count going back", true, [](trashBlock& b, uint64_t) { b.tr_fsync = 0; },
       "older than the block before it"},
      {"a link into the data area", false, [](trashBlock& b, uint64_t) { b.tr_next = 300; },
       "outside the metadata area"},
      {"a link to itself", true, [](trashBlock& b, uint64_t self) { b.tr_next = self | TW_META_BLOCK; }, "in a cycle"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tw_test::power_loss::image img = pool_img;
    const uint64_t at = r.in_second ? second : first;
    std::vector<uint8_t>& blk = img.at(at);
    r.change(*reinterpret_cast<trashBlock*>(blk.data()), at);
    tw_updateCRC(blk.data(), reinterpret_cast<uint32_t*>(blk.data() + offsetof(trashBlock, tr_crc)));
    apply_cuts(s, {{tw_test::power_loss::image{}, img}});
    EXPECT_EQ(s.start(), -1) << s.log;
    const uint64_t named = std::string(r.fault) == "outside the metadata area" ? 300 : at;
    const std::string line =
        "7 Pool 5: trash block " + std::to_string(named) + " " + r.fault + ", not starting\n";
    EXPECT_NE(s.log.find(line), std::string::npos) << s.log;
    s.stop();
  }
}

}  // namespace
