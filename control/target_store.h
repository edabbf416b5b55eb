// The target datastore of a running context, for the block API's target
// commands and statistics: the context holds it as an engine part, possibly
// wrapped in a journal. Null when the context has none (the native store is
// not part of this program yet; tests with recording parts). Any RPC thread.
#pragma once

#include <memory>

#include "control/engine/engine_journal.h"
#include "control/engine/repl_context.h"
#include "target/data_store.h"

inline repl::target::DataStoreInterface* target_store(const repl::Context& ctx) {
  std::shared_ptr<repl::EnginePart> part = ctx.target_ds();
  if (auto* journal = dynamic_cast<repl::JournalPart*>(part.get())) part = journal->inner();
  return dynamic_cast<repl::target::DataStoreInterface*>(part.get());
}
