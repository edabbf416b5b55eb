// Reads of a store volume through tw_pread (queued for the pool's reader
// thread, direct I/O, answered through readCallBack) against fio (libaio,
// direct=1) on a file of the same size and file system, alternating the two
// sides: 4 KiB random reads at queue depth 32 and 1 MiB sequential reads at
// queue depth 8. Reports each side's IOPS and the ratio store / fio (aim
// >= 0.5 for 4 KiB, >= 0.7 for 1 MiB).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/kaio_test_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_journal.h"
#include "vud/tw_vol.h"

namespace {

struct settings {
  double seconds = 2.0;
  int rounds = 3;
  uint64_t data_size = uint64_t{64} << 20;  // the volume's mapped bytes and fio's file
};
settings g_set;
std::string g_dir, g_fio_file;

struct shape {
  const char* name;
  uint32_t block_bytes;
  int depth;
  bool random;
};
constexpr shape kShapes[] = {{"4k_rand_qd32", 4096, 32, true}, {"1m_seq_qd8", 1 << 20, 8, false}};
std::vector<double> g_tw[2], g_fio[2];

std::atomic<uint64_t> g_done{0};
void read_done(void*) { g_done.fetch_add(1, std::memory_order_relaxed); }

void make_file(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) abort();
  close(fd);
}

void fill_blocks(int fd, uint64_t block, uint64_t count) {
  std::vector<uint8_t> b(count * TW_BLOCK_SIZE, 0xa5);
  if (pwrite(fd, b.data(), b.size(), off_t(block * TW_BLOCK_SIZE)) != ssize_t(b.size())) abort();
}

// A store on a journal and a pool in the scratch directory with one volume
// whose first data_size bytes are mapped to written data blocks.
struct read_store {
  gvol* gv = nullptr;
  uint64_t vid = TW_INVALID_VID;
  std::string jpath = g_dir + "/journal", ppath = g_dir + "/pool";
  read_store() {
    make_file(jpath, uint64_t{1} << 30);
    make_file(ppath, uint64_t{1} << 30);
    vud_config c{};
    c.readCallBack = &read_done;
    c.async_read = true;
    c.direct_io = true;
    c.flusher_interval = 3600;
    gv = static_cast<gvol*>(tw_init(nullptr, &c));
    if (tw_journal(gv, jpath.c_str(), STORAGE_MEDIUM_MAGNETIC) != 0 ||
        tw_pool(gv, 5, ppath.c_str(), uint64_t{1} << 30, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC,
                0) != 0 ||
        tw_replayJournal(gv) != 0)
      abort();
    vid = tw_vcreate(gv, 5, 1, 0, g_set.data_size, false, true, nullptr);
    if (vid == TW_INVALID_VID) abort();
    vol* v = reinterpret_cast<vol*>(uintptr_t(vid));
    const int fd = open(ppath.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint32_t> crcs(256, 0);
    for (uint64_t off = 0; off < g_set.data_size / TW_BLOCK_SIZE;) {
      uint64_t n = std::min<uint64_t>(256, g_set.data_size / TW_BLOCK_SIZE - off), b;
      for (; (b = tw_blockAlloc(v, n, false)) == TW_INVALID_BLOCK; n /= 2)
        if (n == 1) abort();
      fill_blocks(fd, b, n);
      tranp* t = tw_tranInit(v);
      const btentry be{off, b, 0, 1, 0};
      tw_vLock(v, true);
      tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off, uint32_t(n), &v->vl_header.vh_root,
                        v->vl_header.vh_rlevel, true);
      tw_vUnlock(v);
      tw_tranCommit(t, true);
      off += n;
    }
    if (fsync(fd) != 0) abort();
    close(fd);
  }
  ~read_store() {
    tw_stop(gv);
    unlink(jpath.c_str());
    unlink(ppath.c_str());
  }
};

void BM_tw_pread(benchmark::State& st, int which) {
  const shape& sh = kShapes[which];
  for (auto _ : st) {
    fflush(stderr);
    read_store s;
    const uint64_t units = g_set.data_size / sh.block_bytes;
    std::vector<kaio_test::aligned_buf*> bufs;
    for (int i = 0; i < sh.depth; ++i) bufs.push_back(new kaio_test::aligned_buf(sh.block_bytes));
    std::mt19937_64 rng(7);
    uint64_t next = 0, issued = 0;
    g_done.store(0);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(g_set.seconds);
    auto now = start;
    // Keeps `depth` reads in flight; buffer i is reused once read i - depth
    // is answered (answers come in issue order closely enough for a
    // throughput figure: a buffer is only read into, never checked).
    while (now < end) {
      while (issued - g_done.load(std::memory_order_relaxed) < uint64_t(sh.depth)) {
        const uint64_t unit = sh.random ? rng() % units : next++ % units;
        if (tw_pread(s.vid, bufs[issued % sh.depth]->data(), int(sh.block_bytes), unit * sh.block_bytes, nullptr,
                     nullptr, &s, nullptr) != ssize_t(sh.block_bytes))
          abort();
        ++issued;
      }
      std::this_thread::yield();
      now = std::chrono::steady_clock::now();
    }
    while (g_done.load() < issued) std::this_thread::yield();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(secs);
    g_tw[which].push_back(double(issued) / secs);
    st.counters["iops"] = double(issued) / secs;
    for (auto* b : bufs) delete b;
  }
}

void BM_fio(benchmark::State& st, int which) {
  const shape& sh = kShapes[which];
  for (auto _ : st) {
    const std::string out = g_fio_file + ".fio.json";
    const std::vector<std::string> args = {
        "fio", "--name=vud_io_bench", "--filename=" + g_fio_file, "--ioengine=libaio", "--direct=1",
        std::string("--rw=") + (sh.random ? "randread" : "read"), "--bs=" + std::to_string(sh.block_bytes),
        "--iodepth=" + std::to_string(sh.depth), "--size=" + std::to_string(g_set.data_size),
        "--runtime=" + std::to_string(int(g_set.seconds * 1000)) + "ms", "--time_based=1", "--norandommap=1",
        "--randrepeat=0", "--output-format=json", "--output=" + out};
    const double iops =
        kaio_test::run_argv(args) == 0 ? tq::bench::fio_figure(tq::bench::take_file(out), "read", "iops") : -1;
    if (iops <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_fio[which].push_back(iops);
    st.counters["iops"] = iops;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_set.seconds = 0.2;
    g_set.rounds = 1;
    g_set.data_size = uint64_t{8} << 20;
  }
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "vud_io_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_dir = dir.path();
  g_fio_file = g_dir + "/fio.data";
  {
    const int fd = open(g_fio_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    fill_blocks(fd, 0, g_set.data_size / TW_BLOCK_SIZE);
    if (fsync(fd) != 0) return 1;
    close(fd);
  }
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    for (int w = 0; w < 2; ++w) {
      benchmark::RegisterBenchmark((std::string("tw_pread_") + kShapes[w].name + tag).c_str(), BM_tw_pread, w)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string("fio_libaio_") + kShapes[w].name + tag).c_str(), BM_fio, w)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double aims[] = {0.5, 0.7};
  for (int w = 0; w < 2; ++w) {
    const auto r = tq::bench::ratios(g_tw[w], g_fio[w]);
    printf("tw_pread %s: %.0f IOPS; fio libaio: %.0f IOPS; ratio %.2f (min %.2f max %.2f; aim >= %.1f)\n",
           kShapes[w].name, tq::bench::spread_of(g_tw[w]).median, tq::bench::spread_of(g_fio[w]).median, r.median,
           r.min, r.max, aims[w]);
  }
  printf("load average: %s\n", tq::bench::load_average().c_str());
  unlink(g_fio_file.c_str());
  return 0;
}
