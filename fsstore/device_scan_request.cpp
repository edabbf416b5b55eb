/*
 * Walks one replica's bad-block list, asks the node the volume is attached to for a repairing read
 * of the listed blocks, and reports the counts; a second, short machine answers the message that
 * starts such scans. Steps do not call each other: a step sends its own machine an event, or waits
 * for a credit or a reply, and the transition table picks what runs next. List position, credit,
 * retry count and results live in the request between steps. start_scan must come first, since it
 * checks the monitor pointer that later steps use unchecked.
 */
#include "fsstore/device_scan_request.h"

#include <cinttypes>
#include <vector>

#include "control/engine/node_transport.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

using D = DeviceScanRequest;

// The client read's flags: read_resync (bit 18) has the attached node read
// every current copy and repair those whose blocks disagree or fail;
// bypass_cache (bit 20) keeps it from answering out of its own cache, which
// would reach no replica and repair nothing while the answer says 0.
constexpr uint32_t read_resync_flag = uint32_t(1) << 18;
constexpr uint32_t bypass_cache_flag = uint32_t(1) << 20;

// num_states is the highest state number, not a count, so the tables need one row more to make
// room for number 0.
sm::Transition cells[(D::num_states + 1) * sm::num_events];
// Indexed by state number: the order must follow scan_state, so a new state has to be put at the
// same place in both.
const char* const names[D::num_states + 1] = {
    "DeviceScanRequest::invalid",          "DeviceScanRequest::start",           "DeviceScanRequest::end",
    "DeviceScanRequest::iterator_pause",   "DeviceScanRequest::make_reservation", "DeviceScanRequest::process_block",
    "DeviceScanRequest::process_response", "DeviceScanRequest::set_up_iterator"};
uint16_t watch[D::num_states + 1] = {};
sm::TransitionTable dsr_table{sm::num_events, D::num_states, cells, names, watch, 0, 0, sm::type_id::DeviceScanRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  // A row reads state, event, next state, action. One damaged block runs set_up_iterator,
  // make_reservation, process_block, then on receive_reply process_response, and back through
  // make_reservation to process_block, which finds the end of the list and finishes.
  std::vector<rule> rows = {
      {start, create, D::set_up_iterator_st, action(&D::set_up_iterator)},
      {D::set_up_iterator_st, success, D::make_reservation_st, action(&D::make_reservation)},
      {D::set_up_iterator_st, failure, end, action(&D::finish)},
      {D::make_reservation_st, success, D::process_block_st, action(&D::process_block)},
      {D::make_reservation_st, failure, end, action(&D::finish)},
      {D::process_block_st, success, end, action(&D::finish)},
      {D::process_block_st, failure, end, action(&D::finish)},
      {D::process_block_st, no_pending_io, D::iterator_pause_st, action(&D::iterator_pause)},
      {D::process_block_st, receive_reply, D::process_response_st, action(&D::process_response)},
      {D::process_block_st, timer_expired, D::process_block_st, defer},
      {D::process_response_st, success, D::make_reservation_st, action(&D::make_reservation)},
      {D::process_response_st, repeat, D::make_reservation_st, action(&D::make_reservation)},
      {D::process_response_st, timer_expired, end, action(&D::finish)},
      {D::iterator_pause_st, success, D::process_block_st, action(&D::process_block)},
      {D::iterator_pause_st, timer_expired, end, action(&D::finish)},
      // A stop while the list is set up or a credit is awaited is held too:
      // the credit's grant still has to arrive, and the next block step
      // ends the scan "interrupted".
      {D::set_up_iterator_st, timer_expired, D::set_up_iterator_st, defer},
      {D::make_reservation_st, timer_expired, D::make_reservation_st, defer},
  };
  // Cancel events change nothing in these states, end included; a running scan is stopped by
  // timer_expired instead.
  for (uint32_t s = start + 1; s <= D::num_states; ++s)
    for (Event e : {cancel_local, cancel_remote}) rows.push_back({s, e, s, null, true});
  // A held stop may still be queued when the scan has ended.
  for (Event e : {resync_failure, resync_retry, resync_success, version_change, timer_expired, success, failure,
                  repeat, no_pending_io})
    rows.push_back({end, e, end, null, true});
  // end is left out because the loop above already gave it a version_change row.
  for (uint32_t s = start + 1; s <= D::num_states; ++s)
    if (s != end) rows.push_back({s, version_change, s, null, true});
  for (const rule& r : rows) build_cells(dsr_table, {r});
  return register_table("DeviceScanRequest", dsr_table);
}
// Runs during static initialization. The table and its arrays must stay defined above this line,
// as objects in one source file are initialized in order of definition.
const bool registered = build();

}  // namespace

sm::TransitionTable& DeviceScanRequest::table() {
  (void)registered;
  return dsr_table;
}

// The monitor is looked up once here, so installing another one later does not affect this scan.
// It may be null until start_scan has checked it.
DeviceScanRequest::DeviceScanRequest(DataStore& ds, tq::intrusive_ptr<Device>&& dev, off_t start)
    : Request(table(), ds), fs_ds_(ds), dev_(std::move(dev)), start_(start), smon_(scan_monitor()) {
  // Read through dev_, because the parameter has already been moved from. The total is the
  // volume's size in bytes, the same unit as the block offsets put into scanned.
  result_.total = dev_->size().to_ulong();
}

DeviceScanRequest::~DeviceScanRequest() {
  // Credits still held go back to the node they came from.
  if (res_.reserved() != 0) fs_ds_.messenger().release_reservation(res_node_, res_);
}

dm::dev_id DeviceScanRequest::volume() const { return dev_->id(); }

// Looked up afresh on each call, so two steps of one scan can get different answers; that is why
// the steps check for none again.
net::node_id DeviceScanRequest::mounted_on() const { return dev_->cdb_state()->mounted_on; }

bool DeviceScanRequest::start_scan() {
  if (mounted_on() == net::node_id::none() || smon_ == nullptr) {
    LOG_INFO("DeviceScanRequest: device %" PRIu64 " is not attached, skipping scan", volume());
    dev_->clear_scan();
    // The machine was never started, so finish will not run: the device's scan mark and the
    // request are given up here, and no member is used afterwards.
    release();
    return false;
  }
  // Reported before the start event, since the machine may run on a worker and report its own
  // progress or end.
  smon_->device_scan_start(volume(), result_, start_ != 0 ? "restarting" : "starting");
  send_start_event(sm::create, nullptr);
  return true;
}

void DeviceScanRequest::set_up_iterator(sm::Event, void*) {
  // The iterators belong to the old list, so they are dropped before it is replaced.
  it_.reset();
  end_.reset();
  bad_spots_ = fs_ds_.bad_blocks(dev_->ds_pool_id(), volume(), start_);
  if (!bad_spots_) {
    send_self(sm::failure, nullptr);
    return;
  }
  it_.emplace(bad_spots_->begin());
  end_.emplace(bad_spots_->end());
  send_self(sm::success, nullptr);
}

void DeviceScanRequest::make_reservation(sm::Event, void*) {
  const net::node_id node = mounted_on();
  if (node == net::node_id::none()) {
    LOG_INFO("DeviceScanRequest: device %" PRIu64 " is no longer attached, ending scan", volume());
    send_self(sm::failure, nullptr);
    return;
  }
  // A credit is good only for the node that granted it. If the volume has moved, it goes back
  // before res_node_ is overwritten with the new node.
  if (res_.reserved() != 0 && node != res_node_) fs_ds_.messenger().release_reservation(res_node_, res_);
  res_node_ = node;
  if (res_.reserved() != 0) {
    send_self(sm::success, nullptr);
    return;
  }
  // Nothing is sent to the machine here: the grant itself arrives later as success and moves it on
  // to process_block.
  fs_ds_.messenger().acquire_reservation(node, 1, res_, *this, sched::resync, sched::queue_parameters{0, 1},
                                         sm::success);
}

void DeviceScanRequest::process_block(sm::Event e, void*) {
  // Tested before the end of the list, so a stop seen here ends the scan as "interrupted" even
  // when no block is left.
  if (stop_requested_.load(std::memory_order_acquire)) {
    // The stop held while a step was under way: end here, nothing sent.
    send_self(sm::failure, nullptr);
    return;
  }
  if (*it_ == *end_) {
    // The last listed block usually lies below the volume's end. With one bad block at 1056768 in
    // a 1 GiB volume, scanned goes from 1056768 to 1073741824 here.
    result_.scanned = result_.total;
    tracepoint(tq_request, scan_process_block_end, volume(), e);
    send_self(sm::success, nullptr);
    return;
  }
  const DeviceStore::block_location loc = **it_;
  result_.scanned = loc.logical;
  tracepoint(tq_request, scan_process_block, volume(), e, loc.logical, loc.physical, loc.length);
  const net::node_id node = mounted_on();
  // The volume may have been moved or detached while the credit was awaited, so both are checked
  // again for each entry.
  if (!fs_ds_.device_has_storage(dev_->ds_pool_id(), volume(), 0) || node == net::node_id::none()) {
    tracepoint(tq_request, scan_device_moved, volume(), e, loc.logical, loc.physical, loc.length);
    send_self(sm::failure, nullptr);
    return;
  }
  // An entry without length has nothing to read; it only moves the progress on and leaves the
  // credit unspent.
  if (loc.length == 0) {
    send_self(sm::no_pending_io, nullptr);
    return;
  }
  rpc msg;
  msg.make_request<net::rdwr_clnt_req>(MsgId::read_clnt, volume(), io::len(loc.length), io::off(loc.logical),
                                       read_resync_flag | bypass_cache_flag, fs_ds_.messenger().version());
  // Sent to res_node_, where the credit was taken. The machine stays in process_block_st until the
  // reply comes, and a stop arriving meanwhile is deferred.
  fs_ds_.messenger().send_to_node_sm(res_, res_node_, msg, *this);
}

void DeviceScanRequest::advance() { ++*it_; }

void DeviceScanRequest::process_response(sm::Event e, void* data) {
  // Takes ownership of the reply, so it is freed on each way out of this step.
  rpc::uptr reply(static_cast<rpc*>(data));
  TQ_ASSERT(retry_ <= max_retries);
  count_message_received();
  // A missing or short reply counts as io_error, which is not retried, so the block becomes
  // uncorrectable at once.
  const bool whole = reply && reply->has_body() && reply->contig_size() >= sizeof(net::response_header);
  status_ = whole ? reply->status() : tq::Status(tq::Status::io_error);
  // With max_retries 2, a block answered -22 each time is sent at retry_ 0, 1 and 2; the third
  // answer is final.
  const bool redo = status_ != 0 && status_ != tq::Status::io_error && retry_ != max_retries;
  tracepoint(tq_request, scan_process_response, volume(), e, status_, redo);
  if (redo) {
    // The iterator is not advanced, so the next process_block sends the same block again after a
    // new credit.
    ++retry_;
    send_self(sm::repeat, nullptr);
    return;
  }
  retry_ = 0;
  const DeviceStore::block_location loc = **it_;
  if (status_ == 0)
    ++result_.corrected;
  else
    ++result_.uncorrectable;
  LOG_INFO("DeviceScanRequest(node %u, id %" PRIu64 "): %s block @ %" PRIu64 " status %d", unsigned(res_node_.val_),
           volume(), status_ == 0 ? "corrected" : "uncorrectable", loc.logical, status_.value());
  smon_->device_scan_update(volume(), result_, "running");
  // Only after the counts and the log line are done, and the retry count is back at 0 for the next
  // block.
  advance();
  send_self(sm::success, nullptr);
}

// Goes straight back to process_block without make_reservation, because the credit is still held.
// As a state of its own it also gives a stop a place to end the scan between entries.
void DeviceScanRequest::iterator_pause(sm::Event e, void*) {
  tracepoint(tq_request, scan_iterator_pause, volume(), e, result_.scanned, result_.total);
  smon_->device_scan_update(volume(), result_, "running");
  advance();
  send_self(sm::success, nullptr);
}

void DeviceScanRequest::finish(sm::Event e, void*) {
  LOG_INFO("DeviceScanRequest(node %u, id %" PRIu64 "): %" PRIu64 " blocks corrected, %" PRIu64 " uncorrrectable",
           unsigned(mounted_on().val_), volume(), result_.corrected, result_.uncorrectable);
  tracepoint(tq_request, scan_finish, volume(), e);
  // success is tested first: a stop noted after process_block found the end of the list still
  // reports "completed". A stop seen by process_block arrives as failure, and only the flag tells
  // it from a real one.
  const char* text = e == sm::success                                 ? "completed"
                     : e == sm::timer_expired || stop_requested_.load() ? "interrupted"
                                                                 : "failed";
  smon_->device_scan_end(volume(), result_, text);
  // A credit is normally left over here, as one is taken before process_block learns that the list
  // has ended; a healthy replica takes one and returns it unused.
  if (res_node_ != net::node_id::none() && res_.reserved() != 0) fs_ds_.messenger().release_reservation(res_node_, res_);
  dev_->clear_scan();
  complete();
}

// ---------------------------------------------------------------- the message

namespace {

using R = DeviceScanRemoteRequest;

sm::Transition rcells[(R::num_states + 1) * sm::num_events];
const char* const rnames[R::num_states + 1] = {"DeviceScanRemoteRequest::invalid", "DeviceScanRemoteRequest::start",
                                               "DeviceScanRemoteRequest::end", "DeviceScanRemoteRequest::do_scan"};
uint16_t rwatch[R::num_states + 1] = {};
sm::TransitionTable dsrr_table{sm::num_events,  R::num_states, rcells, rnames, rwatch, 0, 0,
                               sm::type_id::DeviceScanRemoteRequest};

// One step and a reply: do_scan has no failure row, so it has to send success whatever the
// outcome.
bool build_remote() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  std::vector<rule> rows = {
      {start, create, R::do_scan_st, action(&R::do_scan)},
      {R::do_scan_st, success, end, action(&R::reply_step)},
  };
  for (uint32_t s = start + 1; s <= R::num_states; ++s)
    for (Event e : {cancel_local, cancel_remote, version_change}) rows.push_back({s, e, s, null, true});
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(dsrr_table, {r});
  return register_table("DeviceScanRemoteRequest", dsrr_table);
}
const bool remote_registered = build_remote();

}  // namespace

sm::TransitionTable& DeviceScanRemoteRequest::table() {
  (void)remote_registered;
  return dsrr_table;
}

// Must pass before the request is constructed, since the constructor reads the body without
// checking its length. Longer bodies are accepted.
tq::Status DeviceScanRemoteRequest::check_message(const rpc& msg) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  if (len < sizeof(net::scan_req)) {
    LOG_ERROR("device scan: body of %zu bytes", len);
    return tq::Status::invalid_value;
  }
  return tq::Status::ok;
}

DeviceScanRemoteRequest::DeviceScanRemoteRequest(DataStore& ds, rpc::uptr msg)
    : RemoteRequest(table(), ds, std::move(msg)), fs_ds_(ds) {
  // Read as a raw byte, so that any nonzero value counts as true.
  resume_ = request_msg().data()[offsetof(net::scan_req, resume)] != 0;
}

void DeviceScanRemoteRequest::do_scan(sm::Event, void*) {
  // The status tells whether the scans could be started, not how they end; a refusal such as -3
  // for nothing to resume still goes out as an ordinary reply.
  status_ = fs_ds_.scan_local_devices(resume_);
  send_self(sm::success, nullptr);
}

void DeviceScanRemoteRequest::reply_step(sm::Event, void*) {
  init_reply_with_status();
  reply();
}

}  // namespace repl::target
