// The pool's fsync passes and the store's shut-down: who gets a durable
// answer and when (never before the data device and the journal are flushed
// over it), the fsync thread's deadlines, the failure of a flush, and a stop
// that leaves the journal clean for the next start.
#include <errno.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "vud/tw_fsync.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_record_test_util.h"
#include "vud/tw_test_util.h"
#include "vud/tw_vol.h"
#include "vud/tw_volume_test_util.h"

namespace {

using tw_test::cb;
using tw_test::cb_event;
using tw_test::journal_store;
using tw_test::callback_recorder;

vol* V(uint64_t vid) { return reinterpret_cast<vol*>(uintptr_t(vid)); }

TEST(TwFsyncDeadline, NanosecondsCarryIntoSeconds) {
  struct {
    timespec from;
    uint64_t sec, nsec;
    timespec want;
  } cases[] = {
      {{10, 900000000}, 0, 100000000, {11, 0}},          // 0.9 s + 0.1 s: the next second
      {{10, 900000000}, 60, 100000000, {71, 0}},         // the long sleep
      {{10, 500000000}, 0, 100000000, {10, 600000000}},  // no carry
      {{10, 999999999}, 0, 1, {11, 0}},
      {{10, 999999999}, 0, 999999999, {11, 999999998}},
      {{0, 0}, 0, 2500000000, {2, 500000000}},  // more than a second of nanoseconds
  };
  for (const auto& c : cases) {
    const timespec got = tw_addInterval(c.from, c.sec, c.nsec);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec) << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.sec << " s " << c.nsec;
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.sec << " s "
                                           << c.nsec;
  }
}

// Counts the flushes of the pool device at the I/O seam.
struct flush_counter {
  static flush_counter*& self() {
    static flush_counter* p = nullptr;
    return p;
  }
  explicit flush_counter(const std::string& pool_path) {
    struct stat st;
    if (::stat(pool_path.c_str(), &st) != 0) abort();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    self() = this;
    tw_io_calls c{};
    c.fsync = &s_fsync;
    prev_ = tw_set_io_calls(c);
  }
  ~flush_counter() {
    tw_set_io_calls(prev_);
    self() = nullptr;
  }
  static int s_fsync(int fd) {
    flush_counter* s = self();
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_ino == s->ino_ && st.st_dev == s->dev_) s->pool_flushes.fetch_add(1);
    return ::fsync(fd);
  }
  std::atomic<uint64_t> pool_flushes{0};
  dev_t dev_;
  ino_t ino_;
  tw_io_calls prev_{};
};

// A started store with pool 5 and a callback_recorder; the seam counts pool flushes.
struct fsync_store {
  callback_recorder rec;
  journal_store s;
  std::unique_ptr<flush_counter> flushes;
  fsync_store() {
    rec.install(s.conf);
    flushes = std::make_unique<flush_counter>(s.ppath());
    EXPECT_EQ(s.start(), 0) << s.log;
  }
  ~fsync_store() {
    s.stop();
    flushes.reset();
  }
  uint64_t volume(uint64_t id, void* cookie, bool readonly = false) {
    uint64_t vid = 0;
    journal_store::capture();
    vid = tw_vcreate(s.gv, 5, id, 0, 1ull << 30, readonly, true, cookie);
    journal_store::captured();
    return vid;
  }
  // The state the updater leaves after answering writes up to `cseq` of a
  // volume whose last block-map change is journal block `tseq`.
  static void answered(vol* v, uint64_t cseq, void* ucookie, uint64_t tseq) {
    std::lock_guard<std::mutex> g(v->vl_ulock);
    v->vl_cseq.store(cseq);
    v->vl_ucookie = ucookie;
    if (tseq > v->vl_tseq.load()) v->vl_tseq.store(tseq);
  }
};

// One pass over volumes in different states: only writable, present
// volumes with answered writes beyond their last durable answer get one,
// with the highest answered sequence and the cookie of that write.
TEST(TwFsyncPass, DurableAnswersByVolumeState) {
  int witness_cookie, subject_cookie, write_cookie;
  struct {
    const char* name;
    bool readonly;
    bool removed;
    uint64_t cseq, dseq;
    bool answered;
  } cases[] = {
      {"answered writes", false, false, 5, 0, true},
      {"answered since an earlier durable answer", false, false, 9, 4, true},
      {"nothing new since the last durable answer", false, false, 5, 5, false},
      {"nothing answered", false, false, 0, 0, false},
      {"removed volume", false, true, 5, 0, false},
      {"read-only volume", true, false, 5, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsync_store f;
    const uint64_t w = f.volume(1, &witness_cookie);
    const uint64_t sv = f.volume(2, &subject_cookie, c.readonly);
    ASSERT_NE(sv, TW_INVALID_VID);
    vol* v = V(sv);
    v->vl_dseq.store(c.dseq);
    v->vl_iseq.store(c.dseq);
    const uint64_t tseq = f.s.change(300, 0, {1, 2, 3}, true);
    fsync_store::answered(v, c.cseq, &write_cookie, tseq);
    fsync_store::answered(V(w), 1, nullptr, 0);
    if (c.removed) v->vl_removed.store(true);
    tw_sync(f.s.pl);
    std::vector<cb_event> got;
    for (const cb_event& e : f.rec.of(cb::write_done))
      if (e.vol_cookie == &subject_cookie) got.push_back(e);
    size_t witness = 0;
    for (const cb_event& e : f.rec.of(cb::write_done)) witness += e.vol_cookie == &witness_cookie;
    EXPECT_EQ(witness, 1u) << "the pass did not run over every volume";
    if (!c.answered) {
      EXPECT_TRUE(got.empty());
      if (c.removed) v->vl_removed.store(false);  // closed normally at the stop
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, c.cseq);
    EXPECT_EQ(got[0].cookie, &write_cookie);
    EXPECT_TRUE(got[0].fsync);
    EXPECT_EQ(v->vl_dseq.load(), c.cseq);
    EXPECT_EQ(v->vl_fseq.load(), c.cseq);
    // A second pass with nothing new answers nothing more.
    tw_sync(f.s.pl);
    size_t again = 0;
    for (const cb_event& e : f.rec.of(cb::write_done)) again += e.vol_cookie == &subject_cookie;
    EXPECT_EQ(again, 1u);
  }
}

// A pass asked for while no bytes are pending still runs on the fsync
// thread, and its durable answer comes only after the pool device was
// flushed and the journal flushed over the volume's last transaction.
TEST(TwFsyncPass, RequestedPassAnswersAfterBothFlushes) {
  fsync_store f;
  int vc, wc;
  const uint64_t vid = f.volume(1, &vc);
  uint64_t pool_flushes_at_answer = 0, pseq_at_answer = 0;
  f.rec.on_event = [&](cb_event& e) {
    if (e.kind != cb::write_done) return;
    pool_flushes_at_answer = f.flushes->pool_flushes.load();
    pseq_at_answer = f.s.j()->j_pseq.load();
  };
  const uint64_t tseq = f.s.change(300, 0, {7}, true);
  ASSERT_LT(f.s.j()->j_pseq.load(), tseq) << "the journal flushed before the pass: nothing to show";
  fsync_store::answered(V(vid), 3, &wc, tseq);
  const uint64_t before = f.flushes->pool_flushes.load();
  ASSERT_EQ(f.s.pl->pl_fsyncData.load(), 0u);
  tw_requestFsync(f.s.pl);
  ASSERT_TRUE(f.rec.wait_for([](const std::vector<cb_event>& ev) { return !ev.empty(); }));
  const std::vector<cb_event> done = f.rec.of(cb::write_done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].seq, 3u);
  EXPECT_EQ(done[0].cookie, &wc);
  EXPECT_TRUE(done[0].fsync);
  EXPECT_GT(pool_flushes_at_answer, before);
  EXPECT_GE(pseq_at_answer, tseq);
  EXPECT_EQ(f.s.pl->pl_fsyncData.load(), 0u) << "the pass took the pending byte";
}

// tw_fsync for writes already answered but not yet durable asks for a pass
// even with no bytes pending, and the durable answer carries the highest
// answered sequence with that write's cookie, above the one asked for.
TEST(TwFsyncPass, FsyncOfAnsweredWritesAnswersTheHighestAnswered) {
  fsync_store f;
  int vc, wc;
  const uint64_t vid = f.volume(1, &vc);
  const uint64_t tseq = f.s.change(300, 0, {5}, true);
  fsync_store::answered(V(vid), 7, &wc, tseq);
  ASSERT_EQ(f.s.pl->pl_fsyncData.load(), 0u);
  EXPECT_EQ(tw_fsync(vid, 3), 0);
  ASSERT_TRUE(f.rec.wait_for([](const std::vector<cb_event>& ev) { return !ev.empty(); }));
  const std::vector<cb_event> done = f.rec.of(cb::write_done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].seq, 7u);
  EXPECT_EQ(done[0].cookie, &wc);
  EXPECT_TRUE(done[0].fsync);
  // Asking again for what is durable now changes nothing.
  const uint64_t fseq = V(vid)->vl_fseq.load();
  EXPECT_EQ(tw_fsync(vid, 5), 0);
  EXPECT_EQ(V(vid)->vl_fseq.load(), fseq);
  EXPECT_EQ(f.rec.of(cb::write_done).size(), 1u);
}

// The batches of block-map updates a pass covers are handed to the trash
// can: its counter rises to the count noted before the flushes, never
// falls.
TEST(TwFsyncPass, TrashCounterFollowsCoveredBatches) {
  fsync_store f;
  struct {
    uint64_t done_before_pass, trash_before, trash_after;
    bool woken;
  } cases[] = {{3, 0, 3, true}, {3, 3, 3, false}, {5, 3, 5, true}, {2, 5, 5, false}};
  pool* pl = f.s.pl;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(pl->pl_tlock);
      pl->pl_writeDoneCounter.store(c.done_before_pass);
      pl->pl_trashFsyncCounter.store(c.trash_before);
      pl->pl_trashcanPending = false;
    }
    tw_sync(pl);
    std::lock_guard<std::mutex> g(pl->pl_tlock);
    EXPECT_EQ(pl->pl_trashFsyncCounter.load(), c.trash_after) << c.done_before_pass << " " << c.trash_before;
    // The trash-can thread may have taken the request already; then it
    // cleared the flag, so only a request that was never made shows.
    if (!c.woken) EXPECT_FALSE(pl->pl_trashcanPending) << c.done_before_pass << " " << c.trash_before;
  }
  f.s.pl->pl_writeDoneCounter.store(0);
  f.s.pl->pl_trashFsyncCounter.store(0);
}

void print_err(uint32_t pid) { fprintf(stderr, "err_callback %u\n", pid); }

// A failed flush reports nothing durable: a line, err_callback with the
// pool's id (all ones for the journal) and the end of the process. (A pool
// record without threads: the I/O seam is replaced only while no store
// thread runs.)
TEST(TwFsyncDeathTest, FailedFlushEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vud_config conf{};
  conf.err_callback = &print_err;
  tw_test::store st(conf);
  tw_test::temp_file dev(tw_test::test_dir(), 1ull << 30);
  tw_test::test_pool tp(st.gv, dev.fd, (1ull << 30) / TW_BLOCK_SIZE, 7);
  auto failing = [](int) {
    errno = EIO;
    return -1;
  };
  for (bool journal_device : {false, true}) {
    pool* pl = journal_device ? nullptr : tp.pl;
    const std::string want = std::string("Received error while attempting to fsync: 5\n(.|\n)*err_callback ") +
                             (journal_device ? "4294967295" : "7");
    EXPECT_EXIT(
        {
          tw_io_calls c{};
          c.fsync = failing;
          tw_set_io_calls(c);
          tw_fsync_internal(dev.fd, st.gv, pl);
        },
        testing::ExitedWithCode(EIO), want);
  }
}

// The stop gives the last durable answers, writes every journal-dirty page
// home and marks the journal clean: the next start replays nothing and
// finds the volume.
TEST(TwShutdown, StopLeavesJournalCleanAfterLastAnswers) {
  int vc, wc;
  callback_recorder rec;
  journal_store s;
  rec.install(s.conf);
  ASSERT_EQ(s.start(), 0) << s.log;
  journal_store::capture();
  const uint64_t vid = tw_vcreate(s.gv, 5, 42, 0, 1ull << 30, false, true, &vc);
  journal_store::captured();
  ASSERT_NE(vid, TW_INVALID_VID);
  const uint64_t tseq = s.change(300, 0, {9, 9}, true);
  fsync_store::answered(V(vid), 7, &wc, tseq);
  ASSERT_GT(s.j()->j_pdcount.load(), 0u) << "no journal-dirty page to write home";
  s.stop();
  EXPECT_NE(s.log.find("7 Shutting down pools\n"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("Unloaded Volume"), std::string::npos) << s.log;
  const std::vector<cb_event> done = rec.of(cb::write_done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].seq, 7u);
  EXPECT_EQ(done[0].cookie, &wc);
  EXPECT_TRUE(done[0].fsync);
  // The journal's super block on the device says clean.
  const int fd = ::open(s.jpath().c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t dirty = 0xff;
  ASSERT_EQ(::pread(fd, &dirty, 1, offsetof(journalSuper, js_dirty)), 1);
  ::close(fd);
  EXPECT_EQ(dirty, 0);
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(s.log.find("7 Journal is clean\n"), std::string::npos) << s.log;
  journal_store::capture();
  const uint64_t again = tw_vcreate(s.gv, 5, 42, 0, 1ull << 30, false, false, &vc);
  journal_store::captured();
  EXPECT_NE(again, TW_INVALID_VID);
}

// Overwritten blocks still in the trash can and journal-dirty pages at the
// stop: the stop empties the trash, writes the pages home, returns every
// byte (the stop's own checks end the process otherwise) and marks the
// journal clean; the next start replays nothing, finds no trash and reads
// the newest data.
TEST(TwShutdown, StopWithPendingTrashAndDirtyPages) {
  journal_store s;
  ASSERT_EQ(s.start(), 0) << s.log;
  journal_store::capture();
  const uint64_t vid = tw_vcreate(s.gv, 5, 3, 0, 1ull << 30, false, true, nullptr);
  journal_store::captured();
  ASSERT_NE(vid, TW_INVALID_VID);
  tw_test::write_blocks(s.ppath(), V(vid), 10, {1, 2, 3, 4});
  tw_test::write_blocks(s.ppath(), V(vid), 10, {5, 6, 7, 8});
  ASSERT_NE(s.pl->pl_super->sb_trashcan, 0u) << "the overwrite left no trash";
  ASSERT_GT(s.j()->j_pdcount.load(), 0u) << "no journal-dirty page to write home";
  s.stop();
  EXPECT_NE(s.log.find("7 Shutting down pools\n"), std::string::npos) << s.log;
  EXPECT_EQ(tw_test::read_journal_super(s.jpath()).js_dirty, 0);
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(s.log.find("7 Journal is clean\n"), std::string::npos) << s.log;
  EXPECT_EQ(s.pl->pl_super->sb_trashcan, 0u);
  journal_store::capture();
  const uint64_t again = tw_vcreate(s.gv, 5, 3, 0, 1ull << 30, false, false, nullptr);
  journal_store::captured();
  ASSERT_NE(again, TW_INVALID_VID);
  std::vector<uint8_t> buf(4 * TW_BLOCK_SIZE);
  ASSERT_EQ(tw_pread(again, buf.data(), int(buf.size()), 10 * TW_BLOCK_SIZE, nullptr, nullptr, nullptr, nullptr),
            ssize_t(buf.size()));
  for (uint64_t k = 0; k < 4; ++k) {
    const auto want = tw_test::block_bytes(10 + k, uint8_t(5 + k));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + k * TW_BLOCK_SIZE)) << "block " << 10 + k;
  }
  s.stop();
  EXPECT_TRUE(tw_test::reach_problems(s.ppath(), s.jpath()).empty());
}

}  // namespace
