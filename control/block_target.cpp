// Block API functions answered by the target datastore of the context
// (reached through the journal that wraps it). A context without one (the
// native store is not part of this program yet) answers not_supported.
// Called on RPC threads that are RCU readers; the devices answer under
// their own locks.
#include "control/block_api.h"
#include "control/engine/engine_journal.h"
#include "control/engine/repl_context.h"
#include "control/target_store.h"
#include "fsstore/fs_data_store.h"
#include "target/data_store.h"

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

tq::Status block_migrate(repl::Context& ctx, dm::dev_id source, dm::dev_id destination) {
  repl::target::DataStoreInterface* ds = target_store(ctx);
  if (!ds) return tq::Status::not_supported;
  tq::intrusive_ptr<repl::target::DeviceInterface> dev = ds->get_device(destination);
  if (!dev) return tq::Status::no_device;
  return ds->migrate(dev->ds_pool_id(), source, destination);
}

diff_extents block_diff_extents(repl::Context& ctx, dm::pool_id pool, dm::dev_id volume, dm::dev_id snap,
                                dm::dev_id prev_snap, io::off offset, uint32_t max_extents) {
  repl::target::DataStoreInterface* ds = target_store(ctx);
  if (!ds) {
    diff_extents d;
    d.status = tq::Status::not_supported;
    return d;
  }
  // Nothing cancels a difference asked for by the control plane.
  std::atomic<int> cancel{0};
  repl::target::diff_extents t = ds->block_diff_extents(pool, volume, snap, prev_snap, offset, max_extents, &cancel);
  diff_extents d;
  d.status = t.status;
  d.eof = t.eof;
  d.truncate_size = t.truncate_size;
  d.extents = std::move(t.extents);
  return d;
}

unique_blocks_size_stat_map get_unique_blocks_size_stat(repl::Context& ctx, dm::pool_id pool) {
  repl::target::DataStoreInterface* ds = target_store(ctx);
  if (!ds) return {};
  return ds->unique_blocks_size(pool);
}

int64_t block_repair(const runtime_config* options, const std::string& base_dir, const std::string& base_dir_md) {
  return repl::target::DataStore::repair_node(options, base_dir, base_dir_md, std::string());
}

// Device scans are the file-system datastore's; another kind has none.
tq::Status device_scan_start(repl::Context& ctx, bool resume) {
  auto* ds = dynamic_cast<repl::target::DataStore*>(target_store(ctx));
  if (!ds) return tq::Status::not_supported;
  return ds->scan_local_devices(resume);
}

int64_t device_scan_stop(repl::Context& ctx, bool pause) {
  auto* ds = dynamic_cast<repl::target::DataStore*>(target_store(ctx));
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  return ds->stop_scans(pause);
}
