/*
 * Checks how tw_init turns a vud_config into the settings of a gvol, how direct I/O is chosen for
 * journal, data and metadata devices, how tw_openDevice opens and holds a device, and how
 * tw_copyEmap expands an extent map into block numbers. The first two tests walk tables, and each
 * row starts from a zeroed configuration with its own store, so rows do not depend on their order.
 * The last two work on a file in a loop file system and on a map laid out by hand in a byte
 * buffer. Log lines are compared as whole strings, so rewording them in the library fails these
 * tests.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <functional>
#include <string>

#include "runtime/loop_fs_test_util.h"
#include "vud/tw_internal.h"
#include "vud/tw_test_util.h"

namespace {

// One row: `set` edits a zeroed configuration before tw_init runs, and `expect` then inspects the
// gvol that came out.
struct config_case {
  const char* name;
  std::function<void(vud_config&)> set;
  std::function<void(const gvol&)> expect;
  const char* log;  // the clamp line expected, or null for none
};

// Serves for its address: a row passes it as err_callback and checks that the same pointer arrives
// in the gvol.
void noop_err(uint32_t) {}

// A field left at zero counts as not given and gets its default, while a given value out of range
// is moved to the nearest limit. Most such moves are logged, but raising log_size to 1 GiB is
// silent, so that row expects no line.
TEST(TwInit, ConfigurationTable) {
  const config_case cases[] = {
      {"all zeros: defaults and fallbacks", [](vud_config&) {},
       [](const gvol& g) {
         EXPECT_EQ(g.gv_log_size, 0x100000000ull);
         EXPECT_EQ(g.gv_reader_thresh, 0x100000u);
         EXPECT_EQ(g.gv_writer_thresh, 0x100000u);
         EXPECT_EQ(g.gv_fsync_thresh, 0x8000000u);
         EXPECT_EQ(g.gv_reader_interval, 500000u);
         EXPECT_EQ(g.gv_writer_interval, 100000000u);
         EXPECT_EQ(g.gv_pcache_size, 0x20000u);
         EXPECT_EQ(g.gv_pclock_count, 8192u);
         EXPECT_EQ(g.gv_write_cluster_size, 256u);
         EXPECT_EQ(g.gv_page_free_interval, 300u);
         EXPECT_EQ(g.gv_pool_page_max, 0x40000u);
         EXPECT_EQ(g.gv_flusher_interval, 10u);
         EXPECT_EQ(g.gv_journal_segments_flush, 8);
         EXPECT_EQ(g.gv_journal_full_segments, 56);
         EXPECT_EQ(g.gv_journal_iovcnt, 256u);
         EXPECT_EQ(g.gv_dirty_page_max, 0x40000u);
         // Held in blocks, not bytes: 65536 bytes become 16 blocks below, so 256 blocks are 1 MiB.
         // The field stops at 65535, which is why 256 MiB, being 65536 blocks, is clamped.
         EXPECT_EQ(g.gv_max_read_size, 256);
         // Unlike the read limit this one stays in bytes; the default equals the lower clamp, 1
         // MiB.
         EXPECT_EQ(g.gv_max_write_size, 0x100000u);
         EXPECT_EQ(g.gv_write_commit_size, 0x8000000u);
         EXPECT_EQ(g.gv_chunk_cache_size, 1024u);
         EXPECT_EQ(g.gv_fsync_interval, 100000000u);
         EXPECT_EQ(g.gv_writtenThreshold, 64u);
         EXPECT_EQ(g.gv_journalFlushMax, 0x4000u);
         EXPECT_EQ(g.gv_write_committed, 128u);
         EXPECT_EQ(g.gv_flushCallPendingMax, 4096u);
         EXPECT_EQ(g.gv_flushCallPendingMin, 128u);
         EXPECT_EQ(g.gv_max_threads_in_pool, 8);
         // These five hooks fall back to dummy functions when the configuration gives none,
         // whereas the three checked after them stay null.
         EXPECT_EQ(g.gv_addWriteBuf, &tw_dummy_addWriteBuf);
         EXPECT_EQ(g.gv_queueWriteDone, &tw_dummy_queueWriteDone);
         EXPECT_EQ(g.gv_writeDoneCallBack, &tw_dummy_writeDoneCallBack);
         EXPECT_EQ(g.gv_updateCallBack, &tw_dummy_updateCallBack);
         EXPECT_EQ(g.gv_crc_calculate, &tw_dummy_crc_calculate);
         EXPECT_EQ(g.gv_readCallBack, nullptr);
         EXPECT_EQ(g.gv_volumeValid, nullptr);
         EXPECT_EQ(g.gv_errCallback, nullptr);
         EXPECT_EQ(g.gv_crc_calculate("x", 1), 0u);
       },
       nullptr},
      {"log_size 512 MiB raised to 1 GiB", [](vud_config& c) { c.log_size = 512ull << 20; },
       [](const gvol& g) { EXPECT_EQ(g.gv_log_size, 1ull << 30); }, nullptr},
      {"log_size 8 GiB kept", [](vud_config& c) { c.log_size = 8ull << 30; },
       [](const gvol& g) { EXPECT_EQ(g.gv_log_size, 8ull << 30); }, nullptr},
      {"max_read_size 65536 is 16 blocks", [](vud_config& c) { c.max_read_size = 65536; },
       [](const gvol& g) { EXPECT_EQ(g.gv_max_read_size, 16); }, nullptr},
      {"max_read_size 256 MiB would wrap the block count", [](vud_config& c) { c.max_read_size = 256u << 20; },
       [](const gvol& g) { EXPECT_EQ(g.gv_max_read_size, 0xffff); },
       "9 Tunable max_read_size blocks 65536 out of range, using 65535\n"},
      {"max_read_size below a block", [](vud_config& c) { c.max_read_size = 100; },
       [](const gvol& g) { EXPECT_EQ(g.gv_max_read_size, 1); },
       "9 Tunable max_read_size blocks 0 out of range, using 1\n"},
      {"max_write_size below the 1 MiB replica-add piece", [](vud_config& c) { c.max_write_size = 65536; },
       [](const gvol& g) { EXPECT_EQ(g.gv_max_write_size, 0x100000u); },
       "9 Tunable max_write_size 65536 out of range, using 1048576\n"},
      {"max_write_size above one pwritev", [](vud_config& c) { c.max_write_size = 64u << 20; },
       [](const gvol& g) { EXPECT_EQ(g.gv_max_write_size, 4u << 20); },
       "9 Tunable max_write_size 67108864 out of range, using 4194304\n"},
      {"journal_full_segments 200 would never wait", [](vud_config& c) { c.journal_full_segments = 200; },
       [](const gvol& g) { EXPECT_EQ(g.gv_journal_full_segments, 63); },
       "9 Tunable journal_full_segments 200 out of range, using 63\n"},
      {"journal_full_segments 64", [](vud_config& c) { c.journal_full_segments = 64; },
       [](const gvol& g) { EXPECT_EQ(g.gv_journal_full_segments, 63); },
       "9 Tunable journal_full_segments 64 out of range, using 63\n"},
      {"given values, identity, checksum and switches copied",
       [](vud_config& c) {
         c.pcache_size = 64;
         c.pclock_count = 4;
         c.zero_block_checksum = 0x1234;
         c.err_callback = &noop_err;
         // async_write and disable_direct_io are left unset on purpose of contrast: the check that
         // they stay false catches one of these five being copied into the wrong switch.
         c.sort_writes = c.async_read = c.pageNoReclaim = c.stopWritesForSync = c.syncFileRange = true;
         // Below the cap of 63, so it is kept as given and no clamp line is expected.
         c.journal_full_segments = 40;
       },
       [](const gvol& g) {
         EXPECT_EQ(g.gv_pcache_size, 64u);
         EXPECT_EQ(g.gv_pclock_count, 4u);
         EXPECT_EQ(g.gv_zeroBlockChecksum, 0x1234u);
         EXPECT_EQ(g.gv_errCallback, &noop_err);
         EXPECT_EQ(g.gv_journal_full_segments, 40);
         EXPECT_TRUE(g.gv_sortWriteRequests && g.gv_asyncRead && g.gv_pageNoReclaim && g.gv_stopWritesForSync &&
                     g.gv_syncFileRange);
         EXPECT_FALSE(g.gv_asyncWrite || g.gv_disable_directIO);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vud_config conf{};
    // The identity is the leading 9 of the expected clamp lines. It is set before the row's own
    // edits, and no row may change it, since it is checked again after tw_init.
    conf.identity = 9;
    c.set(conf);
    // The capture encloses tw_init alone, so output from the checks or from tw_stop does not enter
    // the comparison.
    testing::internal::CaptureStderr();
    void* h = tw_init(nullptr, &conf);
    const std::string err = testing::internal::GetCapturedStderr();
    c.expect(*static_cast<gvol*>(h));
    EXPECT_EQ(err, c.log ? c.log : "");
    EXPECT_EQ(static_cast<gvol*>(h)->gv_identity, 9u);
    tw_stop(h);
  }
}

// Rows are filled by position and nearly all fields are bool, so a reordered field would still
// compile. Note that the results run journal, data, meta, while the flags run direct, meta,
// journal.
struct direct_case {
  bool disable, direct, meta, journal, async;
  BlockDeviceMediumType medium;
  bool want_journal, want_data, want_meta;
};

// With no flags set, a magnetic disk is buffered for all three kinds and SSD or NVMe is direct for
// all three. Each flag turns on its own kind, so on a magnetic disk `meta` alone gives false,
// false, true. Disabling wins over the flags and the medium, except for data under async.
TEST(TwInit, DirectIoChoicePerDeviceMediumAndFlags) {
  constexpr auto HDD = STORAGE_MEDIUM_MAGNETIC, SSD = STORAGE_MEDIUM_SSD, NVME = STORAGE_MEDIUM_NVME;
  const direct_case cases[] = {
      // disable direct meta journal async | medium | journal data meta
      {false, false, false, false, false, HDD, false, false, false},
      {false, false, false, false, false, SSD, true, true, true},
      {false, false, false, false, false, NVME, true, true, true},
      {false, true, false, false, false, HDD, false, true, false},
      {false, false, true, false, false, HDD, false, false, true},
      {false, false, false, true, false, HDD, true, false, false},
      {true, true, true, true, false, SSD, false, false, false},
      {true, false, false, false, false, NVME, false, false, false},
      // Native AIO writes need O_DIRECT on data devices, even when direct
      // I/O is disabled; metadata and journal stay buffered.
      {true, false, false, false, true, SSD, false, true, false},
      {true, false, false, false, true, HDD, false, true, false},
      {false, false, false, false, true, HDD, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disable=" << c.disable << " direct=" << c.direct << " meta=" << c.meta
                                    << " journal=" << c.journal << " async=" << c.async << " medium=" << c.medium);
    vud_config conf{};
    conf.disable_direct_io = c.disable;
    conf.direct_io = c.direct;
    conf.meta_direct_io = c.meta;
    conf.journal_direct_io = c.journal;
    conf.async_write = c.async;
    tw_test::store s(conf);
    EXPECT_EQ(tw_journalDirect(s.gv, c.medium), c.want_journal);
    EXPECT_EQ(tw_dataDirect(s.gv, c.medium), c.want_data);
    EXPECT_EQ(tw_metaDirect(s.gv, c.medium), c.want_meta);
  }
}

TEST(TwInit, OpenDeviceModesSizeAndExclusiveHold) {
  tq::testing::loop_fs fs;
  // The direct pass needs a file system that accepts O_DIRECT, so without the loop mount the test
  // is skipped rather than failed.
  if (fs.path().empty()) GTEST_SKIP() << fs.why();
  const std::string path = fs.path() + "/dev";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // 8 << 20 is 8388608, the size that the log line and the returned size must both show.
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    ::close(fd);
  }
  // The second pass opens the same path, which works because the first closes its descriptor and
  // thereby drops the lock.
  for (bool direct : {true, false}) {
    uint64_t size = 0;
    testing::internal::CaptureStderr();
    int fd = tw_openDevice(path.c_str(), &size, direct);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Opened device " + path + " with size 8388608 with " + (direct ? "direct" : "caching") + " mode\n");
    EXPECT_EQ(size, 8u << 20);
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_DIRECT) != 0, direct);
    // Held: another opener (a second store, the offline checker) is refused.
    int other = ::open(path.c_str(), O_RDONLY);
    // flock locks belong to the open file description, so a second open conflicts even within one
    // process. LOCK_NB makes the call fail at once instead of waiting for a lock this test itself
    // holds.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    // tw_openDevice ends the process with errno as its exit status, so the call runs in a child
    // process and the parent keeps its lock.
    EXPECT_EXIT(tw_openDevice(path.c_str(), &size, false), testing::ExitedWithCode(EWOULDBLOCK), "flock");
    ::close(other);
    ::close(fd);
  }
  uint64_t size;
  EXPECT_EXIT(tw_openDevice((fs.path() + "/missing").c_str(), &size, false), testing::ExitedWithCode(ENOENT),
              "open: No such file or directory");
}

// An extent map of a write at block 100: 3 blocks at 500, 2 unmapped, 4 at 900.
struct emap_buf {
  // Room for the header and three extents in one piece, aligned for the 64-bit fields that are
  // reached through the cast.
  alignas(8) uint8_t bytes[sizeof(tw_emap) + 3 * sizeof(tw_emapExtent)];
  // The returned map points into this object, which must outlive it. The extents cover 3 + 2 + 4 =
  // 9 blocks, 100 to 108, and pe_size is the buffer's size in bytes.
  tw_emap* map(vol* v) {
    auto* m = reinterpret_cast<tw_emap*>(bytes);
    m->pe_vol = v;
    m->pe_offset = 100;
    m->pe_size = sizeof bytes;
    m->pe_emap[0] = {500, 3};
    m->pe_emap[1] = {TW_INVALID_BLOCK, 2};
    m->pe_emap[2] = {900, 4};
    return m;
  }
};

// Entry i of the output is the block behind boff + i. For boff 101 and count 8, the first extent
// gives 501 and 502, the hole two invalid entries, and the last extent 900 to 903. The result is
// true when the entries form one run, so 102 with count 2 gives false, as it crosses into the
// hole.
TEST(TwInit, CopyEmapWalksExtentsAndTellsOneRun) {
  tw_test::store s;
  vol* v = tw_newVol(s.gv, nullptr);
  emap_buf b;
  tw_emap* m = b.map(v);
  struct row {
    uint64_t boff;
    uint32_t count;
    std::vector<uint64_t> want;
    bool one_run;
  };
  const uint64_t X = TW_INVALID_BLOCK;
  const row rows[] = {
      {100, 3, {500, 501, 502}, true},
      {101, 2, {501, 502}, true},
      {102, 2, {502, X}, false},
      {101, 8, {501, 502, X, X, 900, 901, 902, 903}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "boff " << r.boff << " count " << r.count);
    std::vector<uint64_t> out(r.count);
    EXPECT_EQ(tw_copyEmap(v, r.boff, out.data(), r.count, m), r.one_run);
    EXPECT_EQ(out, r.want);
  }
  uint64_t one;
  // 99 is one before the map and 103 one past its first extent. Starting at either dies, although
  // a run begun at 102 may go on into the hole.
  EXPECT_DEATH(tw_copyEmap(v, 99, &one, 1, m), "boff");
  EXPECT_DEATH(tw_copyEmap(v, 103, &one, 1, m), "boff");
  // The volume passed must be the one recorded in the map.
  EXPECT_DEATH(tw_copyEmap(nullptr, 100, &one, 1, m), "pe_vol");
  // The record is freed through the store's gvol, so this has to come before `s` goes out of
  // scope.
  tw_freeVolRecord(s.gv, v);
}

}  // namespace
