// Writeback buffers against the recording store: how a buffer's blocks
// become writes and discards, the order of overlapping buffers, cancelling,
// the AIO completion rules, buffers that need no stable write, and the
// fsync waiters of a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fsstore/log_test_env.h"
#include "fsstore/writeback_test_util.h"
#include "runtime/sm_test_util.h"

namespace {

using namespace wb_test;
using sm::testing::drain;
using sm::testing::Recorder;

// Drives buffers from done_dependency() through the list's write and sync steps, then compares the
// operations the store recorded and counts of the hooks' calls. Most tests hold the list still
// between steps and call write_data_all(), sync() or the timer by hand, so the state in between
// can be checked. The AIO tests add a real file and a completion filter that alters results, and
// the test thread collects the completions. The tests of failures expect the process to end with a
// report.
class WritebackBuf : public list_fixture {};

struct BlocksCase {
  const char* what;
  // One letter per block: D is data, Z is zero bytes, X is non-zero bytes under a zero checksum.
  std::string blocks;
  bool discard_buffer;          // a replayed discard (the zero-page table)
  std::vector<op> expected;     // offsets relative to the buffer's start 1 MiB
};

TEST_F(WritebackBuf, BlocksBecomeWritesAndDiscards) {
  constexpr int64_t base = MiB;
  // The expected operations carry no bytes; the loop further down compares the data of the writes.
  const BlocksCase cases[] = {
      {"all-zero blocks: one discard of the whole range", "ZZZZ", false, {{op::discard, 0, base, 4 * kBlock, {}}}},
      {"data, zero, data: write, discard, write at their offsets",
       "DZD",
       false,
       {{op::write, 0, base, kBlock, {}},
        {op::discard, 0, base + kBlock, kBlock, {}},
        {op::write, 0, base + 2 * kBlock, kBlock, {}}}},
      {"a zero checksum over non-zero bytes is data", "X", false, {{op::write, 0, base, kBlock, {}}}},
      {"no zero checksum: one write of the whole range", "DDD", false, {{op::write, 0, base, 3 * kBlock, {}}}},
      {"runs: two zero blocks, then two data blocks",
       "ZZDD",
       false,
       {{op::discard, 0, base, 2 * kBlock, {}}, {op::write, 0, base + 2 * kBlock, 2 * kBlock, {}}}},
      {"a data block between zero-checksum blocks of data",
       "XDX",
       false,
       {{op::write, 0, base, 3 * kBlock, {}}}},
      {"a replayed discard: one discard, the zero page untouched", "DD", true, {{op::discard, 0, base, 2 * kBlock, {}}}},
  };
  runtime_config rt;
  rt.writeback_flush_checkum = false;  // 'X' blocks would fail the check
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a list started with rt, so the running one is torn down first and the
    // baseline of pending items is taken between the two.
    TearDown();
    baseline_ = pending_items();
    start(rt, {{dm::pool_id(0), PoolState::up, false, Cos::low}});
    fake_device dev(log_, dm::pool_id(0));
    buf_ref b = make_buf(dev, base, c.blocks, 'a', c.discard_buffer);
    b->done_dependency();
    settle(wb_);  // written, then synced
    std::vector<op> got = store_->ops();
    // Guards the back() and pop_back() that follow against an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().k, op::sync) << "the buffer needed a stable write";
    // The sync is checked by now; what is left has to match the case's table exactly.
    got.pop_back();
    EXPECT_EQ(got, c.expected);
    for (const op& o : got) {
      if (o.k != op::write) continue;
      // Offsets in the file become positions in the buffer: the last write of DZD is at base +
      // 8192, so it must hold bytes 8192 to 12287.
      EXPECT_TRUE(o.bytes == b->bytes().substr(size_t(o.off - base), size_t(o.len))) << "the buffer's own bytes";
    }
    EXPECT_EQ(b->write_dones.load(), 1) << "completion runs once, after the last run";
    EXPECT_EQ(b->flushed.load(), 1);
    EXPECT_EQ(b->canceled.load(), 0);
  }
}

TEST_F(WritebackBuf, OverlappingBuffersReachTheFileInLogOrder) {
  // The older buffer covers [0, 8192) and the newer [4096, 12288), so they share the block at
  // 4096.
  fake_device dev(log_, dm::pool_id(0));
  buf_ref older = make_buf(dev, 0, "DD", 'a');
  buf_ref newer = make_buf(dev, kBlock, "DD", 'n');
  dev.cache.add(*older);
  dev.cache.add(*newer);  // overlaps the older one's second block
  // Drops the owner's dependency; the one on the older buffer remains, so nothing is queued yet.
  newer->done_dependency();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).queued, 0u) << "the newer one waits for the older one";
  older->done_dependency();
  // Writing the older buffer calls its write_done(), which releases the newer one into the queue.
  settle(wb_);
  std::vector<op> got = store_->ops();
  // At least two, since syncs are recorded as well.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (op{op::write, 0, 0, 2 * kBlock, {}}));
  EXPECT_EQ(got[1], (op{op::write, 0, kBlock, 2 * kBlock, {}}));
  EXPECT_EQ(newer->flushed.load(), 1);
  EXPECT_TRUE(dev.cache.empty());
}

TEST_F(WritebackBuf, CancellingABufferCancelsItsDependents) {
  fake_device dev(log_, dm::pool_id(0));
  // The newer buffer shares the block at 4096 with the older and the newest the block at 0. Those
  // two don't overlap each other, so both depend directly on the older one.
  buf_ref older = make_buf(dev, 0, "DD", 'a');
  buf_ref newer = make_buf(dev, kBlock, "DD", 'n');
  buf_ref newest = make_buf(dev, 0, "D", 'z');
  dev.cache.add(*older);
  dev.cache.add(*newer);
  dev.cache.add(*newest);
  // With the owners' dependencies gone, the older buffer is all that these two wait for.
  newer->done_dependency();
  newest->done_dependency();
  older->cancel();
  for (test_buf* b : {older.get(), newer.get(), newest.get()}) {
    EXPECT_EQ(b->write_dones.load(), 1);
    EXPECT_EQ(b->canceled.load(), 1);
    EXPECT_EQ(b->flushed.load(), 0);
    EXPECT_EQ(b->get_state(), io::writeback_buf::state::canceled);
  }
  // The state is no longer in_progress, so the exchange in cancel() fails and no hook runs again.
  older->cancel();  // a second cancel does nothing
  EXPECT_EQ(older->canceled.load(), 1);
  run_all(wb_);
  EXPECT_TRUE(store_->ops().empty()) << "nothing was queued for writing";
}

TEST_F(WritebackBuf, NoStableWriteIsCleanAtOnceAndLetsTheTimerSyncThePool) {
  fake_device dev(log_, dm::pool_id(0));
  buf_ref b = make_buf(dev, 0, "D");
  // Takes the branch of process_write_completion() that calls mark_clean() at once instead of
  // adding to the flush queue.
  b->stable = false;
  b->done_dependency();
  wb_.write_data_all();
  EXPECT_EQ(b->flushed.load(), 1) << "clean without a sync";
  // Two ticks are needed: the first notes the unsynced data, the second finds it still there and
  // queues the pool.
  wb_.flush_timer_cb();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty_data, io::len(4096)) << "the thread's counter went from 0 to 4096";
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_flushq_skipped_, 1u);
  EXPECT_FALSE(wb_.info(dm::pool_id(0)).dirty) << "first tick: noted only";
  wb_.flush_timer_cb();
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "second tick: the pool is queued for a sync";
  // Even though the buffer is long clean, its pool still gets a sync in the end.
  run_all(wb_);
  EXPECT_EQ(store_->ops().back().k, op::sync);
}

TEST_F(WritebackBuf, TheOwnersCounterIsLeftAloneWhenItHoldsData) {
  fake_device dev(log_, dm::pool_id(0));
  wb_.add_flushq(make_buf(dev, 0, "D"), io::len(100), false);  // counted as 4096
  // 8192 bytes that need no stable write. Added to the counter they would make 12288, and put in
  // its place 8192; the check below expects the 4096 to stand.
  buf_ref b = make_buf(dev, 0, "DD");
  b->stable = false;
  b->done_dependency();
  wb_.write_data_all();
  wb_.flush_dirty_pools();
  EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty_data, io::len(4096)) << "not raised, not reset";
  run_all(wb_);
}

TEST_F(WritebackBuf, ASecondForceSyncJoinsAWaitingDevice) {
  sm::testing::ensure_engine();
  fake_device dev(log_, dm::pool_id(0));
  auto* a = new Recorder();
  auto* b = new Recorder();
  a->run_start_event(sm::create, nullptr);
  b->run_start_event(sm::create, nullptr);
  // Generations are compared with this starting value, so the test doesn't depend on syncs that
  // ran before.
  const uint64_t gen0 = wb_.info(dm::pool_id(0)).sync_gen;
  io::force_sync(dev, a);
  io::force_sync(dev, b);
  EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_sync_no_dbufs_, 1u) << "the second call joined";
  wb_.sync();
  drain();
  EXPECT_EQ(a->log.back().event, sm::success);
  EXPECT_EQ(b->log.back().event, sm::success);
  EXPECT_EQ(wb_.info(dm::pool_id(0)).sync_gen, gen0 + 1) << "one sync told both";
  run_all(wb_);
  // The joined call must not leave a second sync behind for run_all() to find.
  EXPECT_EQ(wb_.info(dm::pool_id(0)).sync_gen, gen0 + 1);
  a->release();
  b->release();
}

// A device's sync waiters hear of the sync in the order they came; a
// device with none is told nothing.
TEST_F(WritebackBuf, SyncTellsTheDevicesWaitersInTheOrderTheyCame) {
  sm::testing::ensure_engine();
  fake_device idle(log_, dm::pool_id(1));
  // A generation beyond the pool's current one would wake any waiter, so this shows that an empty
  // queue is left alone.
  idle.sync_done(wb_.info(dm::pool_id(1)).sync_gen + 1);
  EXPECT_EQ(idle.num_fsync_waiters(), 0u);

  fake_device dev(log_, dm::pool_id(0));
  std::vector<int> told;
  std::vector<Recorder*> waiters;
  for (int i = 0; i < 4; ++i) {
    auto* r = new Recorder();
    // Each hook records its own index, captured by value; told then shows the order in which the
    // machines got success.
    r->hook = [&told, i](Recorder&, sm::Event e, void*) {
      if (e == sm::success) told.push_back(i);
    };
    r->run_start_event(sm::create, nullptr);
    waiters.push_back(r);
  }
  for (Recorder* r : waiters) io::force_sync(dev, r);
  // Registering alone wakes nobody: all four still wait until the sync.
  EXPECT_EQ(dev.num_fsync_waiters(), 4u);
  wb_.sync();
  drain();
  EXPECT_EQ(told, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(dev.num_fsync_waiters(), 0u);
  run_all(wb_);
  for (Recorder* r : waiters) r->release();
}

TEST_F(WritebackBuf, AForceSyncDuringARunningSyncWaitsForTheNextOne) {
  sm::testing::ensure_engine();
  fake_device dev(log_, dm::pool_id(0));
  auto* a = new Recorder();
  auto* b = new Recorder();
  a->run_start_event(sm::create, nullptr);
  b->run_start_event(sm::create, nullptr);
  const uint64_t gen0 = wb_.info(dm::pool_id(0)).sync_gen;
  // a is registered before the sync starts, so the first sync, generation gen0 + 1, answers it.
  io::force_sync(dev, a);
  // The race: the sync has taken the pool's devices; b's data may reach
  // the file only now, so this sync must not answer b.
  wb_.after_take = [&](dm::pool_id) {
    wb_.after_take = nullptr;
    io::force_sync(dev, b);
  };
  wb_.sync();
  drain();
  EXPECT_EQ(a->log.back().event, sm::success);
  // Its one entry is the create event; success would have made it two.
  EXPECT_EQ(b->log.size(), 1u) << "b only got its create";
  EXPECT_TRUE(wb_.info(dm::pool_id(0)).dirty) << "the next sync is queued";
  // The second sync, generation gen0 + 2, started after b registered and so may answer it.
  wb_.sync();
  drain();
  EXPECT_EQ(b->log.back().event, sm::success);
  EXPECT_EQ(wb_.info(dm::pool_id(0)).sync_gen, gen0 + 2);
  EXPECT_EQ(dev.num_fsync_waiters(), 0u);
  run_all(wb_);
  a->release();
  b->release();
}

// ---- native AIO ----------------------------------------------------------------------

struct aio_hooks final : io::kaio::pool_hooks {
  // No worker pool stands behind these hooks: the test thread collects completions in complete(),
  // so there is nobody to wake or to count for.
  void work_added(size_t) override {}
  void work_consumed() override {}
  void work_done() override {}
  void wake_up_workers(size_t) override {}
};

// Adds a real file and a kaio context to the list, for devices that write through native AIO.
class WritebackAio : public list_fixture {
 protected:
  void SetUp() override {
    list_fixture::SetUp();
    path_ = dir_.path + "/replica";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    wb_.set_aio(&k_);
    // Discards have to reach the file, because a test reads it back and expects zeroes where a
    // block was discarded.
    store_->punch = true;
  }
  void TearDown() override {
    // k_ belongs to this class and is destroyed before the base's list, so the list lets go of it
    // here.
    wb_.set_aio(nullptr);
    ::close(fd_);
    list_fixture::TearDown();
  }
  // Collects completions until `n` buffers are done (as a worker would).
  void complete(std::function<bool()> done) {
    // Gives up after 1000 rounds of at most 100 ms in poll() and reports nothing itself, so
    // callers check the result afterwards.
    for (int i = 0; i < 1000 && !done(); ++i) {
      pollfd p{k_.poll_fd(), POLLIN, 0};
      (void)poll(&p, 1, 100);
      io::kaio::run(&k_);
    }
  }
  static void eexist_once(void* ctx, io_event& ev) {
    auto* n = static_cast<int*>(ctx);
    // Counts every event but alters the first alone, so the resubmitted write gets its real
    // result.
    if ((*n)++ == 0) ev.res = -EEXIST;
  }
  static void short_write(void*, io_event& ev) {
    // A write of 8192 bytes appears as 7680; errors pass unchanged.
    if (ev.res > 0) ev.res -= 512;
  }

  log_test::temp_dir dir_;
  std::string path_;
  int fd_ = -1;
  aio_hooks hooks_;
  // Declared after hooks_, whose address it takes, so the hooks are constructed first and
  // destroyed last.
  io::kaio k_{&hooks_, 64};
};

TEST_F(WritebackAio, EexistIsResubmittedForWholeAndRunWrites) {
  // DDD completes through the buffer's own aio_complete(), DZD through one item per run of data.
  for (const char* blocks : {"DDD", "DZD"}) {
    SCOPED_TRACE(blocks);
    int seen = 0;
    k_.set_event_filter(eexist_once, &seen);
    fake_device dev(log_, dm::pool_id(0), fd_, true);
    buf_ref b = make_buf(dev, 0, blocks, 'q');
    b->done_dependency();
    wb_.write_data_all();
    // write_done() runs when a completion is collected, not when write_data_all() returns.
    complete([&] { return b->write_dones.load() == 1; });
    EXPECT_EQ(b->write_dones.load(), 1);
    // DDD gives two events, the refused one and its repeat. DZD gives three, as it has two runs of
    // data.
    EXPECT_GE(seen, 2) << "the refused write went in again";
    settle(wb_);
    EXPECT_EQ(b->flushed.load(), 1);
    std::string back(b->bytes().size(), '\0');
    ASSERT_EQ(::pread(fd_, back.data(), back.size(), 0), ssize_t(back.size()));
    // Both passes use the same file. The first leaves data in the middle block, so the zeroes read
    // there in the second come from the discard.
    EXPECT_TRUE(back == b->bytes()) << "the file holds the buffer, its zero block a hole";
    // The filter holds a pointer to seen, which goes out of scope with this pass.
    k_.set_event_filter(nullptr, nullptr);
  }
}

// A pool may hold files of both kinds. A run is of one kind: an O_DIRECT
// run leaves the pool to other workers (native AIO submissions may overlap),
// a page-cache run holds it and stops at the next O_DIRECT buffer, so one
// item never writes page-cache buffers while another item of the pool does.
TEST_F(WritebackAio, ARunIsOfOneKindAndOnlyAPageCacheRunHoldsThePool) {
  fake_device direct(log_, dm::pool_id(0), fd_, true, 1), cached(log_, dm::pool_id(0), fd_, false, 2);
  struct Step {
    size_t written;      // buffers the item writes
    bool cached_run;     // through the page cache
  };
  const std::string kinds = "DDCCD";  // O_DIRECT or page cache, in queue order
  // DDCCD splits into DD, CC and D: a run ends where the kind changes, though all five buffers are
  // in one queue.
  const Step steps[] = {{2, false}, {2, true}, {1, false}};
  std::vector<buf_ref> bufs;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // One block each at 0, 4096, 8192 and so on: nothing overlaps, so just the kind can end a run.
    bufs.push_back(make_buf(kinds[i] == 'D' ? direct : cached, int64_t(i) * kBlock, "D", char('a' + i)));
    bufs.back()->done_dependency();
  }
  size_t first = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(first);
    const size_t before = store_->ops().size();
    // One call writes one run; the buffers behind it must stay untouched, which the loop below
    // checks.
    wb_.write_data_all();
    complete([&] {
      for (size_t k = first; k < first + st.written; ++k)
        if (bufs[k]->write_dones.load() != 1) return false;
      return true;
    });
    for (size_t k = 0; k < bufs.size(); ++k)
      EXPECT_EQ(bufs[k]->write_dones.load(), k < first + st.written ? 1 : 0) << "buffer " << k;
    // O_DIRECT writes go through kaio and not through the store, so the store counts none for
    // those steps.
    EXPECT_EQ(store_->blocks_written(before), st.cached_run ? st.written : 0u) << "page-cache writes";
    const auto info = wb_.info(dm::pool_id(0));
    EXPECT_FALSE(info.writing);
    // After the three steps 2, 4 and 5 of the 5 buffers are written, so work is pending after the
    // first two and not after the last.
    EXPECT_EQ(info.pending, first + st.written < bufs.size()) << "the rest left to any worker";
    first += st.written;
  }
  EXPECT_EQ(pending_items(), baseline_);
  settle(wb_);
  for (auto& b : bufs) EXPECT_EQ(b->flushed.load(), 1);
}

TEST_F(WritebackAio, AShortAioWriteEndsTheProcessAfterTheReport) {
  // In this style the child process runs the test again from its start, with its own threads,
  // instead of going on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        k_.set_event_filter(short_write, nullptr);
        fake_device dev(log_, dm::pool_id(0), fd_, true);
        buf_ref b = make_buf(dev, 0, "DD");
        b->done_dependency();
        wb_.write_data_all();
        complete([&] { return false; });
      },
      "unrecoverable node error 1 at .*aio_complete");
}

TEST_F(WritebackBuf, AFailedDiscardEndsTheProcessAfterTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The single zero block makes one discard, so the first discard is the one to fail.
  store_->fail_discard_at = 1;
  EXPECT_DEATH(
      {
        fake_device dev(log_, dm::pool_id(0));
        buf_ref b = make_buf(dev, 0, "Z");
        b->done_dependency();
        wb_.write_data_all();
      },
      "discard dev 7 at 0 for 4096 failed: .*\n.*unrecoverable node error 1 at .*do_discard");
  store_->fail_discard_at = 0;
}

}  // namespace
