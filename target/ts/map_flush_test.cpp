#include <gtest/gtest.h>

#include <thread>

#include "runtime/test_wait.h"
#include "target/ts/map.h"
#include "target/ts/ts_test_util.h"

namespace ts {
namespace {

using namespace ts_testing;

// Workers insert and complete while the flush threads test their flags
// and run their passes; the thread sanitizer build runs this too.
TEST(TimestampFlushThreads, WorkersRaceTheFlushThreads) {
  FakeLog log;
  FakeHost host;
  runtime_config conf;
  conf.timestamp_mem = 64 * TimestampMap::entry_charge;  // 64 entries
  TimestampMap map(conf, "/nonexistent", log, &host);
  map.init_flush();
  log.flush_started_ = true;  // every change also asks for space
  log.size_ = 1 << 16;

  constexpr int workers = 4, per_worker = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      Tx tx(nullptr);
      for (int i = 0; i < per_worker; ++i) {
        const BlockLocator bl(dm::dev_id(100 + w), uint64_t(i % 300) * block_size, 0);
        const Timestamp ts(2, uint64_t(i + 1), net::node_id(4));
        map.insert(tx, bl, 1, ts, nullptr);
        if (i % 3 == 0) {
          alignas(8) uint8_t buf[net::write_done::size(0)];
          const std::vector<uint32_t> none;
          auto* wd = new (buf) net::write_done(1, bl.to_net(), ts.to_net(), none.begin(), none.end());
          map.write_done(tx, *wd);
        }
        if (i % 7 == 0) (void)map.find(bl);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) log.flush_handler()();
  });
  for (auto& t : threads) t.join();

  EXPECT_TRUE(tq::testing::wait_until([&] { return map.passes_run() > 0; }));
  // Passes that moved nothing are not asked again by themselves.
  const uint64_t settled = map.passes_run();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(map.passes_run(), settled + 1);
  // Nothing left memory: the erased entries gave their references back.
  EXPECT_EQ(log.outstanding(), map.curr_size());
  map.shutdown();
  map.shutdown();  // a second stop is harmless
}

TEST(TimestampFlushThreads, ShutdownWakesAFlushWaitingForWriteback) {
  FakeLog log;
  TimestampMap map(small_config(), "/nonexistent", log, nullptr);
  map.init_flush();
  Tx tx(nullptr);
  const BlockChecksum c = 1;
  map.insert(tx, BlockLocator(7, 0, 0), 1, Timestamp(2, 1, net::node_id(4)), &c);
  map.begin_flush_to_l1();
  std::thread waiter([&] { map.wait_bufs_flushed(); });
  map.shutdown();
  waiter.join();
  EXPECT_EQ(map.prev_buf_refs(), 1u);
}

}  // namespace
}  // namespace ts
