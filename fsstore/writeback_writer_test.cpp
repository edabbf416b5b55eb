// One writer at a time per pool: a worker writing a pool's page-cache runs
// holds the pool, other workers pick other pools meanwhile, the holder
// takes what was queued while it wrote (within a run's bounds), and a
// pool stopped at its dirty limit during the hold stays suspended until its
// sync begins. The holder is a thread of the test whose first write waits
// at a gate, so every interleaving below is fixed, not left to timing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/writeback_test_util.h"

namespace {

using namespace wb_test;

constexpr int kHeldFd = -10, kOtherFd = -11;

// Holds the first write of kHeldFd until opened; every later write passes.
class write_gate {
 public:
  void arrive() {
    std::unique_lock l(m_);
    if (used_) return;
    used_ = true;
    inside_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void wait_inside() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return inside_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool used_ = false, inside_ = false, open_ = false;
};

class WritebackWriter : public list_fixture {
 protected:
  void SetUp() override {
    baseline_ = pending_items();
    start(default_config(), {{dm::pool_id(0), PoolState::up, false, Cos::low},
                             {dm::pool_id(1), PoolState::up, false, Cos::low}});
    store_->write_hook = [this](int fd, int64_t) {
      if (fd == kHeldFd) gate_->arrive();
    };
  }
  void TearDown() override {
    gate_->open();
    if (holder_.joinable()) holder_.join();
    list_fixture::TearDown();
  }
  // A new list and gate for the next case of a table.
  void fresh() {
    if (!holder_.joinable() && first_ == nullptr) return;
    TearDown();
    gate_ = std::make_unique<write_gate>();
    first_.reset();
    store_->clear();
    SetUp();
  }
  // A worker's item on a thread of its own, stopped inside its first write
  // of pool 0 (the only pool with buffers when it starts).
  void start_holder() {
    first_ = make_buf(held_, 0, "D");
    first_->done_dependency();
    holder_ = std::thread([this] { wb_.write_data_all(); });
    gate_->wait_inside();
  }
  void finish_holder() {
    gate_->open();
    holder_.join();
  }
  // Buffers of one block each: adjacent ones may share a write.
  size_t blocks_of(int fd) { return store_->blocks_written(0, fd); }

  fake_device held_{log_, dm::pool_id(0), kHeldFd};
  fake_device other_{log_, dm::pool_id(1), kOtherFd};
  std::unique_ptr<write_gate> gate_ = std::make_unique<write_gate>();
  std::thread holder_;
  buf_ref first_;
};

// Buffers arrive for the held pool while its writer is inside pwritev, as
// under a steady stream of small writes: no other worker may write that
// pool meanwhile (its replica file's lock would have them spin), yet they
// still write other pools, and the holder takes the arrivals before it
// lets go, as far as one run's bounds reach; what is left past them is
// pending again, counted, for the next item.
TEST_F(WritebackWriter, OneWorkerAtATimeWritesAPoolAndTakesWhatArrivesMeanwhile) {
  struct Case {
    const char* what;
    int arrivals;         // 4 KiB buffers of the held pool during its write
    size_t left_pending;  // buffers the holder leaves to the next item
  };
  const size_t max_bufs = io::writeback_list::max_run_bufs;
  const Case cases[] = {
      {"a few: the holder writes them all", 3, 0},
      {"more than a run: the rest goes to the next item", int(max_bufs) + 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    start_holder();
    EXPECT_TRUE(wb_.info(dm::pool_id(0)).writing);
    std::vector<buf_ref> bufs;
    for (int i = 1; i <= c.arrivals; ++i) {
      bufs.push_back(make_buf(held_, i * kBlock, "D"));
      bufs.back()->done_dependency();
    }
    buf_ref other = make_buf(other_, 0, "D");
    other->done_dependency();
    EXPECT_FALSE(wb_.info(dm::pool_id(0)).pending) << "held: no other worker selects it";
    EXPECT_EQ(pending_items(), baseline_ + 2) << "the holder's first buffer and the other pool's";

    // Another worker meanwhile: the other pool, then nothing.
    wb_.write_data_all();
    EXPECT_EQ(other->write_dones.load(), 1) << "other pools are written meanwhile";
    wb_.write_data_all();
    EXPECT_EQ(blocks_of(kHeldFd), 1u) << "only the holder's write of the held pool";
    EXPECT_EQ(tq::thread_pool::instance().pending_work() & (1ull << tq::thread_pool::data_writeback_low), 0u)
        << "nothing another worker could take";

    finish_holder();
    EXPECT_EQ(store_->write_peak(kHeldFd), 1) << "one write of the pool's file at a time";
    const auto info = wb_.info(dm::pool_id(0));
    EXPECT_FALSE(info.writing);
    EXPECT_EQ(info.queued, c.left_pending);
    EXPECT_EQ(info.pending, c.left_pending != 0);
    EXPECT_EQ(pending_items(), baseline_ + long(c.left_pending)) << "what is left is counted again";
    EXPECT_EQ(blocks_of(kHeldFd), std::min(size_t(c.arrivals) + 1, max_bufs));

    settle(wb_);
    EXPECT_EQ(pending_items(), baseline_);
    EXPECT_EQ(first_->flushed.load(), 1);
    for (auto& b : bufs) EXPECT_EQ(b->flushed.load(), 1);
    const std::vector<op> ops = store_->ops();
    int64_t last = -1;
    for (const op& o : ops) {
      if (o.k != op::write || o.fd != kHeldFd) continue;
      EXPECT_GT(o.off, last) << "queue order";
      last = o.off;
    }
  }
}

// The pool reaches its dirty limit while held: the holder stops after its
// write and leaves the pool suspended, as an unheld pool would be, until
// its sync begins. A sync that begins during the hold lets the holder go on
// and makes no second writer.
TEST_F(WritebackWriter, AHeldPoolAtItsLimitStopsUntilItsSyncBegins) {
  struct Case {
    const char* what;
    bool sync_during_hold;
  };
  const Case cases[] = {
      {"suspended: the queue waits for the sync", false},
      {"the sync began during the hold: the holder goes on", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    start_holder();
    std::vector<buf_ref> bufs;
    for (int i = 1; i <= 2; ++i) {
      bufs.push_back(make_buf(held_, i * kBlock, "D"));
      bufs.back()->done_dependency();
    }
    wb_.add_flushq(make_buf(held_, MiB, "D"), io::len(25 * MiB), false);
    EXPECT_EQ(wb_.info(dm::pool_id(0)).susp_count, 1u);
    if (c.sync_during_hold) {
      wb_.sync();
      EXPECT_FALSE(wb_.info(dm::pool_id(0)).pending) << "still held: no second writer";
      wb_.write_data_all();
      EXPECT_EQ(blocks_of(kHeldFd), 1u);
    }
    finish_holder();
    auto info = wb_.info(dm::pool_id(0));
    EXPECT_FALSE(info.writing);
    EXPECT_EQ(store_->write_peak(kHeldFd), 1);
    if (c.sync_during_hold) {
      EXPECT_EQ(info.queued, 0u) << "the holder took the queue";
    } else {
      EXPECT_EQ(info.queued, 2u) << "stopped at the limit";
      EXPECT_FALSE(info.pending);
      wb_.write_data_all();
      EXPECT_EQ(bufs[0]->write_dones.load(), 0) << "suspended until the sync begins";
      wb_.sync();
      EXPECT_TRUE(wb_.info(dm::pool_id(0)).pending) << "writing resumes as the sync begins";
    }
    settle(wb_);
    EXPECT_EQ(pending_items(), baseline_);
    for (auto& b : bufs) EXPECT_EQ(b->flushed.load(), 1);
  }
}

// Buffers that ask for a sync now arrive while the pool is held, as a
// resync's writes do when a log batch lets hundreds go at once. A plain one
// queues the sync at its completion, so that the sync starts with the first
// buffers and the rest wait for it to end and for another; one that may
// wait for the run (sync_after_run) leaves the sync to the holder, which
// asks for it once it lets the pool go with the queue written: one sync
// covers the burst. Past a run's bounds the next item's holder asks, unless
// the first buffer has waited longer than the bound on that wait.
TEST_F(WritebackWriter, ABurstsSyncWaitsUntilTheHolderHasWrittenTheBurst) {
  struct Case {
    const char* what;
    bool after_run;
    int arrivals;
    bool stall;                     // the holder's last write outlasts the bound
    bool dirty_at_last_completion;  // a sync was queued before the last one was written
    bool dirty_after_hold;          // a sync was queued when the first holder let go
    uint64_t syncs;                 // when everything is written and synced
  };
  const int max_bufs = int(io::writeback_list::max_run_bufs);
  const Case cases[] = {
      {"plain: the first completion queues the sync", false, 3, false, true, true, 1},
      {"after the run: the holder queues it as it lets go", true, 3, false, false, true, 1},
      {"after the run, past its bounds: the next holder queues it", true, max_bufs + 5, false, false, false, 1},
      {"past its bounds after a wait over the bound: the first holder queues it, the next one another", true,
       max_bufs + 5, true, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    start_holder();
    std::vector<buf_ref> bufs;
    bool dirty_at_last = false;
    for (int i = 1; i <= c.arrivals; ++i) {
      bufs.push_back(make_buf(held_, i * kBlock, "D"));
      bufs.back()->sync_now = true;
      bufs.back()->after_run = c.after_run;
    }
    const size_t last_of_hold = size_t(std::min(c.arrivals, max_bufs - 1)) - 1;
    bufs[last_of_hold]->on_write_done = [&](test_buf&) {
      dirty_at_last = wb_.info(dm::pool_id(0)).dirty;
      // Time passing, not a wait for another thread: the holder is the
      // only one at work here.
      if (c.stall) std::this_thread::sleep_for(io::writeback_list::max_sync_after_run_wait + std::chrono::milliseconds(5));
    };
    for (auto& b : bufs) b->done_dependency();
    finish_holder();
    EXPECT_EQ(dirty_at_last, c.dirty_at_last_completion);
    EXPECT_EQ(wb_.info(dm::pool_id(0)).dirty, c.dirty_after_hold);
    EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_syncs_, 0u);
    settle(wb_);
    EXPECT_EQ(wb_.info(dm::pool_id(0)).stats.num_syncs_, c.syncs) << "one sync covers what one holder wrote";
    EXPECT_EQ(pending_items(), baseline_);
    for (auto& b : bufs) EXPECT_EQ(b->flushed.load(), 1);
    EXPECT_FALSE(wb_.info(dm::pool_id(0)).dirty);
  }
}

// Bursts of such buffers from several threads while several workers write
// and sync the pool, with neither the flush timer nor a flush pass: every
// buffer still ends clean, so no sync left to a holder is lost.
TEST_F(WritebackWriter, EveryBurstIsSyncedWithoutTheTimerUnderConcurrentWorkers) {
  gate_->open();
  constexpr int kProducers = 3, kBursts = 40, kPerBurst = 40;
  std::atomic<int> produced{0};
  std::vector<buf_ref> bufs(size_t(kProducers) * kBursts * kPerBurst);
  const auto all_clean = [&] {
    for (auto& b : bufs)
      if (!b || b->flushed.load() == 0) return false;
    return true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kBursts; ++k) {
        std::vector<buf_ref> burst;
        for (int i = 0; i < kPerBurst; ++i) {
          const size_t n = (size_t(t) * kBursts + size_t(k)) * kPerBurst + size_t(i);
          buf_ref b = make_buf(held_, int64_t(n) * 2 * kBlock, "D");
          b->sync_now = true;
          b->after_run = true;
          bufs[n] = b;
          burst.push_back(std::move(b));
        }
        for (auto& b : burst) b->done_dependency();
        produced.fetch_add(kPerBurst);
      }
    });
  }
  std::atomic<bool> done{false};
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      while (!done.load()) {
        wb_.write_data_all();
        wb_.sync();
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(produced.load() == int(bufs.size()) && all_clean()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(all_clean()) << "a burst's sync was never asked for";
  run_all(wb_);
  EXPECT_EQ(pending_items(), baseline_);
}

}  // namespace
