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

}  // namespace
