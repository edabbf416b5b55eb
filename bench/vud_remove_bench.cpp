// Removal of a deleted volume under a writer of another volume, both
// figures from the same rounds (each round a fresh store on the same files;
// printed as "figure=NAME ratio=R" with min/median/max of the per-round
// ratios and the load average):
// - removal speed: a volume gets `mapped` bytes (1 GiB) through tw_pwritev,
//   1 MiB sequential writes at depth 8, timed from the first write to the
//   answer of the last (data placed and entered into the block map); once
//   that is durable the volume is deleted and its removal timed from
//   tw_vdelete to the end of its removal thread (block map torn down leaf
//   by leaf, header freed in a durable commit). Ratio: blocks freed per
//   second over blocks mapped per second (aim >= 1);
// - a neighbour's latency: a second volume of the pool (64 MiB mapped)
//   takes 4 KiB random overwrites at depth 1, each timed from tw_pwritev to
//   its data on the device (queueWriteDone, where the engine completes a
//   replica write), then tw_fsync to the durable answer (a write with FUA),
//   while the removals run and, for a second, without one (before the
//   first removal in odd rounds, after the last in even ones). A removal
//   of 1 GiB lasts tens of milliseconds, a dozen of the neighbour's
//   writes: a round fills and removes a volume 4 times and pools their
//   latencies, and the quiet side's 99th percentile is taken as the median
//   of those of its runs of as many writes (the same estimator on as many
//   samples). Ratio: 99th percentile during the removals over without
//   (aim <= 2). Each fill is followed by a second of the neighbour's
//   writes that count nowhere: right after a GiB was written and flushed
//   the virtual disk of the build machine answers slowly for a while with
//   no removal at all (30 ms windows right after a fill, the volume not
//   deleted: ratio to the device median 3.5, 1.0-30 over 6 rounds; after
//   the second of settling 2.8, 0.4-9.7), which the figure would otherwise
//   charge to the removal.
// TQ_BENCH_SHORT=1 (or a tiny --benchmark_min_time): one round of one
// removal of 16 MiB, to prove the program works. TQ_BENCH_ROUNDS=n: n
// rounds (5 by default). TQ_TEST_DIR=/dev/shm/...: the files on tmpfs,
// where the device answers at once and only the store's own waits show.
//
// Before (3 rounds on the shared 8-core build machine, ext4 on a virtual
// disk, load average 15): removal 86.9 times as fast as the writes that
// mapped the blocks (min 65.1, max 106.9; 1 GiB mapped in 2.6-3.9 s,
// removed in 25-40 ms: a commit per block-map leaf of 110 blocks, no data
// I/O). The neighbour's p99 to the device 25.3 times that without (min
// 12.7, max 33.8: 7-24 ms against 0.3-0.7 ms), durable 5.3 (2.8-14.1).
//
// Where the neighbour waited (timestamps at each step of its writes and of
// the removal): never on a lock of the write path (picked up and submitted
// within 0.3 ms, the updater's commit within 0.1 ms), but on the CPU: the
// tear-down runs alone on a CPU for the whole removal, and each of the five
// threads one 4 KiB write and its flush wake in turn (writer, updater,
// journal writer, fsync thread, the caller) waited out the removal's time
// slice, about 3 ms, whenever it was woken on that CPU. On tmpfs (2 GiB
// pool, 8 rounds, with and without the change alternating in one run): to
// the device 64 (1.6-95: mostly 3.6-4.0 ms against 40-60 us) before, 0.84
// (0.61-1.41) after; durable 18.5 (9.2-37) before, 0.74 (0.13-1.66) after.
// Since the tear-down gives way after every leaf, the threads woken on its
// CPU run at once.
//
// After, on the build machine's disk (rounds of the program built with
// and without the change alternating, 6 rounds each, load average 11-17):
// to the device 3.45 (0.14-17.6; 0.3-8.6 ms against 0.2-0.6 ms) after,
// 27.1 (3.8-93.6) before; durable 1.76 (0.26-33.9) after, 2.07 (1.0-20.4)
// before; removal 58 (48-72) times as fast as the writes after, 81
// (62-104) before (giving way costs it time while the neighbour writes,
// and the neighbour gets 150-290 writes in during the removals instead of
// 25-140). Aim for the device answer not met on this disk: the remaining
// slow writes (3-9 ms) wait for the device while a journal or data flush
// is in flight, as the writes after a fill without a removal do (above);
// the removal's own I/O is ~70 journal blocks per GiB, one durable commit
// and one write-back of the pages it dirtied.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/vud_bench_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_journal.h"
#include "vud/tw_remove.h"
#include "vud/tw_vol.h"

namespace {

struct settings {
  int rounds = 5;  // TQ_BENCH_ROUNDS
  int removals = 4;  // per round
  uint64_t mapped = uint64_t{1} << 30;      // bytes written to the volume removed
  uint64_t other_size = uint64_t{64} << 20;  // the neighbour's mapped bytes
  double quiet_seconds = 1.0;                // the least time the neighbour is measured without a removal
  double settle_seconds = 1.0;               // the neighbour's writes after each fill, not counted
  uint64_t pool_size = uint64_t{4} << 30;
  uint64_t meta_size = uint64_t{256} << 20;
  uint64_t journal_size = uint64_t{1} << 30;
};
settings g_set;
std::string g_journal, g_pool, g_meta;

constexpr uint32_t kFillBytes = 1 << 20;
constexpr int kFillDepth = 8;

// Answers per volume (its cookie): the highest sequence whose data is on
// the device, answered (in the block map) and reported durable.
struct answers {
  std::atomic<uint64_t> on_device{0}, answered{0}, durable{0};
};
answers g_ans[2];

// A write's cookie: its sequence number, which addWriteBuf gives. Taken
// round the ring per issued write (far fewer are ever in flight).
struct write_cookie {
  uint64_t seq;
};
constexpr size_t kCookies = 1 << 12;
write_cookie g_cookies[kCookies];
uint64_t g_issued = 0;
write_cookie* next_cookie() { return &g_cookies[g_issued++ % kCookies]; }

void raise_to(std::atomic<uint64_t>& a, uint64_t seq) {
  uint64_t cur = a.load();
  while (cur < seq && !a.compare_exchange_weak(cur, seq)) {
  }
  a.notify_all();
}
void add_write_buf(void*, void* cookie, uint64_t seq, tw_emap* emap) {
  static_cast<write_cookie*>(cookie)->seq = seq;
  if (emap != nullptr) tw_releaseEmap(emap);
}
// A deleted volume's late calls carry no volume cookie.
void on_device(void* vcookie, void*, void* last) {
  if (vcookie != nullptr) raise_to(static_cast<answers*>(vcookie)->on_device, static_cast<write_cookie*>(last)->seq);
}
void write_done(void* vcookie, uint64_t seq, void*, bool fsync) {
  if (vcookie == nullptr) return;
  answers* a = static_cast<answers*>(vcookie);
  raise_to(fsync ? a->durable : a->answered, seq);
}
// A fresh store on the bench's files: volume 2 with other_size mapped; the
// volumes to fill and remove come and go (big).
struct bench_store {
  gvol* gv = nullptr;
  pool* pl = nullptr;
  uint64_t big = TW_INVALID_VID, other = TW_INVALID_VID;
  uint64_t next_id = 10;
  bench_store() {
    for (const std::string* p : {&g_journal, &g_pool, &g_meta}) tq::bench::wipe(*p);
    for (answers& a : g_ans) a.on_device.store(0), a.answered.store(0), a.durable.store(0);
    vud_config c{};
    c.addWriteBuf = &add_write_buf;
    c.queueWriteDone = &on_device;
    c.writeDoneCallBack = &write_done;
    c.async_read = true;
    c.async_write = true;
    c.direct_io = true;
    gv = static_cast<gvol*>(tw_init(nullptr, &c));
    fflush(stderr);
    if (tw_journal(gv, g_journal.c_str(), STORAGE_MEDIUM_MAGNETIC) != 0 ||
        tw_pool(gv, 5, g_pool.c_str(), g_set.pool_size, g_meta.c_str(), STORAGE_MEDIUM_MAGNETIC,
                STORAGE_MEDIUM_MAGNETIC, 0) != 0 ||
        tw_replayJournal(gv) != 0)
      abort();
    pl = tw_getPool(gv, 5, true);
    other = tw_vcreate(gv, 5, 2, 0, g_set.other_size, false, true, &g_ans[1]);
    if (other == TW_INVALID_VID) abort();
    tw_stable(other, false);
    tq::bench::map_written_blocks(tw_volOf(other), g_pool, g_set.other_size);
  }
  ~bench_store() {
    tw_processUpdates(other);
    tw_stop(gv);
  }
};

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Writes `mapped` bytes to the big volume, 1 MiB writes at depth 8, until
// the last is answered (in the block map); seconds. Then waits until they
// are durable, so that the removal starts on a quiet pool.
double fill(bench_store& s) {
  g_ans[0].on_device.store(0);
  g_ans[0].answered.store(0);
  g_ans[0].durable.store(0);
  s.big = tw_vcreate(s.gv, 5, s.next_id++, 0, g_set.mapped, false, true, &g_ans[0]);
  if (s.big == TW_INVALID_VID) abort();
  tw_stable(s.big, false);
  std::vector<kaio_test::aligned_buf*> bufs;
  std::vector<iovec> iov;
  std::vector<uint32_t> crcs(kFillBytes / TW_BLOCK_SIZE, 1);
  for (int i = 0; i < kFillDepth; ++i) {
    bufs.push_back(new kaio_test::aligned_buf(kFillBytes));
    memset(bufs.back()->data(), 0x3c + i, kFillBytes);
    iov.push_back({bufs.back()->data(), kFillBytes});
  }
  const uint64_t n = g_set.mapped / kFillBytes;
  const tw_version version{1, 1};
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // At most kFillDepth unanswered: write i may reuse the buffer of write
    // i - kFillDepth once that one is answered (the store has its data).
    if (i >= uint64_t(kFillDepth)) tq::bench::wait_for(g_ans[0].answered, i + 1 - kFillDepth);
    if (tw_pwritev(s.big, i * kFillBytes, kFillBytes, &iov[i % kFillDepth], 1, &version, crcs.data(),
                   next_cookie(), false) != ssize_t(kFillBytes))
      abort();
  }
  tw_fsync(s.big, 0);
  tq::bench::wait_for(g_ans[0].answered, n);
  const double secs = secs_since(t0);
  tq::bench::wait_for(g_ans[0].durable, n);
  for (auto* b : bufs) delete b;
  return secs;
}

// Latencies of the neighbour's writes, in microseconds: to the data on the
// device, and to the durable answer.
struct latencies {
  std::vector<double> device, durable;
};

// 4 KiB random overwrites of the neighbour at depth 1, until `stop` is set
// and at least `min_seconds` have passed. Each is timed to its data on the
// device (queueWriteDone: where the engine completes a replica write), then
// made durable (tw_fsync) as a write with FUA is, timed to the durable
// answer.
latencies neighbour_writes(bench_store& s, const std::atomic<bool>& stop, double min_seconds, std::mt19937_64& rng) {
  kaio_test::aligned_buf buf(TW_BLOCK_SIZE);
  memset(buf.data(), 0x77, TW_BLOCK_SIZE);
  iovec iov{buf.data(), TW_BLOCK_SIZE};
  uint32_t crc = 1;
  const tw_version version{1, 1};
  const uint64_t units = g_set.other_size / TW_BLOCK_SIZE;
  latencies lat;
  const auto t0 = std::chrono::steady_clock::now();
  while (!stop.load() || secs_since(t0) < min_seconds) {
    const uint64_t seq = g_ans[1].durable.load() + 1;
    const auto w0 = std::chrono::steady_clock::now();
    if (tw_pwritev(s.other, (rng() % units) * TW_BLOCK_SIZE, TW_BLOCK_SIZE, &iov, 1, &version, &crc, next_cookie(),
                   false) != ssize_t(TW_BLOCK_SIZE))
      abort();
    tq::bench::wait_for(g_ans[1].on_device, seq);
    lat.device.push_back(secs_since(w0) * 1e6);
    tw_fsync(s.other, 0);
    tq::bench::wait_for(g_ans[1].durable, seq);
    lat.durable.push_back(secs_since(w0) * 1e6);
  }
  return lat;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = size_t(std::ceil(0.99 * double(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// The 99th percentile of `v` as a set of `n` samples shows it: the median
// of the percentiles of its runs of `n` consecutive samples (the quiet side
// has many more samples than the removals' few, whose percentile is near
// their largest).
double p99_of_runs(const std::vector<double>& v, size_t n) {
  if (n == 0 || v.size() < n) return p99(v);
  std::vector<double> per;
  for (size_t at = 0; at + n <= v.size(); at += n) per.push_back(p99({v.begin() + long(at), v.begin() + long(at + n)}));
  return tq::bench::spread_of(per).median;
}

struct round_figures {
  double write_secs = 0, remove_secs = 0, freed_blocks = 0;
  latencies during, without;
};

// One removal while the neighbour writes: seconds from tw_vdelete to the
// end of the removal thread; the neighbour's latencies added to `during`.
double timed_removal(bench_store& s, std::mt19937_64& rng, latencies& during) {
  std::atomic<bool> stop{false};
  const auto t0 = std::chrono::steady_clock::now();
  // The removal thread counts in pl_deleteCount once tw_vdelete returns.
  if (tw_vdelete(s.big) != 0) abort();
  std::atomic<double> secs{0};
  std::thread waiter([&] {
    tw_waitDeleteThreads(s.pl, &pool::pl_deleteCount);
    secs.store(secs_since(t0));
    stop.store(true);
  });
  const latencies l = neighbour_writes(s, stop, 0, rng);
  waiter.join();
  during.device.insert(during.device.end(), l.device.begin(), l.device.end());
  during.durable.insert(during.durable.end(), l.durable.begin(), l.durable.end());
  return secs.load();
}

// A removal of 1 GiB lasts tens of milliseconds, a few of the neighbour's
// writes: a round fills and removes the volume `removals` times and pools
// their latencies.
round_figures one_round(int r) {
  bench_store s;
  round_figures f;
  std::mt19937_64 rng(1000 + r);
  std::atomic<bool> stopped{true};
  for (int k = 0; k < g_set.removals; ++k) {
    f.write_secs += fill(s);
    // Right after a fill the device answers the neighbour slowly for a
    // while with no removal at all (see the header): not counted.
    neighbour_writes(s, stopped, g_set.settle_seconds, rng);
    if (k == 0) {
      // The first writes of a volume wait for the writer's sleep until its
      // wake-up threshold adapts: not counted.
      neighbour_writes(s, stopped, g_set.quiet_seconds / 4, rng);
      // Odd rounds measure the quiet side first, even ones at the end.
      if (r % 2 == 0) f.without = neighbour_writes(s, stopped, g_set.quiet_seconds, rng);
    }
    const uint64_t used_before = s.pl->pl_super->sb_blocks;
    f.remove_secs += timed_removal(s, rng, f.during);
    f.freed_blocks += double(used_before) - double(s.pl->pl_super->sb_blocks);
  }
  if (r % 2 == 1) f.without = neighbour_writes(s, stopped, g_set.quiet_seconds, rng);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool prefill = true;
  if (tq::bench::short_run(argc, argv)) {
    g_set.rounds = 1;
    g_set.removals = 1;
    g_set.mapped = uint64_t{16} << 20;
    g_set.other_size = uint64_t{8} << 20;
    g_set.quiet_seconds = 0.1;
    g_set.settle_seconds = 0.05;
    g_set.pool_size = uint64_t{1} << 30;
    prefill = false;
  }
  if (const char* r = getenv("TQ_BENCH_ROUNDS"); r != nullptr && !tq::bench::short_run(argc, argv))
    g_set.rounds = std::max(1, atoi(r));
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "vud_remove_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_journal = dir.path() + "/journal";
  g_pool = dir.path() + "/pool";
  g_meta = dir.path() + "/meta";
  const bool ok = tq::bench::make_store_files(
      {{g_journal, g_set.journal_size}, {g_pool, g_set.pool_size}, {g_meta, g_set.meta_size}}, prefill);
  if (!ok) {
    fprintf(stderr, "vud_remove_bench: cannot write the files under %s\n", dir.path().c_str());
    return 1;
  }
  const double blocks = double(g_set.mapped / TW_BLOCK_SIZE) * g_set.removals;
  std::vector<double> freed_rate, mapped_rate, device[2], durable[2];  // [during, without]
  for (int r = 0; r < g_set.rounds; ++r) {
    const round_figures f = one_round(r);
    mapped_rate.push_back(blocks / f.write_secs);
    freed_rate.push_back(blocks / f.remove_secs);
    device[0].push_back(p99(f.during.device));
    device[1].push_back(p99_of_runs(f.without.device, f.during.device.size()));
    durable[0].push_back(p99(f.during.durable));
    durable[1].push_back(p99_of_runs(f.without.durable, f.during.durable.size()));
    printf("round %d: %d x %.0f blocks mapped in %.3f s, removed in %.3f s (%.0f blocks freed); neighbour p99 to the "
           "device %.0f us during, %.0f us without; durable %.0f us during, %.0f us without (%zu and %zu writes)\n",
           r + 1, g_set.removals, blocks / g_set.removals, f.write_secs, f.remove_secs, f.freed_blocks, device[0].back(), device[1].back(),
           durable[0].back(), durable[1].back(), f.during.device.size(), f.without.device.size());
    fflush(stdout);
  }
  tq::bench::report_ratio("vud_remove_free_rate", freed_rate, mapped_rate, ">= 1",
                          "blocks freed per second by a removal / blocks mapped per second by its writes");
  tq::bench::report_ratio("vud_remove_neighbour_p99", device[0], device[1], "<= 2",
                          "a neighbour's 4 KiB write latency to the device, 99th percentile, during a removal / "
                          "without");
  tq::bench::report_ratio("vud_remove_neighbour_durable_p99", durable[0], durable[1], "<= 2",
                          "the same to the durable answer (write + tw_fsync)");
  return 0;
}
