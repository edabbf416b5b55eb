/*
 * Runs three peer requests on a replica's snapshots, creation, removal and restore, each as its
 * own state machine with a table built at load time. Actions start work or post an event, and the
 * table maps the event that comes back to the next action. Creation drains the replica's cache,
 * takes a slot in the clone pool and then clones. Restore holds back new writes and flushes, syncs
 * the log and swaps the storage. Log reservations, the pool slot and the barrier hold must be
 * given back before a request ends; the final step or the clone step does so.
 */
#include "fsstore/clone_remote_requests.h"

#include <cinttypes>
#include <cstring>

#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/read_remote_request.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/migrate.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

using C = CloneStorageRemoteRequest;
using D = CloneStorageRemoveRemoteRequest;
using R = CloneRestoreRemoteRequest;

sm::Transition c_cells[(C::num_states + 1) * sm::num_events];
// Indexed by state number, starting with the invalid state, so the order must match the state
// enum; the same goes for d_names and r_names.
const char* const c_names[C::num_states + 1] = {
    "CloneStorageRemoteRequest::invalid",     "CloneStorageRemoteRequest::start",
    "CloneStorageRemoteRequest::end",         "CloneStorageRemoteRequest::clone",
    "CloneStorageRemoteRequest::flush_io",    "CloneStorageRemoteRequest::get_device",
    "CloneStorageRemoteRequest::log_reserve", "CloneStorageRemoteRequest::reserve_clone",
    "CloneStorageRemoteRequest::wait_version"};
uint16_t c_watch[C::num_states + 1] = {};
sm::TransitionTable c_table{sm::num_events, C::num_states, c_cells, c_names, c_watch, 0, 1300,
                            sm::type_id::CloneStorageRemoteRequest};

sm::Transition d_cells[(D::num_states + 1) * sm::num_events];
const char* const d_names[D::num_states + 1] = {"CloneStorageRemoveRemoteRequest::invalid",
                                                "CloneStorageRemoveRemoteRequest::start",
                                                "CloneStorageRemoveRemoteRequest::end",
                                                "CloneStorageRemoveRemoteRequest::remove"};
uint16_t d_watch[D::num_states + 1] = {};
sm::TransitionTable d_table{sm::num_events, D::num_states, d_cells, d_names, d_watch, 0, 1300,
                            sm::type_id::CloneStorageRemoveRemoteRequest};

sm::Transition r_cells[(R::num_states + 1) * sm::num_events];
const char* const r_names[R::num_states + 1] = {
    "CloneRestoreRemoteRequest::invalid",          "CloneRestoreRemoteRequest::start",
    "CloneRestoreRemoteRequest::end",              "CloneRestoreRemoteRequest::flush_sync_dones",
    "CloneRestoreRemoteRequest::get_device",       "CloneRestoreRemoteRequest::migrate",
    "CloneRestoreRemoteRequest::sync_done_log_flush", "CloneRestoreRemoteRequest::sync_done_log_reserve",
    "CloneRestoreRemoteRequest::wait_version"};
uint16_t r_watch[R::num_states + 1] = {};
sm::TransitionTable r_table{sm::num_events, R::num_states, r_cells, r_names, r_watch, 0, 0,
                            sm::type_id::CloneRestoreRemoteRequest};

// Fills the three tables from rule lists and registers them. A null action in a row means that the
// event only changes the state, or is accepted without effect where the state stays the same.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  c_watch[C::clone_st] = 120;
  c_watch[C::wait_version_st] = 180;
  r_watch[R::wait_version_st] = 180;
  std::vector<rule> c_rows = {
      {start, create, C::get_device_st, action(&C::get_device_step)},
      {C::get_device_st, success, C::log_reserve_st, action(&C::log_reserve)},
      {C::get_device_st, failure, end, action(&C::reply_step)},
      {C::get_device_st, version_mismatch, C::wait_version_st, null},
      {C::wait_version_st, version_change, C::get_device_st, action(&C::get_device_step)},
      {C::log_reserve_st, success, C::flush_io_st, action(&C::flush_io)},
      {C::flush_io_st, success, C::reserve_clone_st, action(&C::reserve_clone)},
      {C::flush_io_st, failure, end, action(&C::reply_step)},
      {C::reserve_clone_st, clone_reserved, C::clone_st, action(&C::clone)},
      {C::clone_st, success, end, action(&C::reply_step)},
      {C::clone_st, failure, end, action(&C::reply_step)},
  };
  for (uint32_t s = start + 1; s <= C::num_states; ++s) {
    c_rows.push_back({s, cancel_local, s, null, true});
    c_rows.push_back({s, cancel_remote, s, null, true});
    // wait_version_st is left out because version_change has a real row there, which looks the
    // device up again; a null row for the same pair would compete with it.
    if (s != C::wait_version_st) c_rows.push_back({s, version_change, s, null, true});
    c_rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    c_rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) c_rows.push_back({end, e, end, null, true});
  for (const rule& r : c_rows) build_cells(c_table, {r});

  std::vector<rule> d_rows = {
      {start, create, D::remove_st, action(&D::remove)},
      {D::remove_st, done, end, action(&D::reply_step)},
  };
  for (uint32_t s : {uint32_t(D::remove_st), uint32_t(end)}) {
    d_rows.push_back({s, cancel_local, s, null, true});
    d_rows.push_back({s, cancel_remote, s, null, true});
    d_rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success, version_change})
    d_rows.push_back({end, e, end, null, true});
  for (const rule& r : d_rows) build_cells(d_table, {r});

  // The success that leaves get_device_st has a null action because barrier_done, which posts it,
  // starts the next wait itself. The following success, received in flush_sync_dones_st, is the
  // one that runs log_reserve.
  std::vector<rule> r_rows = {
      {start, create, R::get_device_st, action(&R::get_device_step)},
      // The earlier writes, writebacks and flushes of the replica complete.
      {R::get_device_st, write_complete, R::get_device_st, action(&R::barrier_done), true},
      {R::get_device_st, writeback_complete, R::get_device_st, action(&R::barrier_done), true},
      {R::get_device_st, flush_complete, R::get_device_st, action(&R::barrier_done), true},
      {R::get_device_st, success, R::flush_sync_dones_st, null},
      {R::get_device_st, failure, end, action(&R::finish)},
      {R::get_device_st, version_mismatch, R::wait_version_st, null},
      {R::wait_version_st, version_change, R::get_device_st, action(&R::get_device_step)},
      {R::flush_sync_dones_st, success, R::sync_done_log_reserve_st, action(&R::log_reserve)},
      {R::flush_sync_dones_st, failure, end, action(&R::finish)},
      {R::sync_done_log_reserve_st, success, R::sync_done_log_flush_st, action(&R::sync_log)},
      {R::sync_done_log_flush_st, success, R::migrate_st, action(&R::migrate)},
      {R::sync_done_log_flush_st, failure, end, action(&R::finish)},
      {R::migrate_st, success, end, action(&R::finish)},
  };
  for (uint32_t s = start + 1; s <= R::num_states; ++s) {
    r_rows.push_back({s, cancel_local, s, null, true});
    r_rows.push_back({s, cancel_remote, s, null, true});
    if (s != R::wait_version_st) r_rows.push_back({s, version_change, s, null, true});
    r_rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) r_rows.push_back({end, e, end, null, true});
  for (const rule& r : r_rows) build_cells(r_table, {r});
  return register_table("CloneStorageRemoteRequest", c_table) &&
         register_table("CloneStorageRemoveRemoteRequest", d_table) &&
         register_table("CloneRestoreRemoteRequest", r_table);
}
// Runs during static initialization. It stands after the tables and their arrays because objects
// in one source file are initialized in order of definition.
const bool registered = build();

// Carries a status through an event's data pointer by value, so nothing is allocated or freed. A
// value of -5 is widened to pointer size here and narrowed back to -5 by status_of; a null pointer
// reads back as 0.
void* status_data(tq::Status s) { return reinterpret_cast<void*>(intptr_t(s.value())); }
tq::Status status_of(void* data) { return tq::Status(int32_t(reinterpret_cast<intptr_t>(data))); }

}  // namespace

// Fills the body that the request constructors take, so it has to succeed first. On a wrong size
// the output is untouched, but when the two ids are equal it has already been written, so callers
// must go by the status.
tq::Status read_clone_body(const rpc& msg, net::clone_req& out) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  const net::node_id from = message_sender(msg);
  // The form follows what arrived, not the capabilities of the moment: a
  // sender's view of them may differ from this node's while they change.
  if (len == sizeof(net::clone_req)) {
    out = wire::load<net::clone_req>(msg.data());
  } else if (len == sizeof(net::v2::clone_req)) {
    out = net::clone_req(wire::load<net::v2::clone_req>(msg.data()));
  } else {
    LOG_ERROR("clone from node %u refused: body of %zu bytes", unsigned(from.val_), len);
    return tq::Status::invalid_value;
  }
  if (out.dev_id_ == out.clone_dev_id_) {
    // Its removal of an older snapshot of that id would free the volume's
    // own storage.
    LOG_ERROR("clone from node %u refused: snapshot id %" PRIu64 " is the volume's", unsigned(from.val_),
              out.dev_id_);
    return tq::Status::invalid_value;
  }
  return tq::Status::ok;
}

// ---------------------------------------------------------------- snapshot creation

CloneStorageRemoteRequest::CloneStorageRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body)
    : RemoteRequest(table(), ds, std::move(msg)), fs_ds_(ds), req_(body), tx_(this) {
  // Reads the sender and id through req_msg_, since msg was moved into the base class.
  tracepoint(tq_request, clone_rr_msg_id, id(), ds.identity(), message_sender(*req_msg_), req_.dev_id_, mid(),
             uint32_t(req_msg_->msg_id()), req_.clone_dev_id_, req_.readonly_);
}

// Both reservations must be back by now: reply_step returns the log's and clone returns the
// pool's.
CloneStorageRemoteRequest::~CloneStorageRemoteRequest() {
  TQ_ASSERT(tx_.reserved() == 0);
  TQ_ASSERT(req_reservation_.reserved() == 0);
}

sm::TransitionTable& CloneStorageRemoteRequest::table() {
  (void)registered;
  return c_table;
}

// On version_mismatch the machine rests in wait_version_st until a version_change runs this step
// again.
void CloneStorageRemoteRequest::get_device_step(sm::Event, void*) {
  get_device(req_.dev_id_, req_.hdr_.cluster_version_);
}

void CloneStorageRemoteRequest::log_reserve(sm::Event, void*) {
  // Pays for the pad record that closes the log page being filled.
  fs_ds_.log().reserve(tx_, 0, 0, sched::parameters(sched::user_io, sched::queue_parameters{0, 1}, 0));
}

void CloneStorageRemoteRequest::flush_io(sm::Event, void*) {
  io::cache& cache = dev_->local_cache();
  // The callback is registered before the flush, so a cache that empties during the flush is not
  // missed. It captures a bare pointer, so the request must stay alive until the callback has run.
  // The status travels in the event's data for reply_step to decode.
  cache.add_cache_empty_cb([this](tq::Status st) {
    send_event(st.is_ok() ? sm::success : sm::failure, status_data(st));
  });
  // The logged writes are written back without waiting for the page to
  // fill; an empty cache has nothing to write back.
  if (!cache.empty()) fs_ds_.log().flush(tx_);
}

// Does not go on to clone directly: clone_reserved moves the machine on once the pool grants the
// one unit asked for.
void CloneStorageRemoteRequest::reserve_clone(sm::Event, void*) {
  fs_ds_.clone_req_pool().acquire(1, req_reservation_, *this, sm::clone_reserved, sched::user_io);
}

void CloneStorageRemoteRequest::clone(sm::Event, void*) {
  // An older snapshot under the same id goes first, so the new one does not meet its leftovers.
  static_cast<Device*>(dev_.get())->remove_clone(req_.clone_dev_id_);
  status_ = fs_ds_.clone(req_.dev_id_, req_.clone_dev_id_, req_.readonly_);
  if (status_ == tq::Status::no_mem)
    LOG_ERROR("dev %" PRIu64 " snapshot %" PRIu64 " create failed due to low memory", req_.dev_id_,
              req_.clone_dev_id_);
  // Released on success and failure alike, before the reply, so that another snapshot waiting for
  // the pool can start. Without it the destructor's assertion would fail.
  fs_ds_.clone_req_pool().release(req_reservation_);
  send_self(status_.is_ok() ? sm::success : sm::failure, nullptr);
}

// A snapshot answer is the bare status (a stale one carries the version).
void CloneStorageRemoteRequest::reply_status() {
  if (status_ == tq::Status::stale)
    init_reply_with_status();
  else
    reply_msg_.make_request<net::response_header>(net::response_header{status_});
}

// Ensures that a failure is never answered as ok. When the status is still ok, the event's data is
// decoded, as for a failed flush_io; if that gives ok too, as null data would, io_error is used. A
// failed clone has set the status itself, so its null data is not read.
void CloneStorageRemoteRequest::reply_step(sm::Event e, void* data) {
  if (e == sm::failure && status_.is_ok()) {
    status_ = status_of(data);
    if (status_.is_ok()) status_ = tq::Status::io_error;
  }
  // Also reached when the device lookup failed, before log_reserve had run.
  fs_ds_.log().unreserve(tx_);
  reply_status();
  reply();
}

// ---------------------------------------------------------------- snapshot removal

tq::Status CloneStorageRemoveRemoteRequest::check_message(const rpc& msg) {
  // Accepts longer bodies as well, unlike read_clone_body, because the constructor reads just the
  // two ids at fixed offsets. A message without a body is refused.
  if (msg.has_body() && msg.contig_size() >= sizeof(net::remove_clone_req)) return tq::Status::ok;
  LOG_ERROR("remove_clone from node %u refused: %s", unsigned(message_sender(msg).val_), "body too short");
  return tq::Status::invalid_value;
}

CloneStorageRemoveRemoteRequest::CloneStorageRemoveRemoteRequest(DataStore& ds, rpc::uptr msg)
    : RemoteRequest(table(), ds, std::move(msg)), fs_ds_(ds) {
  const uint8_t* p = req_msg_->data();
  dev_id_ = wire::load<dm::dev_id>(wire::at(p, offsetof(net::remove_clone_req, dev_id_)));
  clone_id_ = wire::load<dm::dev_id>(wire::at(p, offsetof(net::remove_clone_req, clone_id_)));
}

sm::TransitionTable& CloneStorageRemoveRemoteRequest::table() {
  (void)registered;
  return d_table;
}

void CloneStorageRemoveRemoteRequest::run() { send_start_event(sm::create, nullptr); }

// Settles the answer in a single step. With this node's storage down each branch gives no_space,
// so the storage is touched only when it is up, the volume is present and running, and it has
// local storage.
void CloneStorageRemoveRemoteRequest::remove(sm::Event, void*) {
  const bool storage_down = fs_ds_.this_node_state() == NodeState::storage_down;
  const tq::Status missing = storage_down ? tq::Status::no_space : tq::Status::no_entry;
  if (fs_ds_.get_device(clone_id_)) {
    // The id names a volume stored here, not a snapshot of dev_id_.
    status_ = missing;
  } else if (tq::intrusive_ptr<DeviceInterface> dev = fs_ds_.get_device(dev_id_); !dev) {
    status_ = missing;
  } else if (storage_down) {
    status_ = tq::Status::no_space;
  } else if (dev->is_shutdown() || !dev->device_state()->has_local_storage()) {
    status_ = tq::Status::no_entry;
  } else {
    // dev, declared in the condition above, stays in scope through the whole else chain, so the
    // device is still referenced during this call.
    static_cast<Device*>(dev.get())->remove_clone(clone_id_);
    status_ = tq::Status::ok;
  }
  send_self(sm::done, nullptr);
}

// There is no stale case here, as this request never compares versions.
void CloneStorageRemoveRemoteRequest::reply_step(sm::Event, void*) {
  reply_msg_.make_request<net::response_header>(net::response_header{status_});
  reply();
}

// ---------------------------------------------------------------- restore

CloneRestoreRemoteRequest::CloneRestoreRemoteRequest(DataStore& ds, rpc::uptr msg, const net::clone_req& body)
    : RemoteRequest(table(), ds, std::move(msg)), fs_ds_(ds), req_(body), tx_(this) {}

CloneRestoreRemoteRequest::~CloneRestoreRemoteRequest() { TQ_ASSERT(tx_.reserved() == 0); }

sm::TransitionTable& CloneRestoreRemoteRequest::table() {
  (void)registered;
  return r_table;
}

void CloneRestoreRemoteRequest::get_device_step(sm::Event, void*) {
  // Passes the event on as it is, because this table has rows for both failure and
  // version_mismatch.
  const sm::Event e = get_device_and_event(req_.dev_id_, any_version, false, false);
  if (e != sm::success) {
    send_self(e, nullptr);
    return;
  }
  {
    // The snapshot must itself be found as a running device here. The inner scope drops the
    // reference before the wait for earlier writes begins.
    tq::intrusive_ptr<DeviceInterface> snap = fs_ds_.get_device(req_.clone_dev_id_);
    if (!snap || snap->is_shutdown()) {
      status_ = tq::Status::no_device;
      send_self(sm::failure, nullptr);
      return;
    }
  }
  // New writes and flushes of the replica wait until its storage is
  // replaced: one landing in the old file meanwhile would be lost.
  const EventSet waited{EventType::write, EventType::writeback, EventType::flush};
  // One completion is owed for each of the three waited types, and the count is set before the
  // wait so that an early completion finds it. Writebacks are waited for but, unlike writes and
  // flushes, new ones are not in the held set.
  barrier_events_ = 3;
  qb_ = dev_->barrier.wait(*this, waited, EventSet{EventType::write, EventType::flush});
}

// Counts 3, 2, 1, 0 in whatever order the completions arrive, and goes on only at 0. The first
// success must be posted before wait_flush: an answer that came while still in get_device_st would
// be taken for that transition. Without an accumulator the second success is posted here, so the
// machine takes the same path.
void CloneRestoreRemoteRequest::barrier_done(sm::Event, void*) {
  TQ_ASSERT(barrier_events_ > 0);
  if (--barrier_events_ > 0) return;
  // On to flush_sync_dones; the accumulator's answer moves on from there.
  send_self(sm::success, nullptr);
  if (SyncDoneAccumulator* a = fs_ds_.fsync_done_accumulator())
    a->wait_flush(*this);
  else
    send_self(sm::success, nullptr);
}

void CloneRestoreRemoteRequest::log_reserve(sm::Event, void*) {
  fs_ds_.log().reserve(tx_, 0, 0, sched::parameters(sched::user_io, sched::queue_parameters{0, 1}, 0));
}

void CloneRestoreRemoteRequest::sync_log(sm::Event, void*) {
  Log& log = fs_ds_.log();
  // Taking the log's current position as the commit point makes the sync cover what was logged up
  // to now, including records written by the flush just waited for.
  tx_.set_commit_lsn(log.lsn());
  tq::ignore(log.tx_wait_sync(tx_), "the machine learns the outcome as success or failure");
}

void CloneRestoreRemoteRequest::migrate(sm::Event, void*) {
  // The qualified name is needed because this member function hides the free function.
  status_ = repl::target::migrate(fs_ds_, dev_->ds_pool_id(), req_.dev_id_, req_.clone_dev_id_);
  // Posted even if the migration failed, since migrate_st has no failure row; the status carries
  // the real outcome to finish.
  send_self(sm::success, nullptr);
}

void CloneRestoreRemoteRequest::reply_status() {
  if (status_ == tq::Status::stale)
    init_reply_with_status();
  else
    reply_msg_.make_request<net::response_header>(net::response_header{status_});
}

void CloneRestoreRemoteRequest::finish(sm::Event e, void*) {
  // Covers failures that bring no status of their own, such as a failed log sync.
  if (e == sm::failure && status_.is_ok()) status_ = tq::Status::io_error;
  // The mask is empty when the request failed before the barrier wait, and dev_ may then be unset.
  // Otherwise the hold is released on every path, or the replica's writes would stay blocked.
  // After a restore it comes after migrate, so the waiting writes go to the new storage.
  if (qb_.mask().any()) dev_->barrier.release(*this, qb_);
  fs_ds_.log().unreserve(tx_);
  reply_status();
  reply();
}

}  // namespace repl::target
