// The native-volume datastore's configuration: runtime options into the
// store's record, pool device paths, and the checks that refuse pool
// configurations the store would end the process on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/checksum.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore_config.h"

namespace {

namespace tqv = repl::target::tqv;

// Each table row names one runtime option, changes it from its default, and reads back the one
// field it must land in. A record built from default options serves as the baseline, so a row
// proves both that its own field moved and that the fields of the other rows stayed put. A new
// option needs just a new row here to get both checks.
TEST(VudDatastoreConfig, RuntimeOptionsIntoTheStoreRecord) {
  struct option_case {
    const char* option;
    // Must store a value the default record does not hold, otherwise the row would pass even if
    // the option were never copied.
    std::function<void(runtime_config&)> set;  // a value unlike the default
    // Widening to uint64_t lets sizes, counts and flags share one comparison: a flag that is true
    // reads as 1, one that is false as 0.
    std::function<uint64_t(const vud_config&)> field;
    // Doubles as the marker for the default: 0 means the row turns off a flag that starts on, so a
    // numeric row must not want 0.
    uint64_t want;
  };
  // The numeric rows use distinct values, 11 to 30, so two swapped fields cannot both match. The
  // log size is 1 << 33 (8589934592), which needs more than 32 bits: cut to 32 bits on the way it
  // would read as 0 and fail.
  const option_case cases[] = {
      {"vud_log_size", [](runtime_config& r) { r.vud_log_size = 1ull << 33; }, [](auto& c) { return c.log_size; }, 1ull << 33},
      {"vud_reader_thresh", [](runtime_config& r) { r.vud_reader_thresh = 11; }, [](auto& c) { return c.reader_thresh; }, 11},
      {"vud_writer_thresh", [](runtime_config& r) { r.vud_writer_thresh = 12; }, [](auto& c) { return c.writer_thresh; }, 12},
      {"vud_fsync_thresh", [](runtime_config& r) { r.vud_fsync_thresh = 13; }, [](auto& c) { return c.fsync_thresh; }, 13},
      {"vud_reader_interval", [](runtime_config& r) { r.vud_reader_interval = 14; }, [](auto& c) { return c.reader_interval; }, 14},
      {"vud_writer_interval", [](runtime_config& r) { r.vud_writer_interval = 15; }, [](auto& c) { return c.writer_interval; }, 15},
      {"vud_pcache_size", [](runtime_config& r) { r.vud_pcache_size = 16; }, [](auto& c) { return c.pcache_size; }, 16},
      {"vud_pclock_count", [](runtime_config& r) { r.vud_pclock_count = 17; }, [](auto& c) { return c.pclock_count; }, 17},
      {"vud_write_cluster_size", [](runtime_config& r) { r.vud_write_cluster_size = 18; }, [](auto& c) { return c.write_cluster_size; }, 18},
      {"vud_page_free_interval", [](runtime_config& r) { r.vud_page_free_interval = 19; }, [](auto& c) { return c.page_free_interval; }, 19},
      {"vud_pool_page_max", [](runtime_config& r) { r.vud_pool_page_max = 20; }, [](auto& c) { return c.pool_page_max; }, 20},
      {"vud_flusher_interval", [](runtime_config& r) { r.vud_flusher_interval = 21; }, [](auto& c) { return c.flusher_interval; }, 21},
      {"vud_journal_segments_flush", [](runtime_config& r) { r.vud_journal_segments_flush = 22; }, [](auto& c) { return c.journal_segments_flush; }, 22},
      {"vud_journal_segments_fsync", [](runtime_config& r) { r.vud_journal_segments_fsync = 23; }, [](auto& c) { return c.journal_segments_fsync; }, 23},
      {"vud_journal_full_segments", [](runtime_config& r) { r.vud_journal_full_segments = 24; }, [](auto& c) { return c.journal_full_segments; }, 24},
      {"vud_journal_iovcnt", [](runtime_config& r) { r.vud_journal_iovcnt = 25; }, [](auto& c) { return c.journal_iovcnt; }, 25},
      {"vud_dirty_page_max", [](runtime_config& r) { r.vud_dirty_page_max = 26; }, [](auto& c) { return c.dirty_page_max; }, 26},
      {"vud_max_read_size", [](runtime_config& r) { r.vud_max_read_size = 27; }, [](auto& c) { return c.max_read_size; }, 27},
      {"vud_max_write_size", [](runtime_config& r) { r.vud_max_write_size = 28; }, [](auto& c) { return c.max_write_size; }, 28},
      {"vud_write_commit_size", [](runtime_config& r) { r.vud_write_commit_size = 29; }, [](auto& c) { return c.write_commit_size; }, 29},
      {"vud_chunk_cache_size", [](runtime_config& r) { r.vud_chunk_cache_size = 30; }, [](auto& c) { return c.chunk_cache_size; }, 30},
      {"vud_sort_writes", [](runtime_config& r) { r.vud_sort_writes = true; }, [](auto& c) { return c.sort_writes; }, 1},
      {"vud_disable_direct_io", [](runtime_config& r) { r.vud_disable_direct_io = true; }, [](auto& c) { return c.disable_direct_io; }, 1},
      {"vud_stats_enabled", [](runtime_config& r) { r.vud_stats_enabled = true; }, [](auto& c) { return c.stats_enabled; }, 1},
      // The eight flags that are on unless the control plane turns them off.
      {"vud_direct_io", [](runtime_config& r) { r.vud_direct_io = false; }, [](auto& c) { return c.direct_io; }, 0},
      {"vud_meta_direct_io", [](runtime_config& r) { r.vud_meta_direct_io = false; }, [](auto& c) { return c.meta_direct_io; }, 0},
      {"vud_journal_direct_io", [](runtime_config& r) { r.vud_journal_direct_io = false; }, [](auto& c) { return c.journal_direct_io; }, 0},
      {"vud_async_write", [](runtime_config& r) { r.vud_async_write = false; }, [](auto& c) { return c.async_write; }, 0},
      {"vud_async_read", [](runtime_config& r) { r.vud_async_read = false; }, [](auto& c) { return c.async_read; }, 0},
      {"vud_pageNoReclaim", [](runtime_config& r) { r.vud_pageNoReclaim = false; }, [](auto& c) { return c.pageNoReclaim; }, 0},
      {"vud_stopWritesForSync", [](runtime_config& r) { r.vud_stopWritesForSync = false; }, [](auto& c) { return c.stopWritesForSync; }, 0},
      {"vud_syncFileRange", [](runtime_config& r) { r.vud_syncFileRange = false; }, [](auto& c) { return c.syncFileRange; }, 0},
  };
  // The baseline uses identity 3, the same as the records built in the loop, so the option under
  // test is the sole difference between their inputs.
  const vud_config def = tqv::make_vud_config(runtime_config{}, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Every numeric option passes 0 by default (the store's own default
    // then holds); every flag passes the runtime default.
    const bool on_by_default = c.want == 0;
    // Checks the starting point before anything is changed. For example, vud_direct_io wants 0, so
    // its default must read 1, while vud_reader_thresh wants 11, so its default must read 0.
    EXPECT_EQ(c.field(def), on_by_default ? 1u : 0u);
    // Fresh for every row, so a value set by an earlier row cannot leak into this one and upset
    // the comparison with the baseline.
    runtime_config r;
    c.set(r);
    const vud_config got = tqv::make_vud_config(r, 3);
    EXPECT_EQ(c.field(got), c.want);
    // No other field of the record moved (a crossed mapping shows here).
    for (const auto& other : cases)
      if (other.option != c.option) EXPECT_EQ(other.field(got), other.field(def)) << other.option;
  }

  EXPECT_EQ(def.identity, 3u);
  // One 4096-byte block of zeros, the block size the expected checksum is taken over.
  static const char zeros[4096] = {};
  // The expected value is computed at run time from the process's own checksum object with a start
  // value of 0, so the test holds no constant tied to one algorithm.
  EXPECT_EQ(def.zero_block_checksum, Checksum::instance()->calculate(zeros, sizeof zeros, 0));
  // Callbacks are compared by address, so two of them wired to each other's slots would show even
  // where their signatures agree.
  EXPECT_EQ(def.readCallBack, &tqv::vud_read_cb);
  EXPECT_EQ(def.addWriteBuf, &tqv::vud_addWriteBuf);
  EXPECT_EQ(def.queueWriteDone, &tqv::vud_queueWriteDone);
  EXPECT_EQ(def.writeDoneCallBack, &tqv::vud_fsyncDone_cb);
  EXPECT_EQ(def.updateCallBack, &tqv::vud_update_cb);
  EXPECT_EQ(def.volume_valid, &tqv::vud_volume_exists);
  EXPECT_EQ(def.crc_calculate, &tqv::vud_crc_calculate);
  EXPECT_EQ(def.err_callback, &tqv::vud_err_cb);
}

TEST(VudDatastoreConfig, PoolDevices) {
  struct pool_case {
    config::PoolType type;
    const char* want;
  };
  // The expected paths come from base "B" and id 7: mdraid joins them with an underscore into B_7,
  // the others go through a directory to B/7/data. Nothing named B has to exist, since the path is
  // only put together, not opened.
  for (const pool_case& c : {pool_case{config::PoolType::mdraid, "B_7"}, pool_case{config::PoolType::btrfs, "B/7/data"},
                             pool_case{config::PoolType::dmthin, "B/7/data"},
                             pool_case{config::PoolType::ext4, "B/7/data"}})
    EXPECT_EQ(tqv::device_for_pool(c.type, "B", 7), c.want) << config::pool_type_name(c.type);

  config::pool_info p;
  EXPECT_EQ(tqv::metadata_device(p), nullptr) << "no separate metadata device";
  p.base_dir_md = "/dev/md9";
  // Compares the text, not the pointer. The returned pointer may refer to the string inside p, so
  // p has to outlive its use.
  EXPECT_STREQ(tqv::metadata_device(p), "/dev/md9");
}

// Pools whose configuration the store would end the process on (a metadata
// device it cannot open, a pool list and a pool_info list that do not pair
// up) are refused with -22 before any pool is opened.
TEST(VudDatastoreConfig, PoolChecks) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/vud_cfg_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string md = dir + "/md";
  {
    // An empty regular file is enough to stand in for a metadata device: the check wants a path
    // that exists and can be opened, and mode 0600 lets the owner read and write it.
    const int fd = open(md.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  struct check_case {
    const char* name;
    size_t pools;
    // Its length sets how many pool_info records are built, independently of the pool count, which
    // is how the mismatched lists arise. An empty string means no separate metadata device.
    std::vector<std::string> mds;  // one pool_info per entry
    tq::Status want;
  };
  // The last row cuts the leading "/tmp/" (5 characters) off the directory and appends the rest
  // after "..", so the path leads back to the very file accepted in the third row. The file exists
  // and opens, which leaves the ".." itself as the reason for the refusal.
  const check_case cases[] = {
      {"no pools", 0, {}, tq::Status::ok},
      {"paired, metadata on the data device", 2, {"", ""}, tq::Status::ok},
      {"paired, a separate metadata file", 1, {md}, tq::Status::ok},
      {"more pools than pool_info", 2, {""}, tq::Status::invalid_value},
      {"more pool_info than pools", 1, {"", ""}, tq::Status::invalid_value},
      {"metadata device missing", 1, {dir + "/none"}, tq::Status::invalid_value},
      {"metadata device a directory", 1, {dir}, tq::Status::invalid_value},
      {"metadata device relative", 1, {"md"}, tq::Status::invalid_value},
      {"metadata device through ..", 1, {dir + "/../" + dir.substr(5) + "/md"}, tq::Status::invalid_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_state_list pools(c.pools);
    // Ids count from 1, so index 0 holds pool 1; pools and pool_info records are paired by index,
    // not by id.
    for (size_t i = 0; i < c.pools; ++i) pools[i].id_ = dm::pool_id(uint32_t(i + 1));
    config::Storage storage;
    for (const std::string& m : c.mds) {
      storage.pool_info.emplace_back();
      storage.pool_info.back().base_dir_md = m;
    }
    // The capture spans just the call under test and is ended by GetCapturedStderr in the same
    // pass, because a second capture cannot start while one is running.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tqv::check_pools(pools, storage), c.want);
    const std::string log = testing::internal::GetCapturedStderr();
    // An accepted configuration must log nothing at all, while a refused one must leave an ERROR
    // line saying so, since the status alone does not tell which input was at fault.
    if (c.want.is_ok()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("level=ERROR"), std::string::npos) << log;
      EXPECT_NE(log.find("refused"), std::string::npos) << log;
    }
  }
  // The file goes first, as rmdir removes only an empty directory.
  unlink(md.c_str());
  rmdir(dir.c_str());
}

}  // namespace
