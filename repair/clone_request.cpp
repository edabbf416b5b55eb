/*
 * Drives volume snapshots, single-set snapshots and snapshot removal as state machines whose
 * tables are filled during static initialization. A snapshot first reaches a quiesce in place, its
 * own or one it joins, then makes reservations, sends a clone request on each grant and sorts the
 * answers until the pass is complete. The actions hand over to each other by events sent to self
 * and by shared fields such as status_, rsets_ and need_reservations_, so status_ is set before a
 * failure event goes out. The single-set variant keeps this flow and overrides admission and
 * barriers. install_clone() connects the whole-volume snapshot to the data store's factories.
 */
#include "repair/clone_request.h"

#include <algorithm>
#include <cinttypes>

#include "coordinator/rset.h"
#include "messaging/request_bodies.h"
#include "repair/quiesce_table.h"
#include "repair/restore_request.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"
#include "trace/tq_tp.h"

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using Q = QuiesceIORequest;
using C = CloneRequest;
using namespace quiesce_states;

namespace {

constexpr uint32_t snapshot_abort_sec = 1200;
constexpr uint32_t removal_abort_sec = 600;

// The quiesce's rows, then the clone pass after the quiesce is in place
// (own or another request's), and the clone pass's own stale-version wait:
// a stale flush answer is flushed again, a stale clone answer cloned again.
void build_clone_rows(TransitionTable& t) {
  using namespace sm;
  // These three actions are the quiesce's own, taken from the base class, so the clone pass
  // reserves, waits for versions and cleans up with the same code as the flush pass.
  const ActionFunc cleanup = action(&Q::cleanup);
  const ActionFunc reserve = action(&Q::make_reservations);
  const ActionFunc wait_version = action(&Q::wait_version);
  build_rows(t, num_clone_states);
  // Both ways into a held quiesce meet in st_send_requests: st_wait_quiesce for a joined one,
  // st_quiesce_wait for the request's own. A pass with stale answers goes to
  // st_wait_version_clone, and create brings it back through reserve for another pass. The abort
  // timeout gets its special action in st_reserve_clone, the state where the unit is still
  // awaited.
  build_cells(t, {
      {st_reserve_clone, sm_abort_timeout, st_reserve_clone, action(&C::clone_unit_wait_timeout), true},
      {st_reserve_clone, failure, st_cleanup, cleanup},
      {st_reserve_clone, wait_quiesce, st_wait_quiesce, action(&C::wait_quiesce_clone)},
      {st_wait_quiesce, success, st_send_requests, reserve},
      {st_wait_quiesce, failure, st_cleanup, cleanup},
      {st_quiesce_wait, success, st_send_requests, reserve},
      {st_send_requests, reservation_done, st_send_requests, action(&C::send_clone_request), true},
      {st_send_requests, receive_reply, st_send_requests, action(&C::process_clone_response), true},
      {st_send_requests, success, st_cleanup, cleanup},
      {st_send_requests, failure, st_cleanup, cleanup},
      {st_send_requests, empty_node_set, st_cleanup, cleanup},
      {st_send_requests, version_mismatch, st_wait_version_clone, wait_version},
      {st_wait_version_clone, create, st_send_requests, reserve},
      {st_wait_version_clone, version_change, st_wait_version_clone, wait_version, true},
      {st_wait_version_clone, version_mismatch, st_wait_version_clone, wait_version, true},
      {st_wait_version_clone, resync_failure, st_cleanup, cleanup},
      {st_wait_version_clone, storage_failure, st_cleanup, cleanup},
  });
}

// The names are looked up by position, so their order has to follow the state numbers, with
// invalid at 0. A name too many does not compile, but one too few silently leaves a null pointer
// at the end of the array. T must be a string literal, because it is joined to each suffix by
// literal concatenation.
#define CLONE_STATE_NAMES(T)                                                                                      \
  {                                                                                                               \
    T "::invalid", T "::start", T "::end", T "::reserve_clone", T "::fs_freeze", T "::fs_frozen", T "::flush",   \
        T "::wait_version", T "::quiesce_wait", T "::wait_timer", T "::cleanup", T "::wait_quiesce",              \
        T "::send_requests", T "::wait_version_clone"                                                             \
  }

// One row of num_events cells for each state number, including the unused 0. The array is not
// const because build_clone_rows writes it at startup.
Transition clone_cells[(num_clone_states + 1) * sm::num_events];
const char* const clone_names[num_clone_states + 1] = CLONE_STATE_NAMES("CloneRequest");
uint16_t clone_watch[num_clone_states + 1] = {};
TransitionTable clone_table{sm::num_events,     num_clone_states,   clone_cells, clone_names, clone_watch, 0,
                            snapshot_abort_sec, sm::type_id::CloneRequest};

// The same rows as clone_table, built a second time, so that the single-set snapshot has its own
// names, watch counters and type id.
Transition rset_cells[(num_clone_states + 1) * sm::num_events];
const char* const rset_names[num_clone_states + 1] = CLONE_STATE_NAMES("RsetCloneRequest");
uint16_t rset_watch[num_clone_states + 1] = {};
TransitionTable rset_table{sm::num_events,     num_clone_states,   rset_cells, rset_names, rset_watch, 0,
                           snapshot_abort_sec, sm::type_id::RsetCloneRequest};

// Snapshot removal.
enum : uint32_t { rm_send_requests = sm::begin_user_states, rm_num_states = rm_send_requests };
// rm_send_requests is both the first and the last user state, so rm_num_states equals it. A state
// added after it has to become the new rm_num_states, or the three arrays here are too short for
// it.
Transition rm_cells[(rm_num_states + 1) * sm::num_events];
const char* const rm_names[rm_num_states + 1] = {"CloneStorageRemoveRequest::invalid",
                                                 "CloneStorageRemoveRequest::start", "CloneStorageRemoveRequest::end",
                                                 "CloneStorageRemoveRequest::send_requests"};
uint16_t rm_watch[rm_num_states + 1] = {};
TransitionTable rm_table{sm::num_events, rm_num_states,     rm_cells, rm_names, rm_watch, 0, removal_abort_sec,
                         sm::type_id::CloneStorageRemoveRequest};

void build_removal_rows(TransitionTable& t) {
  using namespace sm;
  using R = CloneStorageRemoveRequest;
  const ActionFunc null = &StateMachine::null_action;
  // Fills 27 cells, 3 states by 9 events, with an action that does nothing: a removal holds no
  // barriers and follows no versions, so these events leave it where it is.
  for (uint32_t s : {uint32_t(start), uint32_t(rm_send_requests), uint32_t(end)})
    for (sm::Event e : {cancel_local, cancel_remote, node_down, resync_failure, resync_retry, resync_success,
                        rset_flush, storage_full, version_change})
      build_cells(t, {{s, e, s, null, true}});
  // The done event has a cell only in rm_send_requests. That also serves the case without nodes,
  // where reserve_send queues done while the machine is still on its way out of start. Replies
  // that arrive in end are dropped.
  build_cells(t, {
      {start, create, rm_send_requests, action(&R::reserve_send)},
      {rm_send_requests, reservation_done, rm_send_requests, action(&R::send_request), true},
      {rm_send_requests, receive_reply, rm_send_requests, action(&R::process_response), true},
      {rm_send_requests, done, end, action(&R::finish)},
      {rm_send_requests, sm_abort_timeout, rm_send_requests, action(&Request::sm_abort_timeout), true},
      {end, sm_abort_timeout, end, action(&Request::sm_abort_timeout), true},
      {end, receive_reply, end, action(&ReplRequest::drop_message), true},
  });
}

// The comma operator makes the order fixed: all three tables are filled before the first one is
// registered. The tables are defined above this line, so they are initialized by the time it runs.
const bool registered = (build_clone_rows(clone_table), build_clone_rows(rset_table), build_removal_rows(rm_table),
                         sm::register_table("CloneRequest", clone_table) &&
                             sm::register_table("RsetCloneRequest", rset_table) &&
                             sm::register_table("CloneStorageRemoveRequest", rm_table));

}  // namespace

// ---------------------------------------------------------------- CloneRequest

CloneRequest::CloneRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                           dm::dev_id clone_id, cdb::op_id op_id, const std::string& mount_path, bool readonly,
                           bool freezefs, const std::string& quiesce_id, CloneSetType clone_set,
                           const std::vector<net::node_id>& skip_nodes, const net::Timestamp& ts)
    : CloneRequest(table(), ds, std::move(dev), clone_id, op_id, mount_path, readonly, freezefs, quiesce_id,
                   clone_set, skip_nodes, ts, nullptr) {}

// Takes the table as an argument so that a derived request can run on its own one; the public
// constructor passes table() and no parent.
CloneRequest::CloneRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
                           gc::ptr<repl::coordinator::Device>&& dev, dm::dev_id clone_id, cdb::op_id op_id,
                           const std::string& mount_path, bool readonly, bool freezefs,
                           const std::string& quiesce_id, CloneSetType clone_set,
                           const std::vector<net::node_id>& skip_nodes, const net::Timestamp& ts,
                           StateMachine* parent)
    : QuiesceIORequest(ds, std::move(dev), duration::zero(), mount_path, freezefs, op_id, quiesce_id, clone_set,
                       skip_nodes, table, parent),
      clone_id_(clone_id),
      readonly_(readonly),
      ts_(ts) {
  (void)registered;
  // Reads dev_, not the parameter, which was moved into the base class.
  tracepoint(tq_request, clone_msg_id, id(), identity(), dev_->id(), clone_id_, readonly_, op_id_);
}

sm::TransitionTable& CloneRequest::table() {
  (void)registered;
  return clone_table;
}

// Chooses between joining a running quiesce and starting one. Joining skips the clone unit
// altogether and goes on to st_wait_quiesce; otherwise the base class reserves the unit.
void CloneRequest::reserve_clone_impl() {
  // Inside the running quiesce of the same id: its holder's barriers,
  // flush and freeze serve this snapshot too.
  if (dev_->wait_quiesce(*this, quiesce_id())) {
    // The two flags have different lifetimes: external_quiesce_ stays set to the end, since
    // barrier handling asks for it during cleanup, while joined_ is cleared once the request has
    // left the quiesce.
    external_quiesce_ = true;
    joined_ = true;
    // Handled before the `success` the quiesce queued if it is in place.
    send_self(sm::wait_quiesce, nullptr);
    return;
  }
  external_quiesce_ = false;
  QuiesceIORequest::reserve_clone_impl();
}

// Runs when the abort time comes in st_reserve_clone. The grant and the timeout can cross, so the
// pool's queue decides which one counts.
void CloneRequest::clone_unit_wait_timeout(sm::Event, void*) {
  // Withdrawn from the pool's queue, no grant can come any more; a waiter
  // not found there was granted, and its event takes the snapshot on.
  auto& pool = dev_->clone_req_pool();
  bool withdrawn = false;
  {
    // The lock covers both the search and the cancel, so that a grant cannot slip in between them.
    std::lock_guard g(pool.lock());
    // The queue is read-only to its users; its owner cancels a waiter in
    // place under the pool's lock, which the pool then drops unseen.
    for (const rm::detail::waiter& cw : pool.scheduler().queues()) {
      // The waiter is recognized by the address of this request's own reservation, so other
      // requests queued for the same unit are left alone.
      if (cw.res_ == &req_reservation_) {
        const_cast<rm::detail::waiter&>(cw).cancel();
        withdrawn = true;
        break;
      }
    }
  }
  // Already granted: no failure is sent, and the machine stays in st_reserve_clone until the
  // grant's event is handled.
  if (!withdrawn) return;
  // No unit was obtained, so the mark is taken back before the failure event leads to cleanup.
  reserved_ = false;
  LOG_ERROR("snapshot %" PRIu64 " of volume %" PRIu64 " gave up after %u s waiting for the volume's clone unit",
            clone_id_, dev_->id(), unsigned(sm_abort_timeout_seconds()));
  status_ = tq::Status::io_error;
  send_self(sm::failure, nullptr);
}

void CloneRequest::acquire_barriers(repl::coordinator::Device& device,
                                    const std::vector<rset_instance_ref>& instances) {
  // The holder of an outside quiesce holds the barriers for this request.
  if (!external_quiesce_) QuiesceIORequest::acquire_barriers(device, instances);
}

// Asks for the quiesce's present state after joining. Two answers mean waiting on in
// st_wait_quiesce for success or failure; any other one ends the snapshot with io_error.
void CloneRequest::wait_quiesce_clone(sm::Event, void*) {
  // The holder is in its barrier (or on its way there, freezing): the
  // quiesce state tells once the hold is in place, or that it failed.
  const sm::Event e = quiesce();
  if (e == sm::quiesce_in_progress || e == sm::create) return;
  status_ = tq::Status::io_error;
  send_self(sm::failure, nullptr);
}

// Runs once for each granted reservation and uses it up with a single message.
void CloneRequest::send_clone_request(sm::Event, void* r) {
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  // Only the newer body carries ts_. Without the resume_repl_add capability the v2 body goes out
  // and the timestamp is left off. Both carry the lowest version among rsets_, which for a
  // single-set snapshot holds just that set.
  rpc msg;
  if (ds_.capability_enabled(cdb::Capability::resume_repl_add))
    msg.make_request<net::clone_req>(MsgId::clone, dm::min_version(rsets_), dev_->id(), clone_id_, readonly_, ts_);
  else
    msg.make_request<net::v2::clone_req>(MsgId::clone, dm::min_version(rsets_), dev_->id(), clone_id_, readonly_);
  send_to_reserved(*res, msg);
}

void CloneRequest::process_clone_response(sm::Event, void* m) {
  // Takes ownership of the answer, which is freed when the action returns.
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  if (tracepoint_enabled(tq_request, clone_resp)) {
    net::node_id peer;
    const tq::Status st = reply_status(*answer, &peer);
    tracepoint(tq_request, clone_resp, id(), peer, st);
  }
  // The answer has to be sorted in before the pass is tested for completeness, as the closing
  // event is computed from clone_op_resp_: success goes to cleanup, version_mismatch to another
  // wait for versions.
  classify(*answer, clone_op_resp_);
  if (pass_complete()) send_self(rpc_complete_event(clone_op_resp_), nullptr);
}

// Leaves the joined quiesce before the base cleanup runs. Clearing joined_ first keeps a repeated
// call from leaving twice.
void CloneRequest::cleanup_impl(sm::Event e) {
  if (joined_) {
    joined_ = false;
    // The last to leave a quiesce in place lets its holder end.
    dev_->remove_wait_quiesce(*this);
  }
  QuiesceIORequest::cleanup_impl(e);
}

void CloneRequest::leave_quiesce_barriers() {
  // A joined request took no barrier, so there is none to give back; the assertion holds
  // acquire_barriers to that.
  if (external_quiesce_) {
    TQ_ASSERT(!quiesce_barrier_);
    return;
  }
  QuiesceIORequest::leave_quiesce_barriers();
}

// Reports the outcome to the cluster. The node list stays empty unless the status is ok, even if
// some nodes did make their copy.
void CloneRequest::update_op_complete_status() {
  std::vector<net::node_id16> nodes;
  if (status_.is_ok()) nodes = clone_op_resp_.nodes_success;
  // Answers come in any order; nodes answering as 7, 2, 5 are reported as 2, 5, 7.
  std::sort(nodes.begin(), nodes.end(), [](net::node_id16 a, net::node_id16 b) { return a.val_ < b.val_; });
  if (!status_.is_ok())
    LOG_ERROR("snapshot %" PRIu64 " of volume %" PRIu64 " failed: %d", clone_id_, dev_->id(), status_.value());
  tracepoint(tq, block_state_op_complete, op_id_, status_);
  ds_.cluster().block_state_clone_complete(op_id_, status_, nodes);
}

// ---------------------------------------------------------------- RsetCloneRequest

RsetCloneRequest::RsetCloneRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                                   dm::dev_id clone_id, dm::rset_id rset_id,
                                   const std::vector<net::node_id>& skip_nodes, const net::Timestamp& ts,
                                   StateMachine* parent)
    : CloneRequest(table(), ds, std::move(dev), clone_id, 0, "", true, false, "", CloneSetType::curr_set, skip_nodes,
                   ts, parent),
      rset_id_(rset_id) {}

sm::TransitionTable& RsetCloneRequest::table() {
  (void)registered;
  return rset_table;
}

// Admission is decided here: a set that cannot be cloned starts the machine with node_down instead
// of create. The request is on the device's active list in both cases.
void RsetCloneRequest::run() {
  dev_->add_active_request(*this);
  send_start_event(dev_->can_clone(rset_id_, CloneSetType::curr_set) ? sm::create : sm::node_down, nullptr);
}

sm::Event RsetCloneRequest::quiesce() {
  // Passed by reference for the device to change; create is the answer if it does not.
  sm::Event e = sm::create;
  (void)dev_->quiesce(*this, e, rset_id_);  // acquire_barriers keeps the one instance
  return e;
}

// Narrows the quiesce from all of the volume's instances to the one with rset_id_, which must be
// in the list.
void RsetCloneRequest::acquire_barriers(repl::coordinator::Device&, const std::vector<rset_instance_ref>& instances) {
  if (external_quiesce_) return;
  auto it = std::find_if(instances.begin(), instances.end(),
                         [&](const rset_instance_ref& i) { return i->repl_set_id() == rset_id_; });
  TQ_ASSERT(it != instances.end());
  TQ_ASSERT(!quiesce_barrier_);
  // From here on rsets_ holds one instance, so the version put in the clone message is that set's
  // alone.
  rsets_ = {*it};
  set_rset(it->get());
  TQ_ASSERT(rset());
  // Kept before the barrier is requested, because held_barrier and exit_wait_held_barrier find the
  // barrier through set_.
  set_ = (*it)->parent();
  quiesce_barrier_ = acquire_barrier_exclusive(set_->modify_barrier_, sm::quiesce_barrier_acquired);
  send_barriers_waited_ += wait_rset_send_barriers(**it, *this, sm::send_barrier_acquired);
  // With nothing to wait for, no send_barrier_acquired event will come, so the request moves
  // itself on. If, say, 2 barriers are waited for, nothing is sent here and their events carry on
  // instead.
  if (send_barriers_waited_ == 0) send_self(sm::barrier_acquired, nullptr);
}

exclusive_barrier_per_thread& RsetCloneRequest::held_barrier() {
  TQ_ASSERT(set_);
  return set_->modify_barrier_;
}

// Unlike held_barrier, this accepts a request that was never admitted: set_ is still null then and
// there is no wait to leave.
void RsetCloneRequest::exit_wait_held_barrier() {
  if (set_) exit_barrier_wait(set_->modify_barrier_);
}

// The same test as in run(), so a set that stops being clonable later is noticed too.
bool RsetCloneRequest::may_continue() const { return dev_->can_clone(rset_id_, CloneSetType::curr_set); }

// ---------------------------------------------------------------- CloneStorageRemoveRequest

CloneStorageRemoveRequest::CloneStorageRemoveRequest(repl::coordinator::DataStore& ds,
                                                     gc::ptr<repl::coordinator::Device>&& dev, dm::dev_id clone_id,
                                                     const rset_instance_ref& rset, StateMachine* parent_sm)
    : ReplRequest(table(), ds, dev, req::flags(), req::no_kernel_id, parent_sm), clone_id_(clone_id) {
  set_rset(rset.get());
}

sm::TransitionTable& CloneStorageRemoveRequest::table() {
  (void)registered;
  return rm_table;
}

void CloneStorageRemoveRequest::run() { send_start_event(sm::create, nullptr); }

void CloneStorageRemoveRequest::reserve_send(sm::Event, void*) {
  release_reservations();
  // A null rset_ gives an empty list and ends the removal just below. That is why send_request can
  // use rset_ without a check: it runs only after a reservation was made here.
  const dm::node_list nodes = rset_ ? rset_->curr_nodes_list() : dm::node_list();
  if (nodes.empty()) {
    // Nobody to ask: the snapshot cannot be removed.
    status_ = tq::Status::invalid_value;
    send_self(sm::done, nullptr);
    return;
  }
  // One reservation for each node; each grant comes back as reservation_done and triggers one
  // send_request.
  for (net::node_id16 n : nodes) make_reservation(net::node_id(n), 1, sched::user_io, sm::reservation_done);
}

void CloneStorageRemoveRequest::send_request(sm::Event, void* r) {
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  rpc msg;
  msg.make_request<net::remove_clone_req>(rset_->version(), dev_->id(), clone_id_);
  send_to_reserved(*res, msg);
}

void CloneStorageRemoveRequest::process_response(sm::Event, void* m) {
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  // A node without the snapshot has nothing left to remove.
  const tq::Status st = reply_status(*answer);
  // The first real error is kept and later ones do not replace it. Answers of ok, no_entry,
  // io_error, invalid_value leave io_error. An error does not stop the removal on the other nodes.
  if (!st.is_ok() && st != tq::Status::no_entry && status_.is_ok()) status_ = st;
  // Equal counts alone are not enough. With 3 nodes, if the first is sent to and answers before
  // the others are granted, 1 equals 1 while need_reservations_ is still 2, and the removal has to
  // go on.
  if (messages_received() == messages_sent() && need_reservations_ == 0) send_self(sm::done, nullptr);
}

// The common end of a finished and an empty removal; reservations go back before the request
// completes, with status_ as the actions left it.
void CloneStorageRemoveRequest::finish(sm::Event, void*) {
  release_reservations();
  Request::complete();
}

// ---------------------------------------------------------------- installation

namespace repair {

namespace {
void make_clone(repl::coordinator::DataStore& ds, repl::coordinator::DataStore::device_ref&& dev,
                const repl::coordinator::DataStore::clone_args& a) {
  // The request gets its own pointer to the device, made while dev still holds its reference.
  // Nothing here deletes the request. An empty timestamp is passed, as the command's arguments
  // supply none here.
  auto* r = new CloneRequest(ds, gc::ptr<repl::coordinator::Device>(dev.get()), a.clone_id, a.op_id, a.mount_path,
                             a.readonly, a.freezefs, a.quiesce_id, CloneSetType::curr_set, a.skip_nodes,
                             net::Timestamp{});
  r->run();
}
}  // namespace

// Copies the installed factories, replaces only clone and writes the set back, so the entries put
// there by others survive. The copy is taken after the quiesce and restore installs, so that
// whatever they register is in it.
void install_clone() {
  install_quiesce();
  install_restore();
  repl::coordinator::DataStore::repair_factories f = repl::coordinator::DataStore::repair_factories_installed();
  f.clone = &make_clone;
  repl::coordinator::DataStore::set_repair_factories(f);
}

}  // namespace repair
