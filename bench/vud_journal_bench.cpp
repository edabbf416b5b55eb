// The store's metadata journal against fio on the same file, in the same
// run, rounds alternating the two sides. Three figures:
//   throughput: 4 KiB block-data records (one whole metadata page per
//     transaction) appended and made durable, data bytes per second, over
//     fio sequential 1 MiB direct writes with a final fsync (aim >= 0.7);
//   stable commit: the latency of tw_tranCommitStable of a small change,
//     over fio's sequential 4 KiB direct writes each followed by fdatasync
//     (aim <= 1.5);
//   replay: starting a store on a full 1 GiB journal (a child fills it to
//     the space limit and is killed), over fio's sequential 1 MiB direct
//     read of the whole journal file (aim <= 3).
// The journal is opened with direct I/O, as the datastore's defaults open
// it. Each figure prints "figure=NAME ratio=R" with the median ratio, then
// min/median/max and the machine's load average.
//
// A run of 3 rounds on the shared 8-core build machine (load average 35,
// ext4 on a virtual disk): throughput 0.73/0.79/0.86 (the journal 305-432
// MiB/s, fio 386-526); stable commit 0.22/0.34/0.37 (0.77-1.4 ms against
// fio's 3.2-3.8 ms: each commit is one vectored write and one fsync of the
// journal, about 0.1 ms each when traced; fio's own fdatasync takes 2-4 ms
// on this disk, buffered or direct); replay 2.30/2.91/3.28 (2.5-3.5 s for
// a journal filled to the space limit, 56 segments, against 0.76-1.3 s for
// fio to read the whole GiB).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/kaio_test_util.h"
#include "vud/tw_alloc.h"
#include "vud/tw_internal.h"
#include "vud/tw_journal.h"

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint32_t kPid = 3;
constexpr uint64_t kFirstPage = 1000;  // metadata blocks the records change

struct settings {
  int rounds = 3;
  uint64_t append_bytes = uint64_t(256) << 20;  // record data per throughput round
  double seconds = 2.0;                         // per stable-commit round
  uint64_t pages = 64;                          // distinct pages the records change
  bool fill_to_limit = true;                    // replay: fill to the space limit
  uint64_t replay_fill = 0;                     // replay: data bytes when not to the limit
  uint64_t read_bytes = kGiB - (1 << 20);       // fio's read of the journal file
  bool prefill = true;                          // write the files whole first
};
settings g_set;
std::string g_journal, g_pool;

std::vector<double> g_tw_bps, g_fio_bps, g_tw_lat, g_fio_lat, g_tw_replay, g_fio_read;

// Runs `f` with standard error going nowhere (the store prints a line per
// start, stop and pool).
template <class F>
auto quiet(F&& f) {
  fflush(stderr);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  close(null);
  auto r = f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return r;
}

vud_config config() {
  vud_config c{};
  c.identity = 1;
  c.journal_direct_io = true;
  c.meta_direct_io = true;
  c.flusher_interval = 3600;      // passes only when segments fill
  c.journal_segments_flush = 64;  // ... which they never do before the space limit
  return c;
}

// A store on the journal file and one pool, started through replay.
struct store {
  gvol* gv = nullptr;
  pool* pl = nullptr;
  double replay_secs = 0;
  bool ok = false;
  store() {
    const vud_config c = config();
    ok = quiet([&] {
      gv = static_cast<gvol*>(tw_init(nullptr, &c));
      if (tw_journal(gv, g_journal.c_str(), STORAGE_MEDIUM_MAGNETIC) != 0) return false;
      if (tw_pool(gv, kPid, g_pool.c_str(), kGiB, nullptr, STORAGE_MEDIUM_MAGNETIC, STORAGE_MEDIUM_MAGNETIC, 0) != 0)
        return false;
      pl = tw_getPool(gv, kPid, true);
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = tw_replayJournal(gv);
      replay_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return rc == 0;
    });
  }
  ~store() {
    if (gv != nullptr) quiet([&] {
        tw_stop(gv);
        return 0;
      });
  }
  vol* rv() const { return pl->pl_rvol; }
  journal* j() const { return gv->gv_journal; }

  // One transaction that journals `len` bytes of page `n` (of the pages the
  // bench uses); the first change of a page takes it as new data. With
  // `stable` the commit returns once the journal holds it durably; without
  // it at once.
  uint64_t change(uint64_t n, uint32_t len, uint8_t fill, bool stable, std::vector<bool>& seen) {
    const uint64_t b = (kFirstPage + n) | TW_META_BLOCK;
    tw_journalCheckSpace(j(), rv(), true);
    tranp* t = tw_tranInit(rv());
    page* p;
    if (!seen[n]) {
      p = tw_getPageNewData(t, rv(), b);
      memset(p->p_data, 0, TW_BLOCK_SIZE);
      p->p_dvalid.store(1);
      seen[n] = true;
    } else {
      p = tw_getPage(t, rv(), b, true);
    }
    memset(p->p_data, fill, len);
    tw_pageAddChange(rv(), p, 0, len);
    tw_tranAddPage(t, p);
    return stable ? tw_tranCommitStable(t, true, true) : tw_tranCommit(t, true);
  }
  void sync() {
    const uint64_t seq = j()->j_bseq.load();
    if (seq != 0) tw_journalWait(j(), seq);
  }
};

using tq::bench::fio_figure;

// Runs fio on the journal file after its first MiB (the super block stays);
// the report's JSON, or "" when fio did not run.
std::string fio(std::vector<std::string> extra) {
  const std::string out = g_journal + ".fio.json";
  std::vector<std::string> args = {"fio", "--name=vud_journal_bench", "--filename=" + g_journal, "--direct=1",
                                   "--ioengine=psync", "--offset=1m", "--output-format=json", "--output=" + out};
  args.insert(args.end(), extra.begin(), extra.end());
  if (kaio_test::run_argv(args) != 0) return "";
  return tq::bench::take_file(out);
}

// A started store, or the benchmark fails.
bool started(benchmark::State& st, const store& s) {
  if (!s.ok) st.SkipWithError("the store did not start");
  return s.ok;
}

void BM_journal_append(benchmark::State& st) {
  for (auto _ : st) {
    store s;
    if (!started(st, s)) return;
    std::vector<bool> seen(g_set.pages, false);
    const uint64_t n = g_set.append_bytes / TW_BLOCK_SIZE;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) s.change(i % g_set.pages, TW_BLOCK_SIZE, uint8_t(i), false, seen);
    s.sync();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(secs);
    g_tw_bps.push_back(double(n * TW_BLOCK_SIZE) / secs);
    st.counters["MiB/s"] = double(n * TW_BLOCK_SIZE) / secs / (1 << 20);
  }
}

void BM_fio_seq_write(benchmark::State& st) {
  for (auto _ : st) {
    const std::string json = fio({"--rw=write", "--bs=1m", "--size=" + std::to_string(g_set.append_bytes),
                                  "--end_fsync=1"});
    const double bw = fio_figure(json, "write", "bw_bytes");
    if (bw <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    st.SetIterationTime(double(g_set.append_bytes) / bw);
    g_fio_bps.push_back(bw);
    st.counters["MiB/s"] = bw / (1 << 20);
  }
}

void BM_commit_stable(benchmark::State& st) {
  for (auto _ : st) {
    store s;
    if (!started(st, s)) return;
    std::vector<bool> seen(g_set.pages, false);
    uint64_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(g_set.seconds);
    auto now = t0;
    while (now < end) {
      s.change(n % g_set.pages, 64, uint8_t(n), true, seen);
      ++n;
      now = std::chrono::steady_clock::now();
    }
    const double secs = std::chrono::duration<double>(now - t0).count();
    st.SetIterationTime(secs);
    g_tw_lat.push_back(secs / double(n));
    st.counters["us"] = secs / double(n) * 1e6;
  }
}

void BM_fio_fdatasync(benchmark::State& st) {
  for (auto _ : st) {
    const std::string json =
        fio({"--rw=write", "--bs=4k", "--fdatasync=1", "--size=" + std::to_string(uint64_t(256) << 20),
             "--runtime=" + std::to_string(int(g_set.seconds * 1000)) + "ms", "--time_based=1"});
    const double iops = fio_figure(json, "write", "iops");
    if (iops <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_fio_lat.push_back(1 / iops);
    st.counters["us"] = 1e6 / iops;
  }
}

// A child fills the journal and is killed with its run on the device; the
// parent's store start replays it.
bool fill_and_crash() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    store s;
    if (!s.ok) _exit(2);
    std::vector<bool> seen(g_set.pages, false);
    const uint64_t limit = g_set.replay_fill / TW_BLOCK_SIZE;
    for (uint64_t i = 0;; ++i) {
      if (g_set.fill_to_limit ? !tw_journalCheckSpace(s.j(), s.rv(), false) : i >= limit) break;
      s.change(i % g_set.pages, TW_BLOCK_SIZE, uint8_t(i), false, seen);
    }
    s.sync();
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void BM_replay(benchmark::State& st) {
  for (auto _ : st) {
    if (!fill_and_crash()) {
      st.SkipWithError("the journal could not be filled");
      return;
    }
    store s;
    if (!started(st, s)) return;
    st.SetIterationTime(s.replay_secs);
    g_tw_replay.push_back(s.replay_secs);
  }
}

void BM_fio_seq_read(benchmark::State& st) {
  for (auto _ : st) {
    const std::string json = fio({"--rw=read", "--bs=1m", "--size=" + std::to_string(g_set.read_bytes)});
    const double bw = fio_figure(json, "read", "bw_bytes");
    if (bw <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    const double secs = double(kGiB) / bw;
    st.SetIterationTime(secs);
    g_fio_read.push_back(secs);
    st.counters["MiB/s"] = bw / (1 << 20);
  }
}

using tq::bench::report_ratio;

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_set.rounds = 1;
    g_set.append_bytes = uint64_t(8) << 20;
    g_set.seconds = 0.2;
    g_set.fill_to_limit = false;
    g_set.replay_fill = uint64_t(8) << 20;
    g_set.read_bytes = uint64_t(8) << 20;
    g_set.prefill = false;
  }
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "vud_journal_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_journal = dir.path() + "/journal";
  g_pool = dir.path() + "/pool";
  for (const std::string& p : {g_journal, g_pool}) {
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(kGiB)) != 0) return 1;
    close(fd);
  }
  // fio's writes and reads find allocated blocks, as the journal's do after
  // its first lap.
  if (g_set.prefill && fio({"--rw=write", "--bs=1m", "--size=" + std::to_string(kGiB - (1 << 20))}).empty())
    fprintf(stderr, "vud_journal_bench: fio did not run\n");
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("journal_append_4k" + tag).c_str(), BM_journal_append)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fio_seq_write_1m" + tag).c_str(), BM_fio_seq_write)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tw_tranCommitStable" + tag).c_str(), BM_commit_stable)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fio_fdatasync_4k" + tag).c_str(), BM_fio_fdatasync)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("journal_replay" + tag).c_str(), BM_replay)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fio_seq_read_1g" + tag).c_str(), BM_fio_seq_read)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_ratio("vud_journal_throughput", g_tw_bps, g_fio_bps, ">= 0.7", "4 KiB block-data records / fio 1 MiB writes");
  report_ratio("vud_commit_stable", g_tw_lat, g_fio_lat, "<= 1.5", "tw_tranCommitStable latency / fio fdatasync 4 KiB");
  report_ratio("vud_journal_replay", g_tw_replay, g_fio_read, "<= 3", "replay of a full journal / fio read of the file");
  unlink(g_journal.c_str());
  unlink(g_pool.c_str());
  return 0;
}
