// Page and record allocation of the write-log buffer pool: the per-thread
// fast path, the global lists, page waiters and their cancellation, the
// record budget, and conservation under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "coordinator/shm_pool.h"
#include "coordinator/shm_pool_test_util.h"
#include "runtime/sm_test_util.h"

namespace {

using namespace shm::testing;
using shm::buf_pool;
using sm::testing::drain;
using sm::testing::Recorder;

// A started machine whose actions a test runs: run(f) delivers an event
// whose action calls f on the machine's own thread.
struct Mach {
  Recorder* m = new Recorder();
  rm::reservation res;
  std::function<void(Recorder&)> todo;
  Mach() {
    m->hook = [this](Recorder& r, sm::Event e, void*) {
      if (e == sm::retry && todo) {
        auto f = std::move(todo);
        todo = nullptr;
        f(r);
      }
    };
    m->run_start_event(sm::create, nullptr);
  }
  ~Mach() {
    drain();
    m->release();
  }
  void run(std::function<void(Recorder&)> f) {
    todo = std::move(f);
    m->send_event(sm::retry, nullptr);
    drain();
  }
  int count(sm::Event e) const {
    int n = 0;
    for (auto& x : m->log) n += x.event == e;
    return n;
  }
};

class ShmPoolAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
    ASSERT_EQ(pool.init(3, conf_for(small_geom()), dir.file("pool").c_str(), false, false), 0);
  }
  void TearDown() override {
    drain();
    pool.clear_and_unmap();
  }
  void alloc(Mach& m, iovec* iov, size_t n, uint64_t tag = 1) {
    m.run([&](Recorder& r) { pool.alloc(iov, n, r, sched::queue_parameters{tag, 1}); });
  }
  void free(iovec* iov, size_t n) { pool.free(iov, int(n)); }
  size_t total_free_pages() { return pool.max_allocs() - pool.allocated_unsafe(); }

  temp_dir dir;
  buf_pool pool;
};

// 5 pages from the thread's own list: no lock, the last 5 in list order,
// and the event comes from the machine itself before the action returns.
TEST_F(ShmPoolAlloc, FastPathTakesNoLock) {
  Mach m;
  iovec first[1];
  alloc(m, first, 1);
  EXPECT_EQ(pool.thread_free_pages(), 128u) << "the slow path refills the thread's list";
  const uint64_t locks = pool.lock_count();
  const size_t before = pool.thread_free_pages();
  iovec iov[5];
  alloc(m, iov, 5);
  EXPECT_EQ(pool.lock_count(), locks);
  EXPECT_EQ(m.count(sm::buffers_allocated), 2);
  EXPECT_EQ(pool.thread_free_pages(), before - 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(iov[i].iov_len, 4096u);
    if (i > 0) {
      EXPECT_EQ(static_cast<char*>(iov[i].iov_base), static_cast<char*>(iov[i - 1].iov_base) + 4096)
          << "pages come in list order";
    }
  }
  free(iov, 5);
  free(first, 1);
  EXPECT_EQ(pool.lock_count(), locks) << "frees below 256 stay on the thread";
  EXPECT_EQ(total_free_pages(), pool.max_allocs());
}

// 3 pages left in the global list and 10 on the thread: a request the
// thread cannot serve alone takes all 3 global pages first, then the rest
// from the end of the thread's list, and nothing is left to refill from.
TEST_F(ShmPoolAlloc, GlobalPagesFirstThenThreadPages) {
  Mach m;
  const size_t n = pool.max_allocs();
  std::vector<iovec> held(n);
  alloc(m, held.data(), n - 13);  // global: 13, thread: 0
  alloc(m, held.data() + (n - 13), 10);  // global: 3
  ASSERT_EQ(pool.free_list_size(), 3u);
  ASSERT_EQ(pool.thread_free_pages(), 0u);
  free(held.data(), 10);  // thread: 10
  ASSERT_EQ(pool.thread_free_pages(), 10u);
  std::vector<char*> global_pages;
  for (size_t i = 0; i < 3; ++i) global_pages.push_back(static_cast<char*>(held[n - 13 + 10 + i].iov_base));

  iovec iov[12];
  alloc(m, iov, 12);
  EXPECT_EQ(m.count(sm::buffers_allocated), 3);
  EXPECT_EQ(pool.free_list_size(), 0u);
  EXPECT_EQ(pool.thread_free_pages(), 1u);
  // The first 10 held pages were freed in order: the thread's list is
  // held[0..9]; its last 9 are held[1..9].
  for (int i = 0; i < 9; ++i) EXPECT_EQ(iov[3 + i].iov_base, held[1 + i].iov_base);
  for (int i = 0; i < 3; ++i) EXPECT_NE(iov[i].iov_base, nullptr);
  free(iov, 12);
  free(held.data() + 10, n - 13);
  EXPECT_EQ(total_free_pages(), pool.max_allocs());
}

// A waiter for 100 pages at the head blocks a later 1-page waiter of
// another volume until 100 pages are free, cancelled or not.
TEST_F(ShmPoolAlloc, HeadOfLineWaiterBlocksOthers) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "head cancelled" : "head waiting");
    Mach holder, big, small;
    const size_t n = pool.max_allocs();
    std::vector<iovec> held(n);
    alloc(holder, held.data(), n - 60);
    ASSERT_EQ(total_free_pages(), 60u);
    std::vector<iovec> big_iov(100);
    iovec small_iov[1];
    alloc(big, big_iov.data(), 100, 1);
    alloc(small, small_iov, 1, 2);
    EXPECT_EQ(big.count(sm::buffers_allocated), 0);
    EXPECT_EQ(small.count(sm::buffers_allocated), 0);
    if (cancel) {
      big.run([&](Recorder& r) { pool.cancel_alloc(big_iov.data(), 100, r, 1); });
      EXPECT_EQ(big.count(sm::buffers_allocated), 1) << "a cancelled waiter hears back at once";
      EXPECT_EQ(small.count(sm::buffers_allocated), 0) << "and still blocks the queue";
    }
    free(held.data(), 39);  // 99 free
    drain();
    EXPECT_EQ(small.count(sm::buffers_allocated), 0);
    free(held.data() + 39, 1);  // 100 free
    drain();
    EXPECT_EQ(big.count(sm::buffers_allocated), 1);
    if (cancel) {
      EXPECT_EQ(small.count(sm::buffers_allocated), 1) << "served once the cancelled head could have been";
    } else {
      EXPECT_EQ(small.count(sm::buffers_allocated), 0) << "the head took all 100";
      free(held.data() + 40, 1);
      drain();
      EXPECT_EQ(small.count(sm::buffers_allocated), 1);
    }
    if (!cancel) free(big_iov.data(), 100);
    free(small_iov, 1);
    free(held.data() + (cancel ? 40 : 41), n - (cancel ? 100 : 101));
    EXPECT_EQ(total_free_pages(), n);
  }
}

// Pages freed on a thread stay on its list; a thread that then goes idle
// must not keep them from a waiter. Each row parks pages on threads that
// stay alive and idle (each takes `k` pages, refilling its list, and frees
// them), then asks for `want` pages here: more than the global list and
// this thread's list hold, fewer than are free. The waiter is served at
// once, and every page is free again afterwards.
TEST_F(ShmPoolAlloc, WaiterTakesPagesParkedOnIdleThreads) {
  struct row {
    const char* name;
    std::vector<size_t> parked_by;  // pages each idle thread took and freed
    size_t want;
  };
  const row rows[] = {
      {"one idle thread holds the shortfall", {1}, pool.max_allocs()},
      {"two idle threads; a 1 MiB write after a 4 KiB and a 64 KiB one", {1, 16}, 256},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pool.clear_and_unmap();
    ASSERT_EQ(pool.init(3, conf_for(small_geom()), dir.file("pool").c_str(), true, false), 0);
    std::mutex mu;
    std::condition_variable cv;
    size_t parked = 0;
    bool done = false;
    std::vector<std::thread> idle;
    auto let_go = [&] {
      {
        std::lock_guard g(mu);
        done = true;
      }
      cv.notify_all();
      for (auto& t : idle) t.join();
    };
    for (size_t k : r.parked_by)
      idle.emplace_back([&, k] {
        std::vector<iovec> v(k);
        if (pool.try_alloc(v.data(), k)) pool.free(v.data(), int(k));
        std::unique_lock l(mu);
        ++parked;
        cv.notify_all();
        cv.wait(l, [&] { return done; });
      });
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return parked == r.parked_by.size(); });
    }
    EXPECT_LT(pool.free_list_size() + pool.thread_free_pages(), r.want) << "the row must need the parked pages";
    Mach m;
    std::vector<iovec> iov(r.want);
    alloc(m, iov.data(), r.want);
    EXPECT_EQ(m.count(sm::buffers_allocated), 1);
    if (m.count(sm::buffers_allocated) == 1) {
      free(iov.data(), r.want);
      EXPECT_EQ(total_free_pages(), pool.max_allocs());
    } else {
      // Left queued: withdraw it so that the pool can go.
      m.run([&](Recorder& rec) { pool.cancel_alloc(iov.data(), r.want, rec, 1); });
    }
    let_go();
  }
}

// cancel_alloc after the grant gives the pages back; before the grant it
// answers at once and the pages are never handed out.
TEST_F(ShmPoolAlloc, CancelAfterGrantFreesThePages) {
  Mach m;
  iovec iov[5];
  alloc(m, iov, 5, 7);
  ASSERT_EQ(m.count(sm::buffers_allocated), 1);
  EXPECT_EQ(total_free_pages(), pool.max_allocs() - 5);
  m.run([&](Recorder& r) { pool.cancel_alloc(iov, 5, r, 7); });
  EXPECT_EQ(m.count(sm::buffers_allocated), 1) << "no second event for a granted request";
  EXPECT_EQ(total_free_pages(), pool.max_allocs());
}

// Records move between the thread's list and the global one in batches
// of 64: 128 releases leave 64 here and hand 64 back.
TEST_F(ShmPoolAlloc, RecordsMoveInBatchesOf64) {
  const size_t global = pool.global_free_records();
  std::vector<buf_pool::log_ref_instance> recs;
  rm::reservation res;
  net::Timestamp ts;
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(pool.log_try_reserve(res));
    recs.push_back(pool.log_write(res, ts, 1, io::off(4096 * i), nullptr, 1, nullptr));
  }
  EXPECT_EQ(pool.thread_free_records(), 0u);
  EXPECT_EQ(pool.global_free_records(), global - 128);
  rm::reservation none;
  for (auto& r : recs) pool.log_release(none, std::move(r));
  EXPECT_EQ(pool.thread_free_records(), 64u);
  EXPECT_EQ(pool.global_free_records(), global - 64);
  EXPECT_EQ(pool.log_space_pool().allocated_unsafe(), 0u);
}

// uids grow from 1; a discard writes its block count and no page record;
// mark_data_freed and log_release change only the type byte.
TEST_F(ShmPoolAlloc, RecordStates) {
  rm::reservation res;
  ASSERT_TRUE(pool.log_try_reserve(res));
  ASSERT_TRUE(pool.log_try_reserve(res));
  net::Timestamp ts;
  ts.node_ = net::node_id(3);
  iovec page{pool.data_area(), 4096};
  const BlockChecksum sum = 5;
  auto w = pool.log_write(res, ts, 1, io::off(0), &page, 1, &sum);
  auto d = pool.log_write(res, ts, 1, io::off(0), nullptr, 8, nullptr);
  EXPECT_EQ(w->uid, 1u);
  EXPECT_EQ(d->uid, 2u);
  EXPECT_EQ(w->type, buf_pool::log_record_type::write);
  EXPECT_EQ(d->type, buf_pool::log_record_type::discard);
  EXPECT_EQ(d->num_blocks, 8);
  for (uint32_t i = 0; i < pool.max_allocs(); ++i) {
    if (pool.page_records()[i].uid == 2) ADD_FAILURE() << "a discard wrote page record " << i;
  }
  pool.mark_data_freed(*w);
  EXPECT_EQ(w->type, buf_pool::log_record_type::freed_write);
  buf_pool::log_write_record* raw = w.get();
  rm::reservation none;
  pool.log_release(none, std::move(w));
  EXPECT_EQ(raw->type, buf_pool::log_record_type::completed_write);
  EXPECT_EQ(raw->uid, 1u);
  pool.log_release(none, std::move(d));
  pool.log_release(res, nullptr);  // both empty: nothing happens
}

// The record budget: a machine waits when it is spent, a cancelled wait
// answers with an empty reservation, a release serves the next waiter.
TEST_F(ShmPoolAlloc, RecordBudgetWaitsAndCancels) {
  rm::reservation all;
  while (pool.log_try_reserve(all)) {}
  const uint64_t budget = all.reserved();
  EXPECT_EQ(budget, pool.num_records() - 128 * tq::thread::max_id());
  Mach a, b;
  a.run([&](Recorder& r) { pool.log_reserve(a.res, r, sched::queue_parameters{1, 1}); });
  b.run([&](Recorder& r) { pool.log_reserve(b.res, r, sched::queue_parameters{2, 1}); });
  EXPECT_EQ(a.count(sm::success), 0);
  a.run([&](Recorder& r) { pool.cancel_log_reserve(a.res, r, 1); });
  EXPECT_EQ(a.count(sm::success), 1);
  EXPECT_EQ(a.res.reserved(), 0u);
  pool.log_space_pool().release(all, 1);
  drain();
  EXPECT_EQ(b.count(sm::success), 1);
  EXPECT_EQ(b.res.reserved(), 1u);
  pool.log_space_pool().release(b.res);
  pool.log_space_pool().release(all);
  // Cancelling a grant that already happened returns the unit.
  a.run([&](Recorder& r) { pool.log_reserve(a.res, r, sched::queue_parameters{1, 1}); });
  EXPECT_EQ(a.res.reserved(), 1u);
  a.run([&](Recorder& r) { pool.cancel_log_reserve(a.res, r, 1); });
  EXPECT_EQ(a.res.reserved(), 0u);
  EXPECT_EQ(pool.log_space_pool().allocated_unsafe(), 0u);
}

// Debug mode: free pages are read-only, handed-out ones writable.
TEST(ShmPoolDebug, FreePagesAreWriteProtected) {
#if defined(__SANITIZE_THREAD__)
  // The sanitizer writes a report of the fault the forked child is meant to
  // take, and such a report fails the sanitizer run.
  GTEST_SKIP() << "the thread sanitizer reports the expected fault";
#endif
  sm::testing::ensure_engine();
  temp_dir dir;
  buf_pool pool;
  ASSERT_EQ(pool.init(3, conf_for(small_geom()), dir.file("pool").c_str(), false, true), 0);
  char* page = pool.data_area();
  EXPECT_DEATH(page[0] = 1, "");
  Mach m;
  iovec iov[1];
  m.run([&](Recorder& r) { pool.alloc(iov, 1, r, sched::queue_parameters{1, 1}); });
  static_cast<char*>(iov[0].iov_base)[0] = 1;
  pool.free(iov, 1);
  EXPECT_DEATH(static_cast<char*>(iov[0].iov_base)[0] = 2, "");
  drain();
  pool.clear_and_unmap();
}

// Machines on several workers write, free and release over and over, some
// cancelling their page requests, with more pages asked for than exist.
// At rest every page and every record is free again and no unit of the
// budget is held.
TEST(ShmPoolStress, ConservationAtRest) {
  sm::testing::worker_pool workers(4);
  temp_dir dir;
  buf_pool pool;
  // Enough pages that the thread lists (at most 256 each) can never keep a
  // largest write from being served, few enough that machines wait.
  ASSERT_EQ(pool.init(3, conf_for(for_thread_ids(geom{128 * 1024, 12 * 1024 * 1024})), dir.file("pool").c_str(), false, false), 0);
  constexpr int machines = 8, rounds = 300;
  std::atomic<int> done{0};
  struct Worker {
    Recorder* m = new Recorder();
    rm::reservation res;
    std::vector<iovec> iov = std::vector<iovec>(257);
    size_t n = 0;
    bool cancelled = false;
    int round = 0;
    std::mt19937 rng;
  };
  std::vector<std::unique_ptr<Worker>> ws;
  for (int i = 0; i < machines; ++i) {
    auto w = std::make_unique<Worker>();
    w->rng.seed(uint32_t(i + 1));
    Worker* self = w.get();
    const sched::queue_parameters qp{uint64_t(i % 3), 1};
    w->m->hook = [&, self, qp](Recorder& r, sm::Event e, void*) {
      if (e == sm::retry) {
        pool.log_reserve(self->res, r, qp);
      } else if (e == sm::success) {
        self->n = 1 + self->rng() % 257;
        self->cancelled = self->rng() % 5 == 0;
        pool.alloc(self->iov.data(), self->n, r, qp);
        if (self->cancelled) pool.cancel_alloc(self->iov.data(), self->n, r, qp.tag);
      } else if (e == sm::buffers_allocated) {
        net::Timestamp ts;
        buf_pool::log_ref_instance rec;
        std::vector<BlockChecksum> sums(self->n, 0);
        if (self->cancelled) {
          rec = pool.log_write(self->res, ts, 1, io::off(0), nullptr, int(self->n), nullptr);
        } else {
          for (size_t k = 0; k < self->n; ++k) static_cast<char*>(self->iov[k].iov_base)[0] = char(k);
          rec = pool.log_write(self->res, ts, 1, io::off(0), self->iov.data(), int(self->n), sums.data());
          pool.mark_data_freed(*rec);
          pool.free(self->iov.data(), int(self->n));
        }
        pool.log_release(self->res, std::move(rec));
        if (++self->round < rounds)
          r.send_self(sm::retry, nullptr);
        else
          done.fetch_add(1, std::memory_order_release);
      }
    };
    w->m->run_start_event(sm::create, nullptr);
    ws.push_back(std::move(w));
  }
  for (auto& w : ws) w->m->send_event(sm::retry, nullptr);
  ASSERT_TRUE(sm::testing::wait_until([&] { return done.load(std::memory_order_acquire) == machines; }));
  ASSERT_TRUE(sm::testing::wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));
  EXPECT_EQ(pool.allocated_unsafe(), 0u) << "free pages equal max_allocs_";
  EXPECT_EQ(pool.free_records_unsafe(), pool.num_records());
  EXPECT_EQ(pool.log_space_pool().allocated_unsafe(), 0u);
  for (auto& w : ws) w->m->release();
  pool.clear_and_unmap();
}

}  // namespace
