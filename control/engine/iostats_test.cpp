/*
 * Drives the stats::Io counters through start, complete, slow and reset, and checks the snapshots
 * they give and the statistics records built from a snapshot. The timestamps are passed in by the
 * tests, so nothing sleeps and the expected durations are exact. A request raises the depth of its
 * type at start; its completion lowers the depth and adds the operation, its bytes and the time
 * between the two stamps. The last two tests do the same from several threads, joining them before
 * reading the final totals.
 */
#include "control/engine/iostats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stats::io_type;

// An arbitrary fixed start time, one hour past the default timestamp; tests add the wanted
// duration to it instead of reading a clock.
const stats::timestamp t0 = stats::timestamp() + 1h;

TEST(IoStats, NewSnapshotIsZeroButStamped) {
  stats::Io io;
  // Read before the snapshot, so the stamp can be equal but not earlier, even if the clock does
  // not advance between the two calls.
  auto before = std::chrono::steady_clock::now();
  auto s = io.snapshot();
  for (io_type t : {io_type::read, io_type::write, io_type::flush}) {
    EXPECT_EQ(s[t].num_ops, 0u);
    EXPECT_EQ(s[t].num_bytes.to_long(), 0);
    EXPECT_EQ(s[t].in_flight, 0u);
    EXPECT_EQ(s[t].queue_time, 0ns);
    EXPECT_EQ(s[t].slow, 0u);
  }
  EXPECT_GE(s.stamp_, before);
  EXPECT_EQ(stats::disk_stat(s), disk_stat{});
}

TEST(IoStats, CountsByType) {
  stats::Io io;
  auto r = io.start(io_type::read, t0);
  // start hands back the time it was given, which the caller keeps and passes to complete.
  EXPECT_EQ(r, t0);
  io.start(io_type::write, t0);
  io.start(io_type::write, t0);
  EXPECT_EQ(io.snapshot()[io_type::write].in_flight, 2u);
  io.complete(io_type::read, io::len(4096), r, t0 + 1500us);
  io.complete(io_type::write, io::len(8192), t0, t0 + 700us);
  io.complete(io_type::write, io::len(8192), t0, t0 + 800us);
  // A flush carries no bytes but still counts as an operation with a duration.
  io.start(io_type::flush, t0);
  io.complete(io_type::flush, io::len(0), t0, t0 + 2ms);
  io.slow(io_type::read);
  io.slow(io_type::flush);
  io.slow(io_type::flush);
  auto s = io.snapshot();
  EXPECT_EQ(s[io_type::read].num_ops, 1u);
  EXPECT_EQ(s[io_type::write].num_ops, 2u);
  EXPECT_EQ(s[io_type::write].num_bytes.to_long(), 16384);
  // The sum over both writes: 700 us + 800 us.
  EXPECT_EQ(s[io_type::write].queue_time, 1500us);
  EXPECT_EQ(s[io_type::write].in_flight, 0u);

  disk_stat d = stats::disk_stat(s);
  EXPECT_EQ(d.bytes_read, 4096u);
  EXPECT_EQ(d.num_reads, 1u);
  EXPECT_EQ(d.bytes_written, 16384u);
  EXPECT_EQ(d.num_writes, 2u);
  EXPECT_EQ(d.io_depth, 0u);
  // 1.5 ms of each: the sum is taken before truncation.
  EXPECT_EQ(d.io_time, 3u);
  // Each type alone truncates 1.5 ms to 1, so these two do not add up to io_time. The 2 ms flush
  // is left out there too; with it io_time would be 5.
  EXPECT_EQ(d.read_ms, 1u);
  EXPECT_EQ(d.write_ms, 1u);
  EXPECT_EQ(d.num_slow_reads, 1u);
  EXPECT_EQ(d.num_slow_writes, 0u);
  EXPECT_EQ(d.num_slow_flushes, 2u);

  auto b = stats::block_stat(42, s);
  EXPECT_EQ(b.dev_id, 42u);
  EXPECT_EQ(b.s, d);

  // A pool record carries writes and flushes only.
  auto p = stats::pool_stat(dm::pool_id(7), s);
  EXPECT_EQ(p.pool_id, dm::pool_id(7));
  EXPECT_EQ(p.bytes_read, 0u);
  EXPECT_EQ(p.num_reads, 0u);
  EXPECT_EQ(p.read_ms, 0u);
  EXPECT_EQ(p.io_depth, 0u);
  EXPECT_EQ(p.num_slow_reads, 0u);
  EXPECT_EQ(p.bytes_written, 16384u);
  EXPECT_EQ(p.num_writes, 2u);
  EXPECT_EQ(p.write_ms, 1u);
  EXPECT_EQ(p.num_flushes, 1u);
  EXPECT_EQ(p.flush_ms, 2u);
  EXPECT_EQ(p.bytes_used, 0u);

  auto t = stats::target_vol_stat(5, 2);
  EXPECT_EQ(t.dev_id_, 5u);
  EXPECT_EQ(t.repl_set_id_, 2u);
  EXPECT_EQ(t.num_timestamp_records, 0u);
  EXPECT_TRUE(t.num_timestamp_records_per_node.empty());
}

// A volume that comes back to this node starts its statistics anew; what
// is still in flight keeps counting, and later work counts from zero.
TEST(IoStats, ResetStartsTheCountsAnewButKeepsTheDepth) {
  stats::Io io;
  io.start(io_type::write, t0);
  io.complete(io_type::write, io::len(8192), t0, t0 + 1ms);
  io.start(io_type::read, t0);  // still in flight at the reset
  io.slow(io_type::write);
  io.reset();
  auto s = io.snapshot();
  EXPECT_EQ(s[io_type::write].num_ops, 0u);
  EXPECT_EQ(s[io_type::write].num_bytes.to_long(), 0);
  EXPECT_EQ(s[io_type::write].queue_time, 0ns);
  EXPECT_EQ(s[io_type::write].slow, 0u);
  EXPECT_EQ(s[io_type::read].in_flight, 1u);
  // This read began before the reset, yet its completion is counted in full afterwards and brings
  // the depth back to 0.
  io.complete(io_type::read, io::len(4096), t0, t0 + 2ms);
  io.start(io_type::write, t0);
  io.complete(io_type::write, io::len(512), t0, t0 + 1ms);
  s = io.snapshot();
  EXPECT_EQ(s[io_type::read].num_ops, 1u);
  EXPECT_EQ(s[io_type::read].in_flight, 0u);
  EXPECT_EQ(s[io_type::write].num_ops, 1u);
  // Only the write after the reset; with the earlier one it would be 8704.
  EXPECT_EQ(s[io_type::write].num_bytes.to_long(), 512);
  EXPECT_EQ(s[io_type::write].queue_time, 1ms);
}

TEST(IoStats, StartAndCompleteOnDifferentThreads) {
  stats::Io io;
  std::thread([&] { io.start(io_type::write, t0); }).join();
  // The thread that counted the start has already ended, and its count must still show.
  EXPECT_EQ(io.snapshot()[io_type::write].in_flight, 1u);
  std::thread([&] { io.complete(io_type::write, io::len(512), t0, t0 + 1ms); }).join();
  auto s = io.snapshot();
  EXPECT_EQ(s[io_type::write].in_flight, 0u);
  EXPECT_EQ(s[io_type::write].num_ops, 1u);
  // A completion seen without its start never shows as a huge depth.
  io.complete(io_type::read, io::len(512), t0, t0);
  EXPECT_EQ(io.snapshot()[io_type::read].in_flight, 0u);
}

TEST(IoStats, ThreadsCountInTheirOwnSlots) {
  stats::Io io;
  // Expected totals: 4 * 10000 = 40000 reads, each of 4096 bytes and 1 us. Being constexpr lets
  // the braced uint64_t conversions below compile, since a non-constant int would be a narrowing
  // error.
  constexpr int threads = 4, rounds = 10000;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < rounds; ++k) {
        auto st = io.start(io_type::read, t0);
        io.complete(io_type::read, io::len(4096), st, t0 + 1us);
        // True for k = 0, 100, ..., 9900, so 100 times per thread and 400 in all.
        if (k % 100 == 0) io.slow(io_type::read);
      }
    });
  for (auto& t : ts) t.join();
  auto s = io.snapshot();
  EXPECT_EQ(s[io_type::read].num_ops, uint64_t{threads * rounds});
  EXPECT_EQ(s[io_type::read].num_bytes.to_long(), int64_t{threads} * rounds * 4096);
  EXPECT_EQ(s[io_type::read].in_flight, 0u);
  EXPECT_EQ(s[io_type::read].queue_time, std::chrono::microseconds(threads * rounds));
  EXPECT_EQ(s[io_type::read].slow, uint64_t{threads * rounds / 100});
}

}  // namespace
