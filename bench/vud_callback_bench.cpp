// Two figures of the native-volume datastore, each against a baseline of
// the same run (rounds alternate the two sides; the ratio of same-round
// figures is reported with its spread and the load average):
//
//  - vud_callback_handoff: how many written buffers a second the store's
//    writer thread hands to the workers through the callback handler (work
//    type 9 of the worker pool), against a plain queue under a mutex with a
//    condition variable feeding the same number of consumer threads. Each
//    side completes every buffer once (write_done on a worker). Like
//    against like: the writes are picked up (vud_addWriteBuf) before the
//    clock starts, the queue has no such step; the queue's consumers run at
//    the policy the pool gives its workers and take as many buffers per turn
//    of the lock as a pass of the handler may (CallbackHandler::pass_batch);
//    the writer hands over one buffer at a time on both sides; the timing
//    thread sleeps until the last buffer completes (a thread spinning on
//    the counter would take a core from the three measured). Reported
//    with the pool's wake-ups (eventfd writes) per buffer and, for both
//    sides, the times a thread of the process went to sleep per buffer and
//    the CPU time of the whole process per buffer, which sets the rate
//    where the machine has fewer free cores than threads measured.
//    Aim >= 2.
//  - vud_startup: the datastore's start-up (construction: journal and pool
//    opened; init: journal replayed, every volume's device built, the
//    volumes opened) over a store that holds 512 volumes, against the same
//    start over a store that holds 1 (sparse files, page cache warm, the
//    journal clean). Reported: the ratio and the time per further volume,
//    (t512 - t1) / 511.
//
// Files live in $TQ_BENCH_DIR, else the working directory. Short form
// (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): one round of 5000
// buffers, start-up with 16 volumes against 1.
//
// The hand-off without the handler's lock (the store thread counts its run
// in one word and pushes it onto a chain with one compare-and-swap; the
// written list takes no volume lock), 11 rounds of 100000 buffers a run,
// 2 consumers, without CAP_SYS_NICE, runs alternating with the same
// program built with the handler before it:
//   load average 10 to 13, seven runs against four: ratio medians 0.88
//     1.58 1.66 1.93 2.57 3.21 3.45 against 0.90 1.32 1.46 1.50 (rounds'
//     min 0.28 max 9.28 against 0.27 5.17); handler median 9.8 to 11.2 M
//     buffers/s against 4.3 to 5.1 M; CPU time of the process per buffer,
//     medians of the runs, 128 to 179 ns against 212 to 364 ns (the
//     queue's 82 to 332 ns); queue / handler CPU medians 0.64 to 2.13
//     against 0.85 to 1.06.
//   load average 28 to 43, three runs each: ratio medians 1.13 3.38 1.04
//     against 0.71 2.04 1.73; handler median 6.6 6.6 7.5 M against 5.0 4.7
//     4.5.
//   One thread alone (no worker; 9 rounds of 100000): the store thread's
//     hand-off 18 ns a buffer (23 to 27 ns from cold buffers) against 36 to
//     39 ns before and 17 ns for the queue's push; a pass 23 ns a buffer
//     against the queue's consumer 16 ns.
// The aim is met in 4 of the 14 runs of this handler (ratio medians of
// the others 0.88 to 1.93); what sets the figure, measured:
//   - The queue is two programs. In rounds where its consumers keep pace
//     and seldom sleep (under 0.008 sleeps a buffer) it costs 43 to 85 ns
//     of CPU a buffer and moves 9 to 21 M buffers/s, level with or ahead of
//     the handler's 10 to 15 M (0.3 to 1.1 of the queue's rate); in
//     rounds where they fall asleep between buffers (0.02 to 0.09 sleeps a
//     buffer, each a futex wait and a wake-up) it costs 130 to 720 ns and
//     moves 1.3 to 7 M, where the handler (0.00004 to 0.013 sleeps, 0.00002
//     to 0.016 pool wake-ups a buffer) is 2 to 9 times ahead. The median of
//     a run follows how many rounds the machine's load puts the queue's
//     consumers to sleep in. Twice the queue's rate in its good rounds
//     would take at most 22 to 43 ns of CPU a buffer across the three
//     threads, less than the 41 ns the handler's two sides cost on one
//     thread with no traffic between cores (below).
//   - The handler's own floor: 128 to 179 ns of CPU a buffer with the two
//     sides on three threads against 41 ns on one, so most of it is
//     traffic between cores. perf record (10 kHz, handler rounds only):
//     of the workers' samples 37% move the pushed chain over (one
//     dependent load a buffer of a line the writer's core has just
//     written), 19% write_done (the bench's completion counter, shared by
//     the consumers of both sides), 7% dropping the list's reference, 5%
//     the rest of the pass; the pool's own code under 3%. The writer's
//     samples go to unlinking the buffer from the volume's list (44%),
//     counting (24%) and the push (17%). An intrusive hand-off writes the
//     link into the buffer, so the worker's first touch of every buffer is
//     a transfer from the writer's core, one after another along the
//     chain; the queue's consumers read pointers from contiguous storage
//     and touch buffers the writer never wrote.
//   - Tried and left out: the passes keeping the moved-over buffers as
//     pointers, so that a pass takes its batch without walking the list
//     (CPU a buffer 138 to 148 ns against 128 to 134 ns in alternating
//     runs: the transfers move to the chain, none goes away). Not tried: a
//     ring of pointers per list in place of the chains, which would need
//     an overflow path that keeps each volume's order when a ring is full.
//
// Earlier runs (2 consumers, 11 rounds of 100000 buffers; 512 volumes;
// without CAP_SYS_NICE, as CI runs; a shared 8-core machine at load average
// 15 to 20, so both figures are mostly noise):
//   vud_callback_handoff: six runs of this program alternating with five of
//     the same program built with the handler as it was before passes were
//     batched (one buffer of each list a pass, one item counted and one
//     wake-up asked per enqueue). Handler median 3.8 to 4.5 M buffers/s
//     (runs' min 1.8, max 10.4) against 3.3 to 3.4 M before (min 1.8, max
//     5.8); ratio medians 0.42 0.61 0.79 0.86 1.35 2.74 against 0.45 0.48
//     0.92 1.40 1.43 before (the queue's own median moved from 2.7 to 8.6 M
//     between runs). Wake-ups per buffer 0.002 to 0.03 (0.04 to 0.1 with
//     the earlier one-item-per-buffer handler). Below the aim of 2: the
//     handler's writer does more per buffer than a push onto the queue (the
//     volume's lock and the handler's, and relinking a buffer it last
//     touched long before): with no consumer running the writer alone took
//     88 to 300 ns a buffer against 16 to 75 ns for the queue's, and with
//     consumers perf puts its time in those two locks and in the eventfd
//     write when a worker had gone to sleep. With the earlier bench (writes
//     picked up inside the timed loop, the queue's consumers taking one
//     buffer a turn) the handler as it was measured min 0.21 median 0.58
//     max 0.80. Tried and left out for want of a gain above the noise
//     (seven runs each, alternating with this program): the handler's lock
//     as a tq::spinlock (handler median 4.2 to 10.9 M, median of runs 7.2,
//     against 4.7 to 6.8 M, 5.8), and a worker that finds nothing spinning
//     up to 5 us for more before it clears the bit (3.1 to 9.6 M, three runs).
//   vud_startup ratio min 16.35 median 38.59 max 67.67; per further volume
//     min 0.106 median 0.143 max 1.220 ms; 1 volume median 4.2 ms
// Lists that spill past their cap instead of asserting (2 consumers, 11
// rounds of 100000 buffers, 22 runs of this program each paired with one
// of the program before, in either order; load average 21
// to 37): handler median new / before min 0.52 median 0.91 max 1.41 (runs'
// medians 3.3 to 9.6 M buffers/s against 3.4 to 10.9 M), CPU time of the
// process per buffer new / before min 0.77 median 1.03 max 1.37. Counted
// by callgrind, one thread alone (single-buffer hand-overs of the three
// lists, passes of one buffer and of a batch): the hand-over 5% fewer
// instructions than before (the pass count computed inline), a pass 1.6%
// fewer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/dprintf.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"
#include "runtime/timer.h"
#include "runtime/tq_thread.h"
#include "target/target_test_util.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore.h"

namespace {

using repl::target::tqv::CallbackHandler;
using repl::target::tqv::data_buf_interface;
namespace tqv = repl::target::tqv;

struct settings {
  int rounds = 5;
  int handoff_rounds = 11;
  uint64_t buffers = 100000;
  int consumers = 2;
  uint32_t volumes = 512;
} g_set;

std::vector<double> g_handler_rate, g_queue_rate;
// CPU time of the whole process per buffer (ns) over the same span.
std::vector<double> g_handler_cpu, g_queue_cpu;
std::vector<double> g_many_s, g_one_s;

// The buffers of one round complete into this; the timing thread sleeps
// until the last one has (a thread spinning on the counter would take a
// core from the writer or a consumer on a loaded machine).
struct completions {
  explicit completions(uint64_t n) : want(n) {}
  std::atomic<uint64_t> done{0};
  const uint64_t want;
  void wait() {
    for (uint64_t v; (v = done.load(std::memory_order_acquire)) < want;) done.wait(v, std::memory_order_acquire);
  }
};

struct bench_buf final : data_buf_interface {
  explicit bench_buf(completions* c) : data_buf_interface(io::range(io::off(0), io::len(4096))), c(c) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
  void write_done() override {
    if (c->done.fetch_add(1, std::memory_order_acq_rel) + 1 == c->want) c->done.notify_all();
  }
  void fsync_done(bool) override {}
  void stable() override {}
  completions* const c;
};

using clock_type = std::chrono::steady_clock;

// CPU time of every thread of the process: the writer's, the consumers'
// and the wake-ups' system time, all of which a loaded machine must find.
double process_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Times a thread of the process went to sleep (a consumer waiting for
// work, the timing thread), counted by the kernel.
double sleeps() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw);
}

// Consumer threads of both sides run at the policy the pool gives its
// workers (when the process may set it): like against like.
void worker_policy(std::thread& t) {
  (void)tq::thread::set_sched(t.native_handle(), SCHED_RR, tq::thread::highest_priority);
}

// The store's writer thread finishes each write as one device write: every
// buffer is one hand-off to the workers. The writes were picked up
// (vud_addWriteBuf) before the clock starts: the queue side has no such
// step.
void BM_handler(benchmark::State& st) {
  for (auto _ : st) {
    tq::thread_pool pool;
    CallbackHandler handler(pool);
    pool.set_work_sources(tq::work_sources{nullptr, &handler, nullptr, nullptr, nullptr});
    tq::thread_pool::options o;
    o.num_threads = g_set.consumers;
    pool.init(o, nullptr);
    completions done(g_set.buffers);
    std::vector<std::unique_ptr<bench_buf>> bufs;
    for (uint64_t i = 0; i < g_set.buffers; ++i) {
      bufs.push_back(std::make_unique<bench_buf>(&done));
      intrusive_ptr_add_ref(bufs.back().get());  // the written list's reference
    }
    double secs;
    {
      CallbackHandler::bufs_to_flush vol(1, &handler);
      for (uint64_t i = 0; i < g_set.buffers; ++i) tqv::vud_addWriteBuf(&vol, bufs[i].get(), i + 1, nullptr);
      const auto t0 = clock_type::now();
      const double cpu0 = process_cpu_ns();
      const double sleeps0 = sleeps();
      std::thread writer([&] {
        for (uint64_t i = 0; i < g_set.buffers; ++i) tqv::vud_queueWriteDone(&vol, bufs[i].get(), bufs[i].get());
      });
      done.wait();
      secs = std::chrono::duration<double>(clock_type::now() - t0).count();
      g_handler_cpu.push_back((process_cpu_ns() - cpu0) / double(g_set.buffers));
      st.counters["cpu ns/buffer"] = g_handler_cpu.back();
      st.counters["sleeps/buffer"] = (sleeps() - sleeps0) / double(g_set.buffers);
      writer.join();
      st.counters["wakeups/buffer"] = double(pool.wakeup_writes()) / double(g_set.buffers);
      pool.shutdown();
    }
    st.SetIterationTime(secs);
    g_handler_rate.push_back(double(g_set.buffers) / secs);
    st.counters["buffers/s"] = double(g_set.buffers) / secs;
  }
}

// The same buffers through a deque under a mutex, one notify per buffer,
// the same number of consumer threads waiting on the condition variable,
// each taking as many buffers per turn of the lock as a pass of the
// handler may.
void BM_mutex_cv_queue(benchmark::State& st) {
  for (auto _ : st) {
    completions done(g_set.buffers);
    std::vector<std::unique_ptr<bench_buf>> bufs;
    for (uint64_t i = 0; i < g_set.buffers; ++i) {
      bufs.push_back(std::make_unique<bench_buf>(&done));
      intrusive_ptr_add_ref(bufs.back().get());
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<data_buf_interface*> q;
    bool stop = false;
    std::vector<std::thread> consumers;
    for (int c = 0; c < g_set.consumers; ++c) {
      consumers.emplace_back([&] {
        std::vector<data_buf_interface*> batch;
        for (;;) {
          {
            std::unique_lock l(m);
            cv.wait(l, [&] { return stop || !q.empty(); });
            if (q.empty()) return;
            const size_t n = std::min(q.size(), CallbackHandler::pass_batch);
            batch.assign(q.begin(), q.begin() + long(n));
            q.erase(q.begin(), q.begin() + long(n));
          }
          for (data_buf_interface* b : batch) {
            b->write_done();
            intrusive_ptr_release(b);
          }
        }
      });
      worker_policy(consumers.back());
    }
    const auto t0 = clock_type::now();
    const double cpu0 = process_cpu_ns();
    const double sleeps0 = sleeps();
    std::thread writer([&] {
      for (uint64_t i = 0; i < g_set.buffers; ++i) {
        {
          std::lock_guard l(m);
          q.push_back(bufs[i].get());
        }
        cv.notify_one();
      }
    });
    done.wait();
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    g_queue_cpu.push_back((process_cpu_ns() - cpu0) / double(g_set.buffers));
    st.counters["cpu ns/buffer"] = g_queue_cpu.back();
    st.counters["sleeps/buffer"] = (sleeps() - sleeps0) / double(g_set.buffers);
    writer.join();
    {
      std::lock_guard l(m);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : consumers) t.join();
    st.SetIterationTime(secs);
    g_queue_rate.push_back(double(g_set.buffers) / secs);
    st.counters["buffers/s"] = double(g_set.buffers) / secs;
  }
}

// ---- start-up ---------------------------------------------------------------

namespace fs = std::filesystem;
using namespace target_testing;

constexpr uint64_t kGiB = 1ull << 30;

// One node's store files: a sparse journal and one pool (made by the first
// start), and the cluster state that gives the node `volumes` volumes.
struct store_files {
  std::string dir;
  uint32_t volumes;
  store_files(uint32_t n) : volumes(n) {
    const char* e = getenv("TQ_BENCH_DIR");
    std::string t = std::string(e && *e ? e : ".") + "/vud_start_bench_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = fs::absolute(t).string();
    std::ofstream(dir + "/journal").close();
    fs::resize_file(dir + "/journal", kGiB);
    fs::create_directories(dir + "/pools/101");
  }
  ~store_files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  config::Storage storage() const {
    config::Storage s;
    s.base_dir = dir + "/pools";
    s.journal_device = dir + "/journal";
    s.pool_type = config::PoolType::btrfs;
    s.target_ds_type = config::TargetDataStoreType::vud;
    config::pool_info p;
    p.data_pool.size = 64 * kGiB;  // sparse
    s.pool_info.push_back(p);
    return s;
  }
  cdb::ClusterState state() const {
    std::vector<cdb::block_state> vols;
    for (uint32_t i = 0; i < volumes; ++i) vols.push_back(volume(dm::dev_id(1000 + i), {1, 2, 3}));
    return cluster_state({PoolState::up}, std::move(vols));
  }
};

runtime_config store_conf() {
  runtime_config c;
  c.vud_log_size = kGiB;
  // The bench directory may not take O_DIRECT.
  c.vud_disable_direct_io = true;
  c.vud_direct_io = false;
  c.vud_meta_direct_io = false;
  c.vud_journal_direct_io = false;
  return c;
}

// Starts a datastore over `f` (construction and init, timed), checks that
// every volume is open, and stops it; the seconds the start took, or -1.
double start_once(const store_files& f) {
  rcu_registration rcu;
  const cdb::ClusterState cs = f.state();
  const config::Storage st = f.storage();
  auto t = std::make_shared<transport>(net::node_id(me));
  t->keep_sent(false);
  auto cluster = std::make_shared<engine_testing::RecordingCluster>();
  repl::target::DoneBatchers b{std::make_shared<batcher>(), std::make_shared<batcher>()};
  const auto t0 = clock_type::now();
  auto ds = std::make_shared<tqv::DataStore>(cluster, nullptr, t, store_conf(), cs, st, b,
                                             std::make_shared<repl_add_store>());
  const tq::Status init = ds->init(cs);
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  bool all_open = init.is_ok();
  for (uint32_t i = 0; all_open && i < f.volumes; ++i) all_open = ds->get_device_fh(1000 + i) != tqv::invalid_fh;
  shutdown_with_engine(*ds);
  ds.reset();
  sm::testing::drain();
  return all_open ? secs : -1;
}

std::unique_ptr<store_files> g_many, g_one;

void BM_start(benchmark::State& st, bool many) {
  const store_files& f = many ? *g_many : *g_one;
  for (auto _ : st) {
    const double secs = start_once(f);
    if (secs < 0) {
      st.SkipWithError("a start failed or left a volume closed");
      return;
    }
    st.SetIterationTime(secs);
    (many ? g_many_s : g_one_s).push_back(secs);
  }
  st.counters["volumes"] = double(f.volumes);
}

// The store's and the datastore's lines (a few per volume) go to /dev/null
// while the starts run; the benchmark's own go to standard output.
class quiet_stderr {
 public:
  quiet_stderr() : saved_(dup(2)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~quiet_stderr() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }

 private:
  const int saved_;
};

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_set.rounds = 1;
    g_set.handoff_rounds = 1;
    g_set.buffers = 5000;
    g_set.volumes = 16;
  }
  tq::thread::init_ids(tq::thread_pool::max_workers);
  sm::testing::ensure_engine();
  if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
  tq::set_log_level(tq::LOG_WARN);
  g_many = std::make_unique<store_files>(g_set.volumes);
  g_one = std::make_unique<store_files>(1);
  {
    // The first start of each store makes its pool and volumes.
    quiet_stderr q;
    if (start_once(*g_many) < 0 || start_once(*g_one) < 0) {
      fprintf(stdout, "vud_startup: the first start of the stores failed (run with stderr to see why)\n");
      return 1;
    }
  }
  for (int r = 0; r < g_set.handoff_rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("vud_callback_handoff" + tag).c_str(), BM_handler)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("mutex_cv_queue" + tag).c_str(), BM_mutex_cv_queue)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("vud_startup_" + std::to_string(g_set.volumes) + "_volumes" + tag).c_str(),
                                 BM_start, true)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("vud_startup_1_volume" + tag).c_str(), BM_start, false)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  {
    quiet_stderr q;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  const auto r = tq::bench::ratios(g_handler_rate, g_queue_rate);
  printf("figure=vud_callback_handoff ratio=%.2f\n", r.median);
  const auto hr = tq::bench::spread_of(g_handler_rate);
  const auto qr = tq::bench::spread_of(g_queue_rate);
  printf("  buffers handed to %d workers through work type 9 / through a mutex + condition variable queue: "
         "ratio min %.2f median %.2f max %.2f over %zu rounds of %lu buffers (aim >= 2); handler min %.2f median "
         "%.2f max %.2f M buffers/s, queue min %.2f median %.2f max %.2f M; load average %s\n",
         g_set.consumers, r.min, r.median, r.max, std::min(g_handler_rate.size(), g_queue_rate.size()),
         (unsigned long)g_set.buffers, hr.min / 1e6, hr.median / 1e6, hr.max / 1e6, qr.min / 1e6, qr.median / 1e6,
         qr.max / 1e6, tq::bench::load_average().c_str());
  if (!g_handler_cpu.empty() && !g_queue_cpu.empty()) {
    // Where the machine has fewer free cores than the threads measured, the
    // rate follows the CPU time a buffer costs in all threads together.
    const auto c = tq::bench::ratios(g_queue_cpu, g_handler_cpu);
    const auto hc = tq::bench::spread_of(g_handler_cpu);
    const auto qc = tq::bench::spread_of(g_queue_cpu);
    printf("  CPU time of the process per buffer: handler min %.0f median %.0f max %.0f ns, queue min %.0f median "
           "%.0f max %.0f ns; queue / handler min %.2f median %.2f max %.2f\n",
           hc.min, hc.median, hc.max, qc.min, qc.median, qc.max, c.min, c.median, c.max);
  }
  const auto s = tq::bench::ratios(g_many_s, g_one_s);
  std::vector<double> per_volume;
  for (size_t i = 0; i < std::min(g_many_s.size(), g_one_s.size()); ++i)
    per_volume.push_back((g_many_s[i] - g_one_s[i]) / double(g_set.volumes - 1) * 1e3);
  const auto pv = tq::bench::spread_of(per_volume);
  const auto one = tq::bench::spread_of(g_one_s);
  printf("figure=vud_startup ratio=%.2f\n", s.median);
  printf("  start-up (construction and init) with %u volumes / with 1 volume: ratio min %.2f median %.2f max %.2f "
         "over %zu rounds; time per further volume min %.3f median %.3f max %.3f ms; 1 volume median %.1f ms; "
         "load average %s\n",
         g_set.volumes, s.min, s.median, s.max, per_volume.size(), pv.min, pv.median, pv.max, one.median * 1e3,
         tq::bench::load_average().c_str());
  g_many.reset();
  g_one.reset();
  return 0;
}
