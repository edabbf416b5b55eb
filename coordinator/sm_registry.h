// The registry of the data path's machine tables: the 28 names of the one
// list in runtime/sm_type_ids.h, each registered at program load under its
// type id. Until a machine's own table is linked in, its slot holds a
// placeholder of the same name (no transitions: any event it gets is an
// invalid event), so the list reads back whole from the engine's registry.
// Constant after static initialisation; any thread may read it.
#pragma once

#include <cstdint>

#include "runtime/sm_table.h"
#include "runtime/sm_type_ids.h"

namespace repl::coordinator {

// The names in type-id order (index 0 is type id sm::type_id::first_named).
extern const char* const table_names[sm::type_id::num_named];

// The table registered for a type id of the list: the machine's own, or the
// placeholder while there is none.
sm::TransitionTable& registered_table(uint32_t type_id);

}  // namespace repl::coordinator
