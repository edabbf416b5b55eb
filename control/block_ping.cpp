// The block API's ping of a node: a PingRequest of the coordinator on the
// context's node-to-node transport, reporting through the context's
// callback interface (block_state_op_complete with the op id).
#include "control/block_api.h"
#include "control/engine/node_transport.h"
#include "control/engine/repl_context.h"
#include "coordinator/ping_request.h"

void ping(repl::Context& ctx, net::node_id node, cdb::op_id op_id) {
  std::shared_ptr<repl::NodeTransport> transport = ctx.node_transport_ref();
  if (!transport) {
    // A program without a transport cannot reach another node.
    ctx.cluster().block_state_op_complete(op_id, tq::Status::not_supported);
    return;
  }
  // The request keeps the transport and the callback alive until it has
  // reported, and frees itself then.
  auto* req = new PingRequest(std::move(transport), ctx.cluster_ref(), node, op_id);
  req->run();
}
