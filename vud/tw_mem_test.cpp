/*
 * Tests the reader-writer lock, the memory accounting with its pool of spare buffers, and the
 * request statistics. The lock tests race real threads, while the others drive a store from one
 * thread and compare its counters or its standard error. Failures and time are simulated by
 * installing replacement I/O calls, which must be put back or confined to a death test's child
 * process. Volumes made by a test are released with tw_freeVolRecord before the store goes away.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vud/tw_internal.h"
#include "vud/tw_io.h"
#include "vud/tw_test_util.h"

namespace {

// mincore fails for a range that is not mapped, so its return value alone answers the question;
// whether the page is resident, which it stores in v, does not matter.
bool mapped(void* p) {
  unsigned char v;
  return mincore(p, TW_BLOCK_SIZE, &v) == 0;
}

// A volume's record is freed by the thread that takes its lock last, right
// after it has it: a release must not touch the lock once it let it go (it
// read its count of sleepers after the release, which a sanitizer run
// caught on a freed volume). Each case releases the lock in its way while
// the next holder waits or is about to, and that holder frees it at once.
TEST(TwRwlock, TheNextHolderMayFreeTheLockAtOnce) {
  struct mode {
    const char* name;
    void (*take)(tw_rwlock&);
    void (*release)(tw_rwlock&);
  };
  const mode modes[] = {
      {"shared", [](tw_rwlock& l) { l.lock_shared(); }, [](tw_rwlock& l) { l.unlock_shared(); }},
      {"exclusive", [](tw_rwlock& l) { l.lock(); }, [](tw_rwlock& l) { l.unlock(); }},
      {"either, held shared", [](tw_rwlock& l) { l.lock_shared(); }, [](tw_rwlock& l) { l.unlock_any(); }},
      {"downgraded", [](tw_rwlock& l) { l.lock(); l.downgrade(); }, [](tw_rwlock& l) { l.unlock_shared(); }},
  };
  for (const mode& m : modes) {
    SCOPED_TRACE(m.name);
    // The yields vary from 0 to 7 with i, so over the rounds the release meets the other thread
    // both before and after it has begun to wait. The started flag is set ahead of lock(), so it
    // shows only that the thread is running.
    for (int i = 0; i < 500; ++i) {
      auto* l = new tw_rwlock;
      m.take(*l);
      std::atomic<bool> started{false};
      std::thread next([&] {
        started = true;
        l->lock();
        // The lock is deleted while still held: no unlock follows, so the only thread that could
        // still touch it is the one inside m.release.
        delete l;
      });
      while (!started) std::this_thread::yield();
      for (int k = 0; k < i % 8; ++k) std::this_thread::yield();
      m.release(*l);
      next.join();
    }
  }
}

// Readers and writers of one lock: a writer is alone, readers see no
// writer's half-done change, and every waiter is woken.
TEST(TwRwlock, WritersAreAloneAndNoWaiterIsLeftAsleep) {
  tw_rwlock l;
  int64_t a = 0, b = 0;  // a writer changes both; a reader sees them equal
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Mixes three uses by thread and round. For t = 0, round 0 writes, round 7 writes and
        // downgrades, and round 1 reads. The yield between the two increments widens the window in
        // which a reader wrongly let in would see a != b.
        if ((t + i) % 3 == 0) {
          l.lock();
          ++a;
          std::this_thread::yield();
          ++b;
          l.unlock();
        } else if ((t + i) % 7 == 0) {
          l.lock();
          ++a;
          ++b;
          l.downgrade();
          // The downgraded holder must still be protected from writers, so the pair it has just
          // changed has to look equal here.
          if (a != b) ++bad;
          l.unlock_shared();
        } else {
          l.lock_shared();
          if (a != b) ++bad;
          l.unlock_any();
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a, b);
  // With all threads joined the lock must be free; a count left over from the mixed releases above
  // would make this try_lock fail.
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  l.unlock();
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_TRUE(l.held_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_FALSE(l.held_shared());
}

// EXPECT_DEATH runs its statement in a child process, so the counters changed by a dying call stay
// as they were in this process and the next step starts from known values.
TEST(TwMem, LeakCheckDiesOnAnUnbalancedTypeOrByteCount) {
  tw_test::store s;
  vol* v = tw_newVol(s.gv, nullptr);
  void* p = tw_malloc(v, 24, TW_MEMTYPE_EXTENT);
  EXPECT_EQ(v->vl_memory.load(), 24u);
  EXPECT_EQ(s.gv->gv_memory.load(), 24u);
  EXPECT_DEATH(tw_checkMemStats(v), "vl_malloc\\[t\\].load\\(\\) == v->vl_free\\[t\\].load\\(\\)");
  tw_free(v, p, 24, TW_MEMTYPE_EXTENT);
  tw_checkMemStats(v);
  // Counts balanced, bytes not: a free of the wrong size.
  p = tw_malloc(v, 24, TW_MEMTYPE_EXTENT);
  // Takes 16 of the 24 bytes off, so 8 remain on both the volume and the store while the type's
  // counts are 2 and 2.
  tw_free(v, p, 16, TW_MEMTYPE_EXTENT);
  EXPECT_DEATH(tw_checkMemStats(v), "vl_memory.load\\(\\) == 0");
  v->vl_memory.fetch_sub(8);  // put the 8 bytes the short free left back
  s.gv->gv_memory.fetch_sub(8);
  tw_checkMemStats(v);
  // A second free of one allocation, and a size-0 free of a typed buffer.
  EXPECT_DEATH(tw_free(v, nullptr, 24, TW_MEMTYPE_EXTENT), "freed <= ");
  EXPECT_DEATH(tw_free(v, nullptr, 0, TW_MEMTYPE_CRC), "size != 0");
  EXPECT_DEATH(tw_malloc(nullptr, 8, TW_MEMTYPE_PAGE), "TW_MEMTYPE_GLOBAL");
  tw_freeVolRecord(s.gv, v);
}

void* failing_malloc(size_t) { return nullptr; }
void* failing_mmap(size_t) { return MAP_FAILED; }

TEST(TwMem, AFailedAllocationStopsTheStoreWithALine) {
  tw_test::store s;
  vol* v = tw_newVol(s.gv, nullptr);
  tw_io_calls c{};
  c.malloc = &failing_malloc;
  // The failing call is installed inside the child only, so this process keeps its working
  // allocator for the teardown.
  EXPECT_EXIT(
      {
        tw_set_io_calls(c);
        tw_malloc(v, 4096, TW_MEMTYPE_CRC);
      },
      testing::ExitedWithCode(ENOMEM), "malloc of 4096 bytes failed: Cannot allocate memory");
  // Clearing the set drops the malloc override, so the second case replaces mmap alone. The new
  // store has no spare buffers, which forces tw_mallocBlockAligned to map one.
  c = {};
  c.mmap = &failing_mmap;
  EXPECT_EXIT(
      {
        tw_set_io_calls(c);
        void* b;
        tw_mallocBlockAligned(s.gv, v, &b, TW_MEMTYPE_DATA);
      },
      testing::ExitedWithCode(ENOMEM), "mmap of 4096 bytes failed");
  tw_freeVolRecord(s.gv, v);
}

TEST(TwMem, BufferPoolKeeps65536SpareBuffersAndNoneWhileStopping) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "one thread, tens of thousands of mappings: minutes under the thread sanitizer";
#endif
  tw_test::store s;
  vol* v = tw_newVol(s.gv, nullptr);
  // One more than the pool holds: 65537 buffers. They are returned in index order, so index 65535
  // (n - 2) takes the last free place and index 65536 (n - 1) finds the pool full.
  const size_t n = TW_BUFPOOL_MAX + 1;
  std::vector<void*> bufs(n);
  for (auto& b : bufs) tw_mallocBlockAligned(s.gv, v, &b, TW_MEMTYPE_BLOCK);
  EXPECT_EQ(v->vl_malloc[TW_MEMTYPE_BLOCK].load(), n);
  for (auto* b : bufs) tw_unmapFree(s.gv, v, b, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  EXPECT_EQ(s.gv->gv_dataBufCount, TW_BUFPOOL_MAX);
  EXPECT_TRUE(mapped(bufs[n - 2]));
  EXPECT_FALSE(mapped(bufs[n - 1])) << "the 65537th spare buffer is unmapped";
  // Taken again from the pool, newest first.
  void* again;
  tw_mallocBlockAligned(s.gv, v, &again, TW_MEMTYPE_BLOCK);
  EXPECT_EQ(again, bufs[n - 2]);
  EXPECT_EQ(s.gv->gv_reused.load(), 1u);
  // While stopping, a returned buffer is unmapped.
  s.gv->gv_stopping.store(true);
  tw_unmapFree(s.gv, v, again, TW_BLOCK_SIZE, TW_MEMTYPE_BLOCK);
  EXPECT_FALSE(mapped(again));
  // Taking one buffer left 65535 spares, and the return while stopping must not add to them.
  EXPECT_EQ(s.gv->gv_dataBufCount, TW_BUFPOOL_MAX - 1);
  s.gv->gv_stopping.store(false);
  tw_releaseBufPool(s.gv);
  EXPECT_FALSE(mapped(bufs[0]));
  tw_freeVolRecord(s.gv, v);
}

// The statistics clock, moved by hand.
timeval g_clock{1000, 0};
int fake_clock(timeval* tv) {
  *tv = g_clock;
  return 0;
}
// Carries whole seconds over so that tv_usec stays below 1000000: 999000 plus 3 ms is 1002000,
// which becomes one more second and 2000 microseconds.
void advance_ms(long ms) {
  g_clock.tv_usec += ms * 1000;
  g_clock.tv_sec += g_clock.tv_usec / 1000000;
  g_clock.tv_usec %= 1000000;
}

// Declare it before the store: locals are destroyed in reverse order, so the store is then torn
// down while the hand-moved clock is still installed. The destructor also turns statistics off, so
// later tests do not inherit them.
struct stats_on {
  tw_io_calls prev;
  stats_on() {
    tw_io_calls c{};
    c.gettimeofday = &fake_clock;
    prev = tw_set_io_calls(c);
  }
  ~stats_on() {
    tw_set_io_calls(prev);
    tw_statsEnable(false);
  }
};

TEST(TwStats, ThreeTimedRequestsShowCountAverageMaxMinOnce) {
  stats_on clock;
  vud_config conf{};
  conf.stats_enabled = true;
  tw_test::store s(conf);
  vol* v = tw_newVol(s.gv, nullptr);
  ASSERT_NE(v->vl_stats, nullptr);
  timeval start;
  tw_statsBegin(&start);
  // The stages last 1, 3 and 2 ms, which gives an average of 6 / 3 = 2 ms, a maximum of 3 and a
  // minimum of 1. Were start not moved on by each call, the times would add up to 1, 4 and 6.
  for (long ms : {1, 3, 2}) {
    advance_ms(ms);
    tw_statsAdd(v, TW_WRITE, false, &start);  // restarts the clock for the next stage
  }
  // A failed request without a start time: it counts in both Total and Failed, and its times are
  // all zero.
  tw_statsAdd(v, TW_UPDATE_JOURNAL_SPACE, true, nullptr);
  testing::internal::CaptureStderr();
  tw_displayStats(v);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::HasSubstr("                  WRITE:          3\t         0\t 0s.002000u\t0s.003000u\t "
                                      "0s.001000u\n"));
  EXPECT_THAT(out, testing::HasSubstr("    WRITE_JOURNAL_SPACE:          1\t         1\t 0s.000000u\t0s.000000u\t "
                                      "0s.000000u\n"));
  EXPECT_THAT(out, testing::HasSubstr("\t\tRequest:\tTotal\t\tFailed\t  Average\tMax\t\t Min\n\n"));
  // A second display with nothing added in between must not repeat the earlier rows; the checksum
  // request then shows that new requests still appear.
  testing::internal::CaptureStderr();
  tw_displayStats(v);
  out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("WRITE")));
  tw_statsAdd(v, TW_CHECKSUM, false, nullptr);
  testing::internal::CaptureStderr();
  tw_displayStats(v);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("              CHECK_SUM:          1\t"));
  // Captured and discarded, so that anything printed while the volume is released stays out of the
  // test's output.
  testing::internal::CaptureStderr();
  tw_freeVolRecord(s.gv, v);
  testing::internal::GetCapturedStderr();
}

TEST(TwStats, StatsCopyKeepsAnEarlierTimeUnlessOverwriting) {
  stats_on clock;
  vud_config conf{};
  conf.stats_enabled = true;
  tw_test::store s(conf);
  vol* v = tw_newVol(s.gv, nullptr);
  timeval dst{}, a{5, 10}, b{6, 20};
  // dst starts at zero, which counts as unset, so a is copied. The next call finds 5 there and
  // leaves it; only the overwriting call brings in 6.
  tw_statsCopy(&a, &dst, false, v);
  tw_statsCopy(&b, &dst, false, v);
  EXPECT_EQ(dst.tv_sec, 5);
  tw_statsCopy(&b, &dst, true, v);
  EXPECT_EQ(dst.tv_sec, 6);
  testing::internal::CaptureStderr();
  tw_freeVolRecord(s.gv, v);
  testing::internal::GetCapturedStderr();
}

TEST(TwStats, WithStatisticsOffDumpPrintsOnlyMemoryPoolAndTotals) {
  // 1 << 20 bytes are 256 blocks of 4096, the size given to the pool below.
  tw_test::temp_file f(tw_test::test_dir(), 1 << 20);
  vud_config conf{};
  conf.pcache_size = 16;
  conf.pclock_count = 4;
  tw_test::store s(conf);
  tw_test::test_pool p(s.gv, f.fd, 256, 7, true);
  // Gives the volume a read count that is not zero, so a dump that printed it with statistics off
  // would produce a line outside the allowed set.
  p.rvol()->vl_reads.store(3);
  testing::internal::CaptureStderr();
  tw_dump_stats(s.gv);
  const std::string out = testing::internal::GetCapturedStderr();
  // regex_match has to cover the whole line, so extra text on a known line fails too. The empty
  // first alternative admits the blank lines between sections.
  const std::regex allowed(
      "|Memory Stats for vol 0x[0-9a-f]+ with index 0 at .*|\t[A-Z_]+ Allocated [0-9]+ Freed [0-9]+ in use "
      "[0-9]+|\tTotal memory in use [0-9]+ bytes|Data pending fsync 0|Total data pending fsync 0|Total mmap pages "
      "held [0-9]+ reused [0-9]+");
  std::istringstream in(out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, allowed)) << line;
    lines += !line.empty();
  }
  EXPECT_THAT(out, testing::HasSubstr("\tBCACHE Allocated 1 Freed 0 in use 1\n"));
  EXPECT_THAT(out, testing::HasSubstr("Total mmap pages held"));
  // Without a minimum of printed lines, a dump that printed next to nothing could pass the
  // line-by-line check.
  EXPECT_GE(lines, 5);
}

}  // namespace
