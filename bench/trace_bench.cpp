// Cost of an emit site, the price every instrumented path pays.
//
// Baselines measured in the same run: an empty loop, and a loop that loads a
// flag and branches on it (what a disabled emit site should cost). The
// disabled figures use events no session enables: a plain one, and
// tq_request:fr_reply, whose argument is a coordinator request; the enabled
// ones fire tq_sm:run_event_start and the record-argument
// tq_request:ts_mismatch (two timestamps by value, nine fields read from
// them) into a running session of a private session daemon (overwrite mode,
// so every emit takes the full write path). For that the
// program starts the daemon and runs itself again inside the daemon's
// namespace, since the tracing library registers a program with the daemon
// when it loads. Without root or lttng tools, only the disabled figures run.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"
#include "trace/thread_tp.h"
#include "trace/tq_request_tp.h"
#include "trace/tq_sm_tp.h"

namespace {

volatile int g_flag = 0;

void BM_EmptyLoop(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_LoadAndBranch(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    if (__builtin_expect(g_flag != 0, 0)) benchmark::DoNotOptimize(i * 3);
  }
}
BENCHMARK(BM_LoadAndBranch);

void BM_DisabledEmit(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    tracepoint(thread, wakeup_thread, i * 3);
  }
}
BENCHMARK(BM_DisabledEmit);

// A record-argument event (a coordinator request passed whole): the
// request is only read when the event is enabled, so a null one stands in.
void BM_DisabledRecordEmit(benchmark::State& state) {
  FlushRequest* req = nullptr;
  if (tracepoint_enabled(tq_request, fr_reply)) state.SkipWithError("skipped: a session enables tq_request:fr_reply");
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    tracepoint(tq_request, fr_reply, req, tq::Status::ok);
  }
}
BENCHMARK(BM_DisabledRecordEmit);

// Enabled: ts_mismatch, whose records (two timestamps) pass by value.
void BM_EnabledRecordEmit(benchmark::State& state) {
  net::Timestamp a{}, b{};
  a.time_ = 7;
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    b.version_ = i;
    tracepoint(tq_request, ts_mismatch, i, a, b);
  }
}

void BM_EnabledEmit(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    tracepoint(tq_sm, run_event_start, i, 7, 1, sm::Event{16}, 2);
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}  // plain text: the output may go through a pipe

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // A plain run's figure, or the median when runs were repeated.
  double ns(const std::string& name) const {
    auto it = ns_.find(name + "_median");
    if (it == ns_.end()) it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// Starts a private session daemon recording tq_sm:run_event_start and runs
// this program again inside it. Returns the child's exit status, or -1 with
// `why` set when no session can be had.
int run_inside_session(const std::vector<std::string>& args, std::string* why) {
  *why = tq::trace::testing::PrivateLttng::unavailable();
  if (!why->empty()) return -1;
  tq::trace::testing::PrivateLttng lttng;
  if (!lttng.error().empty()) return *why = lttng.error(), -1;
  *why = lttng.start_sessiond();
  if (!why->empty()) return -1;
  const std::vector<std::vector<std::string>> setup = {
      {"lttng", "create", "bench", "--output=" + lttng.dir() + "/out"},
      {"lttng", "enable-channel", "-u", "--overwrite", "--subbuf-size=1M", "--num-subbuf=4", "ch"},
      {"lttng", "enable-event", "-u", "-c", "ch", "tq_sm:run_event_start,tq_request:ts_mismatch"},
      {"lttng", "start"},
  };
  for (const auto& cmd : setup) {
    auto r = lttng.run(cmd);
    if (r.status != 0) return *why = cmd[1] + ": " + r.out, -1;
  }
  lttng.add_env("TQ_TRACE_BENCH_IN_SESSION=1");
  if (const char* s = getenv("TQ_BENCH_SHORT")) lttng.add_env(std::string("TQ_BENCH_SHORT=") + s);
  std::vector<std::string> argv = args;
  argv[0] = std::filesystem::read_symlink("/proc/self/exe").string();
  tq::trace::testing::Child child = lttng.spawn(argv);
  if (child.pid < 0) return *why = "cannot start the benchmark in the session", -1;
  auto r = child.finish(std::chrono::milliseconds(600000));
  fputs(r.out.c_str(), stdout);
  lttng.run({"lttng", "destroy", "bench"});
  return r.status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool inside = getenv("TQ_TRACE_BENCH_IN_SESSION") != nullptr;
  if (!inside) {
    std::string why;
    int status = run_inside_session(args, &why);
    if (status >= 0) return status;
    printf("enabled-emit figures skipped: %s\n", why.c_str());
  }
  benchmark::Initialize(&argc, argv);
  bool enabled = tracepoint_enabled(tq_sm, run_event_start);
  if (enabled) benchmark::RegisterBenchmark("BM_EnabledEmit", BM_EnabledEmit);
  bool record_enabled = tracepoint_enabled(tq_request, ts_mismatch);
  if (record_enabled) benchmark::RegisterBenchmark("BM_EnabledRecordEmit", BM_EnabledRecordEmit);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  double base = collector.ns("BM_EmptyLoop");
  double lb = collector.ns("BM_LoadAndBranch");
  double off = collector.ns("BM_DisabledEmit");
  if (base > 0 && lb > 0 && off > 0) {
    printf("disabled emit: %.3f ns, %.2fx the empty loop, %.2fx a load and a branch (aim: <= 1.5x)\n", off,
           off / base, off / lb);
  }
  double rec_off = collector.ns("BM_DisabledRecordEmit");
  if (lb > 0 && rec_off > 0) {
    printf("disabled record-argument emit: %.3f ns, %.2fx a load and a branch (aim: <= 1.2x)\n", rec_off,
           rec_off / lb);
  }
  double rec_on = collector.ns("BM_EnabledRecordEmit");
  if (rec_on > 0) printf("enabled record-argument emit into a running session: %.1f ns per record\n", rec_on);
  double on = collector.ns("BM_EnabledEmit");
  if (on > 0 && base > 0) printf("enabled emit into a running session: %.1f ns, %.1fx the empty loop\n", on, on / base);
  if (inside && !enabled) printf("enabled-emit figures skipped: the session did not enable the event\n");
  benchmark::Shutdown();
  return 0;
}
