// A store volume's I/O against fio on a file of the same size and file
// system, rounds alternating the two sides. The store's pool (with its
// metadata on a file of its own, so that the seam below tells the two
// apart), journal and fio's file are written whole once, so that neither
// side meets unallocated extents; each round formats a fresh store on them
// whose volume has its first data_size bytes mapped to written blocks
// (writes are overwrites, as in a running replica). Figures, each printed
// as "figure=NAME ratio=R" with min/median/max and the load average:
//   reads through tw_pread (queued for the reader thread, direct I/O,
//     answered through readCallBack) over fio libaio direct=1: 4 KiB random
//     at queue depth 32 (aim >= 0.5), 1 MiB sequential at depth 8 (>= 0.7);
//   writes through tw_pwritev (asynchronous direct writes) of the same
//     shapes over fio libaio direct=1 writes (aims the same). A write counts
//     once its data is on the device (queueWriteDone), as the engine
//     completes a replica write and as fio counts; the store's answers and
//     fsync passes go on behind. Also over fio flushing its file after each
//     128 MiB (the store's fsync_thresh), a reference without an aim;
//   durable 4 KiB writes: tw_pwritev, tw_fsync, writeDoneCallBack(..., true)
//     one after the other, latency over fio's 4 KiB direct writes each
//     followed by fdatasync (aim <= 2);
//   write amplification of the write rounds: journal and metadata bytes per
//     user byte, counted at the store's I/O seam from the first write to the
//     store's stop (metadata written home included, also that of the
//     round's initial mapping);
//   a lone writer: queue-depth-1 latency (write to data on the device) with
//     the default writer_interval over the same with 0.1 ms (no aim: it
//     shows what the writer's sleep costs).
// TQ_VUD_BENCH_STATS=1 prints the store's request statistics of each round.
//
// Runs of 3 rounds on the shared 8-core build machine (ext4 on a virtual
// disk whose speed varies several-fold from one second to the next):
//   load 23.6: reads 0.87 (0.56-0.98) and 0.94 (0.53-3.45); writes counted
//   when answered 0.81 (0.79-1.01) and 0.22 (0.19-0.90): at depth 8 every
//   batch of 1 MiB writes drained the stable volume, whose answer then
//   starts an fsync pass (the data device's flush took 37 ms on average,
//   up to 1.2 s, and the next batch's writes waited behind it); durable
//   1.69 (0.88-2.17: 6.0 ms against fio's 3.5 ms, the store flushing both
//   the journal and the data device); amplification 0.043 for 4 KiB random
//   writes (journal 0.041, metadata 0.003) and 0.018 for 1 MiB sequential
//   ones (journal 0.017); lone writer 0.98 (0.85-1.02: the first timed-out
//   sleep lowers the volume's wake-up threshold to one write, so each later
//   write wakes the writer at once).
//   Counted on the device (load 28.3): reads 0.76 (0.28-0.98) and 0.98
//   (0.90-1.45); writes 2.20 (1.29-2.74) and 0.84 (0.68-1.30), over fio
//   flushing as the store does 1.83 and 0.83; durable 1.68 (0.84-2.11: 7.0
//   ms against 4.1 ms; per write, by the store's statistics, 1.4 ms to the
//   device, the data device's flush 4.5 ms and the journal's 0.5 ms);
//   amplification 0.040 (journal 0.038) and 0.018 (journal 0.017); lone
//   writer 0.64 (0.56-1.05: 458 us against 511 us, the short sleep only
//   costing the busy machine more wake-ups). 4 KiB random writes beat
//   fio's because the store places them one after another on the device
//   and merges them. The 1 MiB figure follows the flushes: with 1 MiB
//   writes the fsync passes run back to back (0.63-0.67 s each, 500 MiB
//   written meanwhile), and writes issued during one wait up to 0.88 s for
//   the device. perf: the store's threads took about 5% of the process's
//   samples (the rest the bench's own file filling); their top symbols
//   were the allocator's run bookkeeping (begin_block, tw_addRun), the
//   memory accounting and the block-map leaf search, none above 0.4%.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/vud_bench_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_io.h"
#include "vud/tw_journal.h"
#include "vud/tw_vol.h"

namespace {

struct settings {
  double seconds = 2.0;
  int rounds = 3;
  uint64_t data_size = uint64_t{64} << 20;  // the volume's mapped bytes and fio's file
  // The pool keeps 512 MiB in reserve and forces an fsync pass (which gives
  // overwritten blocks back) at 80% use: below 2.5 GiB the reserve is hit
  // first, and a 2-second round of writes at disk speed needs room.
  uint64_t pool_size = uint64_t{4} << 30;
  uint64_t meta_size = uint64_t{256} << 20;
  uint64_t journal_size = uint64_t{1} << 30;
  uint64_t short_interval = 100000;  // ns, the lone writer's short writer_interval
};
settings g_set;
std::string g_dir, g_fio_file, g_journal, g_pool, g_meta;

struct shape {
  const char* name;
  uint32_t block_bytes;
  int depth;
  bool random;
};
constexpr uint64_t kFsyncThresh = uint64_t{128} << 20;  // the store's default fsync_thresh
constexpr shape kShapes[] = {{"4k_rand_qd32", 4096, 32, true}, {"1m_seq_qd8", 1 << 20, 8, false}};
enum side { kRead, kWrite };
std::vector<double> g_tw[2][2], g_fio[2][2];  // [side][shape], IOPS
std::vector<double> g_fio_flushed[2];          // [shape], IOPS of fio writes with the store's fsyncs
std::vector<double> g_journal_amp[2], g_meta_amp[2], g_data_amp[2];  // [shape], bytes per user byte
std::vector<double> g_durable_tw, g_durable_fio, g_lone[2];          // seconds per write; [default, short]

// ---- Bytes written, counted per descriptor at the store's I/O seam ----

constexpr int kMaxFd = 4096;
std::atomic<uint64_t> g_written[kMaxFd];

void count(int fd, uint64_t bytes) {
  if (fd >= 0 && fd < kMaxFd) g_written[fd].fetch_add(bytes, std::memory_order_relaxed);
}
uint64_t iov_bytes(const iovec* iov, int n) {
  uint64_t b = 0;
  for (int i = 0; i < n; ++i) b += iov[i].iov_len;
  return b;
}
ssize_t counted_pwrite(int fd, const void* buf, size_t n, off_t off) {
  const ssize_t r = tw_system_io_calls().pwrite(fd, buf, n, off);
  if (r > 0) count(fd, uint64_t(r));
  return r;
}
ssize_t counted_pwritev(int fd, const iovec* iov, int n, off_t off) {
  const ssize_t r = tw_system_io_calls().pwritev(fd, iov, n, off);
  if (r > 0) count(fd, uint64_t(r));
  return r;
}
long counted_io_submit(aio_context_t ctx, long nr, iocb** cbs) {
  const long r = tw_system_io_calls().io_submit(ctx, nr, cbs);
  for (long i = 0; i < r; ++i) {
    const iocb* cb = cbs[i];
    if (cb->aio_lio_opcode == IOCB_CMD_PWRITE)
      count(int(cb->aio_fildes), cb->aio_nbytes);
    else if (cb->aio_lio_opcode == IOCB_CMD_PWRITEV)
      count(int(cb->aio_fildes), iov_bytes(reinterpret_cast<const iovec*>(uintptr_t(cb->aio_buf)), int(cb->aio_nbytes)));
  }
  return r;
}
uint64_t written(int fd) { return fd >= 0 && fd < kMaxFd ? g_written[fd].load() : 0; }

// ---- Answers ----

std::atomic<uint64_t> g_reads_done{0}, g_on_device{0}, g_durable{0};
int g_vcookie;

// A write's cookie: its sequence number, which addWriteBuf gives. One device
// write carries writes of consecutive numbers, so that queueWriteDone's
// first and last cookies tell how many reached the device. Taken round the
// ring per issued write (far fewer are ever between issue and device).
struct write_cookie {
  uint64_t seq;
};
constexpr size_t kCookies = 1 << 16;
write_cookie g_cookies[kCookies];

void read_done(void*) { g_reads_done.fetch_add(1, std::memory_order_relaxed); }
void add_write_buf(void*, void* cookie, uint64_t seq, tw_emap* emap) {
  static_cast<write_cookie*>(cookie)->seq = seq;
  if (emap != nullptr) tw_releaseEmap(emap);
}
void on_device(void*, void* first, void* last) {
  g_on_device.fetch_add(static_cast<write_cookie*>(last)->seq - static_cast<write_cookie*>(first)->seq + 1);
  g_on_device.notify_all();
}
void write_done(void*, uint64_t seq, void*, bool fsync) {
  if (!fsync) return;
  uint64_t cur = g_durable.load();
  while (cur < seq && !g_durable.compare_exchange_weak(cur, seq)) {
  }
  g_durable.notify_all();
}
// A fresh store on the bench's files with one volume whose first data_size
// bytes are mapped to written data blocks.
struct bench_store {
  gvol* gv = nullptr;
  uint64_t vid = TW_INVALID_VID;
  int jfd = -1, dfd = -1, mfd = -1;
  explicit bench_store(uint64_t writer_interval = 0) {
    for (const std::string* p : {&g_journal, &g_pool, &g_meta}) tq::bench::wipe(*p);
    vud_config c{};
    c.readCallBack = &read_done;
    c.addWriteBuf = &add_write_buf;
    c.queueWriteDone = &on_device;
    c.writeDoneCallBack = &write_done;
    c.async_read = true;
    c.async_write = true;
    c.direct_io = true;
    c.writer_interval = writer_interval;
    c.stats_enabled = getenv("TQ_VUD_BENCH_STATS") != nullptr;
    gv = static_cast<gvol*>(tw_init(nullptr, &c));
    fflush(stderr);
    if (tw_journal(gv, g_journal.c_str(), STORAGE_MEDIUM_MAGNETIC) != 0 ||
        tw_pool(gv, 5, g_pool.c_str(), g_set.pool_size, g_meta.c_str(), STORAGE_MEDIUM_MAGNETIC,
                STORAGE_MEDIUM_MAGNETIC, 0) != 0 ||
        tw_replayJournal(gv) != 0)
      abort();
    vid = tw_vcreate(gv, 5, 1, 0, g_set.data_size, false, true, &g_vcookie);
    if (vid == TW_INVALID_VID) abort();
    vol* v = tw_volOf(vid);
    jfd = gv->gv_journal->j_fd;
    dfd = v->vl_pool->pl_fd;
    mfd = v->vl_pool->pl_mfd;
    tq::bench::map_written_blocks(v, g_pool, g_set.data_size);
    g_reads_done.store(0);
    g_on_device.store(0);
    g_durable.store(0);
  }
  void drain() { tw_processUpdates(vid); }
  ~bench_store() {
    drain();
    if (getenv("TQ_VUD_BENCH_STATS") != nullptr) tw_dump_stats(gv);
    tw_stop(gv);
  }
};

// One write buffer per slot of the queue, with its CRCs.
struct slots {
  std::vector<kaio_test::aligned_buf*> bufs;
  std::vector<std::vector<uint32_t>> crcs;
  std::vector<iovec> iov;
  slots(int depth, uint32_t bytes) : crcs(size_t(depth), std::vector<uint32_t>(bytes / TW_BLOCK_SIZE, 1)) {
    for (int i = 0; i < depth; ++i) {
      bufs.push_back(new kaio_test::aligned_buf(bytes));
      memset(bufs.back()->data(), 0x5a + i, bytes);
      iov.push_back({bufs.back()->data(), bytes});
    }
  }
  ~slots() {
    for (auto* b : bufs) delete b;
  }
};

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct round_result {
  double iops;
  uint64_t issued;
};

// Keeps `depth` reads or writes of the shape in flight for the round's time.
// A write counts when its data is on the device (queueWriteDone), the event
// on which the engine completes a replica write and the one fio counts; the
// store's answers and durability passes go on behind. A slot's buffer and
// CRCs are reused while the store may still hold them: their content never
// changes.
round_result store_round(bench_store& s, const shape& sh, side sd) {
  slots sl(sh.depth, sh.block_bytes);
  const uint64_t units = g_set.data_size / sh.block_bytes;
  std::mt19937_64 rng(7);
  uint64_t next = 0, issued = 0;
  const tw_version version{1, 1};
  std::atomic<uint64_t>& done = sd == kRead ? g_reads_done : g_on_device;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(g_set.seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (uint64_t d = done.load(); issued - d < uint64_t(sh.depth); d = done.load()) {
      const uint64_t unit = sh.random ? rng() % units : next++ % units;
      const size_t slot = issued % size_t(sh.depth);
      const ssize_t r =
          sd == kRead ? tw_pread(s.vid, sl.bufs[slot]->data(), int(sh.block_bytes), unit * sh.block_bytes, nullptr,
                                 nullptr, &s, nullptr)
                      : tw_pwritev(s.vid, unit * sh.block_bytes, sh.block_bytes, &sl.iov[slot], 1, &version,
                                   sl.crcs[slot].data(), &g_cookies[issued % kCookies], false);
      if (r != ssize_t(sh.block_bytes)) abort();
      ++issued;
    }
    if (sd == kRead)
      std::this_thread::yield();
    else
      done.wait(issued - uint64_t(sh.depth));
  }
  if (sd == kWrite)
    tq::bench::wait_for(done, issued);
  else
    while (done.load() < issued) std::this_thread::yield();
  return {double(issued) / secs_since(start), issued};
}

void BM_store(benchmark::State& st, side sd, int which) {
  const shape& sh = kShapes[which];
  for (auto _ : st) {
    auto* s = new bench_store;
    const int jfd = s->jfd, dfd = s->dfd, mfd = s->mfd;
    const uint64_t j0 = written(jfd), d0 = written(dfd), m0 = written(mfd);
    const auto t0 = std::chrono::steady_clock::now();
    const round_result r = store_round(*s, sh, sd);
    st.SetIterationTime(secs_since(t0));
    delete s;  // drains and stops the store: its metadata goes home
    g_tw[sd][which].push_back(r.iops);
    st.counters["iops"] = r.iops;
    if (sd == kWrite) {
      const double user = double(r.issued) * sh.block_bytes;
      g_journal_amp[which].push_back(double(written(jfd) - j0) / user);
      g_meta_amp[which].push_back(double(written(mfd) - m0) / user);
      g_data_amp[which].push_back(double(written(dfd) - d0) / user);
    }
  }
}

// With `flushed`, fio also flushes the file after each fsync_thresh bytes
// (128 MiB) written, as the store's fsync passes flush its pool under a
// steady stream of writes.
void BM_fio(benchmark::State& st, side sd, int which, bool flushed) {
  const shape& sh = kShapes[which];
  const char* rw = sd == kRead ? (sh.random ? "randread" : "read") : (sh.random ? "randwrite" : "write");
  for (auto _ : st) {
    std::vector<std::string> opts = {"--ioengine=libaio", std::string("--rw=") + rw,
                                     "--bs=" + std::to_string(sh.block_bytes),
                                     "--iodepth=" + std::to_string(sh.depth)};
    if (flushed) opts.push_back("--fsync=" + std::to_string(kFsyncThresh / sh.block_bytes));
    const std::string json = tq::bench::run_fio("vud_io_bench", g_fio_file, g_set.data_size, g_set.seconds, opts);
    const double iops = json.empty() ? -1 : tq::bench::fio_figure(json, sd == kRead ? "read" : "write", "iops");
    if (iops <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    (flushed ? g_fio_flushed[which] : g_fio[sd][which]).push_back(iops);
    st.counters["iops"] = iops;
  }
}

// One 4 KiB random write at a time, each waited for: until its data is on
// the device, or with `durable` until tw_fsync's writeDoneCallBack(...,
// true); seconds per write.
double lone_writes(bench_store& s, bool durable) {
  slots sl(1, TW_BLOCK_SIZE);
  const uint64_t units = g_set.data_size / TW_BLOCK_SIZE;
  std::mt19937_64 rng(11);
  const tw_version version{1, 1};
  uint64_t issued = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(g_set.seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (tw_pwritev(s.vid, (rng() % units) * TW_BLOCK_SIZE, TW_BLOCK_SIZE, &sl.iov[0], 1, &version,
                   sl.crcs[0].data(), &g_cookies[issued % kCookies], false) != ssize_t(TW_BLOCK_SIZE))
      abort();
    ++issued;
    if (durable) {
      tw_fsync(s.vid, 0);
      tq::bench::wait_for(g_durable, issued);
    } else {
      tq::bench::wait_for(g_on_device, issued);
    }
  }
  return secs_since(start) / double(issued);
}

void BM_durable(benchmark::State& st) {
  for (auto _ : st) {
    bench_store s;
    const double lat = lone_writes(s, true);
    st.SetIterationTime(g_set.seconds);
    g_durable_tw.push_back(lat);
    st.counters["us"] = lat * 1e6;
  }
}

void BM_fio_fdatasync(benchmark::State& st) {
  for (auto _ : st) {
    const std::string json = tq::bench::run_fio("vud_io_bench", g_fio_file, g_set.data_size, g_set.seconds,
                                                {"--ioengine=psync", "--rw=randwrite", "--bs=4k", "--fdatasync=1"});
    const double iops = json.empty() ? -1 : tq::bench::fio_figure(json, "write", "iops");
    if (iops <= 0) {
      st.SkipWithError("skipped: fio did not run");
      return;
    }
    st.SetIterationTime(g_set.seconds);
    g_durable_fio.push_back(1 / iops);
    st.counters["us"] = 1e6 / iops;
  }
}

// which 0: the default writer_interval; 1: the short one.
void BM_lone_writer(benchmark::State& st, int which) {
  for (auto _ : st) {
    bench_store s(which == 0 ? 0 : g_set.short_interval);
    const double lat = lone_writes(s, false);
    st.SetIterationTime(g_set.seconds);
    g_lone[which].push_back(lat);
    st.counters["us"] = lat * 1e6;
  }
}

void report_amplification(const char* name, int which) {
  const auto j = tq::bench::spread_of(g_journal_amp[which]), m = tq::bench::spread_of(g_meta_amp[which]),
             d = tq::bench::spread_of(g_data_amp[which]);
  std::vector<double> both;
  for (size_t i = 0; i < g_journal_amp[which].size(); ++i) both.push_back(g_journal_amp[which][i] + g_meta_amp[which][i]);
  const auto b = tq::bench::spread_of(both);
  printf("figure=%s ratio=%.3f\n", name, b.median);
  printf("  journal + metadata bytes per user byte: min %.3f median %.3f max %.3f (journal %.3f/%.3f/%.3f, metadata "
         "%.3f/%.3f/%.3f; data device %.3f/%.3f/%.3f) over %zu rounds; load average %s\n",
         b.min, b.median, b.max, j.min, j.median, j.max, m.min, m.median, m.max, d.min, d.median, d.max, both.size(),
         tq::bench::load_average().c_str());
}

template <class F>
void add(const std::string& name, F&& f) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<F>(f))
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  bool prefill = true;
  if (tq::bench::short_run(argc, argv)) {
    g_set.seconds = 0.2;
    g_set.rounds = 1;
    g_set.data_size = uint64_t{8} << 20;
    g_set.pool_size = uint64_t{1} << 30;
    prefill = false;
  }
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "vud_io_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_dir = dir.path();
  g_fio_file = g_dir + "/fio.data";
  g_journal = g_dir + "/journal";
  g_pool = g_dir + "/pool";
  g_meta = g_dir + "/meta";
  // fio's file is always written whole (its reads must find data); the
  // store's files are in the full run.
  bool ok = tq::bench::fill_file(g_fio_file, g_set.data_size);
  ok = ok && tq::bench::make_store_files(
                  {{g_journal, g_set.journal_size}, {g_pool, g_set.pool_size}, {g_meta, g_set.meta_size}}, prefill);
  if (!ok) {
    fprintf(stderr, "vud_io_bench: cannot write the files under %s\n", g_dir.c_str());
    return 1;
  }
  tw_io_calls calls{};
  calls.pwrite = &counted_pwrite;
  calls.pwritev = &counted_pwritev;
  calls.io_submit = &counted_io_submit;
  tw_set_io_calls(calls);
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    for (int w = 0; w < 2; ++w) {
      add(std::string("tw_pread_") + kShapes[w].name + tag, [w](benchmark::State& st) { BM_store(st, kRead, w); });
      add(std::string("fio_libaio_read_") + kShapes[w].name + tag,
          [w](benchmark::State& st) { BM_fio(st, kRead, w, false); });
    }
    for (int w = 0; w < 2; ++w) {
      add(std::string("tw_pwritev_") + kShapes[w].name + tag, [w](benchmark::State& st) { BM_store(st, kWrite, w); });
      add(std::string("fio_libaio_write_") + kShapes[w].name + tag,
          [w](benchmark::State& st) { BM_fio(st, kWrite, w, false); });
      add(std::string("fio_libaio_write_fsync_128m_") + kShapes[w].name + tag,
          [w](benchmark::State& st) { BM_fio(st, kWrite, w, true); });
    }
    add("tw_durable_4k" + tag, BM_durable);
    add("fio_fdatasync_4k" + tag, BM_fio_fdatasync);
    add("tw_lone_writer_default_interval" + tag, [](benchmark::State& st) { BM_lone_writer(st, 0); });
    add("tw_lone_writer_short_interval" + tag, [](benchmark::State& st) { BM_lone_writer(st, 1); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using tq::bench::report_ratio;
  report_ratio("vud_read_4k_rand_qd32", g_tw[kRead][0], g_fio[kRead][0], ">= 0.5",
               "tw_pread IOPS / fio libaio 4 KiB random reads, depth 32");
  report_ratio("vud_read_1m_seq_qd8", g_tw[kRead][1], g_fio[kRead][1], ">= 0.7",
               "tw_pread IOPS / fio libaio 1 MiB sequential reads, depth 8");
  report_ratio("vud_write_4k_rand_qd32", g_tw[kWrite][0], g_fio[kWrite][0], ">= 0.5",
               "tw_pwritev IOPS / fio libaio 4 KiB random writes, depth 32");
  report_ratio("vud_write_1m_seq_qd8", g_tw[kWrite][1], g_fio[kWrite][1], ">= 0.7",
               "tw_pwritev IOPS / fio libaio 1 MiB sequential writes, depth 8");
  report_ratio("vud_write_4k_rand_qd32_flushed", g_tw[kWrite][0], g_fio_flushed[0], "none: a reference",
               "the same over fio flushing its file after every 128 MiB written, as the store's fsync passes do");
  report_ratio("vud_write_1m_seq_qd8_flushed", g_tw[kWrite][1], g_fio_flushed[1], "none: a reference",
               "the same over fio flushing its file after every 128 MiB written, as the store's fsync passes do");
  report_ratio("vud_durable_write_4k", g_durable_tw, g_durable_fio, "<= 2",
               "write + tw_fsync to the durable answer / fio 4 KiB write + fdatasync, latency");
  report_amplification("vud_write_amp_4k_rand", 0);
  report_amplification("vud_write_amp_1m_seq", 1);
  report_ratio("vud_lone_writer_sleep", g_lone[0], g_lone[1], "none: what the writer's sleep costs",
               "depth-1 latency of a write to its data on the device, default writer_interval / 0.1 ms");
  const auto us = [](const std::vector<double>& v) { return tq::bench::spread_of(v).median * 1e6; };
  printf("  medians: durable %.0f us (fio %.0f us); lone writer %.0f us default, %.0f us short\n", us(g_durable_tw),
         us(g_durable_fio), us(g_lone[0]), us(g_lone[1]));
  return 0;
}
