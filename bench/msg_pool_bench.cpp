// Cost of what every node-to-node message pays, against plain baselines
// measured in the same run; prints the ratio baseline / ours (above 1: ours
// is faster).
//  - msg_object: one message-object take and return on a thread's list,
//    against malloc/free of the same 1088 bytes;
//  - page: one 4096-byte page from tq::page_pool, against aligned_alloc;
//  - small_msg: a 40-byte request body built in a pooled message with its
//    transport header pushed into the header room, against a heap buffer
//    holding header and body copied behind each other;
//  - forward: re-addressing a 64 KiB write (swap the transport header), against
//    copying the body behind a new header as a stock message would need;
//  - handed_request: a request object made on one thread and freed on
//    another, as a target's write request is made by the messaging thread
//    and ends on a worker: one of the request pool against malloc/free of
//    the same size (a target write request's, above the sizes glibc keeps
//    in its per-thread cache).
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "messaging/msg_bodies.h"
#include "messaging/rpc.h"
#include "messaging/zmq/buf_pool.h"
#include "messaging/zmq/pools.h"

namespace {

void msg_object_pool(benchmark::State& state) {
  for (auto _ : state) {
    void* p = zmq::msg_object_alloc();
    benchmark::DoNotOptimize(p);
    zmq::msg_object_free(p);
  }
}
void msg_object_malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(zmq::msg_object_size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void page_pool(benchmark::State& state) {
  for (auto _ : state) {
    void* p = tq::page_pool::alloc();
    benchmark::DoNotOptimize(p);
    tq::page_pool::free(p);
  }
}
void page_malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::aligned_alloc(4096, 4096);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void small_msg_pool(benchmark::State& state) {
  for (auto _ : state) {
    rpc r;
    r.make_request<net::get_timestamps_req>(1, 2, 3, io::off(4096), 64);
    r.add_rpc_header(7, 1);
    benchmark::DoNotOptimize(r.header());
    r.clear();
  }
}
void small_msg_malloc(benchmark::State& state) {
  net::get_timestamps_req body(1, 2, 3, io::off(4096), 64);
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(std::malloc(16 + sizeof body));
    rpc_req_header h(7, 1);
    std::memcpy(p, &h, 16);
    std::memcpy(p + 16, &body, sizeof body);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

constexpr size_t fwd_bytes = 65536;

void forward_swap(benchmark::State& state) {
  rpc r;
  r.make_page_data(80, fwd_bytes);
  r.add_rpc_header(1, 17);
  uint32_t seq = 0;
  for (auto _ : state) {
    r.remove_headers();
    r.add_rpc_header(++seq, 17);
    benchmark::DoNotOptimize(r.header());
  }
}
void forward_copy(benchmark::State& state) {
  std::vector<uint8_t> in(16 + 80 + fwd_bytes, 1);
  uint32_t seq = 0;
  for (auto _ : state) {
    auto* out = static_cast<uint8_t*>(std::malloc(in.size()));
    rpc_req_header h(++seq, 17);
    std::memcpy(out, &h, 16);
    std::memcpy(out + 16, in.data() + 16, in.size() - 16);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// Objects handed from the benchmark's thread to a second one that frees
// them, through a ring of slots.
constexpr size_t handed_size = 1352;
template <class Alloc, class Free>
void handed(benchmark::State& state, Alloc alloc, Free release) {
  constexpr size_t slots = 1024;
  std::vector<void*> ring(slots);
  std::atomic<uint64_t> made{0}, freed{0};
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    uint64_t at = 0;
    for (;;) {
      const uint64_t n = made.load(std::memory_order_acquire);
      if (at == n) {
        if (stop.load(std::memory_order_acquire) && at == made.load(std::memory_order_acquire)) return;
        continue;
      }
      for (; at < n; ++at) release(ring[at % slots]);
      freed.store(at, std::memory_order_release);
    }
  });
  uint64_t at = 0;
  for (auto _ : state) {
    while (at - freed.load(std::memory_order_acquire) >= slots) {
    }
    void* p = alloc();
    std::memset(p, 1, 256);  // a constructor's first lines
    ring[at % slots] = p;
    made.store(++at, std::memory_order_release);
  }
  stop.store(true, std::memory_order_release);
  taker.join();
}
void handed_request_pool(benchmark::State& state) {
  handed(state, [] { return tq::req_pool::alloc(); }, [](void* p) { tq::req_pool::free(p); });
}
void handed_request_malloc(benchmark::State& state) {
  handed(state, [] { return std::malloc(handed_size); }, [](void* p) { std::free(p); });
}

BENCHMARK(msg_object_pool);
BENCHMARK(msg_object_malloc);
BENCHMARK(page_pool);
BENCHMARK(page_malloc);
BENCHMARK(small_msg_pool);
BENCHMARK(small_msg_malloc);
BENCHMARK(forward_swap);
BENCHMARK(forward_copy);
BENCHMARK(handed_request_pool);
BENCHMARK(handed_request_malloc);

using tq::bench::ratio_reporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct pair {
    const char* name;
    const char* ours;
    const char* base;
  } pairs[] = {{"msg_object", "msg_object_pool", "msg_object_malloc"},
               {"page", "page_pool", "page_malloc"},
               {"small_msg", "small_msg_pool", "small_msg_malloc"},
               {"forward", "forward_swap", "forward_copy"},
               {"handed_request", "handed_request_pool", "handed_request_malloc"}};
  for (const auto& p : pairs) {
    auto a = rep.ns.find(p.ours), b = rep.ns.find(p.base);
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0)
      std::printf("%-14s baseline/ours = %.2f\n", p.name, b->second / a->second);
  }
  return 0;
}
