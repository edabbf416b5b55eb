// Worker wake-up latency and hand-off rate of the worker pool, against a
// mutex + condition-variable queue with one consumer thread measured in the
// same run. Both sides post one item and spin on the same "done" counter
// for the reply, so the difference is the wake and hand-off path.
// Prints "ratio" lines: baseline time / pool time (above 1: the pool wins).
// Run it without CAP_SYS_NICE (capsh --drop=cap_sys_nice) as the tests are:
// with it the worker runs SCHED_RR, and on a loaded shared machine the
// figures then mostly measure the real-time scheduler's throttling.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/thread_pool.h"

namespace {

constexpr int batch = 1000;

inline void cpu_relax() { __builtin_ia32_pause(); }

// ---- the pool side ------------------------------------------------------

struct pool_queue final : tq::sm_work {
  void run_events() override {
    {
      std::lock_guard l(m);
      if (q.empty()) {
        pool.work_done(tq::thread_pool::sm);
        return;
      }
      q.pop_front();
      if (q.empty()) pool.work_done(tq::thread_pool::sm);
    }
    pool.work_consumed(tq::thread_pool::sm, 1);
    done.fetch_add(1, std::memory_order_release);
  }
  void post() {
    {
      std::lock_guard l(m);
      q.push_back(1);
      pool.work_added(tq::thread_pool::sm, 1);
    }
    pool.wake_up_workers(1);
  }
  explicit pool_queue(tq::thread_pool& p) : pool(p) {}
  tq::thread_pool& pool;
  std::mutex m;
  std::deque<int> q;
  std::atomic<uint64_t> done{0};
};

struct pool_fixture {
  pool_fixture() : work(pool) {
    tq::work_sources s;
    s.sm = &work;
    pool.set_work_sources(s);
    tq::thread_pool::options o;
    o.num_threads = 1;
    o.watchdog_expiry = std::chrono::seconds(0);
    pool.init(o, nullptr);
  }
  tq::thread_pool pool;
  pool_queue work;
};

// ---- the baseline -------------------------------------------------------

struct cv_queue {
  cv_queue() : consumer([this] { run(); }) {}
  ~cv_queue() {
    {
      std::lock_guard l(m);
      stop = true;
    }
    cv.notify_one();
    consumer.join();
  }
  void run() {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return stop || !q.empty(); });
      if (stop) return;
      q.pop_front();
      l.unlock();
      done.fetch_add(1, std::memory_order_release);
      l.lock();
    }
  }
  void post() {
    {
      std::lock_guard l(m);
      q.push_back(1);
    }
    cv.notify_one();
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> q;
  bool stop = false;
  std::atomic<uint64_t> done{0};
  std::thread consumer;
};

template <class Q>
void wait_done(Q& q, uint64_t target) {
  while (q.done.load(std::memory_order_acquire) < target) cpu_relax();
}

// One item posted to a sleeping consumer, then wait for it to run.
template <class Q>
void wakeup(benchmark::State& state, Q& q) {
  uint64_t n = q.done.load();
  for (auto _ : state) {
    q.post();
    wait_done(q, ++n);
    // Let the consumer go back to sleep so the next post is a real wake-up.
    std::this_thread::yield();
  }
}

template <class Q>
void handoff(benchmark::State& state, Q& q) {
  uint64_t n = q.done.load();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) q.post();
    n += batch;
    wait_done(q, n);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_wakeup_pool(benchmark::State& state) {
  pool_fixture f;
  wakeup(state, f.work);
}
void BM_wakeup_mutex_cv(benchmark::State& state) {
  cv_queue q;
  wakeup(state, q);
}
void BM_handoff_pool(benchmark::State& state) {
  pool_fixture f;
  handoff(state, f.work);
}
void BM_handoff_mutex_cv(benchmark::State& state) {
  cv_queue q;
  handoff(state, q);
}

BENCHMARK(BM_wakeup_pool)->UseRealTime();
BENCHMARK(BM_wakeup_mutex_cv)->UseRealTime();
BENCHMARK(BM_handoff_pool)->UseRealTime();
BENCHMARK(BM_handoff_mutex_cv)->UseRealTime();

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // With --benchmark_repetitions the medians are compared.
  auto pick = [&](std::string name) {
    return rep.ns.count(name + "_median") ? name + "_median" : name;
  };
  auto ratio = [&](const char* what, std::string pool, std::string base) {
    pool = pick(pool);
    base = pick(base);
    if (rep.ns.count(pool) && rep.ns.count(base) && rep.ns[pool] > 0)
      std::printf("ratio %s (mutex+cv time / pool time): %.2f (%s %.0f ns, %s %.0f ns)\n", what,
                  rep.ns[base] / rep.ns[pool], pool.c_str(), rep.ns[pool], base.c_str(), rep.ns[base]);
  };
  ratio("wake-up latency", "BM_wakeup_pool/real_time", "BM_wakeup_mutex_cv/real_time");
  ratio("hand-off rate", "BM_handoff_pool/real_time", "BM_handoff_mutex_cv/real_time");
  benchmark::Shutdown();
  return 0;
}
