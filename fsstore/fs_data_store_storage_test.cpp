// The write-log datastore's operations on whole stored replicas, on a
// started datastore whose pools live on a btrfs file system on a loop
// device; the difference alarm on a timer list with a synthetic clock; node
// repair on a metadata directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "fsstore/diff_watch.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/fs_storage_test_util.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/writeback_test_util.h"
#include "fsstore/writeback.h"
#include "runtime/sm_test_util.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;
using tq::testing::MiB;

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string read_at(int fd, off_t off, size_t n) {
  std::string s(n, '\0');
  return ::pread(fd, s.data(), n, off) == ssize_t(n) ? s : std::string("short read");
}

std::string read_file(const std::string& path, off_t off, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "no file";
  std::string s = read_at(fd, off, n);
  ::close(fd);
  return s;
}

class FsDataStoreStorage : public tq::testing::BtrfsSuite {};

struct Row {
  const char* name;
  std::function<void(storage_fixture&)> check;
};

// clang-format off
const Row kRows[] = {
    {"clone makes a snapshot of the replica's bytes; an unknown volume is -19", [](storage_fixture& f) {
       auto d = f.dev();
       ASSERT_TRUE(d);
       ASSERT_GE(d->fd(), 0);
       ASSERT_EQ(::pwrite(d->fd(), "abcd", 4, 8192), 4);
       EXPECT_EQ(f.ds->clone(vol, 500, true), 0);
       EXPECT_EQ(read_file(f.file(500), 8192, 4), "abcd");
       EXPECT_EQ(f.ds->clone(77, 501, true), -19);
       EXPECT_FALSE(exists(f.vol_dir(501)));
     }},
    {"modify switches the subvolume and reopens the file in the new mode", [](storage_fixture& f) {
       auto d = f.dev();
       ASSERT_TRUE(d);
       EXPECT_EQ(f.ds->modify(vol, true), 0);
       EXPECT_EQ(fcntl(d->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
       errno = 0;
       EXPECT_LT(::open(f.file(vol).c_str(), O_RDWR), 0);
       EXPECT_EQ(errno, EROFS);
       EXPECT_EQ(f.ds->modify(vol, false), 0);
       EXPECT_EQ(fcntl(d->fd(), F_GETFL) & O_ACCMODE, O_RDWR);
       EXPECT_EQ(::pwrite(d->fd(), "x", 1, 0), 1);
       EXPECT_EQ(f.ds->modify(77, true), -19);
     }},
    {"move(v, a, 0) deletes a; move(v, a, b) deletes b, then renames a to b", [](storage_fixture& f) {
       ASSERT_EQ(f.ds->clone(vol, 500, false), 0);
       ASSERT_EQ(f.ds->clone(vol, 501, false), 0);
       ASSERT_EQ(f.ds->clone(vol, 502, false), 0);
       ASSERT_EQ(::truncate(f.file(501).c_str(), 12345), 0);  // tells 501 from the others
       EXPECT_EQ(f.ds->move(vol, 500, 0), 0);
       EXPECT_FALSE(exists(f.vol_dir(500)));
       EXPECT_EQ(f.ds->move(vol, 501, 502), 0);
       EXPECT_FALSE(exists(f.vol_dir(501)));
       struct stat st {};
       ASSERT_EQ(::stat(f.file(502).c_str(), &st), 0);
       EXPECT_EQ(st.st_size, 12345);
       // A missing source: the destination is gone all the same, -1.
       EXPECT_EQ(f.ds->move(vol, 600, 502), -1);
       EXPECT_FALSE(exists(f.vol_dir(502)));
       EXPECT_EQ(f.ds->move(77, 501, 0), -19);
       // Volume 43 is stored on other nodes only: no device here, and
       // neither form touches this node's storage.
       ASSERT_EQ(f.ds->clone(vol, 510, false), 0);
       ASSERT_EQ(f.ds->clone(vol, 511, false), 0);
       EXPECT_EQ(f.ds->move(43, 510, 0), -19);
       EXPECT_EQ(f.ds->move(43, 510, 511), -19);
       EXPECT_TRUE(exists(f.file(510)));
       EXPECT_TRUE(exists(f.file(511)));
     }},
    {"migrate puts the source in the volume's place, read-write; a failed step is returned", [](storage_fixture& f) {
       auto d = f.dev();
       ASSERT_TRUE(d);
       ASSERT_EQ(::pwrite(d->fd(), "old!", 4, 0), 4);
       ASSERT_EQ(f.ds->clone(vol, 500, true), 0);
       ASSERT_EQ(::pwrite(d->fd(), "new!", 4, 0), 4);
       EXPECT_EQ(f.ds->migrate(dm::pool_id(1), 500, vol), 0);
       EXPECT_FALSE(exists(f.vol_dir(500)));
       ASSERT_GE(d->fd(), 0);
       EXPECT_EQ(fcntl(d->fd(), F_GETFL) & O_ACCMODE, O_RDWR);
       EXPECT_EQ(read_at(d->fd(), 0, 4), "old!");
       EXPECT_EQ(::pwrite(d->fd(), "more", 4, 4096), 4);  // the snapshot's read-only flag was cleared
       // A source that is not stored here, or the volume itself, is refused
       // before anything moves: the volume keeps its data and its open file.
       EXPECT_EQ(f.ds->migrate(dm::pool_id(1), 500, vol), -19);
       EXPECT_EQ(f.ds->migrate(dm::pool_id(1), vol, vol), -22);
       ASSERT_GE(d->fd(), 0);
       EXPECT_EQ(read_at(d->fd(), 0, 4), "old!");
       EXPECT_EQ(read_file(f.file(vol), 4096, 4), "more");
       EXPECT_EQ(f.ds->migrate(dm::pool_id(1), 500, 77), -19);
       // No aside copy is left in the pool.
       EXPECT_FALSE(exists(f.vol_dir(vol | (dm::dev_id(1) << 59))));
     }},
    {"block_diff_extents: a down pool and a pool not here are -1; an up one gives the store's difference", [](storage_fixture& f) {
       std::atomic<int> cancel{0};
       for (uint32_t pool : {2u, 9u}) {
         SCOPED_TRACE(pool);
         const auto d = f.ds->block_diff_extents(dm::pool_id(pool), vol, 500, 0, io::off(0), 16, &cancel);
         EXPECT_EQ(d.status, -1);
         EXPECT_TRUE(d.extents.empty());
       }
       auto d = f.dev();
       ASSERT_EQ(::pwrite(d->fd(), "abcd", 4, 0), 4);
       ASSERT_EQ(f.ds->clone(vol, 500, true), 0);
       const auto r = f.ds->block_diff_extents(dm::pool_id(1), vol, 500, 0, io::off(0), 16, &cancel);
       EXPECT_EQ(r.status, 0);
       EXPECT_TRUE(r.eof);
       EXPECT_EQ(r.truncate_size, uint64_t(1) << 30);
       ASSERT_EQ(r.extents.size(), 1u);
       EXPECT_EQ(r.extents[0].start().to_ulong(), 0u);
       EXPECT_EQ(r.extents[0].end().to_ulong(), uint64_t(1) << 30);
       const auto missing = f.ds->block_diff_extents(dm::pool_id(1), vol, 700, 0, io::off(0), 16, &cancel);
       EXPECT_EQ(missing.status, -2);
       // The alarm of a quick difference never fired.
       for (const auto& a : f.cluster->alerts()) EXPECT_NE(a.type, tq::AlertType::extent_diff_slow);
     }},
};
// clang-format on

TEST_F(FsDataStoreStorage, Operations) {
  int n = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    {
      storage_fixture f(*fs_, "row" + std::to_string(n++));
      ASSERT_TRUE(f.dev());
      r.check(f);
    }
  }
}

// The alarm fires once the list's clock passes 600 s and raises
// extent_diff_slow with the difference's ids; one destroyed in time never
// fires.
std::atomic<int64_t> fake_now_ns{0};
tq::timer_list::time_point fake_now() {
  return tq::timer_list::time_point(std::chrono::nanoseconds(fake_now_ns.load()));
}

TEST(DiffWatch, RaisesExtentDiffSlowAfter600Seconds) {
  using namespace std::chrono;
  fake_now_ns = duration_cast<nanoseconds>(hours(1)).count();
  tq::timer_list timers(&fake_now);
  timers.init_without_thread();
  auto cluster = std::make_shared<engine_testing::RecordingCluster>();
  auto at = [&](seconds s) {
    fake_now_ns = duration_cast<nanoseconds>(hours(1) + s).count();
    timers.advance(fake_now());
  };
  {
    fsstore::DiffWatch w(timers, *cluster, tq::alert_extent_diff_slow(42, 500, 400, io::off(8192)));
    at(seconds(599));
    EXPECT_TRUE(cluster->alerts().empty());
    at(seconds(602));
    const auto alerts = cluster->alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].type, tq::AlertType::extent_diff_slow);
    EXPECT_TRUE(alerts[0].raised);
    EXPECT_EQ(alerts[0].words, (std::vector<uint64_t>{42, 500, 400, 8192}));
  }
  {
    fsstore::DiffWatch w(timers, *cluster, tq::alert_extent_diff_slow(43, 1, 0, io::off(0)));
    at(seconds(700));
  }
  at(seconds(2000));
  EXPECT_EQ(cluster->alerts().size(), 1u);
  timers.shutdown();
}

// Node repair: the log file goes, and a failing timestamp reset is
// returned even when the log's reset succeeds.
TEST(RepairNode, ResetsTheLogAndReturnsTheTimestampFailureFirst) {
  log_test::temp_dir md;
  {
    std::ofstream(md.path + "/log") << "an old log";
  }
  runtime_config conf;
  EXPECT_EQ(repl::target::DataStore::repair_node(nullptr, "/unused", md.path, ""), 0);
  EXPECT_FALSE(exists(md.path + "/log"));
  std::ofstream(md.path + "/log") << "an old log";
  EXPECT_EQ(repl::target::DataStore::repair_node(&conf, "/unused", md.path, md.path + "/journal"), 0);
  EXPECT_TRUE(exists(md.path + "/log")) << "the journal named was reset instead";
  // A checkpoint that cannot be removed (a directory with something in it).
  ASSERT_EQ(::mkdir((md.path + "/timestamp.checkpoint").c_str(), 0700), 0);
  std::ofstream(md.path + "/timestamp.checkpoint/x") << "x";
  const int rc = repl::target::DataStore::repair_node(&conf, "/unused", md.path, "");
  EXPECT_LT(rc, 0);
  EXPECT_FALSE(exists(md.path + "/log"));
  // No metadata directory, or a relative one: refused, nothing touched.
  for (const char* bad : {"", "md"}) EXPECT_EQ(repl::target::DataStore::repair_node(&conf, "/", bad, ""), -22) << bad;
}

}  // namespace
