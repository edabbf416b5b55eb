// The timestamp level files on a real file system (a btrfs loop file
// system made for the run; $TQ_BENCH_DIR names another directory, which
// must take writes at 2^48: not ext4):
// - flush: a flush to an empty L1 of 327,680 sorted records (the default
//   map size), merge, sync, rename and install, against a plain sequential
//   write of the same bytes in 1 MiB writes and one fsync to a file in the
//   same directory, in the same round; records/s and bytes/s of the flush
//   and the ratio of the two speeds (aim: at least 0.7);
// - find: a lookup of one random block present in the files, with the
//   records in one level (L1) and spread over three (L0, L1, L2), against
//   one 4 KiB pread at a random page of a file of the same size, all with
//   the pages cached, in the same round;
// - checkpoint: a checkpoint pass of a map of 327,680 entries (scan,
//   write, sync, rename, directory sync), against a plain write of the
//   same bytes, in the same round.
// main prints min / median / max of the per-round figures and ratios. The
// short form (TQ_BENCH_SHORT) uses 32,768 records and one round.
//
// Figures of four runs of 7 rounds on the 8-core build machine at a load
// of about 28 (min / median / max of each run):
//   flush / plain write: 0.56 / 1.12 / 1.74, 0.31 / 0.65 / 0.78,
//     0.53 / 0.63 / 1.01, 0.42 / 0.82 / 1.39; placing the file takes 5-8 %.
//     Under perf the flush's own time is the copy into the page cache and
//     the file system's checksums, as for the plain write: the spread is
//     the machine's, not the writer's.
//   find_disk one level / pread: medians 1.39, 1.61, 1.65 (3.6-3.8 us);
//   three levels / pread: medians 4.4, 4.3, 4.1 (8.7-10.7 us).
//   checkpoint of 327,680 entries: medians 691, 1868, 569, 974 ms, 7-15
//     times a plain write of its bytes: the scan of the hash map and the
//     first touch of the record buffer dominate.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fsstore/log.h"
#include "runtime/loop_fs_test_util.h"
#include "runtime/thread_ids.h"
#include "target/ts/checkpoint_file.h"
#include "target/ts/levels.h"
#include "target/ts/map.h"

namespace {

using clock_type = std::chrono::steady_clock;

uint64_t g_records = 327680;
std::string g_dir;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Records of 64 volumes, spread so that absent blocks sit between them.
std::vector<ts::disk::TimestampRecord> sorted_records(uint64_t n, uint32_t seed) {
  std::vector<ts::disk::TimestampRecord> v;
  v.reserve(n);
  std::mt19937_64 rng(seed);
  const uint64_t per_dev = n / 64 + 1;
  for (uint64_t i = 0; i < n; ++i) {
    ts::disk::TimestampRecord r;
    r.bl_ = ts::BlockLocator(dm::dev_id(100 + i / per_dev), (i % per_dev) * 2 * ts::block_size, 0);
    r.ts_ = ts::Timestamp(2, 1 + rng() % 1000000, net::node_id(2));
    r.num_nodes_ = 2;
    r.stable_nodes_[0] = net::node_id(1);
    r.stable_nodes_[1] = net::node_id(2);
    for (int k = 2; k < 5; ++k) r.stable_nodes_[k] = net::node_id(~0u);
    v.push_back(r);
  }
  return v;
}

// Writes `bytes` sequentially in 1 MiB writes and syncs; seconds.
double plain_write(const std::string& path, uint64_t bytes) {
  static std::vector<uint8_t> buf(1 << 20, 0x5a);
  const auto t0 = clock_type::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  for (uint64_t at = 0; at < bytes;) {
    const size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - at));
    if (::pwrite(fd, buf.data(), n, off_t(at)) != ssize_t(n)) break;
    at += n;
  }
  ::fsync(fd);
  ::close(fd);
  const double s = seconds_since(t0);
  ::unlink(path.c_str());
  return s;
}

struct figures {
  std::vector<double> flush_rps, flush_bps, flush_vs_plain, flush_place_share;
  std::vector<double> find1_ns, find3_ns, pread_ns, find1_vs_pread, find3_vs_pread;
  std::vector<double> checkpoint_ms, checkpoint_vs_plain;
} g_fig;

void BM_flush_to_l1(benchmark::State& state) {
  const std::string dir = g_dir + "/flush";
  ::mkdir(dir.c_str(), 0700);
  ts::DiskLevels levels(dir, 100 << 20, nullptr);
  if (!levels.open().is_ok()) {
    state.SkipWithError("cannot open the levels");
    return;
  }
  const auto recs = sorted_records(g_records, 1);
  for (auto _ : state) {
    if (!levels.reset_level(1).is_ok()) {
      state.SkipWithError("cannot empty L1");
      return;
    }
    const auto t0 = clock_type::now();
    auto flush = levels.begin_flush(4096);
    if (!flush->merge(recs, nullptr)) {
      state.SkipWithError("flush failed");
      return;
    }
    const double merged = seconds_since(t0);
    if (!flush->place()) {
      state.SkipWithError("flush failed");
      return;
    }
    const double s = seconds_since(t0);
    g_fig.flush_place_share.push_back((s - merged) / s);
    const uint64_t bytes = levels.file_size(1);
    const double plain = plain_write(dir + "/plain", bytes);
    state.SetIterationTime(s);
    g_fig.flush_rps.push_back(double(g_records) / s);
    g_fig.flush_bps.push_back(double(bytes) / s);
    if (plain > 0) g_fig.flush_vs_plain.push_back(plain / s);
    state.counters["bytes_written"] = double(bytes);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * g_records));
}

// Writes `recs` into the given levels of `dir`, then times random lookups
// of present blocks against preads of random pages.
void find_round(benchmark::State& state, int nlevels) {
  const std::string dir = g_dir + "/find" + std::to_string(nlevels);
  ::mkdir(dir.c_str(), 0700);
  const auto recs = sorted_records(g_records, 2);
  {
    std::vector<std::vector<ts::disk::TimestampRecord>> per(3);
    for (size_t i = 0; i < recs.size(); ++i) per[nlevels == 1 ? 1 : i % 3].push_back(recs[i]);
    for (int l = 0; l < 3; ++l) {
      ts::disk::OutIterator out(nullptr, 4096, dir + "/" + ts::DiskLevels::file_at_level(l));
      for (const auto& r : per[size_t(l)]) *out++ = r;
      out.finalize();
    }
  }
  ts::DiskLevels levels(dir, 100 << 20, nullptr);
  if (!levels.open().is_ok()) {
    state.SkipWithError("cannot open the levels");
    return;
  }
  const std::string l1 = dir + "/timestamps.l1";
  const int fd = ::open(l1.c_str(), O_RDONLY);
  const uint64_t pages = levels.level(1).fh_->size() / 4096;
  std::mt19937_64 rng(3);
  constexpr int batch = 20000;
  std::vector<uint8_t> page(4096);
  for (auto _ : state) {
    ts::Timestamp out;
    auto t0 = clock_type::now();
    for (int i = 0; i < batch; ++i) {
      levels.find(recs[rng() % recs.size()].bl_, 1, &out);
      benchmark::DoNotOptimize(out);
    }
    const double find_s = seconds_since(t0);
    t0 = clock_type::now();
    for (int i = 0; i < batch; ++i)
      benchmark::DoNotOptimize(::pread(fd, page.data(), page.size(), off_t((1 + rng() % pages) * 4096)));
    const double pread_s = seconds_since(t0);
    state.SetIterationTime(find_s);
    const double find_ns = find_s * 1e9 / batch, pread_ns = pread_s * 1e9 / batch;
    (nlevels == 1 ? g_fig.find1_ns : g_fig.find3_ns).push_back(find_ns);
    g_fig.pread_ns.push_back(pread_ns);
    (nlevels == 1 ? g_fig.find1_vs_pread : g_fig.find3_vs_pread).push_back(find_ns / pread_ns);
  }
  ::close(fd);
  state.SetItemsProcessed(int64_t(state.iterations() * batch));
}
void BM_find_disk_one_level(benchmark::State& state) { find_round(state, 1); }
void BM_find_disk_three_levels(benchmark::State& state) { find_round(state, 3); }

class null_log : public ts::LogPort {
 public:
  ts::lsn_t append(Tx&, ts::LogRecord, const void*, size_t len, uint32_t, bool) override {
    return lsn_.fetch_add(16 + len);
  }
  ts::lsn_t commit_lsn(const Tx&) const override { return lsn_.load(); }
  void acquire(ts::lsn_t, uint32_t) override {}
  void release(ts::lsn_t, uint32_t) override {}
  ts::lsn_t lsn() const override { return lsn_.load(); }
  uint64_t size() const override { return 1ull << 40; }
  bool flush_started() const override { return false; }
  void register_pass_1_replay_handler(ts::LogRecord, ReplayHandler) override {}
  void register_replay_handler(ts::LogRecord, ReplayHandler) override {}
  void register_finalize_replay_handler(std::function<void()>) override {}
  void register_flush_handler(std::function<void()>) override {}

 private:
  std::atomic<ts::lsn_t> lsn_{4096};
};

void BM_checkpoint(benchmark::State& state) {
  const std::string dir = g_dir + "/checkpoint";
  ::mkdir(dir.c_str(), 0700);
  null_log log;
  runtime_config conf;
  conf.timestamp_mem = (g_records + 1) * ts::TimestampMap::entry_charge;  // no flush to L1
  ts::TimestampMap map(conf, dir, log, nullptr, std::make_unique<ts::DiskLevels>(dir, 100 << 20, nullptr));
  if (!map.init().is_ok()) {
    state.SkipWithError("cannot start the map");
    return;
  }
  {
    Tx tx(nullptr);
    for (uint64_t i = 0; i < g_records; ++i)
      map.insert(tx, ts::BlockLocator(dm::dev_id(100 + i % 64), (i / 64) * ts::block_size, 0), 1,
                 ts::Timestamp(2, 1 + i, net::node_id(2)), nullptr);
  }
  map.init_flush();
  const uint64_t bytes = 4096 + g_records * sizeof(ts::disk::CheckpointRecord);
  for (auto _ : state) {
    const uint64_t before = map.passes_run();
    const auto t0 = clock_type::now();
    map.flush_handler();
    while (map.passes_run() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double s = seconds_since(t0);
    const double plain = plain_write(dir + "/plain", bytes);
    state.SetIterationTime(s);
    g_fig.checkpoint_ms.push_back(s * 1e3);
    if (plain > 0) g_fig.checkpoint_vs_plain.push_back(s / plain);
  }
  map.shutdown();
  state.SetItemsProcessed(int64_t(state.iterations() * g_records));
}

void print(const char* what, const std::vector<double>& v, const char* unit) {
  if (v.empty()) return;
  const tq::bench::spread s = tq::bench::spread_of(v);
  printf("%-58s min %10.3f  median %10.3f  max %10.3f %s (%zu rounds)\n", what, s.min, s.median, s.max, unit,
         v.size());
}

}  // namespace

int main(int argc, char** argv) {
  tq::thread::init_ids(16);
  const bool short_form = tq::bench::short_run(argc, argv);
  if (short_form) g_records = 32768;
  std::unique_ptr<tq::testing::loop_fs> fs;
  if (const char* d = getenv("TQ_BENCH_DIR"); d != nullptr && *d != '\0') {
    g_dir = d;
  } else {
    fs = std::make_unique<tq::testing::loop_fs>(
        tq::testing::loop_fs_options{tq::testing::fs_type::btrfs, 0, uint64_t(2) << 30});
    g_dir = fs->path();
    if (g_dir.empty()) {
      printf("no btrfs loop file system (%s); set TQ_BENCH_DIR to a btrfs or xfs directory\n", fs->why().c_str());
      return 0;
    }
  }
  if (!ts::DiskLevels::check_dir(g_dir).is_ok()) {
    printf("%s does not take writes at 2^48: level files cannot live there\n", g_dir.c_str());
    return 1;
  }
  const int rounds = short_form ? 1 : 7;
  benchmark::RegisterBenchmark("flush_to_l1", BM_flush_to_l1)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("find_disk/one_level", BM_find_disk_one_level)->Iterations(rounds)->UseManualTime();
  benchmark::RegisterBenchmark("find_disk/three_levels", BM_find_disk_three_levels)->Iterations(rounds)->UseManualTime();
  benchmark::RegisterBenchmark("checkpoint", BM_checkpoint)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n%lu records, in %s\n", (unsigned long)g_records, g_dir.c_str());
  print("flush_to_l1: records per second", g_fig.flush_rps, "rec/s");
  print("flush_to_l1: MB per second", [] {
    std::vector<double> v;
    for (double b : g_fig.flush_bps) v.push_back(b / 1e6);
    return v;
  }(), "MB/s");
  print("flush_to_l1 speed / plain write speed (aim >= 0.7)", g_fig.flush_vs_plain, "");
  print("flush_to_l1: share of the time in placing the file", g_fig.flush_place_share, "");
  print("find_disk, one level: ns per block", g_fig.find1_ns, "ns");
  print("find_disk, three levels: ns per block", g_fig.find3_ns, "ns");
  print("pread of one cached page: ns", g_fig.pread_ns, "ns");
  print("find_disk one level / pread", g_fig.find1_vs_pread, "");
  print("find_disk three levels / pread", g_fig.find3_vs_pread, "");
  print("checkpoint: ms", g_fig.checkpoint_ms, "ms");
  print("checkpoint time / plain write time of its bytes", g_fig.checkpoint_vs_plain, "");
  benchmark::Shutdown();
  return 0;
}
