/*
 * Gives every type id of the list a table while static initialisation runs: reserve_all stamps
 * each placeholder with its type id and offers it to the engine under its name, and
 * registered_table then reads whichever table holds that slot. placeholders must stay defined
 * above registered, because dynamic initialisation within one file follows the order of
 * definition.
 */
#include "coordinator/sm_registry.h"

#include <array>

#include "runtime/sm.h"
#include "runtime/tq_assert.h"

namespace repl::coordinator {

const char* const table_names[sm::type_id::num_named] = {
    "WriteReplRequest",    "WriteRequest",        "WriteReplayRequest",          "WriteQuorumRequest",
    "FlushRequest",        "UnmountFlushRequest", "ReadReplRequest",             "ReadRequest",
    "RecoverDataReplRequest", "RSet",             "RemoveNode",                  "WriteRemoteRequest",
    "FlushRemoteRequest",  "ReadRemoteRequest",   "ReadWriteProxyRemoteRequest", "WriteClientRequest",
    "ReadClientRequest",   "FlushClientRequest",  "FlushSystemRequest",          "WriteReplSendOnly",
    "PingRequest",         "event_sink",          "DeviceScanRequest",           "DeviceScanRemoteRequest",
    "ReadCloneRemoteRequest", "SwitchLogData",    "WriteBarrier",                "FlushRSetRequest",
};

namespace {

// A placeholder: the rows start and end, every cell left to the engine's
// start-up pass (the invalid-event action).
struct placeholder {
  // This is the highest state number, and state 0 is the invalid one, hence one row more in each
  // array.
  static constexpr uint32_t num_states = sm::end;
  sm::Transition cells[(num_states + 1) * sm::num_events] = {};
  const char* names[num_states + 1] = {"placeholder::invalid", "placeholder::start", "placeholder::end"};
  uint16_t watch[num_states + 1] = {};
  // The table points into the arrays of its own object, so a placeholder must stay where it was
  // built; a copy would still point at the original.
  sm::TransitionTable table{sm::num_events, num_states, cells, names, watch, 0, 0, 0};
};

std::array<placeholder, sm::type_id::num_named> placeholders;

bool reserve_all() {
  for (uint32_t i = 0; i < sm::type_id::num_named; ++i) {
    placeholders[i].table.type_ = sm::type_id::first_named + i;
    // A machine whose own table registered first keeps its slot.
    (void)sm::reserve_table(table_names[i], placeholders[i].table);
  }
  return true;
}

}  // namespace

const bool registered = reserve_all();

sm::TransitionTable& registered_table(uint32_t type_id) {
  (void)registered;
  TQ_ASSERT(type_id >= sm::type_id::first_named && type_id < sm::type_id::first_named + sm::type_id::num_named);
  return *sm::tables[type_id].table_;
}

}  // namespace repl::coordinator
