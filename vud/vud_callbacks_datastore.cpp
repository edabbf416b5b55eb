// The store's question whether a volume it loaded is still wanted: asked of
// the datastore. Apart from the other callbacks because it reads the
// target's device map (whose headers do not mix with the store's own).
#include "target/data_store.h"
#include "vud/vud_callbacks.h"

namespace repl::target::tqv {

bool vud_volume_exists(void* cookie, uint32_t pid, uint64_t id) {
  auto* ds = static_cast<DataStoreInterface*>(cookie);
  const tq::intrusive_ptr<DeviceInterface> dev = ds->get_device(id);
  if (!dev || dev->is_shutdown()) return false;
  const auto state = dev->cdb_state();
  return state->has_or_adding_node(ds->identity()) && state->get_pool_id(ds->identity()) == dm::pool_id(pid);
}

}  // namespace repl::target::tqv
