// The store's question whether a volume it loaded is still wanted: asked of
// the datastore. Apart from the other callbacks because it reads the
// target's device map (whose headers do not mix with the store's own).
#include "target/data_store.h"
#include "vud/vud_callbacks.h"

namespace repl::target::tqv {

namespace {

// The pool this node keeps its replica of the volume in: its slot's pool in
// a set that holds it, else the pool it is being added with.
dm::pool_id pool_here(const cdb::block_state& state, net::node_id me) {
  const dm::pool_id held = state.get_pool_id(me);
  if (held != dm::invalid_pool_id) return held;
  for (const cdb::repl_set& rs : state.repl_sets) {
    const int pos = rs.new_rset_nodes.find(me);
    if (pos >= 0 && size_t(pos) < rs.new_rset_pool_ids.size()) return rs.new_rset_pool_ids[size_t(pos)];
  }
  return dm::invalid_pool_id;
}

}  // namespace

bool vud_volume_exists(void* cookie, uint32_t pid, uint64_t id) {
  auto* ds = static_cast<DataStoreInterface*>(cookie);
  const tq::intrusive_ptr<DeviceInterface> dev = ds->get_device(id);
  if (!dev || dev->is_shutdown()) return false;
  const auto state = dev->cdb_state();
  // A replica being added is wanted too: a restart in the middle of the
  // transfer must find its volume.
  return state->has_or_adding_node(ds->identity()) && pool_here(*state, ds->identity()) == dm::pool_id(pid);
}

}  // namespace repl::target::tqv
