// Block API functions answered by the target datastore of the context
// (reached through the journal that wraps it). A context without one (the
// native store is not part of this program yet) answers not_supported.
// Called on RPC threads that are RCU readers; the devices answer under
// their own locks.
#include "control/block_api.h"
#include "control/engine/engine_journal.h"
#include "control/engine/repl_context.h"
#include "target/data_store.h"

namespace {

repl::target::DataStoreInterface* target_store(repl::Context& ctx) {
  std::shared_ptr<repl::EnginePart> part = ctx.target_ds();
  if (auto* journal = dynamic_cast<repl::JournalPart*>(part.get())) part = journal->inner();
  return dynamic_cast<repl::target::DataStoreInterface*>(part.get());
}

}  // namespace

int64_t block_bytes_used(repl::Context& ctx, dm::dev_id volume, uint64_t* bytes) {
  repl::target::DataStoreInterface* ds = target_store(ctx);
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  tq::intrusive_ptr<repl::target::DeviceInterface> dev = ds->get_device(volume);
  if (!dev) return tq::Status(tq::Status::no_entry).value();
  auto [st, stat] = dev->usage();
  // Allocated space in 512-byte units.
  if (st.is_ok()) *bytes = stat.blocks_physical * 512;
  return st.value();
}
