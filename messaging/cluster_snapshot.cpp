/*
 * Builds the three snapshot kinds on the heap. Each make takes its views by value and moves them
 * into the new object, so the snapshot holds references of its own and later replacements on the
 * caller's side do not reach it.
 */
#include "messaging/cluster_snapshot.h"

tq::intrusive_ptr<const NodeEventState> NodeEventState::make(const NodeEvent& event, node_state_ref states,
                                                             pool_state_ref pool_states, cdb::domain_info_ref domains) {
  auto* p = new NodeEventState(event, cluster_views{std::move(states), std::move(pool_states), std::move(domains)});
  // The constructor already set the count to 1, and adopt takes over that reference. Adding
  // another here would leave the count at 1 after the last holder let go, and the object would not
  // be deleted.
  return tq::intrusive_ptr<const NodeEventState>(p, tq::ref_action::adopt);
}

tq::intrusive_ptr<const NodeDownForLongEvent> NodeDownForLongEvent::make(net::node_id node, node_state_ref states,
                                                                         pool_state_ref pool_states,
                                                                         cdb::domain_info_ref domains) {
  auto* p = new NodeDownForLongEvent(node, cluster_views{std::move(states), std::move(pool_states), std::move(domains)});
  return tq::intrusive_ptr<const NodeDownForLongEvent>(p, tq::ref_action::adopt);
}

tq::intrusive_ptr<const DomainEventState> DomainEventState::make(cdb::version version, node_state_ref states,
                                                                 pool_state_ref pool_states,
                                                                 cdb::domain_info_ref domains) {
  auto* p = new DomainEventState(version, cluster_views{std::move(states), std::move(pool_states), std::move(domains)});
  return tq::intrusive_ptr<const DomainEventState>(p, tq::ref_action::adopt);
}
