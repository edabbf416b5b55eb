/*
 * Exercises the metadata page cache against a temporary file that plays the device. Blocks are
 * written to the file behind the cache, looked up through it, and checked by the version stamped
 * in each block, by counters and list links, and by reading the file again. Several tests play the
 * flusher themselves by setting a page's dirty and writing fields directly, and they put these
 * back before the fixture goes away. Lookups reclaim pages only once gv_started is set, so the
 * tests that want this set it first. The last tests run concurrent lookups against a model and
 * check asynchronous prefetch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vud/power_loss_test_util.h"
#include "vud/tw_internal.h"
#include "vud/tw_test_util.h"

namespace {

constexpr uint64_t M = TW_META_BLOCK;

// A metadata block as the store writes it: a magic, its CRC, the block
// number and a version, then a fill byte.
void make_block(uint8_t* b, uint64_t block, uint64_t version, uint32_t magic = 0x4ac8dfa6) {
  // The fill covers the whole block first, then the header fields overwrite its start. The CRC is
  // computed last because it must match the bytes written before it.
  memset(b, int(version & 0xff), TW_BLOCK_SIZE);
  memcpy(b, &magic, 4);
  memcpy(b + 8, &block, 8);
  memcpy(b + 16, &version, 8);
  tw_updateCRC(b, reinterpret_cast<uint32_t*>(b + 4));
}
uint64_t version_of(const uint8_t* b) {
  uint64_t v;
  memcpy(&v, b + 16, 8);
  return v;
}
uint64_t block_of(const uint8_t* b) {
  uint64_t v;
  memcpy(&v, b + 8, 8);
  return v;
}

// Member order matters: the pool is built from the store's gv and the file's descriptor, so both
// must exist before it and outlive it.
struct cache_fixture {
  tw_test::temp_file f;
  tw_test::store s;
  tw_test::test_pool p;
  cache_fixture(vud_config c, uint64_t blocks = 1024)
      : f(tw_test::test_dir(), blocks * TW_BLOCK_SIZE), s(c), p(s.gv, f.fd, blocks, 7, true) {}
  // Writes `block` (without bit 63) home with version `v`.
  void put(uint64_t block, uint64_t v, uint32_t magic = 0x4ac8dfa6) {
    // Goes straight to the file, so a page already cached for this block keeps its old image. Call
    // it before the first lookup of the block.
    alignas(8) uint8_t b[TW_BLOCK_SIZE];
    make_block(b, block, v, magic);
    ASSERT_EQ(pwrite(f.fd, b, TW_BLOCK_SIZE, off_t(block * TW_BLOCK_SIZE)), ssize_t(TW_BLOCK_SIZE));
  }
  uint64_t on_disk(uint64_t block) {
    alignas(8) uint8_t b[TW_BLOCK_SIZE];
    EXPECT_EQ(pread(f.fd, b, TW_BLOCK_SIZE, off_t(block * TW_BLOCK_SIZE)), ssize_t(TW_BLOCK_SIZE));
    // Passing false makes a bad CRC a failed expectation here, whereas a lookup passes true and
    // stops the process.
    EXPECT_TRUE(tw_verifyBlock(b, reinterpret_cast<uint32_t*>(b + 4), false)) << block;
    return version_of(b);
  }
  // Returns the page referenced and share-locked. Each call needs one release, since a page still
  // referenced is neither reclaimed nor freed by the cleaner.
  page* get(uint64_t block) { return tw_getPage(nullptr, p.rvol(), block | M, false); }
  void release(page* pg) { tw_releaseDirtyPage(nullptr, pg, true); }
  uint64_t pages() { return p.pl->pl_bcache.lb_pcount.load(); }
};

vud_config small(uint32_t buckets, uint32_t max, bool no_reclaim = false) {
  vud_config c{};
  c.pcache_size = buckets;
  c.pclock_count = 2;
  c.pool_page_max = max;
  c.pageNoReclaim = no_reclaim;
  return c;
}

TEST(TwPageCache, ReadMissThenHitAndChecksumFailureStops) {
  cache_fixture x(small(4, 100));
  x.put(300, 5);
  page* a = x.get(300);
  EXPECT_EQ(version_of(a->p_data), 5u);
  x.release(a);
  a = x.get(300);
  x.release(a);
  EXPECT_EQ(x.s.gv->gv_pmissed.load(), 1u);
  EXPECT_EQ(x.s.gv->gv_phit.load(), 1u);
  // A new page starts with a hit count of 1 and the second lookup raises it to 2.
  EXPECT_EQ(a->p_hitCount.load(), 2);
  x.put(301, 1);
  alignas(8) uint8_t b = 0x55;
  ASSERT_EQ(pwrite(x.f.fd, &b, 1, off_t(301 * 4096 + 100)), 1);
  // The death test runs the lookup in a child process, so this process still has no page for block
  // 301 and the replay lookup below really reads the device.
  EXPECT_DEATH(x.get(301), "checksum mismatch");
  // Replay reads the block unverified.
  page* r = tw_getPageLocked(nullptr, x.p.rvol(), 301 | M, true, false, true);
  EXPECT_EQ(r->p_data[100], 0x55);
  x.release(r);
  EXPECT_DEATH(tw_getPage(nullptr, x.p.rvol(), 5, false), "TW_META_BLOCK");
  EXPECT_DEATH(tw_getPage(nullptr, x.p.rvol(), TW_INVALID_BLOCK, false), "TW_INVALID_BLOCK");
}

// The edge cases of lookups, copy-on-write, the dirty list and the cleaner,
// one scenario each on a small cache.
struct scenario {
  const char* name;
  vud_config conf;
  std::function<void(cache_fixture&)> run;
};

TEST(TwPageCache, Scenarios) {
  const scenario cases[] = {
      {"a bucket of referenced, dirty or written pages grows the cache; an idle one is reclaimed", small(4, 2),
       [](cache_fixture& x) {
         x.s.gv->gv_started.store(true);
         // Blocks 256, 260, 264, 268 share bucket (256|M) mod 4.
         for (uint64_t b : {256, 260, 264, 268, 272}) x.put(b, b);
         // The limit is 2, so the third lookup is the first to search for a victim. It finds only
         // referenced pages and adds a new one.
         page* a = x.get(256);
         page* b = x.get(260);
         page* c = x.get(264);
         c->p_lastSnap = 9;  // a snapshot found not to hold block 264
         EXPECT_EQ(x.pages(), 3u) << "over pool_page_max with every page referenced: the cache grows";
         x.release(a);
         x.release(b);
         x.release(c);
         // The two pages are now unreferenced but still not idle, each for a different reason,
         // which leaves c as the only possible victim.
         a->p_jseg.store(5);     // dirty
         b->p_writing.store(1);  // being written home
         page* d = x.get(268);
         EXPECT_EQ(d, c) << "the idle page is taken over";
         EXPECT_EQ(d->p_lastSnap, 0u) << "copy-on-write must ask again about the new block";
         EXPECT_EQ(version_of(d->p_data), 268u);
         EXPECT_EQ(x.s.gv->gv_reclaimed.load(), 1u);
         EXPECT_EQ(x.pages(), 3u);
         page* e = x.get(272);  // no idle page left
         EXPECT_EQ(x.pages(), 4u);
         x.release(d);
         x.release(e);
         // tw_freePage asserts that a page is clean and not being written, so both states are
         // undone here.
         a->p_jseg.store(TW_JOURNAL_SEGMENTS);
         b->p_writing.store(0);
       }},
      {"inner B-tree nodes are never reclaimed", small(4, 1),
       [](cache_fixture& x) {
         x.s.gv->gv_started.store(true);
         x.put(256, 1, TW_BTREE_INNER_MAGIC);
         x.put(260, 2);
         x.release(x.get(256));
         // This lookup finds one page against a limit of 1 and would take over block 256, which is
         // idle, but for the inner-node magic in its data.
         x.release(x.get(260));
         EXPECT_EQ(x.pages(), 2u);
         EXPECT_EQ(x.s.gv->gv_reclaimed.load(), 0u);
       }},
      {"with pageNoReclaim lookups never reclaim; only the cleaner frees", small(1, 1, true),
       [](cache_fixture& x) {
         x.s.gv->gv_started.store(true);
         for (uint64_t b = 256; b < 266; ++b) {
           x.put(b, b);
           x.release(x.get(b));
         }
         EXPECT_EQ(x.pages(), 10u);
         EXPECT_EQ(x.s.gv->gv_reclaimed.load(), 0u);
         // Each page was looked up once, so its hit count goes from 1 to 0 and it is removed on
         // the first visit. With a single bucket, one pass reaches all ten.
         tw_pageCleanerPass(x.s.gv);
         EXPECT_EQ(x.pages(), 0u);
         EXPECT_EQ(x.s.gv->gv_pfreed.load(), 10u);
       }},
      {"the cleaner frees a valid page after as many passes as its hit count", small(1, 1),
       [](cache_fixture& x) {
         x.put(256, 1);
         x.put(257, 1);
         // gv_started is left unset, so these lookups reclaim nothing although the pool is over
         // its limit of 1. The passes below take the count of block 256 from 3 to 2, 1 and 0, and
         // the last step removes it.
         for (int i = 0; i < 3; ++i) x.release(x.get(256));  // hit count 3
         page* held = x.get(257);                               // referenced: never freed
         page* spare = tw_getPageLocked(nullptr, x.p.rvol(), 258 | M, false, false, false);
         x.release(spare);  // no valid data: freed at the first pass
         EXPECT_EQ(x.pages(), 3u);
         tw_pageCleanerPass(x.s.gv);
         EXPECT_EQ(x.pages(), 2u);
         tw_pageCleanerPass(x.s.gv);
         EXPECT_EQ(x.pages(), 2u);
         tw_pageCleanerPass(x.s.gv);
         EXPECT_EQ(x.pages(), 1u) << "third pass over its bucket";
         EXPECT_EQ(held->p_refCount.load(), 1);
         x.release(held);
       }},
      {"copy-on-write while the old image is being written", small(4, 100),
       [](cache_fixture& x) {
         // The count of 1 stands for the page made dirty below. Cloning moves that page out of the
         // dirty state and must bring the count back to 0.
         journal j;
         j.j_pdcount.store(1);
         x.s.gv->gv_journal = &j;
         x.put(300, 1);
         page* p = x.get(300);
         x.release(p);
         p->p_jseg.store(3);      // journal-dirty in segment 3
         p->p_writing.store(1);   // the flusher took it
         tw_addPageDirtyList(x.p.pl, p, false);
         tranp t;
         t.t_vol = x.p.rvol();
         // The clone already happens inside the lookup, because the page is valid, a transaction
         // is given and the lock is exclusive. The second clone call in tw_getPageNewData then
         // finds p_wdata set and changes nothing.
         page* q = tw_getPageNewData(&t, x.p.rvol(), 300 | M);
         ASSERT_EQ(q, p);
         ASSERT_NE(p->p_wdata, nullptr);
         EXPECT_NE(p->p_wdata, p->p_data);
         EXPECT_EQ(version_of(p->p_wdata), 1u);
         EXPECT_EQ(p->p_wjseg.load(), 3);
         EXPECT_EQ(p->p_jseg.load(), TW_JOURNAL_SEGMENTS);
         EXPECT_EQ(j.j_pdcount.load(), 0u);
         EXPECT_EQ(tw_clonePage(x.p.rvol(), p), p->p_data) << "one frozen image at a time";
         make_block(p->p_data, 300, 2);
         // The lock must go before the flush, which takes the same page lock to rewrite the CRC
         // and would otherwise wait for this thread forever.
         p->p_lock.unlock();
         tw_releasePage(p);
         tw_flushPageCluster(x.p.pl, x.p.pl->pl_dirtyPages, 1);
         EXPECT_EQ(x.on_disk(300), 1u) << "the frozen image went home";
         EXPECT_EQ(version_of(p->p_data), 2u) << "the change stays in the copy";
         // Finish the write the way the flusher does, leaving the page clean.
         uint8_t* w = p->p_wdata;
         p->p_wdata = nullptr;
         tw_unmapFree(x.s.gv, x.p.rvol(), w, TW_BLOCK_SIZE, TW_MEMTYPE_DATA);
         x.s.gv->gv_pdcount.fetch_sub(1);
         p->p_wjseg.store(TW_JOURNAL_SEGMENTS);
         p->p_writing.store(0);
         x.p.pl->pl_dirtyPages = x.p.pl->pl_dirtyPagesLast = nullptr;
         // The journal is a local of this scenario, so the store must not keep a pointer to it.
         x.s.gv->gv_journal = nullptr;
       }},
      {"during replay adding a page already on the dirty list changes nothing", small(4, 100),
       [](cache_fixture& x) {
         x.put(300, 1);
         page* p = x.get(300);
         x.release(p);
         tw_addPageDirtyList(x.p.pl, p, true);
         tw_addPageDirtyList(x.p.pl, p, true);
         EXPECT_EQ(x.p.pl->pl_dpCount, 1u);
         EXPECT_EQ(x.p.pl->pl_dirtyPages, p);
         // The only page on the list has no successor, so it is recognised as listed by being
         // pl_dirtyPagesLast.
         EXPECT_EQ(p->p_wnext, nullptr);
         EXPECT_DEATH(tw_addPageDirtyList(x.p.pl, p, false), "listed");
         x.p.pl->pl_dirtyPages = x.p.pl->pl_dirtyPagesLast = nullptr;
         x.put(302, 1);
         page* q = x.get(302);
         x.release(q);
         EXPECT_DEATH(tw_addPageDirtyList(x.p.pl, q, false), "p_writing");
       }},
      {"freed metadata blocks: an idle page goes, a referenced one stays invalid", small(4, 100),
       [](cache_fixture& x) {
         x.put(300, 1);
         x.put(301, 1);
         x.release(x.get(300));
         page* held = x.get(301);
         // The range covers blocks 300 and 301. The call takes no page lock, so it can mark block
         // 301 invalid while this thread still holds it share-locked.
         tw_invalDirtyPages(x.p.pl, 300 | M, 2, false);
         EXPECT_EQ(x.pages(), 1u);
         EXPECT_FALSE(held->p_dvalid.load());
         x.release(held);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_fixture x(c.conf);
    c.run(x);
  }
}

TEST(TwPageCache, DirtyListOrderFollowsSortingAndDirectIo) {
  struct row {
    bool sort, mdirect, replay;
    std::vector<uint64_t> want;
  };
  // Pages arrive as 9, 3, 7, 5. In each mode 3 goes before 9 because it is below the head. Without
  // sorting, 7 and 5 are then appended, giving 3, 9, 7, 5. With sorting they are inserted in
  // place. Replay appends even when both flags are set.
  const row rows[] = {
      {false, false, false, {3, 9, 7, 5}},
      {true, false, false, {3, 5, 7, 9}},
      {false, true, false, {3, 5, 7, 9}},
      {true, true, true, {3, 9, 7, 5}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sort << r.mdirect << r.replay);
    cache_fixture x(small(4, 100));
    x.p.pl->pl_sortWrites = r.sort;
    x.p.pl->pl_mdirectIO = r.mdirect;
    std::vector<page*> ps;
    for (uint64_t b : {9, 3, 7, 5}) {
      page* p = tw_getPageLocked(nullptr, x.p.rvol(), (256 + b) | M, false, false, false);
      x.release(p);
      p->p_writing.store(1);
      tw_addPageDirtyList(x.p.pl, p, r.replay);
      ps.push_back(p);
    }
    std::vector<uint64_t> got;
    for (page* p = x.p.pl->pl_dirtyPages; p != nullptr; p = p->p_wnext)
      got.push_back((p->p_block.load() & ~M) - 256);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(x.p.pl->pl_dirtyPagesLast, x.p.pl->pl_dirtyPages->p_wnext->p_wnext->p_wnext);
    for (page* p : ps) {
      p->p_wnext = nullptr;
      p->p_writing.store(0);
    }
    x.p.pl->pl_dirtyPages = x.p.pl->pl_dirtyPagesLast = nullptr;
  }
}

TEST(TwPageCache, ClustersOfAdjacentPagesAreOneWriteEach) {
  struct row {
    uint32_t cluster;
    bool async;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // block, blocks
  };
  // Block 303 is skipped as invalid, so 305 does not continue the run 300 to 302 and starts its
  // own write. With a cluster size of 2, the run is also cut after 301.
  const row rows[] = {
      {256, false, {{300, 3}, {305, 1}}},
      {2, false, {{300, 2}, {302, 1}, {305, 1}}},
      {256, true, {{300, 3}, {305, 1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "cluster " << r.cluster << " async " << r.async);
    vud_config c = small(4, 100);
    c.write_cluster_size = r.cluster;
    cache_fixture x(c);
    x.p.pl->pl_mdirectIO = r.async;
    tw_test::power_loss pl;
    pl.add_device(x.f.fd);
    if (r.async) tw_aioInit(TW_AIO_EVENTS, &x.p.pl->pl_mctx);
    std::vector<page*> ps;
    for (uint64_t b : {300, 301, 302, 303, 305}) {
      page* p = tw_getPageNewData(nullptr, x.p.rvol(), b | M);
      make_block(p->p_data, b, 40 + b);
      p->p_data[4] ^= 0xff;  // a stale CRC: the flusher recomputes it
      p->p_dvalid.store(b != 303);  // no valid data: skipped
      x.release(p);
      p->p_writing.store(1);
      p->p_jseg.store(0);
      tw_addPageDirtyList(x.p.pl, p, false);
      ps.push_back(p);
    }
    tw_flushPageCluster(x.p.pl, x.p.pl->pl_dirtyPages, 5);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& e : pl.log()) got.emplace_back(e.block, e.blocks);
    EXPECT_EQ(got, r.writes);
    for (uint64_t b : {300, 301, 302, 305}) EXPECT_EQ(x.on_disk(b), 40 + b);
    if (r.async) tw_aioDone(&x.p.pl->pl_mctx, x.p.pl->pl_aioMCount);
    for (page* p : ps) {
      p->p_wnext = nullptr;
      p->p_writing.store(0);
      p->p_jseg.store(TW_JOURNAL_SEGMENTS);
    }
    x.p.pl->pl_dirtyPages = x.p.pl->pl_dirtyPagesLast = nullptr;
  }
}

// Each line of /proc/self/maps is one mapping of this process.
int map_count() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

TEST(TwPageCache, AFullCacheKeepsTheMappingCountLow) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "one thread, tens of thousands of mappings: minutes under the thread sanitizer";
#endif
  const uint32_t pages = 8000;
  cache_fixture x(small(4096, pages), pages + 512);
  const int before = map_count();
  for (uint64_t b = 256; b < 256 + pages; ++b) x.release(x.get(b));  // zero blocks verify (CRC 0)
  EXPECT_EQ(x.pages(), pages);
  EXPECT_EQ(x.s.gv->gv_pdcount.load(), pages);
  const int after = map_count();
  EXPECT_LT(after - before, 1000) << "page buffers must not cost a mapping each (vm.max_map_count)";
}

// Threads look blocks up, read them, and change them under the page's write
// lock (writing each change home at once), while lookups reclaim pages and
// the cleaner ages them. Afterwards every block on the device holds the
// version of the model.
TEST(TwPageCache, StressAgainstAModel) {
  const char* env = getenv("TQ_VUD_STRESS_OPS");
  const int ops = env ? atoi(env) : 4000;
  constexpr int threads = 4;
  constexpr uint64_t blocks = 96;
  // 96 blocks over 16 buckets and a limit of 24 pages put six blocks in each bucket, so lookups
  // keep competing for pages.
  vud_config c = small(16, 24);
  c.page_free_interval = 1;
  cache_fixture x(c);
  for (uint64_t b = 0; b < blocks; ++b) x.put(256 + b, 0);
  x.s.gv->gv_started.store(true);
  tw_startPageCleaner(x.s.gv);
  std::vector<std::atomic<uint64_t>> model(blocks);
  std::atomic<bool> failed{false};
  auto worker = [&](int id) {
    std::mt19937_64 rng(uint64_t(id) * 31 + 7);
    for (int i = 0; i < ops && !failed.load(); ++i) {
      const uint64_t b = 256 + rng() % blocks;
      const bool change = rng() % 4 == 0;
      page* p = tw_getPage(nullptr, x.p.rvol(), b | M, change);
      if (block_of(p->p_data) != b) failed.store(true);
      if (change) {
        const uint64_t v = version_of(p->p_data) + 1;
        make_block(p->p_data, b, v);
        // The change goes home before the lock is released, so the page stays clean and may be
        // reclaimed at any moment without losing it. The model is updated under the same lock, so
        // a reader never sees it ahead of the image.
        tw_writeBlock(x.f.fd, x.p.rvol(), p->p_data, b, 256 + blocks);
        model[b - 256].store(v);
      } else if (version_of(p->p_data) < model[b - 256].load()) {
        failed.store(true);  // a cached image older than what was written home
      }
      tw_releaseDirtyPage(nullptr, p, true);
      if (i % 512 == 0) tw_wakeupPageCleaner(x.s.gv);
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(worker, i);
  for (auto& t : ts) t.join();
  // Joins the cleaner thread, so nothing else touches the cache during the final checks.
  tw_stopPageCleaner(x.s.gv);
  EXPECT_FALSE(failed.load());
  for (uint64_t b = 0; b < blocks; ++b) EXPECT_EQ(x.on_disk(256 + b), model[b].load()) << b;
  EXPECT_GT(x.s.gv->gv_reclaimed.load() + x.s.gv->gv_pfreed.load(), 0u);
}

}  // namespace

namespace {

// Prefetches go through the pool's AIO context, at most 256 in flight;
// each completed page is valid with the block's content and unlocked.
TEST(TwPageCache, PrefetchKeeps256InFlightAndFillsPages) {
  vud_config c = small(64, 1000);
  cache_fixture x(c);
  for (uint64_t b = 256; b < 556; ++b) x.put(b, b);
  {
    tw_test::power_loss pl;
    pl.add_device(x.f.fd);
    vol* v = x.p.rvol();
    int submitted = 0;
    // 300 prefetches exceed the limit of 256 in flight, so some must complete before the last ones
    // can be submitted.
    for (uint64_t b = 256; b < 556; ++b) submitted += tw_prefetchPage(v, b | M, x.f.fd);
    EXPECT_EQ(submitted, 300);
    tw_prefetchWait(v);
    EXPECT_EQ(x.p.pl->pl_paioCount, 0u);
    EXPECT_EQ(pl.max_in_flight(), TW_MAX_PREFETCH_AIO);
    EXPECT_FALSE(tw_prefetchPage(v, 300 | M, x.f.fd)) << "a valid page is not read again";
    tw_aioDone(&x.p.pl->pl_pctx, x.p.pl->pl_paioCount);
  }
  for (uint64_t b : {256, 400, 555}) {
    page* p = x.get(b);
    EXPECT_EQ(version_of(p->p_data), b);
    // The one reference is this lookup's own, so the prefetch left none behind.
    EXPECT_EQ(p->p_refCount.load(), 1);
    x.release(p);
  }
  EXPECT_EQ(x.s.gv->gv_pmissed.load(), 0u) << "every lookup found its prefetched page";
}

}  // namespace
