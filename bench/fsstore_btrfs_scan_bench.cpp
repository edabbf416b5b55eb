// The btrfs store's two whole-replica walks against plain reads of the same
// file, side by side round by round, on a btrfs loop file system under
// /tmp (or $TQ_BENCH_DIR):
//
//  - diff: BtrfsDeviceStore::diff between two read-only snapshots of a
//    fully written 1 GiB volume, the later one taken after 1 % of its
//    4 KiB blocks (at random places) were rewritten; against reading the
//    whole later snapshot's file (1 MiB preads). Ratio T_diff / T_read;
//    the point of diff is that it reads metadata only, so expect far below 1.
//    Every rewritten block must lie in a returned range (checked).
//  - scan: the bad-block scan (bad_blocks, stepped to its end) of the
//    volume against dd of the same file (bs=1M, to /dev/null), both through
//    the page cache with the file's pages dropped first. Ratio of read
//    rates scan / dd; aim >= 0.8.
//
// Short form (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): a 64 MiB
// volume and 2 rounds; else 1 GiB and 5. Needs root and loop devices (it
// prints why and does nothing without). The file system is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "fsstore/btrfs/btrfs.h"
#include "runtime/dprintf.h"
#include "runtime/loop_fs_test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t MiB = 1 << 20;
constexpr dm::dev_id vol = 1, snap_before = 100, snap_after = 101;
const dm::pool_id pool(0);

uint64_t g_size = 1024 * MiB;
int g_rounds = 5;
std::unique_ptr<tq::testing::loop_fs> g_fs;
std::unique_ptr<BtrfsDeviceStore> g_store;
std::vector<uint64_t> g_changed;  // offsets of the rewritten blocks
std::vector<double> g_diff_s, g_read_s, g_scan_s, g_dd_s;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "fsstore_btrfs_scan_bench: %s\n", what);
  std::exit(1);
}

// The file's pages leave the page cache (after its data is on the device).
void drop_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("cannot drop a cache");
  ::close(fd);
}

// False (and why printed) when there is no btrfs loop file system here.
bool setup() {
  const char* base = getenv("TQ_BENCH_DIR");
  setenv("TQ_TEST_DIR", base && *base ? base : "/tmp", 1);
  g_fs = std::make_unique<tq::testing::loop_fs>(
      tq::testing::loop_fs_options{tq::testing::fs_type::btrfs, 0, g_size * 2 + 256 * MiB});
  if (g_fs->path().empty()) {
    printf("fsstore_btrfs_scan_bench: no btrfs loop file system (%s); nothing measured\n", g_fs->why().c_str());
    return false;
  }
  config::Storage conf;
  conf.base_dir = g_fs->path() + "/base";
  conf.pool_type = config::PoolType::btrfs;
  ::mkdir(conf.base_dir.c_str(), 0700);
  g_store = std::make_unique<BtrfsDeviceStore>(pool_state_list{pool_status{pool}}, conf);
  if (g_store->init() != 0) die("init failed");
  const int fd = g_store->new_store(pool, vol, io::off(g_size), O_CREAT | O_RDWR, DeviceStore::Xattr::none);
  if (fd < 0) die("new_store failed");
  std::vector<char> buf(MiB);
  std::mt19937_64 rng(1);
  for (uint64_t off = 0; off < g_size; off += MiB) {
    for (size_t i = 0; i < buf.size(); i += 8) *reinterpret_cast<uint64_t*>(buf.data() + i) = rng();
    if (::pwrite(fd, buf.data(), buf.size(), off_t(off)) != ssize_t(buf.size())) die("fill failed");
  }
  if (::fsync(fd) != 0) die("fsync failed");
  if (g_store->clone_store(pool, vol, snap_before, true) != 0) die("first snapshot failed");
  // 1 % of the blocks, rewritten at random places.
  const uint64_t blocks = g_size / 4096;
  std::vector<char> block(4096, 'x');
  for (uint64_t i = 0; i < blocks / 100; ++i) {
    const uint64_t off = (rng() % blocks) * 4096;
    if (::pwrite(fd, block.data(), block.size(), off_t(off)) != ssize_t(block.size())) die("rewrite failed");
    g_changed.push_back(off);
  }
  if (::fsync(fd) != 0) die("fsync failed");
  ::close(fd);
  if (g_store->clone_store(pool, vol, snap_after, true) != 0) die("second snapshot failed");
  return true;
}

void BM_diff_1pct_vs_read(benchmark::State& st) {
  const std::string snap_file = g_store->device_path(pool, snap_after);
  for (auto _ : st) {
    std::vector<io::range> all, ext;
    std::atomic<int> cancel{0};
    uint64_t size = 0;
    bool eof = false;
    const auto t0 = clock_type::now();
    for (uint64_t from = 0; !eof;) {
      ext.clear();
      if (g_store->diff(pool, snap_after, snap_before, io::off(from), ext, 4096, size, eof, &cancel) != 0)
        die("diff failed");
      if (ext.empty()) break;
      from = ext.back().end().to_ulong();
      all.insert(all.end(), ext.begin(), ext.end());
    }
    const double t_diff = since(t0);
    st.SetIterationTime(t_diff);
    for (uint64_t off : g_changed) {
      const bool covered = std::any_of(all.begin(), all.end(), [&](const io::range& r) {
        return r.start().to_ulong() <= off && off + 4096 <= r.end().to_ulong();
      });
      if (!covered) die("a rewritten block is missing from the difference");
    }
    drop_cache(snap_file);
    const int fd = ::open(snap_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open the snapshot");
    std::vector<char> buf(MiB);
    const auto t1 = clock_type::now();
    for (uint64_t off = 0; off < g_size; off += MiB)
      if (::pread(fd, buf.data(), buf.size(), off_t(off)) != ssize_t(buf.size())) die("snapshot read failed");
    g_read_s.push_back(since(t1));
    ::close(fd);
    g_diff_s.push_back(t_diff);
    st.counters["ranges"] = double(all.size());
  }
}

void BM_scan_vs_dd(benchmark::State& st) {
  const std::string file = g_store->device_path(pool, vol);
  for (auto _ : st) {
    drop_cache(file);
    const auto t0 = clock_type::now();
    auto list = g_store->bad_blocks(pool, vol, 0);
    if (!list) die("no bad-block list");
    uint64_t bad = 0;
    for (auto it = list->begin(), end = list->end(); it != end; ++it)
      if ((*it).length != 0) ++bad;
    const double t_scan = since(t0);
    list.reset();
    if (bad != 0) die("a healthy volume reported bad blocks");
    st.SetIterationTime(t_scan);
    drop_cache(file);
    const auto t1 = clock_type::now();
    if (!tq::testing::command_ok({"dd", "if=" + file, "of=/dev/null", "bs=1M", "status=none"})) die("dd failed");
    g_dd_s.push_back(since(t1));
    g_scan_s.push_back(t_scan);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(g_size));
}

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_size = 64 * MiB;
    g_rounds = 2;
  }
  tq::set_log_level(tq::LOG_WARN);
  benchmark::Initialize(&argc, argv);
  if (!setup()) return 0;
  using bench_fn = void (*)(benchmark::State&);
  const std::pair<const char*, bench_fn> benches[] = {{"BM_diff_1pct_vs_read", BM_diff_1pct_vs_read},
                                                      {"BM_scan_vs_dd", BM_scan_vs_dd}};
  for (const auto& [name, fn] : benches)
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(g_rounds)->Unit(benchmark::kMillisecond);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto d = tq::bench::ratios(g_diff_s, g_read_s);
  printf("\ndiff of a %llu MiB volume with 1 %% of its blocks rewritten / reading the whole snapshot file: "
         "min %.4f median %.4f max %.4f (%zu rounds)\n",
         (unsigned long long)(g_size / MiB), d.min, d.median, d.max, g_diff_s.size());
  // Read rates: the scan's over dd's, i.e. T_dd / T_scan.
  const auto s = tq::bench::ratios(g_dd_s, g_scan_s);
  printf("bad-block scan read rate / dd read rate of the same file: min %.2f median %.2f max %.2f (%zu rounds; "
         "aim >= 0.8)\n",
         s.min, s.median, s.max, g_scan_s.size());
  g_store.reset();
  g_fs.reset();
  benchmark::Shutdown();
  return 0;
}
