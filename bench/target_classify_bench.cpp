// A target's cost per received data message before it is queued: the
// classifier with its lock-free device lookup, on 1 to 8 threads at once,
// against the same classification over a device table behind one mutex
// (an std::unordered_map, as a plain implementation would keep it). main
// prints the lock-free path's rate as a ratio to that baseline at each
// thread count; the lookup must not serialise the transport's threads.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "runtime/dprintf.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_mutex.h"
#include "target/classify.h"
#include "target/target_test_util.h"

namespace {

constexpr int kVolumes = 64;

struct setup {
  std::unique_ptr<target_testing::fixture> f;
  std::vector<rpc::uptr> msgs;
  // The baseline's table.
  tq::mutex lock;
  std::unordered_map<dm::dev_id, repl::target::DeviceInterface*> table;

  setup() {
    tq::set_log_level(tq::LOG_WARN);
    std::vector<cdb::block_state> vols;
    for (int i = 0; i < kVolumes; ++i) vols.push_back(target_testing::volume(dm::dev_id(1000 + i)));
    f = std::make_unique<target_testing::fixture>(target_testing::cluster_state({PoolState::up}, vols));
    for (int i = 0; i < kVolumes; ++i) {
      const dm::dev_id id = 1000 + i;
      table[id] = f->ds->get_device_ptr(id);
      rpc::uptr m = rpc::make_heap();
      m->make_request<net::rdwr_req>(MsgId::write, cdb::version(7), id, io::off(0), io::len32(8192), 0, 0,
                                     net::Timestamp{});
      msgs.push_back(std::move(m));
    }
  }
};

// Never destroyed: benchmark threads may still be registered readers when
// the program ends.
setup& the_setup() {
  static setup* s = new setup;
  return *s;
}

// The same reading of the body as the classifier (its length check
// included), over the locked table.
sched::parameters classify_locked(setup& s, const rpc& msg) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  if (len < sizeof(msg_hdr) + net::rdwr_req_body::fixed_size)
    return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0);
  const uint8_t* p = msg.data() + sizeof(msg_hdr);
  const uint64_t size = wire::load<uint32_t>(p);
  const uint32_t flags = wire::load<uint32_t>(p + 4);
  const dm::dev_id dev = wire::load<dm::dev_id>(p + 8);
  repl::target::DeviceInterface* d = nullptr;
  {
    std::lock_guard g(s.lock);
    auto it = s.table.find(dev);
    if (it != s.table.end()) d = it->second;
  }
  const sched::io_origin o = (flags & repl::target::flag_resync)     ? sched::resync
                             : (flags & repl::target::flag_repl_add) ? sched::repl_add
                                                                     : sched::net_io;
  return sched::parameters(o, sched::queue_parameters{d ? d->id() : 0, 1}, size);
}

void mutex_map(benchmark::State& state) {
  setup& s = the_setup();
  size_t i = size_t(state.thread_index()) * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_locked(s, *s.msgs[i++ % kVolumes]));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void lock_free(benchmark::State& state) {
  setup& s = the_setup();
  tq::rcu::ensure_thread_registered();
  size_t i = size_t(state.thread_index()) * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(repl::target::classify_read_write(*s.f->ds, *s.msgs[i++ % kVolumes]));
  }
  tq::rcu::quiescent_state();
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(mutex_map)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(lock_free)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tq::thread::init_ids(32);
  benchmark::Initialize(&argc, argv);
  the_setup();
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n");
  for (int t = 1; t <= 8; t *= 2) {
    const std::string suffix = "/real_time/threads:" + std::to_string(t);
    const double base = rep.ips["mutex_map" + suffix];
    const double v = rep.ips["lock_free" + suffix];
    printf("threads %d: lock-free %.2f M msgs/s, mutex map %.2f M msgs/s, ratio %.2fx\n", t, v / 1e6, base / 1e6,
           base > 0 ? v / base : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
