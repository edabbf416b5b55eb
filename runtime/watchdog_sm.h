// sm::Watchdog: the engine's own machine whose action is the scan.
//
// High priority, so each scan is one high-priority item on a worker, ahead
// of ordinary machines. Woken by `success` (timer tick, sm::for_each), ended
// by `destroy` at engine shut-down. Type id 68, no timeouts.
#pragma once

#include "runtime/sm.h"

namespace sm {

class Watchdog : public StateMachine {
 public:
  Watchdog();
  void run(Event e, void* data);     // one scan
  void finish(Event e, void* data);  // engine shut-down
};

namespace WatchdogSm {
enum State : uint32_t { run = begin_user_states, num_states = run };
extern Transition transitions[(num_states + 1) * num_events];
extern const char* const state_names[num_states + 1];
extern uint16_t watch[num_states + 1];
extern TransitionTable table;
extern bool registered;
}  // namespace WatchdogSm

}  // namespace sm
