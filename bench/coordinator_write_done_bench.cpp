// Write-done records queued per second from 8 producer threads into a
// WriteDone batcher (the node queue's spin lock, its size trigger, its node
// machine sending 4096-byte batches through an in-process transport on two
// engine workers), against the obvious alternative in the same run: a
// mutex-protected std::vector of records per node that the producer which
// fills it to 4096 bytes swaps out and hands on. Two shapes: every thread
// to one node (one queue, all contend), and each thread to a node of its
// own. main prints records per second of each and the ratio of the batcher
// to the vector of the same shape.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "coordinator/transport_double.h"
#include "coordinator/write_done.h"
#include "runtime/sm_test_util.h"

namespace {

constexpr int threads = 8;
uint64_t per_thread() { return std::getenv("TQ_BENCH_SHORT") ? 2'000 : 200'000; }

io::wb_done record(uint64_t i) {
  net::Timestamp ts;
  ts.version_ = 1;
  ts.time_ = i;
  ts.set_sm_id(i);
  return io::wb_done(io::off(i * 4096), ts);
}

// Thread p's destination: node 1 for all, or node 1 + p.
net::node_id dest(bool own, int p) { return own ? net::node_id(uint32_t(1 + p)) : net::node_id(1); }

void write_done(benchmark::State& state, bool own) {
  sm::testing::worker_pool workers(2);
  auto t = std::make_shared<coordinator_testing::transport_double>(0);
  t->keep_sent(false);
  const uint64_t n = per_thread();
  for (auto _ : state) {
    auto* wd = new WriteDone(t, MsgId::writeback_done, WriteDone::default_max_msg_size);
    wd->send_start_event(sm::create, nullptr);
    std::vector<std::thread> producers;
    for (int p = 0; p < threads; ++p)
      producers.emplace_back([&, p] {
        for (uint64_t i = 0; i < n; ++i) wd->push_back(dest(own, p), record(uint64_t(p) << 32 | i));
      });
    for (auto& p : producers) p.join();
    state.PauseTiming();
    wd->send_event(sm::destroy, nullptr);
    tq::testing::wait_until([] { return StateMachine::engine_.run_queue_size() == 0; });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n) * threads);
}

void mutex_vector(benchmark::State& state, bool own) {
  const uint64_t n = per_thread();
  constexpr size_t batch = 4096 / sizeof(io::wb_done);
  struct node_queue {
    std::mutex m;
    std::vector<io::wb_done> q;
  };
  for (auto _ : state) {
    std::vector<node_queue> nodes(threads + 1);
    uint64_t shipped = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < threads; ++p)
      producers.emplace_back([&, p] {
        node_queue& nq = nodes[dest(own, p).val_ - 1];
        for (uint64_t i = 0; i < n; ++i) {
          std::vector<io::wb_done> full;
          {
            std::lock_guard g(nq.m);
            nq.q.push_back(record(uint64_t(p) << 32 | i));
            if (nq.q.size() < batch) continue;
            full.swap(nq.q);
            nq.q.reserve(batch);
            shipped += full.size();
          }
          benchmark::DoNotOptimize(full.data());
        }
      });
    for (auto& p : producers) p.join();
    benchmark::DoNotOptimize(shipped);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n) * threads);
}

BENCHMARK_CAPTURE(mutex_vector, one_node, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_done, one_node, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mutex_vector, own_node, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_done, own_node, true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  sm::testing::ensure_engine();
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (const char* shape : {"one_node", "own_node"}) {
    double base = 0, ours = 0;
    for (const auto& [name, v] : rep.ips) {
      if (name.find(shape) == std::string::npos) continue;
      (name.rfind("mutex_vector", 0) == 0 ? base : ours) = v;
    }
    printf("%-10s write_done %8.2f M records/s, mutex+vector %8.2f M records/s  (%.2fx)\n", shape, ours / 1e6,
           base / 1e6, base > 0 ? ours / base : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
