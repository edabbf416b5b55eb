// The writeback list against the recording store: the adaptive dirty
// limit, the sync triggers, suspension of a pool at its limit, back-to-back
// and never-overlapping syncs, the page cache of synced large buffers,
// classes of service, log and list shutdown, and the exact hand-over of
// per-thread dirty counters under concurrent completions. Worker items are
// called by the test (or its threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/log_buf.h"
#include "fsstore/writeback_test_util.h"

namespace {

using namespace wb_test;
using namespace std::chrono_literals;

class WritebackList : public list_fixture {
 protected:
  // Writes `blocks` blocks of `fill` at `off` of `dev` and has them written
  // back: the 2 MiB windows of `dev` let go of before that write, in order,
  // each a whole window.
  std::vector<int64_t> windows_let_go_before_write(fake_device& dev, int64_t off, int64_t blocks, char fill) {
    constexpr int64_t W = int64_t(io::large_folio_windows::window_size);
    const size_t before = store_->ops().size();
    buf_ref b = make_buf(dev, off, std::string(size_t(blocks), fill));
    b->done_dependency();
    settle(wb_);
    EXPECT_EQ(b->flushed.load(), 1);
    const std::vector<op> all = store_->ops();
    const std::vector<op> ops(all.begin() + long(before), all.end());
    const auto write = std::find(ops.begin(), ops.end(), op{op::write, -1, off, b->len().to_long(), {}});
    EXPECT_NE(write, ops.end());
    std::vector<int64_t> got;
    for (auto it = ops.begin(); it != ops.end(); ++it) {
      if (it->k != op::drop) continue;
      EXPECT_EQ(it->off % W, 0) << *it;
      EXPECT_EQ(it->len, W) << *it;
      EXPECT_LT(it - ops.begin(), write - ops.begin()) << "let go before the write: " << *it;
      got.push_back(it->off / W);
    }
    return got;
  }
};

TEST_F(WritebackList, TheDirtyLimitFollowsTheSyncSpeed) {
  struct Case {
    const char* what;
    int64_t limit, written;
    std::chrono::nanoseconds took;
    int64_t expected;
  };
  const Case cases[] = {
      {"fast: grows by one step", 25 * MiB, 50 * MiB, 250ms, 30 * MiB},
      {"slow: would shrink to 12.5 MiB, held at the minimum", 25 * MiB, 50 * MiB, 2s, 25 * MiB},
      {"under half the minimum: unchanged", 25 * MiB, 12 * MiB, 1ms, 25 * MiB},
      {"no duration: unchanged", 40 * MiB, 50 * MiB, 0ns, 40 * MiB},
      {"shrinks at once to what syncs in the target time", 60 * MiB, 50 * MiB, 500ms, 50 * MiB},
      {"grows no further than the maximum", 98 * MiB, 200 * MiB, 500ms, 100 * MiB},
      {"grows no further than the rate allows", 40 * MiB, 42 * MiB, 500ms, 42 * MiB},
  };
  EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty_buf_max, io::len(25 * MiB)) << "starts at the minimum";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wb_.adjust_dirty_buf_max(io::len(c.limit), io::len(c.written), c.took), io::len(c.expected));
  }
}

TEST_F(WritebackList, ASyncOf50MiBIn250msRaisesTheLimitTo30MiB) {
  fake_device dev(log_, dm::pool_id(0));
  store_->sync_hook = [](dm::pool_id) { std::this_thread::sleep_for(250ms); };
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(50 * MiB), false);
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "over the limit: a sync is queued";
  wb_.sync();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty_buf_max, io::len(30 * MiB));
  run_all(wb_);
}

TEST_F(WritebackList, WithoutLimitingTheLimitStaysAtTheMinimum) {
  TearDown();
  runtime_config rt;
  rt.writeback_limited = false;
  start(rt, {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  EXPECT_EQ(wb_.adjust_dirty_buf_max(io::len(25 * MiB), io::len(50 * MiB), 250ms), io::len(25 * MiB));
  fake_device dev(log_, dm::pool_id(0));
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(50 * MiB), false);
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).pending || wb_.info(dm::pool_id(0)).queued == 0) << "never suspended";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).susp_count, 0u);
  run_all(wb_);
}

TEST_F(WritebackList, TheTimerSyncsAtItsSecondTickALogFlushAtOnce) {
  fake_device dev(log_, dm::pool_id(0));
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(4096), false);
  wb_.flush_timer_cb();
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).dirty) << "first tick: noted";
  wb_.flush_timer_cb();
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "second tick: queued";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.timer_flushes_, 1u);
  run_all(wb_);
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_syncs_, 1u);

  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(4096), false);
  wb_.flush_dirty_pools();
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "log space: queued at once";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.log_flushes_, 1u);
  run_all(wb_);

  wb_.flush_timer_cb();
  wb_.flush_timer_cb();
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).dirty) << "nothing dirty: the timer queues nothing";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_syncs_, 2u);
}

// A large write into the page cache leaves large folios behind: cheap for
// large reads, dear for every later small write into them. So the sync
// keeps a large buffer's pages and marks its 2 MiB windows, and a small
// buffer lets the pages of the marked windows it touches go before it is
// written, once a window. O_DIRECT files have no pages to keep.
TEST_F(WritebackList, ASmallWriteLetsTheLargeFoliosOfItsWindowGoFirst) {
  fake_device buffered(log_, dm::pool_id(0));
  fake_device direct(log_, dm::pool_id(0), -1, true, 8);
  constexpr int64_t W = int64_t(io::large_folio_windows::window_size);
  struct Write {
    fake_device& dev;
    int64_t off, blocks;
  };
  // Windows: 0 has 64 KiB, 1 and 2 a 1 MiB buffer each, 3 just below
  // 64 KiB, 4 1 MiB of the O_DIRECT file, 5 nothing.
  const Write large[] = {
      {buffered, 0, 16}, {buffered, W + MiB, 256}, {buffered, 2 * W, 256}, {buffered, 3 * W, 15}, {direct, 4 * W, 256},
  };
  std::vector<buf_ref> keep;
  for (const Write& w : large) {
    keep.push_back(make_buf(w.dev, w.off, std::string(size_t(w.blocks), 'D')));
    wb_.add_flushq(keep.back(), keep.back()->len(), false);
  }
  settle(wb_);
  for (const buf_ref& b : keep) ASSERT_EQ(b->flushed.load(), 1);
  const auto drops = [&] {
    std::vector<op> d;
    for (const op& o : store_->ops())
      if (o.k == op::drop) d.push_back(o);
    return d;
  };
  EXPECT_TRUE(drops().empty()) << "the sync keeps the large buffers' pages";
  EXPECT_EQ(buffered.large_windows().marked(), 3u);
  EXPECT_EQ(direct.large_windows().marked(), 0u);

  struct Case {
    const char* what;
    Write small;
    std::vector<int64_t> dropped;  // windows let go before this write
  };
  // One after the other, so that each write's drops are its own.
  const Case cases[] = {
      {"4 KiB into the 64 KiB one's window", {buffered, 32 * kBlock, 1}, {0}},
      {"again into that window: already gone", {buffered, 64 * kBlock, 1}, {}},
      {"64 KiB into a marked window: a large write drops nothing", {buffered, 2 * W + MiB, 16}, {}},
      {"8 KiB across windows 1 and 2", {buffered, 2 * W - kBlock, 2}, {1, 2}},
      {"into window 3: its folios were small", {buffered, 3 * W, 1}, {}},
      {"into a window nothing large reached", {buffered, 5 * W, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(windows_let_go_before_write(c.small.dev, c.small.off, c.small.blocks, 'S'), c.dropped);
  }
  EXPECT_EQ(buffered.large_windows().marked(), 0u);
}

// The other way round: a small write leaves 4 KiB folios behind, and a
// large write into them pays the page cache's work per folio. So the sync
// marks a small buffer's windows, and a large buffer lets the pages of the
// marked windows it touches go before it is written, once a window.
TEST_F(WritebackList, ALargeWriteLetsTheSmallFoliosOfItsWindowGoFirst) {
  fake_device buffered(log_, dm::pool_id(0));
  fake_device direct(log_, dm::pool_id(0), -1, true, 8);
  constexpr int64_t W = int64_t(io::large_folio_windows::window_size);
  constexpr int64_t below_large = io::writeback_list::large_buf_min.to_long() / kBlock - 1;
  struct Write {
    fake_device& dev;
    int64_t off, blocks;
  };
  // Windows: 0 and 1 have 4 KiB buffers, 3 one just below 64 KiB, 4 4 KiB
  // of the O_DIRECT file, 2 and 5 nothing.
  const Write small[] = {
      {buffered, 8 * kBlock, 1}, {buffered, W, 1}, {buffered, 2 * W - kBlock, 1}, {buffered, 3 * W, below_large},
      {direct, 4 * W, 1},
  };
  std::vector<buf_ref> keep;
  for (const Write& w : small) {
    keep.push_back(make_buf(w.dev, w.off, std::string(size_t(w.blocks), 'D')));
    wb_.add_flushq(keep.back(), keep.back()->len(), false);
  }
  settle(wb_);
  for (const buf_ref& b : keep) ASSERT_EQ(b->flushed.load(), 1);
  for (const op& o : store_->ops()) EXPECT_NE(o.k, op::drop) << "the sync keeps the small buffers' pages: " << o;
  EXPECT_EQ(buffered.small_windows().marked(), 3u);
  EXPECT_EQ(buffered.large_windows().marked(), 0u);
  EXPECT_EQ(direct.small_windows().marked(), 0u);

  struct Case {
    const char* what;
    Write write;
    std::vector<int64_t> dropped;  // windows let go before this write
  };
  // One after the other, so that each write's drops are its own.
  const Case cases[] = {
      {"1 MiB into window 0", {buffered, MiB, 256}, {0}},
      {"1 MiB again into window 0: already gone", {buffered, 0, 256}, {}},
      {"4 KiB into window 1: a small write leaves small folios alone", {buffered, W + MiB, 1}, {}},
      {"1 MiB across windows 1 and 2", {buffered, 2 * W - MiB / 2, 256}, {1}},
      {"64 KiB into window 3: a write of the bound is large", {buffered, 3 * W + MiB, below_large + 1}, {3}},
      {"1 MiB into a window no small write reached", {buffered, 5 * W, 256}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(windows_let_go_before_write(c.write.dev, c.write.off, c.write.blocks, 'L'), c.dropped);
  }
  EXPECT_EQ(buffered.small_windows().marked(), 0u);
}

// A target flush waits for the earlier writes to reach the file and then
// asks for a sync of the device's pool. It may ask between the buffer's
// write_done and its entry into the flush queue: the sync must still start
// at once, not at the timer's second tick.
TEST_F(WritebackList, ADeviceFlushAskedAsTheWriteCompletesSyncsWithoutTheTimer) {
  enum class when { none, before_the_write, at_write_done };
  struct Case {
    const char* what;
    when flush;
    bool synced_at_once;
  };
  const Case cases[] = {
      {"no device flush: the timer syncs", when::none, false},
      {"a device flush of the clean pool before the write: the timer syncs", when::before_the_write, false},
      {"a device flush at write_done: synced at once", when::at_write_done, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_device dev(log_, dm::pool_id(0));
    const auto before = wb_.info(dm::pool_id(0)).stats;
    buf_ref b = make_buf(dev, 0, "D");
    if (c.flush == when::at_write_done) b->on_write_done = [&](test_buf&) { wb_.flush_device_bufs(dev); };
    if (c.flush == when::before_the_write) wb_.flush_device_bufs(dev);
    b->done_dependency();
    run_all(wb_);
    EXPECT_EQ(b->write_dones.load(), 1);
    const auto after = wb_.info(dm::pool_id(0)).stats;
    EXPECT_EQ(b->flushed.load() == 1, c.synced_at_once) << "clean without a timer tick";
    EXPECT_EQ(after.num_syncs_ - before.num_syncs_, c.synced_at_once ? 1u : 0u);
    EXPECT_EQ(after.device_flushes_ - before.device_flushes_, c.synced_at_once ? 1u : 0u);
    wb_.flush_timer_cb();
    wb_.flush_timer_cb();
    run_all(wb_);
    EXPECT_EQ(b->flushed.load(), 1) << "clean after the timer's second tick in any case";
    EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.timer_flushes_ - before.timer_flushes_, c.synced_at_once ? 0u : 1u);
  }
}

// A sync makes stable what it covers: the replicas of its flush queues by
// their own files while they are few, else the pool's file system, which
// also covers data that no flush queue holds and a replica whose
// descriptor went away.
TEST_F(WritebackList, ASyncSyncsItsReplicasFilesOrThePoolsFileSystem) {
  constexpr int many = int(io::writeback_list::max_file_syncs) + 1;
  struct Case {
    const char* what;
    std::vector<int> fds;  // one buffer each, on the device of that descriptor
    bool unqueued;         // a buffer that needs no stable write was written too
    int fail;              // what the first file sync returns
    std::vector<int> synced;
  };
  std::vector<int> spread;
  for (int i = 0; i < many; ++i) spread.push_back(100 + i);
  const Case cases[] = {
      {"one replica, three buffers: its file once", {100, 100, 100}, false, 0, {100}},
      {"two replicas: each file once", {100, 101, 100, 101}, false, 0, {100, 101}},
      {"more replicas than file syncs: the file system", spread, false, 0, {-1}},
      {"data no flush queue holds: the file system", {100}, true, 0, {-1}},
      {"a replica without a descriptor: the file system", {-1, 100}, false, 0, {-1}},
      {"a descriptor gone by the sync: the file system after it", {100}, false, -EBADF, {100, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_->clear();
    std::deque<fake_device> devs;
    std::vector<buf_ref> bufs;
    auto dev_of = [&](int fd) -> fake_device& {
      for (auto& d : devs)
        if (d.wb_fd() == fd) return d;
      return devs.emplace_back(log_, dm::pool_id(0), fd);
    };
    if (c.unqueued) {
      buf_ref u = make_buf(dev_of(200), 0, "D");
      wb_.maybe_add_pool_dirty(*u);
    }
    if (c.fail != 0) {
      store_->fail_sync_at = store_->syncs() + 1;
      store_->fail_sync_errno = c.fail;
    }
    for (size_t i = 0; i < c.fds.size(); ++i) {
      bufs.push_back(make_buf(dev_of(c.fds[i]), int64_t(i) * kBlock, "D"));
      wb_.add_flushq(bufs.back(), io::len(kBlock), i + 1 == c.fds.size());
    }
    run_all(wb_);
    store_->fail_sync_at = 0;
    EXPECT_EQ(store_->sync_fds(), c.synced);
    for (auto& b : bufs) EXPECT_EQ(b->flushed.load(), 1) << "clean after the sync";
  }
}

TEST_F(WritebackList, ThePoolAtItsLimitIsSuspendedUntilItsNextSyncBegins) {
  fake_device dev(log_, dm::pool_id(0));
  buf_ref a = make_buf(dev, 0, "D");
  a->done_dependency();
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).pending);
  // The completion that reaches the limit.
  wb_.add_flushq(make_buf(dev, MiB, "D"), io::len(25 * MiB), false);
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).pending) << "suspended";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).susp_count, 1u);
  buf_ref b = make_buf(dev, 2 * MiB, "D");
  b->done_dependency();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).queued, 2u) << "buffers still arrive";
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).pending);
  wb_.write_data_all();
  EXPECT_EQ(a->write_dones.load(), 0) << "no worker writes a suspended pool";
  bool pending_at_start = false;
  wb_.after_take = [&](dm::pool_id) { pending_at_start = wb_.info(dm::pool_id(0)).pending; };
  wb_.sync();
  EXPECT_TRUE(pending_at_start) << "writing resumes as the sync begins";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).susp_count, 0u);
  settle(wb_);
  EXPECT_EQ(a->flushed.load(), 1);
  EXPECT_EQ(b->flushed.load(), 1);
}

std::atomic<int64_t> fake_now_ns{0};
io::writeback_list::clock::time_point fake_now() {
  return io::writeback_list::clock::time_point(std::chrono::nanoseconds(fake_now_ns.load()));
}

// A device whose flushes follow its writes has each written buffer's sync
// asked for as the data reaches the file, so that the next flush finds it
// stable or on its way; a device that saw no flush lately (or only one
// older than the window) leaves its buffers to the timer, and a buffer
// that needs no stable write asks for nothing either way.
TEST_F(WritebackList, ABufferOfADeviceFlushedLatelyIsSyncedAsItIsWritten) {
  using std::chrono::nanoseconds;
  const int64_t window = nanoseconds(io::writeback_list::eager_sync_window).count();
  struct Case {
    const char* what;
    int64_t flush_age_ns;  // < 0: no flush ever
    bool stable;
    bool synced_at_once;
  };
  const Case cases[] = {
      {"no flush ever: the timer syncs", -1, true, false},
      {"a flush just before the write: synced at once", 0, true, true},
      {"a flush just inside the window: synced at once", window - 1, true, true},
      {"a flush older than the window: the timer syncs", window, true, false},
      {"no stable write needed: no sync", 0, false, false},
  };
  wb_.set_clock(&fake_now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_now_ns = 5'000'000'000;
    fake_device dev(log_, dm::pool_id(0));
    if (c.flush_age_ns >= 0) {
      wb_.flush_arrived(dev);
      fake_now_ns += c.flush_age_ns;
    }
    const auto before = wb_.info(dm::pool_id(0)).stats;
    buf_ref b = make_buf(dev, 0, "D");
    b->stable = c.stable;
    b->done_dependency();
    run_all(wb_);
    EXPECT_EQ(b->write_dones.load(), 1);
    EXPECT_EQ(b->flushed.load() == 1, c.synced_at_once || !c.stable) << "clean without a timer tick";
    EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_syncs_ - before.num_syncs_, c.synced_at_once ? 1u : 0u);
    settle(wb_);
    EXPECT_EQ(b->flushed.load(), 1) << "clean once the pool is synced in any case";
  }
}

// While a sync runs, the writers take the pool's limit in step with it:
// a sixteenth at once, then a share of the rest that grows with the time
// the sync has run against the time the pool's measured speed gives it,
// ever more slowly, so that a sync that overruns its estimate slows them
// down rather than stops them; without a measured speed they run to the
// limit at once and stop there for the rest of the sync, which is what
// stopped the volume's writes. The sync's end lets a paced pool go on.
TEST_F(WritebackList, WritersKeepPaceWithTheRunningSync) {
  TearDown();
  runtime_config rt;
  rt.writeback_dirty_buf_min = 8 * MiB;
  start(rt, {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  fake_now_ns = 1'000'000'000;
  wb_.set_clock(&fake_now);
  fake_device dev(log_, dm::pool_id(0));
  constexpr int64_t buf_blocks = 32;  // 128 KiB: two buffers a run
  constexpr int64_t buf_bytes = buf_blocks * kBlock;
  int64_t next_off = 0;
  std::vector<buf_ref> bufs;
  const auto queue = [&](int64_t bytes) {
    for (int64_t b = 0; b < bytes; b += buf_bytes) {
      bufs.push_back(make_buf(dev, next_off, std::string(size_t(buf_blocks), 'D')));
      next_off += buf_bytes;
      bufs.back()->done_dependency();
    }
  };
  // Writes until no data item is left.
  const auto write_all = [&] {
    while (tq::thread_pool::instance().pending_work() & (1ull << tq::thread_pool::data_writeback_low))
      wb_.write_data_all();
  };
  const auto written_since = [&](size_t from) { return int64_t(store_->blocks_written(from)) * kBlock; };

  // The first sync: no speed measured yet, so it is paced at the speed the
  // limit is sized for (the whole limit in wb_target_sync_duration, 500
  // ms), rather than letting the writers run to the limit at once and stop
  // there; it takes its plan (1 s).
  int64_t first_written = 0;
  int64_t first_ns = 0;
  store_->sync_hook = [&](dm::pool_id) {
    const auto i = wb_.info(dm::pool_id(0));
    first_ns = i.sync_plan.count();
    EXPECT_NEAR(double(first_ns),
                8.0 * MiB * 500e6 / double(i.dirty_buf_max.to_long()) * double(io::writeback_list::pace_plan_percent) / 100,
                1e6);
    const size_t from = store_->ops().size();
    queue(12 * MiB);
    write_all();
    EXPECT_LT(written_since(from), 2 * MiB) << "a sixteenth of the limit at once, not all of it";
    EXPECT_TRUE(wb_.info(dm::pool_id(0)).paced);
    fake_now_ns += first_ns;
    wb_.pace_timer_cb();
    write_all();
    first_written = written_since(from);
  };
  wb_.add_flushq(make_buf(dev, 1 << 30, "D"), io::len(8 * MiB), true);
  wb_.sync();
  store_->sync_hook = nullptr;
  EXPECT_GE(first_written, 4 * MiB) << "the share of the plan's end";
  EXPECT_LT(first_written, 8 * MiB) << "under the limit";
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "a quarter of the limit dirty after a paced sync: synced again";

  // The second sync is paced: 8 MiB took first_ns, so its amount is planned
  // at that speed, with room for a slower sync. The share grows ever more
  // slowly: an overrun of the plan slows the writers down, and the limit
  // itself is never reached.
  struct Step {
    const char* what;
    int64_t percent;  // of the sync's plan
  };
  const Step steps[] = {
      {"the sync begins: a sixteenth of the limit", 0},
      {"a quarter of the plan", 25},
      {"the expected end (half the plan)", 50},
      {"the plan", 100},
      {"an overrun of five times the estimate: still paced, under the limit", 250},
      {"six times the estimate: still under the limit", 300},
  };
  store_->sync_hook = [&](dm::pool_id) {
    const auto i = wb_.info(dm::pool_id(0));
    const int64_t limit = i.dirty_buf_max.to_long(), begin = limit / 16;
    const auto amount = double(first_written);
    EXPECT_NEAR(double(i.sync_plan.count()),
                amount * double(first_ns) / double(8 * MiB) * double(io::writeback_list::pace_plan_percent) / 100, 1e6)
        << "the plan";
    const size_t from = store_->ops().size();
    queue(limit + 4 * MiB);
    const int64_t t0 = fake_now_ns;
    int64_t before = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      fake_now_ns = t0 + i.sync_plan.count() * s.percent / 100;
      wb_.pace_timer_cb();
      write_all();
      const int64_t w = written_since(from);
      const auto allowed = int64_t(double(begin) + double(limit - begin) * (1 - std::exp(-double(s.percent) / 100)));
      EXPECT_GE(w, allowed);
      EXPECT_LT(w, allowed + 2 * buf_bytes) << "no further than one run past the pace";
      EXPECT_LT(w, limit) << "under the limit: paced, not stopped";
      if (s.percent != 0) {
        EXPECT_GT(w, before) << "an overrun slows the writers, never stops them";
      }
      EXPECT_TRUE(wb_.info(dm::pool_id(0)).paced);
      EXPECT_FALSE(wb_.info(dm::pool_id(0)).pending);
      before = w;
    }
  };
  const uint64_t paced_before = wb_.info(dm::pool_id(0)).stats.paced_;
  wb_.sync();
  store_->sync_hook = nullptr;
  EXPECT_GT(wb_.info(dm::pool_id(0)).stats.paced_, paced_before);
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).paced) << "the pace ended with the sync";
  settle(wb_);
  for (const buf_ref& b : bufs) EXPECT_EQ(b->flushed.load(), 1);
  wb_.set_clock(nullptr);
}

// A paced pool is let go when its share has grown by a run's worth: the
// wait the pacer sleeps is the inverse of the share, never later (the
// writers would idle in bursts) and never much earlier (they would find
// nothing more allowed and wait again).
TEST_F(WritebackList, ThePacersWaitEndsAsTheShareGrowsByTheStep) {
  using wbl = io::writeback_list;
  constexpr int64_t ms = 1'000'000, limit = 32 * MiB, start = limit / wbl::pace_start_part;
  struct Case {
    const char* what;
    int64_t bytes, ran_ns, plan_ns;
    int64_t want;  // -2: the share's inverse; else the wait itself
  };
  const Case cases[] = {
      {"within the start: at once", start - 1, 0, 400 * ms, 0},
      {"early in the sync", start + 1 * MiB, 0, 400 * ms, -2},
      {"past the expected end", 20 * MiB, 150 * ms, 400 * ms, -2},
      {"deep in an overrun", 31 * MiB, 900 * ms, 400 * ms, -2},
      {"the share is there already: at once", 4 * MiB, 400 * ms, 400 * ms, 0},
      {"the whole limit: never", limit, 0, 400 * ms, -1},
      {"no plan: never", 4 * MiB, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t wait = wbl::pace_wait_ns(limit, c.bytes, c.ran_ns, c.plan_ns);
    if (c.want != -2) {
      EXPECT_EQ(wait, c.want);
      continue;
    }
    ASSERT_GT(wait, 0);
    EXPECT_GE(wbl::pace_allowed(limit, c.ran_ns + wait, c.plan_ns), c.bytes) << "the share is there at the wait's end";
    EXPECT_LT(wbl::pace_allowed(limit, c.ran_ns + wait - 1000, c.plan_ns), c.bytes) << "and not a microsecond before";
  }
}

// With its timers the list has a pacer of its own that lets a paced pool
// go again while the sync still runs, without the owner's calls.
TEST_F(WritebackList, ThePacerLetsAPacedPoolGoWhileItsSyncRuns) {
  TearDown();
  if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
  runtime_config rt;
  rt.writeback_dirty_buf_min = 8 * MiB;
  store_ = std::make_shared<fake_store>();
  wb_.init_conf(rt, {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  wb_.init(store_, &tq::timer_list::instance);
  fake_device dev(log_, dm::pool_id(0));
  constexpr int64_t buf_blocks = 32;
  int64_t next_off = 0;
  std::vector<buf_ref> bufs;
  const auto queue = [&](int64_t bytes) {
    for (int64_t b = 0; b < bytes; b += buf_blocks * kBlock) {
      bufs.push_back(make_buf(dev, next_off, std::string(size_t(buf_blocks), 'D')));
      next_off += buf_blocks * kBlock;
      bufs.back()->done_dependency();
    }
  };
  // Writes until the writers are ahead of the pace (or nothing is left).
  const auto write_to_pace = [&] {
    while ((tq::thread_pool::instance().pending_work() & (1ull << tq::thread_pool::data_writeback_low)) &&
           !wb_.info(dm::pool_id(0)).paced)
      wb_.write_data_all();
  };
  // A first sync of 8 MiB that takes 200 ms measures the pool's speed.
  store_->sync_hook = [](dm::pool_id) { std::this_thread::sleep_for(200ms); };
  wb_.add_flushq(make_buf(dev, 1 << 30, "D"), io::len(8 * MiB), true);
  wb_.sync();
  // The second, of 64 MiB, is paced (planned at 3.2 s: its share grows by
  // about 4 MiB a second, so that the writers are soon ahead of it however
  // slowly this test runs); it runs until the pacer has let the pool go.
  bool let_go = false;
  store_->sync_hook = [&](dm::pool_id) {
    ASSERT_GT(wb_.info(dm::pool_id(0)).sync_plan.count(), 0);
    queue(4 * MiB);
    write_to_pace();
    ASSERT_TRUE(wb_.info(dm::pool_id(0)).paced);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!let_go && std::chrono::steady_clock::now() < until) {
      const auto i = wb_.info(dm::pool_id(0));
      let_go = !i.paced && i.pending;
      if (!let_go) std::this_thread::yield();
    }
    EXPECT_TRUE(wb_.info(dm::pool_id(0)).busy) << "while the sync runs";
  };
  wb_.add_flushq(make_buf(dev, (1 << 30) + kBlock, "D"), io::len(64 * MiB), true);
  wb_.sync();
  store_->sync_hook = nullptr;
  EXPECT_TRUE(let_go);
  settle(wb_);
  for (const buf_ref& b : bufs) EXPECT_EQ(b->flushed.load(), 1);
}

// After a paced sync the next begins at once while a quarter of the
// limit is dirty again, so the writers stay paced; after any other sync
// the pool waits for its limit or the timer as before.
TEST_F(WritebackList, APacedSyncIsFollowedAtOnceByTheNext) {
  struct Case {
    const char* what;
    bool paced;           // a sync of 4 MiB or more (of 2 MiB when not)
    int64_t dirty_parts;  // dirtied during the sync, in quarters of the limit
    bool again;
  };
  const Case cases[] = {
      {"not paced: a quarter waits", false, 1, false},
      {"paced: a quarter is synced at once", true, 1, true},
      {"paced: less than a quarter waits", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    start(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low}});
    fake_now_ns = 1'000'000'000;
    wb_.set_clock(&fake_now);
    fake_device dev(log_, dm::pool_id(0));
    store_->sync_hook = [](dm::pool_id) { fake_now_ns += 200'000'000; };
    if (c.paced) {
      wb_.add_flushq(make_buf(dev, 0, "D"), io::len(8 * MiB), true);
      wb_.sync();
    }
    const int64_t limit = wb_.info(dm::pool_id(0)).dirty_buf_max.to_long();
    wb_.after_take = [&](dm::pool_id) {
      wb_.after_take = nullptr;
      const int64_t dirty = c.dirty_parts * limit / 4 + (c.dirty_parts == 0 ? limit / 8 : 0);
      wb_.add_flushq(make_buf(dev, kBlock, "D"), io::len(dirty), false);
    };
    wb_.add_flushq(make_buf(dev, 2 * kBlock, "D"), io::len((c.paced ? 8 : 2) * MiB), true);
    wb_.sync();
    EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty, c.again);
    store_->sync_hook = nullptr;
    settle(wb_);
  }
}

TEST_F(WritebackList, APoolStillAtItsLimitIsSyncedAgainAtOnce) {
  fake_device dev(log_, dm::pool_id(0));
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(25 * MiB), false);
  // More than the limit is written while the sync runs.
  wb_.after_take = [&](dm::pool_id) {
    wb_.after_take = nullptr;
    wb_.add_flushq(make_buf(dev, MiB, "D"), io::len(30 * MiB), false);
    EXPECT_FALSE(wb_.info(dm::pool_id(0)).busy == false) << "the sync runs";
  };
  const uint64_t gen0 = wb_.info(dm::pool_id(0)).sync_gen;
  wb_.sync();
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "queued again when the sync ended";
  wb_.sync();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).sync_gen, gen0 + 2);
  run_all(wb_);
}

TEST_F(WritebackList, TwoSyncsOfOnePoolNeverOverlap) {
  fake_device dev(log_, dm::pool_id(0));
  store_->sync_hook = [](dm::pool_id) { std::this_thread::sleep_for(200us); };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      buf_ref b = make_buf(dev, t * kBlock, "D");
      for (int i = 0; i < 300; ++i) {
        wb_.add_flushq(b, io::len(4096), i % 3 == 0);  // asks for a sync now and then
        if (i % 5 == 0) wb_.flush_dirty_pools();
        wb_.sync();
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  settle(wb_);
  EXPECT_FALSE(store_->overlapped()) << "one sync of a pool at a time";
  EXPECT_GT(wb_.info(dm::pool_id(0)).stats.num_syncs_, 1u);
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).dirty);
}

TEST_F(WritebackList, WriteDataAllAlternatesClasses) {
  TearDown();
  start(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low},
                           {dm::pool_id(1), PoolState::up, false, Cos::high}});
  // The descriptors only tell the devices apart in the store's record.
  fake_device low(log_, dm::pool_id(0), -10), high(log_, dm::pool_id(1), -11);
  std::vector<buf_ref> bufs;
  for (int i = 0; i < 3; ++i) {
    bufs.push_back(make_buf(low, i * kBlock, "D"));
    bufs.push_back(make_buf(high, i * kBlock, "D"));
  }
  for (auto& b : bufs) b->done_dependency();
  // Each item writes a run of one pool's queue (here the whole of it).
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    const size_t before = store_->ops().size();
    wb_.write_data_all();
    const std::vector<op> ops = store_->ops();
    ASSERT_GT(ops.size(), before);
    EXPECT_EQ(store_->blocks_written(before), 3u);
    for (size_t k = before; k < ops.size(); ++k) EXPECT_EQ(ops[k].fd, ops[before].fd) << "one pool per run";
    order.push_back(ops[before].fd);
  }
  EXPECT_EQ(std::count(order.begin(), order.end(), -10), 1);
  EXPECT_NE(order[0], order[1]) << "classes in turn";

  // Only low pools pending: the high type finds nothing and is cleared.
  buf_ref l = make_buf(low, 9 * kBlock, "D");
  l->done_dependency();
  const size_t before = store_->ops().size();
  wb_.write_data_high();
  EXPECT_EQ(store_->ops().size(), before);
  EXPECT_EQ(tq::thread_pool::instance().pending_work() & (1ull << tq::thread_pool::data_writeback_high), 0u);
  settle(wb_);
}

// A worker's item writes a run of the pool's queue in queue order: at most
// max_run_bufs buffers, and past the first at most max_run_bytes, so small
// scattered buffers go together while large ones still go one per worker.
TEST_F(WritebackList, AnItemWritesARunOfThePoolsQueue) {
  struct run_case {
    const char* name;
    int bufs;
    size_t blocks;                    // per buffer
    std::vector<size_t> runs;         // buffers written by each item
  };
  const size_t max_bufs = io::writeback_list::max_run_bufs;
  const size_t bytes_blocks = size_t(io::writeback_list::max_run_bytes / kBlock);
  const std::vector<run_case> cases = {
      {"4 KiB buffers: runs of the count", int(max_bufs) + 8, 1, {max_bufs, 8}},
      {"half the bytes each: two a run", 5, bytes_blocks / 2, {2, 2, 1}},
      {"past the bytes alone: one a run", 2, bytes_blocks * 2, {1, 1}},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_device dev(log_, dm::pool_id(0));
    std::vector<buf_ref> bufs;
    for (int i = 0; i < c.bufs; ++i) {
      bufs.push_back(make_buf(dev, int64_t(i) * int64_t(c.blocks) * kBlock, std::string(c.blocks, 'D')));
      bufs.back()->done_dependency();
    }
    store_->clear();
    std::vector<size_t> runs;
    for (size_t i = 0; i < c.runs.size() + 1; ++i) {
      const size_t before = store_->ops().size();
      wb_.write_data_all();
      const size_t n = store_->blocks_written(before);
      if (n == 0) break;
      runs.push_back(n / c.blocks);
    }
    EXPECT_EQ(runs, c.runs);
    const std::vector<op> ops = store_->ops();
    for (size_t k = 1; k < ops.size(); ++k) EXPECT_LT(ops[k - 1].off, ops[k].off) << "queue order at " << k;
    EXPECT_EQ(pending_items(), 0) << "every buffer taken counted as consumed";
    settle(wb_);
    for (auto& b : bufs) EXPECT_EQ(b->write_dones.load(), 1);
  }
}

TEST_F(WritebackList, LogShutdownKeepsTheOtherLogsBuffersInOrder) {
  Log other{Log::options{}, "unused-too"};
  fake_device a(log_, dm::pool_id(0), -1, false, 1), b(other, dm::pool_id(0), -1, false, 2);
  std::vector<buf_ref> bufs = {make_buf(a, 0, "D"), make_buf(b, 1 * kBlock, "D"), make_buf(a, 2 * kBlock, "D"),
                               make_buf(b, 3 * kBlock, "D")};
  for (auto& x : bufs) x->done_dependency();
  // Batches of both logs, interleaved (taken, never written, here).
  static char page[4096];
  const iovec iov{page, sizeof page};
  for (uint64_t lsn : {0, 4096, 8192, 12288})
    wb_.add_log(std::make_unique<Log::buf>(lsn % 8192 == 0 ? log_ : other, lsn, 4096, &iov, 1));
  wb_.log_shutdown(log_);
  std::vector<uint64_t> kept;
  while (auto lb = wb_.take_log_consumed()) {
    EXPECT_EQ(&lb->log(), &other);
    kept.push_back(lb->lsn());
  }
  EXPECT_EQ(kept, (std::vector<uint64_t>{4096, 12288})) << "the other log's batches, in order";
  EXPECT_EQ(bufs[0]->canceled.load(), 1);
  EXPECT_EQ(bufs[2]->canceled.load(), 1);
  EXPECT_EQ(wb_.info(dm::pool_id(0)).queued, 2u);
  settle(wb_);
  std::vector<op> got = store_->ops();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (op{op::write, 0, 1 * kBlock, kBlock, {}}));
  EXPECT_EQ(got[1], (op{op::write, 0, 3 * kBlock, kBlock, {}}));
  EXPECT_EQ(bufs[1]->flushed.load(), 1);
  EXPECT_EQ(bufs[3]->flushed.load(), 1);
}

TEST_F(WritebackList, ShutdownCancelsQueuedAndFlushQueuedBuffersAndReportsWorkingPools) {
  TearDown();
  start(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low},
                           {dm::pool_id(3), PoolState::up, false, Cos::low}});
  fake_device d0(log_, dm::pool_id(0)), d3(log_, dm::pool_id(3));
  buf_ref written = make_buf(d0, 0, "D");
  written->done_dependency();
  wb_.write_data_all();  // in pool 0's flush queue now
  buf_ref queued = make_buf(d3, 0, "D");
  queued->done_dependency();  // pool 3 never writes
  testing::internal::CaptureStderr();
  wb_.shutdown();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written->canceled.load(), 1);
  EXPECT_EQ(queued->canceled.load(), 1);
  EXPECT_NE(out.find("Pool[0] - bufs: 1 flushq_bufs: 0 num_syncs: 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Pool[3]"), std::string::npos) << out;
  EXPECT_TRUE(wb_.is_shutdown());
}

TEST_F(WritebackList, ARuntimeChangeWaitsForTheNextSync) {
  runtime_config rt;
  rt.writeback_dirty_buf_min = 10 * MiB;
  rt.writeback_dirty_buf_max = 20 * MiB;
  rt.writeback_flush_checkum = false;
  wb_.runtime_config_change(rt);
  EXPECT_TRUE(wb_.writeback_flush_checksum()) << "not yet";
  fake_device dev(log_, dm::pool_id(0));
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(4096), true);
  wb_.sync();
  EXPECT_FALSE(wb_.writeback_flush_checksum()) << "applied by the sync";
  EXPECT_EQ(wb_.adjust_dirty_buf_max(io::len(25 * MiB), io::len(50 * MiB), 250ms), io::len(20 * MiB));
  run_all(wb_);
}

TEST_F(WritebackList, DirtyCountersAddUpUnderConcurrentCompletions) {
  fake_device dev(log_, dm::pool_id(0));
  constexpr int kThreads = 4, kPerThread = 20000;
  std::atomic<bool> stop{false};
  // Collects the threads' counters while their owners keep adding.
  std::thread collector([&] {
    while (!stop.load()) wb_.flush_dirty_pools();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      buf_ref b = make_buf(dev, t * kBlock, "D");
      for (int i = 0; i < kPerThread; ++i) wb_.add_flushq(b, io::len(100 + i % 7), false);
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  collector.join();
  wb_.flush_dirty_pools();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty_data, io::len(int64_t(kThreads) * kPerThread * 4096))
      << "every completion counted once";
  run_all(wb_);
}

}  // namespace

namespace {

using namespace wb_test;

TEST_F(WritebackList, PoolClassesFromTheClusterStateAreCheckedNotAsserted) {
  TearDown();
  testing::internal::CaptureStderr();
  start(default_config(), {{dm::pool_id(1), PoolState::up, false, Cos::high},
                           {dm::pool_id(2), PoolState::up, false, Cos::none},
                           {dm::pool_id(3), PoolState::up, false, Cos(7)},
                           {dm::pool_id(40), PoolState::up, false, Cos::high}});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(wb_.info(dm::pool_id(1)).cos, Cos::high);
  EXPECT_EQ(wb_.info(dm::pool_id(2)).cos, Cos::low) << "no class: written as low";
  EXPECT_EQ(wb_.info(dm::pool_id(3)).cos, Cos::low) << "an unknown class is ignored";
  EXPECT_NE(out.find("pool 3 with class 7 ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("pool 40 with class 2 ignored"), std::string::npos) << out;
}

}  // namespace

namespace {

using namespace wb_test;

TEST_F(WritebackList, AFailedSyncEndsTheProcessAfterTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake_device dev(log_, dm::pool_id(0));
  store_->fail_sync_at = 2;  // the first sync passes
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(4096), true);
  wb_.sync();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_syncs_, 1u);
  EXPECT_DEATH(
      {
        wb_.add_flushq(make_buf(dev, 0, "D"), io::len(4096), true);
        wb_.sync();
      },
      "syncfs failed: 5\\(Input/output error\\).*\n.*unrecoverable node error 1 at .*sync");
  store_->fail_sync_at = 0;
  run_all(wb_);
}

}  // namespace
