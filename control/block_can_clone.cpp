// block_can_clone: whether the coordinator of this node may snapshot a
// volume now (its device is live, mounted here and every set is clean).
// Called on RPC threads; the device answers under its own lock.
#include "control/block_api.h"
#include "control/engine/engine_journal.h"
#include "control/engine/repl_context.h"
#include "coordinator/data_store.h"

namespace {

// The coordinator data store of the context, through the journal that may
// wrap it; null when the context has none.
repl::coordinator::DataStore* coordinator_store(repl::Context& ctx) {
  std::shared_ptr<repl::EnginePart> part = ctx.coordinator_ds();
  if (auto* journal = dynamic_cast<repl::JournalPart*>(part.get())) part = journal->inner();
  return dynamic_cast<repl::coordinator::DataStore*>(part.get());
}

}  // namespace

bool block_can_clone(repl::Context& ctx, dm::dev_id volume) {
  repl::coordinator::DataStore* ds = coordinator_store(ctx);
  if (!ds) return false;
  const repl::coordinator::DataStore::device_ref dev = ds->get_device(volume);
  return dev && dev->can_clone(dm::rset_id(-1), CloneSetType::curr_set);
}
