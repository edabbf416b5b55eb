// The block API's quiesce commands: the coordinator data store's quiesce of
// a volume's I/O (with the freeze of its mounted file system) and the lift
// of a running one. A context without a coordinator answers -95.
#include "control/block_api.h"
#include "control/coordinator_part.h"

int32_t block_quiesce(repl::Context& ctx, dm::dev_id volume, cdb::op_id op_id, const std::string& mount_path,
                      const std::string& quiesce_id, uint32_t timeout_sec) {
  const std::shared_ptr<repl::coordinator::DataStore> ds = coordinator_of(ctx);
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  repl::coordinator::DataStore::quiesce_args a;
  a.op_id = op_id;
  a.mount_path = mount_path;
  a.quiesce_id = quiesce_id;
  a.timeout_sec = timeout_sec;
  return ds->block_quiesce(volume, a).value();
}

int32_t block_unquiesce(repl::Context& ctx, dm::dev_id volume) {
  const std::shared_ptr<repl::coordinator::DataStore> ds = coordinator_of(ctx);
  if (!ds) return tq::Status(tq::Status::not_supported).value();
  return ds->block_unquiesce(volume).value();
}
