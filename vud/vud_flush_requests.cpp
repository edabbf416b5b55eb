// The native-volume flush and snapshot requests. See vud_flush_requests.h.
#include "vud/vud_flush_requests.h"

#include <cinttypes>

#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "trace/tq_request_tp.h"
#include "vud/vud_datastore.h"
#include "vud/vud_device.h"
#include "vud/vud_request_checks.h"

namespace sm::type_id {
// Outside the named list.
inline constexpr uint32_t VudFlushRemoteRequest = 72;
// Each id goes into one transition table below, so the four values must stay distinct from one
// another.
inline constexpr uint32_t VudCloneStorageRemoteRequest = 73;
inline constexpr uint32_t VudCloneRestoreRemoteRequest = 74;
inline constexpr uint32_t VudCloneStorageRemoveRemoteRequest = 75;
}  // namespace sm::type_id

namespace repl::target::tqv {

namespace {

using F = FlushRemoteRequest;
using C = CloneStorageRemoteRequest;
using R = CloneRestoreRemoteRequest;
using D = CloneStorageRemoveRemoteRequest;
// N is the highest state value, not a count: the names run from invalid at 0 to the request's own
// step at 8, so arrays indexed by state need N + 1 = 9 entries.
constexpr uint32_t N = num_drain_states;
constexpr uint16_t wait_version_seconds = 180;
constexpr uint16_t step_seconds = 180;

// The names are listed in the order of drain_state, because the position in the list is the
// state's value; a state added to the enum needs its name at the same place here. `step` must be a
// string literal, since it is joined to the text before it.
#define DRAIN_NAMES(T, step)                                                                                   \
  {                                                                                                            \
    #T "::invalid", #T "::start", #T "::end", #T "::get_device", #T "::wait_version",                          \
        #T "::wait_writeback_complete", #T "::wait_flush_barrier", #T "::wait_flush_complete", #T "::" step \
  }

// Room for one cell per state and event, state 0 included. build() fills the cells from the rule
// lists.
sm::Transition f_cells[(N + 1) * sm::num_events];
const char* const f_names[N + 1] = DRAIN_NAMES(VudFlushRemoteRequest, "flush");
uint16_t f_watch[N + 1] = {};
sm::TransitionTable f_table{sm::num_events, N, f_cells, f_names, f_watch, 0, 0, sm::type_id::VudFlushRemoteRequest};

sm::Transition c_cells[(N + 1) * sm::num_events];
const char* const c_names[N + 1] = DRAIN_NAMES(VudCloneStorageRemoteRequest, "clone");
uint16_t c_watch[N + 1] = {};
// The two tables given 1300 here, this one and the snapshot removal's, are also the two for which
// build() adds sm_abort_timeout rows; the tables given 0 have none.
sm::TransitionTable c_table{sm::num_events, N, c_cells, c_names, c_watch, 0, 1300,
                            sm::type_id::VudCloneStorageRemoteRequest};

sm::Transition r_cells[(N + 1) * sm::num_events];
const char* const r_names[N + 1] = DRAIN_NAMES(VudCloneRestoreRemoteRequest, "restore");
uint16_t r_watch[N + 1] = {};
sm::TransitionTable r_table{sm::num_events, N, r_cells, r_names, r_watch, 0, 0,
                            sm::type_id::VudCloneRestoreRemoteRequest};

#undef DRAIN_NAMES

// As with the drain states, the count equals the last state's value: remove_st is 3, so the arrays
// below hold 4 entries.
enum remove_state : uint16_t { remove_st = sm::end + 1, num_remove_states = remove_st };
sm::Transition d_cells[(num_remove_states + 1) * sm::num_events];
const char* const d_names[num_remove_states + 1] = {
    "VudCloneStorageRemoveRemoteRequest::invalid", "VudCloneStorageRemoveRemoteRequest::start",
    "VudCloneStorageRemoveRemoteRequest::end", "VudCloneStorageRemoveRemoteRequest::remove"};
uint16_t d_watch[num_remove_states + 1] = {};
sm::TransitionTable d_table{sm::num_events, num_remove_states, d_cells, d_names, d_watch, 0, 1300,
                            sm::type_id::VudCloneStorageRemoveRemoteRequest};

// The rows every table of this file shares: cancels ignored, version
// changes ignored outside wait_version, the timeouts, resync events in end.
void common_rows(std::vector<sm::rule>& rows, uint32_t num_states, bool abort, bool watch) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  // The loop begins after start and includes end, so a cancel or version change that reaches a
  // request which has already ended still finds a row. A cancel leaves the state as it is: the
  // request runs on and answers.
  for (uint32_t s = start + 1; s <= num_states; ++s) {
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    // In a watched table, wait_version has its own version_change row that retries the device
    // step; an ignoring row here would compete with it for the same cell.
    if (!watch || s != wait_version_st) rows.push_back({s, version_change, s, null, true});
    if (abort) rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    if (watch) rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
}

// The device step, the drain of the request base, then the request's own
// step on fsync_done. Completions that come early wait for their state.
template <class T>
std::vector<sm::rule> drain_rows(sm::ActionFunc get_device, sm::ActionFunc step, sm::ActionFunc finish) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  // Example: flush_complete and fsync_done both arrive during wait_writeback_complete. Both are
  // deferred; writeback_complete moves the request to wait_flush_barrier, where flush_complete is
  // taken, and fsync_done then finds its row in wait_flush_complete. Without the defer rows an
  // early completion would be lost to the state that needs it.
  const ActionFunc defer = &StateMachine::defer_action;
  std::vector<rule> rows = {
      {start, create, get_device_st, get_device},
      {get_device_st, success, wait_writeback_complete_st, action(&T::wait_writeback_complete)},
      {get_device_st, failure, end, finish},
      {get_device_st, version_mismatch, wait_version_st, null},
      {wait_version_st, version_change, get_device_st, get_device},
      {wait_writeback_complete_st, writeback_complete, wait_flush_barrier_st, action(&T::wait_flush_barrier)},
      {wait_writeback_complete_st, flush_complete, wait_writeback_complete_st, defer},
      {wait_writeback_complete_st, fsync_done, wait_writeback_complete_st, defer},
      {wait_flush_barrier_st, flush_complete, wait_flush_complete_st, action(&T::wait_flush_complete)},
      {wait_flush_barrier_st, fsync_done, wait_flush_barrier_st, defer},
      {wait_flush_complete_st, fsync_done, step_st, step},
      {step_st, success, end, finish},
      {step_st, failure, end, finish},
  };
  // A failed device step goes straight to finish, so finish must cope with a request whose drain
  // and own step did not run. A version mismatch parks the request in wait_version, and a version
  // change starts the device step over.
  return rows;
}

// Fills the cells and watch times in place, then registers the four tables. The arrays and tables
// are defined above it, so they are initialized before this runs.
bool build() {
  using namespace sm;
  std::vector<rule> f_rows =
      drain_rows<F>(action(&F::get_device_step), action(&F::flush), action(&F::finish));
  // The flush sets a watch time just for the version wait; its entries for the drain and the step
  // stay 0.
  f_watch[wait_version_st] = wait_version_seconds;
  common_rows(f_rows, N, false, true);
  for (const rule& r : f_rows) build_cells(f_table, {r});

  std::vector<rule> c_rows =
      drain_rows<C>(action(&C::get_device_step), action(&C::clone), action(&C::finish));
  c_watch[wait_version_st] = wait_version_seconds;
  // The snapshot's own step calls into the store, so it gets a watch time too, unlike the flush's
  // step.
  c_watch[step_st] = step_seconds;
  common_rows(c_rows, N, true, true);
  for (const rule& r : c_rows) build_cells(c_table, {r});

  // The restore drains every kind at once (it holds no request entry of
  // its own, and blocks later entries meanwhile): one event per kind.
  const ActionFunc null = &StateMachine::null_action;
  // get_device_st doubles as the drain state here: success, writeback_complete and flush_complete
  // each run drained() without leaving it, and fsync_done leads on to restore(). The three
  // separate drain states have names in this table but no rows besides the common ones.
  std::vector<rule> r_rows = {
      {start, create, get_device_st, action(&R::get_device_step)},
      {get_device_st, failure, end, action(&R::finish)},
      {get_device_st, version_mismatch, wait_version_st, null},
      {wait_version_st, version_change, get_device_st, action(&R::get_device_step)},
      {get_device_st, success, get_device_st, action(&R::drained)},
      {get_device_st, writeback_complete, get_device_st, action(&R::drained)},
      {get_device_st, flush_complete, get_device_st, action(&R::drained)},
      {get_device_st, fsync_done, step_st, action(&R::restore)},
      {step_st, success, end, action(&R::finish)},
      {step_st, failure, end, action(&R::finish)},
  };
  r_watch[wait_version_st] = wait_version_seconds;
  r_watch[step_st] = step_seconds;
  common_rows(r_rows, N, false, true);
  for (const rule& r : r_rows) build_cells(r_table, {r});

  // Removal has no drain and no version wait. Its step reports done whatever the outcome, and the
  // result travels in status_.
  std::vector<rule> d_rows = {
      {start, create, remove_st, action(&D::remove)},
      {remove_st, done, end, action(&D::reply_step)},
  };
  common_rows(d_rows, num_remove_states, true, false);
  for (const rule& r : d_rows) build_cells(d_table, {r});

  // The && chain stops at the first registration that fails, leaving the later tables
  // unregistered.
  return register_table("VudFlushRemoteRequest", f_table) && register_table("VudCloneStorageRemoteRequest", c_table) &&
         register_table("VudCloneRestoreRemoteRequest", r_table) &&
         register_table("VudCloneStorageRemoveRemoteRequest", d_table);
}
const bool registered = build();

// The status is carried in the pointer value itself, so nothing is allocated or freed and the
// pointer must not be dereferenced. Going through intptr_t keeps the sign: -22 comes back as -22
// from status_of(), and null comes back as 0.
void* status_data(tq::Status s) { return reinterpret_cast<void*>(intptr_t(s.value())); }
tq::Status status_of(void* data) { return tq::Status(int32_t(reinterpret_cast<intptr_t>(data))); }

}  // namespace

// A flush, snapshot or restore answer is the bare status (a stale one
// carries this node's version), as the write-log datastore answers.
static void reply_bare_status(RemoteRequest& r, rpc& reply, tq::Status st) {
  if (st == tq::Status::stale)
    r.init_reply_with_status();
  else
    reply.make_request<net::response_header>(net::response_header{st});
}

// ---------------------------------------------------------------- flush

sm::TransitionTable& FlushRemoteRequest::table() {
  (void)registered;
  return f_table;
}

tq::Status FlushRemoteRequest::check_message(const rpc& msg, dm::dev_id* dev) {
  // The size test is on the contiguous part because the volume id is read directly from data()
  // below.
  if (!msg.has_body() || msg.contig_size() < sizeof(net::flush_req)) {
    LOG_ERROR("flush from node %u refused: %s", unsigned(sender_of(msg).val_), "body too short");
    return tq::Status::invalid_value;
  }
  // A null `dev` asks for the check alone; on refusal the output is left untouched.
  if (dev != nullptr) *dev = wire::load<dm::dev_id>(wire::at(msg.data(), offsetof(net::flush_req, dev_id_)));
  return tq::Status::ok;
}

FlushRemoteRequest::FlushRemoteRequest(DataStore& ds, rpc::uptr msg, dm::dev_id dev)
    : RemoteRequest(table(), ds, std::move(msg)), dev_id_(dev) {
  // msg was moved into the base by now, so the sender and message id must be read from req_msg_.
  tracepoint(tq_request, flush_rr_msg_id, id(), ds_.identity(), sender_of(*req_msg_), dev_id_, mid(),
             uint32_t(req_msg_->msg_id()));
}

// A flush accepts any version, whereas the snapshot request passes the cluster version from its
// message.
void FlushRemoteRequest::get_device_step(sm::Event, void*) { get_device(dev_id_, any_version); }

void FlushRemoteRequest::flush(sm::Event, void*) {
  // The coordinator has every notice of the drained writes before the
  // answer that lets it count on them.
  const net::node_id peer = sender_of(*req_msg_);
  ds_.writeback_done().flush_node(peer);
  ds_.flush_done().flush_node(peer);
  // The reply is left to finish(), which this event triggers, so both notice flushes above come
  // before it.
  send_self(sm::success, nullptr);
}

void FlushRemoteRequest::finish(sm::Event, void*) {
  reply_bare_status(*this, reply_msg_, status_);
  reply();
}

// ---------------------------------------------------------------- snapshot

sm::TransitionTable& CloneStorageRemoteRequest::table() {
  (void)registered;
  return c_table;
}

CloneStorageRemoteRequest::CloneStorageRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body)
    : RemoteRequest(table(), ds, std::move(msg)), req_(body) {
  // The check refused this before the request existed: the snapshot's
  // clearing of an older volume of its id would delete the replica.
  TQ_ASSERT(req_.dev_id_ != req_.clone_dev_id_);
  tracepoint(tq_request, clone_rr_msg_id, id(), ds_.identity(), sender_of(*req_msg_), req_.dev_id_, mid(),
             uint32_t(req_msg_->msg_id()), req_.clone_dev_id_, req_.readonly_);
}

void CloneStorageRemoteRequest::get_device_step(sm::Event, void*) {
  // The version comes from the message header, so a mismatch can send this request through
  // wait_version before it drains anything.
  get_device(req_.dev_id_, req_.hdr_.cluster_version_);
}

void CloneStorageRemoteRequest::clone(sm::Event, void*) {
  DataStore& ds = vud_ds();
  // The old snapshot must go before the new one is made under the same id. A second request with
  // the same ids therefore replaces the first snapshot.
  ds.remove_internal_clone(req_.dev_id_, req_.clone_dev_id_, req_.readonly_);
  status_ = ds.clone(req_.dev_id_, req_.clone_dev_id_, req_.readonly_);
  if (!status_.is_ok())
    LOG_ERROR("snapshot %" PRIu64 " of %" PRIu64 " for node %u failed: %d", req_.clone_dev_id_, req_.dev_id_,
              unsigned(sender_of(*req_msg_).val_), status_.value());
  send_self(status_.is_ok() ? sm::success : sm::failure, status_data(status_));
}

void CloneStorageRemoteRequest::finish(sm::Event e, void* data) {
  // When clone() failed, status_ already holds the reason and is kept. A failure that left status_
  // ok takes its status from the event data, and if that also decodes to ok, as null data does,
  // io_error is answered so that a failure is not reported as success.
  if (e == sm::failure && status_.is_ok()) {
    status_ = status_of(data);
    if (status_.is_ok()) status_ = tq::Status::io_error;
  }
  reply_bare_status(*this, reply_msg_, status_);
  reply();
}

// ---------------------------------------------------------------- restore

sm::TransitionTable& CloneRestoreRemoteRequest::table() {
  (void)registered;
  return r_table;
}

CloneRestoreRemoteRequest::CloneRestoreRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body)
    : RemoteRequest(table(), ds, std::move(msg)), req_(body) {}

// The hold must have been given back by restore() or finish(); if it outlived the request, later
// entries of the replica would stay blocked.
CloneRestoreRemoteRequest::~CloneRestoreRemoteRequest() { TQ_ASSERT(!block_); }

void CloneRestoreRemoteRequest::get_device_step(sm::Event, void*) {
  // The event is returned here rather than sent, because in this table success means that one kind
  // of earlier work has drained. Sending it for the device step would make drained() count a kind
  // that had not completed.
  const sm::Event e = get_device_and_event(req_.dev_id_, any_version, false, false);
  if (e != sm::success) {
    send_self(e, nullptr);
    return;
  }
  // The snapshot is looked up before the barrier is taken, so a missing one fails the request
  // without holding up the replica.
  tq::intrusive_ptr<DeviceInterface> snap = ds_.get_device(req_.clone_dev_id_);
  if (!snap || snap->is_shutdown()) {
    status_ = tq::Status::no_device;
    send_self(sm::failure, nullptr);
    return;
  }
  // Every request of the replica admitted before (writes, reads, flushes)
  // completes, and every later one waits, until the volume is replaced: a
  // write admitted meanwhile would land in the volume that is retired.
  kinds_pending_ = 3;
  // The first set lists the three kinds to wait for and must match kinds_pending_ and the three
  // drained() rows; the second lists what is held back meanwhile. The returned hold has to be kept
  // in block_ until it is released.
  block_ = dev_->barrier.wait(*this, EventSet{EventType::request, EventType::writeback, EventType::flush},
                              all_event_types);
}

void CloneRestoreRemoteRequest::drained(sm::Event e, void*) {
  Device& d = vud_dev();
  // The store is asked for durability as soon as the data is written.
  if (e == sm::writeback_complete && d.vud_stable()) d.sync_upto_last_write();
  TQ_ASSERT(kinds_pending_ > 0);
  // The kinds may finish in any order: the count goes 3, 2, 1, and the call that brings it to 0
  // goes on.
  if (--kinds_pending_ > 0) return;
  if (d.vud_stable()) {
    send_self(sm::fsync_done, nullptr);
    return;
  }
  // On a volume that is not stable, the sync is requested here on behalf of this request, which
  // stays in get_device_st until fsync_done arrives.
  d.sync_upto_last_shm_release(this);
}

void CloneRestoreRemoteRequest::restore(sm::Event, void*) {
  // The source snapshot comes before the replica being replaced in the arguments. The hold is
  // still in place during the call and is released afterwards whether or not it succeeded.
  status_ = ds_.migrate(dev_->ds_pool_id(), req_.clone_dev_id_, req_.dev_id_);
  if (!status_.is_ok())
    LOG_ERROR("restore of %" PRIu64 " from %" PRIu64 " for node %u failed: %d", req_.dev_id_, req_.clone_dev_id_,
              unsigned(sender_of(*req_msg_).val_), status_.value());
  // The replica takes requests again, on its new volume.
  if (block_) dev_->barrier.release(*this, block_);
  // Success is sent even after a failed migrate: both outcomes lead to finish(), which answers
  // from status_.
  send_self(sm::success, nullptr);
}

void CloneRestoreRemoteRequest::finish(sm::Event, void*) {
  // Covers a request that ends without reaching restore(); after restore() there is no hold left
  // to release. Releasing comes before the reply, so the peer is answered with the replica open
  // again.
  if (block_) dev_->barrier.release(*this, block_);
  reply_bare_status(*this, reply_msg_, status_);
  reply();
}

// ---------------------------------------------------------------- snapshot removal

sm::TransitionTable& CloneStorageRemoveRemoteRequest::table() {
  (void)registered;
  return d_table;
}

tq::Status CloneStorageRemoveRemoteRequest::check_message(const rpc& msg, net::remove_clone_req* out) {
  if (!msg.has_body() || msg.contig_size() < sizeof(net::remove_clone_req)) {
    LOG_ERROR("remove_clone from node %u refused: %s", unsigned(sender_of(msg).val_), "body too short");
    return tq::Status::invalid_value;
  }
  // The body is copied out, so the caller's structure does not depend on the message's lifetime.
  if (out != nullptr) *out = wire::load<net::remove_clone_req>(msg.data());
  return tq::Status::ok;
}

CloneStorageRemoveRemoteRequest::CloneStorageRemoveRemoteRequest(DataStore& ds, rpc::uptr msg,
                                                                 const net::remove_clone_req& body)
    : RemoteRequest(table(), ds, std::move(msg)), req_(body) {}

void CloneStorageRemoveRemoteRequest::remove(sm::Event, void*) {
  // Read once, so every branch below judges the same node state. Storage being down takes
  // precedence in each refusal: with it down the answer is no_space even if the ids are unknown
  // too, and with it up an unknown dev_id_ gives no_entry.
  const bool storage_down = ds_.this_node_state() == NodeState::storage_down;
  if (ds_.get_device(req_.clone_id_)) {
    // The id names a volume stored here, not a snapshot of dev_id_.
    status_ = storage_down ? tq::Status::no_space : tq::Status::no_entry;
  } else if (storage_down) {
    status_ = tq::Status::no_space;
  } else if (tq::intrusive_ptr<DeviceInterface> dev = ds_.get_device(req_.dev_id_);
             !dev || dev->is_shutdown() || !dev->device_state()->has_local_storage()) {
    status_ = tq::Status::no_entry;
  } else {
    // An absent snapshot is nothing to remove.
    vud_ds().remove_internal_clone(req_.dev_id_, req_.clone_id_, true);
    status_ = tq::Status::ok;
  }
  // Sent on every path, refusals included, so each removal gets its one answer through
  // reply_step().
  send_self(sm::done, nullptr);
}

void CloneStorageRemoveRemoteRequest::reply_step(sm::Event, void*) {
  // The status goes out as it is, with no stale case, since removal does not compare versions.
  reply_msg_.make_request<net::response_header>(net::response_header{status_});
  reply();
}

}  // namespace repl::target::tqv
