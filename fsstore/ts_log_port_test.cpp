// The timestamp map over a real write log: its records, written with the
// log's own format, come back to the map's replay handlers with their
// payloads and LSNs, and the map's appends land in the log with their
// segment references.
#include "fsstore/ts_log_port.h"

#include <gtest/gtest.h>

#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "target/target_test_util.h"
#include "target/ts/map.h"
#include "target/ts/ts_test_util.h"

namespace {

constexpr uint32_t kPage = 4096;

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(TimestampLogPort, ReplayAndAppendThroughTheLog) {
  log_test::temp_dir dir;
  const std::string path = dir.path + "/log";
  ts_testing::FakeHost host;
  host.add_volume(target_testing::volume(42, {1, 2, 3}));

  // A checksummed write of blocks 0 and 1 that a later user_data_stable
  // record vouches for, and the write-done notice of block 0.
  log_test::stream s(kPage, 8, 0);
  const BlockChecksum csums[2] = {1, 2};
  const ts::Timestamp stamp(2, 7, net::node_id(4));
  const uint64_t ts_lsn =
      s.record(log_test::t_timestamp, str(ts::encode_timestamp(ts::BlockLocator(42, 0, 0), 2, stamp, csums, 0)), 1);
  const net::node_id nodes[1] = {2};
  const uint64_t done_lsn = s.record(
      log_test::t_timestamp_done, str(ts::encode_timestamp_done(ts::BlockLocator(42, 0, 0), 1, stamp, 1, nodes)), 1);
  s.record(log_test::t_user_data_stable, str(ts::encode_user_data_stable({ts_lsn})), 1);
  s.commit(1);
  s.close_page();
  auto pages = s.placed();
  pages.pop_back();
  ASSERT_TRUE(log_test::write_log_file(path, log_test::file_header(8, 64 * kPage), 64 * kPage, pages));

  Log log(Log::options{}, path);
  testing::internal::CaptureStderr();
  ASSERT_EQ(log.init(), 0);
  fsstore::TimestampLogPort port(log);
  ts::TimestampMap map(ts_testing::small_config(), dir.path, port, &host);
  ASSERT_EQ(log.replay(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  SCOPED_TRACE(err);

  EXPECT_EQ(host.reads_, 0);  // vouched for: not read back
  const auto e0 = map.curr_entry(ts::BlockLocator(42, 0, 0));
  const auto e1 = map.curr_entry(ts::BlockLocator(42, 4096, 0));
  ASSERT_TRUE(e0 && e1);
  EXPECT_EQ(e0->num_nodes_, 1u);
  EXPECT_EQ(e0->lsn_, done_lsn);
  EXPECT_TRUE(e1->pending());
  EXPECT_EQ(e1->lsn_, ts_lsn);
  EXPECT_EQ(map.replay_stats().ts_checksum_stable_, 1u);
  EXPECT_EQ(log.refs(log.seg_no(0)), 2u);  // one entry each

  // A live insert appends a timestamp record with one reference per block.
  SyncTx tx;
  ASSERT_TRUE(log.try_reserve(tx, 2, 200));
  const uint64_t before = log.lsn();
  const ts::lsn_t lsn = map.insert(tx, ts::BlockLocator(42, 8 * 4096, 0), 3, ts::Timestamp(3, 1, net::node_id(4)), nullptr);
  EXPECT_EQ(lsn, before);
  EXPECT_EQ(log.lsn(), before + 16 + 56);
  EXPECT_EQ(map.last_lsn(), log.lsn());
  EXPECT_EQ(log.refs(log.seg_no(lsn)), 2u + 3u);
  EXPECT_FALSE(port.flush_started());
  log.unreserve(tx);

  // A pass waits for the log to be on disk up to the map's position.
  {
    log_test::log_writer writer;
    ASSERT_EQ(port.wait_synced(map.last_lsn()), 0);
    EXPECT_GE(log.stable_lsn(), map.last_lsn());
  }
  map.shutdown();
  log.shutdown();
}

}  // namespace
