// The messenger's tracepoint provider as this program registered it: every
// event with its log level and its record fields in order (name, width,
// signedness, display base), written from the event list rather than from
// the provider header, so that a slip in the header shows up here.
#include <gtest/gtest.h>
#include <lttng/tracepoint-types.h>
#include <lttng/ust-events.h>

#include <map>
#include <string>

#include "trace/tq_messenger_tp.h"

extern const struct lttng_ust_probe_desc lttng_ust__probe_desc___tq_messenger;
extern "C" int tq_trace_provider_claims_tq_messenger;

namespace {

// name:TYPE, TYPE one of u32 s32 u64 (x: shown in hex) or string.
std::string fields_of(const lttng_ust_event_desc& ev) {
  std::string out;
  const lttng_ust_tracepoint_class* cls = ev.tp_class;
  for (size_t i = 0; i < cls->nr_fields; ++i) {
    const lttng_ust_event_field* f = cls->fields[i];
    if (!out.empty()) out += ' ';
    out += f->name;
    out += ':';
    if (f->type->type == lttng_ust_type_string) {
      out += "string";
    } else if (f->type->type == lttng_ust_type_integer) {
      auto* t = reinterpret_cast<const struct lttng_ust_type_integer*>(f->type);
      out += (t->signedness ? "s" : "u") + std::to_string(t->size) + (t->base == 16 ? "x" : "");
    } else {
      out += "?";
    }
  }
  return out;
}

TEST(MessengerTracepoints, EveryEventWithItsLevelAndFields) {
  struct {
    const char* name;
    int level;
    const char* fields;
  } want[] = {
      {"abort_client_messages", 5, "identity:s32 peer_index:s32 xid:u32"},
      {"abort_or_retry", 14, "sm:u64x action:string msg_id:u32 identity:s32 peer_id:s32 xid:u32"},
      {"advance_version", 5, "identity:s32 from:u64 to:u64"},
      {"defer_version", 5, "identity:s32 my_version:u64 peer_version:u64"},
      {"deferred_outbound_req", 5, "identity:s32 peer_identity:s32"},
      {"forward_client_req", 14, "sm:u64x identity:s32 peer_id:s32 msg_id:u32 xid:u32"},
      {"node_event", 5, "node:s32 state:s32 addr:string"},
      {"peer_connection", 5, "event:string socket:s32 address:string"},
      {"peer_status", 5, "peer_id:s32 status:string address:string"},
      {"receive_req", 6, "identity:s32 peer_id:s32 msg_id:u32 xid:u32"},
      {"receive_resp", 6, "sm:u64x identity:s32 peer_id:s32 msg_id:u32 status:s32"},
      {"response_mismatch", 5, "node:u32 sequence:u32"},
      {"send_to_node_sm", 14, "sm:u64x msg_id:u32 identity:s32 peer_id:s32"},
      {"server_msg", 14, "msg:string from:s32 identity:s32 send_seq:u32 recv_seq:u32"},
  };
  const lttng_ust_probe_desc& desc = lttng_ust__probe_desc___tq_messenger;
  EXPECT_STREQ(desc.provider_name, "tq_messenger");
  std::map<std::string, const lttng_ust_event_desc*> events;
  for (unsigned i = 0; i < desc.nr_events; ++i) events[desc.event_desc[i]->event_name] = desc.event_desc[i];
  EXPECT_EQ(events.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(events.count(w.name), 1u);
    const lttng_ust_event_desc* ev = events[w.name];
    ASSERT_NE(ev->loglevel, nullptr);
    EXPECT_EQ(**ev->loglevel, w.level);
    EXPECT_EQ(fields_of(*ev), w.fields);
  }
  // One copy of the provider in this program.
  EXPECT_EQ(tq_trace_provider_claims_tq_messenger, 1);
}

}  // namespace
