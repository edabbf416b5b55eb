// Shared reporter of the benchmark programs: prints the usual console table
// and keeps each run's figures by benchmark name, so that a program's main
// can print its ratios against the baseline measured in the same run.
// Used from the benchmark thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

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

}  // namespace tq::bench
