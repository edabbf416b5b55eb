// State-machine engine and request scheduler figures, each against a
// baseline measured in the same run:
//  - events per second between machines run by workers (tokens hopping
//    around a ring of machines), against the same ring of threads that hand
//    tokens on through a mutex + condition variable queue each;
//  - deficit-round-robin shares under continuous load: kernel I/O against
//    resync (weights 100:1) and two volumes issuing 4 KiB and 1 MiB
//    requests (equal bytes), with the cost of one push+pop against a plain
//    FIFO of the same items.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/req_sched.h"
#include "runtime/sm.h"
#include "runtime/thread_pool.h"

namespace {

// Runs the same load through a tq component and a plain standard-library counterpart, then prints
// how their item rates compare. Ring benchmarks count a hop as one item and scheduler benchmarks
// one pop with its push, so the rates within each pair divide directly. RatioReporter gathers the
// rates by benchmark name during the run, while the two share benchmarks leave their byte ratios
// in globals; main reads both only after RunSpecifiedBenchmarks returns. Setting TQ_BENCH_SHORT,
// even to an empty value, cuts the hops and pops per iteration.
bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }

// ---- engine against a mutex + condition variable queue -------------------------

struct Sink : StateMachine {
  // num_states is the highest state number, not a count: state 0 is the invalid one, so the arrays
  // below need num_states + 1 entries.
  enum : uint32_t { run = sm::begin_user_states, num_states = run };
  static sm::Transition cells[(num_states + 1) * sm::num_events];
  static const char* const names[num_states + 1];
  static uint16_t watch[num_states + 1];
  static sm::TransitionTable table;
  Sink() : StateMachine(table) {}
  void on_event(sm::Event e, void* data);
  std::atomic<long> count{0};
  // Set only on a RingSink, since on_event downcasts when it is true. This lets RingSink share
  // Sink's table and action instead of registering its own.
  bool hook_ = false;
};
sm::Transition Sink::cells[(num_states + 1) * sm::num_events];
const char* const Sink::names[num_states + 1] = {"Sink::invalid", "Sink::start", "Sink::end", "Sink::run"};
uint16_t Sink::watch[num_states + 1] = {};
sm::TransitionTable Sink::table{sm::num_events, num_states, cells, names, watch, 0, 0, 254};
// Initialized after the table, which is defined earlier in the same file, so the cells are filled
// before main creates a machine. Every event in start or run leads to run, with the same action.
const bool sink_registered = [] {
  const sm::ActionFunc a = sm::action(&Sink::on_event);
  sm::build_cells(Sink::table, {{sm::start, sm::any_event, Sink::run, a}, {Sink::run, sm::any_event, Sink::run, a}});
  return sm::register_table("Sink", Sink::table);
}();

// The benchmark library may call a benchmark function several times to settle the iteration count;
// the local static keeps the engine's init to one call per process.
void start_engine() {
  static bool done = [] {
    StateMachine::options o;
    o.timers = nullptr;
    StateMachine::init(o);
    return true;
  }();
  (void)done;
}


// Tokens hop around a ring of machines (engine) or of threads with a
// mutex + condition variable queue each (baseline); one item is one hop.
constexpr int kRing = 8, kTokens = 64;
long hops_per_token() { return short_run() ? 50 : 2000; }

struct RingSink : Sink {
  RingSink* next_ = nullptr;
  std::atomic<long>* done_ = nullptr;
  // The data pointer is itself the number of hops left, so a token needs no allocation. A token
  // sent with 3 is passed on as 2, then as 1, and the third machine counts it done: exactly 3
  // hops.
  void hop(sm::Event e, void* data) {
    auto v = reinterpret_cast<uintptr_t>(data);
    // The create event that starts a machine carries null data; without this test it would reach
    // the else branch and count as a finished token.
    if (e != sm::next) return;
    if (v > 1)
      next_->send_event(sm::next, reinterpret_cast<void*>(v - 1));
    else
      done_->fetch_add(1, std::memory_order_release);
  }
};

void BM_EngineEvents(benchmark::State& state) {
  start_engine();
  tq::thread_pool pool;
  pool.set_work_sources(tq::work_sources{nullptr, nullptr, &StateMachine::engine_, nullptr, nullptr});
  StateMachine::engine_.set_pool(&pool);
  tq::thread_pool::options o;
  o.num_threads = 4;
  o.watchdog_expiry = std::chrono::seconds(0);
  pool.init(o, nullptr);
  std::atomic<long> done{0};
  RingSink* ring[kRing];
  for (auto*& r : ring) r = new RingSink();
  for (int i = 0; i < kRing; ++i) {
    ring[i]->next_ = ring[(i + 1) % kRing];
    ring[i]->done_ = &done;
    ring[i]->hook_ = true;
    // Tokens are sent only after this loop, so a machine may start while later ones are still
    // unlinked.
    ring[i]->send_start_event(sm::create, nullptr);
  }
  const long hops = hops_per_token();
  long finished = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTokens; ++t) ring[t % kRing]->send_event(sm::next, reinterpret_cast<void*>(hops));
    // done is never reset, so the target accumulates: the first iteration waits for 64 tokens, the
    // second for 128.
    finished += kTokens;
    while (done.load(std::memory_order_acquire) < finished) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kTokens * hops);
  for (auto* r : ring) r->release();
  pool.shutdown();
  // The pool is local to this function, so the engine must stop pointing at it before it is
  // destroyed.
  StateMachine::engine_.set_pool(&tq::thread_pool::instance());
}

void BM_MutexCondvarQueue(benchmark::State& state) {
  struct Node {
    std::mutex m;
    std::condition_variable cv;
    std::deque<long> q;
    bool stop = false;
  };
  std::unique_ptr<Node[]> nodes(new Node[kRing]);
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRing; ++i) {
    threads.emplace_back([&, i] {
      Node& self = nodes[i];
      Node& next = nodes[(i + 1) % kRing];
      for (;;) {
        long v;
        {
          std::unique_lock<std::mutex> l(self.m);
          // The predicate covers spurious wakeups and tokens queued before this thread began to
          // wait.
          self.cv.wait(l, [&] { return self.stop || !self.q.empty(); });
          // Leaving with tokens still queued would lose them, but stop is set only after every
          // token has finished.
          if (self.stop) return;
          v = self.q.front();
          self.q.pop_front();
        }
        // The thread's own lock is already released here. Holding it while taking the neighbour's
        // could deadlock the whole ring.
        if (v > 1) {
          {
            std::lock_guard<std::mutex> g(next.m);
            next.q.push_back(v - 1);
          }
          next.cv.notify_one();
        } else {
          done.fetch_add(1, std::memory_order_release);
        }
      }
    });
  }
  const long hops = hops_per_token();
  long finished = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTokens; ++t) {
      Node& n = nodes[t % kRing];
      {
        std::lock_guard<std::mutex> g(n.m);
        n.q.push_back(hops);
      }
      n.cv.notify_one();
    }
    finished += kTokens;
    while (done.load(std::memory_order_acquire) < finished) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kTokens * hops);
  for (int i = 0; i < kRing; ++i) {
    {
      std::lock_guard<std::mutex> g(nodes[i].m);
      // Set under the mutex: otherwise a thread that had just found the predicate false could miss
      // the notify, sleep on and hang the join.
      nodes[i].stop = true;
    }
    nodes[i].cv.notify_one();
  }
  for (auto& t : threads) t.join();
}

// The hops run on other threads, so the calling thread's CPU time would not measure them.
// UseRealTime also appends "/real_time" to the name, which main's lookups must include.
BENCHMARK(BM_EngineEvents)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexCondvarQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- deficit round robin ----------------------------------------------------------

struct Job {
  uint64_t cost_;
  int side;
  uint64_t cost() const { return cost_; }
};

// Defined down here because the downcast needs RingSink to be complete.
void Sink::on_event(sm::Event e, void* data) {
  if (hook_) static_cast<RingSink*>(this)->hop(e, data);
  count.fetch_add(1, std::memory_order_relaxed);
}

// Each call of a share benchmark overwrites its value, so the last call is the one printed; a
// benchmark that was filtered out leaves 0.
double share_user_vs_resync = 0, share_small_vs_large = 0;

// Each popped job is replaced by one of the same side, so both sides keep their backlog and the
// byte split reflects the scheduler's choices, not the arrivals. The caller must queue jobs first,
// as nothing here checks for an empty scheduler.
template <class Sched>
void serve(Sched& s, long pops, uint64_t bytes[2], auto&& push) {
  for (long i = 0; i < pops; ++i) {
    Job j = s.front();
    s.pop();
    bytes[j.side] += j.cost_;
    push(j.side);
  }
}

void BM_DrrUserVsResync(benchmark::State& state) {
  sched::io_origin_device_scheduler<Job> s({{sched::resync, 1}, {sched::repl_add, 2}, {sched::user_io, 100}});
  auto push = [&](int side) {
    s.emplace(side ? sched::resync : sched::user_io, sched::queue_parameters{1, 1}, uint64_t(4096), side);
  };
  for (int i = 0; i < 16; ++i) push(0), push(1);
  uint64_t bytes[2] = {0, 0};
  const long n = short_run() ? 10000 : 1000000;
  for (auto _ : state) serve(s, n, bytes, push);
  // The fallback divisor avoids dividing by zero if resync was never served. Jobs cost the same on
  // both sides, so an exact 100:1 split gives resync about 99 of 10000 pops.
  share_user_vs_resync = double(bytes[0]) / double(bytes[1] ? bytes[1] : 1);
  state.counters["user_per_resync_byte"] = share_user_vs_resync;
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_DrrSmallVsLargeVolumes(benchmark::State& state) {
  sched::io_origin_device_scheduler<Job> s({{sched::user_io, 100}});
  auto push = [&](int side) {
    // Both sides share one origin and differ in the first queue parameter, so origin weights play
    // no part. A 1 MiB job equals 256 small ones, so equal bytes means about 39 large jobs in
    // 10000 pops.
    s.emplace(sched::user_io, sched::queue_parameters{uint64_t(side + 1), 1}, side ? uint64_t(1) << 20 : 4096, side);
  };
  for (int i = 0; i < 16; ++i) push(0), push(1);
  uint64_t bytes[2] = {0, 0};
  const long n = short_run() ? 10000 : 1000000;
  for (auto _ : state) serve(s, n, bytes, push);
  share_small_vs_large = double(bytes[0]) / double(bytes[1] ? bytes[1] : 1);
  state.counters["small_per_large_byte"] = share_small_vs_large;
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FifoBaseline(benchmark::State& state) {
  std::deque<Job> q;
  // The same backlog as the scheduler runs: 16 jobs of each side.
  for (int i = 0; i < 32; ++i) q.push_back(Job{4096, i & 1});
  uint64_t bytes[2] = {0, 0};
  const long n = short_run() ? 10000 : 1000000;
  for (auto _ : state) {
    for (long i = 0; i < n; ++i) {
      Job j = q.front();
      q.pop_front();
      bytes[j.side] += j.cost_;
      q.push_back(j);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_DrrUserVsResync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrrSmallVsLargeVolumes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FifoBaseline)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's items per second to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // Keyed by the full name, suffixes included; a later run of the same name replaces the
      // earlier rate.
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Returns -1 when either benchmark did not run, for instance under a filter, or when the
  // baseline rate is zero; the line is still printed, as -1.00x.
  auto ratio = [&](const char* a, const char* b) {
    auto ia = reporter.rates.find(a), ib = reporter.rates.find(b);
    if (ia == reporter.rates.end() || ib == reporter.rates.end() || ib->second == 0) return -1.0;
    return ia->second / ib->second;
  };
  std::printf("engine events/s vs mutex+condvar queue: %.2fx (aim >= 3x)\n",
              ratio("BM_EngineEvents/real_time", "BM_MutexCondvarQueue/real_time"));
  std::printf("drr push+pop vs plain fifo: %.2fx of fifo throughput\n",
              ratio("BM_DrrUserVsResync", "BM_FifoBaseline"));
  std::printf("drr share user_io:resync bytes = %.1f:1 (weights 100:1)\n", share_user_vs_resync);
  std::printf("drr share 4 KiB volume : 1 MiB volume bytes = %.3f:1 (expect 1:1)\n", share_small_vs_large);
  benchmark::Shutdown();
  return 0;
}
