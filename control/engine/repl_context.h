// The running storage engine: repl::Context owns the node's engine parts
// (messenger, load table, datastores, device manager, extent I/O driver) and
// the control plane's callback interface, and hands engine code the
// node-to-node transport (node_transport.h). Exactly one runs at a time,
// held in the control plane's ds_context; block_init builds it through
// Context::make.
//
// Parts that this program does not have yet are absent (null); every caller
// checks before use. make() runs on the BlockInit RPC thread; after it
// returns the member pointers never change, so readers take no lock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "control/engine/cluster_stats.h"
#include "control/engine/iostats.h"
#include "control/engine/node_transport.h"
#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "runtime/status.h"

namespace grpc {
class ExtentPath;
class IoDriver;
}  // namespace grpc

namespace repl {

// One change of one node, as the control plane reported it.
struct NodeEvent {
  NodeEvent(cdb::version version, net::node_id node, NodeState state, std::string addr,
            std::vector<pool_status> pools, dm::sw_version sw, cdb::domain_id domain)
      : version_(version), node_(node), state_(state), addr_(std::move(addr)),
        pool_status_list_(std::move(pools)), sw_version_(sw), domain_id_(domain) {}
  cdb::version version_;
  net::node_id node_;
  NodeState state_;
  std::string addr_;  // empty when the event carries no node record
  std::vector<pool_status> pool_status_list_;
  dm::sw_version sw_version_;
  cdb::domain_id domain_id_;
};

// One change of one failure domain.
struct DomainEvent {
  cdb::version version;
  cdb::domain domain;
  cdb::DomainPolicy policy;
};

// What every engine part that keeps a view of the cluster accepts: the
// messenger, the coordinator datastore and the target datastore. Each part
// guards its own state; calls come from any RPC thread. The defaults do
// nothing so a part implements only what it needs.
class EnginePart {
 public:
  virtual ~EnginePart() = default;
  // Start and stop, called by the context only.
  [[nodiscard]] virtual tq::Status init(const cdb::ClusterState&) { return tq::Status::ok; }
  virtual void shutdown() {}

  // A part may refuse an event it cannot act on (a malformed address, a
  // node id beyond its tables) with a negative status; the fan-out then
  // stops and the refusal goes back to the control plane.
  [[nodiscard]] virtual tq::Status node_state_change(const NodeEvent&) { return tq::Status::ok; }
  // Asked of every part before a volume event reaches any of them: a part
  // refuses one it could not carry out (a record that breaks its rules, a
  // version older than the one it holds, a size its storage cannot hold)
  // with a negative status and one ERROR line; then no part is told, so a
  // refused event changes nothing anywhere.
  [[nodiscard]] virtual tq::Status check_block_state_change(cdb::version, BlockUpdateType, const cdb::block_state&,
                                                            block_update_flags) {
    return tq::Status::ok;
  }
  virtual void version_change(cdb::version) {}
  virtual void block_state_change(cdb::version, BlockUpdateType, const cdb::block_state&, cdb::op_id, cdb::token,
                                  block_update_flags) {}
  virtual void version_change_notify(dm::dev_id, cdb::version) {}
  virtual void domain_state_change(const DomainEvent&) {}
  virtual void runtime_config_change(const runtime_config&) {}

  // Traffic with each peer node, one record per peer: the messenger's;
  // other parts have none.
  virtual std::vector<net_stat> get_net_stats() const { return {}; }
};

// The kernel block driver's device manager: init opens the driver's control
// device and takes over the kernel devices already present; shutdown removes
// them and closes the channel. Called by the context only, on the BlockInit
// RPC thread.
class DeviceManagerPart {
 public:
  virtual ~DeviceManagerPart() = default;
  [[nodiscard]] virtual tq::Status init(const std::string& control_device, const runtime_config&) = 0;
  virtual void shutdown() = 0;
};

// The parts a context is built with. Null members are parts this program
// does not provide (yet).
struct engine_parts {
  std::shared_ptr<EnginePart> messenger;
  std::shared_ptr<EnginePart> coordinator_ds;
  std::shared_ptr<EnginePart> target_ds;
  std::unique_ptr<DeviceManagerPart> device_manager;
  // The data path of extent I/O; null leaves extents answered not_supported.
  std::shared_ptr<grpc::ExtentPath> extent_path;
  // The node-to-node transport the datastores' requests use: the messenger
  // itself (`messenger` may be a wrapper around it), or null.
  std::shared_ptr<NodeTransport> node_transport;
  // The node load table the coordinator's reads choose replicas by, which
  // the control plane's load updates feed; null: the context makes one.
  std::shared_ptr<ClusterStats> cluster_stats;
};

// Builds the parts for a new context from what block_init was given (this
// node's id, options, cluster state, storage configuration, the control
// plane's callback interface). The daemon installs its own before it
// serves; tests give recording or failing parts. The default builds none.
// May throw; the start then fails with no_mem and builds nothing.
using engine_parts_factory = engine_parts (*)(net::node_id, const runtime_config&, const cdb::ClusterState&,
                                              const config::Storage&, const std::shared_ptr<ClusterInterface>&);
void set_engine_parts_factory(engine_parts_factory f) noexcept;

// The kernel driver has contexts 0 to 10.
inline constexpr uint32_t TQD_NUM_CONTEXTS = 11;
// "/dev/tqd/tqd-control" for 0, the same with "-<id>" for 1..10; empty for
// an id the driver does not have.
std::string control_device_name(uint32_t context_id);

class Context {
 public:
  // Builds, starts and announces (block_ready) a context. On failure the
  // half-built context has been stopped and freed (shutdown on the
  // callback interface included) and no block_ready was sent.
  static std::pair<int32_t, std::unique_ptr<Context>> make(net::node_id identity, const runtime_config& options,
                                              const cdb::ClusterState& state, const config::Storage& storage,
                                              std::shared_ptr<ClusterInterface> cluster, uint32_t context_id);

  Context(net::node_id identity, const runtime_config& options, const cdb::ClusterState& state,
          const config::Storage& storage, std::shared_ptr<ClusterInterface> cluster, engine_parts parts);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  [[nodiscard]] tq::Status init(const cdb::ClusterState& state);

  net::node_id identity() const { return identity_; }
  ClusterInterface& cluster() const { return *cluster_; }
  ClusterStats& cluster_stats() const { return *cluster_stats_; }
  std::shared_ptr<EnginePart> messenger() const { return messenger_; }
  std::shared_ptr<EnginePart> coordinator_ds() const { return coordinator_ds_; }
  std::shared_ptr<EnginePart> target_ds() const { return target_ds_; }
  // The node-to-node transport, or null when this program has none.
  NodeTransport* node_transport() const { return node_transport_.get(); }
  // The same as shared owners, for work that may outlive the call (a
  // request that reports later).
  std::shared_ptr<NodeTransport> node_transport_ref() const { return node_transport_; }
  std::shared_ptr<ClusterInterface> cluster_ref() const { return cluster_; }
  grpc::IoDriver& grpc_driver() const { return *grpc_driver_; }
  DeviceManagerPart* device_manager() const { return device_manager_.get(); }

 private:
  // Declaration order is construction order; destruction runs in reverse.
  // All set by the constructor only.
  const net::node_id identity_;  // this node
  std::shared_ptr<EnginePart> messenger_;
  std::shared_ptr<NodeTransport> node_transport_;
  std::shared_ptr<ClusterStats> cluster_stats_;
  std::shared_ptr<EnginePart> target_ds_;
  std::shared_ptr<EnginePart> coordinator_ds_;
  std::shared_ptr<ClusterInterface> cluster_;
  std::unique_ptr<DeviceManagerPart> device_manager_;
  // Built last: it completes extents through cluster_.
  std::unique_ptr<grpc::IoDriver> grpc_driver_;
};

}  // namespace repl
