// io::kaio against fio's libaio engine: 4 KiB random direct writes at queue
// depth 64 on the same preallocated file, alternating the two sides round by
// round. Reports each side's IOPS, the ratio kaio / fio (median of rounds)
// and the system calls the engine makes per I/O (submit, collect, eventfd
// read and the poll wait that stands in for the pool's epoll_wait), and the
// IOPS of the engine driven by a worker pool as in the daemon.
//
// The file lives in $TQ_BENCH_DIR or the working directory when that file
// system takes O_DIRECT, else on a loop-mounted ext4 image (root only).
// Short form (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): one round
// of 0.3 s per side on a 32 MiB file.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/kaio.h"
#include "runtime/kaio_test_util.h"
#include "runtime/thread_pool.h"

namespace {

constexpr int kDepth = 64;
constexpr size_t kBlock = 4096;

struct settings {
  bool short_form = false;
  double seconds = 3.0;
  int rounds = 3;
  size_t file_size = size_t{256} << 20;
};
settings g_set;
std::string g_file;
std::vector<double> g_kaio_iops, g_pool_iops, g_fio_iops, g_syscalls_per_io;

// The engine asks nothing of a pool here: its limit is above the depth, so
// nothing ever waits.
struct no_pool final : io::kaio::pool_hooks {
  void work_added(size_t) override {}
  void work_consumed() override {}
  void work_done() override {}
  void wake_up_workers(size_t) override {}
};

struct rand_write final : io::kaio::item {
  rand_write(io::kaio* e, int fd, uint64_t seed, std::atomic<long>* budget, std::atomic<long>* done)
      : engine(e), buf(kBlock), state(seed | 1), budget(budget), done(done) {
    memset(buf.data(), 0x5a, kBlock);
    cb_.aio_data = reinterpret_cast<uintptr_t>(static_cast<io::kaio::item*>(this));
    cb_.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb_.aio_fildes = static_cast<uint32_t>(fd);
    cb_.aio_buf = reinterpret_cast<uintptr_t>(buf.data());
    cb_.aio_nbytes = kBlock;
  }
  void aim() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    cb_.aio_offset = static_cast<int64_t>((state % (g_set.file_size / kBlock)) * kBlock);
  }
  void aio_complete(io_event& ev) override {
    if (ev.res != static_cast<int64_t>(kBlock)) {
      fprintf(stderr, "kaio_bench: write failed: %lld\n", static_cast<long long>(ev.res));
      abort();
    }
    done->fetch_add(1, std::memory_order_relaxed);
    if (budget->fetch_sub(1, std::memory_order_relaxed) > 0) {
      aim();
      engine->submit(*this);
    }
  }
  io::kaio* engine;
  kaio_test::aligned_buf buf;
  uint64_t state;
  std::atomic<long>* budget;
  std::atomic<long>* done;
};

void BM_kaio_randwrite(benchmark::State& st) {
  no_pool pool;
  io::kaio engine(&pool, io::kaio::default_max_events);
  engine.config(io::kaio::default_max_events);
  int fd = open(g_file.c_str(), O_RDWR | O_DIRECT);
  if (fd < 0) {
    st.SkipWithError("cannot open the bench file");
    return;
  }
  for (auto _ : st) {
    std::atomic<long> budget{1L << 40}, done{0};
    long polls = 0, runs = 0;
    std::vector<std::unique_ptr<rand_write>> items;
    for (int i = 0; i < kDepth; ++i) items.push_back(std::make_unique<rand_write>(&engine, fd, 0x9e3779b97f4a7c15ULL * (i + 1), &budget, &done));
    uint64_t sub0 = engine.submit_calls(), get0 = engine.getevents_calls();
    auto t0 = std::chrono::steady_clock::now();
    auto stop = t0 + std::chrono::duration<double>(g_set.seconds);
    for (auto& it : items) {
      it->aim();
      engine.submit(*it);
    }
    while (std::chrono::steady_clock::now() < stop) {
      pollfd p{engine.poll_fd(), POLLIN, 0};
      ++polls;
      if (poll(&p, 1, 1000) == 1) {
        ++runs;
        io::kaio::run(&engine);
      }
    }
    long measured = done.load();
    auto t1 = std::chrono::steady_clock::now();
    budget = 0;  // let the in-flight writes finish, not counted
    while (engine.num_in_progress() > 0) {
      pollfd p{engine.poll_fd(), POLLIN, 0};
      if (poll(&p, 1, 1000) == 1) io::kaio::run(&engine);
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    st.SetIterationTime(secs);
    double calls = double(engine.submit_calls() - sub0) + double(engine.getevents_calls() - get0) + double(runs) + double(polls);
    g_kaio_iops.push_back(measured / secs);
    g_syscalls_per_io.push_back(calls / std::max(1L, measured));
    st.counters["iops"] = measured / secs;
    st.counters["syscalls_per_io"] = g_syscalls_per_io.back();
  }
  close(fd);
}

// The same writes with the engine inside a worker pool of two workers, as
// in the daemon: completions through the shared poll set, on workers.
void BM_kaio_pool_randwrite(benchmark::State& st) {
  tq::thread_pool pool;
  io::kaio::pool_adapter adapter(pool);
  io::kaio engine(&adapter, io::kaio::default_max_events);
  engine.config(io::kaio::default_max_events);
  tq::work_sources src;
  src.aio = &engine;
  pool.set_work_sources(src);
  tq::thread_pool::options o;
  o.num_threads = 2;
  pool.init(o, nullptr);
  int fd = open(g_file.c_str(), O_RDWR | O_DIRECT);
  if (fd < 0) {
    pool.shutdown();
    st.SkipWithError("cannot open the bench file");
    return;
  }
  for (auto _ : st) {
    std::atomic<long> budget{1L << 40}, done{0};
    std::vector<std::unique_ptr<rand_write>> items;
    for (int i = 0; i < kDepth; ++i)
      items.push_back(std::make_unique<rand_write>(&engine, fd, 0x9e3779b97f4a7c15ULL * (i + 7), &budget, &done));
    auto t0 = std::chrono::steady_clock::now();
    for (auto& it : items) {
      it->aim();
      engine.submit(*it);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(g_set.seconds));
    long measured = done.load();
    auto t1 = std::chrono::steady_clock::now();
    budget = -(1L << 40);  // no more resubmissions
    while (engine.num_in_progress() > 0 || engine.num_waiting() > 0) std::this_thread::yield();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    st.SetIterationTime(secs);
    g_pool_iops.push_back(measured / secs);
    st.counters["iops"] = measured / secs;
  }
  pool.shutdown();
  close(fd);
}

std::string run_fio() {
  std::string out = g_file + ".fio.json";
  char runtime[32];
  snprintf(runtime, sizeof runtime, "%dms", static_cast<int>(g_set.seconds * 1000));
  std::vector<std::string> args = {"fio",
                                   "--name=kaio_bench",
                                   "--filename=" + g_file,
                                   "--ioengine=libaio",
                                   "--direct=1",
                                   "--rw=randwrite",
                                   "--bs=4k",
                                   "--iodepth=64",
                                   "--size=" + std::to_string(g_set.file_size),
                                   "--runtime=" + std::string(runtime),
                                   "--time_based=1",
                                   "--norandommap=1",
                                   "--randrepeat=0",
                                   "--output-format=json",
                                   "--output=" + out};
  if (kaio_test::run_argv(args) != 0) return {};
  return tq::bench::take_file(out);
}

void BM_fio_randwrite(benchmark::State& st) {
  for (auto _ : st) {
    double iops = tq::bench::fio_write_iops(run_fio());
    if (iops <= 0) {
      st.SkipWithError("fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_fio_iops.push_back(iops);
    st.counters["iops"] = iops;
  }
}

bool prefill(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  if (fd < 0) return false;
  kaio_test::aligned_buf b(1 << 20);
  memset(b.data(), 0xa5, 1 << 20);
  for (size_t off = 0; off < g_set.file_size; off += 1 << 20)
    if (pwrite(fd, b.data(), 1 << 20, static_cast<off_t>(off)) != (1 << 20)) {
      close(fd);
      return false;
    }
  fsync(fd);
  close(fd);
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  g_set.short_form = tq::bench::short_run(argc, argv);
  if (g_set.short_form) {
    g_set.seconds = 0.3;
    g_set.rounds = 1;
    g_set.file_size = size_t{32} << 20;
  }

  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "kaio_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_file = dir.path() + "/bench.data";
  if (!prefill(g_file)) {
    fprintf(stderr, "kaio_bench: cannot write %s\n", g_file.c_str());
    return 1;
  }
  // Alternate the sides so that drift of a shared machine hits both.
  for (int r = 0; r < g_set.rounds; ++r) {
    std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("kaio_randwrite_qd64" + tag).c_str(), BM_kaio_randwrite)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fio_libaio_randwrite_qd64" + tag).c_str(), BM_fio_randwrite)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("kaio_pool_randwrite_qd64" + tag).c_str(), BM_kaio_pool_randwrite)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double k = median(g_kaio_iops), p = median(g_pool_iops), f = median(g_fio_iops);
  printf("kaio 4 KiB random writes, qd %d: %.0f IOPS; fio libaio: %.0f IOPS; ratio kaio/fio %.2f\n", kDepth, k, f,
         f > 0 ? k / f : 0.0);
  printf("kaio in a 2-worker pool: %.0f IOPS; ratio kaio_pool/fio %.2f\n", p, f > 0 ? p / f : 0.0);
  printf("kaio system calls per I/O: %.2f\n", median(g_syscalls_per_io));
  return 0;
}
