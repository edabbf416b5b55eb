// PingRequest: the control plane's check that another node answers
// node-to-node messages. Built on the heap by the block API's ping and run
// once; it reserves one credit toward the node, sends the ping, and reports
// the answer's status (or -2 for a node the transport does not know or that
// is not present, with nothing sent) through block_state_op_complete, then
// releases itself. It has no timeout of its own: the transport always
// delivers an answer (a made-up -112 when the node goes down).
#pragma once

#include <memory>

#include "control/engine/cluster_interface.h"
#include "runtime/request.h"
#include "runtime/reservation.h"

namespace repl {
class NodeTransport;
}

class PingRequest : public Request {
 public:
  PingRequest(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster,
              net::node_id node, cdb::op_id op_id);
  ~PingRequest() override;

  static sm::TransitionTable& table();
  void run() override;

  // Actions.
  void make_reservation(sm::Event e, void* data);
  void send_request(sm::Event e, void* data);
  void process_response(sm::Event e, void* msg);
  void finish(sm::Event e, void* data);

 private:
  // Fixed after construction.
  const std::shared_ptr<repl::NodeTransport> messenger_;
  const std::shared_ptr<ClusterInterface> cluster_;
  const net::node_id node_;
  const cdb::op_id op_id_;
  // The machine's own thread (and the credit pool while it waits).
  rm::reservation res_;
};
