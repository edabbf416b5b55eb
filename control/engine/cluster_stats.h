// ClusterStats: the load of every node of the cluster, used to pick the
// replica a coordinator reads from, and this node's own pending target I/O,
// which the control plane polls and redistributes to all nodes.
//
// One table per running engine, shared by both datastores. Every counter is
// atomic and there is no lock: the control plane's updates arrive on an RPC
// thread while workers choose read nodes and count target I/O. Loads are read
// without a lock, so two reads chosen at once may pick the same node; that
// only costs balance. A node id past the table is a broken invariant: callers
// take ids from validated cluster state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "messaging/node_id.h"
#include "messaging/node_list.h"

// A node's pending I/O in bytes.
struct storage_load {
  std::atomic<uint32_t> pending_io_{0};

  storage_load() = default;
  explicit storage_load(uint32_t v) noexcept : pending_io_(v) {}
  storage_load(const storage_load& o) noexcept : pending_io_(o.pending_io_.load()) {}
  storage_load& operator=(const storage_load& o) noexcept {
    pending_io_.store(o.pending_io_.load());
    return *this;
  }
};

// One node's load as reported to the control plane and back.
struct node_load {
  storage_load st_;
  float cpu_ = 0;
  float memory_ = 0;
};

// One entry of the table.
struct NodeLoad {
  node_load reported_load_;  // last report; for this node, counted here
  std::atomic<uint64_t> new_load_{0};     // bytes of this coordinator's reads in flight to the node
  std::atomic<uint32_t> num_pending_{0};  // number of those reads

  uint64_t current_load() const noexcept {
    return new_load_.load(std::memory_order_relaxed) +
           reported_load_.st_.pending_io_.load(std::memory_order_relaxed);
  }
};

class ClusterStats {
 public:
  // One entry per node id the system allows (the messenger's peer table).
  static constexpr uint32_t max_nodes = 3000;

  explicit ClusterStats(net::node_id self_id);
  ClusterStats(const ClusterStats&) = delete;
  ClusterStats& operator=(const ClusterStats&) = delete;

  // The control plane's loads, entry i for node i; this node's own entry is
  // kept. n must be below max_nodes (the RPC side checks it first).
  void update_stats(const node_load* loads, uint32_t n);
  // This node's own pending I/O.
  void fill_node_stats(storage_load* out) const;

  // Target I/O of this node (or of any node) starts and ends; the end never
  // takes the count below 0.
  void op_started(uint64_t size) { op_started(self_id_, size); }
  void op_ended(uint64_t size) { op_ended(self_id_, size); }
  void op_started(net::node_id node, uint64_t size);
  void op_ended(net::node_id node, uint64_t size);

  // The least-loaded node of a non-empty list, the earlier slot winning a
  // tie; charges it with one read of `size` bytes.
  net::node_id select_node_for_io(const dm::node_list& nodes, uint64_t size);
  // Charges every node of the list with one read of `size` bytes.
  void reserve_nodes_for_io(const dm::node_list& nodes, uint64_t size);
  // Ends one charged read.
  void finished_node_io(net::node_id node, uint64_t size);

  // Read-only view for statistics and tests.
  const NodeLoad& load(net::node_id node) const;
  net::node_id self_id() const noexcept { return self_id_; }

 private:
  NodeLoad& entry(net::node_id node);
  void charge(NodeLoad& nl, uint64_t size);

  const net::node_id self_id_;
  std::array<NodeLoad, max_nodes> node_load_;
};
