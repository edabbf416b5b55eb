/*
 * Drives one quiesce of a device as an event-driven state machine: a static transition table maps
 * each state and event to an action, and actions mostly move the machine on by sending it the next
 * event. Control runs from run() through the clone unit, the freeze, the barriers, the flush pass
 * and the hold, and failures join the normal ending in cleanup and then finish. The steps share
 * status_, the barrier counts and the mismatched peers, while the freeze and thaw threads and the
 * timer report back through send_event. The end of the file plugs the request into the
 * coordinator's data store.
 */
#include "repair/quiesce_request.h"

#include <algorithm>
#include <cstring>

#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "repair/freeze.h"
#include "repair/quiesce_table.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_thread.h"

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using Q = QuiesceIORequest;
using namespace quiesce_states;

namespace {

Transition cells[(num_quiesce_states + 1) * sm::num_events];
// Slot 0 is the invalid state, hence the extra element here, in watch and in the rows of cells.
// The order must follow the state numbers.
const char* const names[num_quiesce_states + 1] = {
    "QuiesceIORequest::invalid",    "QuiesceIORequest::start",     "QuiesceIORequest::end",
    "QuiesceIORequest::reserve_clone", "QuiesceIORequest::fs_freeze", "QuiesceIORequest::fs_frozen",
    "QuiesceIORequest::flush",      "QuiesceIORequest::wait_version", "QuiesceIORequest::quiesce_wait",
    "QuiesceIORequest::wait_timer", "QuiesceIORequest::cleanup"};
uint16_t watch[num_quiesce_states + 1] = {};
TransitionTable the_table{sm::num_events, num_quiesce_states, cells, names, watch, 0, 0,
                          sm::type_id::QuiesceIORequest};

// The comma operator fills the rows before the table is registered, during static initialisation.
// the_table is defined above in the same file, so it is already constructed by then.
const bool registered = (quiesce_states::build_rows(the_table, num_quiesce_states),
                         sm::register_table("QuiesceIORequest", the_table));

}  // namespace

namespace quiesce_states {

// Takes the table and its last state as parameters, so a table with further states gets the common
// rows for them too. Later build_cells calls overwrite earlier ones, which makes the order of the
// calls below part of the result.
void build_rows(TransitionTable& t, uint32_t last_state) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc cleanup = action(&Q::cleanup);
  // What every state but end takes the same way; the rows below refine it.
  for (uint32_t s = start; s <= last_state; ++s) {
    if (s == end) continue;
    // Deferred events are kept for a state that can act on them: a lift that arrives during the
    // flush takes effect once the hold has begun. The trailing true stands on the rows that stay
    // in their state.
    build_cells(t, {
                       {s, cancel_local, s, null, true},
                       {s, cancel_remote, s, null, true},
                       {s, create, s, null, true},
                       {s, node_down, s, null, true},
                       {s, resync_retry, s, null, true},
                       {s, rset_flush, s, null, true},
                       {s, version_change, s, null, true},
                       {s, finised_exit_quiesce, s, null, true},
                       {s, exit_quiesce_wait, s, defer, true},
                       {s, no_pending_io, s, defer, true},
                       {s, resync_success, s, defer, true},
                       {s, storage_full, s, defer, true},
                       {s, resync_failure, s, defer, true},
                       {s, send_barrier_acquired, s, defer, true},
                       {s, quiesce_barrier_acquired, s, action(&Q::quiesce_barrier_acquired), true},
                       {s, sm_abort_timeout, s, action(&Request::sm_abort_timeout), true},
                   });
  }
  // Several rows replace a common one: create restarts the flush from st_wait_version, node_down
  // ends st_quiesce_wait, and exit_quiesce_wait is acted on in st_wait_timer instead of being
  // deferred.
  build_cells(t, {
      {start, create, st_reserve_clone, action(&Q::reserve_clone)},
      {start, destroy, st_cleanup, cleanup},
      {start, node_down, st_cleanup, action(&Q::node_down_at_start)},
      {st_reserve_clone, success, st_fs_freeze, action(&Q::fs_freeze)},
      {st_fs_freeze, fs_freeze_done, st_fs_frozen, action(&Q::fs_frozen)},
      {st_fs_freeze, failure, st_cleanup, cleanup},
      {st_fs_frozen, barrier_acquired, st_flush, action(&Q::make_reservations)},
      {st_fs_frozen, destroy, st_cleanup, cleanup},
      {st_fs_frozen, node_down, st_cleanup, cleanup},
      {st_fs_frozen, quiesce_in_progress, st_cleanup, cleanup},
      {st_fs_frozen, resync_failure, st_cleanup, cleanup},
      {st_fs_frozen, storage_full, st_cleanup, cleanup},
      {st_fs_frozen, send_barrier_acquired, st_fs_frozen, action(&Q::send_barrier_acquired), true},
      {st_flush, reservation_done, st_flush, action(&DeviceRequest::send_flush_request), true},
      {st_flush, receive_reply, st_flush, action(&Q::process_response), true},
      {st_flush, success, st_quiesce_wait, action(&LinkedRequest::wait_barriers)},
      {st_flush, failure, st_cleanup, cleanup},
      {st_flush, empty_node_set, st_cleanup, cleanup},
      {st_flush, version_mismatch, st_wait_version, action(&Q::wait_version)},
      {st_wait_version, create, st_flush, action(&Q::make_reservations)},
      {st_wait_version, version_change, st_wait_version, action(&Q::wait_version), true},
      {st_wait_version, version_mismatch, st_wait_version, action(&Q::wait_version), true},
      {st_wait_version, resync_failure, st_cleanup, cleanup},
      {st_wait_version, storage_failure, st_cleanup, cleanup},
      {st_quiesce_wait, quiesce_barrier_acquired, st_quiesce_wait, action(&Q::quiesce_barrier_acquired_then_wait), true},
      {st_quiesce_wait, success, st_wait_timer, action(&Q::wait_timer)},
      {st_quiesce_wait, node_down, st_cleanup, cleanup},
      {st_wait_timer, finised_exit_quiesce, st_cleanup, cleanup},
      {st_wait_timer, exit_quiesce_wait, st_wait_timer, action(&Q::exit_quiesce_wait), true},
      {st_wait_timer, resync_failure, st_wait_timer, action(&Q::exit_quiesce_wait), true},
      {st_cleanup, success, end, action(&Q::finish)},
      {st_cleanup, failure, end, action(&Q::finish)},
      // A second lift of the hold (the timer and the control plane) and
      // the broadcasts of the device find the machine ending or ended.
      {st_cleanup, exit_quiesce_wait, st_cleanup, null, true},
  });
  for (sm::Event e : {cancel_local, cancel_remote, create, node_down, resync_retry, resync_success, resync_failure,
                      rset_flush, version_change, storage_full, exit_quiesce_wait, no_pending_io,
                      send_barrier_acquired, finised_exit_quiesce, success, failure})
    build_cells(t, {{end, e, end, null, true}});
  // These two late events carry something that must be disposed of, a granted barrier and a reply
  // message, so ignoring them as above would not do.
  build_cells(t, {{end, quiesce_barrier_acquired, end, action(&Q::quiesce_barrier_acquired_at_end), true},
                  {end, receive_reply, end, action(&ReplRequest::drop_message), true}});
}

}  // namespace quiesce_states

tq::timer_list* QuiesceIORequest::timers = &tq::timer_list::instance;

QuiesceIORequest::QuiesceIORequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                                   duration wait_time, const std::string& mount_path, bool freezefs,
                                   cdb::op_id op_id, const std::string& quiesce_id, CloneSetType rset_op_type,
                                   const std::vector<net::node_id>& skip_nodes, const sm::TransitionTable& table,
                                   StateMachine* parent)
    : DeviceRequest(table, ds, dev, req::flags(), req::no_kernel_id, parent),
      op_id_(op_id),
      rset_op_type_(rset_op_type),
      skip_nodes_(skip_nodes),
      freezefs_(freezefs),
      mount_path_(mount_path),
      wait_duration_(wait_time),
      quiesce_timer_([this](tq::timer_list::timer&) {
        // If a lift cleared the mark first, this expiry sends nothing, so one hold does not
        // produce an event from both the timer and the lift.
        if (invoke_timer_cb_.exchange(false)) send_event(sm::exit_quiesce_wait, nullptr);
      }),
      qs_(*this, quiesce_id) {
  (void)registered;
}

QuiesceIORequest::~QuiesceIORequest() {
  // Destroying a joinable std::thread terminates the process; end_request joins both threads
  // before the machine completes.
  TQ_ASSERT(!fs_freeze_thread_.joinable());
  TQ_ASSERT(!fs_thaw_thread_.joinable());
}

sm::TransitionTable& QuiesceIORequest::table() {
  (void)registered;
  return the_table;
}

void QuiesceIORequest::run() {
  // Paired with remove_active_request in finish, which the refused start also reaches by way of
  // cleanup.
  dev_->add_active_request(*this);
  send_start_event(dev_->can_clone(dm::rset_id(-1), rset_op_type_) ? sm::create : sm::node_down, nullptr);
}

// ---- admission and freeze

void QuiesceIORequest::reserve_clone(sm::Event, void*) { reserve_clone_impl(); }

void QuiesceIORequest::reserve_clone_impl() {
  // Set when the unit is asked for, not when it is granted. The way on from st_reserve_clone is
  // the success event of the grant, and finish uses the mark to give the unit back.
  reserved_ = true;
  dev_->clone_req_pool().acquire(1, req_reservation_, *this, sm::success, sched::user_io);
}

void QuiesceIORequest::set_quiesce_request(QuiesceState* s) { dev_->set_quiesce_state(s); }

void QuiesceIORequest::fs_freeze(sm::Event, void*) {
  set_quiesce_request(&qs_);
  // Without a freeze fs_frozen_ stays false, so cleanup later skips the thaw as well.
  if (!freezefs_ || mount_path_.empty()) {
    send_self(sm::fs_freeze_done, nullptr);
    return;
  }
  // The call waits for the freeze service, so it gets its own thread and the worker running the
  // machine is not held up.
  fs_freeze_thread_ = std::thread([this] {
    tq::thread::set_name("tq-freeze");
    // With 0 the quiesce goes on. With -22 fs_frozen_ is false and cleanup goes straight to the
    // end; another error leaves it true, so the quiesce fails but is still followed by a thaw.
    const int r = freeze_mount(mount_path_, true);
    // A path the service may not be given was refused before anything was
    // sent: nothing is frozen, nothing to thaw.
    fs_frozen_ = r != -22;
    if (r == 0) {
      send_event(sm::fs_freeze_done, nullptr);
      return;
    }
    const int err = errno;
    LOG_ERROR("Failed to freeze %s for read-only snapshot, err: %d(%s)", mount_path_.c_str(), err, strerror(err));
    send_event(sm::failure, nullptr);
  });
}

// ---- barriers

sm::Event QuiesceIORequest::quiesce() {
  // create stands for no objection; if the device puts another event in its place, fs_frozen sends
  // that event on as the reason to stop.
  sm::Event e = sm::create;
  rsets_ = dev_->quiesce(*this, e, dm::rset_id(-1));
  return e;
}

void QuiesceIORequest::fs_frozen(sm::Event, void*) {
  const sm::Event e = quiesce();
  if (e != sm::create) {
    // Needed because cleanup_impl does not list quiesce_in_progress or storage_full among its
    // failure events; for those it recognises the failure by status_.
    status_ = tq::Status::io_error;
    send_self(e, nullptr);
  }
}

void QuiesceIORequest::acquire_barriers(repl::coordinator::Device& device,
                                        const std::vector<rset_instance_ref>& instances) {
  // The flush does not wait for this barrier, only for the send barriers below. A grant that comes
  // later arrives as quiesce_barrier_acquired, and st_quiesce_wait holds the machine until it is
  // there.
  quiesce_barrier_ = acquire_barrier_exclusive(device.quiesce_barrier_, sm::quiesce_barrier_acquired);
  for (const rset_instance_ref& i : instances)
    send_barriers_waited_ += wait_rset_send_barriers(*i, *this, sm::send_barrier_acquired);
  // With nothing to wait for, no send_barrier_acquired will come to start the flush, so it is
  // started here. With three waits the counter goes 3, 2, 1, 0 and the third grant starts it.
  if (send_barriers_waited_ == 0) send_self(sm::barrier_acquired, nullptr);
}

void QuiesceIORequest::send_barrier_acquired(sm::Event, void*) {
  TQ_ASSERT(send_barriers_waited_ > 0);
  if (--send_barriers_waited_ == 0) send_self(sm::barrier_acquired, nullptr);
}

void QuiesceIORequest::quiesce_barrier_acquired(sm::Event, void* data) {
  // The grant can arrive in any state before end, even after the request has failed; then it is
  // recorded and given up at once so that it does not block others.
  barrier_acquired(quiesce_barrier_, static_cast<exclusive_barrier_per_thread*>(data));
  if (!status_.is_ok()) leave_quiesce_barriers();
}

void QuiesceIORequest::quiesce_barrier_acquired_then_wait(sm::Event e, void* data) {
  quiesce_barrier_acquired(e, data);
  wait_barriers(e, data);
}

void QuiesceIORequest::quiesce_barrier_acquired_at_end(sm::Event, void* data) {
  // Granted after the machine withdrew too late to stop it: given back.
  if (barriers_waited_ > 0) barrier_acquired();
  // Wraps the granted barrier in a local instance just to leave it, since quiesce_barrier_ is no
  // longer looked at once the machine has ended.
  exclusive_barrier_per_thread::acquired_instance held(static_cast<exclusive_barrier_per_thread*>(data));
  static_cast<exclusive_barrier_per_thread*>(data)->leave(held);
}

void QuiesceIORequest::exit_wait_send_barriers() {
  TQ_ASSERT(!rsets_.empty() || send_barriers_waited_ == 0);
  // Subtracts the waits actually withdrawn. If three are counted and two withdrawn, one remains
  // for a grant whose event is already on its way.
  if (send_barriers_waited_ > 0)
    for (const rset_instance_ref& i : rsets_) send_barriers_waited_ -= exit_wait_rset_send_barriers(*i, *this);
}

exclusive_barrier_per_thread& QuiesceIORequest::held_barrier() { return dev_->quiesce_barrier_; }

void QuiesceIORequest::exit_wait_held_barrier() { dev_->exit_wait_quiesce_barrier(*this); }

void QuiesceIORequest::leave_quiesce_barriers() {
  // One ending can come here from cleanup, end_request and finish in turn, so repeated calls must
  // be tolerated; the later ones count on leave() having emptied quiesce_barrier_.
  if (quiesce_barrier_) {
    held_barrier().leave(quiesce_barrier_);
    return;
  }
  exit_wait_held_barrier();
  exit_wait_send_barriers();
}

void QuiesceIORequest::leave_barriers(repl::coordinator::Device&) { leave_quiesce_barriers(); }

// ---- the flush pass

std::vector<net::node_id> QuiesceIORequest::pass_nodes() {
  std::vector<net::node_id> nodes;
  if (!version_mismatch_peers_.empty()) {
    // The swap also empties the member. Otherwise rpc_complete_event would see the old peers after
    // the repeated pass and ask for yet another one. Skipped nodes need no filtering here, as the
    // first pass never asked them.
    nodes.swap(version_mismatch_peers_);
  } else {
    for (const rset_instance_ref& i : rsets_) {
      const dm::node_list list = rset_op_type_ == CloneSetType::curr_set ? i->curr_nodes_list() : i->nodes();
      for (net::node_id16 n : list) nodes.push_back(net::node_id(n));
    }
    for (net::node_id s : skip_nodes_)
      nodes.erase(std::remove(nodes.begin(), nodes.end(), s), nodes.end());
  }
  // unique drops only neighbouring duplicates, so the list is sorted first. Sets of nodes 1, 2, 3
  // and 2, 3, 4 give 1, 2, 3, 4: a node shared by sets is asked once.
  std::sort(nodes.begin(), nodes.end(), [](net::node_id a, net::node_id b) { return a.val_ < b.val_; });
  nodes.erase(std::unique(nodes.begin(), nodes.end(), [](net::node_id a, net::node_id b) { return a.val_ == b.val_; }),
              nodes.end());
  return nodes;
}

void QuiesceIORequest::make_reservations(sm::Event, void*) {
  const std::vector<net::node_id> nodes = pass_nodes();
  if (nodes.empty()) {
    status_ = tq::Status::invalid_value;
    send_self(sm::empty_node_set, nullptr);
    return;
  }
  // A repeated pass must return the credits of the previous one before it takes new ones. Each
  // grant then arrives as reservation_done and sends one flush.
  release_reservations();
  for (net::node_id n : nodes) make_reservation(n, 1, sched::user_io, sm::reservation_done);
}

// A down node and a stale one leave status_ alone, because the pass may still succeed without the
// first or by asking the second again. Of the other errors the first is kept.
void QuiesceIORequest::classify(const rpc& reply, op_responses& resp) {
  net::node_id node;
  const tq::Status st = reply_status(reply, &node);
  const net::node_id16 n16(uint16_t(node.val_));
  if (st == tq::Status::host_down) {
    resp.nodes_down.push_back(n16);
  } else if (st.is_ok()) {
    resp.nodes_success.push_back(n16);
  } else if (st == tq::Status::stale) {
    version_mismatch(const_cast<rpc&>(reply));
    version_mismatch_peers_.push_back(node);
  } else if (status_.is_ok()) {
    status_ = st;
  }
}

// The order of the checks matters: a hard error outweighs stale peers, and stale peers are asked
// again before down nodes are judged. flush_op_resp_ is not cleared between passes, so a node that
// flushed in the first pass still counts after the second.
sm::Event QuiesceIORequest::rpc_complete_event(const op_responses& resp) {
  if (!status_.is_ok()) return sm::failure;
  if (!version_mismatch_peers_.empty()) return sm::version_mismatch;
  if (!resp.nodes_down.empty() && resp.nodes_success.empty()) return sm::failure;
  std::vector<uint16_t> ok;
  for (net::node_id16 n : resp.nodes_success) ok.push_back(n.val_);
  std::sort(ok.begin(), ok.end());
  // One success overall is not enough. With sets 1, 2, 3 and 4, 5, 6, where node 1 answers and the
  // second set is down, the check above passes but this one fails. Only current nodes count, even
  // when the pass asked others too.
  const bool every_set = std::all_of(rsets_.begin(), rsets_.end(), [&](const rset_instance_ref& i) {
    for (net::node_id16 n : i->curr_nodes_list())
      if (std::binary_search(ok.begin(), ok.end(), n.val_)) return true;
    return false;
  });
  if (every_set) return sm::success;
  status_ = tq::Status::host_down;
  return sm::failure;
}

void QuiesceIORequest::process_response(sm::Event, void* m) {
  // Takes ownership of the message, so it is freed on return.
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  classify(*answer, flush_op_resp_);
  // Equal counts alone could end a pass too early: one flush sent and answered while two credits
  // are still awaited also gives 1 == 1.
  if (pass_complete()) send_self(rpc_complete_event(flush_op_resp_), nullptr);
}

void QuiesceIORequest::wait_version(sm::Event, void*) {
  TQ_ASSERT(!version_mismatch_peers_.empty());
  // The refreshed instances are gathered aside, so rsets_ stays whole for withdrawing barrier
  // waits if one of them cannot be refreshed.
  std::vector<rset_instance_ref> fresh;
  fresh.reserve(rsets_.size());
  for (const rset_instance_ref& i : rsets_) {
    auto [inst, e] = dev_->refresh_instance(*i);
    (void)e;
    if (!inst || !may_continue()) {
      send_self(sm::resync_failure, nullptr);
      return;
    }
    fresh.push_back(std::move(inst));
  }
  rsets_ = std::move(fresh);
  for (const rset_instance_ref& i : rsets_)
    if (i->version() < version_required_) return;  // the next version_change looks again
  version_mismatch_ = false;
  version_required_ = 0;
  status_ = tq::Status();
  // Goes back to st_flush, where pass_nodes picks up just the peers that answered stale.
  send_self(sm::create, nullptr);
}

// ---- the hold

void QuiesceIORequest::wait_timer(sm::Event, void*) {
  qs_.quiesced();
  if (wait_duration_ == duration::zero()) {
    send_self(sm::exit_quiesce_wait, nullptr);
  } else {
    // Must precede add(): a timer that fired before the mark was set would find it false and send
    // nothing, and the hold would not end by itself.
    invoke_timer_cb_.store(true);
    timers->add(quiesce_timer_, std::chrono::duration_cast<tq::timer_list::duration>(wait_duration_));
  }
  update_quiesce_complete_status();
}

void QuiesceIORequest::update_quiesce_complete_status() {
  // Set even when op_id_ is 0, which stands for no operation to report to. It keeps finish from
  // reporting a second time.
  reported_ = true;
  if (op_id_ != 0) ds_.cluster().block_state_op_complete(op_id_, status_);
}

void QuiesceIORequest::update_op_complete_status() {
  // A quiesce that failed before it was in place has not reported: the
  // control plane still awaits the outcome of its operation.
  if (!reported_ && op_id_ != 0) ds_.cluster().block_state_op_complete(op_id_, status_);
}

void QuiesceIORequest::exit_quiesce_wait(sm::Event, void*) {
  // A 60-second hold lifted after 30 finds the mark set and removes the timer. After an expiry the
  // callback has already cleared it, and with a zero duration it was never set, so there is no
  // timer to remove.
  if (invoke_timer_cb_.exchange(false))
    timers->del(quiesce_timer_);
  else
    wait_duration_ = duration::zero();
  // If the device does not let go of the state yet, the machine stays in st_wait_timer until a
  // further event arrives.
  if (dev_->reset_quiesce_if_empty(qs_)) send_self(sm::finised_exit_quiesce, nullptr);
}

// ---- clean-up

void QuiesceIORequest::node_down_at_start(sm::Event e, void* data) {
  exit_wait_send_barriers();
  cleanup(e, data);
}

void QuiesceIORequest::cleanup_impl(sm::Event e) {
  // Overwrites a more specific status, such as invalid_value for an empty node set or host_down,
  // so these failures are reported as io_error. A normal end arrives with finised_exit_quiesce and
  // a good status and passes both branches untouched.
  if (e == sm::empty_node_set || e == sm::failure || e == sm::node_down || e == sm::resync_failure) {
    exit_wait_send_barriers();
    exit_wait_held_barrier();
    status_ = tq::Status::io_error;
    qs_.quiesce_fail();
  } else if (!status_.is_ok()) {
    qs_.quiesce_fail();
  }
}

void QuiesceIORequest::start_thaw() {
  fs_thaw_thread_ = std::thread([this] {
    tq::thread::set_name("tq-thaw");
    const int r = freeze_mount(mount_path_, false);
    if (r == 0) {
      send_event(sm::success, nullptr);
      return;
    }
    LOG_ERROR("Failed to thaw %s for read-only snapshot, err: %d", mount_path_.c_str(), r);
    // Both outcomes lead to finish; a failed thaw is logged but does not change status_.
    send_event(sm::failure, nullptr);
  });
}

void QuiesceIORequest::cleanup(sm::Event e, void*) {
  cleanup_impl(e);
  // The barriers are not forgotten on this path: end_request leaves them when the success event
  // reaches finish.
  if (!fs_frozen_) {
    send_self(sm::success, nullptr);
    return;
  }
  // I/O goes on before the file system is thawed.
  leave_barriers(*dev_);
  start_thaw();
}

void QuiesceIORequest::end_request(sm::Event) {
  leave_barriers(*dev_);
  // Both threads use this object, so they must be over before it can go. Sending their event is
  // the last thing they do, which keeps the joins short.
  if (fs_freeze_thread_.joinable()) tq::thread::join(fs_freeze_thread_);
  if (fs_thaw_thread_.joinable()) tq::thread::join(fs_thaw_thread_);
}

void QuiesceIORequest::finish(sm::Event e, void*) {
  end_request(e);
  // The timer's callback captures this, so it must not stay armed beyond the end of the request.
  if (invoke_timer_cb_.exchange(false)) timers->del(quiesce_timer_);
  if (reserved_) {
    reserved_ = false;
    // Lets a quiesce waiting for the device's clone unit start.
    dev_->clone_req_pool().release(req_reservation_);
  }
  // The device never keeps the state of an ended quiesce.
  dev_->clear_quiesce_state(&qs_);
  update_op_complete_status();
  leave_quiesce_barriers();
  release_reservations();
  dev_->remove_active_request(*this);
  Request::complete();
}

namespace repair {

namespace {
void make_quiesce(repl::coordinator::DataStore& ds, repl::coordinator::DataStore::device_ref&& dev,
                  const repl::coordinator::DataStore::quiesce_args& a) {
  // freezefs is always true here, so an empty mount path is what turns the freeze off. A timeout
  // of 0 seconds gives a hold that ends right after it is reported.
  auto* r = new QuiesceIORequest(ds, gc::ptr<repl::coordinator::Device>(dev.get()),
                                 std::chrono::seconds(a.timeout_sec), a.mount_path, true, a.op_id, a.quiesce_id,
                                 CloneSetType::curr_set, {});
  r->run();
}
}  // namespace

void install_quiesce() {
  // Starts from the factories already installed, so that setting this one does not wipe out the
  // others.
  repl::coordinator::DataStore::repair_factories f = repl::coordinator::DataStore::repair_factories_installed();
  f.quiesce = &make_quiesce;
  repl::coordinator::DataStore::set_repair_factories(f);
}

}  // namespace repair
