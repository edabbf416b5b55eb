/*
 * Feeds hand-encoded log records to the replay handlers that a map registers with a fake log, and
 * checks what each leaves behind. A record's effect is judged from several sides: the map entry,
 * the outstanding log references, the replica reads and the stable reports made to the fake host,
 * and the returned status. Records of stable data go through the first-pass handler and must come
 * before the timestamp records they vouch for. The replica bytes come from a seeded generator, so
 * matching checksums are computed from them and mismatches are made by flipping a bit.
 */
#include <gtest/gtest.h>

#include <random>

#include "runtime/checksum.h"
#include "target/target_test_util.h"
#include "target/ts/map.h"
#include "target/ts/ts_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;

constexpr dm::dev_id vol = 42;
constexpr lsn_t rec_lsn = 100000;

BlockLocator block(uint64_t i) { return {vol, i * block_size, 0}; }

class TimestampReplayTest : public ::testing::Test {
 protected:
  TimestampReplayTest() {
    // This node is 1, so volume 42 is the one whose records are applied; the next two cover the
    // ways a known volume is refused.
    host_.add_volume(target_testing::volume(vol, {1, 2, 3}));
    host_.add_volume(target_testing::volume(43, {2, 3}));   // not on this node
    host_.add_volume(target_testing::volume(44, {1, 2}), false);  // file not open
    // Random contents make the blocks differ from one another, so a checksum taken over the wrong
    // block does not match. The fixed seed keeps runs repeatable.
    std::mt19937 rng(160);
    for (auto& b : host_.file(vol)) b = uint8_t(rng());
    map_ = std::make_unique<TimestampMap>(small_config(), "/nonexistent", log_, &host_);
  }

  // Checksums of n consecutive blocks as the replica holds them, with the same block size and zero
  // seed as the replay uses. First 1 and n 3 cover blocks 1 to 3.
  std::vector<BlockChecksum> checksums(ChecksumType type, uint64_t first, uint32_t n) {
    const Checksum* c = Checksum::instance_for_type(type);
    std::vector<BlockChecksum> out;
    for (uint32_t i = 0; i < n; ++i)
      out.push_back(c->calculate(host_.file(vol).data() + (first + i) * block_size, block_size, 0));
    return out;
  }
  // Sends a record the way a restart does: stable records to the first pass, the other types to
  // the ordinary handler.
  tq::Status replay(LogRecord type, lsn_t lsn, const std::vector<uint8_t>& payload) {
    auto fn = type == LogRecord::user_data_stable ? log_.pass1(type) : log_.handler(type);
    return fn(lsn, payload.data(), payload.size());
  }

  FakeLog log_;
  FakeHost host_;
  // Declared last so that it is destroyed first, while the log and the host it was built on still
  // exist.
  std::unique_ptr<TimestampMap> map_;
};

TEST_F(TimestampReplayTest, TimestampRecords) {
  struct Case {
    const char* name;
    bool with_checksums = true;
    ChecksumType type = ChecksumType::adler32;  // the process runs CR32
    bool listed_stable = false;
    int bad_block = -1;  // its logged checksum differs from the replica
    // Negative makes the read fail with that code; 4096 makes it return fewer bytes than the three
    // blocks need.
    int64_t read_error = 0;
    lsn_t flush_lsn = 0;
    dm::dev_id dev = vol;
    // Expected.
    tq::Status status = tq::Status::ok;
    std::vector<bool> applied = {true, true, true};
    int reads = 0;
    bool pushed_stable = false;
    uint64_t skipped = 0;
  } cases[] = {
      {.name = "listed in a user_data_stable record: applied without reading", .listed_stable = true,
       .bad_block = 1},
      {.name = "one block differs: the others apply, no stable push", .bad_block = 1,
       .applied = {true, false, true}, .reads = 1, .skipped = 1},
      {.name = "every block matches: applied and pushed stable", .reads = 1, .pushed_stable = true},
      {.name = "verified with the record's own checksum type", .type = ChecksumType::XXHASH, .reads = 1,
       .pushed_stable = true},
      {.name = "without checksums: applied directly", .with_checksums = false, .bad_block = 1},
      // The flush LSN is where the levels end: a record starting there is
      // the first one they do not hold.
      {.name = "starting at the flush LSN: applied", .flush_lsn = rec_lsn, .reads = 1, .pushed_stable = true},
      {.name = "below the flush LSN: nothing", .flush_lsn = rec_lsn + 1, .applied = {false, false, false}},
      {.name = "a volume without this node is skipped", .dev = 43, .applied = {false, false, false}},
      {.name = "a volume unknown here is skipped", .dev = 77, .applied = {false, false, false}},
      {.name = "failed replica read", .read_error = -5, .status = -5, .applied = {false, false, false},
       .reads = 1},
      {.name = "short replica read", .read_error = 4096, .status = -5, .applied = {false, false, false},
       .reads = 1},
  };
  // The process-wide algorithm differs from the one in the records, so a replay that used it would
  // find mismatches where the table expects matches.
  Checksum::set_instance(ChecksumType::crc32, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLog log;
    FakeHost& host = host_;
    host.read_error_ = c.read_error;
    host.reads_ = 0;
    // The cases share one host, so its list of stable reports grows from case to case and only the
    // difference is compared.
    const size_t stable_before = host.stable().size();
    TimestampMap map(small_config(), "/nonexistent", log, &host);
    map.set_flush_lsn(c.flush_lsn);

    // An older write of the blocks came first.
    const auto old_payload = encode_timestamp(BlockLocator(c.dev, block_size, 0), 3, Timestamp(1, 1, net::node_id(2)),
                                              nullptr, uint32_t(c.type));
    // With flush LSN 0 the older write sits at 99500 and is replayed first. With 100000 or 100001
    // no place is left between the flush LSN and the record, so it gets 101000 and is left out
    // below.
    const lsn_t old_lsn = c.flush_lsn + 1 < rec_lsn ? rec_lsn - 500 : rec_lsn + 1000;
    std::vector<BlockChecksum> csums = checksums(c.type, 1, 3);
    // Only the logged value changes, not the replica. In the case listed as stable this must go
    // unnoticed, which shows that nothing was compared.
    if (c.bad_block >= 0) csums[size_t(c.bad_block)] ^= 1;
    // The node id is wider than the log keeps: the low 16 bits of 0x10003 are 3, the value
    // expected back.
    const auto payload = encode_timestamp(BlockLocator(c.dev, block_size, 0), 3, Timestamp(2, 7, net::node_id(0x10003)),
                                          c.with_checksums ? csums.data() : nullptr, uint32_t(c.type));
    if (c.listed_stable) {
      // The payload holds two LSNs of eight bytes, hence 16. The unrelated 5 shows that the record
      // is looked up among several.
      ASSERT_EQ(log.pass1(LogRecord::user_data_stable)(rec_lsn - 8, encode_user_data_stable({5, rec_lsn}).data(), 16), 0);
    }
    const bool old_first = old_lsn < rec_lsn;
    if (old_first) {
      ASSERT_EQ(log.handler(LogRecord::timestamp)(old_lsn, old_payload.data(), old_payload.size()), 0);
    }
    // Taken after the older write, so the check below sees only what the record under test adds.
    const uint64_t refs_before = log.outstanding();
    EXPECT_EQ(log.handler(LogRecord::timestamp)(rec_lsn, payload.data(), payload.size()), c.status);

    uint64_t applied = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto e = map.curr_entry(BlockLocator(c.dev, (1 + i) * block_size, 0));
      if (c.applied[i]) {
        ++applied;
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ts_.version_, 2u);
        EXPECT_EQ(e->ts_.time_, 7u);
        EXPECT_EQ(e->ts_.node_.val_, 3u);  // 16 bits logged
        EXPECT_TRUE(e->pending());
      } else if (e) {
        // A skipped block keeps the older write's timestamp.
        EXPECT_EQ(e->ts_.version_, 1u);
      }
    }
    // An applied block trades the older record's reference for this one's,
    // or keeps the older one until the data is stable: the count stays.
    // Without an older record each applied block holds one.
    EXPECT_EQ(log.outstanding(), refs_before + (old_first ? 0 : applied));
    EXPECT_EQ(host.reads_, c.reads);
    EXPECT_EQ(host.stable().size(), stable_before + (c.pushed_stable ? 1 : 0));
    if (c.pushed_stable) {
      EXPECT_EQ(host.stable().back(), rec_lsn);
    }
    EXPECT_EQ(map.replay_stats().ts_skipped_, c.skipped);
    if (c.status == 0 && c.applied[0]) {
      EXPECT_EQ(map.last_lsn(), rec_lsn + 56);
    }
  }
  host_.read_error_ = 0;
}

TEST_F(TimestampReplayTest, UserDataStableRecords) {
  const std::vector<uint8_t> twelve(12, 1);
  // Twelve bytes are not a whole number of eight-byte LSNs. An empty list, next, is valid.
  EXPECT_EQ(replay(LogRecord::user_data_stable, rec_lsn, twelve), -90);
  EXPECT_EQ(replay(LogRecord::user_data_stable, rec_lsn, {}), 0);
  map_->set_flush_lsn(rec_lsn + 8);
  // Covered by the levels: not even looked at.
  EXPECT_EQ(replay(LogRecord::user_data_stable, rec_lsn, twelve), 0);
}

// One record writes two blocks, then one notice names nodes for block 0 and another names none for
// block 1. The first keeps its entry and the second erases it.
TEST_F(TimestampReplayTest, TimestampDoneRecordsCompleteTheBlocks) {
  const auto ts_payload = encode_timestamp(block(0), 2, Timestamp(2, 7, net::node_id(4)), nullptr, 0);
  ASSERT_EQ(replay(LogRecord::timestamp, rec_lsn, ts_payload), 0);
  const net::node_id nodes[2] = {1, 2};
  ASSERT_EQ(replay(LogRecord::timestamp_done, rec_lsn + 100,
                   encode_timestamp_done(block(0), 1, Timestamp(2, 7, net::node_id(4)), 2, nodes)),
            0);
  ASSERT_EQ(replay(LogRecord::timestamp_done, rec_lsn + 200,
                   encode_timestamp_done(block(1), 1, Timestamp(2, 7, net::node_id(4)), 0, nullptr)),
            0);
  const auto e0 = map_->curr_entry(block(0));
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0->num_nodes_, 2u);
  EXPECT_EQ(e0->lsn_, rec_lsn + 100);
  EXPECT_FALSE(map_->curr_entry(block(1)));  // erased: no level holds the volume
  // Two references come from the write and one from each notice. Block 0 gives back its old one
  // and block 1 both of its own: 2 + 1 - 1 + 1 - 2 = 1.
  EXPECT_EQ(log_.outstanding(), 1u);
  EXPECT_EQ(map_->replay_stats().ts_done_, 2u);
  // The last record starts at offset 200, and the replay adds 56 to its start.
  EXPECT_EQ(map_->last_lsn(), rec_lsn + 256);

  // A volume whose file is not open, and a record the levels cover.
  const uint64_t before = log_.outstanding();
  EXPECT_EQ(replay(LogRecord::timestamp_done, rec_lsn + 300,
                   encode_timestamp_done(BlockLocator(44, 0, 0), 1, Timestamp(2, 8, net::node_id(4)), 1, nodes)),
            0);
  map_->set_flush_lsn(rec_lsn + 408);
  EXPECT_EQ(replay(LogRecord::timestamp_done, rec_lsn + 400,
                   encode_timestamp_done(block(0), 1, Timestamp(3, 1, net::node_id(4)), 1, nodes)),
            0);
  // Both records are turned away before the handler takes references, so the count cannot move.
  EXPECT_EQ(log_.outstanding(), before);
  EXPECT_EQ(map_->curr_entry(block(0))->ts_.version_, 2u);
  EXPECT_FALSE(map_->curr_entry(BlockLocator(44, 0, 0)));

  // Malformed records stop the replay.
  std::vector<uint8_t> cut = encode_timestamp_done(block(0), 1, Timestamp(3, 1, net::node_id(4)), 2, nodes);
  // The header still promises two nodes but the last four bytes are gone, so decoding fails. The
  // LSNs used from here on lie above the flush LSN set earlier, otherwise the records would be
  // skipped with status 0.
  cut.resize(cut.size() - 4);
  EXPECT_EQ(replay(LogRecord::timestamp_done, rec_lsn + 500, cut), -22);
  std::vector<uint8_t> short_ts(40, 0);
  EXPECT_EQ(replay(LogRecord::timestamp, rec_lsn + 600, short_ts), -22);
}

TEST_F(TimestampReplayTest, CleanupForgetsTheStableLsns) {
  Checksum::set_instance(ChecksumType::crc32, false);
  auto csums = checksums(ChecksumType::crc32, 0, 1);
  // The wrong checksum makes the difference visible: vouched for, the block would be applied
  // unread; verified, it is skipped.
  csums[0] ^= 1;
  const auto payload = encode_timestamp(block(0), 1, Timestamp(2, 7, net::node_id(4)), csums.data(),
                                        uint32_t(ChecksumType::crc32));
  ASSERT_EQ(replay(LogRecord::user_data_stable, rec_lsn - 8, encode_user_data_stable({rec_lsn})), 0);
  // The finalize callback ends the replay and drops the collected LSNs, so the order of these two
  // replays is the point of the test.
  log_.finalize()();
  // No longer vouched for: read, found different, skipped.
  ASSERT_EQ(replay(LogRecord::timestamp, rec_lsn, payload), 0);
  EXPECT_EQ(host_.reads_, 1);
  EXPECT_FALSE(map_->curr_entry(block(0)));
  EXPECT_EQ(map_->replay_stats().ts_skipped_, 1u);
}

}  // namespace
}  // namespace ts
