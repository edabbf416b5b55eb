#include "coordinator/flush_request.h"

#include <algorithm>
#include <string>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/device_flush.h"
#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "coordinator/tqd.h"
#include "messaging/response_bodies.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

// States of the flush machines; the unmount flush adds its wait after them.
enum : uint32_t {
  restart = sm::begin_user_states,
  send_requests,
  wait_flush_complete,
  wait_version,
  wait_active_requests,
  make_local_request = sm::begin_user_states,
};
constexpr uint32_t flush_states = wait_version;
constexpr uint32_t unmount_states = wait_active_requests;
constexpr uint32_t system_states = make_local_request;

Transition flush_cells[(flush_states + 1) * sm::num_events];
const char* const flush_names[flush_states + 1] = {
    "FlushRequest::invalid",       "FlushRequest::start",         "FlushRequest::end",
    "FlushRequest::restart",       "FlushRequest::send_requests", "FlushRequest::wait_flush_complete",
    "FlushRequest::wait_version"};
uint16_t flush_watch[flush_states + 1] = {};
TransitionTable flush_table{sm::num_events, flush_states, flush_cells, flush_names, flush_watch, 5, 0,
                            sm::type_id::FlushRequest};

Transition unmount_cells[(unmount_states + 1) * sm::num_events];
const char* const unmount_names[unmount_states + 1] = {
    "UnmountFlushRequest::invalid",       "UnmountFlushRequest::start",
    "UnmountFlushRequest::end",           "UnmountFlushRequest::restart",
    "UnmountFlushRequest::send_requests", "UnmountFlushRequest::wait_flush_complete",
    "UnmountFlushRequest::wait_version",  "UnmountFlushRequest::wait_active_requests"};
uint16_t unmount_watch[unmount_states + 1] = {};
TransitionTable unmount_table{sm::num_events, unmount_states, unmount_cells, unmount_names, unmount_watch, 0, 0,
                              sm::type_id::UnmountFlushRequest};

Transition system_cells[(system_states + 1) * sm::num_events];
const char* const system_names[system_states + 1] = {"FlushSystemRequest::invalid", "FlushSystemRequest::start",
                                                     "FlushSystemRequest::end",
                                                     "FlushSystemRequest::make_local_request"};
uint16_t system_watch[system_states + 1] = {};
TransitionTable system_table{sm::num_events, system_states, system_cells, system_names, system_watch, 0, 0,
                             sm::type_id::FlushSystemRequest};

// The rows every flush state but start shares; `own_flush_complete` and
// `own_version_change` are the states that handle those events themselves.
void common_rows(TransitionTable& t, uint32_t first, uint32_t last, bool defer_failures) {
  using namespace sm;
  using F = FlushRequest;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  for (uint32_t s = first; s <= last; ++s) {
    build_cells(t, {
                       {s, cancel_local, s, null, true},
                       {s, cancel_remote, s, null, true},
                       {s, node_down, s, null, true},
                       {s, resync_retry, s, null, true},
                       {s, rset_flush, s, null, true},
                       {s, version_change, s, null, true},
                       {s, resync_success, s, s == end ? null : defer, true},
                       {s, flush_complete, s, action(&F::flush_complete), true},
                       {s, sm_abort_timeout, s, action(&Request::sm_abort_timeout), true},
                       {s, sm_warn_timeout, s, action(&F::sm_warn_timeout), true},
                   });
    if (defer_failures && s != end)
      build_cells(t, {{s, resync_failure, s, defer, true}, {s, storage_full, s, defer, true}});
  }
}

bool build_flush() {
  using namespace sm;
  using F = FlushRequest;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc send = action(&F::send_requests);
  const ActionFunc fail = action(&F::io_error_then_finish);
  const ActionFunc finish = action(&F::finish);
  common_rows(flush_table, end, flush_states, false);
  build_cells(flush_table, {
      // start: run mapped the sets and picked the event
      {start, create, send_requests, send},
      {start, need_resync, send_requests, send},
      {start, destroy, end, fail},
      {start, resync_failure, end, fail},
      {start, storage_full, end, fail},
      // end: the machine is gone; late broadcasts
      {end, resync_failure, end, null, true},
      {end, storage_full, end, null, true},
      // restart: the sets were mapped again after a newer version
      {::restart, create, send_requests, send},
      {::restart, need_resync, send_requests, send},
      {::restart, resync_failure, end, fail},
      {::restart, storage_full, end, fail},
      // send_requests: barriers, credits and flush messages
      {send_requests, all_writes_done, end, finish},
      {send_requests, receive_reply, send_requests, action(&F::receive_reply), true},
      {send_requests, reservation_done, send_requests, action(&F::send_flush_request), true},
      {send_requests, resync_failure, send_requests, defer, true},
      {send_requests, storage_full, send_requests, defer, true},
      {send_requests, send_barrier_acquired, send_requests, action(&F::send_barrier_acquired), true},
      {send_requests, success, wait_flush_complete, action(&F::wait_flush_complete)},
      {send_requests, version_mismatch, wait_version, action(&DeviceRequest::wait_version)},
      // wait_flush_complete: every answer is in; the write barrier may not be
      {wait_flush_complete, all_writes_done, end, finish},
      {wait_flush_complete, flush_complete, end, action(&F::flush_complete_then_finish)},
      {wait_flush_complete, resync_failure, wait_flush_complete, defer, true},
      {wait_flush_complete, storage_full, wait_flush_complete, defer, true},
      // wait_version: a target named a newer cluster version
      {wait_version, all_writes_done, end, finish},
      {wait_version, destroy, end, finish},
      {wait_version, create, ::restart, action(&F::restart)},
      {wait_version, need_resync, ::restart, action(&F::restart)},
      {wait_version, flush_complete, wait_version, action(&F::flush_complete_wait_version), true},
      {wait_version, resync_failure, end, fail},
      {wait_version, storage_full, end, fail},
      {wait_version, version_change, wait_version, action(&DeviceRequest::wait_version), true},
  });
  return register_table("FlushRequest", flush_table);
}

bool build_unmount() {
  using namespace sm;
  using F = FlushRequest;
  using U = UnmountFlushRequest;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc send = action(&F::send_requests);
  const ActionFunc wait = action(&U::wait_active_requests);
  const ActionFunc fail = action(&U::io_error_then_wait);
  common_rows(unmount_table, end, unmount_states, true);
  build_cells(unmount_table, {
      // start: the sets are taken on the worker (run is called under the
      // device's locks)
      {start, create, send_requests, action(&U::start_flush)},
      {start, destroy, wait_active_requests, fail},
      {start, resync_failure, wait_active_requests, fail},
      {start, storage_full, wait_active_requests, fail},
      {end, resync_failure, end, null, true},
      {end, storage_full, end, null, true},
      {::restart, create, send_requests, send},
      {::restart, need_resync, send_requests, send},
      {::restart, resync_failure, wait_active_requests, fail},
      {::restart, storage_full, wait_active_requests, fail},
      {send_requests, all_writes_done, wait_active_requests, wait},
      {send_requests, receive_reply, send_requests, action(&F::receive_reply), true},
      {send_requests, reservation_done, send_requests, action(&F::send_flush_request), true},
      {send_requests, send_barrier_acquired, send_requests, action(&F::send_barrier_acquired), true},
      {send_requests, success, wait_flush_complete, action(&F::wait_flush_complete)},
      {send_requests, version_mismatch, wait_version, action(&DeviceRequest::wait_version)},
      {wait_flush_complete, all_writes_done, wait_active_requests, wait},
      {wait_flush_complete, flush_complete, wait_active_requests, action(&U::flush_complete_then_wait)},
      {wait_version, all_writes_done, wait_active_requests, wait},
      {wait_version, destroy, wait_active_requests, wait},
      {wait_version, create, ::restart, action(&F::restart)},
      {wait_version, need_resync, ::restart, action(&F::restart)},
      {wait_version, flush_complete, wait_version, action(&F::flush_complete_wait_version), true},
      {wait_version, resync_failure, wait_active_requests, fail},
      {wait_version, storage_full, wait_active_requests, fail},
      {wait_version, version_change, wait_version, action(&DeviceRequest::wait_version), true},
      // wait_active_requests: a look every 10 ms until no other machine of
      // the device is alive; broadcasts to the device's requests are dropped
      {wait_active_requests, retry, wait_active_requests, wait, true},
      {wait_active_requests, next, wait_active_requests, action(&U::counted), true},
      {wait_active_requests, success, end, action(&U::finish)},
      {wait_active_requests, flush_complete, wait_active_requests, null, true},
      {wait_active_requests, resync_failure, wait_active_requests, null, true},
      {wait_active_requests, storage_full, wait_active_requests, null, true},
      {wait_active_requests, resync_success, wait_active_requests, null, true},
  });
  return register_table("UnmountFlushRequest", unmount_table);
}

bool build_system() {
  using namespace sm;
  using S = FlushSystemRequest;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  for (uint32_t s = end; s <= system_states; ++s)
    build_cells(system_table, {
                                  {s, cancel_local, s, null, true},
                                  {s, cancel_remote, s, null, true},
                                  {s, node_down, s, null, true},
                                  {s, resync_retry, s, null, true},
                                  {s, rset_flush, s, null, true},
                                  {s, version_change, s, null, true},
                                  {s, storage_full, s, s == end ? null : defer, true},
                              });
  build_cells(system_table, {
                                {start, create, make_local_request, action(&S::make_local_request)},
                                {make_local_request, child_done, end, action(&S::child_done_then_finish)},
                                {make_local_request, resync_failure, make_local_request, defer, true},
                                {make_local_request, resync_success, make_local_request, defer, true},
                                {end, resync_failure, end, null, true},
                                {end, resync_success, end, null, true},
                            });
  return register_table("FlushSystemRequest", system_table);
}

const bool registered = build_flush() && build_unmount() && build_system();

constexpr auto look_period = std::chrono::milliseconds(10);

}  // namespace

// ---- FlushRequest ------------------------------------------------------------------

sm::TransitionTable& FlushRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return flush_table;
}

FlushRequest::FlushRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                           req::flags flags, req::kernel_id kernel_id, StateMachine* parent, bool wait_on_resync,
                           const sm::TransitionTable& tt)
    : DeviceRequest(tt, ds, device, flags, kernel_id, nullptr), parent_req_(parent), wait_on_resync_(wait_on_resync) {
  (void)registered;
  tracepoint(tq_request, fl_id_req, this);
}

FlushRequest::~FlushRequest() = default;

void FlushRequest::run() {
  // The volume's flush statistics count the flushes of its users (the
  // unmount flush starts otherwise and is not one of them).
  start_time_ = dev_->stats().start(stats::io_type::flush, std::chrono::steady_clock::now());
  dev_->add_active_request(*this);
  sm::Event e = map();
  if (!wait_on_resync_ && e == sm::need_resync) e = sm::resync_failure;
  run_start_event(e, nullptr);
}

void FlushRequest::send_requests(sm::Event, void*) {
  if (!wait_barrier_) {
    // After a restart: one credit toward every write node of every set.
    make_write_reservations(sched::user_io, sm::reservation_done);
    check_all_received();
    return;
  }
  const net::node_id me = identity();
  need_local_flush_reply_ = std::any_of(rsets_.begin(), rsets_.end(), [&](const rset_instance_ref& i) {
    if (net::node_id(i->nodes().at(0)) != me || !i->new_rset_nodes().empty()) return false;
    for (int s = 1; s < dm::max_repl_nodes; ++s)
      if (!i->nodes().slot_empty(s)) return false;
    return true;
  });
  const bool delayed = flags_.test(req::flag::delay_flush);
  dev_->with_active_requests_lock([&] {
    for (const rset_instance_ref& i : rsets_) send_barriers_waited_ += wait_rset_send_barriers(*i, *this, sm::send_barrier_acquired);
    // A set stored on this node alone is durable once this node's own
    // flush answers: the volume's write barrier is not awaited then.
    waiting_write_barrier_ = !delayed && !(need_local_flush_reply_ && rsets_.size() == 1);
    if (waiting_write_barrier_) dev_->repl_write_barrier_.wait(*this, sm::flush_complete, 0);
  });
  wait_barrier_ = false;
  check_all_received();
}

void FlushRequest::send_barrier_acquired(sm::Event, void* data) {
  TQ_ASSERT(send_barriers_waited_ > 0);
  --send_barriers_waited_;
  const net::node_id node(wait_status::from_data(data).tag);
  if (flags_.test(req::flag::delay_flush) ||
      (!waiting_write_barrier_ && (!need_local_flush_reply_ || node != identity()))) {
    check_all_received();
    return;
  }
  make_reservation(node, 1, sched::user_io, sm::reservation_done);
}

void FlushRequest::send_flush_request(sm::Event e, void* r) {
  auto* res = static_cast<req::node_reservation*>(r);
  if (waiting_write_barrier_ || (need_local_flush_reply_ && res->node_ == identity())) {
    DeviceRequest::send_flush_request(e, r);
    return;
  }
  release_reservation(e, r);
  check_all_received();
}

void FlushRequest::receive_reply(sm::Event, void* m) {
  rpc::uptr answer(static_cast<rpc*>(m));
  count_message_received();
  net::node_id node;
  const tq::Status st = reply_status(*answer, &node);
  if (st == tq::Status::stale) {
    version_mismatch(*answer);
  } else if (node == identity() && need_local_flush_reply_) {
    need_local_flush_reply_ = false;
    // This node holds the only copy of a set: its failure to flush is the
    // flush's failure (a replica elsewhere would answer for it otherwise).
    if (!st.is_ok() && status_.is_ok()) status_ = st;
    if (!waiting_write_barrier_) reply();
  }
  check_all_received();
}

bool FlushRequest::runs_on_receiver(sm::Event e, void* msg) const {
  return e == sm::receive_reply && state() == ::send_requests && &StateMachine::table() == &FlushRequest::table() &&
         parent_req_ == nullptr && kernel_id_ != req::no_kernel_id && static_cast<const rpc*>(msg)->status().is_ok();
}

void FlushRequest::check_all_received() {
  if (messages_received() != messages_sent() || need_reservations_ != 0 || send_barriers_waited_ != 0) return;
  if (version_mismatch_ && (need_local_flush_reply_ || waiting_write_barrier_))
    send_self(sm::version_mismatch, nullptr);
  else
    send_self(sm::success, nullptr);
}

void FlushRequest::flush_complete(sm::Event, void* data) {
  waiting_write_barrier_ = false;
  const tq::Status st = wait_status::from_data(data).status;
  if (!st.is_ok() && barrier_status_.is_ok()) {
    barrier_status_ = st;
    LOG_ERROR("dev %ld: flush fails with %d: a write before it failed", long(dev_->id()), st.value());
  }
  if (!need_local_flush_reply_) reply();
}

void FlushRequest::flush_complete_wait_version(sm::Event e, void* data) {
  flush_complete(e, data);
  if (!need_local_flush_reply_) send_self(sm::all_writes_done, nullptr);
}

void FlushRequest::wait_flush_complete(sm::Event, void*) {
  if (!waiting_write_barrier_) send_self(sm::all_writes_done, nullptr);
}

void FlushRequest::io_error(sm::Event, void*) {
  if (status_.is_ok()) status_ = tq::Status::io_error;
}

void FlushRequest::restart(sm::Event, void*) {
  sm::Event ignored = sm::create;
  std::vector<rset_instance_ref> instances = dev_->map_device(*this, ignored, true);
  if (!instances.empty()) rsets_ = std::move(instances);
  ReplRequest::restart();
  send_self(sm::create, nullptr);
}

tq::Status FlushRequest::final_status() const { return status_.is_ok() ? barrier_status_ : status_; }

void FlushRequest::end_machine() {
  // A flush that ends while the write barrier still holds its wait (a
  // device going away during a version wait) withdraws it.
  if (waiting_write_barrier_) {
    (void)dev_->repl_write_barrier_.exit_wait(*this);
    waiting_write_barrier_ = false;
  }
  if (send_barriers_waited_ > 0)
    for (const rset_instance_ref& i : rsets_) send_barriers_waited_ -= exit_wait_rset_send_barriers(*i, *this);
  release_reservations();
  dev_->remove_active_request(*this);
}

void FlushRequest::finish(sm::Event, void*) {
  reply();
  end_machine();
  Request::complete();
}

void FlushRequest::io_error_then_finish(sm::Event e, void* data) {
  io_error(e, data);
  finish(e, data);
}

void FlushRequest::flush_complete_then_finish(sm::Event e, void* data) {
  flush_complete(e, data);
  finish(e, data);
}

void FlushRequest::sm_warn_timeout(sm::Event, void*) { dev_->stats().slow(stats::io_type::flush); }

void FlushRequest::reply() {
  if (did_reply_) return;
  did_reply_ = true;
  const tq::Status st = dev_->flush_complete(final_status());
  tracepoint(tq_request, fr_reply, this, st);
  if (start_time_ != std::chrono::steady_clock::time_point{})
    dev_->stats().complete(stats::io_type::flush, io::len(0), start_time_, std::chrono::steady_clock::now());
  if (parent_req_) {
    StateMachine* p = parent_req_;
    parent_req_ = nullptr;
    p->send_event_sync(sm::child_done, flush_status_data(st));
    return;
  }
  if (kernel_id_ == req::no_kernel_id) return;
  if (tqd::Tqd* channel = tqd::Tqd::current())
    channel->status_reply(kernel_id_, st);
  else
    LOG_ERROR("%s: kernel flush %lu has no channel to be answered on\n", "FlushRequest::reply",
              (unsigned long)kernel_id_);
}

// ---- grpc::FlushRequest ---------------------------------------------------------------

namespace grpc {

FlushRequest::FlushRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                           cdb::op_id req_id)
    : ::FlushRequest(ds, device, req::flags(), req::no_kernel_id, nullptr, false), req_id_(req_id) {}

void FlushRequest::reply() {
  if (did_reply_) return;
  did_reply_ = true;
  const tq::Status st = dev_->flush_complete(final_status());
  tracepoint(tq_request, fr_reply, this, st);
  if (start_time_ != std::chrono::steady_clock::time_point{})
    dev_->stats().complete(stats::io_type::flush, io::len(0), start_time_, std::chrono::steady_clock::now());
  ds_.cluster().block_state_op_complete(req_id_, st);
}

}  // namespace grpc

// ---- UnmountFlushRequest --------------------------------------------------------------

sm::TransitionTable& UnmountFlushRequest::table() {
  (void)registered;
  return unmount_table;
}

UnmountFlushRequest::UnmountFlushRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                         cdb::op_id finish_io_op_id)
    : ::FlushRequest(ds, device, req::flags(), req::no_kernel_id, nullptr, true, table()),
      finish_io_op_id_(finish_io_op_id),
      timer_([this](tq::timer_list::timer&) { send_event(sm::retry, nullptr); }) {}

UnmountFlushRequest::~UnmountFlushRequest() = default;

void UnmountFlushRequest::run() { send_start_event(sm::create, nullptr); }

void UnmountFlushRequest::start_flush(sm::Event e, void* data) {
  // Every set instance of the device, also of a device that unmounts (the
  // mapping would refuse it).
  rsets_ = dev_->get_rset_instances();
  send_requests(e, data);
}

void UnmountFlushRequest::wait_active_requests(sm::Event, void*) {
  end_machine();
  // The visit runs in the engine's scan, on another worker; the count
  // comes back as the data of `next`.
  others_.store(0, std::memory_order_relaxed);
  sm::for_each(
      sm::Filter{sm::Filter::coordinator_device, dev_.get()},
      [this](StateMachine& m) {
        if (&m != this) others_.fetch_add(1, std::memory_order_relaxed);
      },
      [this] { send_event(sm::next, reinterpret_cast<void*>(uintptr_t(others_.load(std::memory_order_relaxed)))); });
}

void UnmountFlushRequest::counted(sm::Event, void* data) {
  if (reinterpret_cast<uintptr_t>(data) == 0) {
    send_self(sm::success, nullptr);
    return;
  }
  if (tq::timer_list::instance.initialized())
    tq::timer_list::instance.add(timer_, look_period);
  else
    send_event(sm::retry, nullptr);  // no wheel (a test): look again at once
}

void UnmountFlushRequest::io_error_then_wait(sm::Event e, void* data) {
  io_error(e, data);
  wait_active_requests(e, data);
}

void UnmountFlushRequest::flush_complete_then_wait(sm::Event e, void* data) {
  ::FlushRequest::flush_complete(e, data);
  wait_active_requests(e, data);
}

void UnmountFlushRequest::finish(sm::Event, void*) {
  // The timer fired before the last look; del waits out a callback still
  // running on the wheel's thread.
  if (tq::timer_list::instance.initialized()) tq::timer_list::instance.del(timer_);
  dev_->unmount_complete();
  ds_.cluster().block_state_op_complete(finish_io_op_id_, tq::Status::ok);
  reply();
  Request::complete();
}

// ---- FlushSystemRequest ----------------------------------------------------------------

sm::TransitionTable& FlushSystemRequest::table() {
  (void)registered;
  return system_table;
}

FlushSystemRequest::FlushSystemRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                                       std::function<void(tq::Status)> cb)
    : DeviceRequest(table(), ds, device, req::flags(), req::no_kernel_id, nullptr), cb_(std::move(cb)) {
  tracepoint(tq_request, fl_on_detach_id_req, id(), identity(), dev_->id());
}

FlushSystemRequest::~FlushSystemRequest() = default;

void FlushSystemRequest::run() { run_start_event(sm::create, nullptr); }

void FlushSystemRequest::make_local_request(sm::Event, void*) {
  req::flags f;
  f.set(req::flag::flush);
  f.set(req::flag::fua);
  gc::ptr<repl::coordinator::Device> d(dev_);
  auto* child = new FlushRequest(ds_, d, f, req::no_kernel_id, this, false);
  child->run();
}

void FlushSystemRequest::child_done_then_finish(sm::Event, void* data) {
  const tq::Status st = flush_status_of(data);
  if (status_.is_ok()) status_ = st;
  if (cb_) cb_(status_);
  Request::complete();
}

// ---- the devices' flush machinery ----------------------------------------------------------

namespace repl::coordinator {

namespace {

struct request_runner final : flush_runner {
  void run_flush(Device& dev, uint32_t flags, uint64_t unique) override {
    if (dev.ds() == nullptr) {
      reply_kernel(dev, unique, tq::Status::io_error);
      return;
    }
    // The kernel's own bits and the device's decision to delay.
    req::flags f(flags & 0x7u);
    if (req::flags(flags).test(req::flag::delay_flush)) f.set(req::flag::delay_flush);
    gc::ptr<Device> d(&dev);
    auto* r = new FlushRequest(*dev.ds(), d, f, unique, nullptr, true);
    r->run();
  }
  void run_system_flush(Device& dev, std::function<void(tq::Status)> done) override {
    if (dev.ds() == nullptr) {
      done(tq::Status::io_error);
      return;
    }
    gc::ptr<Device> d(&dev);
    auto* r = new FlushSystemRequest(*dev.ds(), d, std::move(done));
    r->run();
  }
  void reply_kernel(Device&, uint64_t unique, tq::Status status) override {
    if (tqd::Tqd* channel = tqd::Tqd::current())
      channel->status_reply(unique, status);
    else
      LOG_ERROR("%s: kernel flush %lu has no channel to be answered on\n", "reply_kernel", (unsigned long)unique);
  }
};

}  // namespace

flush_runner& request_flush_runner() {
  static request_runner r;
  return r;
}

}  // namespace repl::coordinator
