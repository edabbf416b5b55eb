// repl::coordinator::DataStore: the coordinator's side of the engine on this
// node. What is here is what the coordinator's requests and write-done
// batching stand on: the node-to-node transport, this node's id, the
// control plane's callback interface, the write-done batcher (made with the
// store) and the two write-done handlers (made when the store goes live),
// and the registration of the coordinator's message handlers that exist.
//
// Built and torn down by the context's thread; the members it hands out are
// fixed after construction and used from any worker. Failures of the pieces
// it owns are theirs; the store itself has no failure path.
#pragma once

#include <atomic>
#include <memory>

#include "control/engine/cluster_interface.h"
#include "control/engine/node_transport.h"
#include "messaging/node_id.h"

class WriteDone;

namespace repl::coordinator {

class WriteDoneHandler;

// Answers a ping (16) with status 0: the coordinator's ping handler, which
// the daemon registers on its transport.
void register_ping_handler(repl::NodeTransport& transport);

class DataStore : public std::enable_shared_from_this<DataStore> {
 public:
  DataStore(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster);
  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  repl::NodeTransport& transport() const { return *transport_; }
  const std::shared_ptr<repl::NodeTransport>& transport_ref() const { return transport_; }
  net::node_id identity() const { return transport_->identity(); }
  ClusterInterface& cluster() const { return *cluster_; }
  const std::shared_ptr<ClusterInterface>& cluster_ref() const { return cluster_; }

  // The batcher of write_done (5) records to the targets.
  WriteDone& write_done() const { return *write_done_; }

  // Registers the handlers of flush_done (6), writeback_done (23) and ping
  // (16) with the transport; before it starts.
  void register_handlers();
  // Makes the two write-done handlers (going live); once.
  void start_write_done_handlers();
  // Stops the batcher and the handlers (shut-down); once.
  void shutdown();

  // The handler machines, null before going live and after shut-down.
  WriteDoneHandler* writeback_done_handler() const { return writeback_done_handler_.load(std::memory_order_acquire); }
  WriteDoneHandler* flush_done_handler() const { return flush_done_handler_.load(std::memory_order_acquire); }

 private:
  // Fixed after construction.
  const std::shared_ptr<repl::NodeTransport> transport_;
  const std::shared_ptr<ClusterInterface> cluster_;
  WriteDone* write_done_ = nullptr;  // the machine releases itself once destroyed
  // Set and cleared by the context's thread, read by the receiving thread
  // (acquire: it sees the machine built); a machine is freed a grace period
  // after it is cleared.
  std::atomic<WriteDoneHandler*> writeback_done_handler_{nullptr};
  std::atomic<WriteDoneHandler*> flush_done_handler_{nullptr};
  bool write_done_started_ = false;  // the context's thread
  bool shut_down_ = false;           // the context's thread
};

}  // namespace repl::coordinator
