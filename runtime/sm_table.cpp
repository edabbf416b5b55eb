/*
 * Holds the array of registered transition tables, one slot per type id, and completes the tables
 * in place. Callers fill a table's cells with build_cells and store its address in a slot;
 * init_tables later walks the slots and writes timeouts and missing actions through those
 * addresses. A table therefore has to outlive its entry and be registered before the pass.
 */
#include "runtime/sm_table.h"

#include "runtime/tq_assert.h"

namespace sm {

SmNameTableInfo tables[max_tables];

SmNameTableInfo* sm_tables_info() { return tables; }

bool register_table(const char* name, TransitionTable& table) {
  TQ_ASSERT(table.type_ < max_tables);
  tables[table.type_] = SmNameTableInfo{name, &table};
  return true;
}

bool reserve_table(const char* name, TransitionTable& table) {
  TQ_ASSERT(table.type_ < max_tables);
  if (tables[table.type_].table_ != nullptr) return false;
  tables[table.type_] = SmNameTableInfo{name, &table};
  return true;
}

void init_tables(uint32_t warn_seconds, uint32_t abort_seconds, ActionFunc invalid) {
  for (auto& info : tables) {
    TransitionTable* t = info.table_;
    if (!t) continue;
    if (t->sm_warn_timeout_ != 0 && warn_seconds > 0) t->sm_warn_timeout_ = warn_seconds;
    if (t->sm_abort_timeout_ != 0 && abort_seconds > 0) t->sm_abort_timeout_ = abort_seconds;
    // Rows 0..num_states_ inclusive: the last row is easy to miss.
    const size_t cells = size_t(t->num_states_ + 1) * t->num_events_;
    for (size_t i = 0; i < cells; ++i)
      if (!t->transitions_[i].action_) t->transitions_[i].action_ = invalid;
  }
}

void build_cells(TransitionTable& table, std::initializer_list<rule> rules) {
  // Rules apply in list order and a later one overwrites, so an any_event rule must come before
  // the exceptions for its row.
  for (const rule& r : rules) {
    TQ_ASSERT(r.state <= table.num_states_ && r.next <= table.num_states_);
    Transition cell{r.next, r.internal, r.trace, r.action};
    if (r.event == any_event) {
      for (uint32_t e = 0; e < table.num_events_; ++e)
        table.transitions_[r.state * table.num_events_ + e] = cell;
    } else {
      TQ_ASSERT(r.event < table.num_events_);
      table.transitions_[r.state * table.num_events_ + r.event] = cell;
    }
  }
}

}  // namespace sm
