#include "runtime/kaio.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "runtime/kaio_test_util.h"
#include "runtime/thread_pool.h"

namespace {

using kaio_test::write_item;
using namespace std::chrono_literals;

// Records what the engine tells the pool, with the pool's own rule that a
// class counter never goes below zero.
struct recording_pool final : io::kaio::pool_hooks {
  void work_added(size_t n) override {
    counter += static_cast<long>(n);
    bit = true;
    ++added_calls;
  }
  void work_consumed() override {
    EXPECT_GT(counter, 0) << "consumed more aio_pending items than were added";
    --counter;
  }
  void work_done() override { bit = false; }
  void wake_up_workers(size_t n) override { wakes += static_cast<long>(n); }

  long counter = 0;
  bool bit = false;
  long added_calls = 0;
  long wakes = 0;
};

class Kaio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir_.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
    std::string f = dir_.path() + "/data";
    fd_ = open(f.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    ASSERT_GE(fd_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  std::unique_ptr<io::kaio> engine(int max_events = 64) {
    return std::make_unique<io::kaio>(&pool_, max_events);
  }
  std::vector<std::unique_ptr<write_item>> make_items(io::kaio& k, int n) {
    std::vector<std::unique_ptr<write_item>> v;
    for (int i = 0; i < n; ++i)
      v.push_back(std::make_unique<write_item>(&k, fd_, uint64_t(i) * 4096, uint8_t(i + 1)));
    return v;
  }
  // Waits (bounded) until the completion descriptor is readable, then
  // collects, as the worker serving the poll item does.
  bool collect(io::kaio& k) {
    pollfd p{k.poll_fd(), POLLIN, 0};
    int r = poll(&p, 1, 10000);
    if (r != 1) return false;
    io::kaio::run(&k);
    return true;
  }
  // Plays the pool: collects and takes announced steps until pred holds.
  bool drive(io::kaio& k, const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      while (pool_.bit) k.process_pending_queue();
      if (pred()) break;
      if (k.num_in_progress() > 0 && !collect(k)) return false;
    }
    return true;
  }
  static bool all_done(const std::vector<std::unique_ptr<write_item>>& v) {
    for (auto& i : v)
      if (!i->done.load(std::memory_order_acquire)) return false;
    return true;
  }
  void expect_on_disk(const std::vector<std::unique_ptr<write_item>>& v) {
    kaio_test::aligned_buf b(4096);
    for (auto& i : v) {
      ASSERT_EQ(pread(fd_, b.data(), 4096, static_cast<off_t>(i->offset)), 4096);
      EXPECT_EQ(memcmp(b.data(), i->buf.data(), 4096), 0) << "block at " << i->offset;
    }
  }
  void expect_counters_settled(io::kaio& k) {
    EXPECT_EQ(pool_.counter, 0);
    EXPECT_EQ(k.pending_steps(), 0);
    EXPECT_EQ(k.num_waiting(), 0u);
    EXPECT_EQ(k.num_in_progress(), 0);
    // A last step (the pool runs one while the bit is set) reports done.
    if (pool_.bit) k.process_pending_queue();
    EXPECT_FALSE(pool_.bit);
  }

  kaio_test::scratch_dir dir_;
  int fd_ = -1;
  recording_pool pool_;
};

TEST_F(Kaio, LimitIsClampedToTheContext) {
  struct Case {
    int max_events;
    long option;
    int want;
  };
  const Case cases[] = {
      {64, 0, 1},  {64, -5, 1},       {64, 1, 1},     {64, 64, 64}, {64, 65, 64},
      {64, 4096, 64}, {4096, 1024, 1024}, {4096, 4097, 4096}, {4096, 1L << 40, 4096}, {10000, 5000, 4096},
  };
  for (const auto& c : cases) {
    io::kaio k(&pool_, c.max_events);
    k.config(c.option);
    EXPECT_EQ(k.max_in_progress(), c.want) << c.max_events << " " << c.option;
  }
  io::kaio fresh(&pool_, 64);
  EXPECT_EQ(fresh.max_in_progress(), 64);  // 1024 by default, within the context
}

// A limit outside the context's size would make the kernel refuse
// submissions (ending the process); one below 1 would queue for ever.
TEST_F(Kaio, OutOfRangeLimitsStillCompleteEverySubmission) {
  for (long option : {0L, -1L, 100000L}) {
    SCOPED_TRACE(option);
    auto k = engine(32);
    k->config(option);
    auto items = make_items(*k, 96);
    int peak = 0;
    for (auto& i : items) {
      i->on_complete = [&](write_item&, io_event&) { peak = std::max(peak, k->num_in_progress()); };
      k->submit(*i);
    }
    ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
    EXPECT_LE(peak, k->max_in_progress());
    for (auto& i : items) EXPECT_EQ(i->results, std::vector<int64_t>{4096});
    expect_counters_settled(*k);
  }
}

TEST_F(Kaio, InFlightStaysUnderTheLimitAndWaitingItemsLeaveInOrder) {
  constexpr int kN = 48, kLimit = 4;
  auto k = engine();
  k->config(kLimit);
  auto items = make_items(*k, kN);
  int peak = 0;
  bool overtaken = false;
  for (auto& i : items) {
    // Waiting items are always the newest ones: anything that completed was
    // among the first (N - waiting) submitted.
    i->on_complete = [&](write_item& self, io_event&) {
      peak = std::max(peak, k->num_in_progress());
      int idx = static_cast<int>(self.offset / 4096);
      if (idx >= kN - static_cast<int>(k->num_waiting())) overtaken = true;
    };
    k->submit(*i);
  }
  EXPECT_EQ(k->num_in_progress(), kLimit);
  EXPECT_EQ(k->num_waiting(), size_t(kN - kLimit));
  EXPECT_EQ(pool_.added_calls, 0);  // queuing signals nothing
  ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
  EXPECT_LE(peak, kLimit);
  EXPECT_FALSE(overtaken);
  expect_on_disk(items);
  expect_counters_settled(*k);
  // One step per waiting item, each with one wake-up.
  EXPECT_EQ(pool_.wakes, kN - kLimit);
}

TEST_F(Kaio, NewSubmissionGoesBehindWaitingItemsEvenWithRoom) {
  auto k = engine();
  k->config(1);
  auto items = make_items(*k, 3);  // A in flight, B waits
  k->submit(*items[0]);
  k->submit(*items[1]);
  k->config(8);  // room now, but B waits
  k->submit(*items[2]);
  EXPECT_EQ(k->num_in_progress(), 1);
  EXPECT_EQ(k->num_waiting(), 2u);

  ASSERT_TRUE(collect(*k));  // A completes: B and C get a step each
  ASSERT_TRUE(items[0]->done);
  EXPECT_EQ(pool_.counter, 2);
  EXPECT_EQ(pool_.wakes, 2);
  k->process_pending_queue();  // takes the oldest: B
  EXPECT_EQ(k->num_waiting(), 1u);
  while (!items[1]->done) ASSERT_TRUE(collect(*k));  // no step: C still waits
  EXPECT_FALSE(items[2]->done);
  EXPECT_EQ(k->num_waiting(), 1u);
  ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
  expect_counters_settled(*k);
}

// Steps that find nothing to submit give their announced item back, so the
// pool's class counter returns to zero: two completions while one item
// waits announce one step, not two.
TEST_F(Kaio, StepsThatFindNothingKeepThePoolCounterExact) {
  auto k = engine();
  k->config(2);
  auto items = make_items(*k, 3);
  for (auto& i : items) k->submit(*i);  // A, B in flight; C waits
  while (!(items[0]->done && items[1]->done)) ASSERT_TRUE(collect(*k));  // no step yet
  EXPECT_EQ(pool_.counter, 1);
  EXPECT_EQ(pool_.wakes, 1);
  k->process_pending_queue();  // submits C
  EXPECT_EQ(pool_.counter, 0);
  EXPECT_TRUE(pool_.bit);
  k->process_pending_queue();  // finds the queue empty
  EXPECT_FALSE(pool_.bit);
  EXPECT_EQ(pool_.counter, 0);
  ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
  expect_counters_settled(*k);
}

TEST_F(Kaio, StepAtTheLimitSubmitsNothingAndReportsDone) {
  auto k = engine();
  k->config(1);
  auto items = make_items(*k, 2);
  k->submit(*items[0]);
  k->submit(*items[1]);
  // A step the pool runs with the bit set but nothing announced: limit
  // reached, nothing submitted, type done, counter untouched.
  pool_.bit = true;
  k->process_pending_queue();
  EXPECT_FALSE(pool_.bit);
  EXPECT_EQ(pool_.counter, 0);
  EXPECT_EQ(k->num_waiting(), 1u);
  EXPECT_EQ(k->num_in_progress(), 1);
  // Queue empty: same.
  ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
  pool_.bit = true;
  k->process_pending_queue();
  EXPECT_FALSE(pool_.bit);
  expect_counters_settled(*k);
}

TEST_F(Kaio, BurstWithRandomInterleavingLeavesNoCounterDrift) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto k = engine();
    int limit = 1 + round * 3;
    k->config(limit);
    auto items = make_items(*k, 150);
    int peak = 0;
    size_t next = 0;
    for (auto& i : items)
      i->on_complete = [&](write_item&, io_event&) { peak = std::max(peak, k->num_in_progress()); };
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!all_done(items)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      switch (rng() % 3) {
        case 0:  // a burst of submissions
          for (int b = rng() % 8; b >= 0 && next < items.size(); --b) k->submit(*items[next++]);
          break;
        case 1:  // one pool step (possibly a spare one while the bit is set)
          if (pool_.bit) k->process_pending_queue();
          break;
        default:
          if (k->num_in_progress() > 0) ASSERT_TRUE(collect(*k));
          else if (next < items.size()) k->submit(*items[next++]);
          else while (pool_.bit) k->process_pending_queue();
      }
      EXPECT_LE(k->num_in_progress(), limit);
      EXPECT_GE(pool_.counter, 0);
    }
    EXPECT_LE(peak, limit);
    expect_on_disk(items);
    expect_counters_settled(*k);
  }
}

TEST_F(Kaio, ExistsResultResubmitsTheSameItem) {
  auto k = engine();
  k->config(2);
  auto items = make_items(*k, 6);
  // The kernel never answers -17 on its own; the filter turns the first
  // completion of items 1 and 4 into it.
  struct inject {
    std::vector<write_item*> targets;
    std::vector<int> seen;
  } inj;
  inj.targets = {items[1].get(), items[4].get()};
  inj.seen.assign(2, 0);
  k->set_event_filter(
      [](void* ctx, io_event& ev) {
        auto* in = static_cast<inject*>(ctx);
        for (size_t t = 0; t < in->targets.size(); ++t)
          if (ev.data == reinterpret_cast<uintptr_t>(static_cast<io::kaio::item*>(in->targets[t])) &&
              in->seen[t]++ == 0)
            ev.res = -EEXIST;
      },
      &inj);
  for (auto& i : items) k->submit(*i);
  ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
  for (int i = 0; i < 6; ++i) {
    if (i == 1 || i == 4)
      EXPECT_EQ(items[i]->results, (std::vector<int64_t>{-EEXIST, 4096})) << i;
    else
      EXPECT_EQ(items[i]->results, std::vector<int64_t>{4096}) << i;
  }
  expect_on_disk(items);
  expect_counters_settled(*k);
}

TEST_F(Kaio, IoErrorReachesItsItemAndTheEngineGoesOn) {
  auto k = engine();
  k->config(2);
  auto items = make_items(*k, 4);
  // Direct I/O at an offset that is not sector aligned fails in the kernel
  // after the submission was accepted.
  items[1]->cb_.aio_offset = 1;
  for (auto& i : items) k->submit(*i);
  ASSERT_TRUE(drive(*k, [&] { return all_done(items); }));
  EXPECT_EQ(items[1]->results, std::vector<int64_t>{-EINVAL});
  for (int i : {0, 2, 3}) EXPECT_EQ(items[i]->results, std::vector<int64_t>{4096}) << i;
  expect_counters_settled(*k);
}

// The engine inside a real worker pool: completions arrive through the
// shared poll set and run on workers, queued submissions are taken by
// aio_pending steps on workers, and the pool's io_high counter and the
// type's bit settle when the burst is over.
TEST_F(Kaio, CompletionsRunOnWorkersThroughThePollSet) {
  tq::thread_pool pool;
  io::kaio::pool_adapter adapter(pool);
  io::kaio k(&adapter, 64);
  k.config(4);
  tq::work_sources src;
  src.aio = &k;
  pool.set_work_sources(src);
  tq::thread_pool::options o;
  o.num_threads = 4;
  pool.init(o, nullptr);

  constexpr int kN = 96;
  auto items = make_items(k, kN);
  std::atomic<int> off_worker{0}, peak{0}, concurrent{0}, overlap{0};
  // -17 on the first completion of every 10th item: it resubmits from its
  // completion, on the worker.
  struct inject {
    std::mutex mu;
    std::set<uintptr_t> hit;
  } inj;
  k.set_event_filter(
      [](void* ctx, io_event& ev) {
        auto* in = static_cast<inject*>(ctx);
        auto* it = static_cast<write_item*>(reinterpret_cast<io::kaio::item*>(static_cast<uintptr_t>(ev.data)));
        if (it->offset / 4096 % 10 != 0) return;
        std::lock_guard<std::mutex> g(in->mu);
        if (in->hit.insert(ev.data).second) ev.res = -EEXIST;
      },
      &inj);
  for (auto& i : items) {
    i->on_complete = [&](write_item&, io_event&) {
      if (tq::thread_pool::current_worker_id() < 0) off_worker.fetch_add(1);
      // One worker at a time serves the completion descriptor.
      if (concurrent.fetch_add(1) != 0) overlap.fetch_add(1);
      int now = k.num_in_progress();
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      concurrent.fetch_sub(1);
    };
  }
  for (auto& i : items) k.submit(*i);
  auto settled = [&] {
    return all_done(items) && k.pending_steps() == 0 && pool.items_pending(tq::thread_pool::io_high) == 0 &&
           (pool.pending_work() & (uint64_t{1} << tq::thread_pool::aio_pending)) == 0;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(settled());
  pool.shutdown();

  EXPECT_EQ(off_worker.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_LE(peak.load(), 4);
  for (int i = 0; i < kN; ++i) {
    if (i % 10 == 0)
      EXPECT_EQ(items[i]->results, (std::vector<int64_t>{-EEXIST, 4096})) << i;
    else
      EXPECT_EQ(items[i]->results, std::vector<int64_t>{4096}) << i;
  }
  expect_on_disk(items);
  EXPECT_EQ(k.num_in_progress(), 0);
  EXPECT_EQ(k.num_waiting(), 0u);
}

TEST(KaioDeathTest, RefusedSubmissionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  recording_pool pool;
  EXPECT_DEATH(
      {
        io::kaio k(&pool, 8);
        kaio_test::write_item it(&k, -1, 0, 1);  // bad descriptor: io_submit fails
        k.submit(it);
      },
      "failed to submit aio");
}

}  // namespace
