// Writeback of buffers into a replica file against fio on the same file,
// side by side round by round, for 4 KiB and 1 MiB buffers:
//
//  - writeback: one producer keeps 64 MiB of buffers in flight (until they
//    are clean, as the daemon's writeback memory bounds them) at random
//    aligned offsets of a 256 MiB replica file open with O_DIRECT;
//    workers of the pool write them through native AIO and the writeback
//    list syncs the pool at its default cadence (the 25 MiB starting dirty
//    limit, adapted by sync speed, and the 100 ms flush timer). Figure: bytes
//    written per second.
//  - baseline: fio random direct writes of the same size through libaio at
//    the same depth, with an fsync after every 25 MiB (the list's starting
//    dirty limit). Aim: ratio >= 0.8.
// Also printed: system calls per buffer on the writeback side (AIO submits,
// completion collections and syncs).
//
// The file lives on a loop-mounted ext4 image (root); without one, in
// $TQ_BENCH_DIR or the working directory when that takes O_DIRECT. Short
// form (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): one round of
// 0.3 s per side on a 32 MiB file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "fsstore/writeback.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/kaio.h"
#include "runtime/kaio_test_util.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"
#include "runtime/timer.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

struct settings {
  bool short_form = false;
  double seconds = 3.0;
  int rounds = 3;
  uint64_t file_size = 256 * MiB;
};
settings g_set;
std::string g_dir, g_file;

struct figures {
  std::vector<double> wb_bw[2], fio_bw[2], calls_per_buf[2];
};
figures g_fig;

// The pool's file system: syncfs, holes punched in place.
class bench_store : public io::writeback_store {
 public:
  explicit bench_store(int dir_fd) : dir_fd_(dir_fd) {}
  int syncfs(dm::pool_id) override {
    syncs.fetch_add(1, std::memory_order_relaxed);
    return ::syncfs(dir_fd_) == 0 ? 0 : -errno;
  }
  int discard(int fd, io::range r) override {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(r.start().to_ulong()),
                       off_t(r.len().to_long()));
  }
  std::atomic<uint64_t> syncs{0};

 private:
  int dir_fd_;
};

class bench_device : public io::writeback_device {
 public:
  bench_device(Log& log, int fd) : log_(log), fd_(fd) {}
  dm::dev_id wb_id() const override { return 1; }
  dm::pool_id wb_pool_id() const override { return dm::pool_id(0); }
  int wb_fd() const override { return fd_; }
  bool wb_async_io() const override { return true; }
  bool wb_log_data() const override { return false; }
  Log& wb_log() const override { return log_; }
  void wb_add_ref() noexcept override {}
  void wb_release() noexcept override {}

 private:
  Log& log_;
  int fd_;
};

// The data every buffer writes: 1 MiB of non-zero bytes and their checksums.
struct shared_data {
  char* bytes = static_cast<char*>(std::aligned_alloc(4096, MiB));
  std::vector<BlockChecksum> csums = std::vector<BlockChecksum>(256);
  shared_data() {
    for (size_t i = 0; i < MiB; ++i) bytes[i] = char(1 + i % 251);
    iovec v{bytes, MiB};
    (void)Checksum::instance()->calculate_block(csums.data(), &v, 1, MiB, false);
  }
};

std::atomic<long> g_in_flight{0};
std::atomic<uint64_t> g_written{0};

class bench_buf final : public io::writeback_buf {
 public:
  bench_buf(bench_device& dev, io::off off, io::len len, shared_data& d)
      : writeback_buf(&dev, io::range(off, len), d.csums.data(), Log::invalid_lsn), iov_{d.bytes, size_t(len.to_long())} {}
  io::data_desc get_data() override { return io::data_desc(&iov_, 1); }
  void write_done() override { g_written.fetch_add(uint64_t(len().to_long()), std::memory_order_relaxed); }
  bool needs_stable_write() override { return true; }
  bool needs_sync_now() override { return false; }
  void flush_done(state s) override {
    set_state(s);
    g_in_flight.fetch_sub(1, std::memory_order_release);
  }

 private:
  iovec iov_;
};

std::unique_ptr<shared_data> g_data;
std::unique_ptr<Log> g_log;
std::shared_ptr<bench_store> g_store;

void punch() {
  int fd = open(g_file.c_str(), O_RDWR);
  if (fd >= 0) {
    (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(g_set.file_size));
    close(fd);
  }
}

// fio's queue depth.
int depth_of(uint64_t bs) { return bs >= MiB ? 32 : 64; }
// Buffers stay in flight until a sync made them clean; the daemon bounds
// them by its writeback memory (256 MiB by default), so the producer keeps
// 64 MiB of them, not a count of I/Os.
long buffers_in_flight(uint64_t bs) { return long(64 * MiB / bs); }

void BM_writeback(benchmark::State& st) {
  const uint64_t bs = uint64_t(st.range(0));
  const int k = bs >= MiB ? 1 : 0;
  punch();
  int fd = open(g_file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    st.SkipWithError("cannot open the bench file");
    return;
  }
  bench_device dev(*g_log, fd);
  std::mt19937_64 rng(bs);
  const uint64_t slots = g_set.file_size / bs;
  const long depth = buffers_in_flight(bs);
  for (auto _ : st) {
    auto& aio = io::kaio::instance_;
    const uint64_t sub0 = aio.submit_calls(), get0 = aio.getevents_calls(), sync0 = g_store->syncs.load();
    const uint64_t w0 = g_written.load();
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::duration<double>(g_set.seconds);
    uint64_t bufs = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (g_in_flight.load(std::memory_order_acquire) >= depth) {
        std::this_thread::yield();
        continue;
      }
      g_in_flight.fetch_add(1, std::memory_order_relaxed);
      auto* b = new bench_buf(dev, io::off((rng() % slots) * bs), io::len(int64_t(bs)), *g_data);
      b->done_dependency();      // queued for a worker
      intrusive_ptr_release(b);  // the list holds it now
      ++bufs;
    }
    const uint64_t written = g_written.load() - w0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Let the rest become clean (not counted).
    while (g_in_flight.load() > 0) {
      io::writeback_list::instance_.flush_dirty_pools();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double calls = double(aio.submit_calls() - sub0) + double(aio.getevents_calls() - get0) +
                         double(g_store->syncs.load() - sync0);
    st.SetIterationTime(secs);
    g_fig.wb_bw[k].push_back(double(written) / secs);
    g_fig.calls_per_buf[k].push_back(calls / double(std::max<uint64_t>(bufs, 1)));
    st.counters["MiB_per_s"] = double(written) / secs / MiB;
    st.counters["syscalls_per_buf"] = g_fig.calls_per_buf[k].back();
  }
  close(fd);
}

// A figure of fio's JSON report: `key` inside the "write" object.
double fio_figure(const std::string& json, const char* key) {
  const size_t w = json.find("\"write\" : {");
  if (w == std::string::npos) return -1;
  const size_t i = json.find(std::string("\"") + key + "\"", w);
  if (i == std::string::npos) return -1;
  const size_t colon = json.find(':', i);
  return colon == std::string::npos ? -1 : strtod(json.c_str() + colon + 1, nullptr);
}

void BM_fio(benchmark::State& st) {
  const uint64_t bs = uint64_t(st.range(0));
  const int k = bs >= MiB ? 1 : 0;
  for (auto _ : st) {
    punch();
    const std::string out = g_file + ".fio.json";
    char runtime[32];
    snprintf(runtime, sizeof runtime, "%dms", int(g_set.seconds * 1000));
    const std::vector<std::string> args = {"fio", "--name=log_writeback_bench", "--filename=" + g_file,
                                           "--size=" + std::to_string(g_set.file_size), "--runtime=" + std::string(runtime),
                                           "--time_based=1", "--ioengine=libaio", "--direct=1", "--rw=randwrite",
                                           "--bs=" + std::to_string(bs), "--iodepth=" + std::to_string(depth_of(bs)),
                                           "--fsync=" + std::to_string(std::max<uint64_t>(1, 25 * MiB / bs)),
                                           "--output-format=json", "--output=" + out};
    const double bw = kaio_test::run_argv(args) == 0 ? fio_figure(tq::bench::take_file(out), "bw_bytes") : -1;
    if (bw <= 0) {
      st.SkipWithError("fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_fig.fio_bw[k].push_back(bw);
    st.counters["MiB_per_s"] = bw / MiB;
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_set.short_form = tq::bench::short_run(argc, argv);
  if (g_set.short_form) {
    g_set.seconds = 0.3;
    g_set.rounds = 1;
    g_set.file_size = 32 * MiB;
  }
  tq::set_log_level(tq::LOG_WARN);

  // An ext4 loop file system when we may make one, else a local directory
  // that takes O_DIRECT.
  std::unique_ptr<tq::testing::loop_fs> fs;
  std::unique_ptr<kaio_test::scratch_dir> scratch;
  if (getuid() == 0) {
    tq::testing::loop_fs_options o;
    o.size = g_set.file_size + 128 * MiB;
    fs = std::make_unique<tq::testing::loop_fs>(o);
    if (!fs->path().empty() && kaio_test::takes_o_direct(fs->path())) g_dir = fs->path();
  }
  if (g_dir.empty()) {
    scratch = std::make_unique<kaio_test::scratch_dir>();
    g_dir = scratch->path();
  }
  if (g_dir.empty()) {
    fprintf(stderr, "log_writeback_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_file = g_dir + "/replica";
  {
    int fd = open(g_file.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, off_t(g_set.file_size)) != 0) return 1;
    close(fd);
  }
  const int dir_fd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY);
  g_store = std::make_shared<bench_store>(dir_fd);
  g_data = std::make_unique<shared_data>();
  g_log = std::make_unique<Log>(Log::options{}, g_dir + "/unused-log");

  // Workers write the buffers and sync the pool, as in the daemon.
  tq::thread::init_ids(tq::thread_pool::max_workers);
  tq::timer_list::instance.init();
  auto& pool = tq::thread_pool::instance();
  pool.set_work_sources(tq::work_sources{&io::writeback_list::instance_, nullptr, nullptr, &io::kaio::instance_, nullptr});
  tq::thread_pool::options o;
  o.num_threads = 4;
  o.watchdog_expiry = std::chrono::seconds(0);
  // The low class's worker limit (the runtime option num_low_cos_threads),
  // for comparing how many workers submit writes at once.
  if (const char* e = getenv("TQ_BENCH_LOW_COS_THREADS")) o.num_low_cos_threads = atoi(e);
  pool.init(o, nullptr);
  auto& wb = io::writeback_list::instance_;
  wb.init_conf(runtime_config{}, {{dm::pool_id(0), PoolState::up, false, Cos::low}});
  wb.init(g_store, &tq::timer_list::instance);

  // Alternate the sides so that drift of a shared machine hits both.
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    for (int64_t bs : {int64_t(4096), int64_t(MiB)}) {
      benchmark::RegisterBenchmark(("writeback" + tag).c_str(), BM_writeback)
          ->Arg(bs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("fio_randwrite_fsync" + tag).c_str(), BM_fio)
          ->Arg(bs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const char* names[2] = {"4 KiB", "1 MiB"};
  for (int k = 0; k < 2; ++k) {
    const tq::bench::spread bw = tq::bench::ratios(g_fig.wb_bw[k], g_fig.fio_bw[k]);
    const tq::bench::spread calls = tq::bench::spread_of(g_fig.calls_per_buf[k]);
    printf("writeback of %s buffers / fio random writes + fsync every 25 MiB (bandwidth): min %.2f median %.2f max %.2f (aim >= 0.8)\n",
           names[k], bw.min, bw.median, bw.max);
    printf("system calls per %s buffer (AIO submits, completion collections, syncs): min %.2f median %.2f max %.2f\n",
           names[k], calls.min, calls.median, calls.max);
  }
  wb.shutdown();
  pool.shutdown();
  tq::timer_list::instance.shutdown();
  close(dir_fd);
  return 0;
}
