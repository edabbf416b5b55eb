// The coordinator data store of a running context, for the block API's
// volume commands: the context holds it as an engine part, possibly
// wrapped in a journal. Null when the context was built without one (tests
// with recording parts). Any RPC thread.
#pragma once

#include <memory>

#include "control/engine/engine_journal.h"
#include "control/engine/repl_context.h"
#include "coordinator/data_store.h"

inline std::shared_ptr<repl::coordinator::DataStore> coordinator_of(const repl::Context& ctx) {
  std::shared_ptr<repl::EnginePart> part = ctx.coordinator_ds();
  if (auto* journal = dynamic_cast<repl::JournalPart*>(part.get())) part = journal->inner();
  return std::dynamic_pointer_cast<repl::coordinator::DataStore>(part);
}
