// Cluster-state snapshots handed to state machines as event data: a node
// event (NodeEventState), a node down for long (NodeDownForLongEvent) and a
// failure-domain change (DomainEventState), each packed with the three views
// of that moment (node states, pool states, domains) so that every receiver
// recomputes its membership against the same cluster.
//
// A snapshot is immutable after make and shared by machines on different
// workers; only its reference count is written, atomically. The views it
// holds live as long as the snapshot, whatever replaced them since. The
// sender takes one reference per machine it sends the snapshot to, and the
// receiving action drops it when done.
#pragma once

#include "messaging/domain_info.h"
#include "messaging/node_event.h"
#include "messaging/pool_status.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/refcnt.h"

// The three views every snapshot carries, fixed at make.
struct cluster_views {
  node_state_ref states_;
  pool_state_ref pool_states_;
  cdb::domain_info_ref domain_info_;
};

class NodeEventState : public NodeEvent, public cluster_views {
 public:
  static tq::intrusive_ptr<const NodeEventState> make(const NodeEvent& event, node_state_ref states,
                                                      pool_state_ref pool_states, cdb::domain_info_ref domains);

  friend void intrusive_ptr_add_ref(const NodeEventState* p) noexcept { p->refs_.add(); }
  friend void intrusive_ptr_release(const NodeEventState* p) noexcept {
    if (p->refs_.drop()) delete p;
  }

 private:
  NodeEventState(const NodeEvent& e, cluster_views v) : NodeEvent(e), cluster_views(std::move(v)), refs_(1) {}
  mutable tq::refcnt<unsigned int> refs_;
};

class NodeDownForLongEvent : public cluster_views {
 public:
  static tq::intrusive_ptr<const NodeDownForLongEvent> make(net::node_id node, node_state_ref states,
                                                            pool_state_ref pool_states, cdb::domain_info_ref domains);

  const net::node_id node_;  // the node down past its period

  friend void intrusive_ptr_add_ref(const NodeDownForLongEvent* p) noexcept { p->refs_.add(); }
  friend void intrusive_ptr_release(const NodeDownForLongEvent* p) noexcept {
    if (p->refs_.drop()) delete p;
  }

 private:
  NodeDownForLongEvent(net::node_id node, cluster_views v) : cluster_views(std::move(v)), node_(node), refs_(1) {}
  mutable tq::refcnt<unsigned int> refs_;
};

class DomainEventState : public cluster_views {
 public:
  static tq::intrusive_ptr<const DomainEventState> make(cdb::version version, node_state_ref states,
                                                        pool_state_ref pool_states, cdb::domain_info_ref domains);

  const cdb::version version_;  // of the domain event

  friend void intrusive_ptr_add_ref(const DomainEventState* p) noexcept { p->refs_.add(); }
  friend void intrusive_ptr_release(const DomainEventState* p) noexcept {
    if (p->refs_.drop()) delete p;
  }

 private:
  DomainEventState(cdb::version version, cluster_views v) : cluster_views(std::move(v)), version_(version), refs_(1) {}
  mutable tq::refcnt<unsigned int> refs_;
};
