// The providers as this process registered them: every event of the
// catalogue with its exact signature text and declared log level, nothing
// more; argument expressions of a disabled event never run; a second copy
// of a provider ends the process.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lttng/tracepoint-types.h>
#include <lttng/ust-events.h>

#include <map>
#include <set>
#include <string>

#include "trace/log_wb_tp.h"
#include "trace/testing/catalogue.h"
#include "trace/testing/lttng_harness.h"
#include "trace/tq_sm_tp.h"
#include "trace/tq_ts_tp.h"

// Bounds of this program's tracepoint table, laid out by the linker.
extern struct lttng_ust_tracepoint* const __start_lttng_ust_tracepoints_ptrs[]
    __attribute__((weak, visibility("hidden")));
extern struct lttng_ust_tracepoint* const __stop_lttng_ust_tracepoints_ptrs[]
    __attribute__((weak, visibility("hidden")));

extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_sm;
extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___thread;
extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_ts;
extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___log_wb;
extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_grpc_server;
extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_grpc_client;
extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_request;

extern "C" int tq_trace_provider_claims_tq_sm;

namespace {

using tq::trace::testing::catalogue;
using tq::trace::testing::full_name;
using tq::trace::testing::kNoLevel;

TEST(TraceCatalogue, EveryEventIsRegisteredWithItsSignatureAndLevel) {
  std::map<std::string, std::string> signatures;
  for (auto* const* p = __start_lttng_ust_tracepoints_ptrs; p != __stop_lttng_ust_tracepoints_ptrs; ++p) {
    if (*p != nullptr) signatures[std::string((*p)->provider_name) + ":" + (*p)->event_name] = (*p)->signature;
  }
  std::map<std::string, int> levels;
  for (const lttng_ust_probe_desc* desc :
       {&lttng_ust__probe_desc___tq_sm, &lttng_ust__probe_desc___thread, &lttng_ust__probe_desc___tq_ts,
        &lttng_ust__probe_desc___log_wb, &lttng_ust__probe_desc___tq_grpc_server,
        &lttng_ust__probe_desc___tq_grpc_client, &lttng_ust__probe_desc___tq_request}) {
    for (unsigned i = 0; i < desc->nr_events; ++i) {
      const lttng_ust_event_desc* ev = desc->event_desc[i];
      std::string name = std::string(desc->provider_name) + ":" + ev->event_name;
      EXPECT_EQ(levels.count(name), 0u) << name << " is declared twice";
      levels[name] = ev->loglevel != nullptr ? **ev->loglevel : kNoLevel;
    }
  }

  std::set<std::string> expected;
  for (const auto& e : catalogue()) {
    std::string name = full_name(e);
    SCOPED_TRACE(name);
    expected.insert(name);
    ASSERT_EQ(signatures.count(name), 1u) << "no tracepoint";
    EXPECT_EQ(signatures[name], e.signature);
    ASSERT_EQ(levels.count(name), 1u) << "no probe";
    EXPECT_EQ(levels[name], e.level);
  }
  for (const auto& [name, level] : levels) EXPECT_EQ(expected.count(name), 1u) << name << " is not in the catalogue";
  EXPECT_EQ(levels.size(), 131u);
}

TEST(TraceCatalogue, DisabledEventEvaluatesNoArgument) {
  if (tracepoint_enabled(tq_sm, run_event_start) || tracepoint_enabled(log_wb, pwrite_log) ||
      tracepoint_enabled(tq_ts, read_buf)) {
    GTEST_SKIP() << "a tracing session of this host has these events enabled";
  }
  int evaluations = 0;
  auto counted = [&evaluations](auto v) {
    ++evaluations;
    return v;
  };
  uint32_t csums[1] = {1};
  tracepoint(tq_sm, run_event_start, counted(uint64_t{1}), 2, 3, sm::Event{4}, 5);
  tracepoint(log_wb, pwrite_log, dm::dev_id{1}, net::node_id{2}, io::len32{3}, io::off{4}, counted(csums), 1);
  tracepoint(tq_ts, read_buf, counted(size_t{40}), off_t{0});
  EXPECT_EQ(evaluations, 0);
}

TEST(TraceCatalogue, ProbesAreLinkedIntoEveryProgram) {
  // This program never calls a probe directly; the providers are here only
  // because tq_trace links its probe library whole.
  EXPECT_EQ(tq_trace_provider_claims_tq_sm, 1);
}

TEST(TraceCatalogueDeathTest, SecondCopyOfAProviderEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string module = tq::trace::testing::self_dir() + "/tq_trace_dup_probes.so";
  ASSERT_EQ(access(module.c_str(), R_OK), 0) << module;
  EXPECT_DEATH(dlopen(module.c_str(), RTLD_NOW), "provider \"tq_sm\" is already registered");
}

}  // namespace
