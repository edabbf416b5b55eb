// NodeEvent: one change of one node as the control plane delivers it, and
// the shared snapshot type of all node states. Plain values copied where
// they are shared.
#pragma once

#include <memory>
#include <string>

#include "messaging/cluster_types.h"
#include "messaging/domain_info.h"
#include "messaging/node_id.h"
#include "messaging/pool_status.h"

// The states of all nodes at one moment, immutable once published.
using node_state_ref = std::shared_ptr<const NodeStateList>;

struct NodeEvent {
  cdb::version version_ = 0;       // cluster version of the change
  net::node_id node_;
  NodeState state_ = NodeState::not_present;
  std::string addr_;               // empty when the event carries no node record
  pool_state_list pool_status_list_;
  dm::sw_version sw_version_;
  cdb::domain_id domain_id_;

  NodeEvent() = default;
  NodeEvent(cdb::version version, net::node_id node, NodeState state, std::string addr, pool_state_list pools,
            dm::sw_version sw, cdb::domain_id domain)
      : version_(version), node_(node), state_(state), addr_(std::move(addr)), pool_status_list_(std::move(pools)),
        sw_version_(sw), domain_id_(std::move(domain)) {}
};
