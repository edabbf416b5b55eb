// Replay after a crash, as a table of what a killed store left behind and
// what the next start makes of it (read back from the pool device, outside
// the store); a journal holding records of a pool that is not open; a crash
// in the middle of replay's own writes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::journal_store;
constexpr uint64_t M = TW_META_BLOCK;

std::vector<uint8_t> bytes_of(uint8_t v, size_t n = 32) { return std::vector<uint8_t>(n, v); }

std::vector<uint8_t> at(const std::vector<uint8_t>& block, size_t off, size_t n = 32) {
  return std::vector<uint8_t>(block.begin() + long(off), block.begin() + long(off + n));
}

// A volume header block with the header's magic and no blocks.
std::vector<uint8_t> header_bytes() {
  vheader h{};
  h.vh_magic = TW_VOLUME_MAGIC;
  h.vh_id = 9;
  std::vector<uint8_t> b(sizeof h);
  memcpy(b.data(), &h, sizeof h);
  return b;
}

uint64_t vh_blocks_of(const std::vector<uint8_t>& block) {
  uint64_t v;
  memcpy(&v, block.data() + offsetof(vheader, vh_blocks), sizeof v);
  return v;
}

// Commits `blocks` more blocks for the volume whose header is block 1100,
// with a change of block 1000 as the transaction's page, and with `drop`
// a later transaction that removes the volume.
void volume_usage(journal_store& s, uint64_t blocks, bool drop) {
  s.change(1100, 0, header_bytes(), true, true);
  vol* v = tw_newVol(s.gv, s.pl);
  v->vl_block = 1100 | M;
  v->vl_header.vh_magic = TW_VOLUME_MAGIC;
  tranp* t = tw_tranInit(s.rvol());
  tw_tranAddVolUsage(t, v, blocks, true);
  page* p = tw_getPage(t, s.rvol(), 1000 | M, true);
  p->p_data[40] = 0x77;
  tw_pageAddChange(s.rvol(), p, 40, 1);
  tw_tranAddPage(t, p);
  tw_tranCommitStable(t, true, true);
  if (drop) {
    tranp* d = tw_tranInit(s.rvol());
    tw_journalAddRecord(d, nullptr, nullptr, TW_VOLUME_DELETE, 1100 | M, 0);
    const uint64_t seq = tw_journalAddRecord(d, nullptr, nullptr, TW_COMMIT_NODATA, 0, 0);
    tw_tranDone(d);
    tw_journalWait(s.j(), seq);
  }
}

// One block written to a new volume through the write path and answered,
// the journal flushed: the writer reserved a whole chunk for the volume's
// writes, so that chunk is marked full while all but one of its blocks are
// free in its bitmap.
void reserved_run(journal_store& s) {
  const uint64_t vid = tw_vcreate(s.gv, 5, 1, 0, 64 * TW_BLOCK_SIZE, false, true, nullptr);
  if (vid == TW_INVALID_VID) _exit(3);
  const std::vector<uint8_t> b = tw_test::block_bytes(0, 0x5a);
  const iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
  const uint32_t crc = s.gv->gv_crc_calculate(b.data(), b.size());
  const tw_version ver{0, 1};
  if (tw_pwritev(vid, 0, b.size(), &iov, 1, &ver, &crc, nullptr, true) != ssize_t(b.size())) _exit(3);
  tw_processUpdates(vid);
  s.sync();
}

// A metadata block taken, emptied as a tree tear-down empties a leaf
// (nkeys 0) and freed, each in a committed transaction; its position goes
// to "freed.block" in the store's directory.
void freed_leaf(journal_store& s) {
  const uint64_t b = s.new_meta_block(0x11);
  s.change(tw_getActualBlock(b), 255, {0}, false, true);
  tranp* d = tw_tranInit(s.rvol());
  d->t_pinval = true;
  tw_extentFree(d, s.rvol(), b, 1, nullptr);
  tw_tranCommitStable(d, true, true);
  const std::string where = std::to_string(tw_getActualBlock(b));
  const int fd = ::open((s.dir + "/freed.block").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, where.data(), where.size()) != ssize_t(where.size())) _exit(3);
  ::close(fd);
}

// A metadata block holding 0x11s, committed and flushed, then freed by a
// commit that is not waited for; the next metadata block handed out is
// written with 0x5as straight to the device, as the write path writes a
// volume's data (no journal). The freed block goes to "freed.block".
void freed_then_reused(journal_store& s) {
  const uint64_t b = s.new_meta_block(0x11);
  // Written home and out of the journal, as an old leaf is.
  s.stop();
  if (s.start() != 0) _exit(2);
  tranp* d = tw_tranInit(s.rvol());
  d->t_pinval = true;
  tw_blockFree(d, s.rvol(), b, 1, nullptr, false);
  tw_tranCommit(d, true);
  const uint64_t n = tw_blockAlloc(s.rvol(), 1, true);
  if (n == TW_INVALID_BLOCK) _exit(3);
  tw_test::write_file_block(s.ppath(), tw_getActualBlock(n), std::vector<uint8_t>(TW_BLOCK_SIZE, 0x5a));
  const std::string where = std::to_string(tw_getActualBlock(b));
  const int fd = ::open((s.dir + "/freed.block").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, where.data(), where.size()) != ssize_t(where.size())) _exit(3);
  ::close(fd);
}

uint64_t freed_block(const journal_store& s) {
  const int fd = ::open((s.dir + "/freed.block").c_str(), O_RDONLY | O_CLOEXEC);
  char buf[32] = {};
  const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  return n > 0 ? strtoull(buf, nullptr, 10) : 0;
}

// Block `n` of the pool as the offline checker's replay of the journal
// shows it (what the next start should leave there).
std::vector<uint8_t> checker_view(const journal_store& s, uint64_t n) {
  const auto file_reader = [](const std::string& path, uint64_t blocks) {
    return [path, blocks](uint64_t b, uint8_t* buf) {
      if (b >= blocks) return false;
      const std::vector<uint8_t> v = tw_test::read_file_block(path, b);
      memcpy(buf, v.data(), v.size());
      return true;
    };
  };
  vudck::journal_run run;
  EXPECT_EQ(vudck::read_journal(file_reader(s.jpath(), s.jsize / TW_BLOCK_SIZE), s.jsize / TW_BLOCK_SIZE, &run), "");
  const auto data = file_reader(s.ppath(), s.psize / TW_BLOCK_SIZE);
  const vudck::pool_block_reader pool = [data](bool meta, uint64_t b, uint8_t* buf) { return !meta && data(b, buf); };
  const vudck::pool_view view = vudck::replay_pool(run, pool, false);
  std::vector<uint8_t> out(TW_BLOCK_SIZE, 0);
  EXPECT_TRUE(vudck::through(view, pool)(false, n, out.data()));
  return out;
}

// What a store does before it is killed, by name: the child process of a
// test runs one of these on the test's devices and ends without a stop.
const std::map<std::string, std::function<void(journal_store&)>>& befores() {
  static const std::map<std::string, std::function<void(journal_store&)>> m = {
      {"clean",
       [](journal_store& s) {
         s.change(1000, 16, bytes_of(1), true, true);
         s.stop();
       }},
      {"nothing", [](journal_store&) {}},
      {"committed",
       [](journal_store& s) {
         s.change(1000, 16, bytes_of(1), true, true);
         s.change(1001, 100, bytes_of(2), true, false);
         s.change(1000, 48, bytes_of(3, 8), false, false);
       }},
      {"uncommitted",
       [](journal_store& s) {
         s.change(1000, 16, bytes_of(1), true, true);
         s.change(1001, 16, bytes_of(2), true, true);
         tranp* t = tw_tranInit(s.rvol());
         page* p = tw_getPage(t, s.rvol(), 1000 | M, true);
         memset(p->p_data + 16, 9, 32);
         tw_journalPageChanges(t, p, 16, 32, true);
         tw_zeroBlock(t, s.rvol(), 1001 | M);
         s.sync();
       }},
      {"two",
       [](journal_store& s) {
         s.change(1000, 16, bytes_of(1), true, true);
         s.change(1001, 16, bytes_of(2), true, true);
       }},
      {"usage", [](journal_store& s) { volume_usage(s, 50, false); }},
      {"usage-drop", [](journal_store& s) { volume_usage(s, 50, true); }},
      {"far",
       [](journal_store& s) {
         s.change(1000, 16, bytes_of(1), true, true);
         s.change(1500, 16, bytes_of(2), true, true);
         s.change(1000, 64, bytes_of(3), false, true);
       }},
      {"reserved", reserved_run},
      {"freed-leaf", freed_leaf},
      {"freed-reused", freed_then_reused},
      {"two-pools",
       [](journal_store& s) {
         s.change(1000, 16, bytes_of(1), true, true);
         s.change(1000, 16, bytes_of(6), true, true, true, s.pool6());
         s.change(1001, 16, bytes_of(2), true, true);
       }},
  };
  return m;
}

constexpr const char* kChildEnv = "TQ_TW_REPLAY_CHILD";

// The child: "NAME\tDIR\tPOOL6\tCUT" runs befores()[NAME] on the devices of
// DIR (with pool 6 when POOL6 is 1); CUT > 0 instead starts the store with
// the process ending at the CUTth write to the pool.
TEST(TwReplayChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of the replay tests";
  std::istringstream in(e);
  std::string name, dir, six, cut;
  std::getline(in, name, '\t');
  std::getline(in, dir, '\t');
  std::getline(in, six, '\t');
  std::getline(in, cut, '\t');
  journal_store s(tw_test::kJGiB, tw_test::kJGiB, false);
  s.dir = dir;
  s.with_pool6 = six == "1";
  if (cut != "0") {
    tw_test::crash_at_write at(s.ppath(), strtoull(cut.c_str(), nullptr, 10));
    s.start();
    _exit(0);
  }
  if (s.start() != 0) _exit(2);
  befores().at(name)(s);
  _exit(0);
}

// Runs befores()[name] on the store's devices in a child that is then gone
// as after a kill.
bool crash_in_child(journal_store& s, const std::string& name) {
  const int st = tw_test::run_child_test("TwReplayChild.Run", kChildEnv,
                                         name + "\t" + s.dir + "\t" + (s.with_pool6 ? "1" : "0") + "\t0");
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(TwReplay, WhatTheNextStartMakesOfACrashedStore) {
  struct row {
    const char* name;
    const char* before;                          // in the store that is killed
    std::function<void(journal_store&)> damage;  // to the devices afterwards
    const char* says;                            // a line of the next start
    bool replays;
    std::function<void(journal_store&)> check;   // on the devices after the next stop
  };
  const auto noop = [](journal_store&) {};
  const row rows[] = {
      {"a cleanly stopped journal", "clean",
       noop, "7 Journal is clean\n", false,
       [](journal_store& s) { EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1000), 16), bytes_of(1)); }},
      {"nothing of the run reached the journal", "nothing", noop, "7 Journal is empty\n", false, noop},
      {"committed transactions are redone", "committed",
       noop, "7 Journal tail 256 (seg 0) head ", true,
       [](journal_store& s) {
         const auto b = tw_test::read_file_block(s.ppath(), 1000);
         EXPECT_EQ(at(b, 16), bytes_of(1));
         EXPECT_EQ(at(b, 48, 8), bytes_of(3, 8));
         EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1001), 100), bytes_of(2));
       }},
      {"an uncommitted transaction at the tail leaves its pages as they were", "uncommitted",
       noop, "7 Processed the journal\n", true,
       [](journal_store& s) {
         EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1000), 16), bytes_of(1));
         EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1001), 16), bytes_of(2));
       }},
      {"a torn last block loses only the transaction it holds", "two",
       [](journal_store& s) {
         uint64_t last = 256;
         while (tw_test::block_head(tw_test::read_file_block(s.jpath(), last + 1)).jb_magic == TW_JOURNAL_BLOCK_MAGIC)
           ++last;
         auto b = tw_test::read_file_block(s.jpath(), last);
         b[4000] ^= 0xff;
         tw_test::write_file_block(s.jpath(), last, b);
       },
       "7 Journal tail 256 (seg 0) head ", true,
       [](journal_store& s) {
         EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1000), 16), bytes_of(1));
         EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1001), 16), bytes_of(0));
       }},
      {"a commit's block counts reach the volume header", "usage", noop, "7 Updating pools\n", true,
       [](journal_store& s) { EXPECT_EQ(vh_blocks_of(tw_test::read_file_block(s.ppath(), 1100)), 50u); }},
      {"a volume removed after a commit keeps its freed header as it was", "usage-drop", noop, "7 Updating pools\n", true,
       [](journal_store& s) {
         EXPECT_EQ(vh_blocks_of(tw_test::read_file_block(s.ppath(), 1100)), 0u);
         EXPECT_EQ(tw_test::read_file_block(s.ppath(), 1000)[40], 0x77);
       }},
      {"a freed metadata block keeps the data written there after its free", "freed-leaf",
       // The store writes data blocks without the journal: a block freed as
       // metadata may hold a volume's data before the next start.
       [](journal_store& s) {
         const uint64_t b = freed_block(s);
         ASSERT_NE(b, 0u);
         tw_test::write_file_block(s.ppath(), b, bytes_of(0x5a, TW_BLOCK_SIZE));
         EXPECT_EQ(checker_view(s, b), bytes_of(0x5a, TW_BLOCK_SIZE)) << "the checker's view of block " << b;
       },
       "7 Updating pools\n", true,
       [](journal_store& s) {
         EXPECT_EQ(tw_test::read_file_block(s.ppath(), freed_block(s)), bytes_of(0x5a, TW_BLOCK_SIZE));
       }},
      {"a block whose free never reached the journal was not handed out again", "freed-reused", noop,
       "7 Journal is empty\n", false,
       [](journal_store& s) {
         const uint64_t b = freed_block(s);
         ASSERT_NE(b, 0u);
         // Still in use after the restart: its bytes as written (bytes 4 to
         // 7 carry the checksum the write home puts there).
         const auto got = tw_test::read_file_block(s.ppath(), b);
         EXPECT_EQ(at(got, 0, 4), bytes_of(0x11, 4)) << "block " << b;
         EXPECT_EQ(at(got, 8, TW_BLOCK_SIZE - 8), bytes_of(0x11, TW_BLOCK_SIZE - 8)) << "block " << b;
       }},
      {"a chunk marked full by a reserved run has its free blocks back", "reserved",
       // The checker's view of the crashed devices agrees.
       [](journal_store& s) {
         const auto problems = tw_test::reach_problems(s.ppath(), s.jpath());
         std::string all;
         for (const auto& p : problems) all += p + "\n";
         EXPECT_TRUE(problems.empty()) << all;
       },
       "7 Updating pools\n", true,
       [](journal_store& s) {
         const auto problems = tw_test::reach_problems(s.ppath());
         std::string all;
         for (const auto& p : problems) all += p + "\n";
         EXPECT_TRUE(problems.empty()) << all;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    journal_store s;
    ASSERT_TRUE(crash_in_child(s, r.before));
    r.damage(s);
    const journalSuper before = tw_test::read_journal_super(s.jpath());
    ASSERT_EQ(s.start(), 0) << s.log;
    EXPECT_NE(s.log.find(r.says), std::string::npos) << s.log;
    EXPECT_EQ(s.log.find("Journal replayed in") != std::string::npos, r.replays) << s.log;
    const journalSuper now = tw_test::read_journal_super(s.jpath());
    EXPECT_EQ(now.js_cookie, before.js_cookie + 1) << "every start moves the cookie on once";
    EXPECT_EQ(now.js_replayCount, before.js_replayCount + (r.replays ? 1 : 0));
    EXPECT_EQ(now.js_dirty, 1);
    s.stop();
    r.check(s);
    EXPECT_EQ(tw_test::read_journal_super(s.jpath()).js_dirty, 0);
  }
}

TEST(TwReplay, ACrashDuringReplayIsReplayedAgainToTheSameState) {
  journal_store s;
  ASSERT_TRUE(crash_in_child(s, "far"));
  const journalSuper before = tw_test::read_journal_super(s.jpath());
  // The second write of replay's write-home (pages 1000 and 1500 are two
  // clusters) never happens.
  const int st = tw_test::run_child_test("TwReplayChild.Run", kChildEnv, "far\t" + s.dir + "\t0\t2");
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9) << "the replay ended at the write, status " << st;
  EXPECT_EQ(tw_test::read_journal_super(s.jpath()).js_cookie, before.js_cookie) << "the run was not retired";
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(s.log.find("Journal replayed in"), std::string::npos) << s.log;
  EXPECT_EQ(tw_test::read_journal_super(s.jpath()).js_cookie, before.js_cookie + 1);
  s.stop();
  const auto b = tw_test::read_file_block(s.ppath(), 1000);
  EXPECT_EQ(at(b, 16), bytes_of(1));
  EXPECT_EQ(at(b, 64), bytes_of(3));
  EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1500), 16), bytes_of(2));
}

TEST(TwReplay, AJournalWithRecordsOfAPoolThatIsNotOpenIsNotReplayed) {
  journal_store s;
  s.with_pool6 = true;
  ASSERT_TRUE(crash_in_child(s, "two-pools"));
  const auto journal0 = tw_test::read_file_block(s.jpath(), 0);
  const auto pool_before = tw_test::read_file_block(s.ppath(), 1000);
  s.with_pool6 = false;
  EXPECT_EQ(s.start(), -1) << s.log;
  EXPECT_NE(s.log.find("pool 6: not open"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("not starting, the journal is left as it is\n"), std::string::npos) << s.log;
  s.stop();
  EXPECT_EQ(tw_test::read_file_block(s.jpath(), 0), journal0) << "nothing replayed, the run not retired";
  EXPECT_EQ(tw_test::read_file_block(s.ppath(), 1000), pool_before) << "pool 5 untouched";
  // With pool 6 back, everything is replayed.
  s.with_pool6 = true;
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(s.log.find("Journal replayed in"), std::string::npos) << s.log;
  s.stop();
  EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1000), 16), bytes_of(1));
  EXPECT_EQ(at(tw_test::read_file_block(s.ppath(), 1001), 16), bytes_of(2));
  EXPECT_EQ(at(tw_test::read_file_block(s.p6path(), 1000), 16), bytes_of(6));
}

}  // namespace
