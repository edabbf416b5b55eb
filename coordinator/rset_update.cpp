// Membership updates of a replication set: each action builds a new
// instance from the published one and the change, publishes it, and on the
// node that mounts the volume sends the set the event that continues its
// repair. Self-events run before anything queued, so an event sent here
// sees the instance published here.
#include <algorithm>
#include <memory>

#include "control/engine/node_transport.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/device_state.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_device_tp.h"

namespace {

// All ones marks a call that brings no version of its own; not_older hands it on as it is instead
// of weighing it against the published version.
constexpr cdb::version keep_version = ~cdb::version(0);

// Takes over the reference a freshly built instance starts with, so nothing has to be released
// after a `new`.
rset_instance_ref adopt(ReplicationSetInstance* i) { return rset_instance_ref(i, tq::ref_action::adopt); }

// Views from the control plane may trail the published instance: a change
// never takes the version back.
cdb::version not_older(const ReplicationSetInstance& i, cdb::version v) {
  // With version 7 published, an incoming 5 gives 7 and an incoming 9 gives 9.
  return v == keep_version ? v : std::max(v, i.version());
}

std::string list_text(const dm::node_list& l) { return dm::to_string(l); }

}  // namespace

// Recomputes the set with no node event at hand. The clean list is empty, so no node is favoured
// and the next nodes are all those that qualify now.
void ReplicationSet::update_nodes() {
  const rset_instance_ref i = get_instance();
  if (!i || !mounted_here(*i)) return;
  // The pools as the device last saw them.
  update_nodes(ds()->transport().node_states(), dev_->state()->state_.pool_states_, dm::node_list(), keep_version);
}

// Picks the nodes that can serve, builds an instance with the new states and sets its next and
// clean nodes, and in the shortcut case its current nodes too. It publishes the instance but sends
// no event; callers that need a resync send it afterwards.
void ReplicationSet::update_nodes(node_state_ref node_states, pool_state_ref pool_states, const dm::node_list& clean,
                                  cdb::version version) {
  const rset_instance_ref i = get_instance();
  if (!i) return;
  const bool removing = i->flags().test(dm::rset_flag::remove_started);
  // A node qualifies when it is not leaving the set, its own state is up, it is a member, and the
  // pool the set keeps on it is up. A full pool does not qualify. An id beyond the end of the
  // state table counts as not up.
  auto qualifies = [&](net::node_id x) {
    if (removing && i->remove_nodes().find(x) >= 0) return false;
    if (!node_states || x.val_ >= node_states->size() || (*node_states)[x.val_] != NodeState::up) return false;
    if (!pool_states || i->nodes().find(x) < 0) return false;
    const pool_status* p = find_pool_state(*pool_states, x, dm::node_pool_id(i->nodes(), i->pool_ids(), x));
    return p && p->state_ == PoolState::up;
  };
  // Both lists must be complete before the instance is built below: the lambda captures the state
  // references by reference, and the constructor call moves them away.
  dm::node_list next, clean_next;
  for (net::node_id16 n : i->nodes())
    if (qualifies(net::node_id(n))) next.push_back(net::node_id(n));
  for (net::node_id16 n : clean)
    if (qualifies(net::node_id(n))) clean_next.push_back(net::node_id(n));

  auto* n = new ReplicationSetInstance(*i, std::move(node_states), std::move(pool_states), i->domain_info(),
                                       not_older(*i, version));
  // Two cases skip the resync step and make the qualifying nodes next, current and clean at once:
  // a one-node set whose node qualifies, and a read-only device with at least one qualifying node.
  // An empty list on a read-only device takes the other branch, so the current nodes are not
  // wiped.
  if ((next == i->nodes() && i->nodes().size() == 1) || (dev_->readonly() && !next.empty())) {
    n->set_next_nodes(next);
    n->set_curr_nodes(next);
    n->set_clean_nodes(next);
  } else {
    // The clean nodes are used as a whole or not at all: a list that fails the domain check is
    // emptied, and the choice below falls through to all qualifying nodes.
    if (!n->has_domains(clean_next)) clean_next = dm::node_list();
    // Converge first on the nodes known clean when they are not the current set.
    if (!clean_next.empty() && dm::node_subset(n->nodes(), clean_next) != n->curr_nodes()) {
      // Example: nodes [4 7 9] all qualify, current is {4 7} and clean is [4]. The target becomes
      // {4} first. Once current is {4} too, a later call with the same clean list takes the other
      // branch and the target grows to {4 7 9}.
      n->set_next_nodes(clean_next);
      n->set_clean_nodes(clean_next);
    } else {
      n->set_next_nodes(next);
      n->set_clean_nodes(clean_next);
    }
  }
  // This reference keeps the instance alive for the log line and the tracepoint, whatever
  // set_instance does with its own.
  const rset_instance_ref published = adopt(n);
  set_instance(published);
  LOG_INFO("%s: dev %ld rset %d curr [%s] next [%s] next clean [%s] resync to [%s]\n", "update_nodes", long(dev_id_),
           int(repl_set_id_), dm::to_string(published->curr_nodes(), published->nodes()).c_str(),
           list_text(next).c_str(), list_text(clean_next).c_str(),
           dm::to_string(published->next_nodes(), published->nodes()).c_str());
  tracepoint(tq_device, rset_update_nodes, *published, true);
}

// Publishes new node and pool states without choosing next or clean nodes again. It serves the
// events that do not change what the set should converge on.
void ReplicationSet::update_curr_instance(const NodeEventState& ne) {
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  set_instance(adopt(new ReplicationSetInstance(*i, ne.states_, ne.pool_states_, i->domain_info(),
                                                not_older(*i, ne.version_))));
}

// Classifies a node event against one list of the set. Removal wins over everything; for a node
// outside the list its own state decides; for a member the state of the set's pool on that node
// decides, even if the node itself is up.
sm::Event ReplicationSet::node_set_event(const dm::node_list& list, const dm::pool_list& pools,
                                         const NodeEventState& ne) const {
  if (ne.state_ == NodeState::remove) return sm::node_down;
  const int slot = list.find(ne.node_);
  if (slot < 0) {
    if (ne.state_ == NodeState::up) return sm::node_up;
    if (ne.state_ == NodeState::storage_down) return sm::node_storage_down;
    return sm::node_down;
  }
  // The pool of the node's rank; a list shorter than its nodes has none.
  size_t rank = 0;
  // Pools are stored without gaps while node slots may be empty, so the occupied slots before the
  // node are counted. With slots [5, empty, 8], node 8 is in slot 2 but has rank 1 and uses
  // pools[1].
  for (int s = 0; s < slot; ++s) rank += !list.slot_empty(s);
  if (rank < pools.size()) {
    const dm::pool_id pool = pools[rank];
    for (const pool_status& p : ne.pool_status_list_) {
      if (p.id_ != pool) continue;
      if (p.state_ == PoolState::up) return sm::node_up;
      // A full pool is reported as storage down, not as node down, so the two can be handled
      // differently.
      if (p.state_ == PoolState::full) return sm::node_storage_down;
      return sm::node_down;
    }
  }
  // The control plane sent a node event without the pool the set keeps on
  // the node: treat the node as down rather than trust it.
  LOG_ERROR("dev %lu rset %u: node event for node %u lists no pool %lu of the set; taken as down\n",
            (unsigned long)dev_id_, unsigned(repl_set_id_), unsigned(ne.node_.val_),
            (unsigned long)(rank < pools.size() ? pools[rank].val_ : 0));
  return sm::node_down;
}

// Combines the member list and the list of an add in progress: the second is asked only if the
// first says up, so trouble in either one wins. The caller must have checked that an instance is
// published.
sm::Event ReplicationSet::node_state_change_event(const NodeEventState& ne) const {
  // These two states need no pool lookup. A removed node goes on to node_set_event, which reports
  // it as down.
  if (ne.state_ == NodeState::storage_down) return sm::node_storage_down;
  if (ne.state_ == NodeState::down) return sm::node_down;
  const ReplicationSetInstance* i = curr_instance_.get();
  sm::Event e = node_set_event(i->nodes(), i->pool_ids(), ne);
  if (e == sm::node_up) e = node_set_event(i->new_rset_nodes(), i->new_rset_pool_ids(), ne);
  return e;
}

void ReplicationSet::node_state_change(sm::Event, void* data) {
  // The event data carries one reference, which is taken over here so that an early return
  // releases it too.
  tq::intrusive_ptr<const NodeEventState> ne(static_cast<const NodeEventState*>(data), tq::ref_action::adopt);
  if (!curr_instance_.get()) return;
  // The version travels inside the pointer value, the form version_update decodes. It goes as a
  // separate event because the handlers below return early where the set is not mounted, without
  // taking the version from the node event.
  send_self(sm::version_change, reinterpret_cast<void*>(uintptr_t(ne->version_)));
  // Queued in front of version_change: the classified event runs first.
  const sm::Event e = node_state_change_event(*ne);
  // Copying ne adds a second reference, and detach passes it to the handler, which adopts it. The
  // one held by ne is dropped on return.
  send_self(e, const_cast<NodeEventState*>(tq::intrusive_ptr<const NodeEventState>(ne).detach()));
}

void ReplicationSet::node_storage_down(sm::Event event, void* data) {
  TQ_ASSERT(event == sm::Event::node_down || event == sm::Event::node_storage_down);
  tq::intrusive_ptr<const NodeEventState> ne(static_cast<const NodeEventState*>(data), tq::ref_action::adopt);
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i || !mounted_here(*i)) return;
  const net::node_id x = ne->node_;
  // Losing a node the set is converging on changes the target, so the nodes are chosen again and a
  // resync follows. Losing any other member, or a node being added, only refreshes the recorded
  // states.
  if (i->nodes().find(x) >= 0 && i->next_nodes().has(x, i->nodes())) {
    // This publishes a new instance, so the raw pointer i may be stale afterwards and must not be
    // read below.
    update_nodes(ne->states_, ne->pool_states_, i->clean_nodes_list(), ne->version_);
    dev_->update_rset_state(repl_set_id_, false);
    send_self(resync_event(), nullptr);
  } else if (i->new_rset_nodes().find(x) >= 0 || i->nodes().find(x) >= 0) {
    update_curr_instance(*ne);
  }
}

// The first call consumes the reference in data, hence the null for the second. The failure action
// runs directly, ahead of the resync event that the first call may have queued.
void ReplicationSet::node_down_then_failed(sm::Event e, void* data) {
  node_storage_down(e, data);
  resync_failed_action(e, nullptr);
}

void ReplicationSet::node_storage_up(sm::Event, void* data) {
  tq::intrusive_ptr<const NodeEventState> ne(static_cast<const NodeEventState*>(data), tq::ref_action::adopt);
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i || !mounted_here(*i)) return;
  const net::node_id x = ne->node_;
  if (i->nodes().find(x) >= 0) {
    // A node already in the target set, or one on its way out, needs no new target; its states are
    // just refreshed. Any other returning member makes the set choose again and resync.
    if (i->next_nodes().has(x, i->nodes()) || i->remove_nodes().find(x) >= 0) {
      update_curr_instance(*ne);
    } else {
      update_nodes(ne->states_, ne->pool_states_, i->clean_nodes_list(), ne->version_);
      send_self(resync_event(), nullptr);
    }
  } else if (i->new_rset_nodes().find(x) >= 0) {
    LOG_INFO("%s: restart add node for node %d\n", "node_storage_up", int(x.val_));
    update_curr_instance(*ne);
    // The node is not a member yet, so no resync can include it; the add is started again instead,
    // after the fresh states are published for it to see.
    send_self(sm::new_adds, nullptr);
  }
}

void ReplicationSet::node_down_for_long(sm::Event, void* data) {
  tq::intrusive_ptr<const NodeDownForLongEvent> d(static_cast<const NodeDownForLongEvent*>(data),
                                                  tq::ref_action::adopt);
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i || !mounted_here(*i)) return;
  // The version of the event is not used: the instance keeps its own and takes only the new
  // states.
  set_instance(adopt(new ReplicationSetInstance(*i, d->states_, d->pool_states_, i->domain_info(), i->version())));
  send_self(resync_event(), nullptr);
}

// Unlike the node handlers, this one does not ask whether the set is mounted here, so the new
// domain information is published on other nodes as well.
void ReplicationSet::domain_state_change(sm::Event, void* data) {
  tq::intrusive_ptr<const DomainEventState> d(static_cast<const DomainEventState*>(data), tq::ref_action::adopt);
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  set_instance(adopt(
      new ReplicationSetInstance(*i, d->states_, d->pool_states_, d->domain_info_, not_older(*i, d->version_))));
}

void ReplicationSet::domain_state_change_then_resync(sm::Event e, void* data) {
  // The domain data must be published before the resync starts. This call also consumes the
  // event's reference, so start_resync gets null.
  domain_state_change(e, data);
  start_resync(e, nullptr);
}

void ReplicationSet::version_update(sm::Event, void* data) {
  const cdb::version v = cdb::version(reinterpret_cast<uintptr_t>(data));
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  tracepoint(tq_device, rset, uintptr_t(this), i->version(), v);
  // Version notices come from control-plane calls that may arrive out of
  // order: one that is not newer changes nothing.
  if (v <= i->version()) {
    if (v < i->version())
      LOG_DEBUG("dev %lu rset %u: version %lu older than the set's %lu ignored\n", (unsigned long)dev_id_,
                unsigned(repl_set_id_), (unsigned long)v, (unsigned long)i->version());
    return;
  }
  set_instance(adopt(new ReplicationSetInstance(*i, v)));
}

// Compares the new record with the published instance to find out what changed, merges both into a
// new instance, publishes it, and then sends at most one kind of follow-up. The comparisons must
// be made before publishing, while i still describes the old state.
void ReplicationSet::process_cdb_update(sm::Event, void* data) {
  std::unique_ptr<BlockState> b(static_cast<BlockState*>(data));
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  const cdb::block_state& bs = b->device_state->block_state();
  // The data store refuses records that change the number of sets.
  TQ_ASSERT(repl_set_id_ < bs.repl_sets.size());
  const cdb::repl_set& rs = bs.repl_sets[repl_set_id_];
  const net::node_id me = identity();
  const bool mounted = mounted_here(*i);
  const bool more_removes = mounted && rs.remove_nodes.size() > i->remove_nodes().size();
  const bool fewer_removes = mounted && rs.remove_nodes.size() < i->remove_nodes().size();
  // An add is pending when the new set is larger than the published one, as with 3 nodes against a
  // new list of 4, or when the current set has fewer nodes than the record lists, as with 2
  // current out of 3.
  const bool adding = mounted && !rs.new_rset_nodes.empty() &&
                      (i->nodes().size() < rs.new_rset_nodes.size() || size_t(i->curr_nodes().count()) < rs.nodes.size());
  // The record no longer lists new nodes while the instance still does, so the add has ended.
  // Whether it succeeded or was cancelled is settled further down.
  const bool add_done = mounted && rs.new_rset_nodes.empty() && !i->new_rset_nodes().empty();

  if (bs.mounted_on == me) {
    dm::print_rset("process_cdb_update", *i);
    LOG_INFO("%s: new state dev: %ld rset %d nodes[ %s ] curr[ %s ] new[ %s ] rem[ %s ]\n", "process_cdb_update",
             long(dev_id_), int(repl_set_id_), list_text(rs.nodes).c_str(),
             dm::to_string(rs.curr_nodes, rs.nodes).c_str(), list_text(rs.new_rset_nodes).c_str(),
             list_text(rs.remove_nodes).c_str());
  }

  // New nodes are kept in ascending id order: a record listing [9 4] gives [4 9]. The pools have
  // to follow their nodes, which is why set_pool_ids gets both orders.
  std::vector<uint32_t> added;
  for (net::node_id16 n : rs.new_rset_nodes) added.push_back(n.val_);
  std::sort(added.begin(), added.end());
  dm::node_list new_list;
  for (uint32_t n : added) new_list.push_back(net::node_id(n));
  dm::pool_list new_pools;
  dm::set_pool_ids(rs.new_rset_nodes, new_list, rs.new_rset_pool_ids, new_pools);

  // On the mounting node the published current nodes win over the record's, unless this update
  // answers the set's own resync request. Elsewhere the record is the source.
  const dm::node_list current =
      mounted && b->token != resync_token_ ? i->curr_nodes_list() : rs.curr_nodes.unpack(rs.nodes);
  dm::node_list next = i->next_nodes_list();
  dm::rset_flags flags = i->flags();
  bool add_cancelled = false;
  if (add_done) {
    // The added node is the one in the old new-list that is not yet a member; exactly one is
    // allowed at a time. With nodes [1 2 3] and new [1 2 3 4], it is 4. A record with nodes [1 2 3
    // 4] means it joined, and one with [1 2 3] means the add was cancelled.
    std::vector<net::node_id> new_next_nodes;
    for (net::node_id16 n : i->new_rset_nodes())
      if (i->nodes().find(net::node_id(n)) < 0) new_next_nodes.push_back(net::node_id(n));
    TQ_ASSERT(new_next_nodes.size() == 1);
    const net::node_id x = new_next_nodes.front();
    add_cancelled = rs.nodes.find(x) < 0;
    // A node that joined becomes a resync target only while its pool is online; otherwise it stays
    // a member outside the next nodes.
    if (!add_cancelled && pool_online(*b, repl_set_id_, x)) next.push_back(x);
    flags.set(dm::rset_flag::resync_switch_in_progress, false);
  }
  if (fewer_removes) flags.set(dm::rset_flag::current_needs_resync, true);

  const cdb::repl_set record(rs.id, rs.nodes, current, new_list, rs.remove_nodes, rs.pool_ids, new_pools,
                             rs.new_rset_source_nodes);
  auto* n = new ReplicationSetInstance(tq::intrusive_ptr<ReplicationSet>(this, tq::ref_action::clone),
                                       *b->device_state, record, next, flags);
  // The clean nodes are not part of the record, so they are carried over by hand, before the
  // instance is published.
  n->set_clean_nodes(i->clean_nodes_list());
  rset_instance_ref published = adopt(n);
  // A record older than the published instance keeps the instance's version.
  if (published->version() < i->version()) published = adopt(new ReplicationSetInstance(*published, i->version()));
  // Copied out first because set_instance may release the instance i points to; i is then read
  // again from the published one.
  const net::node_id was_mounted_on = i->mounted_on();
  set_instance(published);
  i = curr_instance_.get();

  // A mount that has just moved here comes before the other cases. The nodes are chosen afresh
  // with nothing taken as clean, and the resync works from that choice.
  if (was_mounted_on != me && bs.mounted_on == me) {
    LOG_INFO("%s: v: %lu node: %d mounting device %ld was on %d\n", "process_cdb_update", (unsigned long)bs.version,
             int(me.val_), long(dev_id_), int(was_mounted_on.val_));
    update_nodes(b->device_state->state_.node_states_, b->device_state->state_.pool_states_, dm::node_list(),
                 keep_version);
    send_self(resync_event(), nullptr);
  } else if (adding) {
    send_self(sm::new_adds, nullptr);
  } else if (add_cancelled) {
    if (add_request_) static_cast<StateMachine*>(add_request_)->send_event(sm::cancel_repl_add, nullptr);
  } else if (add_done) {
    if (!dev_->readonly()) {
      send_self(sm::need_resync, nullptr);
    } else {
      // A read-only device makes the next nodes current directly instead of asking for a resync.
      // The check keeps an empty list from leaving the set without current nodes.
      if (!next.empty()) {
        auto* c = new ReplicationSetInstance(*i);
        c->set_curr_nodes(next);
        set_instance(adopt(c));
      }
      send_self(resync_event(), nullptr);
    }
  } else if (more_removes) {
    send_self(sm::new_removes, nullptr);
  } else if (fewer_removes && b->token == remove_node_token_) {
    send_self(resync_event(), nullptr);
  }
  // Reached from every branch above, after the new instance is published, so whoever waits on the
  // token finds the new state in place.
  forward_cdb_update_event(b->token, sm::cdb_update_success);
}
