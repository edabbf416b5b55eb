// The write log against fio on the same file, side by side round by round:
//
//  - append bandwidth: two threads append 1 MiB transactions (a 24-byte
//    checksummed prefix, as user data has) and commit without waiting; the
//    log writes 8 MiB batches with one pwritev and an fsync. Baseline: fio
//    sequential direct writes of 8 MiB. Aim: ratio >= 0.8.
//  - commit-with-sync latency at queue depth 1: one thread, a 1 KiB record
//    and commit(tx, true), i.e. one page written and synced. Baseline: fio
//    4 KiB sequential writes with an fsync after each. Aim: ratio <= 1.5.
//  - the same commits from 16 threads: they share batches, so the commits
//    per second times the depth-1 latency is well above 1.
//  - replay of a full log against one sequential read of its data area, both
//    from the page cache, in the replay reader's chunk size. Expect about 3
//    where reading dominates: the valid range is found by reading the whole
//    area, then each pass reads the range (and joins the records).
//
// Before each round of either side the data area is punched out again, so
// both write into a sparse file as a freshly prepared log does. The file
// lives in $TQ_BENCH_DIR or the working directory when that file system
// takes O_DIRECT, else on a loop-mounted ext4 image (root only). Short form
// (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): one round of 0.3 s
// per side on a 32 MiB log.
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
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "fsstore/log.h"
#include "fsstore/log_test_util.h"
#include "fsstore/writeback.h"
#include "runtime/dprintf.h"
#include "runtime/kaio_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

struct settings {
  bool short_form = false;
  double seconds = 3.0;
  int rounds = 3;
  uint64_t log_size = 256 * MiB;
};
settings g_set;
std::string g_file;

struct figures {
  std::vector<double> log_bw, fio_bw, log_lat, fio_lat, qd16_iops, replay_s, read_s;
};
figures g_fig;

void punch() {
  int fd = open(g_file.c_str(), O_RDWR);
  if (fd < 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, off_t(g_set.log_size)) != 0) {
    fprintf(stderr, "log_append_bench: cannot punch %s\n", g_file.c_str());
    abort();
  }
  fsync(fd);
  close(fd);
}

// A fresh, empty log on the bench file, live after its replay.
std::unique_ptr<Log> open_log() {
  punch();
  if (!log_test::write_log_header(g_file, log_test::file_header(8, g_set.log_size))) abort();
  auto log = std::make_unique<Log>(Log::options{}, g_file);
  if (log->init() != 0 || log->replay() != 0) abort();
  return log;
}

void wait_stable(Log& log) {
  log.schedule_write();
  while (log.stable_lsn() < log.unscheduled_lsn()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Appends one record of `len` bytes as a transaction and commits it.
void append(Log& log, const std::vector<uint8_t>& payload, uint64_t len, uint32_t checksum_len, bool sync) {
  Tx tx(nullptr);
  while (!log.try_reserve(tx, 1, len)) std::this_thread::sleep_for(std::chrono::microseconds(20));
  const iovec iov{const_cast<uint8_t*>(payload.data()), len};
  (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), len, 0, 0, checksum_len);
  if (log.commit(tx, sync) != 0) abort();
}

void BM_log_append_1m(benchmark::State& st) {
  for (auto _ : st) {
    auto log = open_log();
    std::vector<uint8_t> payload(MiB, 0x5a);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          append(*log, payload, MiB, 24, false);
          bytes.fetch_add(MiB, std::memory_order_relaxed);
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(g_set.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    wait_stable(*log);  // on disk, all of it
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(secs);
    g_fig.log_bw.push_back(double(bytes.load()) / secs);
    st.counters["MiB_per_s"] = double(bytes.load()) / secs / MiB;
    log->shutdown();
  }
}

// Commits with a sync from `depth` threads; returns commits per second.
double sync_commits(int depth) {
  auto log = open_log();
  std::vector<uint8_t> payload(1024, 0x3c);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < depth; ++i)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        append(*log, payload, payload.size(), 0, true);
        commits.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(g_set.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log->shutdown();
  return double(commits.load()) / secs;
}

void BM_log_commit_sync_qd1(benchmark::State& st) {
  for (auto _ : st) {
    const double rate = sync_commits(1);
    st.SetIterationTime(g_set.seconds);
    g_fig.log_lat.push_back(1e6 / rate);
    st.counters["latency_us"] = 1e6 / rate;
  }
}

void BM_log_commit_sync_qd16(benchmark::State& st) {
  for (auto _ : st) {
    const double rate = sync_commits(16);
    st.SetIterationTime(g_set.seconds);
    g_fig.qd16_iops.push_back(rate);
    st.counters["commits_per_s"] = rate;
  }
}

using tq::bench::fio_figure;

std::string run_fio(std::vector<std::string> extra) {
  punch();
  const std::string out = g_file + ".fio.json";
  char runtime[32];
  snprintf(runtime, sizeof runtime, "%dms", int(g_set.seconds * 1000));
  std::vector<std::string> args = {"fio",          "--name=log_append_bench",
                                   "--filename=" + g_file, "--offset=4096",
                                   "--size=" + std::to_string(g_set.log_size), "--runtime=" + std::string(runtime),
                                   "--time_based=1", "--ioengine=psync",
                                   "--output-format=json", "--output=" + out};
  args.insert(args.end(), extra.begin(), extra.end());
  if (kaio_test::run_argv(args) != 0) return {};
  return tq::bench::take_file(out);
}

void BM_fio_seq_8m(benchmark::State& st) {
  for (auto _ : st) {
    const double bw = fio_figure(run_fio({"--rw=write", "--bs=8m", "--direct=1"}), "write", "bw_bytes");
    if (bw <= 0) {
      st.SkipWithError("fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_fig.fio_bw.push_back(bw);
    st.counters["MiB_per_s"] = bw / MiB;
  }
}

void BM_fio_4k_fsync(benchmark::State& st) {
  for (auto _ : st) {
    const double iops = fio_figure(run_fio({"--rw=write", "--bs=4k", "--fsync=1"}), "write", "iops");
    if (iops <= 0) {
      st.SkipWithError("fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_fig.fio_lat.push_back(1e6 / iops);
    st.counters["latency_us"] = 1e6 / iops;
  }
}

// A full log: 1 MiB transactions until the log has wrapped, so that the
// range is the whole data area.
void fill_log() {
  auto log = open_log();
  std::vector<uint8_t> payload(MiB, 0x77);
  while (log->lsn() < g_set.log_size + g_set.log_size / 2) append(*log, payload, MiB, 24, false);
  wait_stable(*log);
  log->shutdown();
}

void BM_log_replay_full(benchmark::State& st) {
  static bool filled = false;
  if (!filled) {
    fill_log();  // once, before the first timed replay
    filled = true;
  }
  for (auto _ : st) {
    Log log(Log::options{}, g_file);
    uint64_t records = 0;
    log.register_replay_handler(Log::RecordType::user_data, [&](uint64_t, Log::Record&, void*) -> tq::Status {
      ++records;
      return 0;
    });
    const auto t0 = std::chrono::steady_clock::now();
    if (log.init() != 0 || log.replay() != 0) abort();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    log.shutdown();
    st.SetIterationTime(secs);
    g_fig.replay_s.push_back(secs);
    st.counters["records"] = double(records);
  }
}

// The baseline reads in the replay reader's own chunk, a sixty-fourth of
// the data area, into a buffer of that size.
void BM_read_data_area(benchmark::State& st) {
  const uint64_t chunk = g_set.log_size / 64;
  std::vector<uint8_t> b(chunk);
  for (auto _ : st) {
    int fd = open(g_file.c_str(), O_RDONLY);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = 0; off < g_set.log_size; off += chunk)
      if (pread(fd, b.data(), chunk, off_t(4096 + off)) != ssize_t(chunk)) abort();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    st.SetIterationTime(secs);
    g_fig.read_s.push_back(secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_set.short_form = tq::bench::short_run(argc, argv);
  if (g_set.short_form) {
    g_set.seconds = 0.3;
    g_set.rounds = 1;
    g_set.log_size = 32 * MiB;
  }
  tq::set_log_level(tq::LOG_WARN);

  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "log_append_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_file = dir.path() + "/log";
  if (!log_test::write_log_file(g_file, log_test::file_header(8, g_set.log_size), g_set.log_size)) return 1;

  // Workers write the log's batches, as in the daemon.
  tq::thread::init_ids(tq::thread_pool::max_workers);
  auto& pool = tq::thread_pool::instance();
  pool.set_work_sources(tq::work_sources{&io::writeback_list::instance_, nullptr, nullptr, nullptr, nullptr});
  tq::thread_pool::options o;
  o.num_threads = 4;
  o.watchdog_expiry = std::chrono::seconds(0);
  pool.init(o, nullptr);

  // Alternate the sides so that drift of a shared machine hits both.
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    auto reg = [&](const char* name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark((name + tag).c_str(), fn)->Iterations(1)->UseManualTime()->Unit(
          benchmark::kMillisecond);
    };
    reg("log_append_1m_bandwidth", BM_log_append_1m);
    reg("fio_seq_direct_8m", BM_fio_seq_8m);
    reg("log_commit_sync_qd1", BM_log_commit_sync_qd1);
    reg("fio_4k_write_fsync", BM_fio_4k_fsync);
    reg("log_commit_sync_qd16", BM_log_commit_sync_qd16);
  }
  // The replay rounds come last: the first one fills the log.
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("log_replay_full" + tag).c_str(), BM_log_replay_full)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("read_data_area" + tag).c_str(), BM_read_data_area)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const tq::bench::spread bw = tq::bench::ratios(g_fig.log_bw, g_fig.fio_bw);
  const tq::bench::spread lat = tq::bench::ratios(g_fig.log_lat, g_fig.fio_lat);
  std::vector<double> batching;
  for (size_t i = 0; i < std::min(g_fig.qd16_iops.size(), g_fig.log_lat.size()); ++i)
    batching.push_back(g_fig.qd16_iops[i] * g_fig.log_lat[i] / 1e6);
  std::sort(batching.begin(), batching.end());
  const tq::bench::spread rp = tq::bench::ratios(g_fig.replay_s, g_fig.read_s);
  printf("append 1 MiB transactions / fio sequential direct 8 MiB writes (bandwidth): min %.2f median %.2f max %.2f (aim >= 0.8)\n",
         bw.min, bw.median, bw.max);
  printf("commit with sync at depth 1 / fio 4 KiB write + fsync (latency): min %.2f median %.2f max %.2f (aim <= 1.5)\n",
         lat.min, lat.median, lat.max);
  if (!batching.empty())
    printf("commits per second at depth 16 x depth-1 latency: min %.2f median %.2f max %.2f (above 1: shared batches)\n",
           batching.front(), batching[batching.size() / 2], batching.back());
  printf("replay of a full log / one sequential read of it (time): min %.2f median %.2f max %.2f (expect about 3)\n",
         rp.min, rp.median, rp.max);
  pool.shutdown();
  return 0;
}
