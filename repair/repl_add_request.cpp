#include "repair/repl_add_request.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "coordinator/data_store.h"
#include "coordinator/rset.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "repair/clone_request.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using R = ReplAddRequest;

namespace {

enum : uint32_t {
  st_reserve_repl_add_req = sm::begin_user_states,
  st_reserve_rcv_status,
  st_send_rcv_status,
  st_snap_remove,
  st_snap_create,
  st_reserve_next_txfer,
  st_send_next_txfer,
  st_set_resync_switch,
  st_wait_set_resync_switch,
  st_update_cdb,
  st_wait_cdb_version,
  st_cleanup_before_end,
  num_states = st_cleanup_before_end
};

Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {
    "ReplAddRequest::invalid",           "ReplAddRequest::start",
    "ReplAddRequest::end",               "ReplAddRequest::reserve_repl_add_req",
    "ReplAddRequest::reserve_rcv_status", "ReplAddRequest::send_rcv_status",
    "ReplAddRequest::snap_remove",       "ReplAddRequest::snap_create",
    "ReplAddRequest::reserve_next_txfer", "ReplAddRequest::send_next_txfer",
    "ReplAddRequest::set_resync_switch", "ReplAddRequest::wait_set_resync_switch",
    "ReplAddRequest::update_cdb",        "ReplAddRequest::wait_cdb_version",
    "ReplAddRequest::cleanup_before_end"};
// An add runs as long as its transfers take: no watch or abort time.
uint16_t watch[num_states + 1] = {};
TransitionTable add_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::ReplAddRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc fin = action(&R::finish);
  const ActionFunc outside = action(&R::resync_failure);
  // In every state: what the Part leaves alone, and a cancel, failure or
  // full pool only sets the status unless the state says more.
  for (uint32_t s = start; s <= num_states; ++s) {
    // The device's notices to its active requests that an add does not
    // act on (a resync starting or ending, a set flush).
    for (Event e : {cancel_local, cancel_remote, node_down, resync_retry, resync_success, rset_flush})
      build_cells(add_table, {{s, e, s, null, true}});
    if (s != st_wait_set_resync_switch && s != st_wait_cdb_version)
      build_cells(add_table, {{s, version_change, s, null, true}});
    if (s != start)
      for (Event e : {cancel_repl_add, resync_failure, storage_full}) build_cells(add_table, {{s, e, s, outside, true}});
  }
  build_cells(
      add_table,
      {
          {start, create, st_reserve_repl_add_req, action(&R::reserve_repl_add_req)},
          {start, resync_failure, end, fin},
          {start, cancel_repl_add, end, fin},
          {start, storage_full, end, fin},

          {st_reserve_repl_add_req, success, st_reserve_rcv_status, action(&R::reserve_rcv)},
          {st_reserve_repl_add_req, failure, end, fin},
          {st_reserve_repl_add_req, cancel_repl_add, st_reserve_repl_add_req, action(&R::exit_reserve_repl_add_req), true},
          {st_reserve_repl_add_req, resync_failure, st_reserve_repl_add_req, action(&R::exit_reserve_repl_add_req), true},

          {st_reserve_rcv_status, success, st_send_rcv_status, action(&R::send_rcv_status)},
          {st_reserve_rcv_status, failure, end, fin},

          {st_send_rcv_status, receive_reply, st_send_rcv_status, action(&R::rcv_status_reply), true},
          {st_send_rcv_status, in_progress, st_reserve_next_txfer, action(&R::reserve_rcv)},
          {st_send_rcv_status, new_snap, st_snap_remove, action(&R::snap_remove)},
          {st_send_rcv_status, failure, end, fin},

          {st_snap_remove, child_done, st_snap_remove, action(&R::snap_rm_done), true},
          {st_snap_remove, success, st_snap_create, action(&R::snap_create)},
          {st_snap_remove, cdb_update, st_update_cdb, action(&R::update_cdb)},
          {st_snap_remove, done, st_cleanup_before_end, action(&R::cleanup_before_end)},

          {st_snap_create, child_done, st_snap_create, action(&R::snap_done), true},
          {st_snap_create, success, st_reserve_next_txfer, action(&R::reserve_rcv)},
          {st_snap_create, last_transfer, st_set_resync_switch, action(&R::set_resync_switch)},
          {st_snap_create, cdb_update, st_update_cdb, action(&R::update_cdb)},
          {st_snap_create, done, st_cleanup_before_end, action(&R::cleanup_before_end)},

          {st_reserve_next_txfer, success, st_send_next_txfer, action(&R::send_next_txfer)},
          // Reached only when a failure came in before the credit: the
          // transfer is not sent and the add's snapshots go.
          {st_reserve_next_txfer, failure, st_cleanup_before_end, action(&R::cleanup_before_end)},

          {st_send_next_txfer, receive_reply, st_send_next_txfer, action(&R::txfer_reply), true},
          {st_send_next_txfer, success, st_snap_remove, action(&R::snap_remove)},
          {st_send_next_txfer, failure, st_cleanup_before_end, action(&R::cleanup_before_end)},
          {st_send_next_txfer, cancel_repl_add, st_send_next_txfer, action(&R::cancel_target), true},
          {st_send_next_txfer, resync_failure, st_send_next_txfer, action(&R::cancel_target), true},
          {st_send_next_txfer, storage_full, st_send_next_txfer, action(&R::cancel_target), true},

          {st_set_resync_switch, cdb_update_success, st_snap_create, action(&R::snap_create)},
          {st_set_resync_switch, cdb_update_failed, st_wait_set_resync_switch, action(&R::wait_version)},
          {st_wait_set_resync_switch, cdb_update, st_set_resync_switch, action(&R::set_resync_switch)},
          {st_wait_set_resync_switch, version_change, st_wait_set_resync_switch, action(&R::wait_version), true},

          {st_update_cdb, cdb_update_success, end, fin},
          {st_update_cdb, cdb_update_failed, st_wait_cdb_version, action(&R::wait_version)},
          {st_wait_cdb_version, cdb_update, st_update_cdb, action(&R::update_cdb)},
          {st_wait_cdb_version, version_change, st_wait_cdb_version, action(&R::wait_version), true},

          {st_cleanup_before_end, child_done, st_cleanup_before_end, action(&R::snap_rm_done), true},
          {st_cleanup_before_end, done, end, fin},
          {st_cleanup_before_end, success, end, fin},

          {end, cdb_update_success, end, null, true},
          {end, cdb_update_failed, end, null, true},
          {end, receive_reply, end, action(&ReplRequest::drop_message), true},
      });
  // A wait for a newer version gives up at once: the proposal is made
  // again with the failed status, which only writes its line.
  for (uint32_t s : {uint32_t(st_wait_set_resync_switch), uint32_t(st_wait_cdb_version)})
    for (Event e : {cancel_repl_add, resync_failure, storage_full})
      build_cells(add_table, {{s, e, s, action(&R::cancel_wait), true}});
  // While a proposal's answer is awaited: a device shut down gets none.
  for (uint32_t s : {uint32_t(st_set_resync_switch), uint32_t(st_update_cdb)})
    for (Event e : {cancel_repl_add, resync_failure, storage_full})
      build_cells(add_table, {{s, e, s, action(&R::answer_lost), true}});
  return register_table("ReplAddRequest", add_table);
}
const bool registered = build();

// "a b c " (each value followed by a blank), the form of the no-source line.
std::string spaced(const dm::node_list& l) {
  std::string s;
  for (net::node_id16 n : l) s += std::to_string(n.val_) + " ";
  return s;
}

}  // namespace

// ---------------------------------------------------------------- life

ReplAddRequest::ReplAddRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                               gc::ptr<const ReplicationSetInstance>&& rset, StateMachine* parent)
    : ReplAddChild(add_table, ds, std::move(dev), *rset, parent) {
  (void)registered;
  rset.reset();
}

ReplAddRequest::ReplAddRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                               gc::ptr<const ReplicationSetInstance>&& rset)
    : ReplAddRequest(ds, std::move(dev), gc::ptr<const ReplicationSetInstance>(rset), rset->parent()) {
  const ReplicationSetInstance& i = *rset_;
  const dm::node_list& added = i.new_rset_nodes();
  size_t rank = 0;
  for (auto it = added.begin(); it != added.end(); ++it, ++rank) {
    if (i.nodes().find(net::node_id(*it)) >= 0) continue;
    rcv_node_ = net::node_id(*it);
    // A pool list shorter than the node list names no pool: run() ends it.
    if (rank < i.new_rset_pool_ids().size()) rcv_pool_id_ = i.new_rset_pool_ids()[rank];
    break;
  }
  tracepoint(tq_request, repl_add_request, id(), type_tag(), ds_.identity(), dev_->id(), rcv_node_, rcv_pool_id_);
  LOG_DEBUG("Starting repl-add %p for target node: %u, pool: %u", static_cast<void*>(this), unsigned(rcv_node_.val_),
            unsigned(rcv_pool_id_.val_));
}

ReplAddRequest::ReplAddRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                               gc::ptr<const ReplicationSetInstance>&& rset, net::node_id rcv_node,
                               dm::pool_id rcv_pool_id)
    : ReplAddRequest(ds, std::move(dev), std::move(rset), nullptr) {
  rcv_node_ = rcv_node;
  rcv_pool_id_ = rcv_pool_id;
}

ReplAddRequest::~ReplAddRequest() {
  TQ_ASSERT(!snap_req_ && !snap_rm_req_ && !snap_rm_last_req_);
  TQ_ASSERT(!req_reservation_.reserved());
}

sm::TransitionTable& ReplAddRequest::table() {
  (void)registered;
  return add_table;
}

bool ReplAddRequest::receiver_up(const ReplicationSetInstance& i) const {
  if (rcv_node_ == net::invalid_node_id || rcv_pool_id_.val_ == 0) return false;
  const NodeStateList& nodes = i.node_states();
  if (rcv_node_.val_ >= nodes.size() || nodes[rcv_node_.val_] != NodeState::up) return false;
  const pool_status* p = find_pool_state(i.pool_states(), rcv_node_, rcv_pool_id_);
  return p && p->state_ == PoolState::up;
}

void ReplAddRequest::run() {
  const ReplicationSetInstance& i = *rset_;
  if (receiver_up(i)) {
    dev_->add_active_request(*this);
    active_ = true;
    send_start_event(sm::create, nullptr);
    return;
  }
  const NodeStateList& nodes = i.node_states();
  const int node_state = rcv_node_.val_ < nodes.size() ? int(nodes[rcv_node_.val_]) : 0;
  const pool_status* p = rcv_node_ == net::invalid_node_id ? nullptr
                                                           : find_pool_state(i.pool_states(), rcv_node_, rcv_pool_id_);
  LOG_INFO("repl add can't make progress because node state %d pool state %d", node_state, p ? int(p->state_) : 0);
  dont_retry_ = true;
  status_ = tq::Status::io_error;
  send_start_event(sm::resync_failure, nullptr);
}

bool ReplAddRequest::last_txfer() const {
  if (count_ >= max_snap_txfer_count) return true;
  if (count_ > min_snap_txfer_count) return prev_bytes_txferred_ <= min_txfer_size;
  return false;
}

bool ReplAddRequest::own_snap(dm::dev_id id) const {
  return id != 0 && (id == snap_t1(dev_->id()) || id == snap_t2(dev_->id()));
}

bool ReplAddRequest::take_outside_failure(sm::Event e, void* data) {
  // The device tells its active requests about every set; a set's own
  // events carry its id, a shut-down all ones, a cancel nothing.
  if (e != sm::cancel_repl_add) {
    const dm::rset_id id(uint32_t(reinterpret_cast<uintptr_t>(data)));
    if (id != rset_->repl_set_id() && id != dm::rset_id(0xFFFFFFFFu)) return false;
  }
  status_ = tq::Status::io_error;
  if (e == sm::cancel_repl_add) need_snap_cleanup_ = true;
  return true;
}

void ReplAddRequest::resync_failure(sm::Event e, void* data) { (void)take_outside_failure(e, data); }

void ReplAddRequest::finish(sm::Event e, void*) {
  // Ended before it started (a failed run(), or an outside event first).
  if ((e == sm::resync_failure || e == sm::cancel_repl_add || e == sm::storage_full) && status_.is_ok())
    status_ = tq::Status::io_error;
  release_reservations();
  if (req_reservation_.reserved()) ds_.repl_add_req_pool(rcv_node_).release(req_reservation_);
  if (active_) {
    dev_->remove_active_request(*this);
    active_ = false;
  }
  if (!status_.is_ok())
    LOG_INFO("repl-add of dev %" PRIu64 " rset %u to node %u ended: %d", dev_->id(), unsigned(rset_->repl_set_id()),
             unsigned(rcv_node_.val_), status_.value());
  complete();
}

// ---------------------------------------------------------------- admission

void ReplAddRequest::reserve_repl_add_req(sm::Event, void*) {
  ds_.repl_add_req_pool(rcv_node_).acquire(1, req_reservation_, *this, sm::success, sched::repl_add);
}

void ReplAddRequest::exit_reserve_repl_add_req(sm::Event e, void* data) {
  if (!take_outside_failure(e, data)) return;
  repl::coordinator::DataStore::repl_add_pool_type& pool = ds_.repl_add_req_pool(rcv_node_);
  bool queued = false;
  {
    // The pool's owner cancels a waiter under the pool's lock; the
    // first-come queue shows its entries read-only.
    std::lock_guard g(pool.lock());
    for (const rm::detail::waiter& w : pool.scheduler().queues())
      if (w.res_ == &req_reservation_) {
        const_cast<rm::detail::waiter&>(w).cancel();
        queued = true;
      }
  }
  if (queued) {
    send_self(sm::failure, nullptr);
    return;
  }
  // Granted already: the unit goes back now, and the grant's success meets
  // the status at the next step.
  if (req_reservation_.reserved()) pool.release(req_reservation_);
}

void ReplAddRequest::ask_credit() {
  release_reservations();
  make_reservation(rcv_node_, 1, sched::repl_add, sm::success);
}

// An earlier step failed: the machine moves on with `e` instead.
bool ReplAddRequest::gave_up(sm::Event e) {
  if (status_.is_ok()) return false;
  send_self(e, nullptr);
  return true;
}

void ReplAddRequest::reserve_rcv(sm::Event, void*) {
  if (gave_up(sm::failure)) return;
  ask_credit();
}

void ReplAddRequest::send_rcv_status(sm::Event, void* r) {
  if (gave_up(sm::failure)) return;
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  rpc msg;
  msg.make_request<net::repl_add_rcv_status>(rset_->version(), dev_->id(), rset_->repl_set_id());
  send_to_reserved(*res, msg);
}

void ReplAddRequest::fail_short_reply(const char* what) {
  LOG_ERROR("repl-add of dev %" PRIu64 ": %s reply of node %u not contiguous", dev_->id(), what,
            unsigned(rcv_node_.val_));
  status_ = tq::Status::io_error;
  send_self(sm::failure, nullptr);
}

void ReplAddRequest::rcv_status_reply(sm::Event, void* m) {
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  if (gave_up(sm::failure)) return;
  const tq::Status st = reply_status(*answer);
  if (st == tq::Status::invalid_value) {
    // The receiver cannot take this add (an older release): the control
    // plane is told, and the set starts no other add toward it for now.
    status_ = st;
    ds_.cluster().raise_alert(tq::AlertType::repl_add_version_mismatch,
                              reinterpret_cast<void*>(uintptr_t(dev_->id())));
    dont_retry_ = true;
    send_self(sm::failure, nullptr);
    return;
  }
  if (!st.is_ok()) {
    status_ = st;
    send_self(sm::failure, nullptr);
    return;
  }
  // The wire check let only the two full forms through with status 0.
  if (answer->contig_size() < sizeof(net::v2::repl_add_rcv_status_resp)) {
    fail_short_reply("status");
    return;
  }
  net::repl_add_rcv_status_resp r(tq::Status::ok, 0, 0, 0, io::off(0), io::len(0), 0, false, net::Timestamp{});
  if (answer->contig_size() == sizeof(r)) {
    std::memcpy(static_cast<void*>(&r), answer->data(), sizeof(r));
  } else {
    net::v2::repl_add_rcv_status_resp o(tq::Status::ok, 0, 0, 0, io::off(0), io::len(0), 0, false);
    std::memcpy(static_cast<void*>(&o), answer->data(), sizeof(o));
    r = net::repl_add_rcv_status_resp(o);
  }
  if (r.clone_id_ == 0) {
    send_self(sm::new_snap, nullptr);
    return;
  }
  if (r.dest_id_ != dev_->id() || r.clone_id_ == r.prev_clone_id_) {
    LOG_ERROR("repl-add of dev %" PRIu64 ": node %u reports a transfer of volume %" PRIu64 " (snapshot %" PRIu64
              ", previous %" PRIu64 "), refused",
              dev_->id(), unsigned(rcv_node_.val_), r.dest_id_, r.clone_id_, r.prev_clone_id_);
    status_ = tq::Status::io_error;
    send_self(sm::failure, nullptr);
    return;
  }
  clone_id_ = r.clone_id_;
  prev_clone_id_ = r.prev_clone_id_;
  start_offset_ = r.start_offset_.to_ulong();
  ts_ = r.ts_;
  existing_req_ = true;
  LOG_INFO("repl-add of dev %" PRIu64 ": resuming the transfer of snapshot %" PRIu64 " (previous %" PRIu64
           ") at %" PRIu64 " on node %u",
           dev_->id(), clone_id_, prev_clone_id_, start_offset_, unsigned(rcv_node_.val_));
  send_self(sm::in_progress, nullptr);
}

// ---------------------------------------------------------------- passes

bool ReplAddRequest::start_removal(dm::dev_id id, CloneStorageRemoveRequest*& slot) {
  // Only this volume's T1 and T2 are the add's own: a base snapshot, or any
  // other id a receiver reported, belongs to someone else.
  if (!own_snap(id)) return false;
  // The set's current membership: the one the add started on may carry a
  // cluster version the nodes have left behind.
  rset_instance_ref cur = rset_->parent()->get_instance();
  if (!cur) return false;
  TQ_ASSERT(!slot);
  slot = new CloneStorageRemoveRequest(ds_, gc::ptr<repl::coordinator::Device>(dev_.get()), id, cur, this);
  slot->run();
  return true;
}

void ReplAddRequest::snap_remove(sm::Event, void*) {
  if (gave_up(sm::done)) return;
  remove_snaps(switched_resync_ || need_snap_cleanup_);
}

void ReplAddRequest::remove_snaps(bool with_current, dm::dev_id keep) {
  bool started = (keep == 0 || prev_clone_id_ != keep) && start_removal(prev_clone_id_, snap_rm_req_);
  if (with_current && (keep == 0 || clone_id_ != keep))
    started = start_removal(clone_id_, snap_rm_last_req_) || started;
  if (!started) send_self(status_.is_ok() ? sm::success : sm::done, nullptr);
}

void ReplAddRequest::snap_rm_done(sm::Event, void* c) {
  auto* child = static_cast<CloneStorageRemoveRequest*>(c);
  TQ_ASSERT(child == snap_rm_req_ || child == snap_rm_last_req_);
  if (status_.is_ok() && !child->status().is_ok()) status_ = child->status();
  (child == snap_rm_req_ ? snap_rm_req_ : snap_rm_last_req_) = nullptr;
  child->release();
  if (snap_rm_req_ || snap_rm_last_req_) return;
  if (state() == st_cleanup_before_end) {
    send_self(sm::done, nullptr);
    return;
  }
  if (!status_.is_ok())
    send_self(sm::done, nullptr);
  else
    send_self(switched_resync_ ? sm::cdb_update : sm::success, nullptr);
}

void ReplAddRequest::snap_create(sm::Event e, void*) {
  if (gave_up(sm::done)) return;
  if (switched_resync_) {
    // The final transfer is done and its snapshots are gone.
    TQ_ASSERT(last_txfer());
    send_self(sm::cdb_update, nullptr);
    return;
  }
  if (e == sm::cdb_update_success) {
    // The set is switched: the next snapshot is the final one.
    TQ_ASSERT(last_txfer());
    switched_resync_ = true;
  } else if (last_txfer()) {
    send_self(sm::last_transfer, nullptr);
    return;
  }
  const dm::dev_id vol = dev_->id();
  if (clone_id_ == 0 && prev_clone_id_ == 0) {
    base_snap_ = ds_.base_snap_for_repl_add(vol, rcv_node_);
    if (base_snap_ != 0) {
      // An existing snapshot that has or is adding the receiver is the
      // first transfer: nothing to snapshot.
      clone_id_ = base_snap_;
      start_offset_ = 0;
      send_self(sm::success, nullptr);
      return;
    }
  }

  // The nodes that take part: all of the set, or, when the control plane
  // named sources, only those, provided one of them is current.
  const rset_instance_ref cur = rset_->parent()->get_instance();
  const ReplicationSetInstance& i = cur ? *cur : *rset_;
  std::vector<net::node_id> skip;
  const dm::node_list& sources = i.new_rset_source_nodes();
  if (!sources.empty()) {
    bool current_source = false;
    for (net::node_id16 n : sources)
      if (i.nodes().find(net::node_id(n)) >= 0 && i.curr_nodes().has(net::node_id(n), i.nodes()))
        current_source = true;
    if (!current_source) {
      dont_retry_ = true;
      status_ = tq::Status::io_error;
      LOG_WARN("repl-add %lu: not continuing since no sources available, nodes: %scurrent nodes: %s, sources: %s",
               (unsigned long)vol, spaced(i.nodes()).c_str(), spaced(i.curr_nodes_list()).c_str(),
               spaced(sources).c_str());
      send_self(sm::done, nullptr);
      return;
    }
    for (net::node_id16 n : i.nodes())
      if (sources.find(net::node_id(n)) < 0) skip.push_back(net::node_id(n));
  }

  // T1 first, then T1 and T2 in turn, each a difference against the last.
  start_offset_ = 0;
  if (clone_id_ == 0 && prev_clone_id_ == 0) {
    clone_id_ = snap_t1(vol);
  } else {
    prev_clone_id_ = clone_id_;
    clone_id_ = clone_id_ == snap_t1(vol) ? snap_t2(vol) : snap_t1(vol);
  }
  TQ_ASSERT(clone_id_ != prev_clone_id_);
  ts_ = ds_.new_timestamp(rset_->version());
  TQ_ASSERT(!snap_req_);
  snap_req_ = new RsetCloneRequest(ds_, gc::ptr<repl::coordinator::Device>(dev_.get()), clone_id_,
                                   rset_->repl_set_id(), skip, ts_, this);
  ++count_;
  snap_req_->run();
}

void ReplAddRequest::snap_done(sm::Event, void* c) {
  auto* child = static_cast<RsetCloneRequest*>(c);
  TQ_ASSERT(child == snap_req_);
  if (status_.is_ok() && !child->status().is_ok()) {
    status_ = child->status();
    dont_retry_ = true;
  }
  snap_req_ = nullptr;
  child->release();
  send_self(status_.is_ok() ? sm::success : sm::done, nullptr);
}

void ReplAddRequest::send_next_txfer(sm::Event, void* r) {
  if (gave_up(sm::failure)) return;
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  rpc msg;
  const dm::dev_id vol = dev_->id();
  const bool with_ts = ds_.capability_enabled(cdb::Capability::resume_repl_add);
  if (with_ts)
    msg.make_request<net::repl_add_snap_txfer>(rset_->version(), vol, vol, clone_id_, prev_clone_id_, rcv_pool_id_,
                                               rset_->repl_set_id(), io::off(start_offset_), switched_resync_,
                                               existing_req_, ts_);
  else
    msg.make_request<net::v2::repl_add_snap_txfer>(rset_->version(), vol, vol, clone_id_, prev_clone_id_,
                                                   rcv_pool_id_, rset_->repl_set_id(), io::off(start_offset_),
                                                   switched_resync_, existing_req_);
  LOG_INFO("repl-add of dev %" PRIu64 " to node %u: transfer of snapshot %" PRIu64 " (previous %" PRIu64
           ") from %" PRIu64 "%s%s%s",
           vol, unsigned(rcv_node_.val_), clone_id_, prev_clone_id_, start_offset_, existing_req_ ? ", resumed" : "",
           switched_resync_ ? ", final" : "", with_ts ? "" : ", without timestamp");
  send_to_reserved(*res, msg);
}

void ReplAddRequest::txfer_reply(sm::Event, void* m) {
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  existing_req_ = false;
  if (gave_up(sm::failure)) return;
  const tq::Status st = reply_status(*answer);
  if (!st.is_ok()) {
    // A stale answer (-116) fails too: the set starts the add again on
    // its newer membership.
    LOG_INFO("repl-add %p done, status: %d target status: %d", static_cast<void*>(this), status_.value(), st.value());
    status_ = st;
    send_self(sm::failure, nullptr);
    return;
  }
  uint64_t bytes = 0;
  constexpr size_t bytes_end = offsetof(net::repl_add_rcv_status_resp, bytes_done_) + sizeof(bytes);
  if (answer->contig_size() < bytes_end) {
    fail_short_reply("transfer");
    return;
  }
  std::memcpy(&bytes, answer->data() + offsetof(net::repl_add_rcv_status_resp, bytes_done_), sizeof(bytes));
  prev_bytes_txferred_ = bytes_txferred_;
  bytes_txferred_ = bytes;
  last_done_clone_ = clone_id_;
  LOG_INFO("repl-add of dev %" PRIu64 " to node %u: snapshot %" PRIu64 " transferred, %" PRIu64 " bytes",
           dev_->id(), unsigned(rcv_node_.val_), clone_id_, bytes);
  send_self(sm::success, nullptr);
}

void ReplAddRequest::cancel_target(sm::Event e, void* data) {
  if (!take_outside_failure(e, data)) return;
  // The receiver ends the transfer and answers: the reply takes the
  // failure path.
  dm::node_list nodes;
  nodes.push_back(rcv_node_);
  transport().cancel_requests(*this, nodes);
}

// ---------------------------------------------------------------- membership

void ReplAddRequest::propose(bool final_proposal, const char* fn) {
  const unsigned set_id = unsigned(rset_->repl_set_id());
  if (!status_.is_ok()) {
    LOG_INFO("%s: rset %d cancel update because of status != 0", fn, int(set_id));
    send_self(sm::cdb_update_success, nullptr);
    return;
  }
  rset_instance_ref cur = rset_->parent()->get_instance();
  if (!cur || cur->mounted_on() != ds_.identity() || cur->new_rset_nodes().find(rcv_node_) < 0) {
    LOG_INFO("%s: rset %d no longer mounted cancel update", fn, int(set_id));
    send_self(sm::cdb_update_success, nullptr);
    return;
  }
  set_rset(cur.get());
  dm::print_rset(fn, *cur);
  update_version_ = cur->version();
  const cdb::repl_set& s = cur->cdb_state();
  TQ_ASSERT(!s.new_rset_nodes.empty());
  cdb::repl_set record = s;
  if (final_proposal) {
    // The receiver joins: node list := new node list, and the add's lists
    // are emptied. The current nodes stay; the resync that follows makes
    // the receiver current.
    record = cdb::repl_set(s.id, s.new_rset_nodes, s.curr_nodes.unpack(s.nodes), {}, s.remove_nodes,
                           s.new_rset_pool_ids, {}, {});
    LOG_INFO("repl-add of dev %" PRIu64 ": proposing node %u as a member of set %u (nodes %s)", dev_->id(),
             unsigned(rcv_node_.val_), set_id, dm::to_string(record.nodes).c_str());
  }
  dev_->update_cdb(update_version_, rset_->parent()->add_node_token(), record);
}

void ReplAddRequest::set_resync_switch(sm::Event, void*) {
  rset_->parent()->set_resync_switch(true);
  propose(false, "void ReplAddRequest::set_resync_switch(sm::Event, void*)");
}

void ReplAddRequest::update_cdb(sm::Event, void*) { propose(true, "void ReplAddRequest::update_cdb(sm::Event, void*)"); }

void ReplAddRequest::wait_version(sm::Event, void*) {
  rset_instance_ref cur = rset_->parent()->get_instance();
  if (!cur || cur->version() > update_version_) send_self(sm::cdb_update, nullptr);
}

void ReplAddRequest::cancel_wait(sm::Event e, void* data) {
  if (take_outside_failure(e, data)) send_self(sm::cdb_update, nullptr);
}

void ReplAddRequest::answer_lost(sm::Event e, void* data) {
  if (!take_outside_failure(e, data)) return;
  // A device shut down proposes nothing and hears no answer: go on as if
  // the proposal had been dropped.
  if (dev_->is_shutdown()) send_self(sm::cdb_update_success, nullptr);
}

// ---------------------------------------------------------------- ending

void ReplAddRequest::cleanup_before_end(sm::Event, void*) {
  // A cancel leaves nothing of the add on the sources. A failure leaves
  // only the snapshot the receiver last took whole: the receiver reports
  // that transfer to the next add, which resumes it and makes its next pass
  // a difference against it; without it that pass fails and the add after
  // it copies the whole volume again. No later add takes it up otherwise:
  // it is no volume of the cluster's (never a base snapshot), and a first
  // pass makes its snapshot anew over a stale one.
  TQ_ASSERT(!snap_rm_req_ && !snap_rm_last_req_);
  remove_snaps(true, need_snap_cleanup_ ? 0 : last_done_clone_);
}

// ---------------------------------------------------------------- installation

namespace repair {

namespace {
ReplAddChild* make_repl_add(repl::coordinator::DataStore& ds, tq::intrusive_ptr<repl::coordinator::Device>&& dev,
                            rset_instance_ref&& rset) {
  return new ReplAddRequest(ds, gc::ptr<repl::coordinator::Device>(dev.get()),
                            gc::ptr<const ReplicationSetInstance>(rset.get()));
}
}  // namespace

void install_repl_add() { repl::coordinator::Device::set_repl_add_factory(&make_repl_add); }

}  // namespace repair
