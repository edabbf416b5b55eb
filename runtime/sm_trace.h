// Trace points fired by the state-machine engine and the request scheduler.
//
// Call sites go through these inline functions so that each provider is
// switched in here without touching the engine; an event without a
// provider yet compiles to nothing. A disabled tracepoint costs one load
// and one branch.
#pragma once

#include <cstdint>

#include "runtime/sm_event.h"
#include "trace/tq_sm_tp.h"

namespace sm::trace {

// tq_sm:run_event_start (machine id, type id, state, event, next state).
inline void run_event_start(uint64_t sm, uint32_t type, uint32_t state, uint32_t event, uint32_t next_state) {
  tracepoint(tq_sm, run_event_start, sm, type, state, static_cast<sm::Event>(event), next_state);
}

}  // namespace sm::trace
