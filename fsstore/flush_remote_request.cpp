#include "fsstore/flush_remote_request.h"

#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/read_remote_request.h"
#include "fsstore/writeback.h"
#include "fsstore/writeback_buf.h"
#include "messaging/request_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

using F = FlushRemoteRequest;

sm::Transition cells[(F::num_states + 1) * sm::num_events];
const char* const names[F::num_states + 1] = {
    "FlushRemoteRequest::invalid",     "FlushRemoteRequest::start",       "FlushRemoteRequest::end",
    "FlushRemoteRequest::cleanup",     "FlushRemoteRequest::flush",       "FlushRemoteRequest::flush_wait",
    "FlushRemoteRequest::force_sync",  "FlushRemoteRequest::get_device",  "FlushRemoteRequest::log_reserve",
    "FlushRemoteRequest::wait_version", "FlushRemoteRequest::wait_write_complete",
    "FlushRemoteRequest::wait_writeback_complete"};
uint16_t watch[F::num_states + 1] = {};
sm::TransitionTable frr_table{sm::num_events, F::num_states, cells, names, watch, 0, F::abort_seconds,
                              sm::type_id::FlushRemoteRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  watch[F::wait_version_st] = F::wait_version_seconds;
  std::vector<rule> rows = {
      // An empty log reservation: the flush queues behind the writes that
      // wait for log space, and pays for closing the log's open page.
      {start, create, F::log_reserve_st, action(&F::log_reserve)},
      {F::log_reserve_st, success, F::get_device_st, action(&F::get_device_step)},
      {F::get_device_st, success, F::wait_write_complete_st, action(&F::wait_write_complete)},
      {F::get_device_st, failure, end, action(&F::reply_step)},
      {F::get_device_st, version_mismatch, F::wait_version_st, null},
      {F::wait_version_st, version_change, F::get_device_st, action(&F::get_device_step)},
      // Every earlier write finished its request step: the log up to its
      // current end must reach the disk.
      {F::wait_write_complete_st, write_complete, F::flush_st, action(&F::flush)},
      {F::wait_write_complete_st, flush_complete, F::wait_write_complete_st, defer},
      {F::wait_write_complete_st, writeback_complete, F::wait_write_complete_st, defer},
      {F::flush_st, success, F::wait_writeback_complete_st, action(&F::wait_writeback_complete)},
      {F::flush_st, failure, F::cleanup_st, action(&F::cleanup)},
      {F::flush_st, flush_complete, F::flush_st, defer},
      {F::flush_st, writeback_complete, F::flush_st, defer},
      {F::wait_writeback_complete_st, success, F::flush_wait_st, null},
      {F::wait_writeback_complete_st, writeback_complete, F::flush_wait_st, action(&F::writeback_complete)},
      {F::wait_writeback_complete_st, flush_complete, F::wait_writeback_complete_st, defer},
      {F::flush_wait_st, flush_complete, F::force_sync_st, action(&F::force_sync)},
      {F::flush_wait_st, success, F::flush_wait_st, null},
      {F::flush_wait_st, failure, end, action(&F::reply_step)},
      {F::force_sync_st, success, end, action(&F::reply_step)},
      // The log gave the sync up: the request still waits for every event
      // the barrier owes it before it ends.
      {F::cleanup_st, flush_complete, F::cleanup_st, action(&F::cleanup_flush_complete)},
      {F::cleanup_st, writeback_complete, F::cleanup_st, action(&F::cleanup_writeback_complete)},
      {F::cleanup_st, success, end, action(&F::reply_step)},
  };
  for (uint32_t s = start + 1; s <= F::num_states; ++s) {
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    if (s != F::wait_version_st) rows.push_back({s, version_change, s, null, true});
    rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(frr_table, {r});
  return register_table("FlushRemoteRequest", frr_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& FlushRemoteRequest::table() {
  (void)registered;
  return frr_table;
}

tq::Status FlushRemoteRequest::check_message(const rpc& msg) {
  if (msg.has_body() && msg.contig_size() >= sizeof(net::flush_req)) return tq::Status::ok;
  const net::node_id from = message_sender(msg);
  LOG_ERROR("flush from node %u refused: %s", unsigned(from.val_), "body too short");
  return tq::Status::invalid_value;
}

FlushRemoteRequest::FlushRemoteRequest(DataStore& ds, rpc::uptr msg)
    : RemoteRequest(table(), ds, std::move(msg)), fs_ds_(ds), tx_(this) {
  const uint8_t* p = req_msg_->data();
  dev_id_ = wire::load<dm::dev_id>(wire::at(p, offsetof(net::flush_req, dev_id_)));
  flags_ = wire::load<uint32_t>(wire::at(p, offsetof(net::flush_req, flags_)));
  tracepoint(tq_request, flush_rr_msg_id, id(), ds.identity(), sender(), dev_id_, mid(),
             uint32_t(req_msg_->msg_id()));
}

FlushRemoteRequest::~FlushRemoteRequest() {
  // Every path to the end gives the log reservation back first.
  TQ_ASSERT(tx_.reserved() == 0);
}

Device& FlushRemoteRequest::fs_dev() const { return *static_cast<Device*>(dev_ref_.get()); }

net::node_id FlushRemoteRequest::sender() const { return message_sender(*req_msg_); }

// ---------------------------------------------------------------- actions

void FlushRemoteRequest::log_reserve(sm::Event, void*) {
  fs_ds_.log().reserve(tx_, 0, 0, sched::parameters(sched::user_io, sched::queue_parameters{0, 1}, 0));
}

void FlushRemoteRequest::get_device_step(sm::Event, void*) {
  dev_ref_ = ds_.get_device(dev_id_);
  // A flush checks no version and does not enter the barrier.
  send_self(get_device_and_event(dev_id_, any_version, false, false), nullptr);
}

void FlushRemoteRequest::wait_write_complete(sm::Event, void*) {
  if (!dev_ref_) dev_ref_ = tq::intrusive_ptr<DeviceInterface>(dev_.get(), tq::ref_action::clone);
  // The replica's next writes are synced as their data reaches the file:
  // a flush after each write then finds its write's data stable or being
  // synced, instead of starting that sync itself.
  auto& wb = io::writeback_list::instance_;
  // Flushes one after another: the replica logs its data from the next
  // quiet point on, so that a durable write costs the log's commit alone.
  // The switch's wait comes before this flush's own, so this flush waits
  // for it (and for the writes before it, as it would anyway).
  if (multi_node()) fs_dev().flush_for_auto_log_data(wb.flushed_within(fs_dev(), Device::auto_log_window));
  wb.flush_arrived(fs_dev());
  logs_data_ = fs_dev().log_data();
  if (!logs_data_) {
    wait_set_.set(EventType::writeback);
  } else {
    // The log makes the earlier writes durable, but each stays in the
    // barrier (its request kind) until a pool sync has made its data in
    // the replica file stable, and the barrier lets this flush go only
    // once every earlier flush's generation has ended. Left to the flush
    // timer, that sync held the next flush of a write-then-flush stream
    // for 100-200 ms; asked for now, it runs while this flush's own log
    // write does, and the buffers written back after this call ask for
    // the sync themselves (add_flushq).
    io::writeback_list::instance_.flush_device_bufs(fs_dev());
  }
  Barrier::AcquiredInstance none = dev_ref_->barrier.wait(*this, wait_set_, EventSet());
  TQ_ASSERT(none.mask().none());
}

void FlushRemoteRequest::flush(sm::Event, void*) {
  wait_set_.reset(EventType::write);
  Log& log = fs_ds_.log();
  tx_.set_commit_lsn(log.lsn());
  tq::ignore(log.tx_wait_sync(tx_), "the machine learns the outcome as success or failure");
}

void FlushRemoteRequest::wait_writeback_complete(sm::Event, void*) {
  // The log sync made every earlier write of a replica that logs its data
  // durable; otherwise the data must reach the replica file first.
  if (logs_data_) send_self(sm::success, nullptr);
}

void FlushRemoteRequest::writeback_complete(sm::Event, void*) {
  wait_set_.reset(EventType::writeback);
  io::writeback_list::instance_.flush_device_bufs(fs_dev());
}

void FlushRemoteRequest::force_sync(sm::Event, void*) {
  wait_set_.reset(EventType::flush);
  // A multi-node flush leaves the pool sync to the writes' own flush, and a
  // replica that logs its data is durable with the log.
  if (multi_node() || logs_data_) {
    send_self(sm::success, nullptr);
    return;
  }
  io::force_sync(fs_dev(), this);
}

void FlushRemoteRequest::cleanup(sm::Event, void*) {
  // The earlier writes may not be durable: the sender must not count on
  // them (the status was left at 0 here before, which told it they were).
  if (status_.is_ok()) status_ = tq::Status::io_error;
  if (wait_set_.none()) send_self(sm::success, nullptr);
}

void FlushRemoteRequest::cleanup_flush_complete(sm::Event e, void* data) {
  wait_set_.reset(EventType::flush);
  cleanup(e, data);
}

void FlushRemoteRequest::cleanup_writeback_complete(sm::Event e, void* data) {
  wait_set_.reset(EventType::writeback);
  cleanup(e, data);
}

void FlushRemoteRequest::reply_step(sm::Event, void*) {
  // The flush-done notices for the sender leave ahead of this answer.
  ds_.flush_done().flush_node(sender());
  fs_ds_.log().unreserve(tx_);
  // A flush answer is the bare status (the stale answer carries the version).
  if (status_ == tq::Status::stale)
    init_reply_with_status();
  else
    reply_msg_.make_request<net::response_header>(net::response_header{status_});
  RemoteRequest::reply();
}

}  // namespace repl::target
