/*
 * Gives the engine's scan a state machine of its own: create moves it from start to run, each
 * success runs one scan and stays in run, and destroy goes to end through finish(). Cancel events
 * leave run and end as they are. build() fills and registers the table during static
 * initialisation.
 */
#include "runtime/watchdog_sm.h"

namespace sm {
namespace WatchdogSm {

Transition transitions[(num_states + 1) * num_events];
const char* const state_names[num_states + 1] = {"WatchdogSm::invalid", "WatchdogSm::start", "WatchdogSm::end",
                                                 "WatchdogSm::run"};
uint16_t watch[num_states + 1] = {};
TransitionTable table{num_events, num_states, transitions, state_names, watch, 0, 0, 68};

static bool build() {
  const ActionFunc null = &StateMachine::null_action;
  build_cells(table, {
                         // start: the engine's create puts it to work
                         {start, create, run, null},
                         // run: one scan per wake-up; destroy ends it
                         {run, success, run, action(&Watchdog::run), true, false},
                         {run, destroy, end, action(&Watchdog::finish)},
                         {run, cancel_local, run, null, true},
                         {run, cancel_remote, run, null, true},
                         // end: nothing left to do
                         {end, cancel_local, end, null, true},
                         {end, cancel_remote, end, null, true},
                     });
  return register_table("WatchdogSm", table);
}
// Initialisers in one file run from top to bottom, so this stays below the arrays and the table
// that build() uses.
bool registered = build();

}  // namespace WatchdogSm

Watchdog::Watchdog() : StateMachine(WatchdogSm::table) { set_priority(high); }

void Watchdog::run(Event, void*) { StateMachine::engine_.watchdog_run(); }

void Watchdog::finish(Event, void*) {
  // Release order: a thread that loads the flag with acquire also sees what this thread wrote
  // before it.
  StateMachine::engine_.watchdog_completed_.store(true, std::memory_order_release);
}

}  // namespace sm
