// Transition tables of the state machines and their registry.
//
// Each machine type owns one table: for every (state, event) cell the next
// state, two flags and the member-function action to run. Tables are plain
// data registered from static initialisers (sm::register_table) into a
// 256-entry registry indexed by the type id; the engine's start-up pass
// (sm::init_tables) applies the configured timeouts and fills every empty
// cell with the invalid-event action. After that pass tables are constant
// and read by any thread without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "runtime/sm_event.h"

class StateMachine;

namespace sm {

// An action: a member function of the machine's class. Actions of derived
// machines are converted with sm::action() (sm.h).
using ActionFunc = void (StateMachine::*)(Event, void*);

enum GlobalStates : uint32_t {
  invalid_state = 0,
  start = 1,
  end = 2,
  begin_user_states = 3,
};

struct Transition {
  uint32_t state_ = 0;       // next state
  bool internal_ = false;    // handled inside the state (documentation only)
  bool trace_ = false;       // fire the run_event_start trace event
  ActionFunc action_ = nullptr;
};

struct TransitionTable {
  uint32_t num_events_ = num_events;
  uint32_t num_states_ = 0;              // highest state index; rows 0..num_states_
  Transition* transitions_ = nullptr;    // (num_states_ + 1) * num_events_ cells
  const char* const* state_names_ = nullptr;  // "Type::state", one per row
  const uint16_t* watch_states_ = nullptr;    // seconds per state, 0 = unwatched
  uint32_t sm_warn_timeout_ = 0;         // seconds, 0 = none
  uint32_t sm_abort_timeout_ = 0;        // seconds, 0 = none
  uint32_t type_ = 0;                    // registry index, < 256

  const Transition& cell(uint32_t state, uint32_t event) const {
    return transitions_[state * num_events_ + event];
  }
  const char* state_name(uint32_t state) const {
    return state <= num_states_ ? state_names_[state] : "?";
  }
};

struct SmNameTableInfo {
  const char* name_ = nullptr;
  TransitionTable* table_ = nullptr;
};

inline constexpr size_t max_tables = 256;

// The registry. Constant-initialised, so registrations from any static
// initialiser find it ready.
extern SmNameTableInfo tables[max_tables];
SmNameTableInfo* sm_tables_info();

// Stores {name, &table} at table.type_ (a later registration of the same id
// replaces the earlier one) and returns true.
bool register_table(const char* name, TransitionTable& table);
// Stores {name, &table} only while the slot is empty, and tells whether it
// did: a placeholder that holds a type id until the machine's own table is
// linked in, whichever of the two static initialisers runs first.
bool reserve_table(const char* name, TransitionTable& table);

// The start-up pass: for every registered table, a non-zero warn (abort)
// timeout is replaced by warn_seconds (abort_seconds) when that is > 0, and
// every cell without an action gets `invalid`. Runs once, before the first
// machine is created.
void init_tables(uint32_t warn_seconds, uint32_t abort_seconds, ActionFunc invalid);

// Helper for building tables at static initialisation: one rule sets one
// cell, or the whole row when event is any_event.
inline constexpr uint32_t any_event = 0xffffffffu;
struct rule {
  uint32_t state;
  uint32_t event;
  uint32_t next;
  ActionFunc action;
  bool internal = false;
  bool trace = false;
};
void build_cells(TransitionTable& table, std::initializer_list<rule> rules);

}  // namespace sm
