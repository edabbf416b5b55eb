// The replication sets' tracepoint provider: its events as this program
// registered them (levels and record fields, written from the event list
// rather than from the provider header), and the records one set's life
// leaves in a private tracing session, in the order the set fired them.
#include <gtest/gtest.h>
#include <lttng/tracepoint-types.h>
#include <lttng/ust-events.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "trace/testing/lttng_harness.h"
#include "trace/tq_device_tp.h"

extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_device;
extern "C" int tq_trace_provider_claims_tq_device;

namespace {

using tq::trace::testing::PrivateLttng;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_run;
using tq::trace::testing::record_self;

// name:TYPE, TYPE one of u32 s32 u64 (x: shown in hex), or seq<ELEM>/LEN.
std::string type_of(const lttng_ust_type_common* t) {
  if (t->type == lttng_ust_type_integer) {
    auto* i = reinterpret_cast<const struct lttng_ust_type_integer*>(t);
    return (i->signedness ? "s" : "u") + std::to_string(i->size) + (i->base == 16 ? "x" : "");
  }
  return "?";
}

std::string fields_of(const lttng_ust_event_desc& ev) {
  std::string out;
  const lttng_ust_tracepoint_class* cls = ev.tp_class;
  for (size_t i = 0; i < cls->nr_fields; ++i) {
    const lttng_ust_event_field* f = cls->fields[i];
    std::string type;
    if (f->type->type == lttng_ust_type_sequence) {
      // The length is a field of its own, just before the sequence.
      auto* s = reinterpret_cast<const struct lttng_ust_type_sequence*>(f->type);
      std::string len = out.substr(out.rfind(' ') + 1);
      out.erase(out.rfind(' '));
      type = "seq<" + type_of(s->elem_type) + ">/" + len.substr(len.find(':') + 1);
      EXPECT_EQ(len.substr(0, len.find(':')), std::string("_") + f->name + "_length") << s->length_name;
    } else {
      type = type_of(f->type);
    }
    out += std::string(" ") + f->name + ":" + type;
  }
  return out.empty() ? out : out.substr(1);
}

TEST(ReplicationSetTracepoints, EveryEventWithItsLevelAndFields) {
  const char* const instance =
      "dev_id:u64x identity:s32 mounted_on:s32 version:u64 curr_nodes:u64x next_nodes:u64x "
      "pool_ids:seq<u32>/u32 new_pool_ids:seq<u32>/u32 need_resync:s32";
  struct {
    const char* name;
    const char* fields;
  } want[] = {
      {"rset", "rset:u64x version_old:u64 version_new:u64"},
      {"rset_id", "rset:u64x gid:u64 identity:s32 token:u64"},
      {"rset_resync_switch", instance},
      {"rset_update_nodes", instance},
  };
  const lttng_ust_probe_desc& desc = lttng_ust__probe_desc___tq_device;
  EXPECT_STREQ(desc.provider_name, "tq_device");
  std::map<std::string, const lttng_ust_event_desc*> events;
  for (unsigned i = 0; i < desc.nr_events; ++i) events[desc.event_desc[i]->event_name] = desc.event_desc[i];
  EXPECT_EQ(events.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(events.count(w.name), 1u);
    const lttng_ust_event_desc* ev = events[w.name];
    ASSERT_NE(ev->loglevel, nullptr);
    EXPECT_EQ(**ev->loglevel, 5);
    EXPECT_EQ(fields_of(*ev), w.fields);
  }
  // The two instance events are declarations of their own, not one class.
  EXPECT_NE(events["rset_update_nodes"]->tp_class, events["rset_resync_switch"]->tp_class);
  EXPECT_EQ(tq_trace_provider_claims_tq_device, 1);
}

// Runs this program's ReplicationSetTrace.OneSetsLife (rset_test.cpp) under a
// private session recording tq_device:*, and checks its records.
TEST(ReplicationSetTracepoints, OneSetsLifeAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording life = record_self(lttng, "tq_device:*", "ReplicationSetTrace.OneSetsLife");
  ASSERT_EQ(life.error, "");
  ASSERT_EQ(life.program.status, 0) << life.program.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(life.program.out, m, std::regex(R"(rset_trace set (0x[0-9a-f]+) token (\d+))")))
      << life.program.out;
  std::string set = m[1];
  for (char& c : set) c = char(std::toupper(static_cast<unsigned char>(c)));
  set[1] = 'x';
  const std::string token = m[2];

  const std::vector<Record>& got = life.records;
  std::string all;
  for (const Record& r : got) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  // Volume 42 (0x2A), three nodes with pools 101..103, mounted here (node 1).
  const std::string pools = "_pool_ids_length = 3, pool_ids = [ [0] = 101, [1] = 102, [2] = 103 ], "
                            "_new_pool_ids_length = 0, new_pool_ids = [ ]";
  auto inst = [&](const char* version, const char* curr, const char* next, int need) {
    return std::string("dev_id = 0x2A, identity = 1, mounted_on = 1, version = ") + version +
           ", curr_nodes = " + curr + ", next_nodes = " + next + ", " + pools +
           ", need_resync = " + std::to_string(need);
  };
  const std::vector<Record> want = {
      {"tq_device:rset_id", "rset = " + set + ", gid = 42, identity = 1, token = " + token},
      // The first resync's end recomputes the nodes: all three.
      {"tq_device:rset_update_nodes", inst("7", "0x7", "0x7", 1)},
      // The node event at version 8: the classified event runs first and
      // publishes node 2's leaving at 8; its version_change comes after and
      // finds the set at 8 already.
      {"tq_device:rset_update_nodes", inst("8", "0x7", "0x5", 1)},
      {"tq_device:rset", "rset = " + set + ", version_old = 8, version_new = 8"},
      // The cluster's answer (version 9) makes nodes 1 and 3 current.
      {"tq_device:rset", "rset = " + set + ", version_old = 9, version_new = 9"},
      {"tq_device:rset_update_nodes", inst("9", "0x5", "0x5", 1)},
      {"tq_device:rset", "rset = " + set + ", version_old = 9, version_new = 20"},
      {"tq_device:rset_resync_switch", inst("20", "0x5", "0x5", 1)},
      {"tq_device:rset_resync_switch", inst("20", "0x5", "0x5", 0)},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].event, want[i].event);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
}

}  // namespace
