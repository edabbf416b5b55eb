// Shared reporter of the benchmark programs: prints the usual console table
// and keeps each run's figures by benchmark name, so that a program's main
// can print its ratios against the baseline measured in the same run.
// Used from the benchmark thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

namespace tq::bench {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Adjusted real time (ns) of each plain run and of each median aggregate
  // (named "<benchmark>_median"); failed runs are left out.
  std::map<std::string, double> ns;
  // The bytes_per_second and items_per_second counters, where a run has them.
  std::map<std::string, double> bps;
  std::map<std::string, double> ips;
  // Names in the order their bytes_per_second figure first appeared.
  std::vector<std::string> order;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.benchmark_name();
      ns[name] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) {
        if (!bps.count(name)) order.push_back(name);
        bps[name] = it->second.value;
      }
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        ips[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figure of benchmark `name` in `figs` (ns, bps or ips): the median of
  // its repetitions ("<name>/...repeats:N_median"), else its one run; 0 when
  // it did not run.
  static double figure(const std::map<std::string, double>& figs, const std::string& name) {
    double one = 0;
    for (const auto& [k, val] : figs) {
      if (k.compare(0, name.size() + 1, name + "/") != 0 && k != name) continue;
      if (k.size() > 7 && k.compare(k.size() - 7, 7, "_median") == 0) return val;
      one = val;
    }
    return one;
  }
};

// The whole content of a file a tool wrote (fio's JSON report), which is
// then removed; empty when it cannot be read.
inline std::string take_file(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
    fclose(f);
  }
  unlink(path.c_str());
  return text;
}

// fio's write IOPS from its JSON report ("write": {... "iops": N ...}); -1
// when the report has none.
inline double fio_write_iops(const std::string& json) {
  size_t w = json.find("\"write\"");
  if (w == std::string::npos) return -1;
  size_t i = json.find("\"iops\"", w);
  if (i == std::string::npos) return -1;
  size_t colon = json.find(':', i);
  return colon == std::string::npos ? -1 : strtod(json.c_str() + colon + 1, nullptr);
}

// A figure of fio's JSON report: `key` inside the "write" or "read" object
// (not the "rw" option of the same name); -1 when the report has none.
inline double fio_figure(const std::string& json, const char* side, const char* key) {
  const size_t w = json.find(std::string("\"") + side + "\" : {");
  if (w == std::string::npos) return -1;
  const size_t i = json.find(std::string("\"") + key + "\"", w);
  if (i == std::string::npos) return -1;
  const size_t colon = json.find(':', i);
  return colon == std::string::npos ? -1 : strtod(json.c_str() + colon + 1, nullptr);
}

// The short form of a program (TQ_BENCH_SHORT set and not "0", or a tiny
// --benchmark_min_time), which the test run uses to check that it works.
inline bool short_run(int argc, char** argv) {
  const char* s = getenv("TQ_BENCH_SHORT");
  bool short_form = s != nullptr && *s != '\0' && *s != '0';
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && strtod(argv[i] + 21, nullptr) < 0.1)
      short_form = true;
  return short_form;
}

// Minimum, median and maximum of a set of figures (all 0 when empty).
struct spread {
  double min, median, max;
};
inline spread spread_of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
// The same of the ratios a[i] / b[i] of same-round figures (b[i] > 0).
inline spread ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return spread_of(std::move(r));
}

// Prints a figure as the benchmarks do: "figure=NAME ratio=R" with the
// median ratio of same-round figures a[i] / b[i], then its spread, the
// number of rounds, the aim and the machine's load average.
inline std::string load_average();
inline void report_ratio(const char* name, const std::vector<double>& a, const std::vector<double>& b,
                         const char* aim, const char* what) {
  const spread r = ratios(a, b);
  printf("figure=%s ratio=%.2f\n", name, r.median);
  printf("  %s: ratio min %.2f median %.2f max %.2f over %zu rounds (aim %s); load average %s\n", what, r.min,
         r.median, r.max, std::min(a.size(), b.size()), aim, load_average().c_str());
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  char b[128] = {};
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fgets(b, sizeof b, f) == nullptr) b[0] = 0;
    fclose(f);
  }
  std::string s = b;
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = s.find(' ', end + (i ? 1 : 0));
  return s.substr(0, end);
}

}  // namespace tq::bench
