// The block API's extent I/O: the running context's driver checks the record
// and hands it to the data path.
#include "control/block_api.h"
#include "control/engine/io_driver.h"
#include "control/engine/repl_context.h"

void block_io(repl::Context& ctx, dm::dev_id volume, const grpc::rdwr_req& req) {
  ctx.grpc_driver().schedule_io(volume, req);
}
