// The providers as a program linked like the daemon registers them: every
// event of the catalogue with its exact signature text, declared log level,
// field layout and shared declarations, nothing more (and the check catches
// one altered row); argument expressions of a disabled event never run; a
// second copy of a provider ends the process.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "trace/log_wb_tp.h"
#include "trace/testing/catalogue.h"
#include "trace/testing/catalogue_check.h"
#include "trace/testing/lttng_harness.h"
#include "trace/tq_sm_tp.h"
#include "trace/tq_ts_tp.h"

extern "C" int tq_trace_provider_claims_tq_sm;

namespace {

using tq::trace::testing::catalogue;
using tq::trace::testing::catalogue_differences;
using tq::trace::testing::EventSpec;
using tq::trace::testing::full_name;
using tq::trace::testing::kNoLevel;
using tq::trace::testing::ObservedCatalogue;

// What the catalogue program (linked as the daemon is) registers.
ObservedCatalogue registered(std::string* error) {
  std::string app = tq::trace::testing::self_dir() + "/tq_trace_catalogue_app";
  FILE* f = popen((app + " list").c_str(), "r");
  if (f == nullptr) {
    *error = "cannot run " + app;
    return {};
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  int st = pclose(f);
  if (st != 0) *error = app + " ended with " + std::to_string(st);
  return tq::trace::testing::parse_listing(text);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(TraceCatalogue, TheDaemonRegistersExactlyTheCatalogue) {
  // The table itself: twelve providers, 201 events, 34 of them never emitted.
  std::set<std::string> providers, names;
  size_t not_emitted = 0;
  for (const EventSpec& e : catalogue()) {
    providers.insert(e.provider);
    EXPECT_TRUE(names.insert(full_name(e)).second) << full_name(e) << " twice";
    not_emitted += e.emitted ? 0 : 1;
  }
  EXPECT_EQ(providers.size(), 12u);
  EXPECT_EQ(names.size(), 201u);
  EXPECT_EQ(not_emitted, 34u);

  std::string error;
  ObservedCatalogue seen = registered(&error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(joined(catalogue_differences(catalogue(), seen)), "");
}

// The check catches one altered part of one row, and names that event.
TEST(TraceCatalogue, CheckFailsOnOneAlteredRow) {
  std::string error;
  const ObservedCatalogue seen = registered(&error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(joined(catalogue_differences(catalogue(), seen)), "") << "the check must pass before it is altered";

  struct Case {
    const char* event;
    const char* what;  // the kind of difference expected
    std::function<void(EventSpec&)> alter;
  };
  // Strings built for the altered rows outlive the checks.
  static const std::string kWidth = "gid:u64 unique_id:u64";  // frd_reply's gid is 32 bits
  static const std::string kSigned = "gid:s32 unique_id:u64";
  static const std::string kOrder = "unique_id:u64 gid:u32";
  static const std::string kHex = "sm:u64 parent_sm:u64x identity:s32 unique_id:u64 gid:u64";
  static const std::string kSeqLen =
      "version:u64 identity:u32 nodes:seq<u32>/u32 base_dir:string context_id:u32";
  static const std::string kSeqElem = "version:u64 identity:u32 nodes:seq<u16>/u64 base_dir:string context_id:u32";
  const std::vector<Case> cases = {
      {"tq_request:frd_reply", "fields", [](EventSpec& e) { e.fields = kWidth.c_str(); }},
      {"tq_request:frd_reply", "fields", [](EventSpec& e) { e.fields = kSigned.c_str(); }},
      {"tq_request:frd_reply", "fields", [](EventSpec& e) { e.fields = kOrder.c_str(); }},
      {"tq_request:fl_id_req", "fields", [](EventSpec& e) { e.fields = kHex.c_str(); }},
      {"tq:block_init", "fields", [](EventSpec& e) { e.fields = kSeqLen.c_str(); }},
      {"tq:block_init", "fields", [](EventSpec& e) { e.fields = kSeqElem.c_str(); }},
      {"tq_messenger:peer_connection", "level", [](EventSpec& e) { e.level = 6; }},
      {"log_wb:pwrite_replay", "level", [](EventSpec& e) { e.level = 6; }},
      {"tq_request:resync_range", "level", [](EventSpec& e) { e.level = 6; }},
      {"tq_grpc_server:BlockBytesUsed", "level", [](EventSpec& e) { e.level = kNoLevel; }},
      {"tq_request:wr_id_req", "signature", [](EventSpec& e) { e.signature = "WriteRequest*, req"; }},
      {"tq_ts:read_buf", "signature", [](EventSpec& e) { e.signature = "size_t, size, off_t, off"; }},
      {"tq:block_create", "declaration", [](EventSpec& e) { e.event_class = nullptr; }},
      {"tq:block_state_op_complete", "declaration", [](EventSpec& e) { e.event_class = "repl_sets"; }},
      {"tq_device_store:extent_error", "not in the catalogue", [](EventSpec& e) { e.name = "extent_err"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.what);
    std::vector<EventSpec> table = catalogue();
    auto it = std::find_if(table.begin(), table.end(), [&](const EventSpec& e) { return full_name(e) == c.event; });
    ASSERT_NE(it, table.end());
    c.alter(*it);
    const std::vector<std::string> diffs = catalogue_differences(table, seen);
    bool found = false;
    for (const auto& d : diffs) {
      found = found || (d.rfind(std::string(c.event) + ": ", 0) == 0 && d.find(c.what) != std::string::npos);
    }
    EXPECT_TRUE(found) << joined(diffs);
  }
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
