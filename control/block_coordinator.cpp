// Block API functions served by the coordinator data store: the end of a
// volume's I/O on this node, the refusal of a proposed volume state, and
// the status of a volume's replication sets.
#include <algorithm>

#include "control/block_api.h"
#include "control/coordinator_part.h"
#include "runtime/dprintf.h"
#include "trace/tq_tp.h"

void block_finish_io(repl::Context& ctx, dm::dev_id volume, cdb::op_id op_id) {
  LOG_INFO("%d: block_finish_io for dev: %lu, op_id: %lu", static_cast<int>(ctx.identity().val_),
           static_cast<unsigned long>(volume), static_cast<unsigned long>(op_id));
  if (auto ds = coordinator_of(ctx)) return ds->block_finish_io(volume, op_id);
  // No coordinator holds a device here: the volume is not found.
  ctx.cluster().block_state_op_complete(op_id, tq::Status::no_entry);
}

void block_state_notify_failed(repl::Context& ctx, cdb::token token) {
  tracepoint(tq, block_state_notify_failed, token);
  if (auto ds = coordinator_of(ctx)) tq::ignore(ds->block_state_notify_failed(token), "always 0");
}

tq::Status device_status_get(repl::Context& ctx, dm::dev_id volume, std::vector<block_status>& out,
                             uint32_t max_count) {
  out.clear();
  auto ds = coordinator_of(ctx);
  if (!ds) return tq::Status::no_entry;
  if (tq::Status s = ds->block_status_get(volume, out); !s.is_ok()) return s;
  if (out.size() > max_count) out.resize(max_count);
  return tq::Status::ok;
}
