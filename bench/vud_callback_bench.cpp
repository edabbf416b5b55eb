// The native store's completion hand-off: how many written buffers a second
// the store's writer thread hands to the workers through the callback
// handler (work type 9 of the worker pool), against a plain queue under a
// mutex with a condition variable feeding the same number of consumer
// threads. Each side completes every buffer once (write_done on a worker);
// rounds alternate the two sides and the ratio of same-round rates is
// reported with its spread and the load average.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"
#include "vud/vud_callbacks.h"

namespace {

using repl::target::tqv::CallbackHandler;
using repl::target::tqv::data_buf_interface;
namespace tqv = repl::target::tqv;

struct settings {
  int rounds = 5;
  uint64_t buffers = 200000;
  int consumers = 2;
} g_set;

std::vector<double> g_handler_rate, g_queue_rate;

struct bench_buf final : data_buf_interface {
  explicit bench_buf(std::atomic<uint64_t>* done) : data_buf_interface(io::range(io::off(0), io::len(4096))), done(done) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
  void write_done() override { done->fetch_add(1, std::memory_order_release); }
  void fsync_done(bool) override {}
  void stable() override {}
  std::atomic<uint64_t>* const done;
};

using clock_type = std::chrono::steady_clock;

void wait_for(const std::atomic<uint64_t>& done, uint64_t n) {
  while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// The store's writer thread places each write and finishes it as one
// device write: every buffer is one hand-off to the workers.
void BM_handler(benchmark::State& st) {
  for (auto _ : st) {
    tq::thread_pool pool;
    CallbackHandler handler(pool);
    pool.set_work_sources(tq::work_sources{nullptr, &handler, nullptr, nullptr, nullptr});
    tq::thread_pool::options o;
    o.num_threads = g_set.consumers;
    pool.init(o, nullptr);
    std::atomic<uint64_t> done{0};
    std::vector<std::unique_ptr<bench_buf>> bufs;
    for (uint64_t i = 0; i < g_set.buffers; ++i) {
      bufs.push_back(std::make_unique<bench_buf>(&done));
      intrusive_ptr_add_ref(bufs.back().get());  // the written list's reference
    }
    double secs;
    {
      CallbackHandler::bufs_to_flush vol(1, &handler);
      const auto t0 = clock_type::now();
      std::thread writer([&] {
        for (uint64_t i = 0; i < g_set.buffers; ++i) {
          tqv::vud_addWriteBuf(&vol, bufs[i].get(), i + 1, nullptr);
          tqv::vud_queueWriteDone(&vol, bufs[i].get(), bufs[i].get());
        }
      });
      wait_for(done, g_set.buffers);
      secs = std::chrono::duration<double>(clock_type::now() - t0).count();
      writer.join();
      pool.shutdown();
    }
    st.SetIterationTime(secs);
    g_handler_rate.push_back(double(g_set.buffers) / secs);
    st.counters["buffers/s"] = double(g_set.buffers) / secs;
  }
}

// The same buffers through a deque under a mutex, one notify per buffer,
// the same number of consumer threads waiting on the condition variable.
void BM_mutex_cv_queue(benchmark::State& st) {
  for (auto _ : st) {
    std::atomic<uint64_t> done{0};
    std::vector<std::unique_ptr<bench_buf>> bufs;
    for (uint64_t i = 0; i < g_set.buffers; ++i) {
      bufs.push_back(std::make_unique<bench_buf>(&done));
      intrusive_ptr_add_ref(bufs.back().get());
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<data_buf_interface*> q;
    bool stop = false;
    std::vector<std::thread> consumers;
    for (int c = 0; c < g_set.consumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          data_buf_interface* b;
          {
            std::unique_lock l(m);
            cv.wait(l, [&] { return stop || !q.empty(); });
            if (q.empty()) return;
            b = q.front();
            q.pop_front();
          }
          b->write_done();
          intrusive_ptr_release(b);
        }
      });
    }
    const auto t0 = clock_type::now();
    std::thread writer([&] {
      for (uint64_t i = 0; i < g_set.buffers; ++i) {
        {
          std::lock_guard l(m);
          q.push_back(bufs[i].get());
        }
        cv.notify_one();
      }
    });
    wait_for(done, g_set.buffers);
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    writer.join();
    {
      std::lock_guard l(m);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : consumers) t.join();
    st.SetIterationTime(secs);
    g_queue_rate.push_back(double(g_set.buffers) / secs);
    st.counters["buffers/s"] = double(g_set.buffers) / secs;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_set.rounds = 1;
    g_set.buffers = 5000;
  }
  tq::thread::init_ids(tq::thread_pool::max_workers);
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("vud_callback_handoff" + tag).c_str(), BM_handler)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("mutex_cv_queue" + tag).c_str(), BM_mutex_cv_queue)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto r = tq::bench::ratios(g_handler_rate, g_queue_rate);
  printf("figure=vud_callback_handoff ratio=%.2f\n", r.median);
  printf("  buffers handed to %d workers through work type 9 / through a mutex + condition variable queue: "
         "ratio min %.2f median %.2f max %.2f over %zu rounds of %lu buffers (aim >= 2); load average %s\n",
         g_set.consumers, r.min, r.median, r.max, std::min(g_handler_rate.size(), g_queue_rate.size()),
         (unsigned long)g_set.buffers, tq::bench::load_average().c_str());
  return 0;
}
