// repl::target::DoneBatcher: what the target datastore needs of a
// write-done batcher (writeback-done 23 and flush-done 6 notices, batched
// per coordinator node). The daemon hands the datastore two batchers over
// its node transport; tests hand recorders. Producers are workers and the
// timer thread: implementations are thread-safe and never block.
#pragma once

#include <cstddef>
#include <memory>

#include "messaging/msg_id.h"
#include "messaging/node_id.h"
#include "messaging/wb_done.h"

namespace repl::target {

class DoneBatcher {
 public:
  virtual ~DoneBatcher() = default;
  // Queues one 32-byte record for the node; a full batch goes at once.
  virtual void push_back(net::node_id node, const io::wb_done& rec) = 0;
  // Sends one node's pending batch now, or every node's.
  virtual void flush_node(net::node_id node) = 0;
  virtual void flush_all() = 0;
  // Ends the batcher: pending batches are sent, later records dropped.
  virtual void destroy() = 0;
};

// The datastore's two batchers: flush-done batches of up to 512 bytes,
// writeback-done batches of up to 4096.
struct DoneBatchers {
  std::shared_ptr<DoneBatcher> flush_done;
  std::shared_ptr<DoneBatcher> writeback_done;
};

}  // namespace repl::target
